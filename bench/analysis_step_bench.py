"""The analysis step with its sandbox against in-process exec, for a
trivial job and a DataFrame-plus-chart job, back to back (no pause in which
the sandbox could prepare its next run off the clock) and with 8 questions
running the step at once.

    .venv/bin/python bench/analysis_step_bench.py [--repeat N] [--concurrent N]
        [--cpu-series N] [--cpu-runs N]

In-process exec and the step run in the same alternating rounds; min and
median are printed with the ratios and the goal lines (trivial run under
15 ms, chart run within 1.3x in-process exec). The CPU of a run is counted
too, the sandbox's included: the host process's own, plus that of every
process below it (the workers, their children, the wrappers), over a series
of runs back to back, so that nothing the sandbox does between runs (a
child's exit, the next child's fork and set-up) escapes the count. A cold
child interpreter is timed in rounds of its own for scale. Asserts nothing.
"""

import argparse
import ast
import datetime
import io
import os
import resource
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _timing import alternate, goal, med, report, speedup  # noqa: E402

from orvaneai.query_flow import flow_nodes  # noqa: E402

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


def _clock_ticks():
    return os.sysconf("SC_CLK_TCK")


def descendants_cpu(root=None):
    """CPU seconds used by every process below root (this process by
    default), whether still running, exited but unreaped, or reaped by a
    process below root (its time then shows in that process's children
    counts)."""
    root = os.getpid() if root is None else root
    total, pending, seen = 0, [root], set()
    while pending:
        pid = pending.pop()
        try:
            tasks = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tasks:
            try:
                with open(f"/proc/{pid}/task/{tid}/children") as f:
                    kids = [int(k) for k in f.read().split()]
            except OSError:
                continue
            for kid in kids:
                if kid in seen:
                    continue
                seen.add(kid)
                pending.append(kid)
                try:
                    with open(f"/proc/{kid}/stat") as f:
                        fields = f.read().rsplit(")", 1)[1].split()
                except OSError:
                    continue
                # utime, stime, cutime, cstime (fields 14-17 of stat)
                total += sum(int(v) for v in fields[11:15])
    return total / _clock_ticks()


def self_cpu():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def cpu_per_run(fn, runs, settle=0.3):
    """CPU seconds per call of fn over `runs` calls back to back: this
    process's own plus every descendant's. Work a call leaves behind (a
    child still exiting) is counted: the count closes only after a pause,
    and what the pause itself costs (an idle worker uses none) is counted
    with it."""
    before_kids = descendants_cpu()
    before_self = self_cpu()
    for _ in range(runs):
        fn()
    time.sleep(settle)
    after_self = self_cpu()
    after_kids = descendants_cpu()
    return ((after_self - before_self) + (after_kids - before_kids)) / runs


def cold_child(code):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "MPLBACKEND": "agg",
           "HOME": tempfile.gettempdir()}
    if os.environ.get("PYTHONPATH"):
        env["PYTHONPATH"] = os.environ["PYTHONPATH"]
    return subprocess.run([sys.executable, "-c", COLD, code], env=env, check=True,
                          capture_output=True, text=True).stdout


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=20)
    parser.add_argument("--cold-repeat", type=int, default=3)
    parser.add_argument("--concurrent", type=int, default=8)
    parser.add_argument("--cpu-series", type=int, default=5)
    parser.add_argument("--cpu-runs", type=int, default=10)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="orvane-bench-")
    os.chdir(work)
    os.mkdir("media")
    import matplotlib
    matplotlib.use("agg")

    step = flow_nodes.PandasExecutor(model=None)
    info = step.sandbox_info()
    print("sandbox: " + ", ".join(f"{k}={v}" for k, v in sorted(info.items())))

    def run(code):
        result = step.invoke({"pandas_code": code, "save_path": "media"})
        assert result["python_execution_success"], result
        return result["python_executed_output"]

    for job, code, target in (("trivial", TRIVIAL, None), ("chart", CHART, 1.3)):
        times = alternate({"in-process exec": lambda: in_process(code), "analysis step": lambda: run(code)},
                          args.repeat, warmup=2)
        report(f"{job} job, back to back", times, "analysis step")
        if target is None:
            goal("trivial run, median", med(times["analysis step"]) * 1e3, "<=", 15, unit=" ms")
        else:
            goal("chart run / in-process exec, median", speedup(times, "analysis step", "in-process exec"),
                 "<=", target)

        # CPU per run, in series of runs back to back (alternating series).
        cpu = {"in-process exec": [], "analysis step": []}
        series = {"in-process exec": lambda: in_process(code), "analysis step": lambda: run(code)}
        for i in range(args.cpu_series):
            for name in (list(series) if i % 2 == 0 else list(reversed(series))):
                cpu[name].append(cpu_per_run(series[name], args.cpu_runs))
        report(f"{job} job, CPU per run, sandbox processes included "
               f"(series of {args.cpu_runs} back to back)", cpu, "analysis step")
        if target is None:
            goal("trivial run CPU, median", med(cpu["analysis step"]) * 1e3, "<=", 15, unit=" ms")
        else:
            goal("chart run CPU / in-process exec CPU, median",
                 med(cpu["analysis step"]) / med(cpu["in-process exec"]), "<=", target)

        def batch():
            with ThreadPoolExecutor(args.concurrent) as pool:
                list(pool.map(lambda _: run(code), range(args.concurrent)))

        # In-process exec cannot run concurrently (it swaps sys.stdout), so
        # its peer is the same number of runs one after the other.
        def exec_batch():
            for _ in range(args.concurrent):
                in_process(code)

        conc = alternate({f"{args.concurrent} concurrent steps": batch,
                          f"{args.concurrent} in-process execs in a row": exec_batch},
                         max(5, args.repeat // 4))
        report(f"{job} job, {args.concurrent} questions at once (time per batch)", conc,
               f"{args.concurrent} concurrent steps")
        per_run = med(conc[f"{args.concurrent} concurrent steps"]) / args.concurrent
        if target is None:
            goal(f"trivial run under {args.concurrent} at once, median batch / {args.concurrent}",
                 per_run * 1e3, "<=", 15, unit=" ms")
        else:
            goal(f"chart runs under {args.concurrent} at once / in-process execs in a row, median",
                 speedup(conc, f"{args.concurrent} concurrent steps", f"{args.concurrent} in-process execs in a row"),
                 "<=", target)

    cold = alternate({"cold child interpreter, chart": lambda: cold_child(CHART)}, args.cold_repeat)
    report("for scale: a cold child interpreter per run", cold, "cold child interpreter, chart")


if __name__ == "__main__":
    main()
