"""Chat models against the scripted server, with the openai SDK as the wire peer.

The server runs in this process on Python threads, so every call here also
shows that the client releases the GIL while it waits: otherwise the server
could not answer.
"""

import concurrent.futures
import json
import logging
import time

import openai
import pytest

from chat_server import (
    content_reply,
    drop_reply,
    error_reply,
    raw_reply,
    stall_reply,
    tool_call_reply,
)
from orvaneai.query_flow import flow_nodes as fn

API_VERSION = "2024-06-01"
KEY = "sk-test-0123456789abcdef"

SQL_RECORD = fn.RecordType(
    "SQLQueryInput",
    [
        fn.Field("query", str, "The SQL query to run"),
        fn.Field("tables", list[str], "Tables the query reads"),
        fn.Field("is_safe", bool, "Whether the query only reads"),
        fn.Field("comment", "optional text", "A remark", default=None),
    ],
    description="A SQL query for the question",
)


def azure_model(server, **kw):
    args = dict(
        azure_endpoint=server.azure_endpoint,
        api_key=KEY,
        api_version=API_VERSION,
        azure_deployment="chat35",
        max_tokens=4096,
        temperature=0,
        model_kwargs={"top_p": 0.95},
    )
    args.update(kw)
    return fn.AzureChatModel(**args)


def sdk_azure(server):
    return openai.AzureOpenAI(
        azure_endpoint=server.azure_endpoint, api_key=KEY, api_version=API_VERSION, azure_deployment="chat35"
    )


def wire(req):
    """The parts of a request both clients must agree on."""
    keep = ("api-key", "authorization", "content-type")
    return (req.method, req.path, req.query, {k: v for k, v in req.headers.items() if k in keep}, req.json)


MESSAGES = [{"role": "system", "content": "You write SQL."}, {"role": "user", "content": "How many orders?"}]


def test_plain_call_matches_sdk_on_the_wire(chat_server):
    reply = azure_model(chat_server).invoke(MESSAGES)
    assert reply.role == "assistant" and reply.content == "ok"
    with sdk_azure(chat_server) as sdk:
        sdk_reply = sdk.chat.completions.create(
            model="chat35", messages=MESSAGES, max_tokens=4096, temperature=0.0, top_p=0.95
        )
    assert sdk_reply.choices[0].message.content == "ok"
    ours, theirs = chat_server.requests
    assert wire(ours) == wire(theirs)
    assert ours.path == "/openai/deployments/chat35/chat/completions"
    assert ours.headers["api-key"] == KEY


def test_structured_call_forces_the_record_function(chat_server):
    args = {"query": "SELECT count(*) FROM orders", "tables": ["orders"], "is_safe": True}
    chat_server.script(tool_call_reply("SQLQueryInput", args), tool_call_reply("SQLQueryInput", args))
    record = azure_model(chat_server).with_structured_output(SQL_RECORD).invoke(MESSAGES)
    assert record.query == "SELECT count(*) FROM orders"
    assert record.tables == ["orders"] and record.is_safe is True and record.comment is None
    assert record.to_dict() == {**args, "comment": None}

    ours = chat_server.requests[0]
    body = ours.json
    assert body["tool_choice"] == {"type": "function", "function": {"name": "SQLQueryInput"}}
    (tool,) = body["tools"]
    assert tool["function"]["parameters"] == SQL_RECORD.json_schema()
    assert list(tool["function"]["parameters"]["properties"]) == ["query", "tables", "is_safe", "comment"]
    assert tool["function"]["parameters"]["required"] == ["query", "tables", "is_safe"]

    # The SDK, given the same tools, sends the same request and reads the same reply.
    with sdk_azure(chat_server) as sdk:
        sdk_reply = sdk.chat.completions.create(
            model="chat35",
            messages=MESSAGES,
            max_tokens=4096,
            temperature=0.0,
            top_p=0.95,
            tools=body["tools"],
            tool_choice=body["tool_choice"],
        )
    assert json.loads(sdk_reply.choices[0].message.tool_calls[0].function.arguments) == args
    assert wire(chat_server.requests[0]) == wire(chat_server.requests[1])


def test_json_schema_method_sends_a_strict_response_format(chat_server):
    args = {"query": "SELECT 1", "tables": [], "is_safe": True, "comment": "fine"}
    chat_server.script(content_reply(json.dumps(args)))
    model = azure_model(chat_server, structured_output_method="json_schema")
    record = model.with_structured_output(SQL_RECORD).invoke("q")
    assert record.comment == "fine"
    fmt = chat_server.requests[0].json["response_format"]
    assert fmt["type"] == "json_schema" and fmt["json_schema"]["strict"] is True
    assert fmt["json_schema"]["schema"] == SQL_RECORD.json_schema(strict=True)
    assert "tools" not in chat_server.requests[0].json


@pytest.mark.parametrize(
    "arguments, message",
    [
        ({"tables": [], "is_safe": True}, "field 'query' is missing"),
        ({"query": 7, "tables": [], "is_safe": True}, "field 'query' must be text, got number"),
        ({"query": "q", "tables": "orders", "is_safe": True}, "field 'tables' must be list of texts, got string"),
        ({"query": "q", "tables": ["a", 1], "is_safe": True}, "field 'tables' item 1 must be text"),
        ({"query": "q", "tables": [], "is_safe": "yes"}, "field 'is_safe' must be boolean"),
        ({"query": "q", "tables": [], "is_safe": True, "comment": 3}, "field 'comment' must be optional text"),
        ('{"query": "q", ', "not valid JSON"),
        ("[1, 2]", "expected a JSON object"),
    ],
)
def test_reply_that_does_not_fit_names_the_field(chat_server, arguments, message):
    chat_server.set_default(tool_call_reply("SQLQueryInput", arguments))
    with pytest.raises(fn.ModelReplyError, match="reply does not fit SQLQueryInput: .*" + message.replace("[", r"\[")):
        azure_model(chat_server, reply_retries=0).with_structured_output(SQL_RECORD).invoke("q")


def test_reply_without_the_function_call_is_an_error(chat_server):
    chat_server.set_default(content_reply("I will not call tools"))
    with pytest.raises(ValueError, match="no call of function 'SQLQueryInput'.*asked 3 times"):
        azure_model(chat_server).with_structured_output(SQL_RECORD).invoke("q")
    assert len(chat_server.requests) == 3


def test_default_fills_an_omitted_field(chat_server):
    record_type = fn.RecordType("Out", [fn.Field("code", str, "c"), fn.Field("done", bool, "d", default=False)])
    chat_server.script(tool_call_reply("Out", {"code": "print(1)"}))
    assert azure_model(chat_server).with_structured_output(record_type).invoke("q") == record_type(
        code="print(1)", done=False
    )


@pytest.mark.parametrize(
    "given",
    [
        "How many orders?",
        [("user", "How many orders?")],
        [{"role": "user", "content": "How many orders?"}],
        [fn.Message("user", "How many orders?")],
        [("human", "How many orders?")],
    ],
)
def test_inputs_become_the_same_messages(chat_server, given):
    azure_model(chat_server).invoke(given)
    assert chat_server.requests[0].json["messages"] == [{"role": "user", "content": "How many orders?"}]


@pytest.mark.parametrize(
    "given, error, text",
    [
        ([("robot", "x")], ValueError, "unknown role 'robot'"),
        ([("user", 3)], TypeError, "content must be str"),
        ([("user",)], ValueError, "pair must be"),
        (42, TypeError, "not int"),
    ],
)
def test_bad_inputs_are_rejected_before_sending(chat_server, given, error, text):
    with pytest.raises(error, match=text):
        azure_model(chat_server).invoke(given)
    assert chat_server.requests == []


def test_message_fields_are_writable():
    m = fn.Message("user", "a")
    m.content += "b"
    m.role = "system"
    assert (m.role, m.content) == ("system", "ab")


@pytest.mark.parametrize(
    "fields, error, text",
    [
        ([fn.Field("a", str, ""), fn.Field("a", bool, "")], ValueError, "declared twice"),
        ([("a", dict, "")], TypeError, "field type must be"),
        ([fn.Field("a", "list of texts", "", default="x")], TypeError, "default of field 'a'"),
        ([("not a name", str, "")], ValueError, "not an identifier"),
    ],
)
def test_bad_record_declarations(fields, error, text):
    with pytest.raises(error, match=text):
        fn.RecordType("R", fields)


# --- failures ------------------------------------------------------------


@pytest.mark.parametrize(
    "reply, status, text",
    [
        (error_reply(401, f"Incorrect API key provided: {KEY}.", code="invalid_api_key"), 401, "Incorrect API key"),
        (error_reply(400, "This model's maximum context length is 8192 tokens"), 400, "maximum context length"),
        (raw_reply(200, "<html>gateway</html>"), 200, "not a JSON object"),
        (raw_reply(502, "<html>Bad gateway</html>"), 502, "Bad gateway"),
    ],
)
def test_service_errors_carry_status_and_message_never_the_key(chat_server, reply, status, text):
    chat_server.set_default(reply)
    with pytest.raises(fn.ChatServiceError, match=text) as info:
        azure_model(chat_server, max_retries=0).invoke("q")
    assert info.value.status_code == status
    assert str(status) in str(info.value)
    assert KEY not in str(info.value)


def test_5xx_and_429_are_retried_then_succeed(chat_server):
    chat_server.script(error_reply(500, "boom"), error_reply(429, "slow down", headers={"retry-after-ms": "10"}))
    assert azure_model(chat_server).invoke("q").content == "ok"
    assert len(chat_server.requests) == 3


def test_retries_stop_at_max_retries(chat_server):
    chat_server.set_default(error_reply(503, "busy", headers={"retry-after": "0"}))
    with pytest.raises(fn.ChatServiceError, match="busy"):
        azure_model(chat_server, max_retries=1).invoke("q")
    assert len(chat_server.requests) == 2


def test_retry_after_is_honoured(chat_server):
    chat_server.script(error_reply(429, "slow down", headers={"Retry-After": "0.3"}))
    start = time.monotonic()
    azure_model(chat_server).invoke("q")
    assert time.monotonic() - start >= 0.29
    assert len(chat_server.requests) == 2


@pytest.mark.parametrize(
    "reply",
    [error_reply(400, "bad request"), error_reply(429, "quota", headers={"Retry-After": "600"})],
)
def test_no_retry_for_client_errors_or_long_retry_after(chat_server, reply):
    chat_server.set_default(reply)
    with pytest.raises(fn.ChatServiceError):
        azure_model(chat_server).invoke("q")
    assert len(chat_server.requests) == 1


def test_stalled_service_times_out(chat_server):
    chat_server.set_default(stall_reply())
    with pytest.raises(TimeoutError, match="timed out after 0.3 s"):
        azure_model(chat_server, timeout=0.3, max_retries=0).invoke("q")


def test_dropped_connection_and_closed_port_are_connection_errors(chat_server):
    chat_server.set_default(drop_reply())
    with pytest.raises(ConnectionError):
        azure_model(chat_server, max_retries=0).invoke("q")
    with pytest.raises(ConnectionError, match="127.0.0.1:1"):
        fn.AzureChatModel(
            azure_endpoint="http://127.0.0.1:1", api_key=KEY, api_version="v", azure_deployment="d", max_retries=0
        ).invoke("q")


@pytest.mark.parametrize(
    "kwargs, text",
    [
        ({"api_key": ""}, "api_key must be given"),
        ({"api_version": ""}, "api_version must be given"),
        ({"azure_endpoint": "ftp://x"}, "http:// or https://"),
        ({"model_kwargs": {"messages": []}}, "must not set 'messages'"),
        ({"structured_output_method": "xml"}, "structured_output_method"),
        ({"timeout": 0}, "timeout"),
    ],
)
def test_bad_settings_are_clear_errors(chat_server, kwargs, text):
    with pytest.raises(ValueError, match=text):
        azure_model(chat_server, **kwargs)


# --- OpenAI ----------------------------------------------------------------


def test_openai_model_honours_openai_base_url(chat_server, monkeypatch):
    monkeypatch.setenv("OPENAI_BASE_URL", chat_server.openai_base_url)
    model = fn.OpenAIChatModel(openai_api_key=KEY, model="gpt-4o-mini", temperature=0.2)
    assert model.invoke(MESSAGES).content == "ok"
    with openai.OpenAI(api_key=KEY) as sdk:
        sdk.chat.completions.create(model="gpt-4o-mini", messages=MESSAGES, temperature=0.2)
    ours, theirs = chat_server.requests
    assert wire(ours) == wire(theirs)
    assert ours.path == "/v1/chat/completions" and ours.headers["authorization"] == f"Bearer {KEY}"


# --- raw completions -----------------------------------------------------


def test_raw_completions_match_sdk_and_expose_tool_call_arguments(chat_server):
    tools = [{"type": "function", "function": {"name": "select_relevant_tables", "parameters": {"type": "object"}}}]
    params = dict(
        model="chat35",
        messages=[{"role": "user", "content": "Which tables?"}],
        tools=tools,
        tool_choice={"type": "function", "function": {"name": "select_relevant_tables"}},
        temperature=0.0,
        max_tokens=800,
        top_p=0.95,
        frequency_penalty=0,
        presence_penalty=0,
        stop=None,
    )
    arguments = {"relevant_tables": [{"table_name": "orders"}]}
    chat_server.set_default(tool_call_reply("select_relevant_tables", arguments))
    client = fn.AzureChatCompletionsClient(
        azure_endpoint=chat_server.azure_endpoint, api_key=KEY, api_version=API_VERSION, azure_deployment="chat35"
    )
    assert client.timeout == 240.0
    reply = client.chat.completions.create(**params)
    assert json.loads(reply.choices[0].message.tool_calls[0].function.arguments) == arguments
    assert reply.choices[0].message.content is None
    with openai.AzureOpenAI(
        azure_endpoint=chat_server.azure_endpoint,
        api_key=KEY,
        api_version=API_VERSION,
        azure_deployment="chat35",
        timeout=240,
    ) as sdk:
        sdk.chat.completions.create(**params)
    ours, theirs = chat_server.requests
    assert wire(ours) == wire(theirs)


def test_raw_completions_reject_unknown_parameters(chat_server):
    client = fn.AzureChatCompletionsClient(azure_endpoint=chat_server.azure_endpoint, api_key=KEY, api_version="v")
    with pytest.raises(TypeError, match="unexpected keyword argument 'temprature'"):
        client.chat.completions.create(model="d", messages=[], temprature=0)
    with pytest.raises(TypeError, match="missing the argument 'messages'"):
        client.chat.completions.create(model="d")


# --- usage -----------------------------------------------------------------

PRICES = {"unit_tokens": 1000, "models": {"gpt-4o": {"input": 1.0, "output": 2.0}}}


@pytest.fixture
def prices():
    fn.set_model_prices(PRICES)
    yield
    fn.set_model_prices(None)


def test_usage_scope_sums_tokens_and_cost(chat_server, prices):
    chat_server.set_default(content_reply("outside", usage=(7, 7), model="gpt-4o"))
    model = azure_model(chat_server)
    model.invoke("before")  # outside any scope: not counted
    chat_server.script(
        content_reply("a", usage=(100, 50), model="gpt-4o-2024-08-06"),
        tool_call_reply("SQLQueryInput", {"query": "q", "tables": [], "is_safe": True}, usage=(200, 20), model="gpt-4o"),
    )
    with fn.usage_scope() as usage:
        model.invoke("x")
        model.with_structured_output(SQL_RECORD).invoke("y")
    model.invoke("after")
    assert (usage.total_tokens, usage.prompt_tokens, usage.completion_tokens) == (370, 300, 70)
    assert usage.total_cost == pytest.approx((300 * 1.0 + 70 * 2.0) / 1000)


def test_usage_counts_calls_on_worker_threads(chat_server, prices):
    chat_server.set_default(content_reply("w", usage=(10, 10), model="gpt-4o"))
    model = azure_model(chat_server)
    with fn.usage_scope() as usage:
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            list(pool.map(lambda i: model.invoke(f"q{i}"), range(8)))
    assert usage.total_tokens == 8 * 20
    assert usage.successful_requests == 8
    assert usage.total_cost == pytest.approx(8 * 30 / 1000)


def test_nested_scopes_both_count(chat_server, prices):
    chat_server.set_default(content_reply("n", usage=(1, 1), model="gpt-4o"))
    model = azure_model(chat_server)
    with fn.usage_scope() as outer:
        model.invoke("a")
        with fn.usage_scope() as inner:
            model.invoke("b")
    assert (outer.total_tokens, inner.total_tokens) == (4, 2)


def test_unknown_model_counts_tokens_at_no_cost_and_warns_once(chat_server, prices, caplog):
    chat_server.set_default(content_reply("u", usage=(5, 5), model="mystery-model"))
    model = azure_model(chat_server)
    with caplog.at_level(logging.WARNING, logger="orvaneai.query_flow.flow_nodes"):
        with fn.usage_scope() as usage:
            model.invoke("a")
            model.invoke("b")
    assert usage.total_tokens == 20 and usage.total_cost == 0
    warnings = [r for r in caplog.records if "mystery-model" in r.getMessage()]
    assert len(warnings) == 1 and warnings[0].levelno == logging.WARNING


def test_packaged_price_table_prices_reported_models(chat_server):
    chat_server.set_default(content_reply("p", usage=(1000, 1000), model="gpt-4o-mini-2024-07-18"))
    with fn.usage_scope() as usage:
        azure_model(chat_server).invoke("a")
    assert usage.total_cost == pytest.approx((1000 * 0.15 + 1000 * 0.6) / 1e6)


def test_chat_models_hand_out_their_core_object(chat_server):
    model = azure_model(chat_server)
    assert type(model.__orvane_core__("chat_model")).__name__ == "PyCapsule"
    assert model.__orvane_core__("step") is None
    structured = model.with_structured_output(SQL_RECORD)
    assert type(structured.__orvane_core__("chat_model")).__name__ == "PyCapsule"
    assert type(structured.__orvane_core__("structured_chat_model")).__name__ == "PyCapsule"


def test_ctrl_c_interrupts_a_waiting_call(chat_server):
    import os
    import signal
    import threading

    chat_server.set_default(stall_reply())
    model = azure_model(chat_server, timeout=30, max_retries=0)
    timer = threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT))
    start = time.monotonic()
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        model.invoke("q")
    timer.join()
    assert time.monotonic() - start < 10


def _body(message, **extra):
    body = {
        "id": "x",
        "object": "chat.completion",
        "created": 1,
        "model": "gpt-4o",
        "choices": [{"index": 0, "message": message, "finish_reason": "stop"}],
    }
    body.update(extra)
    return body


@pytest.mark.parametrize(
    "body",
    [
        # no usage figures
        _body({"role": "assistant", "content": "fine"}),
        # the members an Azure deployment adds
        _body(
            {"role": "assistant", "content": "fine"},
            prompt_filter_results=[{"prompt_index": 0, "content_filter_results": {}}],
            usage={"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2},
        ),
        # members neither client knows
        _body({"role": "assistant", "content": "fine", "annotations": []}, service_tier="default"),
    ],
)
def test_replies_the_sdk_accepts_we_accept(chat_server, body):
    from chat_server import Reply

    chat_server.set_default(Reply(body=body))
    assert azure_model(chat_server).invoke("q").content == "fine"
    with sdk_azure(chat_server) as sdk:
        assert sdk.chat.completions.create(model="chat35", messages=MESSAGES).choices[0].message.content == "fine"


def test_concurrent_runs_count_their_own_workers(chat_server, prices):
    """Workers that run in a copy of the opener's context count into its scope only."""
    import contextvars
    import threading

    chat_server.set_default(content_reply("c", usage=(10, 5), model="gpt-4o"))
    model = azure_model(chat_server)
    both_open = threading.Barrier(2)
    totals = {}

    def run(name, calls):
        with fn.usage_scope() as usage:
            both_open.wait()
            for _ in range(calls):
                ctx = contextvars.copy_context()
                worker = threading.Thread(target=ctx.run, args=(model.invoke, "q"))
                worker.start()
                worker.join()
            both_open.wait()
        totals[name] = usage.total_tokens

    runs = [threading.Thread(target=run, args=("one", 1)), threading.Thread(target=run, args=("two", 2))]
    for r in runs:
        r.start()
    for r in runs:
        r.join()
    assert totals == {"one": 15, "two": 30}
