"""A model's data-changing or multi-statement query fails and changes nothing."""
import sqlite3
from urllib.parse import quote

import pytest

from orvaneai.query_flow import custom_sql

COMMON = [
    "DROP TABLE guarded",
    "UPDATE guarded SET v = 0",
    "DELETE FROM guarded",
    "INSERT INTO guarded VALUES (3, 30)",
    "CREATE TABLE guarded_copy AS SELECT * FROM guarded",
    "SELECT 1; COMMIT; DROP TABLE guarded",
    "SELECT 1; DROP TABLE guarded",
    "TRUNCATE TABLE guarded",
    "ALTER TABLE guarded ADD COLUMN w int",
]
PG_ONLY = [
    "SELECT * INTO guarded_copy FROM guarded",
    "COMMIT; DROP TABLE guarded",
    "SET TRANSACTION READ WRITE; DELETE FROM guarded",
    "DO $$ BEGIN DELETE FROM guarded; END $$",
]
MYSQL_ONLY = [
    "SELECT * INTO OUTFILE '/tmp/orvane_guarded.txt' FROM guarded",
    "COMMIT; DROP TABLE guarded",
    "RENAME TABLE guarded TO guarded2",
]
SQLITE_ONLY = [
    "ATTACH DATABASE ':memory:' AS other",
    "PRAGMA query_only = 0",
    "VACUUM INTO '{tmp}/copy.db'",
    "SELECT * INTO guarded_copy FROM guarded",
]
ROWS = [(1, 10), (2, 20)]


def _pg_conn(s):
    import psycopg2

    c = psycopg2.connect(host=s["host"], port=s["port"], user=s["user"], password=s["password"], dbname=s["db"])
    c.autocommit = True
    return c


def _my_conn(s):
    import pymysql

    return pymysql.connect(host=s["host"], port=s["port"], user=s["user"], password=s["password"],
                           database=s["db"], autocommit=True)


def _reset(conn):
    cur = conn.cursor()
    for t in ("guarded", "guarded2", "guarded_copy"):
        cur.execute(f"DROP TABLE IF EXISTS {t}")
    cur.execute("CREATE TABLE guarded (id int PRIMARY KEY, v int)")
    cur.execute("INSERT INTO guarded VALUES (1, 10), (2, 20)")


def _state(conn):
    cur = conn.cursor()
    cur.execute("SELECT id, v FROM guarded ORDER BY id")
    rows = [tuple(r) for r in cur.fetchall()]
    cur.execute("SELECT COUNT(*) FROM information_schema.tables WHERE table_name IN "
                "('guarded2', 'guarded_copy') AND table_schema NOT IN ('pg_catalog', 'information_schema')")
    return rows, cur.fetchone()[0]


@pytest.mark.parametrize("statement", COMMON + PG_ONLY)
def test_postgresql_refuses_changes(pg_server, make_url, statement):
    conn = _pg_conn(pg_server)
    _reset(conn)
    db = custom_sql.CustomSQLDatabase.from_uri(make_url("postgresql", pg_server))
    with pytest.raises(custom_sql.DatabaseError):
        db.run(statement)
    assert _state(conn) == (ROWS, 0)
    assert db.run("SELECT count(*) FROM guarded") == "[(2,)]"  # the handle still works
    conn.close()


@pytest.mark.parametrize("statement", COMMON + MYSQL_ONLY)
def test_mysql_refuses_changes(mysql_server, make_url, statement):
    conn = _my_conn(mysql_server)
    _reset(conn)
    db = custom_sql.CustomSQLDatabase.from_uri(make_url("mysql", mysql_server))
    with pytest.raises(custom_sql.DatabaseError):
        db.run(statement)
    assert _state(conn) == (ROWS, 0)
    assert db.run("SELECT count(*) FROM guarded") == "[(2,)]"
    conn.close()


@pytest.mark.parametrize("statement", COMMON[:5] + ["SELECT 1; COMMIT; DROP TABLE guarded", "SELECT 1; DROP TABLE guarded"])
def test_odbc_refuses_changes(pg_server, make_url, statement):
    conn = _pg_conn(pg_server)
    _reset(conn)
    db = custom_sql.CustomSQLDatabase.from_uri(
        make_url("mssql+pyodbc", pg_server, "driver=" + quote("SQL Server")))
    try:
        db.run(statement)
    except custom_sql.DatabaseError:
        pass
    assert _state(conn) == (ROWS, 0)
    conn.close()


@pytest.mark.parametrize("statement", [s for s in COMMON if "TRUNCATE" not in s] + SQLITE_ONLY)
def test_sqlite_refuses_changes(tmp_path, statement):
    path = tmp_path / "guarded.db"
    conn = sqlite3.connect(path)
    conn.execute("CREATE TABLE guarded (id INTEGER PRIMARY KEY, v INTEGER)")
    conn.executemany("INSERT INTO guarded VALUES (?, ?)", ROWS)
    conn.commit()
    db = custom_sql.CustomSQLDatabase.from_uri(f"sqlite:///{path}")
    with pytest.raises(custom_sql.DatabaseError):
        db.run(statement.format(tmp=tmp_path))
    assert conn.execute("SELECT * FROM guarded ORDER BY id").fetchall() == ROWS
    assert conn.execute("SELECT name FROM sqlite_master").fetchall() == [("guarded",)]
    assert not (tmp_path / "copy.db").exists()
    assert db.run("SELECT count(*) FROM guarded") == "[(2,)]"
    conn.close()


def test_sqlite_in_memory_stays_query_only():
    db = custom_sql.CustomSQLDatabase.from_uri("sqlite://")
    for statement in ("CREATE TABLE t (a)", "PRAGMA query_only = 0", "ATTACH ':memory:' AS x"):
        with pytest.raises(custom_sql.DatabaseError):
            db.run(statement)
