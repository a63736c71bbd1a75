"""Rows to Python objects through dbconnect, beside psycopg2 and PyMySQL.

    PYTHONPATH=build/dev/python .venv/bin/python -P bench/dbconnect_bench.py [--rows N] [--repeat N]

For each engine: execute_*_query (connect, run, fetch all, commit, close)
and a fetchall() on an open connection, each beside the same work through
the Python driver. Prints best times and the ratio driver time / dbconnect
time, measured in the same run. Starts scripts/services when no servers
run; the table it makes is dropped at the end.
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from _services import Services  # noqa: E402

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


def best(fn, repeat):
    times, out = [], None
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t)
    return min(times), out


def report(engine, pairs):
    print(f"\n{engine}: best of the repeats; ratio = driver time / dbconnect time")
    for what, ours, peer in pairs:
        print(f"  {what:<34} dbconnect {ours * 1000:8.1f} ms   driver {peer * 1000:8.1f} ms   {peer / ours:5.2f}x")


def bench_pg(rows, repeat):
    import psycopg2

    s = Services.server("PG")
    kw = dict(host=s["host"], port=int(s["port"]), user=s["user"], password=s["password"], dbname=s["db"])
    admin = psycopg2.connect(**kw)
    admin.autocommit = True
    admin.cursor().execute(PG_SETUP.format(rows=rows))
    dbconnect.set_database_config(s["db"], s["user"], s["password"], s["host"], int(s["port"]))

    def peer_query():
        c = psycopg2.connect(**kw)
        cur = c.cursor()
        cur.execute(QUERY)
        out = cur.fetchall()
        c.commit()
        c.close()
        return out

    try:
        t_ours, ours = best(lambda: dbconnect.execute_pgdb_query(QUERY), repeat)
        t_peer, peer = best(peer_query, repeat)
        assert len(ours) == len(peer) == rows and ours[1] == peer[1]
        conn = dbconnect.get_pgdb_connection(s["user"], s["password"], s["host"], int(s["port"]), s["db"])
        pconn = psycopg2.connect(**kw)

        def fetch(c):
            cur = c.cursor()
            cur.execute(QUERY)
            return cur.fetchall()

        t_ours_f, _ = best(lambda: fetch(conn), repeat)
        t_peer_f, _ = best(lambda: fetch(pconn), repeat)
        conn.close()
        pconn.close()
        report(f"PostgreSQL, {rows} rows", [("execute_pgdb_query / psycopg2", t_ours, t_peer),
                                            ("cursor fetchall on open connection", t_ours_f, t_peer_f)])
    finally:
        admin.cursor().execute(f"DROP TABLE IF EXISTS {TABLE}")
        admin.close()


def bench_my(rows, repeat):
    import pymysql
    import pymysql.cursors

    s = Services.server("MYSQL")
    kw = dict(host=s["host"], port=int(s["port"]), user=s["user"], password=s["password"], database=s["db"])
    admin = pymysql.connect(autocommit=True, **kw)
    with admin.cursor() as cur:
        for stmt in MY_SETUP:
            cur.execute(stmt.format(rows=rows))
    dbconnect.set_database_config(s["db"], s["user"], s["password"], s["host"], int(s["port"]))

    def peer_query():
        c = pymysql.connect(cursorclass=pymysql.cursors.DictCursor, **kw)
        cur = c.cursor()
        cur.execute(QUERY)
        out = cur.fetchall()
        c.commit()
        c.close()
        return out

    try:
        t_ours, ours = best(lambda: dbconnect.execute_mysql_query(QUERY), repeat)
        t_peer, peer = best(peer_query, repeat)
        assert len(ours) == len(peer) == rows and ours[1] == peer[1]
        conn = dbconnect.get_mysql_db_connection(s["user"], s["password"], s["host"], int(s["port"]), s["db"])
        pconn = pymysql.connect(cursorclass=pymysql.cursors.DictCursor, **kw)

        def fetch(c):
            cur = c.cursor()
            cur.execute(QUERY)
            return cur.fetchall()

        t_ours_f, _ = best(lambda: fetch(conn), repeat)
        t_peer_f, _ = best(lambda: fetch(pconn), repeat)
        conn.close()
        pconn.close()
        report(f"MariaDB, {rows} rows", [("execute_mysql_query / PyMySQL", t_ours, t_peer),
                                         ("cursor fetchall on open connection", t_ours_f, t_peer_f)])
    finally:
        with admin.cursor() as cur:
            cur.execute(f"DROP TABLE IF EXISTS {TABLE}")
        admin.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=50000)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    with Services():
        bench_pg(args.rows, args.repeat)
        bench_my(args.rows, args.repeat)


if __name__ == "__main__":
    main()
