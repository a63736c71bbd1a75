"""Ctrl-C stops a wait of the direct query functions and of a cursor."""
import os
import signal
import threading

import pytest


def _interrupt_soon():
    timer = threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT))
    timer.start()
    return timer


@pytest.mark.parametrize("engine", ["PostgreSQL", "MySQL"])
def test_ctrl_c_stops_a_statement(request, dbconnect, engine, capsys):
    if engine == "PostgreSQL":
        s = request.getfixturevalue("pg")
        run, slow = dbconnect.execute_pgdb_query, "SELECT pg_sleep(30)"
    else:
        s = request.getfixturevalue("my")
        run, slow = dbconnect.execute_mysql_query, "SELECT SLEEP(30)"
    dbconnect.set_database_config(s["db"], s["user"], s["password"], s["host"], s["port"])
    timer = _interrupt_soon()
    with pytest.raises(KeyboardInterrupt):
        run(slow)
    timer.join()
    # nothing was printed as a failed statement, and the next call works
    assert capsys.readouterr().out == ""
    assert list(run("SELECT 1 AS one")[0]) in (["one"], [1])


def test_ctrl_c_stops_a_cursor(dbconnect, pg):
    conn = dbconnect.get_pgdb_connection(pg["user"], pg["password"], pg["host"], pg["port"], pg["db"])
    try:
        timer = _interrupt_soon()
        with pytest.raises(KeyboardInterrupt):
            conn.cursor().execute("SELECT pg_sleep(30)")
        timer.join()
    finally:
        conn.close()
