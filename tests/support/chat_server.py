"""A local, scripted chat-completions server for tests and benchmarks.

It answers the Azure deployment path
(``/openai/deployments/<name>/chat/completions?api-version=...``) and the
OpenAI-compatible paths (``/v1/chat/completions``, ``/chat/completions``)
on 127.0.0.1 at an ephemeral port. Replies come from a script (a queue, one
item per request) and, once it runs dry, from a default reply. Every request
is recorded for assertions.

    with ChatServer() as server:
        server.script(tool_call_reply("SQLQueryInput", {"query": "SELECT 1"}))
        ... point a client at server.azure_endpoint or server.openai_base_url ...
        assert server.requests[0].json["tool_choice"]["function"]["name"] == "SQLQueryInput"

Run as a program (``python chat_server.py [--tool-call NAME --arguments JSON]``)
it serves until interrupted and prints its URL on the first line, for
benchmarks that want the server in another process and for poking at it.
"""

from __future__ import annotations

import collections
import itertools
import json
import socket
import threading
import time
import urllib.parse
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any

DEFAULT_MODEL = "gpt-4o-2024-08-06"


@dataclass
class Reply:
    """What the server answers to one request.

    body: a dict (sent as JSON) or bytes/str (sent as is, for malformed bodies).
    delay: seconds to wait before answering (a stall when long).
    drop: close the connection without answering.
    """

    status: int = 200
    body: Any = None
    headers: dict[str, str] = field(default_factory=dict)
    delay: float = 0.0
    drop: bool = False


@dataclass
class RecordedRequest:
    method: str
    path: str  # without the query
    query: dict[str, str]
    headers: dict[str, str]  # names in lower case
    body: bytes
    json: Any  # the parsed body, or None when it is not JSON


_ids = itertools.count(1)


def _usage(usage: tuple[int, int] | None) -> dict[str, int] | None:
    if usage is None:
        return None
    prompt, completion = usage
    return {"prompt_tokens": prompt, "completion_tokens": completion, "total_tokens": prompt + completion}


def completion_body(message: dict, *, usage=(10, 5), model=DEFAULT_MODEL, finish_reason="stop") -> dict:
    n = next(_ids)
    body = {
        "id": f"chatcmpl-{n}",
        "object": "chat.completion",
        "created": 1700000000 + n,
        "model": model,
        "choices": [{"index": 0, "message": message, "finish_reason": finish_reason, "logprobs": None}],
    }
    if usage is not None:
        body["usage"] = _usage(usage)
    return body


def content_reply(text: str, *, usage=(10, 5), model=DEFAULT_MODEL, finish_reason="stop", delay=0.0) -> Reply:
    """A plain assistant message."""
    message = {"role": "assistant", "content": text, "refusal": None}
    return Reply(body=completion_body(message, usage=usage, model=model, finish_reason=finish_reason), delay=delay)


def tool_call_reply(name: str, arguments: dict | str, *, usage=(10, 5), model=DEFAULT_MODEL, delay=0.0,
                    finish_reason="tool_calls") -> Reply:
    """A forced function call; arguments as a dict (sent as JSON text) or raw text."""
    args = arguments if isinstance(arguments, str) else json.dumps(arguments)
    message = {
        "role": "assistant",
        "content": None,
        "refusal": None,
        "tool_calls": [{"id": f"call_{next(_ids)}", "type": "function", "function": {"name": name, "arguments": args}}],
    }
    return Reply(body=completion_body(message, usage=usage, model=model, finish_reason=finish_reason), delay=delay)


def error_reply(status: int, message: str, *, code: str | None = None, headers=None, delay=0.0) -> Reply:
    """An error status with the service's error body."""
    body = {"error": {"message": message, "type": "invalid_request_error", "param": None, "code": code}}
    return Reply(status=status, body=body, headers=dict(headers or {}), delay=delay)


def raw_reply(status: int, body: bytes | str, *, headers=None, delay=0.0) -> Reply:
    """A reply whose body is sent byte for byte (malformed JSON, HTML pages)."""
    return Reply(status=status, body=body, headers=dict(headers or {}), delay=delay)


def stall_reply(seconds: float = 3600.0) -> Reply:
    """Answers nothing for `seconds` (ended early when the server stops)."""
    return Reply(body=completion_body({"role": "assistant", "content": ""}), delay=seconds)


def drop_reply() -> Reply:
    """Closes the connection without an answer."""
    return Reply(drop=True)


# -- misbehaviour: replies real servers and small models send ----------------


def raw_control_characters_call(name: str, fields: dict[str, str]) -> Reply:
    """A call whose argument strings carry raw line breaks and tabs, as JSON
    that only a lenient reader takes (json.loads(..., strict=False))."""
    text = "{" + ", ".join(f'"{k}": "{v}"' for k, v in fields.items()) + "}"
    return tool_call_reply(name, text)


def invalid_json_call(name: str) -> Reply:
    """A call whose arguments are not JSON at all."""
    return tool_call_reply(name, "{'code': print(1), oops")


def wrong_function_call(arguments: dict, name: str = "run_python") -> Reply:
    """A call of a function nobody asked for."""
    return tool_call_reply(name, arguments)


def cut_off_call(name: str, arguments: dict) -> Reply:
    """A call cut off at max_tokens: half its arguments, finish_reason "length"."""
    text = json.dumps(arguments)
    return tool_call_reply(name, text[: len(text) // 2], finish_reason="length")


def empty_choices_reply() -> Reply:
    """A completion with no choices at all."""
    body = completion_body({"role": "assistant", "content": ""})
    body["choices"] = []
    return Reply(body=body)


def html_error_reply(status: int = 502) -> Reply:
    """A proxy's HTML error page instead of the service's JSON."""
    page = f"<html><head><title>{status} Bad Gateway</title></head><body><h1>Bad Gateway</h1></body></html>"
    return raw_reply(status, page, headers={"Content-Type": "text/html"})


def huge_reply(megabytes: int = 20) -> Reply:
    """A 200 reply of `megabytes` MB that is no completion."""
    return raw_reply(200, b"x" * (megabytes << 20))


# By name, for a server run as a program; each takes the function name.
MISBEHAVIOURS = {
    "control-characters": lambda name: raw_control_characters_call(name, {"code": "x = 1\nprint(x)"}),
    "invalid-json": invalid_json_call,
    "wrong-function": lambda name: wrong_function_call({"code": "print(1)"}),
    "length": lambda name: cut_off_call(name, {"code": "print(1)"}),
    "empty-choices": lambda name: empty_choices_reply(),
    "html-502": lambda name: html_error_reply(502),
    "huge": lambda name: huge_reply(20),
    "stall": lambda name: stall_reply(),
}


class ChatServer:
    """The server; start() / stop() or use it as a context manager.

    latency: seconds added to every reply. api_key: when set, requests
    without this key (header "api-key" or "Authorization: Bearer") get 401,
    with a message that echoes the key they sent, as some services do.
    """

    def __init__(self, *, latency: float = 0.0, api_key: str | None = None):
        self.latency = latency
        self.api_key = api_key
        self.requests: list[RecordedRequest] = []
        self.default_reply: Reply = content_reply("ok")
        self.responder = None
        self._script: collections.deque[Reply] = collections.deque()
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._httpd: ThreadingHTTPServer | None = None
        self._thread: threading.Thread | None = None

    # -- script ---------------------------------------------------------
    def script(self, *replies: Reply) -> None:
        with self._lock:
            self._script.extend(replies)

    def set_default(self, reply: Reply) -> None:
        self.default_reply = reply

    def clear(self) -> None:
        with self._lock:
            self._script.clear()
            self.requests.clear()

    def set_responder(self, responder) -> None:
        """Answers every request with responder(request) instead of the
        script: for concurrent callers, whose requests arrive in no fixed
        order, the reply can follow from what the request asks."""
        self.responder = responder

    def _next_reply(self) -> Reply:
        with self._lock:
            return self._script.popleft() if self._script else self.default_reply

    # -- addresses ------------------------------------------------------
    @property
    def port(self) -> int:
        assert self._httpd is not None, "server not started"
        return self._httpd.server_address[1]

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    @property
    def azure_endpoint(self) -> str:
        return self.url

    @property
    def openai_base_url(self) -> str:
        return self.url + "/v1"

    # -- life -------------------------------------------------------------
    def start(self) -> "ChatServer":
        server = self
        self._stopping.clear()

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def setup(self):
                super().setup()
                # Headers and body go out in two writes; without this, Nagle
                # and delayed ACKs add ~40 ms to every reply.
                self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

            def log_message(self, *args):  # keep test output clean
                pass

            def do_POST(self):
                server._handle(self)

            def do_GET(self):
                server._handle(self)

        self._httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._httpd.daemon_threads = True
        self._thread = threading.Thread(
            target=self._httpd.serve_forever, kwargs={"poll_interval": 0.05}, name="chat-server", daemon=True
        )
        self._thread.start()
        return self

    def stop(self) -> None:
        self._stopping.set()
        if self._httpd is not None:
            self._httpd.shutdown()
            self._httpd.server_close()
            self._httpd = None

    def __enter__(self) -> "ChatServer":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    # -- handling ---------------------------------------------------------
    def _handle(self, h: BaseHTTPRequestHandler) -> None:
        length = int(h.headers.get("Content-Length") or 0)
        raw = h.rfile.read(length) if length else b""
        parsed = urllib.parse.urlsplit(h.path)
        query = dict(urllib.parse.parse_qsl(parsed.query))
        try:
            body_json = json.loads(raw) if raw else None
        except ValueError:
            body_json = None
        req = RecordedRequest(
            method=h.command,
            path=parsed.path,
            query=query,
            headers={k.lower(): v for k, v in h.headers.items()},
            body=raw,
            json=body_json,
        )
        with self._lock:
            self.requests.append(req)

        if h.command != "POST" or not self._known_path(req):
            self._send(h, error_reply(404, "Resource not found", code="404"))
            return
        if self.api_key is not None:
            given = req.headers.get("api-key") or req.headers.get("authorization", "").removeprefix("Bearer ")
            if given != self.api_key:
                self._send(h, error_reply(401, f"Incorrect API key provided: {given}.", code="invalid_api_key"))
                return
        self._send(h, self._reply_for(req))

    def _reply_for(self, req: RecordedRequest) -> Reply:
        """The reply to a request; subclasses answer by its content."""
        if self.responder is not None:
            return self.responder(req)
        return self._next_reply()

    @staticmethod
    def _known_path(req: RecordedRequest) -> bool:
        p = req.path
        if p in ("/v1/chat/completions", "/chat/completions"):
            return True
        parts = p.split("/")
        return (
            len(parts) == 6
            and parts[1:3] == ["openai", "deployments"]
            and parts[3] != ""
            and parts[4:] == ["chat", "completions"]
            and "api-version" in req.query
        )

    def _send(self, h: BaseHTTPRequestHandler, reply: Reply) -> None:
        wait = self.latency + reply.delay
        if wait > 0 and self._stopping.wait(wait):
            h.close_connection = True
            return
        if reply.drop:
            h.close_connection = True
            h.connection.close()
            return
        if isinstance(reply.body, (dict, list)) or reply.body is None:
            payload = json.dumps(reply.body if reply.body is not None else {}).encode()
            ctype = "application/json"
        else:
            payload = reply.body.encode() if isinstance(reply.body, str) else reply.body
            ctype = "text/plain"
        h.send_response(reply.status)
        if not any(k.lower() == "content-type" for k in reply.headers):
            h.send_header("Content-Type", ctype)
        h.send_header("Content-Length", str(len(payload)))
        for k, v in reply.headers.items():
            h.send_header(k, v)
        h.end_headers()
        h.wfile.write(payload)


def _main() -> None:
    import argparse

    parser = argparse.ArgumentParser(description="Serve scripted chat completions on 127.0.0.1.")
    parser.add_argument("--latency", type=float, default=0.0, help="seconds added to every reply")
    parser.add_argument("--tool-call", metavar="NAME", help="answer every request with a call of NAME")
    parser.add_argument("--arguments", default="{}", help="JSON arguments of that call")
    parser.add_argument("--misbehave", choices=sorted(MISBEHAVIOURS),
                        help="answer every request with this misbehaviour (calls of --tool-call NAME)")
    args = parser.parse_args()
    with ChatServer(latency=args.latency) as s:
        if args.misbehave:
            s.set_default(MISBEHAVIOURS[args.misbehave](args.tool_call or "PythonCodeInput"))
        elif args.tool_call:
            s.set_default(tool_call_reply(args.tool_call, json.loads(args.arguments)))
        print(s.url, flush=True)
        try:
            while True:
                time.sleep(3600)
                s.clear()  # a long-running server need not keep every request
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    _main()
