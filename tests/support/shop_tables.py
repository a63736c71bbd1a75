"""The two-table shop (customers and their orders) that flow tests and
benchmarks build their small SQLite databases from."""

import sqlite3

SHOP_SQL = """
    CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT NOT NULL);
    CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_id INTEGER REFERENCES customers(id),
                         amount NUMERIC, placed DATE);
    INSERT INTO customers VALUES (1, 'Ada'), (2, 'Linus');
    INSERT INTO orders VALUES (1, 1, 10.5, '2024-01-31'), (2, 2, 7, '2024-02-01');
"""


def write_shop(path, extra_sql: str = "") -> None:
    """Creates the shop (plus ``extra_sql``) in the SQLite file ``path``."""
    con = sqlite3.connect(path)
    con.executescript(SHOP_SQL + extra_sql)
    con.commit()
    con.close()
