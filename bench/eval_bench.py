"""The eval command with a real model: the local model of scripts/local-model
answers the defog-data question set (bench/eval/defog_questions.jsonl) on
SQLite copies of the sample databases and on PostgreSQL, and the figures of
both runs are printed side by side: execution accuracy, failures by kind,
chat calls, tokens and seconds per question.

Skips (status 0) when the local model is not installed or the defog-data
package is absent; starts the model when it is installed but not running
(and leaves it running). Settings (environment): ORVANE_EVAL_LIMIT (first N
questions only), ORVANE_EVAL_ENGINES ("sqlite,postgresql"),
ORVANE_EVAL_REPORT_DIR (keep the JSON reports there; default: dropped).
"""

import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

from _services import ROOT, Services

sys.path.insert(0, str(Path(__file__).resolve().parent / "eval"))

QUESTIONS = ROOT / "bench" / "eval" / "defog_questions.jsonl"
LOCAL_MODEL = ROOT / "scripts" / "local-model"


def skip(why):
    print(f"eval_bench: skipped: {why}")
    sys.exit(0)


def ensure_model():
    status = subprocess.run(["bash", str(LOCAL_MODEL), "status"], capture_output=True, text=True)
    if status.returncode == 0:
        return
    if "not installed" in status.stdout:
        skip("the local model is not installed (scripts/local-model install)")
    subprocess.run(["bash", str(LOCAL_MODEL), "start"], check=True)


def run_eval(url, report, limit):
    args = [sys.executable, "-m", "orvaneai", "eval", "--local-model", "--questions", str(QUESTIONS),
            "--db", url, "--report", str(report)]
    if limit:
        args += ["--limit", limit]
    # Progress lines go straight through; the table is printed as it comes.
    subprocess.run(args, cwd=ROOT, check=True)
    return json.loads(report.read_text())["summary"]


def figures(summary):
    n = summary["questions"] or 1
    acc = summary["execution_accuracy"]
    rows = {
        "questions (scored)": f"{summary['questions']} ({summary['scored']})",
        "execution accuracy": "n/a" if acc is None else f"{summary['correct']}/{summary['scored']} = {100 * acc:.1f}%",
    }
    for kind, count in summary["failures"].items():
        rows[f"failures: {kind}"] = str(count)
    rows["total SQL failures (admitted)"] = f"{summary['total_sql_failures']} ({summary['admitted_failures']})"
    rows["SQL attempts / corrections"] = f"{summary['sql_attempts']} / {summary['corrections']}"
    rows["corrections repeating a failed query"] = str(summary["repeated_failed_queries"])
    rows["chat calls per question (median)"] = f"{summary['chat_calls'] / n:.1f} ({summary['median']['chat_calls']:.1f})"
    rows["prompt tokens per question (median)"] = (
        f"{summary['prompt_tokens'] / n:.0f} ({summary['median']['prompt_tokens']:.0f})")
    rows["completion tokens per question (median)"] = (
        f"{summary['completion_tokens'] / n:.0f} ({summary['median']['completion_tokens']:.0f})")
    rows["seconds per question (median)"] = f"{summary['seconds'] / n:.1f} ({summary['median']['seconds']:.1f})"
    return rows


def main():
    try:
        import defog_databases
    except ImportError:
        skip("defog-data is not installed (pip install '.[eval]')")
    try:
        defog_databases.dump_text("geography")
    except ModuleNotFoundError:
        skip("defog-data is not installed (pip install '.[eval]')")
    ensure_model()
    limit = os.environ.get("ORVANE_EVAL_LIMIT", "")
    engines = os.environ.get("ORVANE_EVAL_ENGINES", "sqlite,postgresql").split(",")
    domains = sorted({json.loads(line)["db"] for line in QUESTIONS.read_text().splitlines() if line.strip()})
    results = {}
    with tempfile.TemporaryDirectory(prefix="orvane-eval-bench-") as tmp, Services() as services:
        tmp = Path(tmp)
        reports = Path(os.environ.get("ORVANE_EVAL_REPORT_DIR") or tmp)
        reports.mkdir(parents=True, exist_ok=True)
        if "sqlite" in engines:
            for domain in domains:
                defog_databases.build_sqlite(domain, tmp / f"{domain}.sqlite")
            print("=== eval on SQLite", flush=True)
            results["SQLite"] = run_eval(f"sqlite:///{tmp}/{{db}}.sqlite", reports / "sqlite.json", limit)
        if "postgresql" in engines:
            pg = services.server("PG")
            for domain in domains:
                defog_databases.build_postgres(domain, host=pg["host"], port=pg["port"], user=pg["user"],
                                               password=pg["password"])
            print("=== eval on PostgreSQL", flush=True)
            url = services.url("postgresql", {**pg, "db": "{db}"})
            results["PostgreSQL"] = run_eval(url, reports / "postgresql.json", limit)
    table = {engine: figures(summary) for engine, summary in results.items()}
    names = list(next(iter(table.values())))
    print(f"\n{'':42}" + "".join(f"{engine:>20}" for engine in table))
    for name in names:
        print(f"{name:42}" + "".join(f"{table[engine][name]:>20}" for engine in table))


if __name__ == "__main__":
    main()
