"""The analysis step with its warm worker against in-process exec and against
a cold child interpreter, for a trivial job and a DataFrame-plus-chart job.

Run: PYTHONPATH=build/dev/python python bench/analysis_step_bench.py [--repeat N] [--gap S]
Prints medians in milliseconds and the ratios; asserts nothing. Runs are
spaced by --gap seconds (untimed), as a model call spaces them in a flow:
the worker prepares its next child in that time.
"""

import argparse
import ast
import datetime
import io
import os
import statistics
import subprocess
import sys
import tempfile
import time

from orvaneai.query_flow import flow_nodes

TRIVIAL = "print(1)"
CHART = """
import numpy as np
import pandas as pd
import matplotlib.pyplot as plt
df = pd.DataFrame({"day": np.arange(1000), "region": np.arange(1000) % 5,
                   "sales": np.random.default_rng(1).random(1000) * 100})
totals = df.groupby("region")["sales"].sum()
print(totals.round(2).to_string())
fig, ax = plt.subplots()
df.plot(x="day", y="sales", ax=ax)
fig.savefig("media/sales.png")
plt.close(fig)
"""

# What a cold child must do before it can run the same code.
COLD = ("import sys, datetime, io, ast\nimport numpy, pandas, matplotlib\n"
        "matplotlib.use('agg')\nimport matplotlib.pyplot\n"
        "ns = {'datetime': datetime}\nbuf = io.StringIO(); sys.stdout = buf\n"
        "exec(compile(ast.parse(sys.argv[1]), '<ast>', 'exec'), ns, ns)\n"
        "sys.stdout = sys.__stdout__; print(buf.getvalue(), end='')\n")


def in_process(code):
    """The step as an in-host exec would do it (stdout swapped for a buffer)."""
    namespace = {"datetime": datetime}
    saved, buffer = sys.stdout, io.StringIO()
    try:
        sys.stdout = buffer
        exec(compile(ast.parse(code), "<ast>", "exec"), namespace, namespace)
    finally:
        sys.stdout = saved
    return buffer.getvalue()


def cold_child(code):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "MPLBACKEND": "agg",
           "HOME": tempfile.gettempdir()}
    if os.environ.get("PYTHONPATH"):
        env["PYTHONPATH"] = os.environ["PYTHONPATH"]
    return subprocess.run([sys.executable, "-c", COLD, code], env=env, check=True,
                          capture_output=True, text=True).stdout


def median_ms(fn, code, repeat, gap):
    fn(code)  # warm: imports, caches, worker start
    times = []
    for _ in range(repeat):
        time.sleep(gap)  # in a flow a model call comes between two runs
        start = time.perf_counter()
        fn(code)
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1000


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=20)
    parser.add_argument("--cold-repeat", type=int, default=3)
    parser.add_argument("--gap", type=float, default=0.5,
                        help="seconds between runs, not timed (the model call of a flow)")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="orvane-bench-")
    os.chdir(work)
    os.mkdir("media")
    import matplotlib
    matplotlib.use("agg")

    steps = {}
    for level in ("auto", "none"):
        step = flow_nodes.PandasExecutor(model=None, isolation=level)
        info = step.sandbox_info()
        name = f"warm worker ({info['isolation']}, seccomp={info['seccomp']}, " \
               f"landlock={info['landlock_abi']})"

        def run(code, step=step):
            result = step.invoke({"pandas_code": code, "save_path": "media"})
            assert result["python_execution_success"], result
            return result["python_executed_output"]

        steps[name] = run

    print(f"median of {args.repeat} runs each ({args.cold_repeat} cold), "
          f"{args.gap} s untimed between runs")
    print(f"{'job':<8} {'peer':<48} {'median ms':>10}")
    for job, code in (("trivial", TRIVIAL), ("chart", CHART)):
        base = median_ms(in_process, code, args.repeat, args.gap)
        cold = median_ms(cold_child, code, args.cold_repeat, args.gap)
        print(f"{job:<8} {'in-process exec':<48} {base:>10.2f}")
        print(f"{job:<8} {'cold child interpreter':<48} {cold:>10.2f}")
        for name, run in steps.items():
            warm = median_ms(run, code, args.repeat, args.gap)
            print(f"{job:<8} {name:<48} {warm:>10.2f}   "
                  f"step/exec {warm / base:6.2f}x   overhead {warm - base:7.2f} ms   "
                  f"cold/step {cold / warm:6.1f}x")


if __name__ == "__main__":
    main()
