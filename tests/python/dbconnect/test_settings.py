"""Connection settings: captured at import, replaced by the setter, checked."""
import json
import os
import pathlib
import subprocess
import sys

import pytest

MESSAGE = "All parameters must be provided and 'port' must be an integer."


def _import_fresh(env_overrides):
    """Imports dbconnect in a new interpreter; returns its settings and check output."""
    import orvaneai

    env = {k: v for k, v in os.environ.items()
           if k not in ("db_user", "db_password", "db_host", "db_name", "ORVANE_DB_FALLBACK_PASSWORD")}
    env.update(env_overrides)
    env["PYTHONPATH"] = str(pathlib.Path(orvaneai.__file__).resolve().parents[1])
    code = (
        "import json, io, contextlib\n"
        "from orvaneai import dbconnect as d\n"
        "names = [k for k in vars(d) if k in ('db_port','db_user','db_password','db_host','db_name')]\n"
        "out = io.StringIO()\n"
        "with contextlib.redirect_stdout(out):\n"
        "    invalid = d.check_db_config_variables()\n"
        "print(json.dumps({'names': names, 'values': [getattr(d, k) for k in names],"
        " 'invalid': invalid, 'printed': out.getvalue()}))\n"
    )
    proc = subprocess.run([sys.executable, "-P", "-c", code], env=env, capture_output=True, text=True,
                          timeout=60, check=True)
    return json.loads(proc.stdout)


def test_import_without_environment_takes_the_defaults():
    r = _import_fresh({})
    assert r["names"] == ["db_port", "db_user", "db_password", "db_host", "db_name"]
    assert r["values"] == [3306, "root", "vexa", None, None]
    assert r["invalid"] == ["db_name", "db_host"]
    assert r["printed"] == "The following configuration variables are invalid: db_name, db_host\n"


def test_import_reads_the_lower_case_variables_and_the_fallback_setting():
    r = _import_fresh({"db_user": "u", "db_host": "h", "db_name": "n", "ORVANE_DB_FALLBACK_PASSWORD": "fb"})
    assert r["values"] == [3306, "u", "fb", "h", "n"]
    r = _import_fresh({"db_user": "u", "db_password": "pw", "db_host": "h", "db_name": "n"})
    assert r["values"] == [3306, "u", "pw", "h", "n"]
    assert r["invalid"] == []
    assert r["printed"] == "All configuration variables are set correctly.\n"


@pytest.mark.parametrize("args", [
    (None, "u", "p", "h", 1),
    ("n", None, "p", "h", 1),
    ("n", "u", None, "h", 1),
    ("n", "u", "p", None, 1),
    ("n", "u", "p", "h", "3306"),
    ("n", "u", "p", "h", None),
    ("n", "u", "p", "h", 3306.0),
    ("n", "u", "p", "h", True),
])
def test_setter_refuses_and_keeps_the_settings(dbconnect, args):
    dbconnect.set_database_config("old_n", "old_u", "old_p", "old_h", 1234)
    with pytest.raises(ValueError) as e:
        dbconnect.set_database_config(*args)
    assert str(e.value) == MESSAGE
    assert (dbconnect.db_name, dbconnect.db_user, dbconnect.db_password, dbconnect.db_host,
            dbconnect.db_port) == ("old_n", "old_u", "old_p", "old_h", 1234)


def test_setter_takes_keywords_and_empty_texts(dbconnect, capsys):
    assert dbconnect.set_database_config(name="", user="", password="", host="", port=5432) is None
    assert (dbconnect.db_name, dbconnect.db_user, dbconnect.db_password, dbconnect.db_host,
            dbconnect.db_port) == ("", "", "", "", 5432)
    assert dbconnect.check_db_config_variables() == ["db_name", "db_user", "db_password", "db_host"]
    assert capsys.readouterr().out == (
        "The following configuration variables are invalid: db_name, db_user, db_password, db_host\n")


def test_setter_refuses_a_text_of_another_type(dbconnect):
    with pytest.raises(TypeError, match="name must be a str"):
        dbconnect.set_database_config(5, "u", "p", "h", 1)


def test_check_sees_direct_assignment(dbconnect, capsys):
    dbconnect.set_database_config("n", "u", "p", "h", 1)
    dbconnect.db_port = None
    dbconnect.db_user = ""
    assert dbconnect.check_db_config_variables() == ["db_user", "db_port"]
    capsys.readouterr()


def test_operations_read_assigned_attributes_afresh(dbconnect, pg, capsys):
    dbconnect.set_database_config(pg["db"], pg["user"], "wrong", pg["host"], pg["port"])
    assert dbconnect.execute_pgdb_query("select 1") is None
    assert "password authentication failed" in capsys.readouterr().out
    dbconnect.db_password = pg["password"]
    assert dbconnect.execute_pgdb_query("select 1") == [(1,)]
