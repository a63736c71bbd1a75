"""The entry module: re-exported names, shared state, printed set-up failures."""

import os

import pytest

import orvaneai.coderunner as coderunner
import orvaneai.master as master

STATE = ("env_path", "python_executable")


def public_names(module):
    return [n for n in vars(module) if not n.startswith("_")]


def test_every_public_name_of_coderunner_is_offered():
    for name in public_names(coderunner):
        assert hasattr(master, name), name
        if name not in STATE:
            assert getattr(master, name) is getattr(coderunner, name), name
    assert set(master.__all__) == set(public_names(coderunner)) | {"initialize_env"}
    star = {}
    exec("from orvaneai.master import *", star)
    assert {"initialize_env", "execute_code", "env_path", "python_executable"} <= set(star)


def test_state_is_shared_both_ways(made_env, recorder):
    assert master.initialize_env(made_env) is None
    assert coderunner.env_path == master.env_path == made_env
    assert coderunner.python_executable == master.python_executable == os.path.join(
        made_env, "bin", "python"
    )
    master.python_executable = recorder.path
    assert coderunner.python_executable == recorder.path
    coderunner.execute_code("python_executable = 'set by code'")
    assert master.python_executable == "set by code"
    master.python_executable = None
    assert coderunner.python_executable is None


@pytest.mark.parametrize(
    "make_path, message",
    [
        (lambda tmp: None, "env_path is None: a path (str, bytes or os.PathLike) is needed"),
        (lambda tmp: 7, "env_path must be a path (str, bytes or os.PathLike), not int"),
        (lambda tmp: "", "the virtual environment path is empty"),
        (
            lambda tmp: str(tmp / "a-file" / "env"),
            "creating the virtual environment at '{tmp}/a-file/env' failed (exit status 1)",
        ),
    ],
)
def test_initialize_env_prints_a_failure_and_returns(tmp_path, capsys, make_path, message):
    (tmp_path / "a-file").write_text("")
    assert master.initialize_env(make_path(tmp_path)) is None
    out = capsys.readouterr().out
    assert out == "An error occurred during initilization: " + message.format(tmp=tmp_path) + "\n"
    assert coderunner.python_executable is None


def test_initialize_environment_raises_what_initialize_env_prints(tmp_path):
    with pytest.raises(TypeError, match="env_path is None"):
        coderunner.initialize_environment(None)
    (tmp_path / "a-file").write_text("")
    with pytest.raises(RuntimeError, match="creating the virtual environment"):
        coderunner.initialize_environment(str(tmp_path / "a-file" / "env"))
