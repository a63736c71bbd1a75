"""Client-side overhead of one structured chat call: ours against the openai SDK.

Both clients call the same scripted chat-completions server (zero latency,
in a child process so that it competes with neither client for the GIL) and
get the same forced function call back. Per call we measure wall time and
the CPU time of the calling thread; the latter is the client-side overhead
(request building, HTTP, reply parsing, record checking), since the server's
work happens in the other process.

    .venv/bin/python bench/chat_overhead_bench.py [--calls N]
"""

import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _timing import alternate, report  # noqa: E402

import openai

from orvaneai.query_flow import flow_nodes as fn

ROOT = Path(__file__).resolve().parents[1]
ARGS = {
    "query": "SELECT c.name, SUM(o.total) AS revenue FROM customers c JOIN orders o ON o.customer_id = c.id "
    "GROUP BY c.name ORDER BY revenue DESC LIMIT 10",
    "tables": ["customers", "orders"],
    "is_safe": True,
}
RECORD = fn.RecordType(
    "SQLQueryInput",
    [
        fn.Field("query", str, "The SQL query that answers the question"),
        fn.Field("tables", list[str], "The tables the query reads"),
        fn.Field("is_safe", bool, "Whether the query only reads data"),
    ],
)
MESSAGES = [
    {"role": "system", "content": "You are a SQL expert. " * 40},
    {"role": "user", "content": "Which ten customers brought the most revenue?"},
]


def with_cpu(fn, into):
    """fn, also recording the calling thread's CPU time per call in ``into``."""
    def call():
        c = time.thread_time()
        fn()
        into.append(time.thread_time() - c)
    return call


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=300)
    n = parser.parse_args().calls

    server = subprocess.Popen(
        [sys.executable, str(ROOT / "tests/support/chat_server.py"), "--tool-call", "SQLQueryInput",
         "--arguments", json.dumps(ARGS)],
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        url = server.stdout.readline().strip()
        ours_model = fn.AzureChatModel(
            azure_endpoint=url, api_key="bench", api_version="2024-06-01", azure_deployment="chat35",
            max_tokens=4096, temperature=0, model_kwargs={"top_p": 0.95},
        ).with_structured_output(RECORD)
        tools = [{"type": "function", "function": {"name": "SQLQueryInput", "parameters": RECORD.json_schema()}}]
        tool_choice = {"type": "function", "function": {"name": "SQLQueryInput"}}
        sdk = openai.AzureOpenAI(azure_endpoint=url, api_key="bench", api_version="2024-06-01",
                                 azure_deployment="chat35")

        def ours():
            record = ours_model.invoke(MESSAGES)
            assert record.tables == ARGS["tables"]

        def theirs():
            reply = sdk.chat.completions.create(
                model="chat35", messages=MESSAGES, max_tokens=4096, temperature=0.0, top_p=0.95,
                tools=tools, tool_choice=tool_choice,
            )
            args = json.loads(reply.choices[0].message.tool_calls[0].function.arguments)
            assert args["tables"] == ARGS["tables"]

        cpu = {"orvaneai structured call": [], "openai SDK + json.loads": []}
        wall = alternate({name: with_cpu(f, cpu[name]) for name, f in
                          (("orvaneai structured call", ours), ("openai SDK + json.loads", theirs))},
                         n, warmup=max(5, n // 10))
        cpu = {name: ts[-n:] for name, ts in cpu.items()}  # without the warm-up calls
    finally:
        server.terminate()
        server.wait()

    report("structured call, wall time per call", wall, "orvaneai structured call", unit=1e6, unit_name="us")
    report("structured call, client CPU per call", cpu, "orvaneai structured call", unit=1e6, unit_name="us")


if __name__ == "__main__":
    main()
