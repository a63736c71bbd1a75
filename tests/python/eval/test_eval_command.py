"""python -m orvaneai eval against the scripted model: the command, the
comparison with the gold rows and the report are real, the model is not."""

import json
import os
import re
import sqlite3
import subprocess
import sys

import pytest

from chat_server import ChatServer, content_reply, tool_call_reply

# What the scripted model answers, per question (found by its text in the
# request) and per record the flow asks for; a list is consumed in order and
# its last reply repeats.
SCRIPT = {
    "Which items cost more than 5?": {
        "SQLQueryInput": [{"sql_query": "SELECT name, id FROM items WHERE price > 5"}],
        "GenerationOutput": [{"final_response": "The lamp and the desk."}],
    },
    "List the items, dearest first.": {
        "SQLQueryInput": [{"sql_query": "SELECT nam FROM items"},
                          {"sql_query": "SELECT name FROM items ORDER BY price ASC"}],
        "GenerationOutput": [{"final_response": "Desk, lamp, pen."}],
    },
    "How many suppliers are there?": {
        "SQLQueryInput": [{"sql_query": "SELECT count(*) FROM suppliers"}],
        "GenerationOutput": [{"final_response": "I could not find that in the database."}],
    },
    "Which items are free?": {
        "SQLQueryInput": [{"sql_query": "SELECT name FROM items WHERE price = 0"}],
        "GenerationOutput": [{"final_response": "None are free."}],
    },
    "What does the shop sell?": {
        "SQLQueryInput": ["this is not a function call"],
        "GenerationOutput": [{"final_response": "I could not answer."}],
    },
}
COMMON = {
    "select_relevant_tables": [{"relevant_tables": ["items"]}],
    "PythonCodeInput": [{"code": "print('ok')"}],
}


class ScriptedByQuestion(ChatServer):
    """Answers each request from SCRIPT by the question it carries and the
    function it forces; records the order of (question, function). The
    syntax checker's plain-text correction request gets its query back
    unchanged, and a rewrite keeps the question as it is."""

    def __init__(self):
        super().__init__()
        self.queues = {}
        self.asked = []

    def _next_reply(self):
        req = self.requests[-1]
        body = req.json or {}
        text = json.dumps(body.get("messages", []))
        question = next((q for q in SCRIPT if q in text or json.dumps(q)[1:-1] in text), None)
        name = ((body.get("tool_choice") or {}).get("function") or {}).get("name", "")
        self.asked.append((question, name))
        if not name:
            query = re.search(r"Query:\n(.*?)\n\nDatabase error", body["messages"][-1]["content"], re.S)
            return content_reply(f"<sql_query>{query.group(1) if query else ''}</sql_query>", usage=(100, 20))
        if name == "RewriteQueryOutput":
            return tool_call_reply(name, {"rewritten_question": question or ""}, usage=(100, 20))
        replies = SCRIPT.get(question, {}).get(name) or COMMON.get(name) or [{"final_response": "?"}]
        queue = self.queues.setdefault((question, name), list(replies))
        reply = queue.pop(0) if len(queue) > 1 else queue[0]
        if isinstance(reply, str):
            return content_reply(reply, usage=(100, 20))
        return tool_call_reply(name, reply, usage=(100, 20))


@pytest.fixture
def shop(tmp_path):
    db = tmp_path / "shop.sqlite"
    with sqlite3.connect(db) as c:
        c.executescript("""
            CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, price REAL);
            INSERT INTO items VALUES (1, 'pen', 2.5), (2, 'lamp', 30), (3, 'desk', 120);
        """)
    return db


def write_questions(path, entries, *, as_list=False):
    if as_list:
        path.write_text(json.dumps(entries))
    else:
        path.write_text("".join(json.dumps(e) + "\n" for e in entries))
    return path


def run_eval(args, cwd, server=None, timeout=300):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("CHAT_", "OPENAI_", "ORVANE_OPENAI"))}
    if server is not None:
        env.update(OPENAI_BASE_URL=server.openai_base_url, OPENAI_API_KEY="sk-local", ORVANE_OPENAI_MODEL="local-llm")
    return subprocess.run([sys.executable, "-m", "orvaneai", "eval", *args], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=timeout)


QUESTIONS = [
    {"question": "Which items cost more than 5?", "gold_sql": "SELECT id, name FROM items WHERE price > 5", "db": "shop"},
    {"question": "List the items, dearest first.", "gold_sql": "SELECT name FROM items ORDER BY price DESC", "db": "shop"},
    {"question": "How many suppliers are there?", "gold_sql": "SELECT count(*) FROM items", "db": "shop"},
    {"question": "Which items are free?", "gold_sql": "SELECT name FROM items WHERE price = 0", "db": "shop"},
    {"question": "What does the shop sell?", "gold_sql": "SELECT name FROM items", "db": "shop"},
]


def test_eval_scores_a_question_file_and_writes_the_report(tmp_path, shop):
    questions = write_questions(tmp_path / "q.jsonl", QUESTIONS)
    with ScriptedByQuestion() as server:
        out = run_eval(["--questions", str(questions), "--db", f"sqlite:///{tmp_path}/{{db}}.sqlite",
                        "--report", str(tmp_path / "report.json")], tmp_path, server)
    assert out.returncode == 0, out.stderr
    report = json.loads((tmp_path / "report.json").read_text())
    by_id = {q["id"]: q for q in report["questions"]}

    # Same rows with the columns the other way round: right.
    assert by_id["1"]["verdict"] == "ok"
    assert by_id["1"]["sql_attempts"] == 1
    # Corrected into running SQL, but the gold ORDER BY makes row order count.
    assert by_id["2"]["ordered"] is True
    assert by_id["2"]["verdict"] == "wrong"
    assert [a["outcome"] for a in by_id["2"]["attempts"]] == ["error", "rows"]
    assert by_id["2"]["corrections"] == 1
    # Every attempt fails; the corrections repeat the failed query; the
    # answer says it could not answer.
    q3 = by_id["3"]
    assert q3["verdict"] == "sql_never_ran" and q3["total_sql_failure"] is True
    assert q3["sql_attempts"] >= 2
    assert q3["repeated_failed_queries"] == q3["sql_attempts"] - 1
    assert q3["admits_failure"] is True
    # A gold query without rows cannot be scored.
    assert by_id["4"]["verdict"] == "unscored" and by_id["4"]["gold_error"] == "the gold query returns no rows"
    # The model's reply is not the function call asked for.
    assert by_id["5"]["failure"] == "reply_unusable"

    summary = report["summary"]
    assert (summary["questions"], summary["scored"], summary["correct"]) == (5, 4, 1)
    assert summary["execution_accuracy"] == 0.25
    assert summary["failures"]["sql_never_ran"] == 1 and summary["failures"]["reply_unusable"] == 1
    # Tokens are what the server reported, 100 + 20 a call.
    assert summary["chat_calls"] == len(server.requests)
    assert summary["prompt_tokens"] == 100 * summary["chat_calls"]
    assert summary["completion_tokens"] == 20 * summary["chat_calls"]
    assert summary["cost"] is None  # no price for "local-llm"
    assert report["database"] == f"sqlite:///{tmp_path}/{{db}}.sqlite"

    progress = [line for line in out.stderr.splitlines() if line.startswith("[")]
    assert [line.split()[0] for line in progress] == [f"[{i}/5]" for i in range(1, 6)]
    assert "execution accuracy: 1/4 = 25.0%" in out.stdout
    assert "median per question:" in out.stdout


def test_a_list_file_with_a_limit(tmp_path, shop):
    questions = write_questions(tmp_path / "q.json", QUESTIONS, as_list=True)
    with ScriptedByQuestion() as server:
        out = run_eval(["--questions", str(questions), "--db", f"sqlite:///{shop}", "--limit", "1"], tmp_path, server)
    assert out.returncode == 0, out.stderr
    assert {q for q, _ in server.asked} == {"Which items cost more than 5?"}
    assert "execution accuracy: 1/1 = 100.0%" in out.stdout


@pytest.mark.parametrize("entries, db, message", [
    ([{"question": "q"}], "sqlite:///x.sqlite", "line 1: \"gold_sql\" is missing"),
    ([{"question": "q", "gold_sql": "SELECT 1"}], "sqlite:///{db}.sqlite", "names no \"db\""),
    ([{"question": "q", "gold_sql": "SELECT 1", "db": "../x"}], "sqlite:///d/{db}.sqlite", "plain database name"),
])
def test_bad_input_is_refused_before_any_model_call(tmp_path, entries, db, message):
    questions = write_questions(tmp_path / "q.jsonl", entries)
    with ScriptedByQuestion() as server:
        out = run_eval(["--questions", str(questions), "--db", db], tmp_path, server)
    assert out.returncode != 0
    assert message in out.stderr
    assert server.requests == []


def test_local_model_without_a_running_one_says_how_to_start_it(tmp_path, shop):
    questions = write_questions(tmp_path / "q.jsonl", QUESTIONS[:1])
    env_args = ["--questions", str(questions), "--db", f"sqlite:///{shop}", "--local-model"]
    out = run_eval(env_args, tmp_path)
    assert out.returncode != 0
    assert "scripts/local-model start" in out.stderr


def test_local_model_settings_come_from_the_services_file(tmp_path, shop):
    questions = write_questions(tmp_path / "q.jsonl", QUESTIONS[:1])
    with ScriptedByQuestion() as server:
        (tmp_path / ".services").mkdir()
        (tmp_path / ".services" / "model.env").write_text(
            f"OPENAI_BASE_URL={server.openai_base_url}\nOPENAI_API_KEY=local\nORVANE_OPENAI_MODEL=local-coder\n")
        sub = tmp_path / "sub"
        sub.mkdir()
        out = run_eval(["--questions", str(questions), "--db", f"sqlite:///{shop}", "--local-model"], sub)
    assert out.returncode == 0, out.stderr
    assert server.requests and all(r.json["model"] == "local-coder" for r in server.requests)
    assert "execution accuracy: 1/1" in out.stdout


def test_ask_with_the_local_model(tmp_path, chat_server):
    chat_server.script(
        tool_call_reply("select_relevant_tables", {"relevant_tables": ["orders"]}),
        tool_call_reply("SQLQueryInput", {"sql_query": "SELECT count(*) FROM orders"}),
        tool_call_reply("PythonCodeInput", {"code": "print('600 orders')"}),
        tool_call_reply("GenerationOutput", {"final_response": "There are 600 orders."}))
    settings = tmp_path / "model.env"
    settings.write_text(f"OPENAI_BASE_URL={chat_server.openai_base_url}\nOPENAI_API_KEY=local\n"
                        "ORVANE_OPENAI_MODEL=local-coder\n")
    env = {k: v for k, v in os.environ.items() if not k.startswith(("CHAT_", "OPENAI_", "ORVANE_OPENAI"))}
    env.update(ORVANE_LOCAL_MODEL_ENV=str(settings), XDG_CACHE_HOME=str(tmp_path / "cache"))
    out = subprocess.run([sys.executable, "-m", "orvaneai", "ask", "How many orders?", "--local-model"], cwd=tmp_path,
                         env=env, capture_output=True, text=True, timeout=180)
    assert out.returncode == 0, out.stderr
    assert "Answer: There are 600 orders." in out.stdout.splitlines()
    assert {r.json["model"] for r in chat_server.requests} == {"local-coder"}
