"""Where the benchmark servers listen: the throwaway servers of
scripts/services, started for the run when they are not running yet."""
import os
import pathlib
import subprocess

ROOT = pathlib.Path(__file__).resolve().parent.parent


class Services:
    def __init__(self):
        self.started = False

    def __enter__(self):
        env_file = ROOT / ".services" / "env"
        status = subprocess.run(["bash", str(ROOT / "scripts/services"), "status"], capture_output=True)
        if status.returncode != 0 or not env_file.exists():
            subprocess.run(["bash", str(ROOT / "scripts/services"), "start"], check=True, stdout=subprocess.DEVNULL)
            self.started = True
        for line in env_file.read_text().splitlines():
            key, _, value = line.partition("=")
            os.environ[key] = value
        return self

    def __exit__(self, *exc):
        if self.started:
            subprocess.run(["bash", str(ROOT / "scripts/services"), "stop"], stdout=subprocess.DEVNULL)

    @staticmethod
    def server(prefix):
        e = os.environ
        return {k.lower(): e[f"ORVANE_TEST_{prefix}_{k}"] for k in ("HOST", "PORT", "USER", "PASSWORD", "DB")}

    @staticmethod
    def url(dialect, s):
        from urllib.parse import quote

        return f"{dialect}://{quote(s['user'])}:{quote(s['password'])}@{s['host']}:{s['port']}/{s['db']}"
