"""The handle's guards that are not about data changes: result caps, NUL
bytes, COPY, warnings about powerful logins, session pinning, the schema
setting, when a failed call is retried, and where server notices go."""
import logging
import os
import threading

import pytest

from orvaneai.query_flow import custom_sql

LOGGER = "orvaneai.query_flow.custom_sql"
COUNT_TO = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < {n}) SELECT x FROM c"


@pytest.mark.parametrize("settings,sql,text", [
    ({}, COUNT_TO.format(n=3), "[(1,), (2,), (3,)]"),
    ({"max_result_rows": 3}, COUNT_TO.format(n=3), "[(1,), (2,), (3,)]"),
    ({"max_result_rows": 2}, COUNT_TO.format(n=3),
     "[(1,), (2,)]\n(result truncated: showing the first 2 rows; at most 2 rows are shown)"),
    # Whole rows only: "[(1,), (2,)" is 11 bytes, the third row would pass 12.
    ({"max_result_bytes": 12}, COUNT_TO.format(n=5),
     "[(1,), (2,)]\n(result truncated: showing the first 2 rows; the text is capped at 12 bytes)"),
    # A first row longer than the cap is cut on a character boundary.
    ({"max_result_bytes": 6}, "SELECT 'ééé'",
     "[('é...]\n(result truncated: showing part of the first row; the text is capped at 6 bytes)"),
])
def test_results_are_capped_and_the_text_says_so(settings, sql, text):
    db = custom_sql.CustomSQLDatabase.from_uri("sqlite://", **settings)
    assert db.run(sql) == text


def test_default_caps_hold_for_a_huge_result():
    db = custom_sql.CustomSQLDatabase.from_uri("sqlite://")
    text = db.run(COUNT_TO.format(n=2_000_000))
    body, note = text.rsplit("\n", 1)
    assert body.endswith(", (1000,)]")
    assert note == "(result truncated: showing the first 1000 rows; at most 1000 rows are shown)"
    wide = db.run("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 500) "
                  "SELECT x, printf('%.10000c', 'y') FROM c")
    assert len(wide.encode()) < 1_000_000 + 200
    assert wide.endswith("the text is capped at 1000000 bytes)")


@pytest.mark.parametrize("setting", ["max_result_rows", "max_result_bytes"])
def test_caps_must_be_positive(setting):
    with pytest.raises(ValueError, match=setting):
        custom_sql.CustomSQLDatabase.from_uri("sqlite://", **{setting: 0})


def test_text_with_a_nul_byte_is_refused_whole(tmp_path):
    db = custom_sql.CustomSQLDatabase.from_uri(f"sqlite:///{tmp_path}/n.db", read_only=False)
    db.run("CREATE TABLE t (a)")
    with pytest.raises(custom_sql.ProgrammingError, match="NUL byte"):
        db.run("INSERT INTO t VALUES (1)\x00; DROP TABLE t")
    assert db.run("SELECT count(*) FROM t") == "[(0,)]"


def test_sqlite_tokenizer_pointers_cannot_be_installed(tmp_path):
    """Replacing a tokenizer with a bad pointer made the next MATCH crash the
    host; run in a child process so that a crash is a failure, not the end
    of the test run."""
    import subprocess
    import sys
    import textwrap

    path = tmp_path / "fts.db"
    script = textwrap.dedent(f"""
        import sqlite3
        from orvaneai.query_flow import custom_sql
        conn = sqlite3.connect({str(path)!r})
        conn.execute("CREATE VIRTUAL TABLE notes USING fts3(body)")
        conn.execute("INSERT INTO notes VALUES ('a quiet note')")
        conn.commit()
        db = custom_sql.CustomSQLDatabase.from_uri("sqlite:///{path}")
        for sql in ("SELECT fts3_tokenizer('simple')", "SELECT fts3_tokenizer('simple', x'0100000000000000')"):
            try:
                print(db.run(sql))
            except custom_sql.DatabaseError as e:
                print("refused:", e)
        print(db.run("SELECT count(*) FROM notes WHERE notes MATCH 'quiet'"))
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    first, second, match = done.stdout.splitlines()
    assert first in ("[(None,)]", "") or first.startswith("refused:")
    assert second.startswith("refused:")
    assert match == "[(1,)]"


def _in_thread(fn, seconds):
    """fn's outcome, or a failure when it has not returned in time."""
    out = {}

    def target():
        try:
            out["value"] = fn()
        except BaseException as e:  # noqa: BLE001 - handed to the test
            out["error"] = e

    t = threading.Thread(target=target, daemon=True)
    t.start()
    t.join(seconds)
    assert not t.is_alive(), "the call did not return"
    return out


@pytest.mark.parametrize("statement", ["COPY (SELECT 1) TO STDOUT", "COPY (SELECT 1) TO STDOUT (FORMAT binary)"])
def test_postgresql_copy_is_refused_and_the_handle_recovers(pg_server, make_url, statement):
    db = custom_sql.CustomSQLDatabase.from_uri(make_url("postgresql", pg_server))
    out = _in_thread(lambda: db.run(statement), 10)
    assert isinstance(out.get("error"), custom_sql.NotSupportedError)
    assert "COPY is not allowed" in str(out["error"])
    assert db.run("SELECT 1") == "[(1,)]"


@pytest.mark.parametrize("engine,privilege", [("PG", "pg_read_server_files"), ("MYSQL", "FILE")])
def test_a_login_with_file_rights_is_warned_about(request, make_url, caplog, engine, privilege):
    server = request.getfixturevalue("pg_server" if engine == "PG" else "mysql_server")
    user = os.environ.get(f"ORVANE_TEST_{engine}_FILES_USER")
    if not user:
        pytest.skip("no login with file rights (scripts/services start creates one)")
    dialect = "postgresql" if engine == "PG" else "mysql"
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        custom_sql.CustomSQLDatabase.from_uri(make_url(dialect, server))
        assert not [r for r in caplog.records if r.name == LOGGER]
        custom_sql.CustomSQLDatabase.from_uri(make_url(dialect, {**server, "user": user}))
    warnings = [r for r in caplog.records if r.name == LOGGER]
    assert len(warnings) == 1 and warnings[0].levelno == logging.WARNING
    assert privilege in warnings[0].getMessage() and user in warnings[0].getMessage()


def _pg_admin(s):
    import psycopg2

    c = psycopg2.connect(host=s["host"], port=s["port"], user=s["user"], password=s["password"], dbname=s["db"])
    c.autocommit = True
    return c


def test_postgresql_json_integers_beyond_64_bits_signed_stay_exact(pg_server, make_url):
    db = custom_sql.CustomSQLDatabase.from_uri(make_url("postgresql", pg_server))
    text = db.run("SELECT '18446744073709551615'::jsonb, '{\"a\": [9223372036854775808, -1]}'::json, "
                  "'9223372036854775807'::jsonb")
    assert text == ("[(Decimal('18446744073709551615'), {'a': [Decimal('9223372036854775808'), -1]}, "
                    "9223372036854775807)]")


def test_postgresql_session_pins_date_and_interval_styles(pg_server, make_url):
    admin = _pg_admin(pg_server)
    cur = admin.cursor()
    cur.execute("ALTER ROLE CURRENT_USER SET DateStyle = 'SQL, DMY'")
    cur.execute("ALTER ROLE CURRENT_USER SET IntervalStyle = 'sql_standard'")
    try:
        db = custom_sql.CustomSQLDatabase.from_uri(make_url("postgresql", pg_server))
        assert db.run("SELECT DATE '2024-01-31', TIMESTAMP '2024-01-31 10:00', INTERVAL '1 day 2 hours'") == (
            "[(datetime.date(2024, 1, 31), datetime.datetime(2024, 1, 31, 10, 0), "
            "datetime.timedelta(days=1, seconds=7200))]")
    finally:
        cur.execute("ALTER ROLE CURRENT_USER RESET DateStyle")
        cur.execute("ALTER ROLE CURRENT_USER RESET IntervalStyle")
        admin.close()


def test_postgresql_schema_setting_sets_the_search_path(pg_server, make_url):
    admin = _pg_admin(pg_server)
    cur = admin.cursor()
    cur.execute('DROP SCHEMA IF EXISTS "other schema" CASCADE')
    cur.execute('CREATE SCHEMA "other schema"')
    cur.execute('CREATE TABLE "other schema".only_here (a int)')
    cur.execute('INSERT INTO "other schema".only_here VALUES (7)')
    try:
        db = custom_sql.CustomSQLDatabase.from_uri(make_url("postgresql", pg_server), schema="other schema")
        assert db.get_usable_table_names() == ["only_here"]
        assert db.run("SELECT a FROM only_here") == "[(7,)]"
        # The rollback after each call undoes a SET, so the path holds.
        db.run("SET search_path = public")
        assert db.run("SELECT a FROM only_here") == "[(7,)]"
    finally:
        cur.execute('DROP SCHEMA "other schema" CASCADE')
        admin.close()


def test_mysql_schema_setting_sets_the_default_database(mysql_server, make_url):
    import pymysql

    other = os.environ.get("ORVANE_TEST_MYSQL_OTHER_DB")
    if not other:
        pytest.skip("no second MariaDB database (scripts/services start creates one)")
    s = mysql_server
    admin = pymysql.connect(host=s["host"], port=s["port"], user=s["user"], password=s["password"],
                            database=other, autocommit=True)
    cur = admin.cursor()
    cur.execute("DROP TABLE IF EXISTS only_here")
    cur.execute("CREATE TABLE only_here (a int)")
    cur.execute("INSERT INTO only_here VALUES (7)")
    try:
        db = custom_sql.CustomSQLDatabase.from_uri(make_url("mysql", s), schema=other)
        assert db.get_usable_table_names() == ["only_here"]
        # Every call ends with a reset of the session: the default database
        # must outlive it.
        for _ in range(3):
            assert db.run("SELECT a, DATABASE() FROM only_here") == f"[(7, '{other}')]"
    finally:
        cur.execute("DROP TABLE only_here")
        admin.close()


def test_a_writable_handle_does_not_run_a_failed_write_twice(pg_server, make_url):
    admin = _pg_admin(pg_server)
    cur = admin.cursor()
    cur.execute("DROP TABLE IF EXISTS written_once")
    cur.execute("CREATE TABLE written_once (a int)")
    try:
        db = custom_sql.CustomSQLDatabase.from_uri(make_url("postgresql", pg_server), read_only=False,
                                                   single_statement=False, reconnect=True)
        # The write commits, then the connection breaks.
        with pytest.raises(custom_sql.OperationalError):
            db.run("INSERT INTO written_once VALUES (1); COMMIT; SELECT pg_terminate_backend(pg_backend_pid())")
        cur.execute("SELECT count(*) FROM written_once")
        assert cur.fetchone()[0] == 1
        assert db.run("SELECT count(*) FROM written_once") == "[(1,)]"  # and it reconnects
    finally:
        cur.execute("DROP TABLE written_once")
        admin.close()


def test_a_read_only_handle_retries_on_a_new_connection(pg_server, make_url):
    admin = _pg_admin(pg_server)
    cur = admin.cursor()
    db = custom_sql.CustomSQLDatabase.from_uri(make_url("postgresql", pg_server))
    pid = db.run("SELECT pg_backend_pid()")
    cur.execute(f"SELECT pg_terminate_backend({pid[2:-3]})")
    assert db.run("SELECT 1") == "[(1,)]"
    admin.close()


def test_postgresql_notices_go_to_the_log(pg_server, make_url, caplog):
    db = custom_sql.CustomSQLDatabase.from_uri(make_url("postgresql", pg_server))
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        db.run("DO $$ BEGIN RAISE NOTICE 'a notice for the log'; END $$")
    assert [r.levelno for r in caplog.records if "a notice for the log" in r.getMessage()] == [logging.DEBUG]
