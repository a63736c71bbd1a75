"""SchemaInfoTool over every table of a 1,000-table PostgreSQL database, cold
and warm, side by side with LangChain's SQLDatabase.get_table_info (SQLAlchemy
reflection, CREATE TABLE plus three rows per table) for the same tables.

    PYTHONPATH=build/dev/python .venv/bin/python bench/schema_info_bench.py [--tables N] [--repeat N]

Prints each path's best time and its ratio, measured in the same run. Starts
scripts/services when no servers are running.
"""
import argparse
import os
import sys
import time
import warnings

sys.path.insert(0, os.path.dirname(__file__))
from _services import Services  # noqa: E402

from orvaneai.query_flow import custom_sql  # noqa: E402

SCHEMA = "bench_schema"


def build(conn, tables):
    cur = conn.cursor()
    cur.execute(f"DROP SCHEMA IF EXISTS {SCHEMA} CASCADE; CREATE SCHEMA {SCHEMA}")
    parts = []
    for i in range(tables):
        fk = f", parent_id integer REFERENCES {SCHEMA}.t{i - 1:04} (id)" if i % 4 and i else ", parent_id integer"
        parts.append(
            f"CREATE TABLE {SCHEMA}.t{i:04} (id integer PRIMARY KEY, name varchar(50) NOT NULL, "
            f"amount numeric(10, 2), created date, updated timestamp, flag boolean, note text{fk});"
            f"INSERT INTO {SCHEMA}.t{i:04} SELECT g, 'row ' || g, g * 1.5, DATE '2024-01-01' + g, "
            f"TIMESTAMP '2024-01-01' + g * INTERVAL '1 hour', g % 2 = 0, NULL, NULL FROM generate_series(1, 5) g;")
    cur.execute("".join(parts))


def best(fn, repeat):
    times, out = [], None
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t)
    return min(times), out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--tables", type=int, default=1000)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    import psycopg2

    with Services():
        s = Services.server("PG")
        conn = psycopg2.connect(host=s["host"], port=s["port"], user=s["user"], password=s["password"],
                                dbname=s["db"])
        conn.autocommit = True
        build(conn, args.tables)
        url = Services.url("postgresql", s)
        names = ", ".join(f"t{i:04}" for i in range(args.tables))
        results = {}

        def ours_cold(**settings):
            db = custom_sql.CustomSQLDatabase.from_uri(url, schema=SCHEMA, **settings)
            return custom_sql.SchemaInfoTool(db).run(names)

        results["orvaneai cold, full text (CREATE TABLE + 3 rows)"], full = best(
            lambda: ours_cold(schema_token_budget=10_000_000), args.repeat)
        results["orvaneai cold, default budget"], budgeted = best(ours_cold, args.repeat)
        warm_db = custom_sql.CustomSQLDatabase.from_uri(url, schema=SCHEMA, schema_token_budget=10_000_000)
        warm_tool = custom_sql.SchemaInfoTool(warm_db)
        warm_tool.run(names)
        results["orvaneai warm (cached), full text"], _ = best(lambda: warm_tool.run(names), max(args.repeat, 20))

        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            from langchain_community.utilities import SQLDatabase
        import sqlalchemy

        lc_names = [f"t{i:04}" for i in range(args.tables)]

        def langchain_cold():
            engine = sqlalchemy.create_engine(Services.url("postgresql+psycopg2", s))
            lc = SQLDatabase(engine, schema=SCHEMA, include_tables=lc_names, sample_rows_in_table_info=3)
            text = lc.get_table_info(lc_names)
            engine.dispose()
            return text

        results["LangChain SQLDatabase.get_table_info, cold"], lc_text = best(langchain_cold, 1)

        est = lambda t: (len(t) + 3) // 4  # noqa: E731
        print(f"{args.tables} tables: full text {len(full)} bytes (~{est(full)} tokens); default budget "
              f"{len(budgeted)} bytes (~{est(budgeted)} tokens); LangChain {len(lc_text)} bytes")
        ours = results["orvaneai cold, full text (CREATE TABLE + 3 rows)"]
        lc = results["LangChain SQLDatabase.get_table_info, cold"]
        print("best of the repeats, ratio = LangChain cold time / path time")
        for name, t in sorted(results.items(), key=lambda kv: kv[1]):
            print(f"  {name:<52} {t * 1000:10.2f} ms   {lc / t:9.1f}x")
        print(f"  cold full text vs LangChain: {lc / ours:.1f}x faster (goal >= 20); "
              f"warm: {results['orvaneai warm (cached), full text'] * 1000:.3f} ms (goal < 1 ms)")


if __name__ == "__main__":
    main()
