"""Checks that go on after a failure and are summed up at the end of a script."""

import argparse
import sys

failures = []


def options(*names):
    """The command line of a check script: each --NAME given, all required."""
    ap = argparse.ArgumentParser()
    for name in names:
        ap.add_argument("--" + name, required=True)
    return ap.parse_args()


def check(ok, what):
    if not ok:
        failures.append(what)
    return ok


def summary():
    """Prints every failure and their count; the exit status of the script."""
    for f in failures:
        print("FAIL:", f, file=sys.stderr)
    print(f"{len(failures)} failures", file=sys.stderr)
    return 1 if failures else 0
