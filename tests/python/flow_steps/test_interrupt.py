"""Ctrl-C during a whole question: whatever step is waiting (a chat call of
any step, the analysis code), the host gets KeyboardInterrupt promptly and
the flow can answer the next question."""

import logging
import os
import signal
import threading
import time

import pytest
from chat_server import stall_reply, tool_call_reply

from orvaneai import settings
from orvaneai.query_flow import query_flow

PICK = tool_call_reply("select_relevant_tables", {"relevant_tables": ["orders"]})
SQL = tool_call_reply("SQLQueryInput", {"sql_query": "SELECT count(*) FROM orders"})
SLOW_SQL = tool_call_reply("SQLQueryInput", {"sql_query": (
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100000000000) "
    "SELECT count(*) FROM c")})
SLOW_CODE = tool_call_reply("PythonCodeInput", {"code": "import time\ntime.sleep(60)\nprint(1)"})
CODE = tool_call_reply("PythonCodeInput", {"code": "print(2)"})
ANSWER = tool_call_reply("GenerationOutput", {"final_response": "Two.", "image_path": ""})


@pytest.fixture
def flow(chat_server, shop_db, monkeypatch):
    # Should Ctrl-C go unnoticed, the stalled calls end after 5 s instead of
    # the default 600 s, and the test fails rather than hangs.
    monkeypatch.setenv("ORVANE_CHAT_TIMEOUT", "5")
    common = dict(azure_endpoint=chat_server.azure_endpoint, api_key="k", api_version="2024-06-01")
    return query_flow.QueryFlow(
        custom_sql_db=shop_db,
        config_35=settings.AzureOpenAIChat35(**common, azure_deployment="gpt-35"),
        config_4=settings.AzureOpenAIChat4(**common, azure_deployment="gpt-4"))


def interrupt_after(seconds):
    timer = threading.Timer(seconds, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    return timer


@pytest.mark.parametrize("replies", [
    pytest.param([stall_reply()], id="table picker"),
    pytest.param([PICK, stall_reply()], id="sql generation"),
    pytest.param([PICK, SLOW_SQL], id="sql statement"),
    pytest.param([PICK, SQL, stall_reply()], id="code generation"),
    pytest.param([PICK, SQL, SLOW_CODE], id="analysis code"),
    pytest.param([PICK, SQL, CODE, stall_reply()], id="answer"),
])
def test_ctrl_c_stops_the_waiting_step(flow, chat_server, tmp_path, replies):
    chat_server.script(*replies)
    timer = interrupt_after(0.5)
    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        flow.invoke({"user_question": "how many orders?", "save_path": str(tmp_path)})
    elapsed = time.monotonic() - start
    timer.join()
    assert elapsed < 2, elapsed

    chat_server.clear()
    chat_server.script(PICK, SQL, CODE, ANSWER)
    state = flow.invoke({"user_question": "how many orders?", "save_path": str(tmp_path)})
    assert state["final_response"] == "Two."


class RaisesOnce(logging.Handler):
    """A host's log handler that is running when Ctrl-C arrives."""

    def __init__(self):
        super().__init__()
        self.raised = False

    def emit(self, record):
        if not self.raised:
            self.raised = True
            raise KeyboardInterrupt


def test_ctrl_c_inside_a_log_handler_reaches_the_host(flow, chat_server, tmp_path):
    handler = RaisesOnce()
    root = logging.getLogger("orvaneai")
    old_level = root.level
    root.addHandler(handler)
    root.setLevel(logging.DEBUG)
    chat_server.set_default(stall_reply())
    start = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt):
            flow.invoke({"user_question": "how many orders?", "save_path": str(tmp_path)})
    finally:
        root.removeHandler(handler)
        root.setLevel(old_level)
    assert handler.raised
    assert time.monotonic() - start < 2
