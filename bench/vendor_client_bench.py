"""Usage report and settings fetch against the local vendor double:
orvaneai.api beside httpx doing the same requests with one shared client
(the peer at its best). Both run in the same alternating rounds of
``calls`` requests; min and median per call are printed with the ratios.
Asserts nothing.

    .venv/bin/python bench/vendor_client_bench.py [calls] [rounds]
"""

import contextlib
import importlib.util
import io
import os
import sys
from pathlib import Path

import logging

import httpx

sys.path.insert(0, os.path.dirname(__file__))
from _timing import alternate, report  # noqa: E402

_spec = importlib.util.spec_from_file_location(
    "vendor_server", Path(__file__).resolve().parents[1] / "tests" / "support" / "vendor_server.py")
vendor_server = importlib.util.module_from_spec(_spec)
sys.modules["vendor_server"] = vendor_server
_spec.loader.exec_module(vendor_server)


def per_call(fn, calls):
    def batch():
        for _ in range(calls):
            fn()
    return batch


def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    with vendor_server.VendorServer() as server:
        os.environ["ORVANE_MAIN_URL"] = server.url
        import orvaneai.api as api

        logging.getLogger("httpx").setLevel(logging.WARNING)

        server.defaults[vendor_server.OPENAI_PATH] = vendor_server.Reply(
            200, [{"model_name": "gpt-4o", "temperature": 0.2, "api_key": "sk"}] * 20)
        handler = api.OrvaneAPIHandler("key")
        report_url = server.url + vendor_server.USER_QUESTIONS_PATH
        fetch_url = server.url + vendor_server.OPENAI_PATH

        shared = httpx.Client()

        def peer_report():
            r = shared.post(report_url, json={"orvane_api_key": "key", "query": "q", "tokens": 1,
                                              "total_cost": 0.5})
            return r.json() if r.status_code == 201 else None

        def peer_fetch():
            r = shared.get(fetch_url)
            r.raise_for_status()
            data = r.json()
            return data[0] if data else None

        with contextlib.redirect_stdout(io.StringIO()):  # the report's status line
            report_times = alternate({"orvaneai send_user_question": per_call(
                lambda: api.send_user_question("key", "q", 1, 0.5), calls),
                "httpx, one shared client": per_call(peer_report, calls)}, rounds)
            fetch_times = alternate({"orvaneai get_openai_data": per_call(handler.get_openai_data, calls),
                                     "httpx, one shared client": per_call(peer_fetch, calls)}, rounds)
        report(f"usage report, per batch of {calls} calls", report_times, "orvaneai send_user_question")
        report(f"settings fetch, per batch of {calls} calls", fetch_times, "orvaneai get_openai_data")
        shared.close()


if __name__ == "__main__":
    main()
