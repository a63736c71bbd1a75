"""Shared pytest fixtures. Test helpers live in tests/support."""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

from chat_server import ChatServer  # noqa: E402
import vendor_server  # noqa: E402


@pytest.fixture
def chat_server():
    """A started scripted chat-completions server (tests/support/chat_server.py)."""
    with ChatServer() as server:
        yield server


@pytest.fixture
def vendor(monkeypatch):
    """A running vendor-service double (tests/support/vendor_server.py); the
    package's vendor settings point at it."""
    server = vendor_server.VendorServer().start()
    monkeypatch.setenv("ORVANE_MAIN_URL", server.url)
    monkeypatch.setenv("ORVANE_VENDOR_TIMEOUT", "10")
    monkeypatch.delenv("ORVANE_VENDOR_CONNECT_TIMEOUT", raising=False)
    for proxy in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        monkeypatch.delenv(proxy, raising=False)
    yield server
    server.stop()
