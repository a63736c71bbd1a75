"""Child-process installs and code execution against the same work done
with the standard library in the same run. Prints ratios; asserts nothing.

Run: PYTHONPATH=build/dev/python python bench/coderunner_bench.py
"""

import ast
import contextlib
import io
import subprocess
import time

import orvaneai.coderunner as coderunner

RUNS = 200
CODE_RUNS = 20000
SNIPPET = "total = sum(range(50))\nprint(total)\n"


def best_of(fn, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    # /bin/true stands in for the interpreter: the cost measured is starting
    # and reaping one child per module, not pip itself.
    coderunner.python_executable = "/bin/true"
    names = [f"module{i}" for i in range(RUNS)]
    ours = best_of(lambda: coderunner.install_dependencies(names))
    peer = best_of(
        lambda: [subprocess.check_call(["/bin/true", "-m", "pip", "install", n]) for n in names]
    )
    print(f"install_dependencies, {RUNS} child runs: {ours:.3f}s vs subprocess.check_call "
          f"{peer:.3f}s, ratio {ours / peer:.2f}")

    ns = {}
    ours = best_of(lambda: [coderunner.execute_code(SNIPPET) for _ in range(CODE_RUNS)])
    peer = best_of(lambda: [_exec_peer(ns) for _ in range(CODE_RUNS)])
    print(f"execute_code, {CODE_RUNS} runs: {ours:.3f}s vs ast.parse+compile+exec with "
          f"redirect_stdout {peer:.3f}s, ratio {ours / peer:.2f}")
    coderunner.python_executable = None


def _exec_peer(ns):
    tree = ast.parse(SNIPPET)
    buffer = io.StringIO()
    with contextlib.redirect_stdout(buffer):
        exec(compile(tree, "<ast>", "exec"), ns, ns)
    return buffer.getvalue()


if __name__ == "__main__":
    main()
