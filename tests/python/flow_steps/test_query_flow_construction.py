"""What QueryFlow takes: one OpenAI-compatible service or two deployment
records, each checked before anything is sent; and what it refuses to ask."""

import os
import subprocess
import sys
import textwrap

import pytest
from chat_server import error_reply

from orvaneai.query_flow import flow_nodes, query_flow


def service(chat_server, **extra):
    return {"base_url": chat_server.openai_base_url, "api_key": "sk-local", "model": "local-llm", **extra}


def test_timeout_and_max_retries_reach_every_chat_model(chat_server, shop_db):
    flow = query_flow.QueryFlow(shop_db, openai_service=service(chat_server, timeout=7.5, max_retries=0))
    models = [flow.relevant_tables_model, flow.sql_generation_model, flow.response_model,
              flow.pandas_code_model, flow.pandas_ai_model]
    assert [(m.timeout, m.max_retries) for m in models] == [(7.5, 0)] * 5
    # max_retries=0: one failing request is the whole call.
    chat_server.set_default(error_reply(500, "boom"))
    with pytest.raises(flow_nodes.ChatServiceError):
        flow.sql_generation_model.invoke("q")
    assert len(chat_server.requests) == 1


@pytest.mark.parametrize("change, error, message", [
    ({"base_url": None}, ValueError, 'openai_service: "base_url" is missing'),
    ({"api_key": ""}, ValueError, 'openai_service: "api_key" is missing'),
    ({"model": None}, ValueError, 'openai_service: "model" is missing'),
    ({"modle": "x"}, ValueError, "openai_service: unknown key 'modle'"),
    ({"timeout": 0}, ValueError, "timeout must be a positive number"),
    ({"max_retries": -1}, ValueError, "max_retries must not be negative"),
])
def test_openai_service_is_checked_by_key(chat_server, shop_db, change, error, message):
    settings = service(chat_server, **change)
    for key, value in change.items():
        if value is None:
            del settings[key]
    with pytest.raises(error, match=message):
        query_flow.QueryFlow(shop_db, openai_service=settings)
    assert chat_server.requests == []


def test_without_chat_settings_the_error_names_them_and_their_source(tmp_path, shop_db):
    # The settings module captures the CHAT_* variables when first imported,
    # so this runs in a fresh interpreter without them (and without a .env).
    env = {k: v for k, v in os.environ.items() if not k.startswith("CHAT_")}
    script = textwrap.dedent("""
        import sqlite3, sys
        sqlite3.connect(sys.argv[1]).close()
        from orvaneai.query_flow.custom_sql import CustomSQLDatabase
        from orvaneai.query_flow.query_flow import QueryFlow
        from orvaneai.settings import AzureOpenAIChat35, AzureOpenAIChat4
        db = CustomSQLDatabase.from_uri("sqlite:///" + sys.argv[1])
        for make in (lambda: QueryFlow(db, AzureOpenAIChat35(), AzureOpenAIChat4()), lambda: QueryFlow(db)):
            try:
                make()
            except ValueError as e:
                print("raised:", e)
    """)
    out = subprocess.run([sys.executable, "-c", script, str(tmp_path / "x.db")], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    lines = [line.removeprefix("raised: ") for line in out.stdout.splitlines() if line.startswith("raised: ")]
    assert len(lines) == 2 and lines[0] == lines[1]
    assert lines[0].startswith("QueryFlow: the AzureOpenAIChat35 chat-model settings lack CHAT_35_API_BASE "
                               "(azure_endpoint), CHAT_35_API_KEY (api_key), CHAT_35_API_VERSION (api_version), "
                               "CHAT_35_DEPLOPMENT_NAME (azure_deployment).")
    assert "in the environment or in a .env file" in lines[0]
    assert "openai_service=" in lines[0]


def test_an_incomplete_record_names_only_what_it_lacks(chat_server, shop_db):
    from orvaneai import settings

    full = dict(azure_endpoint=chat_server.azure_endpoint, api_key="k", api_version="2024-06-01",
                azure_deployment="d")
    with pytest.raises(ValueError, match=r"AzureOpenAIChat4 chat-model settings lack CHAT_4_API_KEY \(api_key\)\."):
        query_flow.QueryFlow(shop_db, settings.AzureOpenAIChat35(**full),
                             settings.AzureOpenAIChat4(**{**full, "api_key": ""}))


@pytest.mark.parametrize("question", ["", "   ", "\n\t "])
def test_a_blank_question_is_refused_before_any_model_call(chat_server, shop_db, tmp_path, question):
    from orvaneai import agent

    flow = query_flow.QueryFlow(shop_db, openai_service=service(chat_server))
    with pytest.raises(ValueError, match="question"):
        flow.invoke({"user_question": question, "save_path": str(tmp_path)})
    with pytest.raises(ValueError, match="the question is empty"):
        agent.run_agent(flow, "user-key", question, str(tmp_path / "media"))
    assert chat_server.requests == []
