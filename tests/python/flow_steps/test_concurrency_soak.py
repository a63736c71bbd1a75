"""Many questions at once through QueryFlow: 50 threads on one shared flow
and on a flow each, on SQLite and PostgreSQL, the scripted chat server
answering each request from what it asks. Every question must come back
with its own SQL result, analysis output and answer: nothing crossed,
nothing lost. Bounded: a fixed number of questions and a time limit."""

import re
import threading
import time

import pytest
from chat_server import tool_call_reply

from orvaneai import settings
from orvaneai.query_flow import query_flow

THREADS = 50
TIME_LIMIT = 240  # seconds for all questions of one run
TAG = re.compile(r"question #(\d+)#")


def respond(schema_prefix):
    """The reply for one request: the step from the tool it offers, the
    question from the tag in its messages."""
    def reply(req):
        body = req.json or {}
        text = " ".join(str(m.get("content") or "") for m in body.get("messages", []))
        found = TAG.search(text)
        n = int(found.group(1)) if found else -1
        tools = {t["function"]["name"] for t in body.get("tools", [])}
        if "select_relevant_tables" in tools:
            return tool_call_reply("select_relevant_tables", {"relevant_tables": ["orders"]})
        if "SQLQueryInput" in tools:
            return tool_call_reply("SQLQueryInput",
                                   {"sql_query": f"SELECT {n} AS q, count(*) FROM {schema_prefix}orders"})
        if "PythonCodeInput" in tools:
            return tool_call_reply("PythonCodeInput", {"code": f"print({n} * 3)"})
        return tool_call_reply("GenerationOutput", {"final_response": f"answer {n}", "image_path": ""})
    return reply


def soak(make_flow, tmp_path, shared, per_thread):
    flows = [make_flow()] if shared else [make_flow() for _ in range(THREADS)]
    results, errors = {}, []
    deadline = time.monotonic() + TIME_LIMIT

    def ask(t):
        flow = flows[0] if shared else flows[t]
        for k in range(per_thread):
            n = t * per_thread + k
            if time.monotonic() > deadline:
                errors.append(f"{n}: not started before the time limit")
                return
            try:
                state = flow.invoke({"user_question": f"question #{n}# how many orders?",
                                     "save_path": str(tmp_path)})
                results[n] = state
            except Exception as e:  # reported below with the question
                errors.append(f"{n}: {e!r}")

    threads = [threading.Thread(target=ask, args=(t,)) for t in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(max(1.0, deadline - time.monotonic()))
    assert not any(t.is_alive() for t in threads), "questions still running at the time limit"
    assert errors == []
    assert sorted(results) == list(range(THREADS * per_thread))  # nothing lost
    for n, state in results.items():  # nothing crossed
        assert state["user_question"] == f"question #{n}# how many orders?"
        assert state["generated_sql_query"][-1].startswith(f"SELECT {n} AS q")
        assert state["sql_execution_result"][-1] == f"[({n}, 2)]"
        assert state["python_executed_output"] == f"{n * 3}\n"
        assert state["final_response"] == f"answer {n}"


def flow_factory(chat_server, db):
    common = dict(azure_endpoint=chat_server.azure_endpoint, api_key="k", api_version="2024-06-01")

    def make():
        return query_flow.QueryFlow(custom_sql_db=db,
                                    config_35=settings.AzureOpenAIChat35(**common, azure_deployment="gpt-35"),
                                    config_4=settings.AzureOpenAIChat4(**common, azure_deployment="gpt-4"))
    return make


@pytest.mark.parametrize("shared", [True, False], ids=["shared-flow", "flow-per-thread"])
def test_soak_on_sqlite(chat_server, shop_db, tmp_path, shared):
    chat_server.set_responder(respond(""))
    soak(flow_factory(chat_server, shop_db), tmp_path, shared, per_thread=2)


@pytest.mark.parametrize("shared", [True, False], ids=["shared-flow", "flow-per-thread"])
def test_soak_on_postgresql(chat_server, pg_shop_db, tmp_path, shared):
    db, schema = pg_shop_db
    chat_server.set_responder(respond(f"{schema}."))
    soak(flow_factory(chat_server, db), tmp_path, shared, per_thread=1)
