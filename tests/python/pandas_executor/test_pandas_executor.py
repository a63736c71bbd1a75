"""PandasExecutor runs analysis code in a confined child of a warm worker."""

import os
import subprocess
import sys
import textwrap

import pytest

from orvaneai.query_flow import flow_nodes


@pytest.fixture(scope="module")
def executor():
    step = flow_nodes.PandasExecutor(model="model", wall_time_limit=2,
                                     memory_limit=1 << 30, output_limit=1 << 16)
    step.sandbox_info()  # wait for the warm-up once, not inside a test's timing
    return step


def run(step, code, **extra):
    return step.invoke({"pandas_code": code, **extra})


CASES = [
    ("print('one')\nprint(1 + 1)", {"python_executed_output": "one\n2\n",
                                    "python_execution_success": True}),
    ("x = datetime.date(2024, 5, 1)\nprint(x.isoformat())",
     {"python_executed_output": "2024-05-01\n", "python_execution_success": True}),
    ("pass", {"python_executed_output": "", "python_execution_success": True}),
    ("print('gone')\nfor x in range(3):\nprint(x)",
     {"python_execution_success": False,
      "python_error_message": "IndentationError: expected an indented block after 'for' "
                              "statement on line 2 (<unknown>, line 3)"}),
    ("print('gone')\n{}['missing']",
     {"python_execution_success": False, "python_error_message": "KeyError: 'missing'"}),
    ("import pandas as pd\npd.DataFrame({'a': [1]})['b']",
     {"python_execution_success": False, "python_error_message": "KeyError: 'b'"}),
    ("raise SystemExit('stop here')",
     {"python_execution_success": False, "python_error_message": "SystemExit: stop here"}),
    ("import sys\nsys.exit(2)",
     {"python_execution_success": False, "python_error_message": "SystemExit: 2"}),
    ("while True:\n    pass",
     {"python_execution_success": False,
      "python_error_message": "TimeoutError: the code ran longer than the time limit of 2 seconds"}),
    ("import numpy as np\nblock = np.ones((1 << 31,), dtype=np.uint8)",
     {"python_execution_success": False,
      "python_error_message": "MemoryError: Unable to allocate 2.00 GiB for an array with "
                              "shape (2147483648,) and data type uint8"}),
    # The run's temporary folder is usable, as the standard library finds it.
    ("import tempfile\nwith tempfile.TemporaryFile('w+') as f:\n    f.write('kept')\n    f.seek(0)\n"
     "    print(f.read())",
     {"python_executed_output": "kept\n", "python_execution_success": True}),
    ("block = bytearray(2 << 30)",
     {"python_execution_success": False,
      "python_error_message": "MemoryError: the code went over its memory limit"}),
]


@pytest.mark.parametrize("code,partial", CASES)
def test_outcomes(executor, code, partial):
    assert run(executor, code) == partial


def test_what_a_run_leaves_in_its_temporary_folder_is_gone_for_the_next(executor):
    left = run(executor, "import os, tempfile\npath = os.path.join(tempfile.gettempdir(), 'secret')\n"
                         "open(path, 'w').write('x')\nprint(path)")
    assert left["python_execution_success"], left
    path = left["python_executed_output"].strip()
    for probe in (path, path.replace(os.path.basename(os.path.dirname(path)), "run-*")):
        seen = run(executor, f"import glob\nprint(glob.glob({probe!r}))")
        assert seen == {"python_executed_output": "[]\n", "python_execution_success": True}


def test_the_hosts_tmp_as_working_directory():
    """A host started in /tmp: its files are the code's read-only working
    directory, and the code still has a temporary folder of its own."""
    import shutil
    import tempfile

    folder = tempfile.mkdtemp(dir="/tmp")
    try:
        os.chmod(folder, 0o755)  # readable by anyone, as a shared /tmp folder is
        with open(os.path.join(folder, "data.csv"), "w") as f:
            f.write("a\n1\n")
        name = os.path.basename(folder)
        code = textwrap.dedent("""
            from orvaneai.query_flow import flow_nodes
            step = flow_nodes.PandasExecutor(model=None)
            out = step.invoke({"pandas_code": %r})
            print(out["python_execution_success"], out.get("python_executed_output") or out)
        """) % (f"import pandas as pd, tempfile\nprint(int(pd.read_csv('{name}/data.csv')['a'].sum()), "
                "bool(tempfile.mkstemp()))")
        p = subprocess.run([sys.executable, "-c", code], cwd="/tmp", capture_output=True, text=True,
                           timeout=120)
    finally:
        shutil.rmtree(folder)
    assert p.returncode == 0, p.stderr
    assert p.stdout.split() == ["True", "1", "True"]


def test_traceback_names_ast_file(executor):
    code = "import traceback\ntry:\n    1/0\nexcept ZeroDivisionError:\n" \
           "    print(traceback.format_exc().splitlines()[1].strip())"
    assert run(executor, code)["python_executed_output"] == 'File "<ast>", line 3, in <module>\n'


def test_missing_code_fails_with_the_key(executor):
    assert executor.invoke({}, config={"x": 1}) == {
        "python_execution_success": False, "python_error_message": "KeyError: 'pandas_code'"}


def test_chart_lands_under_the_media_path(executor, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    media = tmp_path / "media"
    media.mkdir()
    code = textwrap.dedent("""
        import matplotlib.pyplot as plt
        import pandas as pd
        df = pd.DataFrame({"month": range(1, 13), "sales": [m * 3 for m in range(12)]})
        df.plot(x="month", y="sales")
        plt.savefig("media/sales.png")
        print(matplotlib_backend := plt.get_backend())
    """)
    result = run(executor, code, save_path=str(media))
    assert result == {"python_executed_output": "agg\n", "python_execution_success": True}
    assert (media / "sales.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_nothing_carries_over(executor):
    assert run(executor, "def helper():\n    return 1\nimport json\nvalue = 3")[
        "python_execution_success"]
    for name in ("helper", "json", "value"):
        assert run(executor, name)["python_error_message"] == \
            f"NameError: name '{name}' is not defined"


def test_host_stdout_untouched(executor, capsys):
    before = sys.stdout
    print("host before")
    assert run(executor, "print('from the code')")["python_executed_output"] == "from the code\n"
    print("host after")
    assert sys.stdout is before
    assert capsys.readouterr().out == "host before\nhost after\n"


def test_model_is_kept_and_settings_are_checked():
    step = flow_nodes.PandasExecutor(model=None, wall_time_limit=5, isolation="none",
                                     process_limit=12)
    assert step.model is None and step.wall_time_limit == 5 and step.process_limit == 12
    step.model = "other"
    assert step.model == "other"
    with pytest.raises(ValueError, match="wall_time_limit"):
        flow_nodes.PandasExecutor(model=None, wall_time_limit=-1)
    with pytest.raises(ValueError, match="process_limit"):
        flow_nodes.PandasExecutor(model=None, process_limit=-1)
    with pytest.raises(ValueError, match="isolation"):
        flow_nodes.PandasExecutor(model=None, isolation="vm")


HOST = textwrap.dedent("""
    import sys
    from orvaneai.query_flow import flow_nodes
    code = '''
    import glob
    found = []
    for name in glob.glob('/proc/[0-9]*/environ'):
        try:
            if b'sk-fake-initial-key' in open(name, 'rb').read():
                found.append(name)
        except OSError:
            pass
    print(len(found), open('.env').read() == '')
    '''
    step = flow_nodes.PandasExecutor(model=None)
    print(step.sandbox_info()["isolation"])
    print(step.invoke({"pandas_code": code}))
""")


def test_host_start_environment_and_env_file_are_hidden(tmp_path):
    # A host that started with a key in its environment and a .env beside it.
    (tmp_path / ".env").write_text("CHAT_35_API_KEY=sk-fake-initial-key\n")
    package_root = os.path.dirname(os.path.dirname(os.path.dirname(flow_nodes.__file__)))
    env = dict(os.environ, CHAT_35_API_KEY="sk-fake-initial-key", PYTHONPATH=package_root)
    out = subprocess.run([sys.executable, "-c", HOST], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=120, check=True).stdout
    level, result = out.splitlines()
    if level != "bwrap":
        pytest.skip(f"the host's /proc is only hidden under bwrap (found {level})")
    assert result == "{'python_executed_output': '0 True\\n', 'python_execution_success': True}"


def test_ctrl_c_ends_the_wait():
    import signal
    import threading
    import time
    step = flow_nodes.PandasExecutor(model=None, wall_time_limit=30, isolation="none")
    step.sandbox_info()
    timer = threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        step.invoke({"pandas_code": "import time\ntime.sleep(20)"})
    assert time.monotonic() - start < 10
    timer.join()
    # A new worker takes over.
    assert step.invoke({"pandas_code": "print(3)"})["python_executed_output"] == "3\n"


CHDIR_HOST = textwrap.dedent("""
    import os, sys
    from orvaneai.query_flow import flow_nodes
    step = flow_nodes.PandasExecutor(model=None)
    print(step.sandbox_info()["isolation"])
    # The worker warmed up in the start folder; the host then moves to a
    # folder with settings files in it and in its parent.
    os.chdir(sys.argv[1])
    code = ("def read(path):\\n  try:\\n    return open(path).read()\\n"
            "  except OSError:\\n    return ''\\n"
            "print(repr(read('.env') + read('../.env')))")
    print(step.invoke({"pandas_code": code}))
""")


def test_env_files_after_chdir_and_above_are_hidden(tmp_path):
    (tmp_path / "start").mkdir()
    (tmp_path / "other" / "sub").mkdir(parents=True)
    (tmp_path / "other" / ".env").write_text("CHAT_35_API_KEY=sk-parent-folder\n")
    (tmp_path / "other" / "sub" / ".env").write_text("CHAT_35_API_KEY=sk-after-chdir\n")
    package_root = os.path.dirname(os.path.dirname(os.path.dirname(flow_nodes.__file__)))
    env = dict(os.environ, PYTHONPATH=package_root)
    out = subprocess.run([sys.executable, "-c", CHDIR_HOST, str(tmp_path / "other" / "sub")],
                         cwd=tmp_path / "start", env=env,
                         capture_output=True, text=True, timeout=120, check=True).stdout
    level, result = out.splitlines()
    if level != "bwrap":
        pytest.skip(f"settings files are only hidden under bwrap (found {level})")
    assert result == "{'python_executed_output': \"''\\n\", 'python_execution_success': True}"


SECRETS_HOST = textwrap.dedent("""
    import os
    # Set before the worker starts and warms up: it must still not see them.
    os.environ["CHAT_35_API_KEY"] = "sk-fake-host-key"
    os.environ["db_password"] = "fake-db-password"
    from orvaneai.query_flow import flow_nodes
    step = flow_nodes.PandasExecutor(model=None)
    code = "import os\\nprint(sorted(k for k in os.environ if 'KEY' in k or 'pass' in k))"
    print(step.invoke({"pandas_code": code}))
""")


def test_secrets_set_before_the_worker_starts_are_invisible(tmp_path):
    package_root = os.path.dirname(os.path.dirname(os.path.dirname(flow_nodes.__file__)))
    env = dict(os.environ, PYTHONPATH=package_root)
    out = subprocess.run([sys.executable, "-c", SECRETS_HOST], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=120, check=True).stdout
    assert out == "{'python_executed_output': '[]\\n', 'python_execution_success': True}\n"


def test_a_flow_left_idle_answers_its_next_question():
    import time
    step = flow_nodes.PandasExecutor(model=None, idle_limit=0.2, wall_time_limit=30)
    assert step.idle_limit == 0.2
    assert run(step, "print(1)")["python_executed_output"] == "1\n"
    time.sleep(0.5)  # past the idle limit: the next run gets a fresh worker
    assert run(step, "print(2)")["python_executed_output"] == "2\n"
    with pytest.raises(ValueError, match="idle_limit"):
        flow_nodes.PandasExecutor(model=None, idle_limit=-1)


@pytest.mark.parametrize("tmpdir_inside", [False, True], ids=["host TMPDIR", "TMPDIR inside /tmp"])
def test_a_package_installed_under_tmp_still_starts_its_worker(tmp_path, tmpdir_inside):
    """The sandbox gives the code a private /tmp; a package (or a virtual
    environment, or a checkout) that lives in the host's /tmp must still be
    where the worker starts from, also when the host's TMPDIR (where the
    worker keeps its own folder) is a folder inside /tmp behind a closed one."""
    import shutil

    import orvaneai

    copy = tmp_path / "site"
    shutil.copytree(os.path.dirname(orvaneai.__file__), copy / "orvaneai")
    assert str(copy).startswith("/tmp/")
    code = textwrap.dedent("""
        import orvaneai
        from orvaneai.query_flow import flow_nodes
        assert orvaneai.__file__.startswith(%r), orvaneai.__file__
        step = flow_nodes.PandasExecutor(model=None)
        out = step.invoke({"pandas_code": "import pandas; print(6 * 7)", "save_path": %r})
        print(out["python_execution_success"], out["python_executed_output"].strip())
    """) % (str(copy), str(tmp_path / "media"))
    env = {**os.environ, "PYTHONPATH": str(copy)}
    if tmpdir_inside:
        (tmp_path / "tmpdir").mkdir()
        env["TMPDIR"] = str(tmp_path / "tmpdir")
    p = subprocess.run([sys.executable, "-c", code], env=env, cwd=tmp_path, capture_output=True, text=True,
                       timeout=120)
    assert p.returncode == 0, p.stderr
    assert p.stdout.split() == ["True", "42"]
