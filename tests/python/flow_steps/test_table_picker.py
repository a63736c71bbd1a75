"""The function-calling table picker: its request, its tool file, its result."""

import json
import logging
import os
import subprocess
import sys

import pytest
from chat_server import tool_call_reply
from shop_schemas import SHOP_SCHEMAS

from orvaneai import settings
from orvaneai.function_calling import base
from orvaneai.query_flow import query_flow


@pytest.fixture
def picker(chat_server, shop_db):
    config = settings.AzureOpenAIChat35(azure_endpoint=chat_server.azure_endpoint, api_key="test-key",
                                        api_version="2024-06-01", azure_deployment="gpt-35-picker")
    return base.RelevantTablePicker(config=config, db=shop_db)


def test_the_request_is_exactly_the_forced_call(picker, chat_server, shop_db):
    chat_server.script(tool_call_reply("select_relevant_tables", {"relevant_tables": ["orders"]}))
    state = {"user_question": "total sales?", "rewritten_question": "sum of amounts",
             "table_names_from_db": "customers, orders"}
    assert picker.invoke(state) == {"relevant_tables": ["orders"]}
    (request,) = chat_server.requests
    assert request.path == "/openai/deployments/gpt-35-picker/chat/completions"
    assert request.query["api-version"] == "2024-06-01"
    body = request.json
    # The shipped tool definition with the table list, every table's schema
    # and the allowed names filled in.
    tools = [{"type": "function", "function": {
        "name": "select_relevant_tables",
        "description": "Select the tables of the database whose data is needed to answer the user's question.",
        "parameters": {
            "type": "object",
            "properties": {"relevant_tables": {
                "type": "array",
                "description": "The names of the tables needed to answer the question, each exactly as listed. "
                               "Here is the list table name, you can choose from: customers, orders.\n"
                               "And the schema from all tables: " + SHOP_SCHEMAS,
                "items": {"type": "string", "description": "A table name from the list.",
                          "properties": {"table_name": {"type": "string",
                                                        "description": "A table name from the list.",
                                                        "enum": ["customers", "orders"]}}}}},
            "required": ["relevant_tables"]}}}]
    assert body == {
        "model": "gpt-35-picker",
        "messages": [{"role": "user", "content": "total sales?"}],
        "tools": tools,
        "tool_choice": {"type": "function", "function": {"name": "select_relevant_tables"}},
        "temperature": 0.0, "max_tokens": 800, "top_p": 0.95,
        "frequency_penalty": 0, "presence_penalty": 0, "stop": None,
    }


def test_descriptions_do_not_accumulate_and_names_split_on_comma_blank(picker, chat_server):
    chat_server.script(*[tool_call_reply("select_relevant_tables", {"relevant_tables": []})] * 3)
    for names in ["customers, orders", "customers, orders", "customers,orders"]:
        picker.invoke({"user_question": "q", "table_names_from_db": names})
    descriptions = [r.json["tools"][0]["function"]["parameters"]["properties"]["relevant_tables"]
                    for r in chat_server.requests]
    assert descriptions[0] == descriptions[1]
    assert descriptions[0]["description"].count("Here is the list table name") == 1
    assert descriptions[2]["items"]["properties"]["table_name"]["enum"] == ["customers,orders"]
    tools = picker.get_tools([""])
    assert tools[0]["function"]["parameters"]["properties"]["relevant_tables"]["items"][
        "properties"]["table_name"]["enum"] == [""]


def test_type_errors_and_debug_lines(picker, chat_server, caplog):
    with pytest.raises(TypeError, match="list of str"):
        picker.get_tools("customers, orders")
    with pytest.raises(TypeError, match="flow state as a dict"):
        picker.invoke([("user_question", "q")])
    with pytest.raises(KeyError, match="table_names_from_db"):
        picker.invoke({"user_question": "q"})
    chat_server.script(tool_call_reply("select_relevant_tables", {"relevant_tables": ["orders"]}))
    with caplog.at_level(logging.DEBUG, logger="orvaneai.function_calling.base"):
        picker.invoke({"user_question": "q", "table_names_from_db": "orders"})
    lines = [r.getMessage() for r in caplog.records if r.name == "orvaneai.function_calling.base"]
    assert lines[0].startswith("Tools: [{'type': 'function'")
    assert lines[1] == "Function_args: {'relevant_tables': ['orders']}"


def test_inside_a_run_only_relevant_tables_reach_the_state(picker, chat_server):
    chat_server.script(tool_call_reply("select_relevant_tables",
                                       {"relevant_tables": ["orders"], "reasoning": "sales live there"}))
    graph = query_flow.StateGraph(query_flow.SQLState)
    graph.add_node("pick", picker)
    graph.set_entry_point("pick")
    graph.add_edge("pick", query_flow.END)
    compiled = graph.compile()
    assert compiled.runs_in_core
    out = compiled.invoke({"user_question": "q", "table_names_from_db": "customers, orders"})
    assert out["relevant_tables"] == ["orders"]


def test_the_tool_file_is_found_from_any_working_directory(tmp_path):
    code = (
        "import os, sys; os.chdir(sys.argv[1])\n"
        "from orvaneai.function_calling import base\n"
        "os.makedirs('x/y/z/w'); os.chdir('x/y/z/w')\n"
        "print(base.get_tool_revant_tables()[0]['function']['name'])\n"
        "try:\n    base.load_yaml(base.RELEVANT_TABLES_PATH)\nexcept FileNotFoundError:\n    print('relative path moved')\n")
    out = subprocess.run([sys.executable, "-c", code, str(tmp_path)], capture_output=True, text=True,
                         env=os.environ, timeout=60)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0].startswith("using yaml in : ") and lines[0].endswith("prompt/relevant_table.yaml")
    assert lines[1:] == ["select_relevant_tables", "relative path moved"]


def test_load_yaml_reads_plain_data_only(tmp_path):
    plain = tmp_path / "plain.yaml"
    plain.write_text("a: 1\nb: [true, null, 2.5, '3', text]\nc: {d: ~}\n")
    assert base.load_yaml(plain) == {"a": 1, "b": [True, None, 2.5, "3", "text"], "c": {"d": None}}
    unsafe = tmp_path / "unsafe.yaml"
    unsafe.write_text("x: !!python/object/apply:os.system ['echo hi']\n")
    with pytest.raises(ValueError, match="not plain data"):
        base.load_yaml(unsafe)
