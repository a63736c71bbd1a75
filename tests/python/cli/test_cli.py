"""python -m orvaneai ask, as a user runs it."""

import os
import subprocess
import sys


def run(args, tmp_path):
    env = {k: v for k, v in os.environ.items() if not k.startswith("CHAT_")}
    env["XDG_CACHE_HOME"] = str(tmp_path / "cache")
    return subprocess.run([sys.executable, "-m", "orvaneai", "ask", *args], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=180)


def test_offline_question_answers_with_a_chart(tmp_path):
    out = run(["Who are our top customers?", "--offline"], tmp_path)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0].startswith("OFFLINE: a scripted local model plays the chat model; scenario 'top_customers'")
    chart = tmp_path / "media" / "top_customers.png"
    assert f"Chart: {chart}" in lines
    assert chart.read_bytes()[:4] == b"\x89PNG"
    assert any(line.startswith("SQL 1: SELECT c.name") for line in lines)
    assert "  step 10: final_response_generation_node" in out.stderr
    # Tokens per step run, then the total.
    steps = [line.split(":")[0].strip() for line in lines if line.startswith("  tokens ")]
    assert steps == ["tokens relevant_table_names_node", "tokens sql_generation_node",
                     "tokens pandas_generator_node", "tokens final_response_generation_node"]
    assert lines[-2].startswith("  tokens final_response_generation_node: prompt ")
    assert lines[-1].startswith("Tokens: ")


def test_without_a_model_it_says_what_to_set(tmp_path):
    out = run(["How many orders?"], tmp_path)
    assert out.returncode == 2
    assert "No chat model is configured. Set CHAT_35_API_BASE, CHAT_35_API_KEY" in out.stderr
    assert "--offline" in out.stderr


def test_an_openai_compatible_server_from_the_environment(tmp_path, chat_server, monkeypatch):
    from chat_server import tool_call_reply

    chat_server.script(
        tool_call_reply("select_relevant_tables", {"relevant_tables": ["orders"]}),
        tool_call_reply("SQLQueryInput", {"sql_query": "SELECT count(*) FROM orders"}),
        tool_call_reply("PythonCodeInput", {"code": "print('600 orders')"}),
        tool_call_reply("GenerationOutput", {"final_response": "There are 600 orders."}))
    monkeypatch.setenv("OPENAI_BASE_URL", chat_server.openai_base_url)
    monkeypatch.setenv("OPENAI_API_KEY", "sk-local")
    monkeypatch.setenv("ORVANE_OPENAI_MODEL", "local-llm")
    out = run(["How many orders?"], tmp_path)
    assert out.returncode == 0, out.stderr
    assert "Answer: There are 600 orders." in out.stdout.splitlines()
    assert "  result: [(600,)]" in out.stdout.splitlines()
