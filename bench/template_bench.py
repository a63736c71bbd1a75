"""Renders the analysis-generation messages (system plus user template, five
query/result pairs of realistic size) with our templates and with Jinja2 in
the same run, and prints the time per render of each and their ratio.

    .venv/bin/python bench/template_bench.py [--rounds 9]
"""
import argparse
import datetime
import decimal
import os
import sys

import jinja2

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _timing import alternate, report  # noqa: E402

from orvaneai.query_flow import flow_nodes, flow_templates  # noqa: E402


def query_results(n_pairs=5, rows=25):
    queries, results = [], []
    for q in range(n_pairs):
        queries.append(
            f"SELECT c.customer_id, c.name, o.order_date, SUM(o.amount) AS total, c.region\n"
            f"FROM customers c JOIN orders o ON o.customer_id = c.customer_id\n"
            f"WHERE o.order_date >= '2024-0{q + 1}-01' AND c.region <> 'Zürich'\n"
            f"GROUP BY c.customer_id, c.name, o.order_date, c.region ORDER BY total DESC LIMIT {rows};")
        results.append([
            (1000 + r, f"Customer {r} \"{q}\" O'Neil", datetime.date(2024, 1 + q, 1 + r % 28),
             decimal.Decimal(f"{1234.5 + r * 17.25:.2f}"), None if r % 7 == 0 else f"region-{r % 4}")
            for r in range(rows)])
    return queries, results


def values(queries, results):
    return {
        "original_question": "Which customers spent the most per region in 2024, and how does it trend?",
        "zipped_queries_results": list(zip(queries, results)),
        "save_path": "media/3f6c2a/",
    }


def batch(fn, n=200):
    def run():
        for _ in range(n):
            fn()
    return run


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=9, help="alternating rounds of 200 renders each")
    args = parser.parse_args()

    queries, results = query_results()
    ours_template = flow_nodes.ChatPromptTemplate.from_messages([
        flow_nodes.SystemMessageTemplate.from_template(flow_templates.PANDAS_SYSTEM_TEMPLATE, template_format="jinja2"),
        flow_nodes.UserMessageTemplate.from_template(flow_templates.PANDAS_HUMAN_TEMPLATE, template_format="jinja2"),
    ])
    env = jinja2.Environment()
    jinja_system = env.from_string(flow_templates.PANDAS_SYSTEM_TEMPLATE)
    jinja_user = env.from_string(flow_templates.PANDAS_HUMAN_TEMPLATE)

    def ours():
        return [m.content for m in ours_template.format_messages(values(queries, results))]

    def peer():
        v = values(queries, results)
        return [jinja_system.render(**v), jinja_user.render(**v)]

    assert ours() == peer(), "the two renderers disagree"
    size = sum(len(t) for t in peer())
    times = alternate({"orvaneai templates": batch(ours), "Jinja2": batch(peer)}, args.rounds)
    times = {name: [t / 200 for t in ts] for name, ts in times.items()}
    report(f"analysis-generation messages: 5 pairs, {size} characters rendered, per render", times,
           "orvaneai templates", unit=1e6, unit_name="us")


if __name__ == "__main__":
    main()
