"""Whole questions through QueryFlow: real SQLite, real analysis code in the
sandboxed worker, the scripted chat server standing in for the model."""

import os

import pytest
from chat_server import tool_call_reply

from orvaneai import settings
from orvaneai.query_flow import query_flow

CHART_CODE = """
import matplotlib.pyplot as plt
import pandas as pd
df = pd.DataFrame({"month": ["2024-01", "2024-02"], "sales": [10.5, 7.0]})
df.plot(x="month", y="sales", kind="bar")
plt.savefig(SAVE + "/sales.png")
print(df.sales.sum())
"""


def pick(*tables):
    return tool_call_reply("select_relevant_tables", {"relevant_tables": list(tables)})


def sql(query):
    return tool_call_reply("SQLQueryInput", {"sql_query": query})


def code(text):
    return tool_call_reply("PythonCodeInput", {"code": text})


def answer(text, image=""):
    return tool_call_reply("GenerationOutput", {"final_response": text, "image_path": image})


GOOD_SQL = "SELECT strftime('%Y-%m', placed) AS month, sum(amount) FROM orders GROUP BY 1 ORDER BY 1"
EMPTY_SQL = "SELECT id FROM orders WHERE amount > 1000"


@pytest.fixture
def make_flow(chat_server, shop_db):
    def make(**kwargs):
        common = dict(azure_endpoint=chat_server.azure_endpoint, api_key="k", api_version="2024-06-01")
        return query_flow.QueryFlow(
            custom_sql_db=shop_db,
            config_35=settings.AzureOpenAIChat35(**common, azure_deployment="gpt-35"),
            config_4=settings.AzureOpenAIChat4(**common, azure_deployment="gpt-4"), **kwargs)
    return make


def deployments(chat_server):
    return [r.path.split("/")[3] for r in chat_server.requests]


def test_a_straight_question_writes_its_chart_and_answers(make_flow, chat_server, tmp_path, capsys):
    media = tmp_path / "media"
    media.mkdir()
    flow = make_flow()
    assert flow.runnable_config == {"metadata": None, "tags": ["query_flow"], "max_concurrency": 20,
                                    "recursion_limit": 50}
    assert flow.compiled_graph.runs_in_core
    chat_server.script(pick("orders"), sql(GOOD_SQL), code(CHART_CODE.replace("SAVE", repr(str(media)))),
                       answer("Sales were 17.5.", str(media / "sales.png")))
    state = flow.invoke({"user_question": "monthly sales?", "save_path": str(media)})
    assert state["final_response"] == "Sales were 17.5."
    assert state["sql_execution_result"] == ["[('2024-01', 10.5), ('2024-02', 7)]"]
    assert state["python_executed_output"] == "17.5\n"
    assert (media / "sales.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    # Only SQL generation goes to the config_4 deployment.
    assert deployments(chat_server) == ["gpt-35", "gpt-4", "gpt-35", "gpt-35"]
    bodies = [r.json for r in chat_server.requests]
    assert all(b["temperature"] == 0 and b["top_p"] == 0.95 for b in bodies[1:])
    assert [b.get("max_tokens") for b in bodies] == [800, 4096, 8192, 4096]

    # A second question on the same flow starts from nothing.
    chat_server.script(pick("orders"), sql("SELECT count(*) FROM orders"), code("print(2)"), answer("Two."))
    again = flow.invoke({"user_question": "how many orders?", "save_path": str(media)})
    assert again["generated_sql_query"] == ["SELECT count(*) FROM orders"]
    assert again["iteration_count"] == 0 and again["final_response"] == "Two."


def test_sql_corrections_then_the_rewrite_then_success(make_flow, chat_server, tmp_path):
    chat_server.script(pick("orders"), *[sql(EMPTY_SQL)] * 5,
                       tool_call_reply("RewriteQueryOutput", {"rewritten_question": "count all orders"}),
                       pick("orders"), sql("SELECT count(*) FROM orders"), code("print(2)"), answer("Two."))
    state = make_flow().invoke({"user_question": "orders?", "save_path": str(tmp_path)})
    assert state["sql_execution_result"] == ["None"] * 5 + ["[(2,)]"]
    # The rewrite is marked spent only when a query after it fails too.
    assert state["rewritten_question"] == "count all orders" and state["rewrite_count"] == 0
    assert state["iteration_count"] == 5
    correction = chat_server.requests[2].json["messages"][-1]["content"]
    assert EMPTY_SQL in correction and "None" in correction
    assert state["final_response"] == "Two."


def test_every_sql_attempt_failing_is_answered_as_a_failure(make_flow, chat_server, tmp_path):
    chat_server.script(pick("orders"), *[sql(EMPTY_SQL)] * 5,
                       tool_call_reply("RewriteQueryOutput", {"rewritten_question": "r"}),
                       pick("orders"), sql(EMPTY_SQL), answer("The data could not be queried."))
    state = make_flow().invoke({"user_question": "big orders?", "save_path": str(tmp_path)})
    assert len(state["generated_sql_query"]) == 6
    assert state["sql_execution_result"] == ["None"] * 6 + ["SQL generation failed after max iterations"]
    assert state["sql_failed"] is True
    # The answer step works from the failure, not from the last empty result.
    prompt = chat_server.requests[-1].json["messages"][-1]["content"]
    assert "SQL query result: SQL generation failed after max iterations\n" in prompt
    assert state["final_response"] == "The data could not be queried."
    assert "pandas_code" not in state


def test_a_question_that_succeeds_is_not_flagged(make_flow, chat_server, tmp_path):
    chat_server.script(pick("orders"), sql(EMPTY_SQL), sql("SELECT count(*) FROM orders"), code("print(2)"),
                       answer("Two."))
    state = make_flow().invoke({"user_question": "orders?", "save_path": str(tmp_path)})
    assert state["sql_failed"] is False and state["final_response"] == "Two."


def test_analysis_corrections_to_their_limit(make_flow, chat_server, tmp_path):
    failing = code("raise ValueError('bad frame')")
    chat_server.script(pick("orders"), sql("SELECT 1"), failing, answer("a1"), failing, answer("a2"),
                       failing, answer("a3"), answer("final"))
    state = make_flow().invoke({"user_question": "q", "save_path": str(tmp_path)})
    assert state["iteration_count_pandas"] == 3
    assert state["python_error_message"] == "ValueError: bad frame"
    assert state["final_response"] == "final"
    assert len(chat_server.requests) == 9


def test_code_that_loops_for_ever_ends_at_the_time_limit(make_flow, chat_server, tmp_path):
    flow = make_flow(analysis_limits={"wall_time_limit": 1.0})
    chat_server.script(pick("orders"), sql("SELECT 1"), code("while True:\n    pass"), answer("slow"),
                       code("print('ok')"), answer("done"))
    state = flow.invoke({"user_question": "q", "save_path": str(tmp_path)})
    assert state["python_executed_output"] == "ok\n" and state["final_response"] == "done"
    assert state["iteration_count_pandas"] == 1


def test_visualize_graph_prints_the_drawing(make_flow, capsys, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    make_flow().visualize_graph()
    out = capsys.readouterr().out
    assert "| sql_error_handler_node |" in out
    assert not os.path.exists("graph_visualization.png")


def test_visualize_graph_writes_the_rendered_png(make_flow, tmp_path, monkeypatch):
    import http.server
    import threading

    png = b"\x89PNG\r\n\x1a\n" + b"\0" * 8

    class Renderer(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Length", str(len(png)))
            self.end_headers()
            self.wfile.write(png)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Renderer)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        monkeypatch.setenv("ORVANE_MERMAID_RENDER_URL", f"http://127.0.0.1:{server.server_port}")
        monkeypatch.chdir(tmp_path)
        flow = make_flow()
        flow.visualize_graph("png")
        assert (tmp_path / "graph_visualization.png").read_bytes() == png
        flow.visualize_graph("mermaid", str(tmp_path / "g.png"))
        assert (tmp_path / "g.png").read_bytes() == png
    finally:
        server.shutdown()
        server.server_close()


def test_an_openai_compatible_server_serves_every_call(chat_server, shop_db, tmp_path):
    # No deployment records: the service alone is enough.
    flow = query_flow.QueryFlow(
        custom_sql_db=shop_db, openai_service={"base_url": chat_server.openai_base_url, "api_key": "sk-local", "model": "local-llm"})
    chat_server.script(pick("orders"), sql("SELECT count(*) FROM orders"), code("print(2)"), answer("Two."))
    state = flow.invoke({"user_question": "how many orders?", "save_path": str(tmp_path)})
    assert state["final_response"] == "Two."
    assert {r.json["model"] for r in chat_server.requests} == {"local-llm"}
    assert all(r.headers["authorization"] == "Bearer sk-local" for r in chat_server.requests)


def test_a_question_on_postgresql(chat_server, pg_shop_db, tmp_path):
    db, schema = pg_shop_db
    common = dict(azure_endpoint=chat_server.azure_endpoint, api_key="k", api_version="2024-06-01")
    flow = query_flow.QueryFlow(custom_sql_db=db,
                                config_35=settings.AzureOpenAIChat35(**common, azure_deployment="gpt-35"),
                                config_4=settings.AzureOpenAIChat4(**common, azure_deployment="gpt-4"))
    chat_server.script(pick("orders"), sql(f"SELECT sum(amount) FROM {schema}.orders"),
                       code("from decimal import Decimal\nprint(Decimal('17.50') * 2)"), answer("17.50"))
    state = flow.invoke({"user_question": "total?", "save_path": str(tmp_path)})
    assert state["sql_execution_result"] == ["[(Decimal('17.50'),)]"]
    assert state["python_executed_output"] == "35.00\n"
    picker_request = chat_server.requests[0].json
    enum = picker_request["tools"][0]["function"]["parameters"]["properties"]["relevant_tables"]["items"]
    assert enum["properties"]["table_name"]["enum"] == ["orders"]
