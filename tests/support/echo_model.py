"""A scripted model that answers every question on its own.

Each question carries a marker ``Q<number>``; the model answers every call
of the flow for that question from the marker alone: the picker picks the
table ``items``, the SQL is ``SELECT <number> AS n FROM items LIMIT 1``, the
analysis code prints the rows, the answer is ``answer <number>``. So many
questions in flight at once, on several workers, can each be checked
against their own answer. Needs a table ``items`` with at least one row.
"""

from __future__ import annotations

import re

from chat_server import ChatServer, RecordedRequest, Reply, content_reply, tool_call_reply

_MARKER = re.compile(r"Q(\d+)")


def _marker(req: RecordedRequest) -> str:
    body = req.json or {}
    for message in body.get("messages", []):
        content = message.get("content")
        if isinstance(content, str):
            m = _MARKER.search(content)
            if m:
                return m.group(1)
    return "0"


class EchoModel(ChatServer):
    def _reply_for(self, req: RecordedRequest) -> Reply:
        n = _marker(req)
        sql = f"SELECT {n} AS n FROM items LIMIT 1"
        choice = (req.json or {}).get("tool_choice")
        name = choice.get("function", {}).get("name") if isinstance(choice, dict) else None
        if name == "select_relevant_tables":
            return tool_call_reply(name, {"relevant_tables": ["items"]})
        if name == "SQLQueryInput":
            return tool_call_reply(name, {"sql_query": sql})
        if name == "RewriteQueryOutput":
            return tool_call_reply(name, {"rewritten_question": f"Q{n}"})
        if name == "PythonCodeInput":
            return tool_call_reply(name, {"code": f"print('rows for Q{n}')"})
        if name == "GenerationOutput":
            return tool_call_reply(name, {"image_path": "", "final_response": f"answer {n}"})
        # The query checker answers with the query as plain text.
        return content_reply(sql)


def main() -> None:
    import argparse
    import time

    parser = argparse.ArgumentParser(description="Serve the echo model on 127.0.0.1.")
    parser.add_argument("--latency", type=float, default=0.0)
    args = parser.parse_args()
    with EchoModel(latency=args.latency) as s:
        print(s.url, flush=True)
        while True:
            time.sleep(3600)


if __name__ == "__main__":
    main()
