"""The agent front end to end: the vendor double provisions deployments that
point at the scripted chat server, over a real SQLite database."""

import json
import os
import sqlite3
from importlib import resources

import pytest
from chat_server import tool_call_reply
from vendor_server import AZURE_OPENAI_PATH, OPENAI_PATH, USER_QUESTIONS_PATH, Reply

from orvaneai import agent, coderunner


@pytest.fixture
def shop_path(tmp_path):
    path = tmp_path / "shop.db"
    con = sqlite3.connect(path)
    con.executescript("CREATE TABLE orders (id INTEGER PRIMARY KEY, amount NUMERIC);"
                      "INSERT INTO orders VALUES (1, 10.5), (2, 7);")
    con.commit()
    con.close()
    return str(path)


def record(label, server, deployment):
    return {"model": label, "deployment_name": deployment, "azure_endpoint": server.azure_endpoint,
            "api_key": "azure-key", "api_version": "2024-06-01", "extra": 1}


def build(shop_path, vendor, chat_server, records):
    vendor.script(AZURE_OPENAI_PATH, Reply(200, records))
    return agent.create_agent("orv-key", "SQLite", shop_path, "", "", "", "")


@pytest.mark.parametrize("labels,ready,deployments", [
    (["GPT-3.5", "GPT-4"], True, ("d0", "d1")),
    (["GPT-4"], False, None),
    (["GPT-3.5", "GPT-3.5", "GPT-4o"], True, ("d1", "d2")),
    (["GPT-3.5", "GPT-4-turbo", "GPT-3.5-turbo"], True, ("d0", "d1")),
    ([], False, None),
])
def test_deployment_list_cases(shop_path, vendor, chat_server, capsys, labels, ready, deployments):
    records = [record(label, chat_server, f"d{i}") for i, label in enumerate(labels)]
    flow = build(shop_path, vendor, chat_server, records)
    out = capsys.readouterr().out
    if not ready:
        assert flow is None and out.endswith("Internal Server Error!\n")
        return
    assert out.endswith("Agent is Ready!\n")
    assert (flow.response_model.azure_deployment, flow.sql_generation_model.azure_deployment) == deployments
    assert vendor.requests_to(AZURE_OPENAI_PATH)[0].method == "GET"


def test_bad_engines_and_records_raise(shop_path, vendor, chat_server):
    with pytest.raises(ValueError, match="unknown database engine 'mysql'"):
        agent.create_agent("k", "mysql", "db", "u", "p", "127.0.0.1", 3306)
    assert vendor.requests == []
    with pytest.raises(KeyError, match="model"):
        build(shop_path, vendor, chat_server, [{"deployment_name": "x"}])


def test_credentials_cannot_change_the_address(vendor):
    # A password with URL punctuation stays a password: the connection goes
    # to the host given (nothing listens there) and the error shows no secret.
    with pytest.raises(Exception) as info:
        agent.create_agent("k", "PostgreSQL", "db/x", "user", "p@evil.example:1/x", "127.0.0.1", 9)
    text = str(info.value)
    assert "127.0.0.1" in text and "evil.example" not in text and "p@" not in text
    assert vendor.requests == []


def replies(*extra):
    return [tool_call_reply("select_relevant_tables", {"relevant_tables": ["orders"]}),
            tool_call_reply("SQLQueryInput", {"sql_query": "SELECT count(*) FROM orders"}),
            tool_call_reply("PythonCodeInput", {"code": "print(2)"}),
            tool_call_reply("GenerationOutput", {"final_response": "Two orders."}), *extra]


def test_run_result_and_the_usage_report(shop_path, vendor, chat_server, tmp_path):
    flow = build(shop_path, vendor, chat_server, [record("GPT-3.5", chat_server, "a"),
                                                   record("GPT-4", chat_server, "b")])
    chat_server.script(*replies())
    media = tmp_path / "media" / "user-1"
    result = agent.run_agent(flow, "orv-key", "how many orders?", str(media))
    assert result == {"output": "Two orders.", "python_code": "print(2)", "image_path": "",
                      "generated_query": ["SELECT count(*) FROM orders"], "sql_execution_result": ["[(2,)]"]}
    assert media.is_dir()
    (report,) = vendor.requests_to(USER_QUESTIONS_PATH)
    # Four calls of 10 prompt and 5 completion tokens each, all replied by
    # "gpt-4o-2024-08-06", which the price table prices by its "gpt-4o" entry.
    table = json.loads((resources.files("orvaneai") / "query_flow" / "model_prices.json").read_text())
    price = table["models"]["gpt-4o"]
    cost = 4 * (10 * price["input"] + 5 * price["output"]) / table["unit_tokens"]
    sent = report.json()
    assert list(sent) == ["orvane_api_key", "query", "tokens", "total_cost"]
    assert sent == {"orvane_api_key": "orv-key", "query": "how many orders?", "tokens": 60,
                    "total_cost": pytest.approx(cost, rel=1e-12)}


def test_a_failed_run_gives_the_failure_result_and_no_report(shop_path, vendor, chat_server, tmp_path,
                                                             capsys):
    flow = build(shop_path, vendor, chat_server, [record("GPT-3.5", chat_server, "a"),
                                                   record("GPT-4", chat_server, "b")])
    capsys.readouterr()
    chat_server.script(tool_call_reply("select_relevant_tables", "not json"))
    assert agent.run_agent(flow, "orv-key", "q", str(tmp_path)) == {"output": "An error occurred"}
    captured = capsys.readouterr()
    assert "Traceback" in captured.err
    assert captured.out.startswith("An error occurred when running the agent: ")
    assert vendor.requests_to(USER_QUESTIONS_PATH) == []
    assert agent.run_agent(None, "orv-key", "q", str(tmp_path / "new")) == \
        "Error: No output generated from the agent."
    assert (tmp_path / "new").is_dir()


def test_an_unreachable_report_service_keeps_the_answer(shop_path, vendor, chat_server, tmp_path,
                                                        monkeypatch):
    flow = build(shop_path, vendor, chat_server, [record("GPT-3.5", chat_server, "a"),
                                                   record("GPT-4", chat_server, "b")])
    chat_server.script(*replies())
    monkeypatch.setenv("ORVANE_MAIN_URL", "http://127.0.0.1:9")
    result = agent.run_agent(flow, "orv-key", "how many orders?", str(tmp_path))
    assert result["output"] == "Two orders."


def test_chat_model_from_the_vendor_and_the_reexports(vendor, capsys):
    vendor.script(OPENAI_PATH, Reply(200, [{"model_name": "gpt-4o-mini", "api_key": "sk-test"}]))
    model = agent.create_chat_openai_instance("orv-key")
    assert capsys.readouterr().out.endswith("LLM is Ready!\n")
    assert model.model == "gpt-4o-mini" and model.temperature == 1
    assert agent.execute_code is coderunner.execute_code
    # env_path is forwarded, not copied: a later assignment shows on both.
    before = coderunner.env_path
    try:
        coderunner.env_path = path = "/tmp/some-env"
        assert agent.env_path is path
        agent.env_path = other = "/tmp/other-env"
        assert coderunner.env_path is other
    finally:
        coderunner.env_path = before


def test_custom_runnable_agent_plan():
    seen = []

    class Runnable:
        def invoke(self, inputs, config):
            seen.append((inputs, config))
            return "next action"

    planner = agent.CustomRunnableAgent(Runnable())
    assert planner.plan([("step", "obs")], ["cb"], input="q") == "next action"
    assert seen == [({"input": "q", "intermediate_steps": [("step", "obs")]}, {"callbacks": ["cb"]})]
