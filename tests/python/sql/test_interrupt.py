"""Ctrl-C stops a database wait, and the handle stays usable."""
import os
import signal
import threading
import time

import pytest

from orvaneai.query_flow import custom_sql


def _interrupt_soon():
    timer = threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT))
    timer.start()
    return timer


@pytest.mark.parametrize("engine", ["sqlite", "postgresql", "mysql"])
def test_ctrl_c_stops_a_running_statement(request, make_url, engine):
    if engine == "sqlite":
        db = custom_sql.CustomSQLDatabase.from_uri("sqlite://", statement_timeout_seconds=0)
        slow = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c"
    elif engine == "postgresql":
        db = custom_sql.CustomSQLDatabase.from_uri(make_url("postgresql", request.getfixturevalue("pg_server")))
        slow = "SELECT pg_sleep(10)"
    else:
        db = custom_sql.CustomSQLDatabase.from_uri(make_url("mysql", request.getfixturevalue("mysql_server")))
        slow = "SELECT BENCHMARK(10000000000, MD5('x'))"
    start = time.monotonic()
    timer = _interrupt_soon()
    with pytest.raises(KeyboardInterrupt):
        db.run(slow)
    timer.join()
    assert time.monotonic() - start < 3
    assert db.run("SELECT 1") == "[(1,)]"
