"""scripts/local-model without an installed model: it says so and fails
cleanly, and never touches a model elsewhere."""

import os
import subprocess
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[3] / "scripts" / "local-model"


def run(*args, tmp_path):
    env = dict(os.environ, ORVANE_LOCAL_MODEL_DIR=str(tmp_path / "lm"),
               ORVANE_LOCAL_MODEL_ENV=str(tmp_path / "model.env"))
    return subprocess.run(["bash", str(SCRIPT), *args], env=env, capture_output=True, text=True, timeout=60)


def test_status_start_and_stop_without_an_installed_model(tmp_path):
    status = run("status", tmp_path=tmp_path)
    assert status.returncode == 3
    assert "not running" in status.stdout and "not installed" in status.stdout

    start = run("start", tmp_path=tmp_path)
    assert start.returncode == 1
    assert "not installed: run scripts/local-model install" in start.stdout
    assert not (tmp_path / "model.env").exists()

    assert run("stop", tmp_path=tmp_path).returncode == 0
    usage = run("restart", tmp_path=tmp_path)
    assert usage.returncode == 2 and "usage:" in usage.stderr
