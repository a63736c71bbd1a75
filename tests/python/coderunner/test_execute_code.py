"""Running code in the module's namespace with standard output captured."""

import sys

import pytest

import orvaneai.coderunner as coderunner


def test_returns_everything_printed():
    assert coderunner.execute_code("print('one')\nprint('two')") == "one\ntwo\n"
    assert coderunner.execute_code("x = 1") == ""


def test_names_persist_in_the_module_namespace():
    coderunner.execute_code("x = 41\ndef bump(v):\n    return v + 1\n")
    assert coderunner.execute_code("print(bump(x))") == "42\n"
    assert coderunner.x == 41


def test_the_namespace_holds_the_modules_and_state():
    out = coderunner.execute_code(
        "print(ast.__name__, os.__name__, subprocess.__name__, sys.__name__,"
        " tempfile.__name__, venv.__name__, StringIO.__name__, env_path, python_executable)"
    )
    assert out == "ast os subprocess sys tempfile venv StringIO None None\n"


def test_binding_python_executable_changes_where_installs_go(recorder, capsys):
    coderunner.execute_code(f"python_executable = {recorder.path!r}")
    coderunner.safe_install_modules(["orvtiny"])
    assert recorder.log() == "[-m][pip][install][orvtiny]\n"
    assert capsys.readouterr().out == "Installation successful.\n"


@pytest.mark.parametrize("code", ["def broken(:\n", "print('never')\nreturn 1\n"])
def test_a_syntax_error_raises_and_captures_nothing(capsys, code):
    before = sys.stdout
    with pytest.raises(SyntaxError):
        coderunner.execute_code(code)
    assert sys.stdout is before
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize(
    "code, error",
    [
        ("print('lost')\n1 / 0\n", ZeroDivisionError),
        ("print('lost')\nraise SystemExit(3)\n", SystemExit),
        ("print('lost')\nraise KeyboardInterrupt\n", KeyboardInterrupt),
        ("import io\nsys.stdout = io.StringIO()\nprint('lost')\nraise ValueError('v')\n", ValueError),
    ],
)
def test_a_failure_is_raised_and_stdout_is_given_back(capsys, code, error):
    before = sys.stdout
    with pytest.raises(error) as info:
        coderunner.execute_code(code)
    assert sys.stdout is before
    print("after")
    assert capsys.readouterr().out == "after\n"
    frames = [entry.frame.code.raw.co_filename for entry in info.traceback]
    assert "<ast>" in frames


def test_code_that_swaps_stdout_itself_still_gets_it_restored():
    before = sys.stdout
    assert coderunner.execute_code("import io\nsys.stdout = io.StringIO()\nprint('x')") == ""
    assert sys.stdout is before
