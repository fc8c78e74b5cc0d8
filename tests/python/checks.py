"""Soft checks for the Python test scripts: a failed check is printed and
kept in FAILURES, and the script goes on; it reports and sets its exit
status from FAILURES at the end."""

import sys

FAILURES = []


def check(condition, what):
    """condition, after recording `what` as a failure when it is false."""
    if not condition:
        FAILURES.append(what)
        print("FAIL:", what, file=sys.stderr)
    return condition
