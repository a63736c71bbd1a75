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
floor any client pays for those guards (the rows themselves not read); and,
on PostgreSQL, psycopg 3 never preparing, which is what the handle does
(the server parses and plans every call's text: a statement could replace
a prepared one, see src/sql/postgres_connection.cc).

A last PostgreSQL section (not in the goal) times the server's side alone:
libpq pipelines sent through psycopg's thin libpq wrapper, so that no
driver or handle code is in the figures, for the sequence run() sends and
for a sequence that would reuse a prepared statement and so must also check,
in a statement parsed afresh, that no statement made it a different query.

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
        # query: one round trip, the rows of the statement left unread. The
        # lock release is the SELECT here: DISCARD ALL (the handle's) cannot
        # run in a text of several statements.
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
    bench_postgresql_floor(args, pg)


# What a guarded call costs the server, by the sequence sent in one pipeline.
# The check is the cheapest sound form found: the prepared-statement function
# read directly (no view, no aggregate), folded into the lock release that is
# parsed on every call anyway; a prepared statement SQL made (from_sql) or a
# cached name gone means a statement tampered with the cache.
PG_UNLOCK = b"SELECT pg_catalog.pg_advisory_unlock_all()"
# One row per prepared statement: the client counts them and looks at each
# from_sql (cheaper for the server than an aggregate over the function).
PG_UNLOCK_AND_CHECK = (b"SELECT pg_catalog.pg_advisory_unlock_all(), "
                       b"(pg_catalog.pg_prepared_statement()).from_sql")


def bench_postgresql_floor(args, pg):
    from psycopg import pq
    from psycopg.conninfo import make_conninfo

    conninfo = make_conninfo(host=pg["host"], port=pg["port"], user=pg["user"], password=pg["password"],
                             dbname=pg["db"], options="-c default_transaction_read_only=on").encode()

    def connect(extra_statements):
        conn = pq.PGconn.connect(conninfo)
        assert conn.status == pq.ConnStatus.OK, conn.error_message
        for name, sql in [(b"begin", b"BEGIN READ ONLY"), (b"rollback", b"ROLLBACK")] + [
                (f"other_{i}".encode(), f"SELECT {i}, 'another cached text'".encode())
                for i in range(extra_statements)]:
            prepare(conn, name, sql)
        return conn

    def prepare(conn, name, sql):
        res = conn.prepare(name, sql)
        assert res.status == pq.ExecStatus.COMMAND_OK, res.error_message

    def pipeline(conn, steps):
        # steps: (True, name) binds a prepared statement, (False, text) parses one.
        conn.enter_pipeline_mode()
        for named, what in steps:
            if named:
                conn.send_query_prepared(what, None)
            else:
                conn.send_query_params(what, None)
        conn.pipeline_sync()
        while True:
            res = conn.get_result()
            if res is None:
                continue
            if res.status == pq.ExecStatus.PIPELINE_SYNC:
                break
            assert res.status in (pq.ExecStatus.COMMAND_OK, pq.ExecStatus.TUPLES_OK), res.error_message
        conn.exit_pipeline_mode()

    # DISCARD ALL drops prepared statements: the unnamed sequences get a
    # connection of their own.
    plain, few, many = connect(0), connect(0), connect(64)
    print("PostgreSQL, the server's side alone (libpq pipelines; not in the goal)")
    for label, sql in QUERIES.items():
        stmt = sql.encode()
        for conn in (few, many):
            conn.exec_(b"DEALLOCATE stmt")
            prepare(conn, b"stmt", stmt)
        unnamed = [(False, b"BEGIN READ ONLY"), (False, stmt), (False, b"ROLLBACK")]
        cached = [(True, b"begin"), (True, b"stmt"), (True, b"rollback")]
        sequences = {
            "statement alone, prepared": (few, [(True, b"stmt")]),
            "run()'s sequence, all parsed": (plain, unnamed + [(False, b"DISCARD ALL")]),
            "the same, lock release by SELECT": (plain, unnamed + [(False, PG_UNLOCK)]),
            "prepared, no check (unsound)": (few, cached + [(False, PG_UNLOCK)]),
            "prepared, checked": (few, cached + [(False, PG_UNLOCK_AND_CHECK)]),
            "prepared, checked, 64 more held": (many, cached + [(False, PG_UNLOCK_AND_CHECK)]),
        }
        times = {name: [] for name in sequences}
        for _ in range(args.rounds):
            for name, (conn, steps) in sequences.items():
                times[name].append(_time(lambda: pipeline(conn, steps), args.calls))
        med = {name: statistics.median(t) * 1e6 for name, t in times.items()}
        for name, t in times.items():
            print(f"  {label:<22} {name:<34} min {min(t) * 1e6:7.1f} us   median {med[name]:7.1f} us")
        unchecked, ours = med["prepared, no check (unsound)"], med["run()'s sequence, all parsed"]
        print(f"  {label:<22} the check costs {med['prepared, checked'] - unchecked:.1f} us "
              f"({med['prepared, checked, 64 more held'] - unchecked:.1f} us with 64 more held); "
              f"the checked sequence against run()'s: "
              f"{med['prepared, checked'] - ours:+.1f} us")
    for conn in (plain, few, many):
        conn.finish()


def bench_mariadb(args):
    import MySQLdb
    from MySQLdb.constants import CLIENT
    from orvaneai.query_flow import custom_sql

    my = Services.server("MYSQL")
    db = custom_sql.CustomSQLDatabase.from_uri(Services.url("mysql", my))
    login = dict(host=my["host"], port=int(my["port"]), user=my["user"], password=my["password"],
                 database=my["db"], autocommit=True)
    conn = MySQLdb.connect(**login)
    cur = conn.cursor()
    multi = MySQLdb.connect(client_flag=CLIENT.MULTI_STATEMENTS, **login)
    multi_cur = multi.cursor()

    def guarded(sql):
        multi_cur.execute(f"START TRANSACTION READ ONLY;{sql};ROLLBACK;DO RELEASE_ALL_LOCKS()")
        multi_cur.fetchall()
        while multi_cur.nextset():
            pass

    print("MariaDB")
    for label, sql in MY_QUERIES.items():
        assert db.run(sql) == _rows_text(cur, sql)
        bench(label, {"run() read-only": lambda: db.run(sql),
                      "mysqlclient autocommit": lambda: _rows_text(cur, sql),
                      "mysqlclient, guarded sequence": lambda: guarded(sql)}, args.rounds, args.calls)
    for label, template in NEW_TEXT.items():
        ours, theirs = _new_texts(template), _new_texts(template)
        bench(label, {"run() read-only": lambda: db.run(ours()),
                      "mysqlclient autocommit": lambda: _rows_text(cur, theirs())}, args.rounds, args.calls)
    conn.close()
    multi.close()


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
