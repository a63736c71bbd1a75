"""The table list, schema and query-checker tools."""
import sqlite3

import pytest

from orvaneai.query_flow import custom_sql

SCHEMA = """
CREATE TABLE customers (id INTEGER PRIMARY KEY, name VARCHAR(50) NOT NULL);
CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_id INTEGER REFERENCES customers (id),
                     total DECIMAL(10, 2));
CREATE VIEW big_orders AS SELECT * FROM orders WHERE total > 100;
INSERT INTO customers VALUES (1, 'Ann'), (2, 'Bob'), (3, 'Cy'), (4, 'Di');
INSERT INTO orders VALUES (1, 1, 10.5), (2, 2, 200);
"""


@pytest.fixture
def sqlite_db(tmp_path):
    path = tmp_path / "shop.db"
    conn = sqlite3.connect(path)
    conn.executescript(SCHEMA)
    conn.close()
    return custom_sql.CustomSQLDatabase.from_uri(f"sqlite:///{path}"), path


class ScriptedModel:
    """Answers invoke(text) with scripted replies, keeping the prompts."""

    class Reply:
        def __init__(self, content):
            self.content = content

    def __init__(self, *replies):
        self.replies = list(replies)
        self.prompts = []

    def invoke(self, text):
        self.prompts.append(text)
        return self.Reply(self.replies.pop(0))


def test_table_list_is_sorted_and_joined(sqlite_db):
    db, _ = sqlite_db
    assert custom_sql.TableListTool(db).run() == "big_orders, customers, orders"


@pytest.mark.parametrize("names", ["customers,orders", "customers, orders", " orders ,customers"])
def test_schema_info_accepts_both_separators(sqlite_db, names):
    db, _ = sqlite_db
    text = custom_sql.SchemaInfoTool(db).run(names)
    assert "CREATE TABLE customers (\n\tid INTEGER NOT NULL" not in text  # nullable as declared
    assert "CREATE TABLE customers (\n\tid INTEGER, \n\tname VARCHAR(50) NOT NULL, \n\tPRIMARY KEY (id)\n)" in text
    assert "FOREIGN KEY(customer_id) REFERENCES customers (id)" in text
    assert "3 rows from customers table:\nid\tname\n1\tAnn\n2\tBob\n3\tCy\n*/" in text


def test_schema_info_names_unknown_tables(sqlite_db):
    db, _ = sqlite_db
    assert (custom_sql.SchemaInfoTool(db).run("customers, nope, gone")
            == "Error: table_names {'nope', 'gone'} not found in database")


def test_schema_info_is_cached_until_refresh(sqlite_db):
    db, path = sqlite_db
    tool = custom_sql.SchemaInfoTool(db)
    before = tool.run("customers")
    conn = sqlite3.connect(path)
    conn.execute("INSERT INTO customers VALUES (0, 'Zed')")
    conn.execute("CREATE TABLE later (a INTEGER)")
    conn.commit()
    conn.close()
    assert tool.run("customers") == before
    assert "later" not in custom_sql.TableListTool(db).run()
    db.refresh_schema()
    assert "0\tZed" in tool.run("customers")
    assert "later" in custom_sql.TableListTool(db).run()


def test_schema_info_keeps_to_its_budget(tmp_path):
    path = tmp_path / "wide.db"
    conn = sqlite3.connect(path)
    for i in range(60):
        conn.execute(f"CREATE TABLE t{i:02} (id INTEGER PRIMARY KEY, a TEXT, b TEXT, c TEXT)")
        conn.execute(f"INSERT INTO t{i:02} VALUES (1, '{'x' * 80}', 'y', 'z')")
    conn.commit()
    conn.close()
    names = ", ".join(f"t{i:02}" for i in range(60))
    full = custom_sql.CustomSQLDatabase.from_uri(f"sqlite:///{path}", schema_token_budget=100000)
    assert "rows from t59 table" in custom_sql.SchemaInfoTool(full).run(names)
    no_rows = custom_sql.CustomSQLDatabase.from_uri(f"sqlite:///{path}", schema_token_budget=2000)
    text = custom_sql.SchemaInfoTool(no_rows).run(names)
    assert "CREATE TABLE t59" in text and "rows from" not in text and len(text) <= 8000
    compact = custom_sql.CustomSQLDatabase.from_uri(f"sqlite:///{path}", schema_token_budget=600)
    text = custom_sql.SchemaInfoTool(compact).run(names)
    assert text.splitlines()[0] == "t00(id INTEGER PK, a TEXT, b TEXT, c TEXT)"
    assert len(text) <= 2400


@pytest.mark.parametrize("wrapped", [
    "SELECT name FROM customers",
    "```sql\nSELECT name FROM customers\n```",
    "<sql_query>SELECT name FROM customers</sql_query>",
    "  <sql_query>\n```sql\nSELECT name FROM customers\n```\n</sql_query>  ",
])
def test_checker_passes_accepted_queries_without_the_model(sqlite_db, wrapped):
    db, _ = sqlite_db
    model = ScriptedModel()
    assert custom_sql.QueryCheckerTool(db, model).run(wrapped) == "SELECT name FROM customers"
    assert model.prompts == []


def test_checker_asks_the_model_with_the_database_error(sqlite_db):
    db, _ = sqlite_db
    model = ScriptedModel("<sql_query>SELECT name FROM customers</sql_query>")
    assert custom_sql.QueryCheckerTool(db, model).run("SELECT nme FROM customers") == "SELECT name FROM customers"
    assert len(model.prompts) == 1
    assert "no such column: nme" in model.prompts[0] and "SELECT nme FROM customers" in model.prompts[0]


def test_checker_accepts_a_model_returning_str(sqlite_db):
    db, _ = sqlite_db

    class StrModel:
        def invoke(self, text):
            return "SELECT 1"

    assert custom_sql.QueryCheckerTool(db, StrModel()).run("SELEC 1") == "SELECT 1"


# (query, the engine's rejection or None): accepted ones are parsed, never run.
PG_CHECKS = [
    ("SELECT 1 / 0", None),
    ("SELECT pg_advisory_lock(4242)", None),
    ("SELECT nextval('checked_seq')", None),
    ("SELEC 1", 'syntax error at or near "SELEC"'),
    ("SELECT * FROM no_such_table", 'relation "no_such_table" does not exist'),
    ("SELECT 1; SELECT 2", "cannot insert multiple commands into a prepared statement"),
]


def test_postgresql_checker_parses_without_running(pg_server, make_url):
    import psycopg2

    admin = psycopg2.connect(host=pg_server["host"], port=pg_server["port"], user=pg_server["user"],
                             password=pg_server["password"], dbname=pg_server["db"])
    admin.autocommit = True
    cur = admin.cursor()
    cur.execute("DROP SEQUENCE IF EXISTS checked_seq; CREATE SEQUENCE checked_seq")
    try:
        db = custom_sql.CustomSQLDatabase.from_uri(make_url("postgresql", pg_server))
        # One handle for every case: a rejected check must leave the
        # connection as the next one needs it.
        for query, rejection in PG_CHECKS:
            model = ScriptedModel("SELECT 2")
            checked = custom_sql.QueryCheckerTool(db, model).run(query)
            if rejection is None:
                assert (checked, model.prompts) == (query, [])
            else:
                assert checked == "SELECT 2" and rejection in model.prompts[0]
        assert db.run("SELECT current_setting('transaction_read_only'), 1") == "[('on', 1)]"
        cur.execute("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'")
        assert cur.fetchone()[0] == 0
        cur.execute("SELECT is_called FROM checked_seq")
        assert cur.fetchone()[0] is False
    finally:
        cur.execute("DROP SEQUENCE checked_seq")
        admin.close()


def test_failing_statement_raises_the_engines_message(sqlite_db):
    db, _ = sqlite_db
    with pytest.raises(custom_sql.DatabaseError, match="no such table: missing"):
        db.run("SELECT * FROM missing")
    with pytest.raises(custom_sql.ProgrammingError):
        db.run("SELECT 1; SELECT 2")


@pytest.mark.parametrize("uri,message", [
    ("nonsense", "dialect://"),
    ("oracle://u:secret@h/db", "unknown dialect 'oracle'"),
    ("postgresql://u:secret@h:notaport/db", "port must be a number"),
    ("postgresql://u:secret@/db", "no host"),
])
def test_bad_urls_say_what_is_wrong(uri, message):
    with pytest.raises(ValueError, match=message) as info:
        custom_sql.CustomSQLDatabase.from_uri(uri)
    assert "secret" not in str(info.value)


def test_refused_connection_says_where_without_password():
    with pytest.raises(custom_sql.OperationalError, match="127.0.0.1:1") as info:
        custom_sql.CustomSQLDatabase.from_uri("postgresql://u:s3cr%40t@127.0.0.1:1/db", connect_timeout_seconds=2)
    assert "s3cr" not in str(info.value)


def test_core_capsule_is_offered(sqlite_db):
    db, _ = sqlite_db
    assert type(db.__orvane_core__("sql_database")).__name__ == "PyCapsule"
    assert db.__orvane_core__("chat_model") is None


def test_postgresql_catalogue(pg_server, make_url):
    import psycopg2

    conn = psycopg2.connect(host=pg_server["host"], port=pg_server["port"], user=pg_server["user"],
                            password=pg_server["password"], dbname=pg_server["db"])
    conn.autocommit = True
    cur = conn.cursor()
    cur.execute("DROP SCHEMA IF EXISTS shop CASCADE; CREATE SCHEMA shop; SET search_path = shop;"
                + SCHEMA.replace("INTEGER PRIMARY KEY", "integer PRIMARY KEY"))
    conn.close()
    try:
        db = custom_sql.CustomSQLDatabase.from_uri(make_url("postgresql", pg_server), schema="shop")
        assert custom_sql.TableListTool(db).run() == "big_orders, customers, orders"
        text = custom_sql.SchemaInfoTool(db).run("orders,customers")
    finally:
        _drop_pg_schema(pg_server, "shop")
    assert "CREATE TABLE orders (\n\tid integer NOT NULL, \n\tcustomer_id integer, \n\ttotal numeric(10,2), " in text
    assert "FOREIGN KEY(customer_id) REFERENCES customers (id)" in text
    assert "3 rows from orders table:\nid\tcustomer_id\ttotal\n1\t1\t10.50\n2\t2\t200.00\n*/" in text


def _pg_connect(server):
    import psycopg2

    conn = psycopg2.connect(host=server["host"], port=server["port"], user=server["user"],
                            password=server["password"], dbname=server["db"])
    conn.autocommit = True
    return conn


@pytest.fixture
def spread_schema(pg_server):
    """Schema "spread": 11 tables whose rows name their table (so a sample put
    under the wrong table shows) and one view that cannot be read at all (its
    batch fails and its neighbours are read again). Yields the table names."""
    ddl = ["DROP SCHEMA IF EXISTS spread CASCADE; CREATE SCHEMA spread;"]
    for i in range(11):
        ddl.append(f"CREATE TABLE spread.t{i:02} (id int PRIMARY KEY, label text);"
                   f"INSERT INTO spread.t{i:02} SELECT g, 't{i:02} row ' || g FROM generate_series(1, 4) g;")
    ddl.append("CREATE VIEW spread.t05_broken AS SELECT 1 / (id - id) AS x FROM spread.t05;")
    conn = _pg_connect(pg_server)
    conn.cursor().execute("".join(ddl))
    conn.close()
    yield ", ".join([f"t{i:02}" for i in range(11)] + ["t05_broken"])
    _drop_pg_schema(pg_server, "spread")


def test_postgresql_samples_read_side_by_side_give_the_same_text(pg_server, make_url, spread_schema):
    side_by_side = dict(sample_connections=4, sample_tables_per_connection=2)
    cases = [
        ("one connection", dict(sample_connections=1), False),
        ("extra connections opened while the catalogue is read", side_by_side, False),
        ("extra connections opened after the catalogue", side_by_side, True),
        ("one table per batch", dict(side_by_side, sample_tables_per_batch=1), False),
    ]
    texts = {}
    for label, settings, catalogue_first in cases:
        db = custom_sql.CustomSQLDatabase.from_uri(make_url("postgresql", pg_server), schema="spread", **settings)
        if catalogue_first:
            custom_sql.TableListTool(db).run()
        texts[label] = custom_sql.SchemaInfoTool(db).run(spread_schema)
    text = texts["one connection"]
    assert all(t == text for t in texts.values()), [label for label, t in texts.items() if t != text]
    for i in range(11):
        assert f"3 rows from t{i:02} table:\nid\tlabel\n1\tt{i:02} row 1\n2\tt{i:02} row 2\n3\tt{i:02} row 3\n*/" \
            in text
    assert "CREATE TABLE t05_broken (\n\tx integer\n)" in text and "rows from t05_broken" not in text


def test_postgresql_extra_sample_connections_close_with_the_call(pg_server, make_url, spread_schema):
    import time

    watcher = _pg_connect(pg_server)
    cur = watcher.cursor()

    def sessions():
        cur.execute("SELECT pid FROM pg_stat_activity WHERE application_name = 'orvaneai' "
                    "AND usename = current_user")
        return {pid for (pid,) in cur.fetchall()}

    def extra_sessions(before):
        # A closed session leaves the server's list a moment after the close.
        for _ in range(50):
            left = sessions() - before
            if len(left) <= 1:
                break
            time.sleep(0.1)
        return left

    try:
        # A budget too small for sample rows leaves the connections opened
        # ahead unused; a full budget uses them. Either way only the handle's
        # own connection stays.
        for budget in (40, 100_000):
            before = sessions()
            db = custom_sql.CustomSQLDatabase.from_uri(make_url("postgresql", pg_server), schema="spread",
                                                       sample_connections=4, sample_tables_per_connection=2,
                                                       schema_token_budget=budget)
            text = custom_sql.SchemaInfoTool(db).run(spread_schema)
            assert ("rows from t00 table" in text) == (budget > 40)
            assert len(extra_sessions(before)) == 1, budget
            del db
    finally:
        watcher.close()


def _drop_pg_schema(server, schema):
    import psycopg2

    conn = psycopg2.connect(host=server["host"], port=server["port"], user=server["user"],
                            password=server["password"], dbname=server["db"])
    conn.autocommit = True
    conn.cursor().execute(f"DROP SCHEMA IF EXISTS {schema} CASCADE")
    conn.close()


def test_mysql_catalogue(mysql_server, make_url):
    import pymysql

    # MySQL has no schemas inside a database: the tables get a prefix of
    # their own instead.
    schema = SCHEMA.replace("big_orders", "tk_big").replace("customers", "tk_customers").replace(
        "orders", "tk_orders")
    conn = pymysql.connect(host=mysql_server["host"], port=mysql_server["port"], user=mysql_server["user"],
                           password=mysql_server["password"], database=mysql_server["db"], autocommit=True)
    cur = conn.cursor()
    cur.execute("DROP VIEW IF EXISTS tk_big")
    cur.execute("DROP TABLE IF EXISTS tk_orders, tk_customers")
    for stmt in schema.strip().split(";"):
        if stmt.strip():
            cur.execute(stmt)
    conn.close()
    try:
        db = custom_sql.CustomSQLDatabase.from_uri(make_url("mysql", mysql_server))
        names = custom_sql.TableListTool(db).run().split(", ")
        text = custom_sql.SchemaInfoTool(db).run("tk_orders")
    finally:
        conn = pymysql.connect(host=mysql_server["host"], port=mysql_server["port"], user=mysql_server["user"],
                               password=mysql_server["password"], database=mysql_server["db"], autocommit=True)
        conn.cursor().execute("DROP VIEW IF EXISTS tk_big")
        conn.cursor().execute("DROP TABLE IF EXISTS tk_orders, tk_customers")
        conn.close()
    assert names == sorted(names) and {"tk_big", "tk_customers", "tk_orders"} <= set(names)
    assert "\tcustomer_id int(11), \n\ttotal decimal(10,2), \n\tPRIMARY KEY (id), " in text
    assert "FOREIGN KEY(customer_id) REFERENCES tk_customers (id)" in text
    assert "1\t1\t10.50" in text


def test_mysql_samples_read_side_by_side_give_the_same_text(mysql_server, make_url):
    import pymysql

    def connect():
        return pymysql.connect(host=mysql_server["host"], port=mysql_server["port"], user=mysql_server["user"],
                               password=mysql_server["password"], database=mysql_server["db"], autocommit=True)

    # As on PostgreSQL: rows that name their table, and a view that fails
    # when read (its table is gone), in a prefix of their own.
    tables = [f"sb_t{i:02}" for i in range(9)]
    conn = connect()
    cur = conn.cursor()
    cur.execute("DROP VIEW IF EXISTS sb_t04_broken")
    for t in tables + ["sb_gone"]:
        cur.execute(f"DROP TABLE IF EXISTS {t}")
        cur.execute(f"CREATE TABLE {t} (id int PRIMARY KEY, label varchar(20))")
        cur.execute(f"INSERT INTO {t} VALUES (1, '{t} 1'), (2, '{t} 2'), (3, '{t} 3'), (4, '{t} 4')")
    cur.execute("CREATE VIEW sb_t04_broken AS SELECT id FROM sb_gone")
    cur.execute("DROP TABLE sb_gone")
    conn.close()
    names = ", ".join(tables[:5] + ["sb_t04_broken"] + tables[5:])
    try:
        texts = []
        for settings in (dict(sample_connections=1), dict(sample_connections=4, sample_tables_per_connection=2,
                                                          sample_tables_per_batch=2)):
            db = custom_sql.CustomSQLDatabase.from_uri(make_url("mysql", mysql_server), **settings)
            texts.append(custom_sql.SchemaInfoTool(db).run(names))
    finally:
        conn = connect()
        conn.cursor().execute("DROP VIEW IF EXISTS sb_t04_broken")
        conn.cursor().execute("DROP TABLE IF EXISTS " + ", ".join(tables))
        conn.close()
    assert texts[0] == texts[1]
    for t in tables:
        assert f"3 rows from {t} table:\nid\tlabel\n1\t{t} 1\n2\t{t} 2\n3\t{t} 3\n*/" in texts[1]
    assert "rows from sb_t04_broken" not in texts[1]


def test_mssql_path_reads_the_information_schema(pg_server, make_url):
    # The "SQL Server" name is registered (test-locally) for the PostgreSQL
    # ODBC driver, so the mssql path runs against a real server here.
    import psycopg2

    conn = psycopg2.connect(host=pg_server["host"], port=pg_server["port"], user=pg_server["user"],
                            password=pg_server["password"], dbname=pg_server["db"])
    conn.autocommit = True
    conn.cursor().execute("DROP SCHEMA IF EXISTS odbc_shop CASCADE; CREATE SCHEMA odbc_shop; SET search_path = odbc_shop;"
                          + SCHEMA)
    conn.close()
    model = ScriptedModel("SELECT id FROM odbc_shop.orders")
    try:
        db = custom_sql.CustomSQLDatabase.from_uri(make_url("mssql+pyodbc", pg_server, "driver=SQL+Server"),
                                                   schema="odbc_shop")
        assert custom_sql.TableListTool(db).run() == "big_orders, customers, orders"
        text = custom_sql.SchemaInfoTool(db).run("orders")
        checked = [custom_sql.QueryCheckerTool(db, model).run(q)
                   for q in ("SELECT id FROM odbc_shop.orders", "SELEC id FROM odbc_shop.orders")]
    finally:
        _drop_pg_schema(pg_server, "odbc_shop")
    assert "\tcustomer_id integer, \n\ttotal numeric(10,2), \n\tPRIMARY KEY (id), " in text
    assert "FOREIGN KEY(customer_id) REFERENCES customers (id)" in text
    assert checked == ["SELECT id FROM odbc_shop.orders"] * 2
    assert len(model.prompts) == 1
