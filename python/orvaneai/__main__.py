"""python -m orvaneai: the command line (see orvaneai.cli)."""

from orvaneai import cli

raise SystemExit(cli.main(prog="python -m orvaneai"))
