"""run() prints rows exactly as the engines' usual Python drivers do."""
import sqlite3
from urllib.parse import quote

import pytest

from orvaneai.query_flow import custom_sql

PG_TABLE = """
CREATE TABLE IF NOT EXISTS row_types (
  id integer PRIMARY KEY, i8 bigint, t text, n numeric(10, 2), n2 numeric, d date,
  ts timestamp, tstz timestamptz, b boolean, f8 double precision, f4 real, by bytea,
  tm time, iv interval, j jsonb, vc varchar(20), ch char(3))
"""
PG_ROWS = [
    (1, 9223372036854775807, "it's", "10.50", "0.0000001", "2024-01-31", "2024-01-31 10:20:30.123456",
     "2024-01-31 10:20:30+00", True, 0.1, 1.1, b"\x00'\"\\\xff", "10:20:30", "1 day 02:03:04.5",
     '{"a": [1, 2.5, null], "b": "x"}', 'say "hi"', "ab"),
    (2, -1, 'both \' and " \\ \n\t\x01 é 😀', "-0.00", "123456789012345678901234567890", "0001-01-01",
     "9999-12-31 23:59:59", "2024-06-01 12:00:00+05:30", False, 1e16, -0.0, b"", "00:00:00",
     "-3 days 04:00:00", "[]", "", "x"),
    (3, None, None, None, None, None, None, None, None, None, None, None, None, None, None, None, None),
    (4, 0, "\u00a0\u200b\u2028 tab\there", "1E+5", "NaN", "2000-02-29", "2000-02-29 00:00:00",
     "1999-12-31 23:59:59.5-08", True, 1.5e-7, 3.4e38, b"abc\n", "23:59:59.999999", "1 year 2 mons",
     '{"k": true}', "ü", "   "),
]

QUERIES = [
    "SELECT * FROM row_types ORDER BY id",
    "SELECT 1",
    "SELECT 'x'",
    "SELECT NULL",
    "SELECT 1.0::float8 / 3, 2::numeric / 3, 1e300::float8 * 10",
    "SELECT * FROM row_types WHERE id < 0",
    "SELECT 'a' AS x, 2 AS x",
]


@pytest.fixture(scope="module")
def pg(pg_server):
    psycopg2 = pytest.importorskip("psycopg2")
    conn = psycopg2.connect(host=pg_server["host"], port=pg_server["port"], user=pg_server["user"],
                            password=pg_server["password"], dbname=pg_server["db"])
    conn.autocommit = True
    cur = conn.cursor()
    cur.execute("DROP TABLE IF EXISTS row_types")
    cur.execute(PG_TABLE)
    cur.executemany("INSERT INTO row_types VALUES (" + ", ".join(["%s"] * 17) + ")", PG_ROWS)
    yield conn
    conn.close()


def _pg_oracle(conn, sql, include_columns=False):
    cur = conn.cursor()
    cur.execute(sql)
    rows = cur.fetchall()
    # The driver hands bytea out as memoryview, whose text is an address;
    # the handle prints the bytes themselves.
    rows = [tuple(bytes(v) if isinstance(v, memoryview) else v for v in r) for r in rows]
    if include_columns:
        names = [d[0] for d in cur.description]
        rows = [dict(zip(names, r)) for r in rows]
    return str(rows) if rows else ""


@pytest.mark.parametrize("sql", QUERIES)
def test_postgresql_matches_psycopg2(pg, pg_server, make_url, sql):
    db = custom_sql.CustomSQLDatabase.from_uri(make_url("postgresql+psycopg2", pg_server))
    assert db.dialect == "postgresql"
    assert db.run(sql) == _pg_oracle(pg, sql)


def test_postgresql_include_columns_and_fetch_one(pg, pg_server, make_url):
    db = custom_sql.CustomSQLDatabase.from_uri(make_url("postgresql", pg_server))
    sql = "SELECT id, t, n FROM row_types ORDER BY id"
    assert db.run(sql, include_columns=True) == _pg_oracle(pg, sql, include_columns=True)
    assert db.run(sql, fetch="one") == str([_first(pg, sql)])


def _first(conn, sql):
    cur = conn.cursor()
    cur.execute(sql)
    return cur.fetchone()


MYSQL_TABLE = """
CREATE TABLE IF NOT EXISTS row_types (
  id int PRIMARY KEY, i8 bigint, t text, n decimal(10, 2), d date, dt datetime(6), ts timestamp NULL,
  b tinyint(1), f8 double, f4 float, bl blob, tm time(6), vb varbinary(10), bt bit(4), y year,
  j json, vc varchar(20) CHARACTER SET utf8mb4)
"""
MYSQL_ROWS = [
    (1, 9223372036854775807, "it's", "10.50", "2024-01-31", "2024-01-31 10:20:30.123456",
     "2024-01-31 10:20:30", 1, 0.1, 1.1, b"\x00'\"\\\xff", "10:20:30.5", b"ab", 5, 2024,
     '{"a": 1}', 'say "hi"'),
    (2, -1, 'both \' and " \\ \n\t\x01 é 😀', "-0.50", "1000-01-01", "9999-12-31 23:59:59",
     None, 0, 1e16, -0.0, b"", "-838:59:59", b"", 0, 1901, "[]", ""),
    (3, None, None, None, None, None, None, None, None, None, None, None, None, None, None, None, None),
]


@pytest.fixture(scope="module")
def my(mysql_server):
    pymysql = pytest.importorskip("pymysql")
    conn = pymysql.connect(host=mysql_server["host"], port=mysql_server["port"], user=mysql_server["user"],
                           password=mysql_server["password"], database=mysql_server["db"],
                           charset="utf8mb4", autocommit=True)
    cur = conn.cursor()
    cur.execute("DROP TABLE IF EXISTS row_types")
    cur.execute(MYSQL_TABLE)
    cur.executemany("INSERT INTO row_types VALUES (" + ", ".join(["%s"] * 17) + ")", MYSQL_ROWS)
    yield conn
    conn.close()


@pytest.mark.parametrize("sql", [
    "SELECT * FROM row_types ORDER BY id",
    "SELECT 1",
    "SELECT NULL, 'x', 2.50, 1e300 * 10 IS NULL",
    "SELECT * FROM row_types WHERE id < 0",
    "SELECT CAST(1 AS DECIMAL(5, 3)) / 3, 7 DIV 2, CAST('2024-01-01' AS DATE)",
])
def test_mysql_matches_pymysql(my, mysql_server, make_url, sql):
    db = custom_sql.CustomSQLDatabase.from_uri(make_url("mysql+pymysql", mysql_server))
    assert db.dialect == "mysql"
    cur = my.cursor()
    cur.execute(sql)
    rows = list(cur.fetchall())
    assert db.run(sql) == (str(rows) if rows else "")


ODBC_CASES = [
    ("PostgreSQL Unicode", "pg", "SELECT id, i8, t, n, n2, d, ts, b, f8, f4, tm, vc, ch FROM row_types ORDER BY id"),
    ("SQL Server", "pg", "SELECT id, t, n, d, ts FROM row_types ORDER BY id"),
    ("MariaDB Unicode", "my", "SELECT id, i8, t, n, d, dt, f8, f4, bl, vb, vc FROM row_types ORDER BY id"),
]


@pytest.mark.parametrize("driver,engine,sql", ODBC_CASES)
def test_odbc_matches_pyodbc(request, make_url, odbc_string, driver, engine, sql):
    pyodbc = pytest.importorskip("pyodbc")
    request.getfixturevalue("pg" if engine == "pg" else "my")
    server = request.getfixturevalue("pg_server" if engine == "pg" else "mysql_server")
    conn = pyodbc.connect(odbc_string(driver, server), autocommit=True)
    rows = conn.cursor().execute(sql).fetchall()
    expected = str([tuple(r) for r in rows]) if rows else ""
    db = custom_sql.CustomSQLDatabase.from_uri(make_url("mssql+pyodbc", server, "driver=" + quote(driver)))
    assert db.dialect == "mssql"
    assert db.run(sql) == expected


SQLITE_ROWS = [
    (1, "it's", 10.5, b"\x00\xff'", None),
    (2, 'both \' and " \\ \n\t\x01 é 😀', 1e16, b"", 9223372036854775807),
    (3, "", -0.0, b"x", -1),
]


@pytest.mark.parametrize("sql", [
    "SELECT * FROM t ORDER BY id",
    "SELECT 1",
    "SELECT 0.1 + 0.2, 1e-7, 2.0, NULL",
    "SELECT * FROM t WHERE id < 0",
])
def test_sqlite_matches_sqlite3(tmp_path, sql):
    path = tmp_path / "rows.db"
    conn = sqlite3.connect(path)
    conn.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT, r REAL, b BLOB, i INTEGER)")
    conn.executemany("INSERT INTO t VALUES (?, ?, ?, ?, ?)", SQLITE_ROWS)
    conn.commit()
    rows = conn.execute(sql).fetchall()
    conn.close()
    db = custom_sql.CustomSQLDatabase.from_uri(f"sqlite:///{path}")
    assert db.dialect == "sqlite"
    assert db.run(sql) == (str(rows) if rows else "")
