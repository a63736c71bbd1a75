"""Rows to Python objects through dbconnect, beside the Python drivers at
their best: psycopg 3 and psycopg2 on PostgreSQL, mysqlclient and PyMySQL
on MariaDB.

    .venv/bin/python -P bench/dbconnect_bench.py [--rows N] [--repeat N]

For each engine: execute_*_query (connect, run, fetch all, commit, close)
beside the same work through each driver, and a fetchall() on an open
connection beside each driver's on its own open connection. All methods of
a comparison run in the same alternating rounds; min and median are
printed, the goal lines are read from the medians. Starts scripts/services
when no servers run; the table it makes is dropped at the end.
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from _services import Services  # noqa: E402
from _timing import alternate, goal, report, speedup  # noqa: E402

from orvaneai import dbconnect  # noqa: E402

TABLE = "bench_dbconnect_rows"
PG_SETUP = f"""
DROP TABLE IF EXISTS {TABLE};
CREATE TABLE {TABLE} AS
SELECT g AS id, 'name ' || g AS name, (g * 1.25)::numeric(12, 2) AS amount,
       DATE '2020-01-01' + (g % 1500) AS day,
       TIMESTAMP '2020-01-01 00:00:00' + g * INTERVAL '37 seconds' AS ts,
       CASE WHEN g % 2 = 0 THEN NULL ELSE 'note ' || g END AS note
FROM generate_series(1, {{rows}}) g;
"""
MY_SETUP = [
    f"DROP TABLE IF EXISTS {TABLE}",
    f"CREATE TABLE {TABLE} (id int PRIMARY KEY, name varchar(40), amount decimal(12, 2), day date, "
    "ts datetime, note varchar(40))",
    f"INSERT INTO {TABLE} SELECT seq, CONCAT('name ', seq), seq * 1.25, "
    "DATE '2020-01-01' + INTERVAL (seq % 1500) DAY, TIMESTAMP '2020-01-01 00:00:00' + INTERVAL (seq * 37) SECOND, "
    "IF(seq % 2 = 0, NULL, CONCAT('note ', seq)) FROM seq_1_to_{rows}",
]
QUERY = f"SELECT id, name, amount, day, ts, note FROM {TABLE} ORDER BY id"


def bench_pg(rows, repeat):
    import psycopg
    import psycopg2

    s = Services.server("PG")
    kw = dict(host=s["host"], port=int(s["port"]), user=s["user"], password=s["password"], dbname=s["db"])
    admin = psycopg2.connect(**kw)
    admin.autocommit = True
    admin.cursor().execute(PG_SETUP.format(rows=rows))
    dbconnect.set_database_config(s["db"], s["user"], s["password"], s["host"], int(s["port"]))

    def pg2_query():
        c = psycopg2.connect(**kw)
        cur = c.cursor()
        cur.execute(QUERY)
        out = cur.fetchall()
        c.commit()
        c.close()
        return out

    def pg3_query():
        with psycopg.connect(**kw) as c:
            with c.cursor() as cur:
                cur.execute(QUERY)
                out = cur.fetchall()
            c.commit()
        return out

    def fetch(c):
        cur = c.cursor()
        cur.execute(QUERY)
        out = cur.fetchall()
        cur.close()
        return out

    conn = dbconnect.get_pgdb_connection(s["user"], s["password"], s["host"], int(s["port"]), s["db"])
    c2 = psycopg2.connect(**kw)
    c3 = psycopg.connect(**kw)
    try:
        ours = dbconnect.execute_pgdb_query(QUERY)
        assert len(ours) == rows and ours == pg2_query() == pg3_query(), "the rows differ"
        assert fetch(conn) == fetch(c3)
        q = alternate({"dbconnect execute_pgdb_query": lambda: dbconnect.execute_pgdb_query(QUERY),
                       "psycopg 3 connect+fetchall+commit+close": pg3_query,
                       "psycopg2 connect+fetchall+commit+close": pg2_query}, repeat)
        report(f"PostgreSQL, {rows} rows, connect-run-fetch-close", q, "dbconnect execute_pgdb_query")
        goal("psycopg 3 / execute_pgdb_query, median",
             speedup(q, "psycopg 3 connect+fetchall+commit+close", "dbconnect execute_pgdb_query"), ">=", 1.5)
        f = alternate({"dbconnect cursor fetchall": lambda: fetch(conn),
                       "psycopg 3 cursor fetchall": lambda: fetch(c3),
                       "psycopg2 cursor fetchall": lambda: fetch(c2)}, repeat)
        report(f"PostgreSQL, {rows} rows, fetchall on an open connection", f, "dbconnect cursor fetchall")
        goal("psycopg 3 / dbconnect fetchall, median",
             speedup(f, "psycopg 3 cursor fetchall", "dbconnect cursor fetchall"), ">=", 1.5)
    finally:
        conn.close()
        c2.close()
        c3.close()
        admin.cursor().execute(f"DROP TABLE IF EXISTS {TABLE}")
        admin.close()


def bench_my(rows, repeat):
    import MySQLdb
    import MySQLdb.cursors
    import pymysql
    import pymysql.cursors

    s = Services.server("MYSQL")
    kw = dict(host=s["host"], port=int(s["port"]), user=s["user"], password=s["password"], database=s["db"])
    admin = pymysql.connect(autocommit=True, **kw)
    with admin.cursor() as cur:
        for stmt in MY_SETUP:
            cur.execute(stmt.format(rows=rows))
    dbconnect.set_database_config(s["db"], s["user"], s["password"], s["host"], int(s["port"]))

    # execute_mysql_query returns one dict per row, so the peers do too.
    def pymysql_query():
        c = pymysql.connect(cursorclass=pymysql.cursors.DictCursor, **kw)
        cur = c.cursor()
        cur.execute(QUERY)
        out = cur.fetchall()
        c.commit()
        c.close()
        return out

    def mysqlclient_query():
        c = MySQLdb.connect(cursorclass=MySQLdb.cursors.DictCursor, **kw)
        cur = c.cursor()
        cur.execute(QUERY)
        out = cur.fetchall()
        c.commit()
        c.close()
        return out

    def fetch(c):
        cur = c.cursor()
        cur.execute(QUERY)
        out = cur.fetchall()
        cur.close()
        return out

    conn = dbconnect.get_mysql_db_connection(s["user"], s["password"], s["host"], int(s["port"]), s["db"])
    pconn = pymysql.connect(cursorclass=pymysql.cursors.DictCursor, **kw)
    mconn = MySQLdb.connect(cursorclass=MySQLdb.cursors.DictCursor, **kw)
    try:
        ours = dbconnect.execute_mysql_query(QUERY)
        assert len(ours) == rows and list(ours) == list(pymysql_query()) == list(mysqlclient_query()), "rows differ"
        q = alternate({"dbconnect execute_mysql_query": lambda: dbconnect.execute_mysql_query(QUERY),
                       "mysqlclient connect+fetchall+commit+close": mysqlclient_query,
                       "PyMySQL connect+fetchall+commit+close": pymysql_query}, repeat)
        report(f"MariaDB, {rows} rows, connect-run-fetch-close", q, "dbconnect execute_mysql_query")
        goal("mysqlclient / execute_mysql_query, median",
             speedup(q, "mysqlclient connect+fetchall+commit+close", "dbconnect execute_mysql_query"), ">=", 1)
        f = alternate({"dbconnect cursor fetchall": lambda: fetch(conn),
                       "mysqlclient cursor fetchall": lambda: fetch(mconn),
                       "PyMySQL cursor fetchall": lambda: fetch(pconn)}, repeat)
        report(f"MariaDB, {rows} rows, fetchall on an open connection", f, "dbconnect cursor fetchall")
        goal("mysqlclient / dbconnect fetchall, median",
             speedup(f, "mysqlclient cursor fetchall", "dbconnect cursor fetchall"), ">=", 1)
    finally:
        conn.close()
        pconn.close()
        mconn.close()
        with admin.cursor() as cur:
            cur.execute(f"DROP TABLE IF EXISTS {TABLE}")
        admin.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=50000)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    with Services():
        bench_pg(args.rows, args.repeat)
        bench_my(args.rows, args.repeat)


if __name__ == "__main__":
    main()
