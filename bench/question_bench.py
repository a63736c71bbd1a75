"""One straight question through QueryFlow on SQLite with a zero-latency
scripted model, split into the model's share and the system's own time.

The model is tests/support/chat_server.py on loopback. Its share is measured
in the same run as the same number of bare structured calls (the same
replies through the package's own client), and subtracted from the total;
what is left is the system's own time: the runner, the SQL, the schema text,
the templates, the checker, the analysis step and the answer composition.
The analysis step's own time is timed alone, so the system's time without it
can be given too. The three run back to back in alternating rounds. Asserts nothing.

    .venv/bin/python bench/question_bench.py [--repeat N]
"""

import argparse
import os
import sqlite3
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "support"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
from _timing import alternate, goal, med, report  # noqa: E402

from chat_server import ChatServer, tool_call_reply  # noqa: E402

from orvaneai import settings  # noqa: E402
from orvaneai.query_flow import custom_sql, flow_nodes, query_flow  # noqa: E402

SQL = "SELECT strftime('%Y-%m', placed) AS month, sum(amount) FROM orders GROUP BY 1 ORDER BY 1"
CODE = "import pandas as pd\nrows = [('2024-01', 10.5)]\nprint(pd.DataFrame(rows).shape)"


def replies():
    return [tool_call_reply("select_relevant_tables", {"relevant_tables": ["orders"]}),
            tool_call_reply("SQLQueryInput", {"sql_query": SQL}),
            tool_call_reply("PythonCodeInput", {"code": CODE}),
            tool_call_reply("GenerationOutput", {"final_response": "done"})]


def make_db(root):
    path = Path(root) / "shop.db"
    con = sqlite3.connect(path)
    con.executescript("CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT);"
                      "CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_id INTEGER, amount NUMERIC, placed DATE);")
    con.executemany("INSERT INTO orders VALUES (?, ?, ?, ?)",
                    [(i, i % 7, i * 1.5, f"2024-{1 + i % 12:02d}-01") for i in range(1, 501)])
    con.commit()
    con.close()
    return custom_sql.CustomSQLDatabase.from_uri(f"sqlite:///{path}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=20)
    args = parser.parse_args()
    root = tempfile.mkdtemp()
    media = os.path.join(root, "media")
    os.makedirs(media)
    db = make_db(root)
    with ChatServer() as server:
        common = dict(azure_endpoint=server.azure_endpoint, api_key="k", api_version="2024-06-01")
        flow = query_flow.QueryFlow(custom_sql_db=db,
                                    config_35=settings.AzureOpenAIChat35(**common, azure_deployment="a"),
                                    config_4=settings.AzureOpenAIChat4(**common, azure_deployment="b"))
        model = flow_nodes.AzureChatModel(**common, azure_deployment="a").with_structured_output(
            flow_nodes.SQLQueryInput)
        executor = flow_nodes.PandasExecutor(model=None)
        devnull = open(os.devnull, "w")

        def question():
            server.script(*replies())
            saved, sys.stdout = sys.stdout, devnull  # the answer step's console trace
            try:
                flow.invoke({"user_question": "monthly sales?", "save_path": media})
            finally:
                sys.stdout = saved

        def model_calls():
            server.script(*[tool_call_reply("SQLQueryInput", {"sql_query": SQL})] * 4)
            for _ in range(4):
                model.invoke("q")

        # Back to back: no pause in which work could happen off the clock.
        times = alternate({"whole question": question, "four bare model calls": model_calls,
                           "analysis step alone": lambda: executor.invoke({"pandas_code": CODE, "save_path": media})},
                          args.repeat, warmup=2)
    report("straight question on SQLite, zero-latency scripted model", times, "whole question")
    own = med(times["whole question"]) - med(times["four bare model calls"])
    print(f"  system's own time (whole question - model calls), median: {own * 1e3:.1f} ms")
    goal("system's own time without the analysis step, median", (own - med(times["analysis step alone"])) * 1e3,
         "<=", 50, unit=" ms")


if __name__ == "__main__":
    main()
