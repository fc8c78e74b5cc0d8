#!/usr/bin/env python3
"""Starts or stops the wine rig that the end-to-end tests of one run share.

    fixture.py setup   --run-dir DIR --bin-dir WIN32_BIN_DIR
    fixture.py cleanup --run-dir DIR
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rig  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("action", choices=["setup", "cleanup"])
    parser.add_argument("--run-dir", required=True)
    parser.add_argument("--bin-dir", help="the Windows build's output directory")
    args = parser.parse_args()
    started = time.monotonic()
    if args.action == "setup":
        if not args.bin_dir:
            parser.error("setup needs --bin-dir")
        r = rig.Rig.create(args.run_dir, os.path.join(args.bin_dir, "tests", "win32"))
        print(f"rig up in {time.monotonic() - started:.1f} s: prefix {r.prefix}, display {r.display}")
    else:
        if not os.path.exists(os.path.join(args.run_dir, "state.json")):
            print("no rig to stop")
            return 0
        rig.Rig.load(args.run_dir).destroy()
        print(f"rig stopped in {time.monotonic() - started:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
