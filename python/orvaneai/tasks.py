"""Questions as Celery tasks over Redis, for hosts that outgrow one process.

A host submits ``ask.delay(question, database, save_path, user=None)``; a
worker (``python -m orvaneai worker``) runs the question through a flow of
its own and returns the result map ``agent.run_agent`` returns ("output",
"python_code", "image_path", "generated_query", "sql_execution_result").

Messages carry names, never secrets: ``database`` names an entry of the
worker's ``ORVANE_DATABASES`` (a JSON object from name to database URL, or
the path of a file holding one), ``user`` names an entry of
``ORVANE_USER_KEYS`` (the same form, name to vendor key; without ``user`` the
worker's ``ORVANE_API_KEY``). The chat-model settings are the worker's own
environment, read as the command line reads them.

Delivery: late acknowledgement and re-queue when a worker dies, so a killed
worker's questions run again elsewhere; the broker's visibility time-out is
longer than the task's hard time limit, so a question still running is never
handed out twice. A re-run is idempotent by task id: a question whose result
is already stored returns it without running, and the usage report of a task
id is sent at most once (a marker set with SET NX in the result backend).

This module is glue for the task queue and written in Python because the
queue is; the flow it drives is the package's C++ core.
"""

from __future__ import annotations

import json
import logging
import os
import threading
from typing import Any

from celery import Celery

log = logging.getLogger("orvaneai.tasks")

DEFAULT_BROKER_URL = "redis://127.0.0.1:6379/0"
DEFAULT_RESULT_BACKEND = "redis://127.0.0.1:6379/1"
# A question's hard limit; the visibility time-out is twice it.
DEFAULT_TASK_TIME_LIMIT = 3600
# How long results and report markers are kept.
DEFAULT_RESULT_EXPIRES = 86400


class UnknownDatabase(ValueError):
    """A task named a database the worker's settings do not hold."""


class UnknownUser(ValueError):
    """A task named a user the worker's settings hold no vendor key for."""


def _int_setting(name: str, default: int) -> int:
    text = os.environ.get(name, "").strip()
    if not text:
        return default
    try:
        value = int(text)
    except ValueError:
        raise ValueError(f"{name} must be a whole number of seconds, not {text!r}") from None
    if value <= 0:
        raise ValueError(f"{name} must be positive, not {value}")
    return value


def _json_object_setting(name: str) -> dict[str, Any]:
    text = os.environ.get(name, "").strip()
    if not text:
        return {}
    try:
        value = json.loads(text)
    except ValueError as e:
        raise ValueError(f"{name} is not a JSON object: {e}") from None
    if not isinstance(value, dict):
        raise ValueError(f"{name} must be a JSON object")
    return value


def _named_map(variable: str) -> dict[str, str]:
    """The JSON object in ``variable``, or in the file it names."""
    text = os.environ.get(variable, "").strip()
    if not text:
        return {}
    if not text.startswith("{"):
        try:
            with open(text, encoding="utf-8") as f:
                text = f.read()
        except OSError as e:
            raise ValueError(f"{variable} names a file that cannot be read: {e.strerror}") from None
    try:
        value = json.loads(text)
    except ValueError as e:
        raise ValueError(f"{variable} is not a JSON object: {e}") from None
    if not isinstance(value, dict) or not all(isinstance(v, str) for v in value.values()):
        raise ValueError(f"{variable} must be a JSON object from names to texts")
    return value


def _configure(app: Celery) -> None:
    time_limit = _int_setting("ORVANE_TASK_TIME_LIMIT", DEFAULT_TASK_TIME_LIMIT)
    expires = _int_setting("ORVANE_RESULT_EXPIRES", DEFAULT_RESULT_EXPIRES)
    visibility = _int_setting("ORVANE_TASK_VISIBILITY_TIMEOUT", 2 * time_limit)
    if visibility <= time_limit:
        raise ValueError(
            f"ORVANE_TASK_VISIBILITY_TIMEOUT ({visibility} s) must be longer than "
            f"ORVANE_TASK_TIME_LIMIT ({time_limit} s), or a running question is handed out twice"
        )
    transport = {"visibility_timeout": visibility}
    # More broker options (for example how often a live worker puts back the
    # messages of a dead one: unacked_restore_interval) as a JSON object.
    transport.update(_json_object_setting("ORVANE_BROKER_TRANSPORT_OPTIONS"))
    app.conf.update(
        broker_url=os.environ.get("ORVANE_BROKER_URL", DEFAULT_BROKER_URL),
        result_backend=os.environ.get("ORVANE_RESULT_BACKEND", DEFAULT_RESULT_BACKEND),
        task_serializer="json",
        result_serializer="json",
        accept_content=["json"],
        task_acks_late=True,
        task_reject_on_worker_lost=True,
        task_time_limit=time_limit,
        task_track_started=True,
        result_expires=expires,
        # One message at a time per pool slot: a dying worker then holds few.
        worker_prefetch_multiplier=1,
        broker_transport_options=transport,
        result_backend_transport_options={"visibility_timeout": visibility},
        broker_connection_retry_on_startup=True,
    )


app = Celery("orvaneai")
_configure(app)

_flows: dict[str, Any] = {}
_flows_lock = threading.Lock()


def _flow_for(database: str):
    """The worker's flow for a named database, built once per process."""
    databases = _named_map("ORVANE_DATABASES")
    if database not in databases:
        known = ", ".join(sorted(databases)) or "none"
        raise UnknownDatabase(f"unknown database {database!r} (this worker knows: {known})")
    with _flows_lock:
        flow = _flows.get(database)
        if flow is None:
            flow = _build_flow(databases[database])
            _flows[database] = flow
        return flow


def _build_flow(url: str):
    from orvaneai.query_flow.custom_sql import CustomSQLDatabase
    from orvaneai.query_flow.query_flow import QueryFlow

    db = CustomSQLDatabase.from_uri(url)
    return QueryFlow(custom_sql_db=db, **_model_settings())


_AZURE_VARIABLES = [
    f"CHAT_{v}_{k}" for v in ("35", "4") for k in ("API_BASE", "API_KEY", "API_VERSION", "DEPLOPMENT_NAME")
]


def _model_settings() -> dict[str, Any]:
    """The worker's chat-model settings: the Azure deployments when all of
    their variables are set, otherwise one OpenAI-compatible service."""
    from orvaneai import settings

    if all(os.environ.get(v) for v in _AZURE_VARIABLES):
        return {"config_35": settings.AzureOpenAIChat35(), "config_4": settings.AzureOpenAIChat4()}
    key, model = os.environ.get("OPENAI_API_KEY"), os.environ.get("ORVANE_OPENAI_MODEL")
    if not key or not model:
        raise ValueError(
            "this worker has no chat model configured: set the CHAT_35_*/CHAT_4_* variables, "
            "or OPENAI_API_KEY and ORVANE_OPENAI_MODEL (and OPENAI_BASE_URL for another server)"
        )
    service = {
        "base_url": os.environ.get("OPENAI_BASE_URL", "https://api.openai.com/v1"),
        "api_key": key,
        "model": model,
    }
    return {"openai_service": service}


def _vendor_key(user: str | None) -> str:
    if user is None:
        return os.environ.get("ORVANE_API_KEY", "")
    keys = _named_map("ORVANE_USER_KEYS")
    if user not in keys:
        raise UnknownUser(f"no vendor key for user {user!r} in this worker's ORVANE_USER_KEYS")
    return keys[user]


def _report_once(task_id: str):
    """A usage reporter that sends the report of ``task_id`` at most once,
    whichever worker runs the task and however often."""
    from orvaneai import api

    def report(orvane_api_key, query, tokens, total_cost):
        client = app.backend.client
        if not client.set(f"orvaneai:usage-reported:{task_id}", "1", nx=True, ex=app.conf.result_expires):
            log.info("usage of task %s was already reported; not sending it again", task_id)
            return None
        return api.send_user_question(orvane_api_key, query, tokens, total_cost)

    return report


def _json_ready(value: Any) -> Any:
    return json.loads(json.dumps(value, default=str))


@app.task(bind=True, name="orvaneai.ask")
def ask(self, question: str, database: str, save_path: str, user: str | None = None) -> dict:
    """Runs one question through the worker's flow for ``database``; charts
    go under ``save_path`` (shared storage in a deployment of several
    machines). Returns the run result as JSON values."""
    # A re-delivery of a task whose result is already stored (a worker died
    # after storing it, before the acknowledgement) returns that result.
    previous = self.AsyncResult(self.request.id)
    if previous.state == "SUCCESS":
        log.info("task %s already answered; returning its stored result", self.request.id)
        return previous.result
    from orvaneai import agent

    flow = _flow_for(database)
    key = _vendor_key(user)
    result = agent.run_agent(flow, key, question, save_path, usage_report=_report_once(self.request.id))
    if isinstance(result, str):
        result = {"output": result}
    return _json_ready(result)


def run_worker(argv: list[str]) -> int:
    """``python -m orvaneai worker [celery worker options]``: a worker for
    these tasks. Defaults: the prefork pool with 8 slots, INFO log level.
    Prefork gives every slot its own process and analysis sandbox; measured
    with a 200 ms model, it answered 1.3x (one worker) to 2.9x (four
    workers) more questions per second than the thread pool, whose slots
    share one sandbox (bench/tasks_bench.py)."""
    args = list(argv)
    if not any(a.startswith("--pool") or a == "-P" for a in args):
        args.append("--pool=prefork")
    if not any(a.startswith("--concurrency") or a == "-c" for a in args):
        args.append("--concurrency=8")
    if not any(a.startswith("--loglevel") or a == "-l" for a in args):
        args.append("--loglevel=INFO")
    app.worker_main(["worker", *args])
    return 0


def ask_via_queue(question: str, database: str, save_path: str, *, user: str | None = None,
                  timeout: float | None = None) -> dict:
    """Submits one question and waits for its result (the command line's
    ``ask --via-queue``)."""
    return ask.delay(question, database, save_path, user=user).get(timeout=timeout)
