"""run() of 100,000 rows on PostgreSQL and MariaDB, side by side with the
Python paths users have and with the servers' own streaming to /dev/null.

    PYTHONPATH=build/dev/python .venv/bin/python bench/sql_run_bench.py [--rows N] [--repeat N]

Prints each path's best time and its ratio to this handle's run(), measured
in the same run. Starts scripts/services when no servers are running.
"""
import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from _services import Services  # noqa: E402

from orvaneai.query_flow import custom_sql  # noqa: E402

PG_SETUP = """
DROP TABLE IF EXISTS bench_rows;
CREATE TABLE bench_rows AS
SELECT g AS id, 'name ' || g || CASE WHEN g % 7 = 0 THEN ' it''s' ELSE '' END AS name,
       (g * 1.25)::numeric(12, 2) AS amount, DATE '2020-01-01' + (g % 1500) AS day,
       TIMESTAMP '2020-01-01 00:00:00' + g * INTERVAL '37 seconds' AS ts,
       CASE WHEN g % 2 = 0 THEN NULL ELSE 'note ' || g END AS note
FROM generate_series(1, {rows}) g;
"""
MY_SETUP = [
    "DROP TABLE IF EXISTS bench_rows",
    "CREATE TABLE bench_rows (id int PRIMARY KEY, name varchar(40), amount decimal(12, 2), day date, "
    "ts datetime, note varchar(40))",
    "INSERT INTO bench_rows SELECT seq, CONCAT('name ', seq, IF(seq % 7 = 0, ' it''s', '')), seq * 1.25, "
    "DATE '2020-01-01' + INTERVAL (seq % 1500) DAY, TIMESTAMP '2020-01-01 00:00:00' + INTERVAL (seq * 37) SECOND, "
    "IF(seq % 2 = 0, NULL, CONCAT('note ', seq)) FROM seq_1_to_{rows}",
]
QUERY = "SELECT id, name, amount, day, ts, note FROM bench_rows ORDER BY id"


def best(fn, repeat):
    times = []
    out = None
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t)
    return min(times), out


def report(engine, results, ours_key="orvaneai CustomSQLDatabase.run"):
    ours = results[ours_key]
    print(f"\n{engine}: best of the repeats, ratio = path time / run() time")
    for name, t in sorted(results.items(), key=lambda kv: kv[1]):
        print(f"  {name:<45} {t * 1000:9.1f} ms   {t / ours:6.2f}x")
    python_paths = {k: v for k, v in results.items() if k != ours_key and not k.startswith("floor")}
    floors = {k: v for k, v in results.items() if k.startswith("floor")}
    if python_paths:
        name = min(python_paths, key=python_paths.get)
        print(f"  fastest Python path ({name}) / run(): {python_paths[name] / ours:.2f}x (goal >= 2)")
    if floors:
        name = min(floors, key=floors.get)
        print(f"  run() / floor ({name}): {ours / floors[name]:.2f}x (goal <= 1.5)")


def bench_postgres(rows, repeat):
    import psycopg2
    import sqlalchemy

    s = Services.server("PG")
    conn = psycopg2.connect(host=s["host"], port=s["port"], user=s["user"], password=s["password"], dbname=s["db"])
    conn.autocommit = True
    conn.cursor().execute(PG_SETUP.format(rows=rows))
    results = {}

    db = custom_sql.CustomSQLDatabase.from_uri(Services.url("postgresql", s))
    results["orvaneai CustomSQLDatabase.run"], ours = best(lambda: db.run(QUERY), repeat)

    def pg2():
        cur = conn.cursor()
        cur.execute(QUERY)
        return str(cur.fetchall())

    results["psycopg2 str(fetchall())"], theirs = best(pg2, repeat)
    print(f"PostgreSQL: run() text byte-identical to psycopg2's: {ours == theirs} ({len(ours)} bytes)")

    try:
        import psycopg

        c3 = psycopg.connect(host=s["host"], port=s["port"], user=s["user"], password=s["password"],
                             dbname=s["db"], autocommit=True)

        def pg3():
            with c3.cursor() as cur:
                cur.execute(QUERY)
                return str(cur.fetchall())

        results[f"psycopg 3 ({psycopg.pq.__impl__}) str(fetchall())"], _ = best(pg3, repeat)
        c3.close()
    except ImportError:
        print("  (psycopg 3 not installed)")

    engine = sqlalchemy.create_engine(Services.url("postgresql+psycopg2", s))
    with engine.connect() as sc:
        results["SQLAlchemy 2 execute + str(list)"], _ = best(
            lambda: str(list(sc.execute(sqlalchemy.text(QUERY)).fetchall())), repeat)
    engine.dispose()

    try:
        from langchain_community.utilities import SQLDatabase

        lc = SQLDatabase.from_uri(Services.url("postgresql+psycopg2", s), sample_rows_in_table_info=0)
        results["LangChain SQLDatabase.run"], _ = best(lambda: lc.run(QUERY), repeat)
        lc._engine.dispose()
    except ImportError:
        print("  (langchain-community not installed)")

    env = dict(os.environ, PGPASSWORD=s["password"])
    copy = f"COPY ({QUERY}) TO STDOUT"
    psql = ["psql", "-X", "-q", "-h", s["host"], "-p", str(s["port"]), "-U", s["user"], "-d", s["db"], "-c", copy]
    results["floor: psql COPY TO STDOUT > /dev/null"], _ = best(
        lambda: subprocess.run(psql, env=env, stdout=subprocess.DEVNULL, check=True), repeat)
    conn.cursor().execute("DROP TABLE bench_rows")
    report("PostgreSQL", results)


def bench_mysql(rows, repeat):
    import pymysql
    import sqlalchemy

    s = Services.server("MYSQL")
    conn = pymysql.connect(host=s["host"], port=int(s["port"]), user=s["user"], password=s["password"],
                           database=s["db"], autocommit=True)
    cur = conn.cursor()
    for stmt in MY_SETUP:
        cur.execute(stmt.format(rows=rows))
    results = {}

    db = custom_sql.CustomSQLDatabase.from_uri(Services.url("mysql", s))
    results["orvaneai CustomSQLDatabase.run"], ours = best(lambda: db.run(QUERY), repeat)

    def pym():
        c = conn.cursor()
        c.execute(QUERY)
        return str(list(c.fetchall()))

    results["PyMySQL str(fetchall())"], theirs = best(pym, repeat)
    print(f"MariaDB: run() text byte-identical to PyMySQL's: {ours == theirs} ({len(ours)} bytes)")

    try:
        import MySQLdb

        mc = MySQLdb.connect(host=s["host"], port=int(s["port"]), user=s["user"], password=s["password"],
                             database=s["db"])

        def mcl():
            c = mc.cursor()
            c.execute(QUERY)
            return str(list(c.fetchall()))

        results["mysqlclient str(fetchall())"], _ = best(mcl, repeat)
        mc.close()
    except ImportError:
        print("  (mysqlclient not installed)")

    engine = sqlalchemy.create_engine(Services.url("mysql+pymysql", s))
    with engine.connect() as sc:
        results["SQLAlchemy 2 (PyMySQL) execute + str(list)"], _ = best(
            lambda: str(list(sc.execute(sqlalchemy.text(QUERY)).fetchall())), repeat)
    engine.dispose()

    try:
        from langchain_community.utilities import SQLDatabase

        lc = SQLDatabase.from_uri(Services.url("mysql+pymysql", s), sample_rows_in_table_info=0)
        results["LangChain SQLDatabase.run"], _ = best(lambda: lc.run(QUERY), repeat)
        lc._engine.dispose()
    except ImportError:
        print("  (langchain-community not installed)")

    env = dict(os.environ, MYSQL_PWD=s["password"])
    client = ["mariadb", "--no-defaults", "-h", s["host"], "-P", str(s["port"]), "-u", s["user"], s["db"],
              "--batch", "-e", QUERY]
    results["floor: mariadb client > /dev/null"], _ = best(
        lambda: subprocess.run(client, env=env, stdout=subprocess.DEVNULL, check=True), repeat)
    cur.execute("DROP TABLE bench_rows")
    report("MariaDB", results)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    with Services():
        bench_postgres(args.rows, args.repeat)
        bench_mysql(args.rows, args.repeat)


if __name__ == "__main__":
    main()
