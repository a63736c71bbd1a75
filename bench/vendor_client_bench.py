"""Usage report and settings fetch against the local vendor double:
orvaneai.api beside httpx doing the same requests (a new client per call, as
the report does; one row also lets the peer keep one client). Prints times per call and the ratio; asserts nothing.

    PYTHONPATH=build/dev/python .venv/bin/python bench/vendor_client_bench.py [calls]
"""

import contextlib
import importlib.util
import io
import os
import sys
import time
from pathlib import Path

import logging

import httpx

_spec = importlib.util.spec_from_file_location(
    "vendor_server", Path(__file__).resolve().parents[1] / "tests" / "support" / "vendor_server.py")
vendor_server = importlib.util.module_from_spec(_spec)
sys.modules["vendor_server"] = vendor_server
_spec.loader.exec_module(vendor_server)


def timed(fn, calls):
    with contextlib.redirect_stdout(io.StringIO()):
        fn()  # warm up
        start = time.perf_counter()
        for _ in range(calls):
            fn()
        return (time.perf_counter() - start) / calls


def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 300
    with vendor_server.VendorServer() as server:
        os.environ["ORVANE_MAIN_URL"] = server.url
        import orvaneai.api as api

        logging.getLogger("httpx").setLevel(logging.WARNING)

        server.defaults[vendor_server.OPENAI_PATH] = vendor_server.Reply(
            200, [{"model_name": "gpt-4o", "temperature": 0.2, "api_key": "sk"}] * 20)
        handler = api.OrvaneAPIHandler("key")
        report_url = server.url + vendor_server.USER_QUESTIONS_PATH
        fetch_url = server.url + vendor_server.OPENAI_PATH

        def peer_report():
            with httpx.Client() as client:
                r = client.post(report_url, json={"orvane_api_key": "key", "query": "q", "tokens": 1,
                                                  "total_cost": 0.5},
                                headers={"Content-Type": "application/json"})
                return r.json() if r.status_code == 201 else None

        shared = httpx.Client()

        def peer_report_shared_client():
            r = shared.post(report_url, json={"orvane_api_key": "key", "query": "q", "tokens": 1,
                                              "total_cost": 0.5})
            return r.json() if r.status_code == 201 else None

        def peer_fetch():
            r = httpx.get(fetch_url)
            r.raise_for_status()
            data = r.json()
            return data[0] if data else None

        cases = [
            ("usage report", lambda: api.send_user_question("key", "q", 1, 0.5), peer_report),
            ("report, peer keeps one client", lambda: api.send_user_question("key", "q", 1, 0.5),
             peer_report_shared_client),
            ("settings fetch", handler.get_openai_data, peer_fetch),
        ]
        print(f"{'case':30} {'orvaneai ms':>12} {'httpx ms':>10} {'httpx/orvaneai':>15}")
        for name, ours, peer in cases:
            t_ours, t_peer = timed(ours, calls), timed(peer, calls)
            print(f"{name:30} {t_ours * 1e3:12.3f} {t_peer * 1e3:10.3f} {t_peer / t_ours:15.2f}")
        shared.close()


if __name__ == "__main__":
    main()
