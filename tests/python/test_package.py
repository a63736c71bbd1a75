"""The package as a host and an editor see it: version, type stubs, the
process log, and the attributes a host branches on."""

import importlib.machinery
import os
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest
from chat_server import error_reply

import orvaneai
from orvaneai.query_flow import flow_nodes

REPO = Path(__file__).resolve().parents[2]
PACKAGE = Path(orvaneai.__file__).parent


def test_version_is_the_projects():
    project = tomllib.loads((REPO / "pyproject.toml").read_text())["project"]
    assert orvaneai.__version__ == project["version"]


def test_every_extension_module_has_a_stub_and_the_package_is_typed():
    suffix = importlib.machinery.EXTENSION_SUFFIXES[0]
    modules = sorted(PACKAGE.rglob("*" + suffix))
    assert len(modules) > 5
    missing = [str(m.relative_to(PACKAGE)) for m in modules
               if not m.with_name(m.name.removesuffix(suffix) + ".pyi").is_file()]
    assert missing == []
    assert (PACKAGE / "py.typed").is_file()
    stub = (PACKAGE / "query_flow" / "query_flow.pyi").read_text()
    assert "openai_service: dict[str, object] | None = None" in stub
    assert "def from_uri(" in (PACKAGE / "query_flow" / "custom_sql.pyi").read_text()


def test_importing_the_agent_sets_up_the_process_log(tmp_path):
    # A fresh interpreter: the log must be set up before any usage report.
    script = ("import logging, orvaneai.agent\n"
              "root = logging.getLogger()\n"
              "print(root.level, len(root.handlers))\n")
    env = {k: v for k, v in os.environ.items() if not k.startswith("CHAT_")}
    out = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, env=env, capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split()[-2:] == [str(20), "1"]


@pytest.mark.parametrize("reply, status, code", [
    (error_reply(401, "Incorrect API key provided.", code="invalid_api_key"), 401, "invalid_api_key"),
    (error_reply(429, "Rate limit reached.", code="rate_limit_exceeded"), 429, "rate_limit_exceeded"),
    (error_reply(400, "Bad request."), 400, None),
])
def test_chat_service_errors_carry_the_wire_status_and_code(chat_server, reply, status, code):
    chat_server.set_default(reply)
    model = flow_nodes.OpenAIChatModel(openai_api_key="k", model="m", base_url=chat_server.openai_base_url,
                                       max_retries=0)
    with pytest.raises(flow_nodes.ChatServiceError) as info:
        model.invoke("q")
    assert (info.value.status_code, info.value.code) == (status, code)


def test_query_flow_states_its_signature():
    import inspect

    from orvaneai.query_flow.query_flow import QueryFlow

    assert str(inspect.signature(QueryFlow)) == (
        "(custom_sql_db, config_35=None, config_4=None, *, analysis_limits=None, openai_service=None)")
