"""The command line (python -m orvaneai, the orvaneai script), as a user runs it."""

import os
import socket
import sqlite3
import subprocess
import sys
from pathlib import Path

import pytest
from chat_server import content_reply, error_reply, tool_call_reply

REPO = Path(__file__).resolve().parents[3]
MODEL_VARIABLES = ("CHAT_", "OPENAI_", "ORVANE_OPENAI_", "ORVANE_DB_")


def clean_env(tmp_path, **extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith(MODEL_VARIABLES)}
    env["XDG_CACHE_HOME"] = str(tmp_path / "cache")
    env.update(extra)
    return env


def run(args, tmp_path, cwd=None, command=None, **extra):
    command = command or [sys.executable, "-m", "orvaneai"]
    return subprocess.run([*command, "ask", *args], cwd=cwd or tmp_path, env=clean_env(tmp_path, **extra),
                          capture_output=True, text=True, timeout=180)


def openai_env(server):
    return {"OPENAI_BASE_URL": server.openai_base_url, "OPENAI_API_KEY": "sk-local",
            "ORVANE_OPENAI_MODEL": "local-llm"}


def script_question(server, query, answer="Done."):
    server.script(
        tool_call_reply("select_relevant_tables", {"relevant_tables": ["orders"]}),
        tool_call_reply("SQLQueryInput", {"sql_query": query}),
        tool_call_reply("PythonCodeInput", {"code": "print('ok')"}),
        tool_call_reply("GenerationOutput", {"final_response": answer}))


def error_lines(stderr):
    return [line for line in stderr.splitlines() if not line.startswith("  step ")]


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_offline_question_answers_with_a_chart_from_the_repository_root(tmp_path):
    # From the root, where the package's sources stand, the installed
    # package (with its extension modules) is still the one imported.
    out = run(["Who are our top customers?", "--offline", "--media", str(tmp_path / "media")], tmp_path, cwd=REPO)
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


def test_without_a_model_it_says_what_to_set_with_its_own_status(tmp_path):
    out = run(["How many orders?"], tmp_path)
    assert out.returncode == 3
    assert "No chat model is configured. Set CHAT_35_API_BASE, CHAT_35_API_KEY" in out.stderr
    assert "--offline" in out.stderr
    assert not (tmp_path / "media").exists()


@pytest.mark.parametrize("args, message", [
    (["q", "--db-name", "shop"], "--db-name applies only together with --engine"),
    (["q", "--db-user", "u", "--db-host", "h"], "--db-user, --db-host apply only together with --engine"),
    (["q", "--engine", "SQLite", "--db", "sqlite:///x.db"], "--db and --engine exclude each other"),
    (["q", "--engine", "MySQL", "--db-port", "abc"], "argument --db-port: invalid int value: 'abc'"),
    (["q", "--offline", "--db", "sqlite:///x.db"], "--offline answers over the sample database only"),
    (["  \n"], "the question is empty"),
])
def test_contradicting_or_malformed_options_are_usage_errors(tmp_path, args, message):
    out = run(args, tmp_path)
    assert out.returncode == 2, out.stderr
    assert out.stderr.startswith("usage: python -m orvaneai ask")
    assert out.stderr.splitlines()[-1].startswith("python -m orvaneai ask: error: " + message)


def test_an_openai_compatible_server_from_the_environment(tmp_path, chat_server):
    script_question(chat_server, "SELECT count(*) FROM orders", "There are 600 orders.")
    out = run(["How many orders?"], tmp_path, **openai_env(chat_server))
    assert out.returncode == 0, out.stderr
    assert "Answer: There are 600 orders." in out.stdout.splitlines()
    assert "  result: [(600,)]" in out.stdout.splitlines()


def test_an_answer_after_every_sql_attempt_failed_is_flagged_as_such(tmp_path, chat_server):
    empty = tool_call_reply("SQLQueryInput", {"sql_query": "SELECT id FROM orders WHERE id < 0"})
    pick = tool_call_reply("select_relevant_tables", {"relevant_tables": ["orders"]})
    chat_server.script(pick, *[empty] * 5, tool_call_reply("RewriteQueryOutput", {"rewritten_question": "r"}),
                       pick, empty, tool_call_reply("GenerationOutput", {"final_response": "January."}))
    out = run(["Best month?"], tmp_path, **openai_env(chat_server))
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[lines.index("Answer: January.") + 1] == (
        "Note: no SQL query succeeded, so this answer is not based on the database's data.")
    # A question that succeeds carries no such note.
    script_question(chat_server, "SELECT count(*) FROM orders", "There are 600 orders.")
    assert "Note: no SQL query succeeded" not in run(["How many orders?"], tmp_path, **openai_env(chat_server)).stdout


def test_the_database_url_from_the_environment(tmp_path, chat_server):
    path = tmp_path / "mine.db"
    con = sqlite3.connect(path)
    con.executescript("CREATE TABLE orders (id INTEGER PRIMARY KEY); INSERT INTO orders VALUES (1), (2), (3);")
    con.close()
    script_question(chat_server, "SELECT count(*) FROM orders")
    out = run(["How many orders?"], tmp_path, ORVANE_DB_URL=f"sqlite:///{path}", **openai_env(chat_server))
    assert out.returncode == 0, out.stderr
    assert "Database: the database at $ORVANE_DB_URL" in out.stdout.splitlines()
    assert "  result: [(3,)]" in out.stdout.splitlines()


def test_long_result_text_is_cut_between_characters(tmp_path, chat_server):
    # "[('" is three bytes and each "é" two: byte 400 falls inside one.
    script_question(chat_server, "SELECT '" + "é" * 300 + "'")
    out = run(["How many orders?"], tmp_path, **openai_env(chat_server))
    assert out.returncode == 0, out.stderr
    result = next(line for line in out.stdout.splitlines() if line.startswith("  result: "))
    assert result == "  result: [('" + "é" * 198 + " ..."


@pytest.mark.parametrize("reply, text", [
    (error_reply(401, "Incorrect API key provided.", code="invalid_api_key"), "Incorrect API key"),
    (content_reply("I cannot help with that."), "select_relevant_tables"),
], ids=["rejected key", "unusable reply"])
def test_routine_failures_print_one_line_and_a_traceback_only_with_debug(tmp_path, chat_server, reply, text):
    chat_server.set_default(reply)
    out = run(["How many orders?"], tmp_path, **openai_env(chat_server))
    assert out.returncode == 1
    errors = [line for line in out.stderr.splitlines() if line.startswith("error: ")]
    assert len(errors) == 1 and text in errors[0], out.stderr
    assert "Traceback" not in out.stderr

    debug = run(["How many orders?", "--debug"], tmp_path, **openai_env(chat_server))
    assert debug.returncode == 1
    assert "Traceback (most recent call last)" in debug.stderr


@pytest.mark.parametrize("case", ["model server down", "unwritable media", "database unreachable"])
def test_other_routine_failures_are_one_line(tmp_path, case):
    args, extra, text = ["How many orders?"], {}, ""
    if case == "model server down":
        extra = {"OPENAI_BASE_URL": f"http://127.0.0.1:{closed_port()}/v1", "OPENAI_API_KEY": "k",
                 "ORVANE_OPENAI_MODEL": "m"}
        text = "127.0.0.1"
    elif case == "unwritable media":
        (tmp_path / "file").write_text("")
        args += ["--offline", "--media", str(tmp_path / "file" / "media")]
        text = "cannot use " + str(tmp_path / "file" / "media") + " for charts (--media)"
    else:
        args += ["--engine", "MySQL", "--db-name", "shop", "--db-user", "ann", "--db-host", "127.0.0.1",
                 "--db-port", str(closed_port())]
        extra = {"ORVANE_DB_PASSWORD": "pw", "OPENAI_API_KEY": "k", "ORVANE_OPENAI_MODEL": "m"}
    out = run(args, tmp_path, **extra)
    assert out.returncode == 1
    lines = error_lines(out.stderr)
    assert len(lines) == 1 and lines[0].startswith("error: ") and text in lines[0], out.stderr
    assert "pw" not in out.stderr


def test_help_names_the_model_variables_with_an_example_per_way(tmp_path):
    out = run(["--help"], tmp_path)
    assert out.returncode == 0
    for name in ("CHAT_35_API_BASE", "CHAT_35_API_KEY", "CHAT_35_API_VERSION", "CHAT_35_DEPLOPMENT_NAME",
                 "CHAT_4_API_BASE", "CHAT_4_API_KEY", "CHAT_4_API_VERSION", "CHAT_4_DEPLOPMENT_NAME",
                 "OPENAI_API_KEY", "ORVANE_OPENAI_MODEL", "OPENAI_BASE_URL", "ORVANE_DB_URL",
                 "ORVANE_DB_PASSWORD"):
        assert name in out.stdout
    examples = [line.strip() for line in out.stdout.splitlines() if line.strip().startswith("e.g. ")]
    assert any("CHAT_35_API_BASE=" in e for e in examples)
    assert any("OPENAI_BASE_URL=" in e for e in examples)
    assert any("--offline" in e for e in examples)
    assert "3 no chat model configured" in out.stdout


def test_the_console_script(tmp_path):
    script = Path(sys.executable).with_name("orvaneai")
    out = run(["--help"], tmp_path, command=[str(script)])
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("usage: orvaneai ask")


def pg_settings():
    keys = ("HOST", "PORT", "USER", "PASSWORD", "DB")
    env = {k: os.environ.get(f"ORVANE_TEST_PG_{k}") for k in keys}
    if not all(env.values()):
        pytest.skip("ORVANE_TEST_PG_* not set (run scripts/services start)")
    return env


def run_at_terminal(args, tmp_path, typed, **extra):
    """Runs ask with a pseudo-terminal as its controlling terminal and
    types `typed` and Enter at the password prompt."""
    import fcntl
    import select
    import termios

    master, slave = os.openpty()

    def take_terminal():
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    proc = subprocess.Popen([sys.executable, "-m", "orvaneai", "ask", *args], cwd=tmp_path,
                            env=clean_env(tmp_path, **extra), stdin=slave, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, preexec_fn=take_terminal)
    os.close(slave)
    seen = b""
    try:
        while b"Database password: " not in seen:
            ready, _, _ = select.select([master], [], [], 60)
            assert ready, f"no prompt; saw {seen!r}"
            seen += os.read(master, 1024)
        os.write(master, typed.encode() + b"\n")
        out, err = proc.communicate(timeout=120)
    finally:
        os.close(master)
        proc.kill()
    return proc.returncode, err


@pytest.mark.parametrize("source", ["variable", "prompt"])
@pytest.mark.parametrize("right", [True, False], ids=["right password", "wrong password"])
def test_the_password_comes_from_the_environment_or_a_prompt(tmp_path, source, right):
    pg = pg_settings()
    password = pg["PASSWORD"] if right else pg["PASSWORD"] + "-wrong"
    args = ["How many orders?", "--engine", "PostgreSQL", "--db-name", pg["DB"], "--db-user", pg["USER"],
            "--db-host", pg["HOST"], "--db-port", pg["PORT"]]
    # The model server is down: a run that got past the database says so.
    model = {"OPENAI_BASE_URL": f"http://127.0.0.1:{closed_port()}/v1", "OPENAI_API_KEY": "k",
             "ORVANE_OPENAI_MODEL": "m"}
    if source == "variable":
        out = run(args, tmp_path, ORVANE_DB_PASSWORD=password, **model)
        status, stderr = out.returncode, out.stderr
    else:
        status, stderr = run_at_terminal(args, tmp_path, password, **model)
    assert status == 1
    line = error_lines(stderr)[-1]
    if right:
        assert line.startswith("error: HTTP request to 127.0.0.1"), stderr
    else:
        assert "password authentication failed" in line, stderr
    assert password not in stderr


@pytest.fixture
def demo_tree(tmp_path):
    """scripts/demo in a tree of its own: set-up a no-op, .venv/bin/python this interpreter."""
    root = tmp_path / "tree"
    (root / "scripts").mkdir(parents=True)
    (root / "scripts" / "demo").write_text((REPO / "scripts" / "demo").read_text())
    (root / "scripts" / "setup").write_text("exit 0\n")
    python = root / ".venv" / "bin" / "python"
    python.parent.mkdir(parents=True)
    python.write_text(f'#!/bin/sh\nexec "{sys.executable}" "$@"\n')
    python.chmod(0o755)
    return root


@pytest.mark.parametrize("args, status, offline", [
    ([], 0, True),                                 # no model: reruns with the scripted model
    (["How many orders?", "--db-name", "x"], 2, False),  # a usage error stands as it is
])
def test_demo_falls_back_offline_only_when_no_model_is_configured(tmp_path, demo_tree, args, status, offline):
    out = subprocess.run(["bash", str(demo_tree / "scripts" / "demo"), *args], env=clean_env(tmp_path),
                         capture_output=True, text=True, timeout=180)
    assert out.returncode == status, out.stderr
    assert ("OFFLINE: a scripted local model" in out.stdout) == offline
    assert ("No chat model is configured" in out.stdout) == offline
    if not offline:
        assert "--db-name applies only together with --engine" in out.stderr
