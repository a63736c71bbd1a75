"""python -m orvaneai: the command line (see orvaneai.cli)."""

import sys

if sys.argv[1:2] == ["worker"]:
    # The task-queue worker is Celery's own command line.
    from orvaneai import tasks

    raise SystemExit(tasks.run_worker(sys.argv[2:]))

from orvaneai import cli

raise SystemExit(cli.main())
