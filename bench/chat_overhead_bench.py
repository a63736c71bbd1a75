"""Client-side overhead of one structured chat call: ours against the openai SDK.

Both clients call the same scripted chat-completions server (zero latency,
in a child process so that it competes with neither client for the GIL) and
get the same forced function call back. Per call we measure wall time and
the CPU time of the calling thread; the latter is the client-side overhead
(request building, HTTP, reply parsing, record checking), since the server's
work happens in the other process.

    PYTHONPATH=build/dev/python .venv/bin/python bench/chat_overhead_bench.py [--calls N]
"""

import argparse
import json
import statistics
import subprocess
import sys
import time
from pathlib import Path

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


def measure(call, n):
    for _ in range(max(5, n // 10)):
        call()
    walls, cpus = [], []
    for _ in range(n):
        w, c = time.perf_counter(), time.thread_time()
        call()
        cpus.append(time.thread_time() - c)
        walls.append(time.perf_counter() - w)
    return statistics.median(walls), statistics.median(cpus)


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

        ours_wall, ours_cpu = measure(ours, n)
        sdk_wall, sdk_cpu = measure(theirs, n)
    finally:
        server.terminate()
        server.wait()

    print(f"structured call, {n} calls each, medians per call")
    print(f"  ours: wall {ours_wall * 1e6:8.0f} us, client CPU {ours_cpu * 1e6:8.0f} us")
    print(f"  SDK : wall {sdk_wall * 1e6:8.0f} us, client CPU {sdk_cpu * 1e6:8.0f} us")
    print(f"  client-side overhead ratio (SDK / ours): {sdk_cpu / ours_cpu:.1f}x")
    print(f"  wall-time ratio (SDK / ours): {sdk_wall / ours_wall:.2f}x")


if __name__ == "__main__":
    main()
