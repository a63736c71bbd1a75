"""Questions as Celery tasks: real workers in their own processes, a real
Redis on loopback, the echo model (every question its own answer), the
vendor double counting usage reports."""

from __future__ import annotations

import json
import os
import signal
import sqlite3
import subprocess
import sys
import time
from collections import Counter
from pathlib import Path

import pytest

from echo_model import EchoModel
from redis_server import redis_url  # noqa: F401  (fixture)

pytest.importorskip("celery")

ROOT = Path(__file__).resolve().parents[3]


@pytest.fixture
def echo_model():
    with EchoModel(latency=0.05) as server:
        yield server


@pytest.fixture
def databases(tmp_path):
    """Names the workers resolve: a SQLite file, and the test PostgreSQL when
    the services run."""
    path = tmp_path / "items.db"
    with sqlite3.connect(path) as c:
        c.execute("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT)")
        c.execute("INSERT INTO items (name) VALUES ('one')")
    names = {"lite": f"sqlite:///{path}"}
    if os.environ.get("ORVANE_TEST_PG_PORT"):
        import psycopg2

        e = os.environ
        conn = psycopg2.connect(host=e["ORVANE_TEST_PG_HOST"], port=e["ORVANE_TEST_PG_PORT"],
                                user=e["ORVANE_TEST_PG_USER"], password=e["ORVANE_TEST_PG_PASSWORD"],
                                dbname=e["ORVANE_TEST_PG_DB"])
        conn.autocommit = True
        with conn.cursor() as cur:
            cur.execute("DROP TABLE IF EXISTS items")
            cur.execute("CREATE TABLE items (id serial PRIMARY KEY, name text)")
            cur.execute("INSERT INTO items (name) VALUES ('one')")
        conn.close()
        names["pg"] = (f"postgresql+psycopg2://{e['ORVANE_TEST_PG_USER']}:{e['ORVANE_TEST_PG_PASSWORD']}"
                       f"@{e['ORVANE_TEST_PG_HOST']}:{e['ORVANE_TEST_PG_PORT']}/{e['ORVANE_TEST_PG_DB']}")
    return names


@pytest.fixture
def queue(redis_url, echo_model, databases, vendor, tmp_path):  # noqa: F811
    """The environment workers and the submitting client share, and the
    client side of the app pointed at it."""
    env = dict(os.environ)
    env.update({
        "ORVANE_BROKER_URL": f"{redis_url}/2",
        "ORVANE_RESULT_BACKEND": f"{redis_url}/3",
        "ORVANE_DATABASES": json.dumps(databases),
        "ORVANE_API_KEY": "vendor-key",
        "ORVANE_MAIN_URL": vendor.url,
        # A question here takes about a second; a dead worker's messages go
        # to the survivor once the visibility time-out has passed.
        "ORVANE_TASK_TIME_LIMIT": "8",
        "ORVANE_TASK_VISIBILITY_TIMEOUT": "10",
        # A live worker looks for a dead one's messages every second; the
        # lock of that sweep, should a worker die holding it, expires soon.
        "ORVANE_BROKER_TRANSPORT_OPTIONS": json.dumps({"unacked_restore_interval": 1,
                                                       "unacked_restore_throttle": 1,
                                                       "unacked_mutex_expire": 3}),
        "PYTHONPATH": os.pathsep.join([str(ROOT / "tests" / "support"), env.get("PYTHONPATH", "")]),
    })
    for part, name in (("API_BASE", echo_model.azure_endpoint), ("API_KEY", "k"),
                       ("API_VERSION", "2024-06-01"), ("DEPLOPMENT_NAME", "d")):
        env[f"CHAT_35_{part}"] = name
        env[f"CHAT_4_{part}"] = name
    from orvaneai import tasks

    tasks.app.conf.update(broker_url=env["ORVANE_BROKER_URL"], result_backend=env["ORVANE_RESULT_BACKEND"])
    import redis

    # Nothing left over from an earlier test: no queued message, no result.
    for url in (env["ORVANE_BROKER_URL"], env["ORVANE_RESULT_BACKEND"]):
        with redis.Redis.from_url(url) as r:
            r.flushdb()
    workers: list[subprocess.Popen] = []

    def start_worker(name: str) -> subprocess.Popen:
        with open(tmp_path / f"{name}.log", "wb") as log:
            p = subprocess.Popen(
                [sys.executable, "-m", "orvaneai", "worker", "--concurrency=4", f"--hostname={name}@%h"],
                env=env, cwd=tmp_path, stdout=subprocess.DEVNULL, stderr=log, start_new_session=True)
        workers.append(p)
        return p

    yield tasks, start_worker, tmp_path
    for p in workers:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGTERM)
    for p in workers:
        try:
            p.wait(timeout=20)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)


def _submit(tasks, media: Path, count: int, databases: list[str]):
    return {n: tasks.ask.delay(f"Q{n}: how many items?", databases[n % len(databases)], str(media / f"q{n}"))
            for n in range(1, count + 1)}


def _reports(vendor) -> Counter:
    return Counter(r.json()["query"] for r in vendor.requests_to("/orvane/user_questions/"))


def test_forty_questions_on_two_workers_each_get_their_own_answer(queue, databases, vendor):
    tasks, start_worker, tmp = queue
    start_worker("a")
    start_worker("b")
    pending = _submit(tasks, tmp, 40, sorted(databases))
    results = {n: r.get(timeout=120) for n, r in pending.items()}
    for n, result in results.items():
        assert result["output"] == f"answer {n}", result
        assert f"SELECT {n} AS n" in json.dumps(result["generated_query"])
    # Both workers took part, and every question was reported exactly once.
    for name in ("a", "b"):
        assert "succeeded" in (tmp / f"{name}.log").read_text()
    assert _reports(vendor) == Counter(f"Q{n}: how many items?" for n in range(1, 41))


def test_a_killed_worker_loses_no_question_and_doubles_no_report(queue, databases, vendor, echo_model):
    tasks, start_worker, tmp = queue
    echo_model.latency = 0.2  # a question takes about a second: the kill lands mid-question
    victim = start_worker("victim")
    start_worker("survivor")
    pending = _submit(tasks, tmp, 40, sorted(databases))
    deadline = time.monotonic() + 60
    while len(vendor.requests_to("/orvane/user_questions/")) < 4 and time.monotonic() < deadline:
        time.sleep(0.05)
    os.killpg(victim.pid, signal.SIGKILL)
    results = {n: r.get(timeout=180) for n, r in pending.items()}
    assert {n: r["output"] for n, r in results.items()} == {n: f"answer {n}" for n in pending}
    assert _reports(vendor) == Counter(f"Q{n}: how many items?" for n in range(1, 41))


def test_a_task_naming_an_unknown_database_fails_with_a_clear_error(queue):
    tasks, start_worker, tmp = queue
    start_worker("a")
    r = tasks.ask.delay("Q1: anything?", "postgres://admin:secret@elsewhere/prod", str(tmp))
    with pytest.raises(Exception) as e:
        r.get(timeout=60)
    assert "unknown database" in str(e.value)
    # The message's text is shown back, but the worker's own URLs never are.
    assert "sqlite:///" not in str(e.value)


def test_a_rerun_of_an_answered_task_returns_its_result_without_running(queue, echo_model, vendor):
    tasks, start_worker, tmp = queue
    start_worker("a")
    first = tasks.ask.apply_async(("Q7: how many items?", "lite", str(tmp)), task_id="fixed-id")
    assert first.get(timeout=60)["output"] == "answer 7"
    calls = len(echo_model.requests)
    again = tasks.ask.apply_async(("Q7: how many items?", "lite", str(tmp)), task_id="fixed-id")
    assert again.get(timeout=60)["output"] == "answer 7"
    assert len(echo_model.requests) == calls
    assert _reports(vendor) == Counter({"Q7: how many items?": 1})


@pytest.mark.parametrize("setting, value, message", [
    ("ORVANE_TASK_VISIBILITY_TIMEOUT", "10", "must be longer than"),
    ("ORVANE_TASK_TIME_LIMIT", "soon", "whole number"),
    ("ORVANE_BROKER_TRANSPORT_OPTIONS", "[1]", "JSON object"),
])
def test_settings_are_checked_when_the_module_loads(setting, value, message):
    env = {**os.environ, "ORVANE_TASK_TIME_LIMIT": "20", setting: value}
    p = subprocess.run([sys.executable, "-c", "import orvaneai.tasks"], env=env, capture_output=True, text=True)
    assert p.returncode != 0 and message in p.stderr


def test_the_command_line_submits_through_the_queue_and_prints_the_answer(queue):
    tasks, start_worker, tmp = queue
    start_worker("a")
    env = {**os.environ, "ORVANE_BROKER_URL": tasks.app.conf.broker_url,
           "ORVANE_RESULT_BACKEND": tasks.app.conf.result_backend}
    p = subprocess.run([sys.executable, "-m", "orvaneai", "ask", "--via-queue", "--db-name", "lite",
                        "--media", str(tmp / "m"), "Q5: how many items?"],
                       env=env, cwd=tmp, capture_output=True, text=True, timeout=120)
    assert p.returncode == 0, p.stderr
    assert "Answer: answer 5" in p.stdout and "SELECT 5 AS n FROM items" in p.stdout
    # Only a name travels: settings that hold URLs are refused on this side.
    bad = subprocess.run([sys.executable, "-m", "orvaneai", "ask", "--via-queue", "--db", "sqlite:///x.db", "Q1"],
                         env=env, cwd=tmp, capture_output=True, text=True, timeout=60)
    assert bad.returncode == 2 and "--via-queue" in bad.stderr
