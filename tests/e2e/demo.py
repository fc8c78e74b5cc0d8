#!/usr/bin/env python3
"""Packs a sample setup file, runs it under wine without a display of its
own (Xvfb) and says what happened: the notices and their text, the exit
code, what the extraction directory held while a notice was up, whether the
installer module was loaded and called, and what was left in TEMP.

    demo.py --bin-dir BUILD/win32 [--tool KZSETUP] [--run-dir DIR]
"""
import argparse
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rig  # noqa: E402
import setupfile  # noqa: E402
from e2e_common import listing  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin-dir", required=True)
    parser.add_argument("--tool")
    parser.add_argument("--run-dir", default=None)
    args = parser.parse_args()
    bin_dir = os.path.abspath(args.bin_dir)
    helpers = os.path.join(bin_dir, "tests", "win32")
    run_dir = os.path.abspath(args.run_dir or os.path.join(bin_dir, "..", "demo-run"))
    tool = args.tool if args.tool and os.path.exists(args.tool) else None

    print("setting up wine (prefix, wineserver, Xvfb) ...", flush=True)
    started = time.monotonic()
    the_rig = rig.Rig.create(run_dir, helpers)
    print(f"  ready in {time.monotonic() - started:.1f} s")
    try:
        work = the_rig.new_work_dir("demo")
        temp = os.path.join(work, "temp")
        marks = os.path.join(work, "marks")
        os.makedirs(temp)
        os.makedirs(marks)
        with open(os.path.join(helpers, "marker_module.dll"), "rb") as f:
            module = f.read()
        entries = [("KZInstaller.dll", module),
                   ("readme.txt", "Nivra \u6d4f\u89c8\u5668 demo payload\r\n".encode("utf-8") * 20),
                   ("data/table.bin", bytes(range(256)) * 64)]
        setup = os.path.join(work, "setup.exe")
        setupfile.write_setup(setup, os.path.join(bin_dir, "kzlauncher.exe"), entries, tool=tool, work_dir=work)
        print(f"setup file: {setup} ({os.path.getsize(setup)} bytes, packed by "
              f"{'kzsetup pack' if tool else 'the test writer (kzsetup not built)'}), "
              f"entries: {', '.join(n for n, _ in entries)}")
        run_and_tell(the_rig, setup, temp, marks, work)
        # The same file cut inside its package, as an interrupted download.
        cut_work = the_rig.new_work_dir("demo-cut")
        cut_temp = os.path.join(cut_work, "temp")
        cut_marks = os.path.join(cut_work, "marks")
        os.makedirs(cut_temp)
        os.makedirs(cut_marks)
        with open(setup, "rb") as f:
            data = f.read()
        cut_setup = os.path.join(cut_work, "setup-cut.exe")
        with open(cut_setup, "wb") as f:
            f.write(data[:setupfile.cut_points(data)["in the middle of the body"]])
        print(f"setup file cut in the middle of its package: {cut_setup} ({os.path.getsize(cut_setup)} bytes)")
        run_and_tell(the_rig, cut_setup, cut_temp, cut_marks, cut_work)
    finally:
        the_rig.destroy()
    shutil.rmtree(os.path.join(run_dir, "prefix"), ignore_errors=True)
    return 0


def run_and_tell(the_rig, setup, temp, marks, work):
    """Runs one setup file and prints what the user and the system saw."""
    print(f"running it under wine with TEMP={rig.win_path(temp)} ...", flush=True)
    result = the_rig.run(setup, temp=temp, work_dir=work, win_env={"KZ_MARKER_DIR": rig.win_path(marks)})
    print(f"  exit code {result.exit_code:#x}{' (timed out)' if result.timed_out else ''}, "
          f"{result.elapsed_s:.2f} s")
    print(f"  notices: {len(result.notices)}")
    for i, notice in enumerate(result.notices, 1):
        print(f"  notice {i}: caption \"{notice.caption}\", text \"{notice.text}\", "
              f"buttons {[b['text'] for b in notice.buttons()]}")
        for entry in notice.temp_new:
            tree = [t["path"] for t in entry.get("tree", [])]
            print(f"    in TEMP while it was up: {entry['name']} "
                  f"{'(directory, holds: ' + (', '.join(tree) or 'nothing') + ')' if 'tree' in entry else ''}")
    for w in result.other_windows:
        print(f"  another window: class {w[0]}, caption \"{w[1]}\"")
    for mark in sorted(os.listdir(marks), key=lambda m: (not m.startswith("loaded"), m)):
        with open(os.path.join(marks, mark), encoding="utf-8") as f:
            where = f.read()
        print(f"  installer module {'loaded' if mark.startswith('loaded') else 'called'}: {where}")
    if not os.listdir(marks):
        print("  installer module: never loaded")
    left = listing(temp)
    print(f"  left in TEMP afterwards: {', '.join(left) if left else 'nothing'}")
    print(f"  (files of this run: {work})")


if __name__ == "__main__":
    sys.exit(main())
