"""orvaneai.settings in a fresh interpreter per case: a controlled
environment and working directory, with and without a .env file."""
import json
import os
import pathlib
import subprocess
import sys

import pytest

import orvaneai.settings as settings_module

PACKAGE_PARENT = str(pathlib.Path(settings_module.__file__).resolve().parent.parent)
FIELDS = ["azure_endpoint", "api_key", "api_version", "azure_deployment"]
VARIABLES = {
    "35": ["CHAT_35_API_BASE", "CHAT_35_API_KEY", "CHAT_35_API_VERSION", "CHAT_35_DEPLOPMENT_NAME"],
    "4": ["CHAT_4_API_BASE", "CHAT_4_API_KEY", "CHAT_4_API_VERSION", "CHAT_4_DEPLOPMENT_NAME"],
}


def run(code, cwd, env=None, stderr=None):
    """Runs `code` after importing the module; returns what it prints as JSON
    (and appends what it wrote to stderr to the list `stderr`, if given)."""
    child_env = {k: v for k, v in os.environ.items() if not k.startswith("CHAT_")}
    child_env["PYTHONPATH"] = PACKAGE_PARENT
    child_env.update(env or {})
    script = "import json, os\nfrom orvaneai import settings\n" + code
    done = subprocess.run([sys.executable, "-c", script], cwd=cwd, env=child_env,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    if stderr is not None:
        stderr.append(done.stderr)
    return json.loads(done.stdout)


@pytest.fixture
def workdir(tmp_path):
    for parent in [tmp_path, *tmp_path.parents]:
        if (parent / ".env").exists():
            pytest.skip(f"a stray {parent / '.env'} would be loaded")
    (tmp_path / "sub").mkdir()
    return tmp_path


DUMP = "print(json.dumps([dict(settings.AzureOpenAIChat35()), dict(settings.AzureOpenAIChat4())]))"


def test_no_variables_and_no_file_leave_every_field_empty(workdir):
    chat35, chat4 = run(DUMP, workdir)
    assert chat35 == chat4 == dict.fromkeys(FIELDS)


def test_defaults_come_from_the_eight_variables(workdir):
    env = {name: f"{name.lower()} ü" for names in VARIABLES.values() for name in names}
    chat35, chat4 = run(DUMP, workdir, env)
    assert list(chat35.values()) == [env[n] for n in VARIABLES["35"]]
    assert list(chat4.values()) == [env[n] for n in VARIABLES["4"]]


def test_dotenv_is_found_upwards_and_never_overrides_the_environment(workdir):
    (workdir / ".env").write_text(
        "# deployment\n"
        "CHAT_35_API_BASE=https://file.example.invalid  # comment\n"
        "export CHAT_35_API_KEY='file-key'\n"
        "CHAT_35_API_VERSION=\"2024-02-01\"\n"
        "CHAT_4_DEPLOPMENT_NAME=from-file\n"
        "not a valid line\n")
    code = ("print(json.dumps([dict(settings.AzureOpenAIChat35()), dict(settings.AzureOpenAIChat4()),"
            " os.environ.get('CHAT_35_API_BASE')]))")
    stderr = []
    chat35, chat4, environ = run(code, workdir / "sub", {"CHAT_35_API_KEY": "env-key", "CHAT_4_DEPLOPMENT_NAME": ""},
                                 stderr)
    assert chat35 == {"azure_endpoint": "https://file.example.invalid", "api_key": "env-key",
                      "api_version": "2024-02-01", "azure_deployment": None}
    assert chat4["azure_deployment"] == ""
    assert environ == "https://file.example.invalid"  # visible to Python code too
    # The bad line is reported by number, never by its text.
    assert "line 6" in stderr[0] and "not a valid line" not in stderr[0]


def test_defaults_are_captured_once_at_import(workdir):
    code = (
        "os.environ['CHAT_4_API_BASE'] = 'changed'\n"
        "import importlib; importlib.reload(settings)\n"
        "print(json.dumps([settings.AzureOpenAIChat4().azure_endpoint]))")
    assert run(code, workdir, {"CHAT_4_API_BASE": "at load"}) == ["at load"]


def test_only_the_exact_deployment_variable_names_are_read(workdir):
    env = {"CHAT_35_DEPLOYMENT_NAME": "x", "CHAT_4_DEPLOYMENT_NAME": "y", "CHAT_35_DEPLOPMENT_NAME": "z"}
    chat35, chat4 = run(DUMP, workdir, env)
    assert (chat35["azure_deployment"], chat4["azure_deployment"]) == ("z", None)


def test_fields_by_position_or_name_and_map_access(workdir):
    code = (
        "r = settings.AzureOpenAIChat4('e', api_version='v')\n"
        "r.azure_deployment = 'd'\n"
        "errors = []\n"
        "for call in [lambda: settings.AzureOpenAIChat4(1), lambda: settings.AzureOpenAIChat4('a', azure_endpoint='b'),\n"
        "             lambda: settings.AzureOpenAIChat4(model='m'), lambda: settings.AzureOpenAIChat4(*'abcde')]:\n"
        "    try: call()\n"
        "    except TypeError as e: errors.append(str(e))\n"
        "print(json.dumps([dict(r), {**r}, r['api_version'], list(r), len(r), 'api_key' in r, repr(r),\n"
        "                  r == settings.AzureOpenAIChat4('e', 'k', 'v', 'd'), r.to_dict(), errors]))")
    d, spread, item, names, length, has_key, text, equal, as_dict, errors = run(code, workdir, {"CHAT_4_API_KEY": "k"})
    assert d == spread == as_dict == {"azure_endpoint": "e", "api_key": "k", "api_version": "v", "azure_deployment": "d"}
    assert (item, names, length, has_key, equal) == ("v", FIELDS, 4, True, True)
    assert "'k'" not in text and "api_key='***'" in text
    assert len(errors) == 4 and "multiple values for argument 'azure_endpoint'" in errors[1]
    assert "unexpected keyword argument 'model'" in errors[2]


def test_dotenv_values_python_cannot_hold_are_skipped_by_line(workdir):
    # A NUL or a byte that is not UTF-8 used to fail the import with a
    # conversion error; such lines are now skipped like malformed ones.
    (workdir / ".env").write_bytes(
        b"CHAT_35_API_BASE=bad\x00nul\n"
        b"CHAT_35_API_KEY=\xff\xfe-key\n"
        b"CHAT_35_API_VERSION=\"caf\xc3\xa9\"\n"
        b"CHAT_4_API_KEY='two\nlines \xed\xa0\x80'\n"
        b"CHAT_4_API_BASE=https://ok.example.invalid\n")
    stderr = []
    chat35, chat4 = run(DUMP, workdir, None, stderr)
    assert chat35["azure_endpoint"] is None and chat35["api_key"] is None
    assert chat35["api_version"] == "café"
    assert chat4["api_key"] is None and chat4["azure_endpoint"] == "https://ok.example.invalid"
    for line in ("line 1", "line 2", "line 4"):
        assert line in stderr[0]
    assert "line 3" not in stderr[0] and "line 5" not in stderr[0]
