"""Time of one small query through the handle's run() (with all its
read-only guards) against the engine's usual Python driver in autocommit
(psycopg 3 on PostgreSQL, mysqlclient on MariaDB), same query, same text.

Methods alternate within each round; each round times `--calls` calls; the
report gives the min and median per-call time over `--rounds` rounds and
the ratio of medians. Goal: within 1.2x the driver's time.

Cases: the same text again and again (the driver then prepares it, as
psycopg 3 does from the fifth run), and a new text on every call (as
generated queries mostly are). For the repeated texts further lines show
the driver sending the handle's whole guarded sequence (read-only
transaction, statement, rollback, lock release) in one round trip: the
floor any client pays for those guards (the rows themselves not read; on
MariaDB: read-only begin, statement with its settings, session reset, see
bench_mariadb); and,
on PostgreSQL, psycopg 3 never preparing, which is what the handle does
(the server parses and plans every call's text: a statement could replace
a prepared one, see src/sql/postgres_connection.cc).

    python bench/sql_roundtrip_bench.py [--rounds 9] [--calls 2000]
"""
import argparse
import itertools
import statistics
import sys
import time

sys.path.insert(0, str(__import__("pathlib").Path(__file__).resolve().parent))
from _services import Services  # noqa: E402

QUERIES = {"1 row": "SELECT 1, 'one'", "10 rows": "SELECT g, 'row ' || g FROM generate_series(1, 10) g"}
MY_QUERIES = {"1 row": "SELECT 1, 'one'",
              "10 rows": "SELECT seq, CONCAT('row ', seq) FROM seq_1_to_10"}
# {n} makes each call's text new.
NEW_TEXT = {"1 row, new text": "SELECT {n}, 'one'"}
GOAL = 1.2


def _time(fn, calls):
    start = time.perf_counter()
    for _ in range(calls):
        fn()
    return (time.perf_counter() - start) / calls


def _rows_text(cur, sql):
    cur.execute(sql)
    return repr(list(cur.fetchall()))


def bench(name, methods, rounds, calls):
    """methods: ours, the peer, then any further lines (not in the goal)."""
    times = {m: [] for m in methods}
    for _ in range(rounds):
        for m, fn in methods.items():
            times[m].append(_time(fn, calls))
    ours, peer = list(methods)[:2]
    med = {m: statistics.median(t) for m, t in times.items()}
    for m, t in times.items():
        print(f"  {name:<22} {m:<34} min {min(t) * 1e6:7.1f} us   median {med[m] * 1e6:7.1f} us")
    ratio = med[ours] / med[peer]
    print(f"  {name:<22} ratio (median) {ratio:.2f}x   goal <= {GOAL}x: {'met' if ratio <= GOAL else 'not met'}")


def _new_texts(template):
    counter = itertools.count(1)
    return lambda: template.format(n=next(counter))


def bench_postgresql(args):
    import psycopg
    from orvaneai.query_flow import custom_sql

    pg = Services.server("PG")
    db = custom_sql.CustomSQLDatabase.from_uri(Services.url("postgresql", pg))
    conn = psycopg.connect(host=pg["host"], port=pg["port"], user=pg["user"], password=pg["password"],
                           dbname=pg["db"], autocommit=True)
    cur = conn.cursor()
    unprepared = psycopg.connect(host=pg["host"], port=pg["port"], user=pg["user"], password=pg["password"],
                                 dbname=pg["db"], autocommit=True, prepare_threshold=None)
    unprepared_cur = unprepared.cursor()

    def guarded(sql):
        # Without parameters psycopg 3 sends this as one simple-protocol
        # query: one round trip, the rows of the statement left unread.
        cur.execute(f"BEGIN READ ONLY; {sql}; ROLLBACK; SELECT pg_advisory_unlock_all()")

    print("PostgreSQL")
    for label, sql in QUERIES.items():
        assert db.run(sql) == _rows_text(cur, sql)
        bench(label, {"run() read-only": lambda: db.run(sql),
                      "psycopg 3 autocommit": lambda: _rows_text(cur, sql),
                      "psycopg 3, guarded sequence": lambda: guarded(sql),
                      "psycopg 3 autocommit, never prepared": lambda: _rows_text(unprepared_cur, sql)},
              args.rounds, args.calls)
    for label, template in NEW_TEXT.items():
        ours, theirs = _new_texts(template), _new_texts(template)
        bench(label, {"run() read-only": lambda: db.run(ours()),
                      "psycopg 3 autocommit": lambda: _rows_text(cur, theirs())}, args.rounds, args.calls)
    conn.close()
    unprepared.close()


def bench_mariadb(args):
    import MySQLdb
    from orvaneai.query_flow import custom_sql

    my = Services.server("MYSQL")
    db = custom_sql.CustomSQLDatabase.from_uri(Services.url("mysql", my))
    login = dict(host=my["host"], port=int(my["port"]), user=my["user"], password=my["password"],
                 database=my["db"], autocommit=True)
    conn = MySQLdb.connect(**login)
    cur = conn.cursor()
    raw = MySQLdb.connect(**login)

    def pipelined(*texts):
        # Separate commands written at once, their replies read in order:
        # one round trip, the rows left unconverted.
        for text in texts:
            raw.send_query(text)
        for _ in texts:
            raw.read_query_result()
            raw.discard_result()

    # The handle sends a read-only begin, the statement with its settings
    # (SET STATEMENT ... FOR) and a session reset (src/sql/mysql_connection.cc).
    # mysqlclient cannot queue a reset, so a trivial command stands in for it.
    settings = "SET STATEMENT tx_read_only = 1, max_statement_time = 30.000 FOR "

    print("MariaDB")
    for label, sql in MY_QUERIES.items():
        assert db.run(sql) == _rows_text(cur, sql)
        bench(label, {"run() read-only": lambda: db.run(sql),
                      "mysqlclient autocommit": lambda: _rows_text(cur, sql),
                      "mysqlclient, statement + 1 command": lambda: pipelined(sql, "DO 0"),
                      "mysqlclient, guarded sequence": lambda: pipelined(
                          "START TRANSACTION READ ONLY", settings + sql, "DO 0")},
              args.rounds, args.calls)
    for label, template in NEW_TEXT.items():
        ours, theirs = _new_texts(template), _new_texts(template)
        bench(label, {"run() read-only": lambda: db.run(ours()),
                      "mysqlclient autocommit": lambda: _rows_text(cur, theirs())}, args.rounds, args.calls)
    conn.close()
    raw.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--calls", type=int, default=2000)
    ap.add_argument("--engines", default="postgresql,mariadb")
    args = ap.parse_args()
    engines = args.engines.split(",")
    with Services():
        if "postgresql" in engines:
            bench_postgresql(args)
        if "mariadb" in engines:
            bench_mariadb(args)


if __name__ == "__main__":
    main()
