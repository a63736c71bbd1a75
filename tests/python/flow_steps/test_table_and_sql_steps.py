"""The table, rewrite and SQL steps, from Python and inside a run, against a
real SQLite database and the scripted chat server."""

import logging

import pytest
from chat_server import content_reply, tool_call_reply
from shop_schemas import SHOP_SCHEMAS

from orvaneai.query_flow import flow_nodes, flow_templates, query_flow


def test_table_lookup_and_relevant_schemas(shop_db):
    assert flow_nodes.TableNamesLookup(shop_db).invoke({}) == {"table_names_from_db": "customers, orders"}
    schemas = flow_nodes.RelevantSchemas(shop_db)
    out = schemas.invoke({"relevant_tables": ["customers", "orders"]}, config=None)
    assert list(out) == ["sql_generation_prompt_type", "schemas_from_relevant_tables"]
    assert out["sql_generation_prompt_type"] == "generation"
    assert out["schemas_from_relevant_tables"] == SHOP_SCHEMAS
    empty = schemas.invoke({"relevant_tables": []})
    assert empty["schemas_from_relevant_tables"] == ""
    with pytest.raises(KeyError, match="relevant_tables"):
        schemas.invoke({})


@pytest.mark.parametrize("state,question,tables", [
    ({"user_question": "q1", "rewritten_question": "", "table_names_from_db": "customers, orders"},
     "q1", "customers, orders"),
    ({"user_question": "q1", "rewritten_question": "q2", "table_names_from_db": ["customers", "orders"]},
     "q2", "customers,orders"),
])
def test_relevant_table_names_prompt(shop_db, model, state, question, tables):
    step = flow_nodes.RelevantTableNames(shop_db, model)
    system, user = step.generate_prompt(state)
    assert (system.role, user.role) == ("system", "user")
    assert system.content == flow_templates.SQL_PREFIX.replace("{dialect}", "sqlite")
    rendered = (flow_templates.GET_RELEVANT_TABLE_NAMES_TEMPLATE
                .replace("{dialect}", "sqlite").replace("{user_question}", question)
                .replace("{table_names_from_db}", tables))
    # The tail is appended after rendering: its braces arrive as written.
    assert user.content == rendered + flow_templates.TAIL_GET_RELEVANT_TABLE_NAMES_TEMPLATE
    assert step.dialect == "sqlite"


def test_relevant_table_names_asks_for_its_record(shop_db, model, chat_server):
    chat_server.script(tool_call_reply("RelevantTablesOutput", {"relevant_tables": ["orders"]}))
    step = flow_nodes.RelevantTableNames(shop_db, model)
    out = step.invoke({"user_question": "total sales?", "table_names_from_db": "customers, orders"})
    assert out == {"relevant_tables": ["orders"]}
    body = chat_server.requests[0].json
    assert body["tool_choice"]["function"]["name"] == "RelevantTablesOutput"
    assert [m["role"] for m in body["messages"]] == ["system", "user"]


def test_rewrite_uses_every_tables_schema_and_the_users_own_question(shop_db, model, chat_server):
    chat_server.script(*[tool_call_reply("RewriteQueryOutput", {"rewritten_question": "sum of orders.amount"})] * 2)
    step = flow_nodes.RewriteQuery(shop_db, model)
    state = {"user_question": "total sales?", "rewritten_question": "older rewrite",
             "table_names_from_db": ["customers", "orders"], "relevant_tables": ["orders"]}
    (message,) = step.generate_prompt(state)
    schemas = SHOP_SCHEMAS
    assert message.role == "system"
    assert message.content == (flow_templates.REWRITE_QUESTION_TEMPLATE
                               .replace("{user_question}", "total sales?")
                               .replace("{schemas_from_all_tables}", schemas))
    assert step.invoke(state) == {"rewritten_question": "sum of orders.amount"}
    assert step.invoke(state) == {"rewritten_question": "sum of orders.amount"}
    sent = [r.json["messages"][0]["content"] for r in chat_server.requests]
    assert sent[0] == sent[1] == message.content


def test_sql_generation_messages_in_both_modes(shop_db, model):
    step = flow_nodes.SQLGeneration(shop_db, model)
    state = {"user_question": "total sales?", "schemas_from_relevant_tables": "CREATE TABLE orders (...)",
             "sql_generation_prompt_type": "generation", "generated_sql_query": ["SELECT 1"],
             "rewritten_question": "unused"}
    system, user = step.generate_messages(state)
    assert system.content.startswith("You are an agent designed to interact with a SQL database.\n"
                                     "                    Given an input question, create a syntactically "
                                     "correct sqlite query to run")
    assert system.content.endswith('just return "I don\'t know" as the answer.\n' + " " * 20 + "\n" + " " * 20)
    assert user.content == "total sales?\n Schemas_from_relevant_tables: CREATE TABLE orders (...)"

    correction = dict(state, sql_generation_prompt_type="correction",
                      generated_sql_query=["SELECT a", "SELECT {b}", "SELECT c"],
                      sql_execution_result=["no such column: a", "None"])
    system, user = step.generate_messages(correction)
    assert system.content == flow_templates.SQL_PREFIX.replace("{dialect}", "sqlite")
    assert "SELECT {b}" in user.content and "SELECT c" not in user.content
    with pytest.raises(ValueError, match="Messages not generated correctly."):
        step.generate_messages(dict(state, sql_generation_prompt_type="other"))
    with pytest.raises(ValueError, match="'dialect'"):
        step.generate_messages(dict(state, dialect="mysql"))


def test_correction_pairs_match_the_jinja_oracle(shop_db, model):
    jinja2 = pytest.importorskip("jinja2")
    step = flow_nodes.SQLGeneration(shop_db, model)
    state = {"user_question": "q", "sql_generation_prompt_type": "correction",
             "generated_sql_query": ["SELECT a", "SELECT 'x'", "SELECT c"],
             "sql_execution_result": ["err 1", "None", "err {3}"]}
    _, user = step.generate_messages(state)
    pairs = list(zip(state["generated_sql_query"], state["sql_execution_result"]))
    want = jinja2.Template(flow_templates.CORRECT_SQL_TEMPLATE).render(
        dict(state, dialect="sqlite", zipped_queries_errors=pairs))
    assert user.content == want


def test_sql_generation_appends_one_query_and_logs_its_time(shop_db, model, chat_server, caplog):
    chat_server.script(tool_call_reply("SQLQueryInput", {"sql_query": "SELECT sum(amount) FROM orders"}),
                       tool_call_reply("SQLQueryInput", {"sql_query": ""}))
    step = flow_nodes.SQLGeneration(shop_db, model)
    state = {"user_question": "q", "schemas_from_relevant_tables": "s",
             "sql_generation_prompt_type": "generation"}
    with caplog.at_level(logging.INFO, logger="orvaneai.query_flow.flow_nodes"):
        assert step.invoke(state) == {"generated_sql_query": ["SELECT sum(amount) FROM orders"]}
    assert step.invoke(state) == {"generated_sql_query": [""]}
    line = [r.getMessage() for r in caplog.records if r.name == "orvaneai.query_flow.flow_nodes"][0]
    assert line.startswith("Invoke generate sql query tooks: ")
    float(line.removeprefix("Invoke generate sql query tooks: "))


def test_checker_replaces_the_newest_query_in_place(shop_db, model, chat_server):
    checker = flow_nodes.SQLSyntaxChecker(shop_db, model)
    queries = ["SELECT 1", "```sql\nSELECT count(*) FROM orders\n```"]
    state = {"generated_sql_query": queries}
    assert checker.invoke(state) == {}
    assert state["generated_sql_query"] is queries
    assert queries == ["SELECT 1", "SELECT count(*) FROM orders"]
    assert chat_server.requests == []  # the database accepted it: no model call

    chat_server.script(content_reply("SELECT count(*) FROM orders"))
    queries.append("SELECT count(*) FROM order_lines")
    checker.invoke(state)
    assert queries[-1] == "SELECT count(*) FROM orders" and len(queries) == 3
    assert "order_lines" in chat_server.requests[0].json["messages"][-1]["content"]
    with pytest.raises(ValueError, match="generated_sql_query is empty"):
        checker.invoke({"generated_sql_query": []})


@pytest.mark.parametrize("query,result,success", [
    ("SELECT name, amount FROM customers JOIN orders ON customers.id = customer_id ORDER BY 1",
     "[('Ada', 10.5), ('Linus', 7)]", True),
    ("SELECT * FROM orders WHERE amount > 100", "None", False),
    ("SELECT * FROM order_lines", "no such table: order_lines", False),
    ("DELETE FROM orders", None, False),
])
def test_execution_outcomes(shop_db, query, result, success):
    out = flow_nodes.SQLExecution(shop_db).invoke({"generated_sql_query": ["SELECT 0", query]})
    if result is not None:
        assert out["sql_execution_result"] == [result]
    assert out["execution_success"] is success
    if success:
        assert out["pandas_generation_prompt_type"] == "generation"
    else:
        assert "pandas_generation_prompt_type" not in out
    assert shop_db.run("SELECT count(*) FROM orders") == "[(2,)]"


def test_check_and_execution_inside_a_run(shop_db, model):
    seen = {}
    graph = query_flow.StateGraph(query_flow.SQLState)
    graph.add_node("gen", lambda s: {"generated_sql_query": ["<sql_query>SELECT count(*) FROM orders</sql_query>"]})
    graph.add_node("check", flow_nodes.SQLSyntaxChecker(shop_db, model))
    graph.add_node("look", lambda s: seen.update(queries=list(s["generated_sql_query"])) or {})
    graph.add_node("run", flow_nodes.SQLExecution(shop_db))
    graph.set_entry_point("gen")
    for a, b in [("gen", "check"), ("check", "look"), ("look", "run"), ("run", query_flow.END)]:
        graph.add_edge(a, b)
    state = graph.compile().invoke({"generated_sql_query": ["SELECT 0"]})
    assert seen["queries"] == ["SELECT 0", "SELECT count(*) FROM orders"]
    assert state["generated_sql_query"] == ["SELECT 0", "SELECT count(*) FROM orders"]
    assert state["sql_execution_result"] == ["[(2,)]"] and state["execution_success"] is True


def test_steps_reject_what_is_not_a_database_or_a_model(shop_db, model):
    with pytest.raises(TypeError, match="db must be a CustomSQLDatabase, not str"):
        flow_nodes.SQLExecution("sqlite:///x.db")
    with pytest.raises(TypeError, match="model must be a chat model, not NoneType"):
        flow_nodes.SQLGeneration(shop_db, None)


def test_execution_outcomes_on_postgresql(pg_shop_db):
    db, schema = pg_shop_db
    run = flow_nodes.SQLExecution(db).invoke
    ok = run({"generated_sql_query": [f"SELECT id, amount, placed FROM {schema}.orders ORDER BY id"]})
    assert ok["sql_execution_result"] == [
        "[(1, Decimal('10.50'), datetime.date(2024, 1, 31)), (2, Decimal('7.00'), datetime.date(2024, 2, 1))]"]
    assert ok["execution_success"] is True
    empty = run({"generated_sql_query": [f"SELECT id FROM {schema}.orders WHERE id > 5"]})
    assert empty == {"sql_execution_result": ["None"], "execution_success": False}
    missing = run({"generated_sql_query": [f"SELECT * FROM {schema}.order_lines"]})
    assert "order_lines" in missing["sql_execution_result"][0] and missing["execution_success"] is False
    dropped = run({"generated_sql_query": [f"DROP TABLE {schema}.orders"]})
    assert dropped["execution_success"] is False
    assert db.run(f"SELECT count(*) FROM {schema}.orders") == "[(2,)]"
