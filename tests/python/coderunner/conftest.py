"""Fixtures for the analysis environment: offline pip, tiny wheels built on
disk, a stand-in interpreter that records how it was started, and a real
virtual environment shared by the tests that need one."""

import base64
import hashlib
import os
import stat
import subprocess
import sys
import zipfile

import pytest

import orvaneai.coderunner as coderunner


def build_wheel(dest, dist, version="0.0.1", module=None, source="VALUE = 1\n"):
    """Writes a pure-Python wheel holding one package and returns its path."""
    norm = dist.replace("-", "_")
    module = module or norm
    stem = f"{norm}-{version}"
    info = f"{stem}.dist-info"
    files = {
        f"{module}/__init__.py": source,
        f"{info}/METADATA": f"Metadata-Version: 2.1\nName: {dist}\nVersion: {version}\n",
        f"{info}/WHEEL": "Wheel-Version: 1.0\nGenerator: orvaneai-tests\n"
        "Root-Is-Purelib: true\nTag: py3-none-any\n",
    }
    record = []
    for name, text in files.items():
        data = text.encode()
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.append(f"{name},sha256={digest},{len(data)}")
    record.append(f"{info}/RECORD,,")
    files[f"{info}/RECORD"] = "\n".join(record) + "\n"
    path = os.path.join(dest, f"{stem}-py3-none-any.whl")
    with zipfile.ZipFile(path, "w") as zf:
        for name, text in files.items():
            zf.writestr(name, text)
    return path


@pytest.fixture
def wheels(tmp_path, monkeypatch):
    """A find-links directory for pip, with every index and the machine's
    pip configuration switched off in the environment children inherit."""
    d = tmp_path / "wheels"
    d.mkdir()
    monkeypatch.setenv("PIP_CONFIG_FILE", os.devnull)
    monkeypatch.setenv("PIP_NO_INDEX", "1")
    monkeypatch.setenv("PIP_FIND_LINKS", str(d))
    monkeypatch.setenv("PIP_DEFAULT_TIMEOUT", "1")
    monkeypatch.setenv("PIP_DISABLE_PIP_VERSION_CHECK", "1")
    monkeypatch.setenv("PIP_NO_CACHE_DIR", "1")
    for name in ("PIP_INDEX_URL", "PIP_EXTRA_INDEX_URL", "PIP_CONSTRAINT", "PIP_REQUIREMENT"):
        monkeypatch.delenv(name, raising=False)
    return d


class Recorder:
    """An executable standing in for an interpreter: each start appends its
    arguments, bracketed, as one line of a log; "slow" in an argument makes
    it sleep first."""

    def __init__(self, directory):
        self.path = str(directory / "fake-python")
        self.log_path = str(directory / "fake-python.log")
        with open(self.path, "w") as f:
            f.write(
                "#!/bin/sh\n"
                f"for a in \"$@\"; do printf '[%s]' \"$a\" >> '{self.log_path}'; done\n"
                f"printf '\\n' >> '{self.log_path}'\n"
                'case "$*" in *slow*) sleep 0.5 ;; esac\n'
                'case "$*" in *forever*) exec sleep 60 ;; esac\n'
            )
        os.chmod(self.path, os.stat(self.path).st_mode | stat.S_IXUSR)

    def log(self):
        if not os.path.exists(self.log_path):
            return ""
        with open(self.log_path) as f:
            return f.read()


@pytest.fixture
def recorder(tmp_path):
    return Recorder(tmp_path)


@pytest.fixture(autouse=True)
def restore_namespace():
    """The module namespace is process-wide: put it back after each test."""
    saved = dict(vars(coderunner))
    yield
    ns = vars(coderunner)
    for name in list(ns):
        if name not in saved:
            del ns[name]
    ns.update(saved)


@pytest.fixture(scope="session")
def made_env(tmp_path_factory):
    """A virtual environment with pip, made once by the test itself."""
    path = tmp_path_factory.mktemp("made") / "env"
    subprocess.run([sys.executable, "-m", "venv", str(path)], check=True)
    return str(path)


def run_in_env(python, code):
    """Runs code with the environment's interpreter; returns its stdout."""
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    done = subprocess.run([python, "-c", code], capture_output=True, text=True, env=env)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.fixture
def make_wheel():
    return build_wheel


@pytest.fixture
def env_python():
    return run_in_env
