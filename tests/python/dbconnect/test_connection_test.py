"""get_db_connection and utils.check_connection: status texts, never raising."""
import os
import pathlib
import re
import socket
import subprocess
import sys
import threading

import pytest

SUCCESS = "Success! Connection Established! ."
UNSUPPORTED = "Unsupported SQL engine specified."


class Listener:
    """A loopback socket that counts the connections it is offered."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop:
            try:
                c, _ = self.sock.accept()
                self.accepted += 1
                c.close()
            except OSError:
                pass

    def close(self):
        self._stop = True
        self._thread.join()
        self.sock.close()


@pytest.mark.parametrize("engine", ["mysql", "postgresql", "MSSQL", "Mysql", "", "SQLite", None, 3])
def test_other_engine_names_connect_to_nothing(dbconnect, engine):
    listener = Listener()
    try:
        assert dbconnect.get_db_connection(engine, "u", "p", "127.0.0.1", listener.port, "d") == UNSUPPORTED
    finally:
        listener.close()
    assert listener.accepted == 0


def test_both_engines_connect(dbconnect, pg, my):
    assert dbconnect.get_db_connection("PostgreSQL", pg["user"], pg["password"], pg["host"], pg["port"],
                                       pg["db"]) == SUCCESS
    assert dbconnect.get_db_connection(engine="MySQL", db_user=my["user"], db_password=my["password"],
                                       db_host=my["host"], db_port=my["port"], db_name=my["db"]) == SUCCESS


@pytest.mark.parametrize("engine,prefix", [("PostgreSQL", "PG"), ("MySQL", "MYSQL")])
def test_refused_login_answers_without_the_password(dbconnect, services_env, engine, prefix):
    host = services_env[f"ORVANE_TEST_{prefix}_HOST"]
    port = int(services_env[f"ORVANE_TEST_{prefix}_PORT"])
    # The user name equals the password, so the server's message quotes it.
    secret = "Zq7-not-a-user"
    text = dbconnect.get_db_connection(engine, secret, secret, host, port, "nodb")
    assert text.startswith(f"Failed to connect to {engine} database: ")
    assert secret not in text
    assert "***" in text


@pytest.mark.parametrize("engine", ["PostgreSQL", "MySQL"])
def test_unreachable_server_and_bad_port_answer_failure(dbconnect, closed_port, engine):
    text = dbconnect.get_db_connection(engine, "u", "pw", "127.0.0.1", closed_port, "d")
    assert text.startswith(f"Failed to connect to {engine} database: ")
    text = dbconnect.get_db_connection(engine, "u", "pw", "127.0.0.1", [1], "d")
    assert text == f"Failed to connect to {engine} database: the port must be an integer, not list"


@pytest.fixture
def short_tmp():
    """A directory with a short path (the driver manager cuts long trace paths)."""
    import shutil
    import tempfile

    d = tempfile.mkdtemp(prefix="odbc", dir="/tmp")
    yield pathlib.Path(d)
    shutil.rmtree(d, ignore_errors=True)


def _trace_registry(tmp_path):
    """An ODBC registry whose "SQL Server" driver cannot be loaded, with call tracing."""
    trace = tmp_path / "trace.log"
    (tmp_path / "odbcinst.ini").write_text(
        "[ODBC]\nTrace=Yes\nTraceFile=%s\n\n[SQL Server]\nDescription=test\n"
        "Driver=%s\n" % (trace, tmp_path / "missing-driver.so"))
    (tmp_path / "odbc.ini").write_text("")
    return trace


def _mssql_in_child(sysini, args):
    """get_db_connection("MsSQL", ...) in a new interpreter that sees this registry."""
    import orvaneai

    env = dict(os.environ, ODBCSYSINI=str(sysini))
    env["PYTHONPATH"] = os.path.dirname(os.path.dirname(orvaneai.__file__))
    code = "import sys; from orvaneai import dbconnect as d; print(d.get_db_connection('MsSQL', *%r))" % (args,)
    proc = subprocess.run([sys.executable, "-P", "-c", code], env=env, capture_output=True, text=True,
                          timeout=60, check=True)
    return proc.stdout.rstrip("\n")


@pytest.mark.parametrize("args,expected", [
    (("sa", "S3cret!", "db1", 1433, "sales"),
     "DRIVER={SQL Server};SERVER=db1,1433;DATABASE=sales;UID=sa;PWD=S3cret!"),
    # A value that would end the attribute is written in braces.
    (("sa;Trusted_Connection=yes", "p;w}", "db1", 1433, "sales"),
     "DRIVER={SQL Server};SERVER=db1,1433;DATABASE=sales;UID={sa;Trusted_Connection=yes};PWD={p;w}}}"),
])
def test_mssql_connection_string_and_failure(short_tmp, args, expected):
    trace = _trace_registry(short_tmp)
    text = _mssql_in_child(short_tmp, args)
    assert text.startswith("Failed to connect to MsSQL database: ")
    assert "Can't open lib" in text
    assert args[1] not in text
    m = re.search(r"Str In = \[(.*)\]\[length = (\d+)\]", trace.read_text())
    assert m, "the driver manager traced no SQLDriverConnect"
    # The trace masks the password; the rest and the length are the string's.
    head = expected.split(";PWD=")[0] + ";PWD="
    assert m.group(1).startswith(head)
    assert int(m.group(2)) == len(expected)


def test_mssql_through_the_registered_driver_fails_cleanly(services_env):
    # scripts/services registers "SQL Server" as another engine's driver; port
    # 0 keeps every address it tries on this machine.
    if not services_env.get("ODBCSYSINI"):
        pytest.skip("no test ODBC registry (run scripts/services start)")
    text = _mssql_in_child(services_env["ODBCSYSINI"], ("sa", "S3cret!", "127.0.0.1", 0, "master"))
    assert text.startswith("Failed to connect to MsSQL database: ")
    assert "S3cret!" not in text


def test_utils_check_connection_uses_its_own_settings(utils, dbconnect, my, closed_port, caplog):
    import logging

    with caplog.at_level(logging.INFO, logger="orvaneai.utils"):
        assert utils.set_db(my["db"], my["user"], my["password"], my["host"], my["port"]) == "Success!"
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        ("orvaneai.utils", logging.INFO, "Sucess!")]
    dbconnect.set_database_config("n", "u", "p", "127.0.0.1", closed_port)
    assert utils.check_connection("MySQL") == SUCCESS
    assert utils.check_connection("Oracle") == UNSUPPORTED
    # and set_db leaves dbconnect's settings alone
    assert (dbconnect.db_name, dbconnect.db_port) == ("n", closed_port)
    utils.set_db(my["db"], my["user"], "wrong-pw", my["host"], my["port"])
    text = utils.check_connection("MySQL")
    assert text.startswith("Failed to connect to MySQL database: ") and "Access denied" in text


def test_utils_settings_start_empty_and_refuse_bad_values(utils, closed_port, caplog):
    import importlib
    import logging

    assert [k for k in vars(utils) if k.startswith("db_")] == [
        "db_name", "db_user", "db_password", "db_host", "db_port"]
    utils.db_name = utils.db_user = utils.db_password = utils.db_host = None
    utils.db_port = closed_port
    assert utils.check_connection("PostgreSQL").startswith("Failed to connect to PostgreSQL database: ")
    with caplog.at_level(logging.INFO, logger="orvaneai.utils"):
        with pytest.raises(ValueError, match=re.escape(
                "All parameters must be provided and 'port' must be an integer.")):
            utils.set_db("n", "u", "p", "h", "1")
    assert caplog.records == []
    assert utils.db_name is None
