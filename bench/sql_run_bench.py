"""run() on PostgreSQL and MariaDB, side by side with the Python paths users
have, for a large result (100,000 rows to text) and a small one (10 rows,
what generated queries mostly return).

    .venv/bin/python bench/sql_run_bench.py [--rows N] [--repeat N]

Every path keeps one open connection and runs in the same alternating
rounds; min and median are printed with the ratios. The floor of the large
result is measured inside Python on a kept connection too: PostgreSQL's COPY
read and dropped, MariaDB's raw store-result fetch with no conversion. Goal
lines say met or not met from the medians. Starts scripts/services when no
servers are running.
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from _services import Services  # noqa: E402
from _timing import alternate, goal, med, report, speedup  # noqa: E402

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
SMALL = "SELECT id, name, amount, day, ts, note FROM bench_rows WHERE id <= 10 ORDER BY id"
# The whole result as text, as the peers give it (run() caps rows and bytes
# for the model by default).
UNCAPPED = dict(max_result_rows=10**9, max_result_bytes=10**12)
OURS = "orvaneai CustomSQLDatabase.run"


def large_goals(times, same_text_peers, floor):
    fastest = min(same_text_peers, key=lambda k: med(times[k]))
    goal(f"{fastest} / run(), median", speedup(times, fastest, OURS), ">=", 2)
    goal(f"run() / {floor}, median", speedup(times, OURS, floor), "<=", 1.5)


def bench_postgres(rows, repeat):
    import psycopg
    import psycopg2
    import sqlalchemy

    s = Services.server("PG")
    kw = dict(host=s["host"], port=s["port"], user=s["user"], password=s["password"], dbname=s["db"])
    conn = psycopg2.connect(**kw)
    conn.autocommit = True
    conn.cursor().execute(PG_SETUP.format(rows=rows))
    c3 = psycopg.connect(**kw, autocommit=True)
    db = custom_sql.CustomSQLDatabase.from_uri(Services.url("postgresql", s), **UNCAPPED)
    engine = sqlalchemy.create_engine(Services.url("postgresql+psycopg2", s))
    sc = engine.connect()
    from langchain_community.utilities import SQLDatabase

    lc = SQLDatabase.from_uri(Services.url("postgresql+psycopg2", s), sample_rows_in_table_info=0)
    try:
        def pg2(q):
            cur = conn.cursor()
            cur.execute(q)
            return str(cur.fetchall())

        def pg3(q):
            with c3.cursor() as cur:
                cur.execute(q)
                return str(cur.fetchall())

        def copy_dropped(q):
            with c3.cursor() as cur:
                with cur.copy(f"COPY ({q}) TO STDOUT") as copy:
                    for _ in copy:
                        pass

        for q in (QUERY, SMALL):
            assert db.run(q) == pg2(q) == pg3(q), "the texts differ"
        print(f"PostgreSQL: run() text byte-identical to psycopg2's and psycopg 3's ({len(db.run(QUERY))} bytes)")
        pg3_name = f"psycopg 3 ({psycopg.pq.__impl__}) str(fetchall())"
        times = alternate({
            OURS: lambda: db.run(QUERY),
            "psycopg2 str(fetchall())": lambda: pg2(QUERY),
            pg3_name: lambda: pg3(QUERY),
            "SQLAlchemy 2 execute + str(list)": lambda: str(list(sc.execute(sqlalchemy.text(QUERY)).fetchall())),
            "LangChain SQLDatabase.run": lambda: lc.run(QUERY),
            "floor: COPY TO STDOUT read and dropped": lambda: copy_dropped(QUERY),
        }, repeat)
        report(f"PostgreSQL, {rows} rows to text", times, OURS)
        large_goals(times, ["psycopg2 str(fetchall())", pg3_name], "floor: COPY TO STDOUT read and dropped")

        small = alternate({OURS: lambda: db.run(SMALL), pg3_name + ", autocommit": lambda: pg3(SMALL),
                           "psycopg2 autocommit": lambda: pg2(SMALL)}, max(repeat, 200), warmup=20)
        report("PostgreSQL, 10 rows to text", small, OURS, unit=1e6, unit_name="us")
        goal("run() / psycopg 3 autocommit, 10 rows, median", speedup(small, OURS, pg3_name + ", autocommit"),
             "<=", 1.2)
    finally:
        sc.close()
        engine.dispose()
        lc._engine.dispose()
        c3.close()
        conn.cursor().execute("DROP TABLE bench_rows")
        conn.close()


def bench_mysql(rows, repeat):
    import MySQLdb
    import MySQLdb._mysql
    import pymysql
    import sqlalchemy

    s = Services.server("MYSQL")
    kw = dict(host=s["host"], port=int(s["port"]), user=s["user"], password=s["password"], database=s["db"])
    conn = pymysql.connect(autocommit=True, **kw)
    cur = conn.cursor()
    for stmt in MY_SETUP:
        cur.execute(stmt.format(rows=rows))
    mc = MySQLdb.connect(**kw, autocommit=True)
    raw = MySQLdb._mysql.connect(host=s["host"], port=int(s["port"]), user=s["user"], password=s["password"],
                                 database=s["db"])
    db = custom_sql.CustomSQLDatabase.from_uri(Services.url("mysql", s), **UNCAPPED)
    engine = sqlalchemy.create_engine(Services.url("mysql+pymysql", s))
    sc = engine.connect()
    from langchain_community.utilities import SQLDatabase

    lc = SQLDatabase.from_uri(Services.url("mysql+pymysql", s), sample_rows_in_table_info=0)
    try:
        def pym(q):
            c = conn.cursor()
            c.execute(q)
            return str(list(c.fetchall()))

        def mcl(q):
            c = mc.cursor()
            c.execute(q)
            return str(list(c.fetchall()))

        def store_result_dropped(q):
            raw.query(q)
            raw.store_result()

        for q in (QUERY, SMALL):
            assert db.run(q) == pym(q) == mcl(q), "the texts differ"
        print(f"MariaDB: run() text byte-identical to PyMySQL's and mysqlclient's ({len(db.run(QUERY))} bytes)")
        times = alternate({
            OURS: lambda: db.run(QUERY),
            "PyMySQL str(fetchall())": lambda: pym(QUERY),
            "mysqlclient str(fetchall())": lambda: mcl(QUERY),
            "SQLAlchemy 2 (PyMySQL) execute + str(list)": lambda: str(list(sc.execute(sqlalchemy.text(QUERY)).fetchall())),
            "LangChain SQLDatabase.run": lambda: lc.run(QUERY),
            "floor: raw store_result, no conversion": lambda: store_result_dropped(QUERY),
        }, repeat)
        report(f"MariaDB, {rows} rows to text", times, OURS)
        large_goals(times, ["PyMySQL str(fetchall())", "mysqlclient str(fetchall())"],
                    "floor: raw store_result, no conversion")

        small = alternate({OURS: lambda: db.run(SMALL), "mysqlclient autocommit": lambda: mcl(SMALL),
                           "PyMySQL autocommit": lambda: pym(SMALL)}, max(repeat, 200), warmup=20)
        report("MariaDB, 10 rows to text", small, OURS, unit=1e6, unit_name="us")
        goal("run() / mysqlclient autocommit, 10 rows, median", speedup(small, OURS, "mysqlclient autocommit"),
             "<=", 1.2)
    finally:
        sc.close()
        engine.dispose()
        lc._engine.dispose()
        mc.close()
        raw.close()
        cur.execute("DROP TABLE bench_rows")
        conn.close()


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
