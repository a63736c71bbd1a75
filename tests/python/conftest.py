"""Shared pytest fixtures. Test helpers live in tests/support."""

import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

from chat_server import ChatServer  # noqa: E402
import vendor_server  # noqa: E402

# Tests that need the servers of scripts/services skip without them, which
# suits a developer's quick run; with ORVANE_REQUIRE_SERVICES=1 (scripts/test
# sets it) such a skip is a failure, so a run cannot pass with no database
# coverage.
SERVICE_SKIP_MARK = "scripts/services start"


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if not report.skipped or os.environ.get("ORVANE_REQUIRE_SERVICES") != "1":
        return
    reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
    if SERVICE_SKIP_MARK in reason:
        report.outcome = "failed"
        report.longrepr = f"{reason} (ORVANE_REQUIRE_SERVICES=1: the servers must be there)"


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
