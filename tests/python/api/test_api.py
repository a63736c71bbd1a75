import json
import logging
import os
import shutil
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import vendor_server as vs  # tests/support, put on the path by tests/python/conftest.py

Reply = vs.Reply

KEY = "orv-secret-key-4711"
AZURE_KEY = "azure-secret-key-0815"
ERROR_PREFIX = "Error in get_openai_data: "


def api_errors(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "orvaneai.api" and r.levelno == logging.ERROR]


def all_logged(caplog):
    return "\n".join(r.getMessage() for r in caplog.records)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# --- the handler -----------------------------------------------------------


def test_handler_text_form_and_fields(api, vendor):
    by_position = api.OrvaneAPIHandler(KEY)
    by_name = api.OrvaneAPIHandler(orvane_api_key=KEY)
    for handler in (by_position, by_name):
        assert str(handler) == "OrvaneAPIHandler Instance"
        assert repr(handler) == "OrvaneAPIHandler Instance"
        assert handler.orvane_api_key == KEY
        assert handler.main_url == vendor.url
    with pytest.raises(TypeError):
        api.OrvaneAPIHandler()
    assert vendor.requests == []  # constructing sends nothing


def test_main_url_default(api, monkeypatch):
    monkeypatch.delenv("ORVANE_MAIN_URL", raising=False)
    assert api.OrvaneAPIHandler(KEY).main_url == "http://127.0.0.1:8000"
    monkeypatch.setenv("ORVANE_MAIN_URL", "")
    assert api.OrvaneAPIHandler(KEY).main_url == "http://127.0.0.1:8000"


@pytest.mark.parametrize(
    "variable, value, message",
    [
        ("ORVANE_MAIN_URL", "ftp://vendor.example", "must start with http:// or https://"),
        ("ORVANE_MAIN_URL", "vendor.example", "must start with http:// or https://"),
        ("ORVANE_MAIN_URL", "https://", "has no host"),
        ("ORVANE_MAIN_URL", "https://vendor.example/", "must not end with '/'"),
        ("ORVANE_MAIN_URL", "https://vendor.example?x=1", "must not have a query or fragment"),
        ("ORVANE_MAIN_URL", "https://user:pw-4711@vendor.example", "must not hold a user name or password"),
        ("ORVANE_VENDOR_TIMEOUT", "soon", "ORVANE_VENDOR_TIMEOUT must be a number of seconds"),
        ("ORVANE_VENDOR_TIMEOUT", "0", "ORVANE_VENDOR_TIMEOUT must be a number of seconds"),
        ("ORVANE_VENDOR_CONNECT_TIMEOUT", "-1", "ORVANE_VENDOR_CONNECT_TIMEOUT must be a number"),
    ],
)
def test_bad_settings_are_clear_errors(api, monkeypatch, variable, value, message):
    monkeypatch.setenv(variable, value)
    with pytest.raises(ValueError, match=message) as raised:
        api.OrvaneAPIHandler(KEY)
    assert "pw-4711" not in str(raised.value)
    with pytest.raises(ValueError, match=message):
        api.send_user_question(KEY, "q", 1, 0.1)


def test_main_url_attribute_is_checked(api, vendor):
    handler = api.OrvaneAPIHandler(KEY)
    handler.main_url = vendor.url + "/prefix"
    assert handler.main_url == vendor.url + "/prefix"
    with pytest.raises(ValueError, match="main_url"):
        handler.main_url = "https://vendor.example/"


# --- get_openai_data -------------------------------------------------------

OPENAI_RECORD = {"model_name": "gpt-4o", "temperature": 0.2, "api_key": "sk-openai"}


@pytest.mark.parametrize(
    "reply, expected, error",
    [
        (Reply(200, [OPENAI_RECORD, {"model_name": "other"}]), OPENAI_RECORD, None),
        (Reply(200, []), None, None),
        (Reply(500, {"detail": "boom"}), None, "500 Server Error: Internal Server Error for url: {url}/orvane/openais/"),
        (Reply(404, {"detail": "gone"}), None, "404 Client Error: Not Found for url: {url}/orvane/openais/"),
        (Reply(200, "<html>not json</html>"), None, "reply body is not valid JSON"),
        (Reply(200, {"model_name": "x"}), None, "expected a JSON array in the reply, got dict"),
        (Reply(200, drop=True), None, "GET {url}/orvane/openais/ failed: "),
    ],
)
def test_get_openai_data(api, vendor, caplog, capsys, reply, expected, error):
    vendor.script(vs.OPENAI_PATH, reply)
    result = api.OrvaneAPIHandler(KEY).get_openai_data()
    assert result == expected
    if expected is not None:
        assert list(result) == list(expected)  # member order of the reply
    errors = api_errors(caplog)
    if error is None:
        assert errors == []
    else:
        assert len(errors) == 1
        assert errors[0].startswith(ERROR_PREFIX)
        assert error.format(url=vendor.url) in errors[0]
    assert capsys.readouterr().out == ""

    (request,) = vendor.requests
    assert (request.method, request.path, request.body) == ("GET", vs.OPENAI_PATH, b"")
    names = {name.lower() for name, _ in request.headers}
    assert names <= {"host", "accept"}  # no headers of its own, no credentials


def test_get_openai_data_unreachable(api, monkeypatch, caplog):
    monkeypatch.setenv("ORVANE_MAIN_URL", f"http://127.0.0.1:{free_port()}")
    assert api.OrvaneAPIHandler(KEY).get_openai_data() is None
    (error,) = api_errors(caplog)
    assert error.startswith(ERROR_PREFIX + "GET http://127.0.0.1:")


def test_get_follows_redirect_within_the_service(api, vendor):
    vendor.script(vs.OPENAI_PATH, Reply(302, b"", headers={"Location": vs.AZURE_OPENAI_PATH}))
    vendor.script(vs.AZURE_OPENAI_PATH, Reply(200, [OPENAI_RECORD]))
    assert api.OrvaneAPIHandler(KEY).get_openai_data() == OPENAI_RECORD


# --- get_azure_openai_data -------------------------------------------------

AZURE_RECORD = {
    "model": "GPT-4",
    "deployment_name": "gpt4-deploy",
    "azure_endpoint": "https://example.openai.azure.com/",
    "api_key": AZURE_KEY,
    "api_version": "2024-02-01",
}


def test_get_azure_openai_data_prints_record_without_key(api, vendor, capsys, caplog):
    vendor.script(vs.AZURE_OPENAI_PATH, Reply(200, [AZURE_RECORD, {"model": "GPT-3.5"}]))
    result = api.OrvaneAPIHandler(KEY).get_azure_openai_data()
    assert result == AZURE_RECORD  # the caller gets the whole record
    shown = {k: v for k, v in AZURE_RECORD.items() if k != "api_key"}
    assert capsys.readouterr().out == f"azureopenai_data: {shown!r}\n"
    assert AZURE_KEY not in all_logged(caplog)
    assert [r.method + " " + r.path for r in vendor.requests] == ["GET " + vs.AZURE_OPENAI_PATH]


@pytest.mark.parametrize(
    "reply, error",
    [
        (Reply(200, []), "the reply holds no deployment record"),
        (Reply(200, ["GPT-4"]), "the first deployment record is not a JSON object"),
        (Reply(503, [AZURE_RECORD]), "503 Server Error: Service Unavailable for url: "),
        (Reply(200, "{"), "reply body is not valid JSON"),
    ],
)
def test_get_azure_openai_data_failures(api, vendor, capsys, caplog, reply, error):
    vendor.script(vs.AZURE_OPENAI_PATH, reply)
    assert api.OrvaneAPIHandler(KEY).get_azure_openai_data() is None
    assert capsys.readouterr().out == ""
    (logged,) = api_errors(caplog)
    assert logged.startswith(ERROR_PREFIX)
    assert error in logged
    assert AZURE_KEY not in logged


# --- send_user_question ----------------------------------------------------


def test_send_user_question_accepted(api, vendor, capsys):
    vendor.script(vs.USER_QUESTIONS_PATH, Reply(201, {"id": 7, "query": "Umsatz je Kunde?"}))
    result = api.send_user_question(KEY, "Umsatz je Kunde? – €", 1234, 0.0185)
    assert result == {"id": 7, "query": "Umsatz je Kunde?"}
    assert capsys.readouterr().out == "Success at:Orvane1!.\n"

    (request,) = vendor.requests
    assert (request.method, request.path) == ("POST", vs.USER_QUESTIONS_PATH)
    assert request.header("Content-Type") == "application/json"
    assert request.header("Authorization") is None
    body = request.json()
    assert list(body) == ["orvane_api_key", "query", "tokens", "total_cost"]
    assert body == {"orvane_api_key": KEY, "query": "Umsatz je Kunde? – €", "tokens": 1234, "total_cost": 0.0185}
    assert isinstance(body["tokens"], int)


def test_send_user_question_by_name(api, vendor, capsys):
    result = api.send_user_question(orvane_api_key=KEY, query="q", tokens=0, total_cost=0)
    assert result == {"id": 1}
    assert vendor.requests[0].json()["total_cost"] == 0


@pytest.mark.parametrize("status", [200, 202, 302, 400, 500])
def test_send_user_question_refused(api, vendor, capsys, status):
    headers = {"Location": vs.OPENAI_PATH} if status == 302 else {}
    vendor.script(vs.USER_QUESTIONS_PATH, Reply(status, {"ok": True}, headers=headers))
    assert api.send_user_question(KEY, "q", 1, 0.5) is None
    assert capsys.readouterr().out == "Failed at:Orvane0! : \n"
    # The report (which holds the key) is never sent on to a redirect target.
    assert [r.path for r in vendor.requests] == [vs.USER_QUESTIONS_PATH]


def test_send_user_question_accepted_but_not_json_raises(api, vendor):
    vendor.script(vs.USER_QUESTIONS_PATH, Reply(201, "created"))
    with pytest.raises(ValueError, match="not valid JSON"):
        api.send_user_question(KEY, "q", 1, 0.5)


@pytest.mark.parametrize("how", ["unreachable", "dropped", "stalled"])
def test_send_user_question_without_reply(api, vendor, monkeypatch, capsys, caplog, how):
    if how == "unreachable":
        monkeypatch.setenv("ORVANE_MAIN_URL", f"http://127.0.0.1:{free_port()}")
    elif how == "dropped":
        vendor.script(vs.USER_QUESTIONS_PATH, Reply(201, drop=True))
    else:
        monkeypatch.setenv("ORVANE_VENDOR_TIMEOUT", "0.3")
        vendor.script(vs.USER_QUESTIONS_PATH, Reply(201, {"id": 1}, delay=5))
    started = time.monotonic()
    assert api.send_user_question(KEY, "q", 1, 0.5) is None
    assert time.monotonic() - started < 4
    out = capsys.readouterr().out
    assert out.startswith("An error occurred during the API request: POST ")
    assert out.count("\n") == 1
    assert KEY not in out + all_logged(caplog)
    if how == "stalled":
        assert "timed out" in out


@pytest.mark.parametrize(
    "tokens, total_cost, error",
    [
        ("12", 0.5, TypeError),
        (True, 0.5, TypeError),
        (1.5, 0.5, TypeError),
        (12, "0.5", TypeError),
        (12, None, TypeError),
        (12, float("nan"), ValueError),
        (12, float("inf"), ValueError),
    ],
)
def test_send_user_question_bad_usage(api, vendor, tokens, total_cost, error):
    with pytest.raises(error):
        api.send_user_question(KEY, "q", tokens, total_cost)
    assert vendor.requests == []


# --- process set-up, GIL and interrupts ------------------------------------

ROOT = Path(__file__).resolve().parents[3]


def run_python(code, env_extra=None, timeout=60):
    env = dict(os.environ)
    env.update(env_extra or {})
    return subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout, env=env, cwd=ROOT / "tests"
    )


def test_import_sets_up_process_log(vendor):
    code = (
        "import logging, orvaneai.api as api\n"
        "print(logging.getLogger().getEffectiveLevel(), bool(logging.getLogger().handlers),"
        " logging.getLogger('orvaneai.vendor.http').level)\n"
        "api.send_user_question('k', 'q', 1, 0.5)\n"
        "logging.getLogger('orvaneai.api').info('visible at info')\n"
    )
    proc = run_python(code, {"ORVANE_MAIN_URL": vendor.url})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["20 True 30", "Success at:Orvane1!."]
    assert "INFO:orvaneai.api:visible at info" in proc.stderr
    assert "HTTP Request" not in proc.stderr  # per-request lines stay quiet


def test_gil_is_released_while_waiting(api, vendor):
    vendor.script(vs.OPENAI_PATH, Reply(200, [OPENAI_RECORD], delay=1.5))
    handler = api.OrvaneAPIHandler(KEY)
    results = []
    worker = threading.Thread(target=lambda: results.append(handler.get_openai_data()))
    worker.start()
    time.sleep(0.3)
    # This thread runs Python while the request is still waiting.
    assert worker.is_alive()
    worker.join(timeout=10)
    assert results == [OPENAI_RECORD]


def test_ctrl_c_stops_a_waiting_request(vendor):
    vendor.script(vs.USER_QUESTIONS_PATH, Reply(201, {"id": 1}, delay=30))
    code = (
        "import os, signal, threading, time, orvaneai.api as api\n"
        "threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()\n"
        "t = time.monotonic()\n"
        "try:\n"
        "    api.send_user_question('k', 'q', 1, 0.5)\n"
        "except KeyboardInterrupt:\n"
        "    print('interrupted', time.monotonic() - t < 10)\n"
    )
    proc = run_python(code, {"ORVANE_MAIN_URL": vendor.url, "ORVANE_VENDOR_TIMEOUT": "60"})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "interrupted True\n"


def test_request_lines_are_logged_when_asked_for(api, vendor, caplog):
    caplog.set_level(logging.INFO, logger="orvaneai.vendor.http")
    api.send_user_question(KEY, "q", 1, 0.5)
    lines = [r.getMessage() for r in caplog.records if r.name == "orvaneai.vendor.http"]
    assert lines == [f'HTTP Request: POST {vendor.url}/orvane/user_questions/ "201 Created"']


@pytest.mark.skipif(not shutil.which("openssl"), reason="needs the openssl command")
def test_tls_certificates_are_verified(api, monkeypatch, tmp_path, caplog):
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
         "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", str(key), "-out", str(cert)],
        check=True, capture_output=True,
    )
    with vs.VendorServer(tls=(str(cert), str(key))) as server:
        server.script(vs.OPENAI_PATH, Reply(200, [OPENAI_RECORD]))
        monkeypatch.setenv("ORVANE_MAIN_URL", server.url)
        assert api.OrvaneAPIHandler(KEY).get_openai_data() is None
        assert server.requests == []  # refused during the handshake
    (error,) = api_errors(caplog)
    assert "certificate" in error


def test_main_url_may_come_from_a_dotenv_file(tmp_path):
    import os
    import subprocess
    import sys

    (tmp_path / ".env").write_text("ORVANE_MAIN_URL=http://127.0.0.1:9\n")
    env = {k: v for k, v in os.environ.items() if k != "ORVANE_MAIN_URL"}
    code = ("from orvaneai import api; import os; "
            "print(api.OrvaneAPIHandler(orvane_api_key='k').main_url, os.environ['ORVANE_MAIN_URL'])")
    out = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["http://127.0.0.1:9", "http://127.0.0.1:9"]
