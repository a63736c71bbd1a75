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


def fetch(c):
    cur = c.cursor()
    cur.execute(QUERY)
    out = cur.fetchall()
    cur.close()
    return out


def connect_fetch_close(connect):
    """What execute_*_query does, through a driver: connect, run, fetch
    all, commit, close."""
    def run():
        c = connect()
        out = fetch(c)
        c.commit()
        c.close()
        return out
    return run


def compare(engine, rows, repeat, ours_query, peer_queries, ours_conn, peer_conns, goal_peer, target):
    """Both comparisons of one engine: the query function against the
    drivers doing the same, and a fetchall on an open connection against
    theirs. The first peer named is the goal's."""
    ours_name = f"dbconnect {ours_query.__name__}"
    expected = list(ours_query(QUERY))
    assert len(expected) == rows, "the row count differs"
    for name, peer in peer_queries.items():
        assert list(peer()) == expected, f"{name}: the rows differ"
    q = alternate({ours_name: lambda: ours_query(QUERY)} |
                  {f"{name} connect+fetchall+commit+close": peer for name, peer in peer_queries.items()}, repeat)
    report(f"{engine}, {rows} rows, connect-run-fetch-close", q, ours_name)
    goal(f"{goal_peer} / {ours_query.__name__}, median",
         speedup(q, f"{goal_peer} connect+fetchall+commit+close", ours_name), ">=", target)
    f = alternate({"dbconnect cursor fetchall": lambda: fetch(ours_conn)} |
                  {f"{name} cursor fetchall": (lambda c=c: fetch(c)) for name, c in peer_conns.items()}, repeat)
    report(f"{engine}, {rows} rows, fetchall on an open connection", f, "dbconnect cursor fetchall")
    goal(f"{goal_peer} / dbconnect fetchall, median",
         speedup(f, f"{goal_peer} cursor fetchall", "dbconnect cursor fetchall"), ">=", target)


def bench_pg(rows, repeat):
    import psycopg
    import psycopg2

    s = Services.server("PG")
    kw = dict(host=s["host"], port=int(s["port"]), user=s["user"], password=s["password"], dbname=s["db"])
    # The peer at its best: psycopg 3's C implementation when it is installed.
    print(f"\npsycopg 3 {psycopg.__version__}, {psycopg.pq.__impl__} implementation, libpq {psycopg.pq.version()}")
    admin = psycopg2.connect(**kw)
    admin.autocommit = True
    admin.cursor().execute(PG_SETUP.format(rows=rows))
    dbconnect.set_database_config(s["db"], s["user"], s["password"], s["host"], int(s["port"]))
    conn = dbconnect.get_pgdb_connection(s["user"], s["password"], s["host"], int(s["port"]), s["db"])
    peers = {"psycopg 3": psycopg.connect(**kw), "psycopg2": psycopg2.connect(**kw)}
    try:
        compare("PostgreSQL", rows, repeat, dbconnect.execute_pgdb_query,
                {"psycopg 3": connect_fetch_close(lambda: psycopg.connect(**kw)),
                 "psycopg2": connect_fetch_close(lambda: psycopg2.connect(**kw))},
                conn, peers, "psycopg 3", 1.5)
    finally:
        conn.close()
        for c in peers.values():
            c.close()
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
    mysqlclient = lambda: MySQLdb.connect(cursorclass=MySQLdb.cursors.DictCursor, **kw)  # noqa: E731
    pymysql_ = lambda: pymysql.connect(cursorclass=pymysql.cursors.DictCursor, **kw)  # noqa: E731
    conn = dbconnect.get_mysql_db_connection(s["user"], s["password"], s["host"], int(s["port"]), s["db"])
    peers = {"mysqlclient": mysqlclient(), "PyMySQL": pymysql_()}
    try:
        # No goal of its own here: the line says whether it keeps up with mysqlclient.
        compare("MariaDB", rows, repeat, dbconnect.execute_mysql_query,
                {"mysqlclient": connect_fetch_close(mysqlclient), "PyMySQL": connect_fetch_close(pymysql_)},
                conn, peers, "mysqlclient", 1)
    finally:
        conn.close()
        for c in peers.values():
            c.close()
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
