"""SchemaInfoTool over every table of a 1,000-table PostgreSQL database, cold
and warm, side by side with LangChain's SQLDatabase.get_table_info (SQLAlchemy
reflection, CREATE TABLE plus three rows per table) for the same tables.

    .venv/bin/python bench/schema_info_bench.py [--tables N] [--repeat N]

Cold is a new handle (or a new SQLAlchemy engine and SQLDatabase) and its
first text; warm is the same handle asked again (LangChain reflects once
and queries its sample rows again). Both sides produce the full text (ours
with an unbounded budget) and run in the same alternating rounds; min and
median are printed, ratios are cold against cold and warm against warm on
the same full text, and the goal line is read from the medians. Starts
scripts/services when no servers are running.

Both sides read the same database on the same server. LangChain runs on
psycopg2, its faster driver here (SQLAlchemy's psycopg 3 dialect measured
slower on this database); ours reads its sample rows over up to
sample_connections connections (the default, 4), as a host would run it.
"""
import argparse
import os
import sys
import warnings

sys.path.insert(0, os.path.dirname(__file__))
from _services import Services  # noqa: E402
from _timing import alternate, goal, med, report, speedup  # noqa: E402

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


FULL = 10_000_000  # a token budget no text of this size reaches: the full text


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--tables", type=int, default=1000)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    import psycopg2
    import sqlalchemy

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        from langchain_community.utilities import SQLDatabase

    with Services():
        s = Services.server("PG")
        conn = psycopg2.connect(host=s["host"], port=s["port"], user=s["user"], password=s["password"],
                                dbname=s["db"])
        conn.autocommit = True
        build(conn, args.tables)
        url = Services.url("postgresql", s)
        names = ", ".join(f"t{i:04}" for i in range(args.tables))
        lc_names = [f"t{i:04}" for i in range(args.tables)]
        try:
            def ours_cold(**settings):
                db = custom_sql.CustomSQLDatabase.from_uri(url, schema=SCHEMA, **settings)
                return custom_sql.SchemaInfoTool(db).run(names)

            def langchain_cold():
                engine = sqlalchemy.create_engine(Services.url("postgresql+psycopg2", s))
                lc = SQLDatabase(engine, schema=SCHEMA, include_tables=lc_names, sample_rows_in_table_info=3)
                text = lc.get_table_info(lc_names)
                engine.dispose()
                return text

            full, budgeted, lc_text = ours_cold(schema_token_budget=FULL), ours_cold(), langchain_cold()
            est = lambda t: (len(t) + 3) // 4  # noqa: E731
            print(f"{args.tables} tables: our full text {len(full)} bytes (~{est(full)} tokens), with the default "
                  f"budget {len(budgeted)} bytes; LangChain's text {len(lc_text)} bytes")

            cold = alternate({"orvaneai cold, full text": lambda: ours_cold(schema_token_budget=FULL),
                              "LangChain get_table_info, cold": langchain_cold}, args.repeat)
            report(f"schema text of {args.tables} tables, cold", cold, "orvaneai cold, full text")
            goal("LangChain cold / orvaneai cold, full text, median",
                 speedup(cold, "LangChain get_table_info, cold", "orvaneai cold, full text"), ">=", 25)

            warm_db = custom_sql.CustomSQLDatabase.from_uri(url, schema=SCHEMA, schema_token_budget=FULL)
            warm_tool = custom_sql.SchemaInfoTool(warm_db)
            engine = sqlalchemy.create_engine(Services.url("postgresql+psycopg2", s))
            lc = SQLDatabase(engine, schema=SCHEMA, include_tables=lc_names, sample_rows_in_table_info=3)
            warm = alternate({"orvaneai warm (cached), full text": lambda: warm_tool.run(names),
                              "LangChain get_table_info, warm": lambda: lc.get_table_info(lc_names)},
                             args.repeat, warmup=2)
            engine.dispose()
            report(f"schema text of {args.tables} tables, warm", warm, "orvaneai warm (cached), full text")
            goal("orvaneai warm, median", med(warm["orvaneai warm (cached), full text"]) * 1e3,
                 "<=", 1, unit=" ms")
        finally:
            conn.cursor().execute(f"DROP SCHEMA {SCHEMA} CASCADE")
            conn.close()


if __name__ == "__main__":
    main()
