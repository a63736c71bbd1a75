"""Virtual environment set-up and module installation."""

import os
import pathlib
import subprocess
import sys
import threading

import pytest

import orvaneai.coderunner as coderunner
import orvaneai.master as master

DEFAULTS = ["matplotlib", "scikit-learn", "numpy", "statsmodels", "pandas", "scipy"]
NO_ENV = (
    "An error occurred during installation: no virtual environment is set up "
    "(python_executable is None); call initialize_environment first\n"
)


def test_fresh_process_has_no_environment(tmp_path):
    code = (
        "import orvaneai.coderunner as c\n"
        "print(c.env_path, c.python_executable)\n"
        "c.safe_install_modules(['pandas'])\n"
    )
    # Started elsewhere and pointed at the package under test, so the source
    # tree's package (no extension modules) never shadows it.
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(coderunner.__file__)))
    env = dict(os.environ, PYTHONPATH=package_root)
    done = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, check=True, cwd=tmp_path, env=env
    )
    assert done.stdout == "None None\n" + NO_ENV


def test_first_set_up_creates_the_environment_and_installs_the_defaults(
    tmp_path, wheels, make_wheel, env_python, capfd
):
    modules = {"scikit-learn": "sklearn"}
    for dist in DEFAULTS:
        make_wheel(wheels, dist, module=modules.get(dist), source=f"NAME = {dist!r}\n")
    env = str(tmp_path / "env")

    assert coderunner.initialize_environment(env) is None

    out = capfd.readouterr().out
    python = os.path.join(env, "bin", "python")
    assert coderunner.env_path == env
    assert coderunner.python_executable == python
    assert os.access(python, os.X_OK)
    installed = [line.split()[-1] for line in out.splitlines() if line.startswith("Successfully installed")]
    assert installed == [f"{d}-0.0.1" for d in DEFAULTS]
    assert out.count("Installation successful.") == 1
    assert out.rstrip().endswith("Installation successful.")
    names = env_python(python, "import matplotlib, sklearn, numpy, statsmodels, pandas, scipy\n"
                               "print(sklearn.NAME, pandas.NAME)")
    assert names == "scikit-learn pandas\n"

    # A second set-up of the same path only sets the two values again.
    coderunner.python_executable = None
    coderunner.initialize_environment(env)
    assert coderunner.python_executable == python
    assert capfd.readouterr().out == ""


def test_an_existing_environment_is_reused_and_switching_paths_switches_installs(
    made_env, tmp_path, capfd
):
    other = tmp_path / "other"
    other.mkdir()
    coderunner.initialize_environment(made_env)
    assert coderunner.python_executable == os.path.join(made_env, "bin", "python")
    coderunner.initialize_environment(pathlib.Path(other))
    assert coderunner.env_path == pathlib.Path(other)
    assert coderunner.python_executable == os.path.join(str(other), "bin", "python")
    assert capfd.readouterr().out == ""


def test_a_file_at_the_path_is_left_alone(tmp_path, capfd):
    target = tmp_path / "plain"
    target.write_text("not an environment")
    coderunner.initialize_environment(str(target))
    assert target.read_text() == "not an environment"
    assert coderunner.python_executable == os.path.join(str(target), "bin", "python")
    assert capfd.readouterr().out == ""


def test_a_local_package_installs_and_imports(made_env, wheels, make_wheel, env_python, capfd):
    make_wheel(wheels, "orvtiny", source="VALUE = 42\n")
    coderunner.initialize_environment(made_env)
    coderunner.safe_install_modules(["orvtiny"])
    assert capfd.readouterr().out.endswith("Installation successful.\n")
    assert env_python(coderunner.python_executable, "import orvtiny; print(orvtiny.VALUE)") == "42\n"


def test_a_failed_install_is_reported_and_the_rest_still_install(
    made_env, wheels, make_wheel, env_python, capfd
):
    make_wheel(wheels, "orvafter", source="VALUE = 'after'\n")
    coderunner.initialize_environment(made_env)
    coderunner.safe_install_modules(["orvmissing", "orvafter"])
    out = capfd.readouterr().out
    assert "Installation successful." not in out
    assert out.endswith(
        "An error occurred during installation: could not install 'orvmissing' (pip exit status 1)\n"
    )
    assert env_python(coderunner.python_executable, "import orvafter; print(orvafter.VALUE)") == "after\n"
    with pytest.raises(RuntimeError, match=r"could not install 'orvmissing' \(pip exit status 1\)"):
        coderunner.install_dependencies(["orvmissing"])


def test_install_before_set_up_reports_the_missing_environment(capsys):
    coderunner.safe_install_modules(["pandas"])
    master.safe_install_modules(["pandas"])
    assert capsys.readouterr().out == NO_ENV * 2
    with pytest.raises(RuntimeError, match="no virtual environment is set up"):
        coderunner.install_dependencies(["pandas"])


def test_each_module_is_one_pip_run_in_order(recorder, capsys):
    coderunner.python_executable = recorder.path
    coderunner.safe_install_modules(["numpy", "pkg==1.0"])
    assert recorder.log() == "[-m][pip][install][numpy]\n[-m][pip][install][pkg==1.0]\n"
    assert capsys.readouterr().out == "Installation successful.\n"


def test_an_empty_list_runs_nothing(recorder, capsys):
    coderunner.python_executable = recorder.path
    coderunner.safe_install_modules([])
    assert recorder.log() == ""
    assert capsys.readouterr().out == "Installation successful.\n"


@pytest.mark.parametrize(
    "names, message",
    [
        (["good", "-r"], "refusing to install '-r': a module name must not begin with '-' "
                         "(pip would read it as an option)"),
        (["--index-url=http://example.invalid"], "refusing to install "
         "'--index-url=http://example.invalid': a module name must not begin with '-' "
         "(pip would read it as an option)"),
        ([""], "a module name to install must not be empty"),
        ("pandas", "module names must be given as a list of names, not a single str"),
        (None, "module names must be given as a list of names, not NoneType"),
        (["pandas", 3], "a module name must be a str, not int"),
    ],
)
def test_bad_module_names_are_refused_and_nothing_runs(recorder, capsys, names, message):
    coderunner.python_executable = recorder.path
    coderunner.safe_install_modules(names)
    assert capsys.readouterr().out == "An error occurred during installation: " + message + "\n"
    assert recorder.log() == ""


def test_an_interpreter_that_cannot_start_is_reported(tmp_path, capsys):
    coderunner.python_executable = str(tmp_path / "gone" / "python")
    coderunner.safe_install_modules(["pandas"])
    assert capsys.readouterr().out == (
        f"An error occurred during installation: cannot start '{tmp_path}/gone/python': "
        "No such file or directory\n"
    )


def test_install_defaults_asks_for_the_six_modules_in_order(recorder, capsys):
    coderunner.python_executable = recorder.path
    coderunner.install_defaults()
    assert recorder.log() == "".join(f"[-m][pip][install][{d}]\n" for d in DEFAULTS)
    assert capsys.readouterr().out == "Installation successful.\n"


def test_waiting_for_pip_lets_other_threads_run(recorder):
    coderunner.python_executable = recorder.path
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(1)
            stop.wait(0.01)

    t = threading.Thread(target=tick)
    t.start()
    try:
        before = len(ticks)
        coderunner.install_dependencies(["slow"])
        during = len(ticks) - before
    finally:
        stop.set()
        t.join()
    assert during >= 3


def test_a_signal_raising_in_python_stops_the_wait(recorder):
    import signal
    import time

    def on_alarm(signum, frame):
        raise TimeoutError("interrupted by the test")

    coderunner.python_executable = recorder.path
    old = signal.signal(signal.SIGALRM, on_alarm)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.3, 0.3)  # repeats: robust to a slow start
        start = time.monotonic()
        with pytest.raises(TimeoutError, match="interrupted by the test"):
            coderunner.install_dependencies(["forever", "never-reached"])
        assert time.monotonic() - start < 30
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    assert recorder.log() == "[-m][pip][install][forever]\n"
