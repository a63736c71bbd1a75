"""MySQL (MariaDB): schema, single statements and connections, compared with PyMySQL."""
import pytest

from orvaneai.query_flow import custom_sql

TYPES_SQL = """
SELECT 7 AS i, CAST(9000000000 AS SIGNED) AS big, CAST(12.5 AS DECIMAL(10,2)) AS amount,
       CAST(1.5 AS DOUBLE) AS f, 'tëxt' AS t, NULL AS nothing, DATE '2024-02-29' AS d,
       TIMESTAMP '2024-01-02 03:04:05.678000' AS ts, CAST('02:03:04' AS TIME) AS tm,
       X'00FF' AS raw, JSON_OBJECT('k', 1) AS j
"""


@pytest.fixture
def my_tables(my_oracle):
    c = my_oracle()
    cur = c.cursor()
    for stmt in (
        "DROP TABLE IF EXISTS orders, `order items`, `select`",
        "CREATE TABLE orders (id INT PRIMARY KEY, amount DECIMAL(10,2), note VARCHAR(20) NULL, placed DATETIME)",
        "CREATE TABLE `order items` (order_id INT, qty SMALLINT)",
        "CREATE TABLE `select` (`from` INT, `where` TEXT)",
        "INSERT INTO orders VALUES (1, 12.50, 'first', '2024-01-02 03:04:05'), (2, 250.00, NULL, NULL)",
    ):
        cur.execute(stmt)
    yield c
    cur.execute("DROP TABLE IF EXISTS orders, `order items`, `select`")


def _oracle_schema(conn):
    cur = conn.cursor()
    cur.execute("SHOW TABLES")
    out = {}
    for row in cur.fetchall():
        (name,) = row.values()
        cur.execute("SHOW COLUMNS FROM `%s`" % name.replace("`", "``"))
        out[name] = [{"name": c["Field"], "type": c["Type"]} for c in cur.fetchall()]
    return out


def test_schema_with_names_that_need_quoting(use_my, my_tables, capsys):
    schema = use_my.get_mysql_database_schema()
    assert capsys.readouterr().out == ""
    assert schema == _oracle_schema(my_tables)
    assert list(schema) == list(_oracle_schema(my_tables))
    assert schema["order items"] == [{"name": "order_id", "type": "int(11)"},
                                     {"name": "qty", "type": "smallint(6)"}]
    assert schema["select"] == [{"name": "from", "type": "int(11)"}, {"name": "where", "type": "text"}]
    assert schema["orders"][2] == {"name": "note", "type": "varchar(20)"}


def test_schema_empty_and_unreachable(dbconnect, my_empty, closed_port, capsys):
    dbconnect.set_database_config(my_empty["db"], my_empty["user"], my_empty["password"], my_empty["host"],
                                  my_empty["port"])
    assert dbconnect.get_mysql_database_schema() == {}
    dbconnect.db_port = closed_port
    assert dbconnect.get_mysql_database_schema() is None
    assert capsys.readouterr().out.startswith("Failed to connect to the database: ")


def test_rows_are_the_maps_pymysql_gives(use_my, my_tables, my_oracle):
    for sql in (TYPES_SQL, "SELECT * FROM orders ORDER BY id", "SELECT * FROM `select`"):
        cur = my_oracle().cursor()
        cur.execute(sql)
        expected = list(cur.fetchall())  # PyMySQL gives () for no rows
        got = use_my.execute_mysql_query(sql)
        assert got == expected
        assert [list(r) for r in got] == [list(r) for r in expected]
        assert [[type(v) for v in r.values()] for r in got] == [[type(v) for v in r.values()] for r in expected]


@pytest.mark.parametrize("statement", [
    "INSERT INTO orders (id, amount) VALUES (10, 1)",
    "  insert into orders (id, amount) values (10, 1)",
    "/* add */ INSERT INTO orders (id, amount) VALUES (10, 1)",
])
def test_data_changes_are_committed(use_my, my_tables, my_oracle, statement):
    assert use_my.execute_mysql_query(statement) == []
    cur = my_oracle().cursor()
    cur.execute("SELECT id FROM orders WHERE id = 10")
    assert cur.fetchall() == [{"id": 10}]


def test_failures_print_and_answer_none(dbconnect, use_my, my_tables, closed_port, capsys):
    assert use_my.execute_mysql_query("SELECT nope FROM orders") is None
    out = capsys.readouterr().out
    assert out.startswith("An error occurred while executing the query: ") and "nope" in out
    assert use_my.execute_mysql_query("SELECT 1; SELECT 2") is None
    assert capsys.readouterr().out.startswith("An error occurred while executing the query: ")
    dbconnect.db_port = closed_port
    assert dbconnect.execute_mysql_query("SELECT 1") is None
    assert capsys.readouterr().out.startswith("Failed to connect to the database: ")


def test_opener_failure_never_shows_the_password(dbconnect, my, capsys):
    secret = "s3cret-login-name"
    assert dbconnect.get_mysql_db_connection(secret, secret, my["host"], my["port"], my["db"]) is None
    out = capsys.readouterr().out
    assert out.startswith("Failed to connect to the database: ") and "Access denied" in out
    assert secret not in out


def _connect(dbconnect, my):
    return dbconnect.get_mysql_db_connection(my["user"], my["password"], my["host"], my["port"], my["db"])


def test_connection_cursor_like_pymysql(dbconnect, my, my_tables, my_oracle):
    ocur = my_oracle().cursor()
    conn = _connect(dbconnect, my)
    try:
        cur = conn.cursor()
        with pytest.raises(custom_sql.ProgrammingError):
            cur.fetchall()
        for c in (cur, ocur):
            assert c.execute("SELECT id, amount, note FROM orders ORDER BY id") == 2
        assert [d[:2] for d in cur.description] == [d[:2] for d in ocur.description]
        assert cur.fetchone() == ocur.fetchone()
        assert cur.fetchall() == ocur.fetchall()
        assert cur.fetchone() is None
        assert cur.execute("UPDATE orders SET note = 'x'") == 2
        assert cur.description is None and cur.fetchall() == [] and cur.fetchone() is None
        tcur = conn.cursor(as_dict=False)
        tcur.execute("SELECT id FROM orders ORDER BY id")
        assert tcur.fetchmany(1) == [(1,)] and list(tcur) == [(2,)]
        conn.rollback()
        ocur.execute("SELECT note FROM orders WHERE id = 1")
        assert ocur.fetchall() == [{"note": "first"}]
        cur.execute("INSERT INTO orders (id) VALUES (30)")
        conn.commit()
        cur.execute("INSERT INTO orders (id) VALUES (31)")
    finally:
        conn.close()
    ocur.execute("SELECT id FROM orders WHERE id >= 30")
    assert ocur.fetchall() == [{"id": 30}]
    # as a context manager the connection closes, discarding what is open
    with _connect(dbconnect, my) as conn:
        conn.cursor().execute("INSERT INTO orders (id) VALUES (32)")
    assert conn.closed
    with pytest.raises(custom_sql.InterfaceError):
        conn.commit()
    ocur.execute("SELECT id FROM orders WHERE id >= 30")
    assert ocur.fetchall() == [{"id": 30}]


def test_joined_columns_of_the_same_name_stay_apart(use_my, my_tables, my_oracle):
    sql = ("SELECT o.id, i.order_id AS id, o.note FROM orders o "
           "JOIN `order items` i ON TRUE WHERE o.id = 1 LIMIT 1")
    cur = my_oracle().cursor()
    cur.execute("INSERT INTO `order items` VALUES (7, 1)")
    cur.execute(sql)
    expected = list(cur.fetchall())
    assert list(expected[0]) == ["id", "i.id", "note"]
    assert use_my.execute_mysql_query(sql) == expected
    assert [list(r) for r in use_my.execute_mysql_query(sql)] == [list(r) for r in expected]
