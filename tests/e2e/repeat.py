#!/usr/bin/env python3
"""The flake check: runs the wine tests of a build (ctest labels e2e and wine,
all groups side by side as in the full run) several times over and reports
every case that failed at least once, with how often and its first error.

    repeat.py --build-dir build --repeat 10 [--hog] [--jobs N] [--out DIR]

--hog runs one CPU hog per core (stress-ng --cpu N) beside the tests for the
whole check, so that the tests meet a machine busier than CI's. Each
round's ctest output and per-case results stay in --out (default
BUILD/flake-check). Exits 1 when anything failed in any round."""

import argparse
import collections
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time

FAILED_TEST = re.compile(r"^\s*\d+ - (\S+) \(([^)]*)\)")


def failed_tests(log_text):
    """The tests that ctest lists under "The following tests FAILED"."""
    out = []
    in_list = False
    for line in log_text.splitlines():
        if line.startswith("The following tests FAILED"):
            in_list = True
            continue
        if in_list:
            match = FAILED_TEST.match(line)
            if not match:
                break
            out.append(f"{match.group(1)} ({match.group(2)})")
    return out


def start_hog(cores):
    if shutil.which("stress-ng") is None:
        sys.exit("repeat.py: --hog needs stress-ng (apt-get install stress-ng)")
    return subprocess.Popen(["stress-ng", "--cpu", str(cores), "--quiet"], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)


def stop_hog(hog):
    if hog is None or hog.poll() is not None:
        return
    os.killpg(hog.pid, signal.SIGTERM)
    try:
        hog.wait(timeout=30)
    except subprocess.TimeoutExpired:
        os.killpg(hog.pid, signal.SIGKILL)
        hog.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--repeat", type=int, required=True, help="how many rounds")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2, help="ctest -j (default: every core)")
    parser.add_argument("--hog", action="store_true", help="one CPU hog per core beside the tests")
    parser.add_argument("--out", help="where each round's output goes (default BUILD/flake-check)")
    args = parser.parse_args()
    if args.repeat < 1:
        parser.error("--repeat takes a whole number from 1 up")
    out = os.path.abspath(args.out or os.path.join(args.build_dir, "flake-check"))
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)

    cores = os.cpu_count() or 2
    hog = start_hog(cores) if args.hog else None
    case_runs = collections.Counter()
    case_failures = collections.Counter()
    first_error = {}
    test_failures = collections.Counter()
    started = time.monotonic()
    try:
        for round_no in range(1, args.repeat + 1):
            results = os.path.join(out, f"round-{round_no}.jsonl")
            log = os.path.join(out, f"round-{round_no}.log")
            env = dict(os.environ, KZ_E2E_RESULTS=results)
            t = time.monotonic()
            with open(log, "w") as f:
                code = subprocess.run(["ctest", "--test-dir", args.build_dir, "-L", "e2e|wine", "-j", str(args.jobs),
                                       "--output-on-failure"], env=env, stdin=subprocess.DEVNULL, stdout=f,
                                      stderr=subprocess.STDOUT).returncode
            with open(log) as f:
                failed = failed_tests(f.read())
            for name in failed:
                test_failures[name] += 1
            failed_cases = 0
            if os.path.exists(results):
                with open(results, encoding="utf-8") as f:
                    for line in f:
                        r = json.loads(line)
                        key = (r["group"], r["case"])
                        case_runs[key] += 1
                        if not r["ok"]:
                            failed_cases += 1
                            case_failures[key] += 1
                            first_error.setdefault(key, (round_no, r["error"]))
            print(f"round {round_no} of {args.repeat}: ctest exit {code}, {len(failed)} tests failed, "
                  f"{failed_cases} cases failed ({time.monotonic() - t:.0f} s)", flush=True)
    finally:
        stop_hog(hog)

    runs = sum(case_runs.values())
    failures = sum(case_failures.values())
    print(f"\nflake check: {args.repeat} rounds in {time.monotonic() - started:.0f} s"
          f"{' with one CPU hog per core' if args.hog else ''}; {len(case_runs)} cases, {runs} case runs")
    for (group, case), n in sorted(case_failures.items()):
        round_no, error = first_error[(group, case)]
        print(f"  FLAKY {group}: {case}: failed {n} of {case_runs[(group, case)]} runs; "
              f"first in round {round_no}: {error.splitlines()[0] if error else ''}")
    for name, n in sorted(test_failures.items()):
        print(f"  ctest reported {name} failed in {n} of {args.repeat} rounds")
    print(f"outputs in {out}")
    print(f"flake check: {runs - failures} passed, {failures} failed")
    return 1 if failures or test_failures else 0


if __name__ == "__main__":
    sys.exit(main())
