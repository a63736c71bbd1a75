"""Whole questions against a chat server that misbehaves the way real servers
and small models do: each case puts one bad reply (or several) at one step and
checks what the user gets."""

import re

import pytest
from chat_server import (cut_off_call, empty_choices_reply, html_error_reply, huge_reply, invalid_json_call,
                         raw_control_characters_call, stall_reply, tool_call_reply, wrong_function_call)

from orvaneai import settings
from orvaneai.query_flow import flow_nodes, query_flow

GOOD_SQL = "SELECT sum(amount) FROM orders"


def pick(*tables):
    return tool_call_reply("select_relevant_tables", {"relevant_tables": list(tables)})


def sql(query=GOOD_SQL):
    return tool_call_reply("SQLQueryInput", {"sql_query": query})


def code(text="print(1)"):
    return tool_call_reply("PythonCodeInput", {"code": text})


def answer(text="Done."):
    return tool_call_reply("GenerationOutput", {"final_response": text, "image_path": ""})


# What the user should see:
USED = "used"                  # the reply is taken as it is
REASKED = "re-asked"           # the model is shown the problem, its next reply is used
STEP_FAILURE = "step failure"  # the step's attempt fails and the correction loop takes it
FAILURE = "clear failure"      # the question ends with a typed error saying what failed
TIMEOUT = "timeout"            # the stalled call ends at its time limit
REPLY_ERROR, SERVICE_ERROR = flow_nodes.ModelReplyError, flow_nodes.ChatServiceError

CASES = [
    # id, replies in order, outcome (a failure's exception type beside it), requests made, text the model
    # or the user is shown, environment
    ("raw control characters in code", [pick("orders"), sql(),
     raw_control_characters_call("PythonCodeInput", {"code": "x = 17\nprint(x)\t# total"}), answer()],
     USED, 4, None, {}),
    ("invalid JSON in code", [pick("orders"), sql(), invalid_json_call("PythonCodeInput"), code(), answer()],
     REASKED, 5, "the function arguments are not valid JSON", {}),
    ("wrong function for SQL", [pick("orders"), wrong_function_call({"sql_query": GOOD_SQL}), sql(), code(),
     answer()], REASKED, 5, "calls function 'run_python', not 'SQLQueryInput'", {}),
    ("code cut off at max_tokens", [pick("orders"), sql(), cut_off_call("PythonCodeInput", {"code": "print(1)"}),
     code(), answer()], REASKED, 5, r"cut off at max_tokens", {}),
    ("empty choices for the answer", [pick("orders"), sql(), code(), empty_choices_reply(), answer()],
     REASKED, 5, None, {}),
    ("picker missing relevant_tables", [tool_call_reply("select_relevant_tables", {"tables": ["orders"]})] * 3,
     (FAILURE, REPLY_ERROR), 3, r"field 'relevant_tables' is missing \(the model was asked 3 times\)", {}),
    ("picker calls another function", [wrong_function_call({"relevant_tables": ["orders"]})] * 3,
     (FAILURE, REPLY_ERROR), 3, "calls function 'run_python', not 'select_relevant_tables'", {}),
    ("code unusable after re-asks", [pick("orders"), sql(), *[invalid_json_call("PythonCodeInput")] * 3,
     answer("beside the handler"), code(), answer()],
     STEP_FAILURE, 8, "the model's code reply could not be used: .*not valid JSON", {}),
    ("SQL unusable after re-asks", [pick("orders"), *[invalid_json_call("SQLQueryInput")] * 3, sql(), code(),
     answer()], STEP_FAILURE, 7, "the model's SQL reply could not be used: .*not valid JSON", {}),
    ("HTML 502 page", [pick("orders"), *[html_error_reply(502)] * 3],
     (FAILURE, SERVICE_ERROR), 4, "status 502.*Bad Gateway", {}),
    ("20 MB body", [pick("orders"), huge_reply(20)], (FAILURE, SERVICE_ERROR), 2, "not a JSON object", {}),
    ("reply never comes", [pick("orders"), *[stall_reply()] * 3], (TIMEOUT, TimeoutError), 4,
     "timed out after 0.3 s",
     {"ORVANE_CHAT_TIMEOUT": "0.3"}),
]


@pytest.mark.parametrize("replies, outcome, requests, shown, env", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_misbehaving_server(chat_server, shop_db, tmp_path, monkeypatch, replies, outcome, requests, shown, env):
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    common = dict(azure_endpoint=chat_server.azure_endpoint, api_key="k", api_version="2024-06-01")
    flow = query_flow.QueryFlow(custom_sql_db=shop_db,
                                config_35=settings.AzureOpenAIChat35(**common, azure_deployment="gpt-35"),
                                config_4=settings.AzureOpenAIChat4(**common, azure_deployment="gpt-4"))
    chat_server.script(*replies)
    question = {"user_question": "total sales?", "save_path": str(tmp_path)}

    if isinstance(outcome, tuple):
        with pytest.raises(outcome[1]) as info:
            flow.invoke(question)
        assert re.search(shown, str(info.value)), str(info.value)
        assert len(chat_server.requests) == requests
        return

    state = flow.invoke(question)
    assert state["final_response"] == "Done."
    assert not state.get("reply_error") and state["sql_failed"] is False
    assert len(chat_server.requests) == requests
    bodies = [r.json for r in chat_server.requests]
    if outcome == USED:
        assert state["python_executed_output"] == "17\n"
    if outcome == REASKED:
        # The re-ask repeats the request with the model's own reply and the
        # problem after it; every request counts in the usage.
        first, again = next((a, b) for a, b in zip(bodies, bodies[1:])
                            if b["messages"][:len(a["messages"])] == a["messages"])
        added = again["messages"][len(first["messages"]):]
        if shown is None:
            assert added == []
        else:
            assert [m["role"] for m in added] == ["assistant", "tool"]
            assert added[1]["tool_call_id"] == added[0]["tool_calls"][0]["id"]
            assert re.search(shown, added[1]["content"]), added[1]["content"]
    if outcome == STEP_FAILURE:
        # The failed attempt's problem reaches the correction prompt.
        corrections = [m["content"] for b in bodies for m in b["messages"] if re.search(shown, m["content"] or "")]
        assert corrections, "no prompt showed the problem"
        assert state["python_executed_output"] == "1\n"


def test_reasks_count_in_the_usage(chat_server):
    model = flow_nodes.AzureChatModel(azure_endpoint=chat_server.azure_endpoint, api_key="k",
                                      api_version="2024-06-01", azure_deployment="d")
    record = flow_nodes.RecordType("PythonCodeInput", [flow_nodes.Field("code", str, "code")])
    chat_server.script(invalid_json_call("PythonCodeInput"), code("print(2)"))
    with flow_nodes.usage_scope() as usage:
        assert model.with_structured_output(record).invoke("q").code == "print(2)"
    assert usage.successful_requests == 2 and usage.total_tokens == 30
    with pytest.raises(ValueError, match="reply_retries must not be negative"):
        flow_nodes.AzureChatModel(azure_endpoint=chat_server.azure_endpoint, api_key="k",
                                  api_version="2024-06-01", azure_deployment="d", reply_retries=-1)


@pytest.mark.parametrize("env, given, timeout, connect", [
    ({}, {}, 600.0, 5.0),
    ({"ORVANE_CHAT_TIMEOUT": "30", "ORVANE_CHAT_CONNECT_TIMEOUT": "2.5"}, {}, 30.0, 2.5),
    ({"ORVANE_CHAT_TIMEOUT": "30"}, {"timeout": 7, "connect_timeout": 1}, 7.0, 1.0),
])
def test_time_limits_from_arguments_then_environment(monkeypatch, env, given, timeout, connect):
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    model = flow_nodes.OpenAIChatModel(openai_api_key="k", model="m", base_url="http://127.0.0.1:9/v1", **given)
    assert (model.timeout, model.connect_timeout) == (timeout, connect)


def test_a_bad_time_limit_in_the_environment_is_named(monkeypatch):
    monkeypatch.setenv("ORVANE_CHAT_CONNECT_TIMEOUT", "soon")
    with pytest.raises(ValueError, match="ORVANE_CHAT_CONNECT_TIMEOUT must be a positive number of seconds"):
        flow_nodes.OpenAIChatModel(openai_api_key="k", model="m", base_url="http://127.0.0.1:9/v1")
