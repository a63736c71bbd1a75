import importlib.util
import sys
from pathlib import Path

import pytest

_SUPPORT = Path(__file__).resolve().parents[2] / "support" / "vendor_server.py"


def _load_vendor_server():
    name = "orvane_test_vendor_server"
    if name not in sys.modules:
        spec = importlib.util.spec_from_file_location(name, _SUPPORT)
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module
        spec.loader.exec_module(module)
    return sys.modules[name]


vendor_server = _load_vendor_server()


@pytest.fixture
def vendor(monkeypatch):
    """A running vendor double; the client's settings point at it."""
    server = vendor_server.VendorServer().start()
    monkeypatch.setenv("ORVANE_MAIN_URL", server.url)
    monkeypatch.setenv("ORVANE_VENDOR_TIMEOUT", "10")
    monkeypatch.delenv("ORVANE_VENDOR_CONNECT_TIMEOUT", raising=False)
    for proxy in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        monkeypatch.delenv(proxy, raising=False)
    yield server
    server.stop()


@pytest.fixture(scope="session")
def api():
    import orvaneai.api

    return orvaneai.api
