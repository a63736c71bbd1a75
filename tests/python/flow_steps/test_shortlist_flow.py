"""The table shortlist inside whole questions: a small database sends what it
always sent; a large one shows the picker and the rewrite a few tables."""

import sqlite3

import pytest
from chat_server import tool_call_reply
from shop_tables import write_shop

from orvaneai import settings
from orvaneai.query_flow import custom_sql, flow_nodes, query_flow


def pick(*tables):
    return tool_call_reply("select_relevant_tables", {"relevant_tables": list(tables)})


def sql(query):
    return tool_call_reply("SQLQueryInput", {"sql_query": query})


EMPTY_SQL = "SELECT id FROM orders WHERE amount > 1000"
# Five empty results, the rewrite, the picker again, then an answer: every
# step that shows the model table schemas runs.
REWRITE_PATH = [pick("orders"), *[sql(EMPTY_SQL)] * 5,
                tool_call_reply("RewriteQueryOutput", {"rewritten_question": "count all orders"}),
                pick("orders"), sql("SELECT count(*) FROM orders"),
                tool_call_reply("PythonCodeInput", {"code": "print(2)"}),
                tool_call_reply("GenerationOutput", {"final_response": "Two.", "image_path": ""})]


def flow_over(chat_server, db):
    common = dict(azure_endpoint=chat_server.azure_endpoint, api_key="k", api_version="2024-06-01")
    return query_flow.QueryFlow(custom_sql_db=db,
                                config_35=settings.AzureOpenAIChat35(**common, azure_deployment="gpt-35"),
                                config_4=settings.AzureOpenAIChat4(**common, azure_deployment="gpt-4"))


def run(chat_server, db, tmp_path, question="orders?"):
    start = len(chat_server.requests)
    chat_server.script(*REWRITE_PATH)
    state = flow_over(chat_server, db).invoke({"user_question": question, "save_path": str(tmp_path)})
    assert state["final_response"] == "Two."
    return chat_server.requests[start:]


def test_a_small_database_sends_byte_identical_requests(chat_server, shop_db, tmp_path):
    # Budget 0 is the flow without a shortlist at all; the default budget
    # must not change a byte on the two-table database.
    without = custom_sql.CustomSQLDatabase.from_uri(f"sqlite:///{tmp_path / 'shop.db'}", shortlist_token_budget=0)
    before = run(chat_server, without, tmp_path)
    after = run(chat_server, shop_db, tmp_path)
    assert len(before) == len(after) == 11
    assert [(r.path, r.query, r.body) for r in after] == [(r.path, r.query, r.body) for r in before]


@pytest.fixture
def big_db(tmp_path):
    """The shop's two tables among forty unrelated ones."""
    path = tmp_path / "big.db"
    write_shop(path)
    con = sqlite3.connect(path)
    for i in range(40):
        con.execute(f"CREATE TABLE sensor_{i} (id INTEGER PRIMARY KEY, reading_{i} REAL, station TEXT)")
        con.execute(f"INSERT INTO sensor_{i} VALUES (1, {i}.5, 'north')")
    con.commit()
    con.close()
    return custom_sql.CustomSQLDatabase.from_uri(f"sqlite:///{path}", shortlist_token_budget=500)


def test_over_the_budget_the_picker_and_the_rewrite_see_the_shortlist(chat_server, big_db, tmp_path):
    requests = run(chat_server, big_db, tmp_path, question="How many orders did each customer place?")
    pickers = [r.json for r in requests if r.json.get("tool_choice", {}).get("function", {}).get("name")
               == "select_relevant_tables"]
    assert len(pickers) == 2
    for body in pickers:
        rt = body["tools"][0]["function"]["parameters"]["properties"]["relevant_tables"]
        assert rt["items"]["properties"]["table_name"]["enum"] == ["customers", "orders"]
        assert "CREATE TABLE orders" in rt["description"] and "CREATE TABLE customers" in rt["description"]
        assert "sensor_" not in rt["description"]
    rewrite = next(r.json for r in requests if "RewriteQueryOutput" in r.body.decode())
    prompt = rewrite["messages"][0]["content"]
    assert "CREATE TABLE orders" in prompt and "sensor_" not in prompt
    # The full list still reaches the state: the shortlist only narrows what the model is shown.
    assert "sensor_3" in big_db.get_usable_table_names()


def test_usage_reports_tokens_per_step_run(chat_server, shop_db, tmp_path):
    with flow_nodes.usage_scope() as usage:
        run(chat_server, shop_db, tmp_path)
    steps = usage.steps
    names = [s["step"] for s in steps]
    assert names == (["relevant_table_names_node"] + ["sql_generation_node"] * 5 + ["rewrite_query_node",
                     "relevant_table_names_node", "sql_generation_node", "pandas_generator_node",
                     "final_response_generation_node"])
    # The scripted server reports 10 prompt and 5 completion tokens a call.
    assert all(s["prompt_tokens"] == 10 * s["calls"] and s["completion_tokens"] == 5 * s["calls"] for s in steps)
    assert sum(s["prompt_tokens"] + s["completion_tokens"] for s in steps) == usage.total_tokens
