import pytest
from shop_tables import write_shop

from orvaneai.query_flow import custom_sql, flow_nodes


@pytest.fixture
def shop_db(tmp_path):
    """A small SQLite database: customers and their orders."""
    path = tmp_path / "shop.db"
    write_shop(path)
    return custom_sql.CustomSQLDatabase.from_uri(f"sqlite:///{path}")


@pytest.fixture
def model(chat_server):
    return flow_nodes.AzureChatModel(
        azure_endpoint=chat_server.azure_endpoint, api_key="test-key", api_version="2024-06-01",
        azure_deployment="gpt-35", max_tokens=4096, temperature=0, model_kwargs={"top_p": 0.95},
        max_retries=0)


@pytest.fixture
def pg_shop_db():
    """The shop tables on the test PostgreSQL server (scripts/services), in a
    schema of their own that is dropped afterwards."""
    import os
    import uuid

    keys = ("HOST", "PORT", "USER", "PASSWORD", "DB")
    env = {k: os.environ.get(f"ORVANE_TEST_PG_{k}") for k in keys}
    if not all(env.values()):
        pytest.skip("ORVANE_TEST_PG_* not set (run scripts/services start)")
    psycopg2 = pytest.importorskip("psycopg2")
    schema = f"flow_{uuid.uuid4().hex[:10]}"
    con = psycopg2.connect(host=env["HOST"], port=env["PORT"], user=env["USER"],
                           password=env["PASSWORD"], dbname=env["DB"])
    con.autocommit = True
    with con.cursor() as cur:
        cur.execute(f"CREATE SCHEMA {schema}")
        cur.execute(f"""
            CREATE TABLE {schema}.orders (id integer PRIMARY KEY, amount numeric(10,2), placed date);
            INSERT INTO {schema}.orders VALUES (1, 10.50, '2024-01-31'), (2, 7, '2024-02-01');
        """)
    url = f"postgresql+psycopg2://{env['USER']}:{env['PASSWORD']}@{env['HOST']}:{env['PORT']}/{env['DB']}"
    try:
        yield custom_sql.CustomSQLDatabase.from_uri(url, schema=schema), schema
    finally:
        with con.cursor() as cur:
            cur.execute(f"DROP SCHEMA {schema} CASCADE")
        con.close()
