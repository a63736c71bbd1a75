"""Renders the analysis-generation messages (system plus user template, five
query/result pairs of realistic size) with our templates and with Jinja2 in
the same run, and prints the time per render of each and their ratio.

    PYTHONPATH=build/dev/python .venv/bin/python bench/template_bench.py [--seconds 2]
"""
import argparse
import datetime
import decimal
import time

import jinja2

from orvaneai.query_flow import flow_nodes, flow_templates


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


def per_call(fn, seconds):
    fn()  # warm up
    n, start = 0, time.perf_counter()
    while True:
        for _ in range(20):
            fn()
        n += 20
        elapsed = time.perf_counter() - start
        if elapsed >= seconds:
            return elapsed / n


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=2.0, help="measuring time per peer")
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
    t_ours = per_call(ours, args.seconds)
    t_peer = per_call(peer, args.seconds)
    print(f"analysis-generation messages: 5 pairs, {size} characters rendered")
    print(f"  ours   {t_ours * 1e6:9.1f} us per render")
    print(f"  Jinja2 {t_peer * 1e6:9.1f} us per render")
    print(f"  ratio Jinja2/ours = {t_peer / t_ours:.2f} (above 1: ours is faster)")


if __name__ == "__main__":
    main()
