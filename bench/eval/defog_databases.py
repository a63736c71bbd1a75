"""The defog-data databases (PostgreSQL dumps shipped in the `defog-data`
package, Apache-2.0) for the real-model eval: loaded into PostgreSQL with
psql, or converted to SQLite files, each with the extra rows of
extra_rows.sql appended so that more gold queries return rows.

The dumps are plain pg_dump output: CREATE TABLE statements and COPY
blocks. The SQLite conversion keeps the tables and rows (types mapped to
SQLite's affinities, booleans as 0/1, dates and times as ISO text) and
drops what SQLite has no use for (owners, schema settings, constraints).
"""

from __future__ import annotations

import importlib.resources
import re
import sqlite3
import subprocess
from pathlib import Path

HERE = Path(__file__).resolve().parent
DOMAINS = ("academic", "advising", "atis", "geography", "restaurants", "scholar", "yelp")

_SQLITE_TYPES = {
    "bigint": "INTEGER", "integer": "INTEGER", "smallint": "INTEGER", "boolean": "INTEGER",
    "text": "TEXT", "date": "TEXT", "time without time zone": "TEXT",
    "real": "REAL", "double precision": "REAL", "numeric": "REAL",
}


def dump_text(domain: str) -> str:
    return (importlib.resources.files("defog_data") / domain / f"{domain}.sql").read_text(encoding="utf-8")


def extra_rows(domain: str) -> list[str]:
    """The INSERT statements of extra_rows.sql under `-- domain: <name>`."""
    statements, current = [], None
    for line in (HERE / "extra_rows.sql").read_text(encoding="utf-8").splitlines():
        m = re.match(r"--\s*domain:\s*(\w+)", line)
        if m:
            current = m.group(1)
        elif current == domain and line.strip() and not line.lstrip().startswith("--"):
            statements.append(line.strip())
    return statements


def _tables(dump: str):
    """(name, [(column, pg type)]) for every CREATE TABLE of the dump."""
    for m in re.finditer(r"CREATE TABLE public\.(\w+) \((.*?)\n\);", dump, re.S):
        columns = []
        for line in m.group(2).strip().splitlines():
            col, _, typ = line.strip().rstrip(",").partition(" ")
            typ = re.sub(r"\(.*\)", "", typ.split(" DEFAULT ")[0]).replace(" NOT NULL", "").strip()
            columns.append((col.strip('"'), typ))
        yield m.group(1), columns


def _unescape(field: str):
    if field == r"\N":
        return None
    return re.sub(r"\\(.)", lambda m: {"t": "\t", "n": "\n", "r": "\r", "\\": "\\"}.get(m.group(1), m.group(1)), field)


def _copy_blocks(dump: str):
    """(table, columns, rows of text fields) for every COPY block."""
    for m in re.finditer(r"^COPY public\.(\w+) \((.*?)\) FROM stdin;\n(.*?)^\\\.$", dump, re.S | re.M):
        columns = [c.strip().strip('"') for c in m.group(2).split(",")]
        rows = [[_unescape(f) for f in line.split("\t")] for line in m.group(3).split("\n") if line]
        yield m.group(1), columns, rows


def _sqlite_value(value, pg_type: str):
    if value is None:
        return None
    if pg_type == "boolean":
        return 1 if value in ("t", "true") else 0
    # A value that does not read as its column's type stays text, as
    # SQLite would keep it.
    try:
        if pg_type in ("bigint", "integer", "smallint"):
            return int(value)
        if pg_type in ("real", "double precision", "numeric"):
            return float(value)
    except ValueError:
        pass
    return value


def build_sqlite(domain: str, path: Path) -> Path:
    """Writes the domain's SQLite file (replacing an older one)."""
    dump = dump_text(domain)
    path.unlink(missing_ok=True)
    types = {}
    with sqlite3.connect(path) as db:
        for table, columns in _tables(dump):
            types[table] = dict(columns)
            db.execute(f'CREATE TABLE "{table}" (' +
                       ", ".join(f'"{c}" {_SQLITE_TYPES.get(t, "TEXT")}' for c, t in columns) + ")")
        for table, columns, rows in _copy_blocks(dump):
            marks = ", ".join("?" for _ in columns)
            db.executemany(f'INSERT INTO "{table}" ({", ".join(chr(34) + c + chr(34) for c in columns)}) VALUES ({marks})',
                           [[_sqlite_value(v, types[table][c]) for v, c in zip(row, columns)] for row in rows])
        for statement in extra_rows(domain):
            db.execute(statement)
    db.close()
    return path


def build_postgres(domain: str, *, host: str, port: str, user: str, password: str) -> None:
    """(Re)creates database `domain` on the server and loads the dump and
    the extra rows into it with psql (the owner statements of the dump,
    which name another role, fail harmlessly and are left out)."""
    env = {"PGPASSWORD": password, "PATH": "/usr/bin:/bin"}
    base = ["psql", "-X", "-q", "-h", host, "-p", str(port), "-U", user]
    subprocess.run(base + ["-d", "postgres", "-v", "ON_ERROR_STOP=1", "-c", f'DROP DATABASE IF EXISTS "{domain}"',
                           "-c", f'CREATE DATABASE "{domain}"'], env=env, check=True, capture_output=True)
    dump = "\n".join(line for line in dump_text(domain).splitlines()
                     if "OWNER TO" not in line and "set_config('search_path'" not in line)
    script = dump + "\nSET search_path = public;\n" + "\n".join(extra_rows(domain)) + "\n"
    subprocess.run(base + ["-d", domain, "-v", "ON_ERROR_STOP=1"], input=script, text=True, env=env, check=True,
                   capture_output=True)
