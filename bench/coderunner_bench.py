"""Child-process installs and code execution against the same work done
with the standard library, in the same alternating rounds. Prints min and
median with the ratios; asserts nothing.

    .venv/bin/python bench/coderunner_bench.py
"""

import ast
import contextlib
import io
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _timing import alternate, report  # noqa: E402

import orvaneai.coderunner as coderunner  # noqa: E402

RUNS = 200
CODE_RUNS = 20000
SNIPPET = "total = sum(range(50))\nprint(total)\n"


def main():
    # /bin/true stands in for the interpreter: the cost measured is starting
    # and reaping one child per module, not pip itself.
    coderunner.python_executable = "/bin/true"
    names = [f"module{i}" for i in range(RUNS)]
    installs = alternate({
        "install_dependencies": lambda: coderunner.install_dependencies(names),
        "subprocess.check_call per module": lambda: [
            subprocess.check_call(["/bin/true", "-m", "pip", "install", n]) for n in names],
    }, 5)
    report(f"{RUNS} child runs per batch", installs, "install_dependencies")

    ns = {}
    runs = alternate({
        "execute_code": lambda: [coderunner.execute_code(SNIPPET) for _ in range(CODE_RUNS)],
        "ast.parse+compile+exec, redirect_stdout": lambda: [_exec_peer(ns) for _ in range(CODE_RUNS)],
    }, 5)
    report(f"{CODE_RUNS} code runs per batch", runs, "execute_code")
    coderunner.python_executable = None


def _exec_peer(ns):
    tree = ast.parse(SNIPPET)
    buffer = io.StringIO()
    with contextlib.redirect_stdout(buffer):
        exec(compile(tree, "<ast>", "exec"), ns, ns)
    return buffer.getvalue()


if __name__ == "__main__":
    main()
