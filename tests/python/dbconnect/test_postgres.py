"""PostgreSQL: schema, single statements and connections, compared with psycopg2."""
import threading
import time

import pytest

from orvaneai.query_flow import custom_sql

TYPES_SQL = """
SELECT 7::int AS i, 9000000000::bigint AS big, 12.50::numeric(10,2) AS amount, 1.5::float8 AS f,
       'tëxt'::text AS t, true AS b, NULL::int AS nothing, DATE '2024-02-29' AS d,
       TIMESTAMP '2024-01-02 03:04:05.678' AS ts, TIMESTAMPTZ '2024-01-02 03:04:05+02' AS tstz,
       '\\x00ff'::bytea AS raw, '{"k": [1, 2]}'::jsonb AS j, INTERVAL '1 day 02:00:00' AS iv
"""


@pytest.fixture
def pg_tables(pg_oracle):
    c = pg_oracle()
    cur = c.cursor()
    cur.execute("""
        DROP TABLE IF EXISTS orders, "order items", other.orders CASCADE;
        DROP VIEW IF EXISTS big_orders;
        CREATE SCHEMA IF NOT EXISTS other;
        CREATE TABLE orders (id int PRIMARY KEY, amount numeric(10,2), note varchar(20));
        ALTER TABLE orders ADD COLUMN placed timestamp;
        CREATE TABLE "order items" (order_id int, qty smallint);
        CREATE TABLE other.orders (zzz text, aaa bytea);
        CREATE VIEW big_orders AS SELECT id, amount FROM orders WHERE amount > 100;
        INSERT INTO orders VALUES (1, 12.50, 'first', '2024-01-02 03:04:05'), (2, 250.00, NULL, NULL);
    """)
    yield c
    cur.execute('DROP TABLE IF EXISTS orders, "order items", other.orders CASCADE; DROP SCHEMA IF EXISTS other')


def _oracle_schema(conn):
    cur = conn.cursor()
    cur.execute("SELECT table_name FROM information_schema.tables WHERE table_schema = 'public'")
    out = {}
    for (name,) in cur.fetchall():
        cur.execute("SELECT column_name, data_type FROM information_schema.columns "
                    "WHERE table_schema = 'public' AND table_name = %s ORDER BY ordinal_position", (name,))
        out[name] = [{"name": n, "type": t} for n, t in cur.fetchall()]
    return out


def test_schema_of_public_in_column_order(use_pg, pg_tables):
    schema = use_pg.get_pgdb_schema()
    assert schema == _oracle_schema(pg_tables)
    assert list(schema) == list(_oracle_schema(pg_tables))
    assert schema["orders"] == [{"name": "id", "type": "integer"}, {"name": "amount", "type": "numeric"},
                                {"name": "note", "type": "character varying"},
                                {"name": "placed", "type": "timestamp without time zone"}]
    # the table of the same name in another schema adds nothing
    assert "zzz" not in [c["name"] for c in schema["orders"]]
    assert schema["order items"] == [{"name": "order_id", "type": "integer"},
                                     {"name": "qty", "type": "smallint"}]
    assert schema["big_orders"] == [{"name": "id", "type": "integer"}, {"name": "amount", "type": "numeric"}]


def test_schema_empty_and_unreachable(dbconnect, pg_empty, closed_port, capsys):
    dbconnect.set_database_config(pg_empty["db"], pg_empty["user"], pg_empty["password"], pg_empty["host"],
                                  pg_empty["port"])
    assert dbconnect.get_pgdb_schema() == {}
    assert capsys.readouterr().out == ""
    dbconnect.db_port = closed_port
    assert dbconnect.get_pgdb_schema() is None
    out = capsys.readouterr().out
    assert out.startswith("The error '") and out.endswith("' occurred\n")


@pytest.mark.parametrize("statement,rows", [
    ("   select 1  ", [(1,)]),
    ("WITH x AS (SELECT 2 AS v) SELECT v FROM x", [(2,)]),
    ("-- a comment first\nSELECT 3", [(3,)]),
    ("/* block */ SELECT id FROM orders ORDER BY id", [(1,), (2,)]),
    ("SELECT id FROM orders WHERE false", []),
    ("UPDATE orders SET note = note", None),
])
def test_statements_that_return_rows(use_pg, pg_tables, statement, rows):
    assert use_pg.execute_pgdb_query(statement) == rows


@pytest.mark.parametrize("statement,returned", [
    ("INSERT INTO orders (id, amount) VALUES (10, 1)", None),
    ("insert into orders (id, amount) values (10, 1) returning id", [(10,)]),
    ("WITH ins AS (INSERT INTO orders (id, amount) VALUES (10, 1) RETURNING id) SELECT id FROM ins", [(10,)]),
    ("-- add one\nINSERT INTO orders (id, amount) VALUES (10, 1)", None),
])
def test_data_changes_are_committed(use_pg, pg_tables, pg_oracle, statement, returned):
    assert use_pg.execute_pgdb_query(statement) == returned
    cur = pg_oracle().cursor()
    cur.execute("SELECT id, amount FROM orders WHERE id = 10")
    assert len(cur.fetchall()) == 1


def test_rows_are_the_objects_psycopg2_gives(use_pg, pg_oracle):
    cur = pg_oracle().cursor()
    cur.execute(TYPES_SQL)
    # bytea comes as bytes, where psycopg2 gives a memoryview of them
    expected = [tuple(bytes(v) if isinstance(v, memoryview) else v for v in row) for row in cur.fetchall()]
    got = use_pg.execute_pgdb_query(TYPES_SQL)
    assert got == expected
    assert [[type(v) for v in row] for row in got] == [[type(v) for v in row] for row in expected]


# Offsets that repeat and differ across rows, and a time zone whose offset
# changes within the result (summer and winter time).
ZONED_SQL = """
SELECT ts, ts::time with time zone AS tt, ts::date AS d FROM (VALUES
    (TIMESTAMPTZ '2024-01-02 03:04:05.5+05:30'), (TIMESTAMPTZ '2024-07-02 03:04:05-07'),
    (TIMESTAMPTZ '2024-01-03 00:00:00+05:30'), (NULL), (TIMESTAMPTZ '1000-01-01 00:00:00+00')) v(ts)
ORDER BY ts NULLS FIRST
"""


@pytest.mark.parametrize("zone", ["+05:30", "Europe/Berlin", "UTC"])
def test_zoned_values_match_psycopg2_on_an_open_connection(pg_rows_under_zone, zone):
    # read in pieces: the rows are converted when fetched
    expected, got = pg_rows_under_zone(ZONED_SQL, zone,
                                       lambda cur: [cur.fetchone()] + cur.fetchmany(2) + cur.fetchall())
    assert got == expected
    assert [[(type(v), v.utcoffset() if hasattr(v, "utcoffset") else None) for v in row] for row in got] == \
        [[(type(v), v.utcoffset() if hasattr(v, "utcoffset") else None) for v in row] for row in expected]


def test_failed_statement_prints_the_server_message(use_pg, pg_tables, pg_oracle, capsys):
    import psycopg2

    cur = pg_oracle().cursor()
    with pytest.raises(psycopg2.Error) as e:
        cur.execute("SELECT nope FROM orders")
    assert use_pg.execute_pgdb_query("SELECT nope FROM orders") is None
    assert capsys.readouterr().out == f"An error occurred while executing the query: {e.value}\n"
    assert use_pg.execute_pgdb_query(42) is None
    assert capsys.readouterr().out.startswith("An error occurred while executing the query: ")


def test_opener_failures(dbconnect, pg, closed_port, capsys):
    assert dbconnect.get_pgdb_connection(pg["user"], "wrong-password", pg["host"], pg["port"], pg["db"]) is None
    out = capsys.readouterr().out
    assert out.startswith("The error '") and "password authentication failed" in out
    assert "wrong-password" not in out
    assert dbconnect.get_pgdb_connection(pg["user"], pg["password"], "127.0.0.1", closed_port, pg["db"]) is None
    assert capsys.readouterr().out.startswith("The error '")
    dbconnect.set_database_config(pg["db"], pg["user"], pg["password"], "127.0.0.1", closed_port)
    assert dbconnect.execute_pgdb_query("select 1") is None
    assert capsys.readouterr().out.startswith("The error '")


def _connect(dbconnect, pg):
    return dbconnect.get_pgdb_connection(pg["user"], pg["password"], pg["host"], pg["port"], pg["db"])


def test_connection_cursor_like_psycopg2(dbconnect, pg, pg_tables, pg_oracle):
    conn = _connect(dbconnect, pg)
    ocur = pg_oracle().cursor()
    try:
        cur = conn.cursor()
        for c in (cur, ocur):
            c.execute("SELECT id, amount, note, placed FROM orders ORDER BY id")
        assert [d[:2] for d in cur.description] == [(d.name, d.type_code) for d in ocur.description]
        assert cur.rowcount == ocur.rowcount == 2
        assert cur.fetchone() == ocur.fetchone()
        assert cur.fetchall() == ocur.fetchall()
        assert cur.fetchone() is None and cur.fetchall() == []
        cur.execute("UPDATE orders SET note = 'x'")
        assert cur.description is None and cur.rowcount == 2
        with pytest.raises(custom_sql.ProgrammingError, match="no results to fetch"):
            cur.fetchall()
        cur.execute("SELECT id FROM orders ORDER BY id")
        assert list(cur) == [(1,), (2,)]
        dcur = conn.cursor(as_dict=True)
        dcur.execute("SELECT id, note FROM orders WHERE id = 2")
        assert dcur.fetchall() == [{"id": 2, "note": "x"}]
        with pytest.raises(custom_sql.ProgrammingError):
            cur.execute("SELECT nope")
        with pytest.raises(custom_sql.DatabaseError, match="aborted"):
            cur.execute("SELECT 1")
        conn.rollback()
        cur.execute("SELECT 1")
        assert cur.fetchall() == [(1,)]
    finally:
        conn.close()
    assert conn.closed
    with pytest.raises(custom_sql.InterfaceError):
        conn.cursor()


def test_commit_rollback_and_close(dbconnect, pg, pg_tables, pg_oracle):
    def ids():
        c = pg_oracle().cursor()
        c.execute("SELECT id FROM orders ORDER BY id")
        return [r[0] for r in c.fetchall()]

    conn = _connect(dbconnect, pg)
    cur = conn.cursor()
    cur.execute("INSERT INTO orders (id) VALUES (20)")
    assert ids() == [1, 2]
    conn.rollback()
    cur.execute("INSERT INTO orders (id) VALUES (21)")
    conn.commit()
    assert ids() == [1, 2, 21]
    cur.execute("INSERT INTO orders (id) VALUES (22)")
    conn.close()
    assert ids() == [1, 2, 21]
    with pytest.raises(custom_sql.InterfaceError):
        cur.execute("SELECT 1")
    # as a context manager the transaction commits, and the connection stays open
    conn = _connect(dbconnect, pg)
    with conn:
        with conn.cursor() as cur:
            cur.execute("INSERT INTO orders (id) VALUES (23)")
        assert cur.closed
    assert not conn.closed
    with pytest.raises(RuntimeError):
        with conn:
            conn.cursor().execute("INSERT INTO orders (id) VALUES (24)")
            raise RuntimeError
    conn.close()
    assert ids() == [1, 2, 21, 23]


def test_query_parameters_are_refused(dbconnect, pg):
    conn = _connect(dbconnect, pg)
    try:
        with pytest.raises(custom_sql.NotSupportedError):
            conn.cursor().execute("SELECT %s", (1,))
    finally:
        conn.close()


def test_waits_release_the_gil(use_pg):
    ticks = []
    done = threading.Event()

    def run():
        use_pg.execute_pgdb_query("SELECT pg_sleep(0.5)")
        done.set()

    t = threading.Thread(target=run)
    t.start()
    while not done.is_set():
        ticks.append(1)
        time.sleep(0.02)
    t.join()
    assert len(ticks) > 5


def test_another_thread_can_look_at_a_busy_connection(dbconnect, pg):
    conn = _connect(dbconnect, pg)
    done = threading.Event()

    def run():
        conn.cursor().execute("SELECT pg_sleep(0.5)")
        done.set()

    t = threading.Thread(target=run)
    t.start()
    looks = 0
    while not done.is_set():
        assert conn.closed is False
        looks += 1
        time.sleep(0.01)
    t.join()
    conn.close()
    assert looks > 5
