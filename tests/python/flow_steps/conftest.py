import sqlite3

import pytest

from orvaneai.query_flow import custom_sql, flow_nodes


@pytest.fixture
def shop_db(tmp_path):
    """A small SQLite database: customers and their orders."""
    path = tmp_path / "shop.db"
    con = sqlite3.connect(path)
    con.executescript("""
        CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT NOT NULL);
        CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_id INTEGER REFERENCES customers(id),
                             amount NUMERIC, placed DATE);
        INSERT INTO customers VALUES (1, 'Ada'), (2, 'Linus');
        INSERT INTO orders VALUES (1, 1, 10.5, '2024-01-31'), (2, 2, 7, '2024-02-01');
    """)
    con.commit()
    con.close()
    return custom_sql.CustomSQLDatabase.from_uri(f"sqlite:///{path}")


@pytest.fixture
def model(chat_server):
    return flow_nodes.AzureChatModel(
        azure_endpoint=chat_server.azure_endpoint, api_key="test-key", api_version="2024-06-01",
        azure_deployment="gpt-35", max_tokens=4096, temperature=0, model_kwargs={"top_p": 0.95},
        max_retries=0)
