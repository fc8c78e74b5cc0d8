#!/usr/bin/env python3
"""The launcher's extraction directory, end to end on wine: named "12vo" and
the tick count in lowercase hexadecimal without leading zeros, directly
inside TEMP, made by the run itself and held so that no other process can
rename it while the notice is up. Names that someone else took first
(directories with a module inside, or files) are passed over, left exactly
as they were, and no module in them is ever loaded; when all one hundred
names from the tick on are taken, the run shows the notice and makes
nothing.

wine's GetTickCount is the Linux monotonic raw clock in milliseconds, so the
harness knows the window of ticks a run can see and plants the names a run
will try before it starts."""

import os
import shutil
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rig  # noqa: E402
import setupfile  # noqa: E402
from e2e_common import (EXTRACTION_DIR_NAME, check_no_marks, check_one_notice, extraction_dirs, listing,  # noqa: E402
                        read_module_report, run_cases)
from checks import CaseFailure, check  # noqa: E402

# How far ahead of the clock the planted names reach when planting ends:
# the run must have made its directory within this time (where every name
# is taken, it must have ended), far more than it needs (well under a
# second, a few seconds on a heavily loaded machine). A run that goes
# beyond is reported as too slow for the planted names.
PLANT_AHEAD_MS = 30000

# Planting outruns the clock (it takes well under a millisecond a name);
# one that does not get that far ahead within this time is reported.
PLANT_LIMIT_S = 300

# The cases that plant names run one at a time: planting, the run and the
# checks of thousands of names in threads side by side would stretch the
# time between planting and the run's tick.
_planting = threading.Lock()


def plant(ctx, temp, taken, kind):
    """Takes the names "12vo%x" % t for the ticks t from now on where
    taken(t - start), until they reach PLANT_AHEAD_MS past the clock: a
    directory holding a module that marks any load (hard links of one
    file), or a file. However long planting takes, the run that follows has
    that much time before it could reach a name that is not planted.
    Returns the state the checks need: start, end (the first tick not
    planted), the names and each one's status as it was planted."""
    module = os.path.join(os.path.dirname(temp), "planted-module.dll")
    with open(ctx.helper_path("marker_module.dll"), "rb") as src, open(module, "wb") as dst:
        dst.write(src.read())
    start = end = rig.monotonic_ms()
    names, before = [], {}
    give_up = time.monotonic() + PLANT_LIMIT_S
    while end < rig.monotonic_ms() + PLANT_AHEAD_MS:
        if time.monotonic() > give_up:
            raise CaseFailure(f"planting did not get {PLANT_AHEAD_MS} ms ahead of the clock in {PLANT_LIMIT_S} s")
        for t in range(end, end + 1000):
            if not taken(t - start):
                continue
            name = "12vo%x" % (t & 0xFFFFFFFF)
            path = os.path.join(temp, name)
            if kind == "dir":
                os.mkdir(path)
                os.link(module, os.path.join(path, "KZInstaller.dll"))
            else:
                with open(path, "w") as f:
                    f.write(name)
            names.append(name)
            before[name] = status(temp, name)
        end += 1000
    return {"start": start, "end": end, "names": names, "before": before}


def status(temp, name):
    """What would show a change to a planted name: its own status (a
    directory's modification time changes with every entry made, removed or
    renamed in it) and that of the module in it."""
    path = os.path.join(temp, name)
    st = os.lstat(path)
    entry = [(st.st_mode, st.st_size, st.st_mtime_ns, st.st_ino)]
    if os.path.isdir(path):
        m = os.lstat(os.path.join(path, "KZInstaller.dll"))
        entry.append((m.st_mode, m.st_size, m.st_mtime_ns, m.st_ino))
    return entry


def changed_names(temp, names, before):
    """Planted names that are gone, changed, or whose directory no longer
    holds exactly the planted module."""
    out = []
    for name in names:
        path = os.path.join(temp, name)
        if not os.path.lexists(path) or status(temp, name) != before[name]:
            out.append(name)
        elif os.path.isdir(path) and os.listdir(path) != ["KZInstaller.dll"]:
            out.append(name)
    return out


def case_taken_names_complete(ctx, desc, _):
    """With a complete setup file the run reaches a module: its own, from a
    fresh directory, never one of the planted ones."""
    state = {}

    def prepare(temp):
        state.update(plant(ctx, temp, in_blocks, "dir"))
        return state["names"]

    work, temp, marks, result, planted = run_bare(ctx, desc, temp_setup=prepare, complete=True)
    check(result.exit_code == 0 and not result.timed_out, f"run: {result!r}")
    check(result.notices == [], f"{len(result.notices)} notices")
    report = os.path.join(work, "report.json")
    check(os.path.exists(report), "the module was not called")
    got = read_module_report(report)
    name = got["dir"].rsplit("\\", 1)[-1]
    check(got["dir"] == rig.win_path(temp) + "\\" + name, f"directory {got['dir']!r}")
    check(name not in planted and EXTRACTION_DIR_NAME.match(name), f"the module ran in {name!r}")
    # The names the run tried run from its tick up to the one it made; all
    # of them must lie in the planted range for the case to show anything.
    check(tick_of(name) < state["end"], too_slow(result, state, tick_of(name)))
    check(not in_blocks(tick_of(name) - state["start"]), f"{name!r} was taken before the run")
    changed = changed_names(temp, state["names"], state["before"])
    check(not changed, f"planted names changed: {changed[:5]}")
    check(sorted(set(os.listdir(temp)) - set(state["names"])) == [], "left in TEMP besides the planted names")
    check_no_marks(marks)
    shutil.rmtree(temp)


def too_slow(result, state, tick=None):
    reached = (f"the run made its directory at tick {tick}" if tick is not None else
               f"the run ended at tick {result.window_ms[1]}")
    return (f"{reached}, too close to the end of the planted names "
            f"(tick {state['end']}; planting began at {state['start']} and got {PLANT_AHEAD_MS} ms ahead)")


def tick_of(name):
    return int(name[4:], 16)


def run_bare(ctx, desc, win_env=None, temp_setup=None, complete=False):
    """Runs the bare launcher, or with complete a setup file whose module
    reports where it was called from."""
    work = ctx.case_dir(desc)
    temp = os.path.join(work, "temp")
    setup = os.path.join(work, "setup.exe")
    if complete:
        with open(ctx.helper_path("report_module.dll"), "rb") as f:
            setupfile.write_setup(setup, ctx.launcher, [("KZInstaller.dll", f.read()), ("readme.txt", b"x")],
                                  tool=ctx.tool, work_dir=work)
    else:
        with open(ctx.launcher, "rb") as src, open(setup, "wb") as dst:
            dst.write(src.read())
    marks = os.path.join(work, "marks")
    os.makedirs(marks)
    planted = temp_setup(temp) if temp_setup else None
    env = {"KZ_MARKER_DIR": rig.win_path(marks), "KZ_REPORT_FILE": rig.win_path(os.path.join(work, "report.json"))}
    env.update(win_env or {})
    result = ctx.rig.run(setup, temp=temp, work_dir=work, win_env=env)
    return work, temp, marks, result, planted


def case_name_and_place(ctx, desc, _):
    _, temp, marks, result, _ = run_bare(ctx, desc)
    notice = check_one_notice(ctx, result)
    check(len(notice.temp_new) == 1, f"new in TEMP while the notice was up: {[e['name'] for e in notice.temp_new]}")
    entry = notice.temp_new[0]
    check(entry["attributes"] & 0x10, f"{entry['name']!r} is no directory")
    check(EXTRACTION_DIR_NAME.match(entry["name"]),
          f"name {entry['name']!r} is not 12vo and lowercase hex without leading zeros")
    t0, t1 = result.window_ms
    check(t0 <= tick_of(entry["name"]) <= t1,
          f"tick {tick_of(entry['name'])} of {entry['name']!r} outside the run's window {t0}..{t1}")
    check(listing(temp) == [], f"left in TEMP: {listing(temp)}")
    check_no_marks(marks)


def case_rename_refused(ctx, desc, _):
    _, temp, _, result, _ = run_bare(ctx, desc)
    notice = check_one_notice(ctx, result)
    dirs = extraction_dirs(notice.temp_new)
    check(len(dirs) == 1, f"extraction directories seen: {[e['name'] for e in dirs]}")
    check(not dirs[0]["move_ok"], "another process renamed the extraction directory while the notice was up")
    check(dirs[0]["move_error"] == 32, f"the rename failed with {dirs[0]['move_error']}, expected 32 "
                                       f"(sharing violation)")
    check(listing(temp) == [], f"left in TEMP: {listing(temp)}")


def case_taken_names(ctx, desc, row):
    kind, taken, expect_fresh = row
    state = {}

    def prepare(temp):
        state.update(plant(ctx, temp, taken, kind))
        return state["names"]

    _, temp, marks, result, planted = run_bare(ctx, desc, temp_setup=prepare)
    notice = check_one_notice(ctx, result)
    t0, t1 = result.window_ms
    fresh = [e for e in notice.temp_new if e["name"] not in planted]
    check(len(fresh) == len(notice.temp_new), "a planted name was reported as new")
    if expect_fresh:
        check(len(fresh) == 1, f"new in TEMP while the notice was up: {[e['name'] for e in fresh]}")
        name = fresh[0]["name"]
        check(EXTRACTION_DIR_NAME.match(name) and fresh[0]["attributes"] & 0x10, f"new entry {name!r}")
        tick = tick_of(name)
        # The names the run tried run from its first tick (at least t0) up
        # to the one it made: all of them in the planted range.
        check(tick < state["end"], too_slow(result, state, tick))
        check(t0 <= tick <= t1 + 99, f"tick {tick} outside {t0}..{t1 + 99}")
        check(not taken(tick - state["start"]), f"{name!r} was taken before the run")
        check(not fresh[0]["move_ok"], "the fresh directory could be renamed while the notice was up")
    else:
        # The run's first tick is at least t0 and at most t1; it tries up to
        # 100 names from it.
        check(t1 + 100 <= state["end"], too_slow(result, state))
        check(fresh == [], f"made although every name was taken: {[e['name'] for e in fresh]}")
    changed = changed_names(temp, state["names"], state["before"])
    check(not changed, f"planted names changed: {changed[:5]}")
    leftover = sorted(set(os.listdir(temp)) - set(state["names"]))
    check(not leftover, f"left in TEMP besides the planted names: {leftover}")
    check_no_marks(marks)
    shutil.rmtree(temp)   # thousands of planted names; kept only when the case fails


# Blocks of 50 taken names with 10 free ones between them: wherever the run's
# tick falls, a free name lies within its hundred tries.
def in_blocks(offset):
    return offset % 60 < 50


def everything(offset):
    return True


CASES = [
    ("name is 12vo and the tick in lowercase hex, directly inside TEMP", (case_name_and_place, None)),
    ("another process cannot rename it while the notice is up", (case_rename_refused, None)),
    ("directories with a module planted under the next names are passed over untouched",
     (case_taken_names, ("dir", in_blocks, True))),
    ("files squatting the next names are passed over untouched", (case_taken_names, ("file", in_blocks, True))),
    ("all hundred names taken: the notice, nothing made", (case_taken_names, ("dir", everything, False))),
    ("a complete setup file among planted names runs its own module in a fresh directory",
     (case_taken_names_complete, None)),
]


def run_case(ctx, desc, row):
    fn, arg = row
    if fn in (case_taken_names, case_taken_names_complete):
        with _planting:
            fn(ctx, desc, arg)
    else:
        fn(ctx, desc, arg)


if __name__ == "__main__":
    sys.exit(run_cases(__doc__, CASES, run_case))
