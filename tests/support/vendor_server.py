"""A local stand-in for the vendor web service, for tests.

It serves the three paths of the service on 127.0.0.1 at a free port, one
thread per connection. Each path answers with scripted replies (taken in
order, then the path's default reply), and every request is recorded.

    with VendorServer() as server:
        server.script("/orvane/openais/", Reply(500))
        ...                           # point the client at server.url
        server.requests[0].method     # "GET"

A Reply can stall before answering (``delay``) or drop the connection
without answering (``drop``). Unknown paths answer 404, a wrong method 405.
Given a certificate and key, the double serves https instead.
"""

from __future__ import annotations

import json
import ssl
import threading
from collections import deque
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any

OPENAI_PATH = "/orvane/openais/"
AZURE_OPENAI_PATH = "/orvane/azure-openais/"
USER_QUESTIONS_PATH = "/orvane/user_questions/"

_METHODS = {OPENAI_PATH: "GET", AZURE_OPENAI_PATH: "GET", USER_QUESTIONS_PATH: "POST"}


@dataclass
class Reply:
    """One scripted answer. A body that is not bytes or str is sent as JSON."""

    status: int = 200
    body: Any = b""
    delay: float = 0.0
    drop: bool = False
    headers: dict[str, str] = field(default_factory=dict)

    def encoded_body(self) -> tuple[bytes, str]:
        if isinstance(self.body, bytes):
            return self.body, "application/octet-stream"
        if isinstance(self.body, str):
            return self.body.encode(), "text/plain; charset=utf-8"
        return json.dumps(self.body).encode(), "application/json"


@dataclass
class RecordedRequest:
    method: str
    path: str
    headers: list[tuple[str, str]]
    body: bytes

    def header(self, name: str) -> str | None:
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def json(self) -> Any:
        return json.loads(self.body)


def default_replies() -> dict[str, Reply]:
    return {
        OPENAI_PATH: Reply(200, []),
        AZURE_OPENAI_PATH: Reply(200, []),
        USER_QUESTIONS_PATH: Reply(201, {"id": 1}),
    }


class VendorServer:
    def __init__(self, tls: tuple[str, str] | None = None) -> None:
        """tls: (certificate file, key file) to serve https instead of http."""
        self._tls = tls
        self._lock = threading.Lock()
        self._scripts: dict[str, deque[Reply]] = {p: deque() for p in _METHODS}
        self.defaults = default_replies()
        self.requests: list[RecordedRequest] = []
        # Set on stop, so that stalled replies end at once.
        self._stopping = threading.Event()
        self._httpd: ThreadingHTTPServer | None = None
        self._thread: threading.Thread | None = None

    @property
    def url(self) -> str:
        assert self._httpd is not None, "server not started"
        host, port = self._httpd.server_address[:2]
        scheme = "https" if self._tls else "http"
        return f"{scheme}://{host}:{port}"

    def script(self, path: str, *replies: Reply) -> None:
        """Queues replies for path; once they are used up the default answers."""
        with self._lock:
            self._scripts[path].extend(replies)

    def requests_to(self, path: str) -> list[RecordedRequest]:
        with self._lock:
            return [r for r in self.requests if r.path == path]

    def _next_reply(self, path: str) -> Reply:
        with self._lock:
            queue = self._scripts[path]
            return queue.popleft() if queue else self.defaults[path]

    def _record(self, request: RecordedRequest) -> None:
        with self._lock:
            self.requests.append(request)

    def start(self) -> "VendorServer":
        self._httpd = ThreadingHTTPServer(("127.0.0.1", 0), _handler_for(self))
        self._httpd.daemon_threads = True
        if self._tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*self._tls)
            self._httpd.socket = context.wrap_socket(self._httpd.socket, server_side=True)
        self._thread = threading.Thread(target=self._httpd.serve_forever, args=(0.05,), daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        self._stopping.set()
        if self._httpd is not None:
            self._httpd.shutdown()
            self._httpd.server_close()
        if self._thread is not None:
            self._thread.join(timeout=5)

    def __enter__(self) -> "VendorServer":
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()


def _handler_for(server: VendorServer) -> type[BaseHTTPRequestHandler]:
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, format: str, *args: object) -> None:  # noqa: A002
            pass  # keep test output clean

        def _serve(self) -> None:
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            path = self.path
            server._record(RecordedRequest(self.command, path, list(self.headers.items()), body))
            if path not in _METHODS:
                self._send(Reply(404, {"detail": "Not found."}))
                return
            if self.command != _METHODS[path]:
                self._send(Reply(405, {"detail": "Method not allowed."}))
                return
            self._send(server._next_reply(path))

        def _send(self, reply: Reply) -> None:
            if reply.delay and server._stopping.wait(reply.delay):
                self.close_connection = True
                return
            if reply.drop:
                self.close_connection = True
                return
            payload, content_type = reply.encoded_body()
            self.send_response(reply.status)
            headers = {"Content-Type": content_type, **reply.headers}
            for name, value in headers.items():
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(payload)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(payload)
            self.close_connection = True

        do_GET = _serve
        do_POST = _serve
        do_PUT = _serve
        do_DELETE = _serve

    return Handler
