"""Connections to the throwaway servers of scripts/services.

The servers' addresses come from the ORVANE_TEST_* variables that
scripts/services writes to .services/env; a test that needs a server is
skipped when they are not set.
"""
import os

import pytest


def _server(prefix):
    env = os.environ
    keys = ("HOST", "PORT", "USER", "PASSWORD", "DB")
    if not all(env.get(f"ORVANE_TEST_{prefix}_{k}") for k in keys):
        pytest.skip(f"ORVANE_TEST_{prefix}_* not set (run scripts/services start)")
    host, port, user, password, db = (env[f"ORVANE_TEST_{prefix}_{k}"] for k in keys)
    return {"host": host, "port": int(port), "user": user, "password": password, "db": db}


@pytest.fixture(scope="session")
def pg_server():
    return _server("PG")


@pytest.fixture(scope="session")
def mysql_server():
    return _server("MYSQL")


@pytest.fixture(scope="session")
def make_url():
    """make_url(dialect, server, query="") -> a database URL."""
    return _url


@pytest.fixture(scope="session")
def odbc_string():
    """odbc_string(driver, server) -> a DSN-less ODBC connection string."""
    return _odbc_connection_string


def _url(dialect, s, query=""):
    from urllib.parse import quote

    u = f"{dialect}://{quote(s['user'], safe='')}:{quote(s['password'], safe='')}@{s['host']}:{s['port']}/{s['db']}"
    return u + (f"?{query}" if query else "")


def _odbc_connection_string(driver, s):
    return (f"Driver={{{driver}}};Server={s['host']};Port={s['port']};Database={s['db']};"
            f"Uid={s['user']};Pwd={s['password']};")
