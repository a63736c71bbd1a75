"""Shared pytest fixtures. Test helpers live in tests/support."""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

from chat_server import ChatServer  # noqa: E402


@pytest.fixture
def chat_server():
    """A started scripted chat-completions server (tests/support/chat_server.py)."""
    with ChatServer() as server:
        yield server
