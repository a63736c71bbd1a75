"""Fixtures for the host-facing database modules.

Servers come from the ORVANE_TEST_* variables, or else from the .services/env
file that scripts/services writes. Each session gets its own databases on
both servers (created through the servers' local administrator sockets), so
that the schema tests see exactly the tables they make.
"""
import os
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[3]
KEYS = ("HOST", "PORT", "USER", "PASSWORD", "DB")
PG_DB = "orvane_dbconnect"
PG_EMPTY_DB = "orvane_dbconnect_empty"
MY_DB = "orvane_dbconnect"
MY_EMPTY_DB = "orvane_dbconnect_empty"


def _services_env():
    env = {k: v for k, v in os.environ.items() if k.startswith("ORVANE_TEST_") or k == "ODBCSYSINI"}
    path = ROOT / ".services" / "env"
    if path.exists():
        for line in path.read_text().splitlines():
            key, _, value = line.partition("=")
            env.setdefault(key, value)
    return env


@pytest.fixture(scope="session")
def services_env():
    return _services_env()


def _server(env, prefix):
    if not all(env.get(f"ORVANE_TEST_{prefix}_{k}") for k in KEYS):
        pytest.skip(f"ORVANE_TEST_{prefix}_* not set (run scripts/services start)")
    host, port, user, password, db = (env[f"ORVANE_TEST_{prefix}_{k}"] for k in KEYS)
    return {"host": host, "port": int(port), "user": user, "password": password, "db": db}


def _services_dir(env):
    """Where scripts/services keeps the servers' data (and their sockets)."""
    import hashlib

    sysini = env.get("ODBCSYSINI")
    svc = pathlib.Path(sysini).parent if sysini else ROOT / ".services"
    # When the server accounts cannot enter the checkout, the data lies in a
    # directory of /tmp named after the checkout.
    moved = pathlib.Path("/tmp/orvane-services-" + hashlib.md5(str(svc.parent).encode()).hexdigest()[:12])
    for d in (svc, moved):
        if (d / "pg").is_dir() or (d / "mysql").is_dir():
            return d
    return svc


@pytest.fixture(scope="session")
def pg_admin(services_env):
    psycopg2 = pytest.importorskip("psycopg2")
    server = _server(services_env, "PG")
    socket_dir = _services_dir(services_env) / "pg" / "data"
    try:
        conn = psycopg2.connect(host=str(socket_dir), port=server["port"], user="postgres", dbname="postgres")
    except psycopg2.Error as e:
        pytest.skip(f"no administrator access to the PostgreSQL test server: {e}")
    conn.autocommit = True
    yield conn
    conn.close()


@pytest.fixture(scope="session")
def my_admin(services_env):
    pymysql = pytest.importorskip("pymysql")
    _server(services_env, "MYSQL")
    sock = _services_dir(services_env) / "mysql" / "mariadbd.sock"
    try:
        conn = pymysql.connect(unix_socket=str(sock), user="root", autocommit=True)
    except pymysql.Error as e:
        pytest.skip(f"no administrator access to the MariaDB test server: {e}")
    yield conn
    conn.close()


@pytest.fixture(scope="session")
def pg(services_env, pg_admin):
    """The session's PostgreSQL database (dict of host, port, user, password, db)."""
    server = _server(services_env, "PG")
    with pg_admin.cursor() as cur:
        for db in (PG_DB, PG_EMPTY_DB):
            cur.execute(f'DROP DATABASE IF EXISTS "{db}" WITH (FORCE)')
            cur.execute(f'CREATE DATABASE "{db}" OWNER "{server["user"]}"')
    yield dict(server, db=PG_DB)
    with pg_admin.cursor() as cur:
        for db in (PG_DB, PG_EMPTY_DB):
            cur.execute(f'DROP DATABASE IF EXISTS "{db}" WITH (FORCE)')


@pytest.fixture(scope="session")
def pg_empty(pg):
    return dict(pg, db=PG_EMPTY_DB)


@pytest.fixture(scope="session")
def my(services_env, my_admin):
    """The session's MariaDB database."""
    server = _server(services_env, "MYSQL")
    with my_admin.cursor() as cur:
        for db in (MY_DB, MY_EMPTY_DB):
            cur.execute(f"DROP DATABASE IF EXISTS `{db}`")
            cur.execute(f"CREATE DATABASE `{db}` CHARACTER SET utf8mb4")
            for host in ("127.0.0.1", "localhost"):
                cur.execute(f"GRANT ALL PRIVILEGES ON `{db}`.* TO %s@%s", (server["user"], host))
    yield dict(server, db=MY_DB)
    with my_admin.cursor() as cur:
        for db in (MY_DB, MY_EMPTY_DB):
            cur.execute(f"DROP DATABASE IF EXISTS `{db}`")


@pytest.fixture(scope="session")
def my_empty(my):
    return dict(my, db=MY_EMPTY_DB)


@pytest.fixture
def pg_oracle(pg):
    """psycopg2 connections to the session's database (closed afterwards), in
    automatic-commit mode, so that their reads hold no locks."""
    import psycopg2

    conns = []

    def connect():
        c = psycopg2.connect(host=pg["host"], port=pg["port"], user=pg["user"], password=pg["password"],
                             dbname=pg["db"])
        c.autocommit = True
        conns.append(c)
        return c

    yield connect
    for c in conns:
        c.close()


@pytest.fixture
def my_oracle(my):
    """PyMySQL connections with dict rows to the session's database."""
    import pymysql
    import pymysql.cursors

    conns = []

    def connect():
        c = pymysql.connect(host=my["host"], port=my["port"], user=my["user"], password=my["password"],
                            database=my["db"], cursorclass=pymysql.cursors.DictCursor, autocommit=True)
        conns.append(c)
        return c

    yield connect
    for c in conns:
        c.close()


SETTING_NAMES = ("db_port", "db_user", "db_password", "db_host", "db_name")


@pytest.fixture
def dbconnect():
    """The dbconnect module; its settings are put back after the test."""
    from orvaneai import dbconnect as module

    saved = {k: getattr(module, k) for k in SETTING_NAMES}
    yield module
    for k, v in saved.items():
        setattr(module, k, v)


@pytest.fixture
def utils():
    from orvaneai import utils as module

    saved = {k: getattr(module, k) for k in SETTING_NAMES}
    yield module
    for k, v in saved.items():
        setattr(module, k, v)


@pytest.fixture
def use_pg(dbconnect, pg):
    dbconnect.set_database_config(pg["db"], pg["user"], pg["password"], pg["host"], pg["port"])
    return dbconnect


@pytest.fixture
def use_my(dbconnect, my):
    dbconnect.set_database_config(my["db"], my["user"], my["password"], my["host"], my["port"])
    return dbconnect


@pytest.fixture
def closed_port():
    """A loopback port where nothing listens."""
    import socket

    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


@pytest.fixture
def pg_rows_under_zone(dbconnect, pg, pg_oracle):
    """rows(sql, zone, fetch): the rows psycopg2 gives for sql under the
    session time zone `zone`, and the rows a dbconnect cursor gives under the
    same zone, read by fetch(cursor)."""

    def rows(sql, zone, fetch=lambda cur: cur.fetchall()):
        ref = pg_oracle().cursor()
        ref.execute(f"SET TIME ZONE '{zone}'")
        ref.execute(sql)
        expected = ref.fetchall()
        conn = dbconnect.get_pgdb_connection(pg["user"], pg["password"], pg["host"], pg["port"], pg["db"])
        try:
            cur = conn.cursor()
            cur.execute(f"SET TIME ZONE '{zone}'")
            cur.execute(sql)
            return expected, fetch(cur)
        finally:
            conn.close()

    return rows
