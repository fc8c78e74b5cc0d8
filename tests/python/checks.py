"""The one harness of the Python test scripts.

check(condition, what) is every script's check. In a script of soft checks
(the tool's and the writer's tests) a failed check is printed and kept in
FAILURES, and the script goes on; it reports and sets its exit status from
FAILURES at the end. A script whose cases end at their first failed check
(the wine tests, through tests/e2e/e2e_common.py) calls end_cases_at_failure()
once, and a failed check then raises CaseFailure, which the runner reports
for that case alone."""

import sys

FAILURES = []

_raise_at_failure = False


class CaseFailure(AssertionError):
    pass


def end_cases_at_failure():
    """From now on, a failed check raises CaseFailure instead of being kept."""
    global _raise_at_failure
    _raise_at_failure = True


def check(condition, what):
    """condition, after recording `what` as a failure when it is false."""
    if not condition:
        if _raise_at_failure:
            raise CaseFailure(what)
        FAILURES.append(what)
        print("FAIL:", what, file=sys.stderr)
    return condition


def conclude(success, work=None):
    """The end of a script of soft checks, as its exit status: with failed
    checks, their count on stderr and 1; otherwise the scratch directory
    work (when given) removed, the line success printed, and 0."""
    if FAILURES:
        print("%d check(s) failed" % len(FAILURES), file=sys.stderr)
        return 1
    if work is not None:
        import shutil
        shutil.rmtree(work, ignore_errors=True)
    print(success)
    return 0
