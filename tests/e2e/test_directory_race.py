#!/usr/bin/env python3
"""The extraction directory against a process of the same user that races
for it, end to end on wine. In each row a racer (tests/win32/directory_racer)
scans the row's TEMP in a tight loop and tries to rename every "12vo"
directory the moment it appears, and on success moves a directory of its
own with a read-only KZInstaller.dll into the freed name. The launcher then
runs a complete setup file again and again in that TEMP.

The launcher creates its directory already held (no delete sharing), so no
rename can succeed from the moment the directory exists until the run has
unloaded its module and emptied the directory: not between creation and
the hold, not while the module runs. Each run's module waits until the
racer has tried its directory at least once, so every run is raced for,
however the processes are scheduled, and marks its return, which the racer
reads when a rename works. The checks: no rename succeeded before the
module returned, the racer's module never ran, and every run's module ran
from the directory that the run itself made, holding exactly the packed
entries.

One moment is left, and counted: the hold must be closed before the
directory can be removed (it shares no delete, and a hold with delete
access would keep others from listing the directory), so the racer can
rename the empty directory between the two. Such a rename takes nothing:
the directory is empty and the run is done with it; the racer's
replacement is not removed (it is not empty) and nothing in it runs."""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rig  # noqa: E402
import setupfile  # noqa: E402
from e2e_common import (EXTRACTION_DIR_NAME, check_no_marks, expected_files, read_module_report, run_cases)
from checks import check  # noqa: E402

ROWS = 4
RUNS_PER_ROW = 26           # 104 runs in all
RACER_START_S = rig.HELPER_LIMIT_S   # the racer's first scan, under a loaded rig
RACER_STOP_S = rig.HELPER_LIMIT_S

ENTRIES_WITHOUT_MODULE = [("readme.txt", b"raced for\n"), ("data/table.bin", bytes(range(256)) * 16)]


def read_result(path):
    out = {"taken": [], "errors": {}}
    with open(path, encoding="utf-8") as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            if key == "taken":
                name, returned, content = value.split(":")
                # Nothing taken: no entry in it, or not there to list: gone
                # (2, 3), marked for deletion (5), or open with delete
                # access by the launcher's removal at that instant (32).
                empty = content == "0" or content in ("e2", "e3", "e5", "e32")
                out["taken"].append((name, returned == "1", empty, content))
            elif key == "error":
                code, _, count = value.partition(":")
                out["errors"][int(code)] = int(count)
            elif key:
                out[key] = int(value)
    return out


def start_racer(ctx, work, temp, seen):
    files = {name: os.path.join(work, f"racer-{name}") for name in ("ready", "stop", "result")}
    log = open(os.path.join(work, "racer.out"), "ab")
    try:
        racer = subprocess.Popen(
            ["wine", ctx.rig.helper("directory_racer.exe"), rig.win_path(temp), rig.win_path(files["ready"]),
             rig.win_path(files["stop"]), rig.win_path(files["result"]), rig.win_path(seen),
             rig.win_path(ctx.helper_path("marker_module.dll"))],
            env=ctx.rig.env(), stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, cwd=work)
    finally:
        log.close()
    deadline = time.monotonic() + RACER_START_S
    while not os.path.exists(files["ready"]) and racer.poll() is None and time.monotonic() < deadline:
        time.sleep(0.02)
    if not os.path.exists(files["ready"]) and racer.poll() is None:
        racer.kill()
        racer.wait()
        raise rig.RigError(f"the racer made no first scan within {RACER_START_S} s ({work})")
    if not os.path.exists(files["ready"]):
        raise rig.RigError(f"the racer ended early with {racer.returncode} ({work})")
    return racer, files


def stop_racer(racer, files, work):
    open(files["stop"], "w").close()
    try:
        racer.wait(timeout=RACER_STOP_S)
    except subprocess.TimeoutExpired:
        racer.kill()
        racer.wait()
        raise rig.RigError(f"the racer did not stop within {RACER_STOP_S} s ({work})")
    check(racer.returncode == 0 and os.path.exists(files["result"]),
          f"the racer ended with {racer.returncode} and no result ({work})")
    return read_result(files["result"])


def one_run(ctx, work, temp, seen, marks, setup, entries, index):
    run_dir = os.path.join(work, f"run-{index}")
    os.makedirs(run_dir)
    report = os.path.join(run_dir, "report.json")
    env = {"KZ_REPORT_FILE": rig.win_path(report), "KZ_MODULE_WAIT_DIR": rig.win_path(seen),
           "KZ_MARKER_DIR": rig.win_path(marks)}
    result = ctx.rig.run(setup, temp=temp, work_dir=run_dir, win_env=env)
    where = f"run {index}"
    check(result.exit_code == 0 and not result.timed_out, f"{where}: {result!r}")
    check(result.notices == [], f"{where}: {len(result.notices)} notices")
    check(os.path.exists(report), f"{where}: the packed module was not called")
    got = read_module_report(report)
    name = got["dir"].rsplit("\\", 1)[-1]
    check(EXTRACTION_DIR_NAME.match(name) and got["dir"] == rig.win_path(temp) + "\\" + name,
          f"{where}: the module ran in {got['dir']!r}")
    check(got.get("wait_ms", -1) > 0, f"{where}: the racer never tried {name!r} while the module ran")
    check(got["self_file"] == got["dir"] + "\\KZInstaller.dll", f"{where}: module loaded from {got['self_file']!r}")
    check(got["files"] == expected_files(entries), f"{where}: the directory held {sorted(got['files'])}")
    return name


def case_race(ctx, desc, _row):
    work = ctx.case_dir(desc)
    temp, seen, marks = (os.path.join(work, d) for d in ("temp", "seen", "marks"))
    os.makedirs(seen)
    os.makedirs(marks)
    with open(ctx.helper_path("report_module.dll"), "rb") as f:
        entries = [("KZInstaller.dll", f.read())] + ENTRIES_WITHOUT_MODULE
    setup = os.path.join(work, "setup.exe")
    setupfile.write_setup(setup, ctx.launcher, entries, tool=ctx.tool, work_dir=work)

    racer, files = start_racer(ctx, work, temp, seen)
    names = []
    try:
        for index in range(RUNS_PER_ROW):
            names.append(one_run(ctx, work, temp, seen, marks, setup, entries, index))
    finally:
        raced = stop_racer(racer, files, work)
        print(f"     {desc}: {len(names)} runs, {raced['attempts']} renames tried in {raced['passes']} scans, "
              f"{raced['successes']} succeeded, all after the module returned: "
              f"{all(returned for _, returned, _, _ in raced['taken'])}, listed as "
              f"{sorted(set(content for _, _, _, content in raced['taken']))}; failures by error: {raced['errors']}",
              flush=True)
    early = [name for name, returned, _, _ in raced["taken"] if not returned]
    check(not early, f"renamed before its module had returned: {early}")
    full = [(name, content) for name, _, empty, content in raced["taken"] if not empty]
    check(not full, f"renamed with content still in it (name, entries or listing error): {full}")
    check(len(set(names)) == len(names), f"two runs used one name: {names}")
    tried = set(os.listdir(seen))
    check(set(names) <= tried, f"names the racer never tried: {sorted(set(names) - tried)}")
    # 32: held without delete sharing; 5: already marked for deletion;
    # 2, 3: gone between the scan and the rename.
    check(set(raced["errors"]) <= {2, 3, 5, 32}, f"renames failed for other reasons: {raced['errors']}")
    check(raced["errors"].get(32, 0) >= len(names), f"fewer refused renames than runs: {raced['errors']}")
    check_no_marks(marks)
    # Left in TEMP: the racer's own directories, and in the names it took,
    # its replacement untouched.
    taken = {name for name, _, _, _ in raced["taken"]}
    with open(ctx.helper_path("marker_module.dll"), "rb") as f:
        bait = f.read()
    for name in sorted(os.listdir(temp)):
        path = os.path.join(temp, name)
        if name.startswith("taken-"):
            check(os.listdir(path) == [], f"{name} (a run's directory, taken at its removal) is not empty")
        elif name in taken:
            with open(os.path.join(path, "KZInstaller.dll"), "rb") as f:
                check(os.listdir(path) == ["KZInstaller.dll"] and f.read() == bait,
                      f"the racer's replacement {name} was changed")
        else:
            check(name.startswith("bait-"), f"left in TEMP: {name}")
    return len(names), raced


CASES = [(f"a same-user process never renames the directory while the run uses it (row {row + 1} of {ROWS}, "
          f"{RUNS_PER_ROW} runs)", row) for row in range(ROWS)]


if __name__ == "__main__":
    sys.exit(run_cases(__doc__, CASES, lambda ctx, desc, row: case_race(ctx, desc, row)))
