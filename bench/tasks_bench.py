"""Questions per second through the task queue with 1, 2 and 4 worker
processes, against the same questions in one process with threads.

The model is the echo model (tests/support/echo_model.py) in its own
process with a fixed latency per call (default 200 ms), so a question costs
what its model calls cost plus the system's own time (SQL on SQLite, the
analysis sandbox, the answer). Redis is a private redis-server on a free
loopback port. Each configuration answers the same batch of questions; the
configurations alternate over the repeats, and min and median of the wall
time per batch are printed with questions per second. Asserts nothing.

    .venv/bin/python bench/tasks_bench.py [--questions 64] [--repeat 3] [--latency 0.2]
        [--slots 8] [--pool threads|prefork]
"""

from __future__ import annotations

import argparse
import contextlib
import io
import json
import logging
import os
import shutil
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
SUPPORT = ROOT / "tests" / "support"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port: int, proc: subprocess.Popen) -> None:
    deadline = time.monotonic() + 15
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            if time.monotonic() > deadline or proc.poll() is not None:
                raise RuntimeError("a benchmark server did not start")
            time.sleep(0.05)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--questions", type=int, default=64)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--latency", type=float, default=0.2)
    ap.add_argument("--slots", type=int, default=8, help="pool slots per worker process, threads of the peer")
    ap.add_argument("--pool", default="threads", choices=["threads", "prefork"])
    ap.add_argument("--workers", default="1,2,4")
    args = ap.parse_args()
    if shutil.which("redis-server") is None:
        print("skipped: redis-server is not installed (scripts/setup installs it)")
        return

    tmp = Path(tempfile.mkdtemp(prefix="orvane-tasks-bench-"))
    procs: list[subprocess.Popen] = []
    try:
        db_path = tmp / "items.db"
        with sqlite3.connect(db_path) as c:
            c.execute("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT)")
            c.execute("INSERT INTO items (name) VALUES ('one')")

        redis_port = free_port()
        redis = subprocess.Popen(["redis-server", "--port", str(redis_port), "--bind", "127.0.0.1", "--save", "",
                                  "--appendonly", "no", "--dir", str(tmp)], stdout=subprocess.DEVNULL)
        procs.append(redis)
        wait_port(redis_port, redis)

        model = subprocess.Popen([sys.executable, str(SUPPORT / "echo_model.py"), "--latency", str(args.latency)],
                                 stdout=subprocess.PIPE, text=True)
        procs.append(model)
        model_url = model.stdout.readline().strip()

        env = dict(os.environ)
        env.update({
            "ORVANE_BROKER_URL": f"redis://127.0.0.1:{redis_port}/0",
            "ORVANE_RESULT_BACKEND": f"redis://127.0.0.1:{redis_port}/1",
            "ORVANE_DATABASES": json.dumps({"lite": f"sqlite:///{db_path}"}),
            # No usage report: the vendor service is not part of this measure.
            "ORVANE_MAIN_URL": "http://127.0.0.1:9",
            "ORVANE_VENDOR_TIMEOUT": "1",
        })
        for part, value in (("API_BASE", model_url), ("API_KEY", "k"), ("API_VERSION", "2024-06-01"),
                            ("DEPLOPMENT_NAME", "d")):
            env[f"CHAT_35_{part}"] = value
            env[f"CHAT_4_{part}"] = value
        os.environ.update(env)

        from orvaneai import tasks

        logging.getLogger("orvaneai").setLevel(logging.WARNING)

        tasks.app.conf.update(broker_url=env["ORVANE_BROKER_URL"], result_backend=env["ORVANE_RESULT_BACKEND"])

        def batch_queue() -> float:
            start = time.perf_counter()
            pending = [tasks.ask.delay(f"Q{n}: how many?", "lite", str(tmp / "media")) for n in range(args.questions)]
            for n, r in enumerate(pending):
                out = r.get(timeout=600)["output"]
                assert out == f"answer {n}", out
            return time.perf_counter() - start

        def batch_threads() -> float:
            from orvaneai import agent

            flow = tasks._flow_for("lite")
            start = time.perf_counter()
            # The answer step's console trace and INFO lines are not the measure.
            with contextlib.redirect_stdout(io.StringIO()), ThreadPoolExecutor(args.slots) as pool:
                outs = list(pool.map(lambda n: agent.run_agent(flow, "", f"Q{n}: how many?", str(tmp / "media"),
                                                               usage_report=lambda *a: None)["output"],
                                     range(args.questions)))
            assert outs == [f"answer {n}" for n in range(args.questions)]
            return time.perf_counter() - start

        counts = [int(w) for w in args.workers.split(",")]
        times: dict[str, list[float]] = {"threads, 1 process": []} | {f"{w} worker(s)": [] for w in counts}
        batch_threads()  # warm: the flow, the sandbox worker
        for _ in range(args.repeat):
            times["threads, 1 process"].append(batch_threads())
            for w in counts:
                workers = [subprocess.Popen(
                    [sys.executable, "-m", "orvaneai", "worker", f"--pool={args.pool}", f"--concurrency={args.slots}",
                     f"--hostname=w{i}@%h", "--loglevel=WARNING"],
                    env=env, cwd=tmp, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
                    for i in range(w)]
                try:
                    # Warm every worker before the clock starts.
                    warm = [tasks.ask.delay("Q0: warm", "lite", str(tmp / "media")) for _ in range(4 * w * args.slots)]
                    for r in warm:
                        r.get(timeout=300)
                    times[f"{w} worker(s)"].append(batch_queue())
                finally:
                    for p in workers:
                        os.killpg(p.pid, signal.SIGTERM)
                    for p in workers:
                        p.wait(timeout=60)

        print(f"{args.questions} questions, {args.latency * 1000:.0f} ms per model call, {args.slots} slots "
              f"per process, pool {args.pool}, {args.repeat} runs alternating")
        print(f"{'configuration':<20} {'min s':>8} {'median s':>9} {'q/s (median)':>13} {'vs threads':>11}")
        base = statistics.median(times["threads, 1 process"])
        for name, ts in times.items():
            med = statistics.median(ts)
            print(f"{name:<20} {min(ts):8.2f} {med:9.2f} {args.questions / med:13.2f} {base / med:10.2f}x")
    finally:
        for p in reversed(procs):
            p.terminate()
            p.wait(timeout=10)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
