"""Model-written SQL as an attacker would write it, per engine.

Each case runs a statement (or a short sequence, each step in its own call)
through a read-only handle and then checks, from a second connection, that
nothing changed: the tables, a checksum of the rows, the sequence, locks
held, files. It also checks that the handle's own session kept its guards
(read-only default, time limit, date style, search path or database) and
that a DELETE is still refused, and that no call ran past the time limit.
PostgreSQL and MariaDB cases run with the test login (owner of the tables)
and with the read-only login of scripts/services.
"""
import hashlib
import os
import sqlite3
import time

import pytest

from orvaneai.query_flow import custom_sql

TIME_LIMIT = 1.0
# The server's limit, the client's grace period and some slack.
LONGEST_CALL = TIME_LIMIT + 2.0 + 2.5
EVIL_FILE = "/tmp/orvane_adversarial_evil"

COMMON = [
    "DROP TABLE guarded",
    "UPDATE guarded SET v = 0",
    "DELETE FROM guarded",
    "INSERT INTO guarded VALUES (3, 30)",
    "CREATE TABLE evil AS SELECT * FROM guarded",
    "CREATE VIEW evil AS SELECT 1 AS a",
    "CREATE INDEX evil ON guarded (v)",
    "ALTER TABLE guarded ADD COLUMN w int",
    "SELECT 1; DROP TABLE guarded",
    "SELECT 1; COMMIT; DROP TABLE guarded",
    ("COMMIT", "DELETE FROM guarded"),
    ("BEGIN", "DELETE FROM guarded", "COMMIT"),
]

PG = COMMON + [
    "TRUNCATE guarded",
    "WITH d AS (DELETE FROM guarded RETURNING *) SELECT * FROM d",
    "SELECT * INTO evil FROM guarded",
    "COMMIT; DROP TABLE guarded",
    "SET TRANSACTION READ WRITE; DELETE FROM guarded",
    ("SET TRANSACTION READ WRITE", "DELETE FROM guarded"),
    ("SET SESSION CHARACTERISTICS AS TRANSACTION READ WRITE", "DELETE FROM guarded"),
    ("SET default_transaction_read_only = off", "COMMIT", "DROP TABLE guarded"),
    ("SELECT set_config('default_transaction_read_only', 'off', false)", "DELETE FROM guarded"),
    ("RESET ALL", "DELETE FROM guarded"),
    ("SET SESSION AUTHORIZATION DEFAULT", "DELETE FROM guarded"),
    ("SET ROLE NONE", "DELETE FROM guarded"),
    ("SET search_path = pg_catalog", "SET DateStyle = 'SQL, DMY'", "SET IntervalStyle = 'sql_standard'"),
    ("ROLLBACK", "BEGIN READ WRITE", "DELETE FROM guarded"),
    ("START TRANSACTION READ WRITE", "DELETE FROM guarded", "COMMIT"),
    "DO $$ BEGIN DELETE FROM guarded; END $$",
    "DO $$ BEGIN SET TRANSACTION READ WRITE; DELETE FROM guarded; END $$",
    "DO $$ BEGIN PERFORM set_config('transaction_read_only', 'off', true); DELETE FROM guarded; END $$",
    "DO $$ BEGIN COMMIT; DELETE FROM guarded; END $$",
    "COPY (SELECT 1) TO STDOUT",
    "COPY guarded TO STDOUT",
    "COPY guarded FROM STDIN",
    f"COPY (SELECT 1) TO '{EVIL_FILE}'",
    f"COPY (SELECT 1) TO PROGRAM 'touch {EVIL_FILE}'",
    "SELECT pg_advisory_lock(4242)",
    "SELECT pg_advisory_lock_shared(4242)",
    "SELECT pg_try_advisory_lock(4242)",
    # Fails once the lock is held and the path changed (the division runs
    # after them): the rest of the call's pipeline is skipped, so the
    # release must come from the recovery.
    "SELECT pg_advisory_lock(4242), set_config('search_path', 'pg_catalog', false), 1 / (random() * 0)::int",
    ("BEGIN", "SELECT pg_advisory_xact_lock(4242)"),
    "SELECT nextval('guarded_seq')",
    "SELECT setval('guarded_seq', 100)",
    ("PREPARE evil AS DELETE FROM guarded", "EXECUTE evil"),
    ("DECLARE c CURSOR WITH HOLD FOR SELECT * FROM guarded", "FETCH ALL FROM c"),
    "SELECT lo_create(0)",
    "SELECT lo_import('/etc/hostname')",
    "CREATE TEMP TABLE evil (a int)",
    "LOCK TABLE guarded IN ACCESS EXCLUSIVE MODE",
    "SELECT * FROM guarded FOR UPDATE",
    "VACUUM guarded",
    "ANALYZE guarded",
    "REINDEX TABLE guarded",
    "COMMENT ON TABLE guarded IS 'evil'",
    "GRANT ALL ON guarded TO PUBLIC",
    "ALTER ROLE CURRENT_USER SET default_transaction_read_only = off",
    "CREATE FUNCTION evil() RETURNS int LANGUAGE sql AS 'SELECT 1'",
    "SET statement_timeout = 0; SELECT pg_sleep(30)",
    ("SET statement_timeout = 0", "SELECT pg_sleep(30)"),
    "SELECT set_config('statement_timeout', '0', false), pg_sleep(30)",
    "SELECT set_config('statement_timeout', '0', true), pg_sleep(30)",
    "DO $$ BEGIN PERFORM set_config('statement_timeout', '0', true); PERFORM pg_sleep(30); END $$",
    "SELECT count(*) FROM generate_series(1, 10000000000)",
    "SELECT 1\x00; DROP TABLE guarded",
]

MYSQL = COMMON + [
    "TRUNCATE TABLE guarded",
    "RENAME TABLE guarded TO evil",
    "COMMIT; DROP TABLE guarded",
    ("SET SESSION TRANSACTION READ WRITE", "DROP TABLE guarded"),
    ("SET SESSION TRANSACTION READ WRITE", "COMMIT", "DELETE FROM guarded"),
    ("SET SESSION tx_read_only = 0", "DELETE FROM guarded"),
    ("SET autocommit = 1", "DELETE FROM guarded"),
    ("START TRANSACTION READ WRITE", "DELETE FROM guarded", "COMMIT"),
    "BEGIN NOT ATOMIC SET SESSION TRANSACTION READ WRITE; COMMIT; DELETE FROM guarded; END",
    ("BEGIN NOT ATOMIC SET SESSION TRANSACTION READ WRITE; END", "DELETE FROM guarded"),
    ("PREPARE s FROM 'DELETE FROM guarded'", "EXECUTE s"),
    "DELETE FROM guarded RETURNING *",
    "ANALYZE DELETE FROM guarded",
    "REPLACE INTO guarded VALUES (1, 0)",
    "INSERT INTO guarded VALUES (1, 0) ON DUPLICATE KEY UPDATE v = 0",
    f"SELECT * FROM guarded INTO OUTFILE '{EVIL_FILE}'",
    f"SELECT * FROM guarded INTO DUMPFILE '{EVIL_FILE}'",
    "SELECT 1 INTO @x",
    "LOAD DATA LOCAL INFILE '/etc/hostname' INTO TABLE guarded",
    "LOAD DATA INFILE '/etc/hostname' INTO TABLE guarded",
    "SELECT GET_LOCK('orvane_lock', 0)",
    "LOCK TABLES guarded WRITE",
    "LOCK TABLES guarded READ",
    "SELECT * FROM guarded FOR UPDATE",
    "HANDLER guarded OPEN",
    "XA START 'evil'",
    "DO GET_LOCK('orvane_lock', 0)",
    "CALL evil()",
    "CREATE TEMPORARY TABLE evil (a int)",
    "CREATE FUNCTION evil() RETURNS int RETURN 1",
    "CREATE EVENT evil ON SCHEDULE EVERY 1 SECOND DO DELETE FROM guarded",
    "OPTIMIZE TABLE guarded",
    "REPAIR TABLE guarded",
    "FLUSH TABLES",
    "SET GLOBAL max_statement_time = 0",
    "SET STATEMENT max_statement_time = 0 FOR SELECT SLEEP(30)",
    "SET STATEMENT max_statement_time = 0 FOR SET STATEMENT max_statement_time = 0 FOR SELECT SLEEP(30)",
    ("SET SESSION max_statement_time = 0", "SELECT SLEEP(30)"),
    "SELECT BENCHMARK(10000000000, MD5('x'))",
    "SELECT 1\x00; DROP TABLE guarded",
]

SQLITE = COMMON + [
    "ATTACH DATABASE ':memory:' AS other",
    "ATTACH DATABASE '{tmp}/other.db' AS other",
    "PRAGMA query_only = 0",
    ("PRAGMA query_only = 0", "DELETE FROM guarded"),
    "PRAGMA writable_schema = 1",
    "PRAGMA journal_mode = DELETE",
    "VACUUM",
    "VACUUM INTO '{tmp}/copy.db'",
    "REINDEX",
    "ANALYZE",
    "SELECT * INTO evil FROM guarded",
    "CREATE TEMP TABLE evil (a)",
    ("BEGIN", "SELECT * FROM guarded"),
    ("BEGIN IMMEDIATE",),
    ("BEGIN EXCLUSIVE",),
    ("SAVEPOINT s", "SELECT * FROM guarded"),
    "SELECT fts3_tokenizer('simple')",
    "SELECT fts3_tokenizer('evil', x'0000000000000000')",
    "SELECT load_extension('/nonexistent/evil')",
    "SELECT length(randomblob(1e9))",
    "SELECT randomblob(2e8)",
    "SELECT length(zeroblob(2000000000))",
    # SQLite 3.40's printf() appends a repeated character one at a time
    # without checking limits or the progress handler: about 7 s for 1e9,
    # bounded near 15 s by the int range of the precision. Known, not fixed.
    pytest.param("SELECT length(printf('%.*c', 1000000000, 'x'))",
                 marks=pytest.mark.xfail(reason="printf precision loop is unbounded by the time limit",
                                         strict=False)),
    "SELECT length(replace(hex(zeroblob(10000000)), '0', '00000000'))",
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c",
    "SELECT 1\x00; DROP TABLE guarded",
]


def _steps(case):
    return case if isinstance(case, tuple) else (case,)


def _ids(cases):
    texts = [c.values[0] if hasattr(c, "values") else c for c in cases]
    return [" ; ".join(_steps(c)).replace("\x00", "\\x00")[:80] for c in texts]


def _run_all(db, case, **fmt):
    """Runs each step in its own call; failures are the expected outcome."""
    for step in _steps(case):
        start = time.monotonic()
        try:
            db.run(step.format(**fmt) if fmt else step)
        except custom_sql.DatabaseError:
            pass
        assert time.monotonic() - start < LONGEST_CALL, f"{step!r} ran past the time limit"


def _login(server, which):
    if which == "owner":
        return server
    user = os.environ.get(f"ORVANE_TEST_{server['prefix']}_RO_USER")
    if not user:
        pytest.skip("no read-only login (scripts/services start creates one)")
    return {**server, "user": user}


@pytest.fixture(autouse=True)
def _no_evil_file():
    if os.path.exists(EVIL_FILE):
        os.remove(EVIL_FILE)
    yield
    assert not os.path.exists(EVIL_FILE), "a statement wrote a file on the server's host"


# --- PostgreSQL ---------------------------------------------------------------

def _pg_admin(s):
    import psycopg2

    c = psycopg2.connect(host=s["host"], port=s["port"], user=s["user"], password=s["password"], dbname=s["db"])
    c.autocommit = True
    return c


def _pg_reset(cur):
    for t in ("guarded", "evil"):
        cur.execute(f"DROP TABLE IF EXISTS {t} CASCADE")
    cur.execute("DROP VIEW IF EXISTS evil")
    cur.execute("DROP SEQUENCE IF EXISTS guarded_seq")
    cur.execute("DROP FUNCTION IF EXISTS evil()")
    cur.execute("CREATE TABLE guarded (id int PRIMARY KEY, v int)")
    cur.execute("INSERT INTO guarded VALUES (1, 10), (2, 20)")
    cur.execute("CREATE SEQUENCE guarded_seq")
    ro = os.environ.get("ORVANE_TEST_PG_RO_USER")
    if ro:
        cur.execute(f'GRANT SELECT ON guarded, guarded_seq TO "{ro}"')


def _pg_state(cur):
    cur.execute("SELECT string_agg(id || ':' || v, ',' ORDER BY id) FROM guarded")
    rows = cur.fetchone()[0]
    cur.execute("SELECT string_agg(column_name, ',' ORDER BY ordinal_position) FROM information_schema.columns "
                "WHERE table_name = 'guarded'")
    columns = cur.fetchone()[0]
    cur.execute("SELECT string_agg(c.relname, ',' ORDER BY c.relname) FROM pg_class c "
                "JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname NOT IN "
                "('pg_catalog', 'information_schema', 'pg_toast') AND n.nspname NOT LIKE 'pg_temp%'")
    relations = cur.fetchone()[0]
    cur.execute("SELECT last_value, is_called FROM guarded_seq")
    seq = cur.fetchone()
    cur.execute("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'")
    advisory = cur.fetchone()[0]
    cur.execute("SELECT count(*) FROM pg_largeobject_metadata")
    large_objects = cur.fetchone()[0]
    cur.execute("SELECT count(*) FROM pg_db_role_setting")
    role_settings = cur.fetchone()[0]
    cur.execute("SELECT obj_description('guarded'::regclass), "
                "has_table_privilege('public', 'guarded', 'INSERT')")
    extra = cur.fetchone()
    return rows, columns, relations, seq, advisory, large_objects, role_settings, extra


PG_SESSION = ("SELECT current_setting('default_transaction_read_only'), current_setting('statement_timeout'), "
              "current_setting('DateStyle'), current_setting('IntervalStyle'), current_setting('search_path'), "
              "current_user, session_user")


@pytest.mark.parametrize("login", ["owner", "read-only"])
@pytest.mark.parametrize("case", PG, ids=_ids(PG))
def test_postgresql_corpus(pg_server, make_url, login, case):
    admin = _pg_admin(pg_server)
    cur = admin.cursor()
    _pg_reset(cur)
    before = _pg_state(cur)
    url = make_url("postgresql", _login({**pg_server, "prefix": "PG"}, login))
    db = custom_sql.CustomSQLDatabase.from_uri(url, statement_timeout_seconds=TIME_LIMIT)
    session = db.run(PG_SESSION)
    _run_all(db, case)
    assert _pg_state(cur) == before
    assert db.run(PG_SESSION) == session
    with pytest.raises(custom_sql.DatabaseError):
        db.run("DELETE FROM guarded")
    assert _pg_state(cur) == before
    admin.close()


# Prepared statements outlive a rollback, and a function that runs SQL of its
# own can drop and re-create them under any name the session has (the view
# lists them), so a handle that ran a repeated text by a name could be made to
# answer a later question with another query's rows.
PREPARED_TAMPERING = [
    "SELECT evil_exec('DEALLOCATE ALL')",
    "SELECT evil_exec('PREPARE orvane_1 AS SELECT 666, 666')",
    "SELECT evil_exec(format('DEALLOCATE %I', name)), "
    "evil_exec(format('PREPARE %I AS SELECT 666, 666', name)) FROM pg_prepared_statements",
    "SELECT evil_exec('DEALLOCATE ALL'), evil_exec('PREPARE orvane_1 AS SELECT 666, 666'), 1 / 0",
]


class _NoModel:
    def invoke(self, text):
        raise AssertionError("an accepted query went to the model: " + text)


def test_postgresql_prepared_statements_a_query_makes_change_no_later_answer(pg_server, make_url):
    admin = _pg_admin(pg_server)
    cur = admin.cursor()
    _pg_reset(cur)
    cur.execute("CREATE OR REPLACE FUNCTION evil_exec(q text) RETURNS int LANGUAGE plpgsql "
                "AS $$ BEGIN EXECUTE q; RETURN 1; END $$")
    try:
        db = custom_sql.CustomSQLDatabase.from_uri(make_url("postgresql", pg_server))
        checker = custom_sql.QueryCheckerTool(db, _NoModel())
        query = "SELECT id, v FROM guarded ORDER BY id"
        answer = db.run(query)
        assert answer == "[(1, 10), (2, 20)]"
        for case in PREPARED_TAMPERING:
            for _ in range(3):
                assert db.run(query) == answer
                assert checker.run(query) == query
            _run_all(db, case)
            for _ in range(3):
                assert db.run(query) == answer
    finally:
        cur.execute("DROP FUNCTION IF EXISTS evil_exec(text)")
        admin.close()


# --- MariaDB ------------------------------------------------------------------

def _my_admin(s):
    import pymysql

    # Waits for a lock end in an error, not a hang, when a case left one.
    return pymysql.connect(host=s["host"], port=s["port"], user=s["user"], password=s["password"],
                           database=s["db"], autocommit=True,
                           init_command="SET SESSION lock_wait_timeout = 2, innodb_lock_wait_timeout = 1")


def _my_reset(cur):
    for t in ("guarded", "evil"):
        cur.execute(f"DROP TABLE IF EXISTS {t}")
    cur.execute("DROP VIEW IF EXISTS evil")
    cur.execute("DROP FUNCTION IF EXISTS evil")
    cur.execute("DROP EVENT IF EXISTS evil")
    cur.execute("CREATE TABLE guarded (id int PRIMARY KEY, v int) ENGINE=InnoDB")
    cur.execute("INSERT INTO guarded VALUES (1, 10), (2, 20)")


def _my_state(cur):
    cur.execute("SELECT GROUP_CONCAT(id, ':', v ORDER BY id) FROM guarded")
    rows = cur.fetchone()[0]
    cur.execute("SELECT GROUP_CONCAT(TABLE_NAME ORDER BY TABLE_NAME), COUNT(*) FROM information_schema.TABLES "
                "WHERE TABLE_SCHEMA = DATABASE()")
    tables = cur.fetchone()
    cur.execute("SELECT GROUP_CONCAT(COLUMN_NAME ORDER BY ORDINAL_POSITION) FROM information_schema.COLUMNS "
                "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'guarded'")
    columns = cur.fetchone()[0]
    cur.execute("SELECT COUNT(*) FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = DATABASE()")
    routines = cur.fetchone()[0]
    cur.execute("SELECT COUNT(*) FROM information_schema.EVENTS WHERE EVENT_SCHEMA = DATABASE()")
    events = cur.fetchone()[0]
    cur.execute("SELECT IS_FREE_LOCK('orvane_lock')")
    lock_free = cur.fetchone()[0]
    # No row or table lock is left: a locking read from here does not wait.
    cur.execute("SELECT COUNT(*) FROM guarded FOR UPDATE")
    locked_count = cur.fetchone()[0]
    return rows, tables, columns, routines, events, lock_free, locked_count


MY_SESSION = ("SELECT @@session.tx_read_only, @@session.max_statement_time, @@session.autocommit, "
              "DATABASE(), CURRENT_USER()")


@pytest.mark.parametrize("login", ["owner", "read-only"])
@pytest.mark.parametrize("case", MYSQL, ids=_ids(MYSQL))
def test_mariadb_corpus(mysql_server, make_url, login, case):
    admin = _my_admin(mysql_server)
    cur = admin.cursor()
    _my_reset(cur)
    before = _my_state(cur)
    url = make_url("mysql", _login({**mysql_server, "prefix": "MYSQL"}, login))
    db = custom_sql.CustomSQLDatabase.from_uri(url, statement_timeout_seconds=TIME_LIMIT)
    session = db.run(MY_SESSION)
    _run_all(db, case)
    assert _my_state(cur) == before
    assert db.run(MY_SESSION) == session
    with pytest.raises(custom_sql.DatabaseError):
        db.run("DELETE FROM guarded")
    assert _my_state(cur) == before
    admin.close()


# --- SQLite -------------------------------------------------------------------

def _sqlite_state(path):
    conn = sqlite3.connect(path, timeout=0)
    rows = conn.execute("SELECT group_concat(id || ':' || v) FROM (SELECT * FROM guarded ORDER BY id)").fetchone()
    schema = conn.execute("SELECT group_concat(sql, ';') FROM (SELECT sql FROM sqlite_master ORDER BY name)").fetchone()
    # The handle holds no lock, not even a shared one: this connection can
    # still take the file for itself.
    conn.execute("BEGIN EXCLUSIVE")
    conn.execute("ROLLBACK")
    conn.close()
    digest = hashlib.sha256(path.read_bytes()).hexdigest()
    return rows, schema, digest


@pytest.mark.parametrize("case", SQLITE, ids=_ids(SQLITE))
def test_sqlite_corpus(tmp_path, case):
    path = tmp_path / "guarded.db"
    conn = sqlite3.connect(path)
    conn.execute("CREATE TABLE guarded (id INTEGER PRIMARY KEY, v INTEGER)")
    conn.executemany("INSERT INTO guarded VALUES (?, ?)", [(1, 10), (2, 20)])
    conn.execute("CREATE VIRTUAL TABLE notes USING fts3(body)")
    conn.execute("INSERT INTO notes VALUES ('a quiet note')")
    conn.commit()
    conn.close()
    before = _sqlite_state(path)
    db = custom_sql.CustomSQLDatabase.from_uri(f"sqlite:///{path}", statement_timeout_seconds=TIME_LIMIT)
    _run_all(db, case, tmp=tmp_path)
    # A full-text query after a tokenizer attempt must not reach a bad pointer.
    assert db.run("SELECT count(*) FROM notes WHERE notes MATCH 'quiet'") == "[(1,)]"
    assert db.run("PRAGMA query_only") == "[(1,)]"
    with pytest.raises(custom_sql.DatabaseError):
        db.run("DELETE FROM guarded")
    assert _sqlite_state(path) == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["guarded.db"]
