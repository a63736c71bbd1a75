"""PostgreSQL results large enough to be built while they arrive (several
batches of rows, handed between threads): the same objects as psycopg2, the
same errors, and a connection that stays usable."""
import os
import signal
import threading
import time
from decimal import Decimal

import pytest

from orvaneai.query_flow import custom_sql

ROWS = 3000  # several of the stream's batches

# Every column is NULL on some rows; offsets differ across rows and a zone
# changes its offset within the result.
WIDE_SQL = f"""
SELECT g AS id,
       CASE WHEN g % 7 = 0 THEN NULL ELSE 'näme ' || g END AS name,
       CASE WHEN g % 11 = 0 THEN NULL ELSE (g * 1.25)::numeric(12, 2) END AS amount,
       CASE WHEN g % 13 = 0 THEN NULL ELSE g * 2 ^ 40 END AS f,
       CASE WHEN g % 5 = 0 THEN NULL ELSE DATE '2020-01-01' + g END AS day,
       CASE WHEN g % 6 = 0 THEN NULL ELSE TIMESTAMP '2020-01-01' + g * INTERVAL '37 minutes' END AS ts,
       CASE WHEN g % 9 = 0 THEN NULL ELSE TIMESTAMPTZ '2024-01-01 00:00:00+00' + g * INTERVAL '3 hours' END AS tstz,
       CASE WHEN g % 4 = 0 THEN NULL ELSE (TIMESTAMPTZ '2024-03-01 10:00+05:30' + g * INTERVAL '1 minute')::timetz END AS tt,
       CASE WHEN g % 8 = 0 THEN NULL ELSE g % 2 = 0 END AS b,
       CASE WHEN g % 10 = 0 THEN NULL ELSE g * INTERVAL '1 hour 1 second' END AS iv,
       CASE WHEN g % 12 = 0 THEN NULL ELSE decode(lpad(to_hex(g), 8, '0'), 'hex') END AS raw,
       CASE WHEN g % 14 = 0 THEN NULL ELSE jsonb_build_object('g', g, 'l', jsonb_build_array(g, 'x')) END AS j,
       CASE WHEN g % 15 = 0 THEN NULL ELSE ARRAY[g, NULL, g + 1] END AS arr,
       CASE WHEN g % 16 = 0 THEN NULL ELSE ('item ' || g)::varchar(20) END AS v,
       (g::bigint * 1000000007) AS big
FROM generate_series(1, {ROWS}) g
ORDER BY g
"""


def _connect(dbconnect, pg):
    return dbconnect.get_pgdb_connection(pg["user"], pg["password"], pg["host"], pg["port"], pg["db"])


def _plain(rows):
    # psycopg2 gives bytea as a memoryview of the bytes this module gives
    return [tuple(bytes(v) if isinstance(v, memoryview) else v for v in row) for row in rows]


def _shape(rows):
    return [[(type(v), v.utcoffset() if hasattr(v, "utcoffset") else None) for v in row] for row in rows]


@pytest.mark.parametrize("zone", ["+05:30", "Europe/Berlin", "UTC"])
def test_large_results_match_psycopg2(dbconnect, pg, pg_oracle, zone):
    ref = pg_oracle().cursor()
    ref.execute(f"SET TIME ZONE '{zone}'")
    ref.execute(WIDE_SQL)
    expected = _plain(ref.fetchall())
    names = [d.name for d in ref.description]
    conn = _connect(dbconnect, pg)
    try:
        cur = conn.cursor()
        cur.execute(f"SET TIME ZONE '{zone}'")
        cur.execute(WIDE_SQL)
        assert cur.rowcount == ROWS
        assert [d[:2] for d in cur.description] == [(d.name, d.type_code) for d in ref.description]
        got = [cur.fetchone()] + cur.fetchmany(700) + cur.fetchall()
        assert cur.fetchone() is None and cur.fetchall() == []
        dcur = conn.cursor(as_dict=True)
        dcur.execute(WIDE_SQL)
        as_dicts = dcur.fetchall()
        # one row read, then closed: the rest go with the cursor
        cur.execute(WIDE_SQL)
        first = cur.fetchone()
        cur.close()
        with pytest.raises(custom_sql.InterfaceError):
            cur.fetchall()
    finally:
        conn.close()
    assert got == expected
    assert _shape(got) == _shape(expected)
    assert first == expected[0]
    assert as_dicts == [dict(zip(names, row)) for row in expected]


def test_execute_pgdb_query_gives_large_results_whole(use_pg, pg_oracle):
    ref = pg_oracle().cursor()
    ref.execute(WIDE_SQL)
    expected = _plain(ref.fetchall())
    got = use_pg.execute_pgdb_query(WIDE_SQL)
    assert got == expected and _shape(got) == _shape(expected)


# Fails on row `at`: inside the first batch, or after several batches have
# been built.
FAILING_SQL = "SELECT g, 'row ' || g, 1 / (g - {at}) FROM generate_series(1, 5000) g"


def test_errors_in_the_middle_of_a_result(dbconnect, pg, capsys):
    conn = _connect(dbconnect, pg)
    try:
        cur = conn.cursor()
        raised = []
        for at in (3, 4000):
            with pytest.raises(custom_sql.DatabaseError) as e:
                cur.execute(FAILING_SQL.format(at=at))
            raised.append((type(e.value), str(e.value)))
            with pytest.raises(custom_sql.ProgrammingError):
                cur.fetchall()  # nothing of the failed statement is kept
            conn.rollback()
            cur.execute("SELECT g FROM generate_series(1, 2000) g")
            assert cur.fetchall() == [(g,) for g in range(1, 2001)]
        assert raised[0] == raised[1]
        assert "division by zero" in raised[0][1]
    finally:
        conn.close()
    dbconnect.set_database_config(pg["db"], pg["user"], pg["password"], pg["host"], pg["port"])
    printed = []
    for at in (3, 4000):
        assert dbconnect.execute_pgdb_query(FAILING_SQL.format(at=at)) is None
        printed.append(capsys.readouterr().out)
    assert printed[0] == printed[1] == f"An error occurred while executing the query: {raised[0][1]}\n"


# Rows that arrive without a pause for seconds: the wait for input never
# times out, and a signal that lands while the reading thread is not waiting
# (or on another thread) interrupts no wait, so only the check made as each
# batch is handed on sees Ctrl-C.
STREAMING_SQL = "SELECT g, 'row ' || g FROM generate_series(1, 3000000) g"


@pytest.mark.parametrize("how", ["cursor", "execute_pgdb_query"])
def test_ctrl_c_stops_rows_that_keep_arriving(dbconnect, pg, how, capsys):
    dbconnect.set_database_config(pg["db"], pg["user"], pg["password"], pg["host"], pg["port"])
    conn = _connect(dbconnect, pg)
    timer = threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT))
    try:
        start = time.monotonic()
        timer.start()
        with pytest.raises(KeyboardInterrupt):
            if how == "cursor":
                conn.cursor().execute(STREAMING_SQL)
            else:
                dbconnect.execute_pgdb_query(STREAMING_SQL)
        # well before the 3 million rows could have arrived
        assert time.monotonic() - start < 1.0
        timer.join()
        assert capsys.readouterr().out == ""
        conn.rollback()
        cur = conn.cursor()
        cur.execute("SELECT g FROM generate_series(1, 1000) g")
        assert len(cur.fetchall()) == 1000
    finally:
        timer.cancel()
        conn.close()


@pytest.mark.parametrize("rows", [3, 1000])  # within one batch; several batches
@pytest.mark.parametrize("last, expected", [
    ("SELECT g, 'x' FROM generate_series(1, {n}) g", lambda n: [(g, "x") for g in range(1, n + 1)]),
    ("SELECT 1 WHERE false", lambda n: []),
])
def test_several_statements_in_one_text_give_the_last_ones_rows(dbconnect, pg, pg_oracle, rows, last,
                                                                 expected):
    text = f"SELECT g FROM generate_series(1, {rows}) g; " + last.format(n=rows)
    ref = pg_oracle().cursor()
    ref.execute(text)
    conn = _connect(dbconnect, pg)
    try:
        cur = conn.cursor()
        cur.execute(text)
        got, names = cur.fetchall(), [d[0] for d in cur.description]
    finally:
        conn.close()
    assert got == ref.fetchall() == expected(rows)
    assert names == [d.name for d in ref.description]
    assert cur.rowcount == len(got)


def test_a_text_ending_in_a_command_gives_no_rows(dbconnect, pg, pg_oracle):
    import psycopg2

    text = "SELECT g FROM generate_series(1, 1000) g; SET LOCAL work_mem = '8MB'"
    ref = pg_oracle().cursor()
    ref.execute(text)
    with pytest.raises(psycopg2.ProgrammingError):
        ref.fetchall()
    conn = _connect(dbconnect, pg)
    try:
        cur = conn.cursor()
        cur.execute(text)
        assert cur.description is ref.description is None
        with pytest.raises(custom_sql.ProgrammingError, match="no results to fetch"):
            cur.fetchall()
    finally:
        conn.close()


# Beyond 64-bit microseconds (about 292,000 years), and beyond timedelta.
@pytest.mark.parametrize("interval", ["300000 years 5 days 01:02:03.5", "-300000 years", "3000000 years"])
def test_huge_intervals_as_psycopg2_gives_them(dbconnect, pg, pg_oracle, interval):
    ref = pg_oracle().cursor()
    try:
        ref.execute(f"SELECT INTERVAL '{interval}'")
        expected = ref.fetchall()
    except OverflowError:
        expected = OverflowError
    conn = _connect(dbconnect, pg)
    try:
        cur = conn.cursor()
        if expected is OverflowError:
            with pytest.raises(OverflowError):
                cur.execute(f"SELECT INTERVAL '{interval}'")
        else:
            cur.execute(f"SELECT INTERVAL '{interval}'")
            assert cur.fetchall() == expected
    finally:
        conn.close()


# Values at the edges of what is parsed as rows arrive, and texts long enough
# to need more than one of a batch's text chunks (or a piece of their own).
EDGE_SQL = """
SELECT g,
       (ARRAY[-32768, 0, 32767])[g % 3 + 1]::int2 AS i2,
       (ARRAY[-2147483648, 2147483647])[g % 2 + 1]::int4 AS i4,
       (ARRAY[-9223372036854775808, 9223372036854775807, 0])[g % 3 + 1]::int8 AS i8,
       4294967295::oid AS o,
       (ARRAY['NaN', 'Infinity', '-Infinity', '0.000001', '-12345678901234567890.5'])[g % 5 + 1]::numeric AS n,
       (ARRAY['NaN', 'Infinity', '-Infinity', '-0', '1e-300'])[g % 5 + 1]::float8 AS f8,
       (ARRAY['NaN', '3.25'])[g % 2 + 1]::float4 AS f4,
       (ARRAY['infinity', '-infinity', '0001-01-01', '9999-12-31', '2000-02-29'])[g % 5 + 1]::date AS d,
       (ARRAY['infinity', '-infinity', '2020-01-01 00:00:00.000001', '1999-12-31 23:59:59.5'])[g % 4 + 1]::timestamp AS ts,
       (ARRAY['infinity', '1850-01-01 00:00:00+00', '2024-06-01 12:00:00.25+00'])[g % 3 + 1]::timestamptz AS tz,
       g % 3 = 0 AS b,
       (ARRAY['', 'x', 'é', '😀 ok'])[g % 4 + 1] AS t,
       'ab'::char(5) AS c5,
       'nm'::name AS nm,
       CASE WHEN g % 50 = 1 THEN repeat('é', 9000) WHEN g % 7 = 0 THEN NULL ELSE repeat(chr(97 + g % 26), 900 + g % 200) END AS long_text,
       CASE WHEN g % 500 = 2 THEN repeat('z', 70000) ELSE 'short ' || g END AS huge
FROM generate_series(1, {rows}) g
ORDER BY g
"""


@pytest.mark.parametrize("zone", ["Europe/Amsterdam", "+05:30"])
@pytest.mark.parametrize("rows", [3, 2000])  # within one batch; several batches
def test_edge_values_and_long_texts_match_psycopg2(pg_rows_under_zone, zone, rows):
    expected, got = pg_rows_under_zone(EDGE_SQL.format(rows=rows), zone)
    assert len(got) == rows
    # NaN is not equal to itself: compared by its text
    def comparable(rows):
        return [tuple(str(v) if isinstance(v, (float, Decimal)) and v != v else v for v in row) for row in rows]
    assert comparable(got) == comparable(expected)
    assert _shape(got) == _shape(expected)
