#!/usr/bin/env python3
"""The launcher's incomplete-package notice, end to end on wine: every way a
setup file or its temporary directory can fail gives exactly one notice with
the exact caption and text, exit code 1392 (ERROR_FILE_CORRUPT), nothing
extracted and no module loaded, and leaves no extraction directory in TEMP.

Each case runs the real launcher with a TEMP of its own. The setup files
carry a module that leaves a mark when loaded, so a load that must not
happen shows; damaged ones are made from one good setup file by changing
exactly one thing."""

import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rig  # noqa: E402
import setupfile  # noqa: E402
from e2e_common import (EXTRACTION_DIR_NAME, check_no_marks, check_one_notice, extraction_dirs, listing,  # noqa: E402
                        run_cases)
from checks import check  # noqa: E402

_good_lock = threading.Lock()
_good = {}


def good_setup(ctx):
    """A complete setup file whose KZInstaller.dll marks any load."""
    with _good_lock:
        if "bytes" not in _good:
            work = ctx.case_dir("good-setup")
            with open(ctx.helper_path("marker_module.dll"), "rb") as f:
                module = f.read()
            entries = [("KZInstaller.dll", module), ("readme.txt", b"setup notes\r\n" * 50),
                       ("data/blob.bin", bytes((i * 7 + i // 251) & 0xFF for i in range(65536)))]
            path = os.path.join(work, "good.exe")
            setupfile.write_setup(path, ctx.launcher, entries, tool=ctx.tool, work_dir=work)
            with open(path, "rb") as f:
                _good["bytes"] = f.read()
        return _good["bytes"]


def bare(ctx):
    with open(ctx.launcher, "rb") as f:
        return f.read()


def cut(name):
    return lambda ctx: good_setup(ctx)[:setupfile.cut_points(good_setup(ctx))[name]]


def temp_of_length(case_dir, units):
    """A Unix directory whose Windows path with its trailing backslash is
    exactly `units` characters long."""
    base = os.path.join(case_dir, "t")
    fill = units - len(rig.win_path(base)) - 1
    assert 1 <= fill <= 255, fill
    return base + "x" * fill


# How TEMP is given: the test's own empty directory, or one of the unusable
# kinds. Each returns (TEMP as the launcher gets it, Unix path or None).
def temp_plain(case_dir):
    path = os.path.join(case_dir, "temp")
    os.makedirs(path)
    return path, path


def temp_length(units):
    def make(case_dir):
        path = temp_of_length(case_dir, units)
        os.makedirs(path)
        return path, path
    return make


def temp_missing(case_dir):
    return os.path.join(case_dir, "no such dir"), None


def temp_file(case_dir):
    path = os.path.join(case_dir, "a file")
    with open(path, "wb") as f:
        f.write(b"not a directory")
    return path, None


# (setup file, TEMP, whether an empty extraction directory stands in TEMP
# while the notice is up)
CASES = [
    ("bare launcher, no package", (bare, temp_plain, True)),
    ("body failing its CRC-32", (lambda ctx: setupfile.with_body_byte_flipped(good_setup(ctx), 100),
                                 temp_plain, True)),
    ("EntryCount 0", (lambda ctx: setupfile.with_entry_count(good_setup(ctx), 0), temp_plain, True)),
    ("EntryCount -1", (lambda ctx: setupfile.with_entry_count(good_setup(ctx), -1), temp_plain, True)),
    ("EntryCount most negative", (lambda ctx: setupfile.with_entry_count(good_setup(ctx), -2**31),
                                  temp_plain, True)),
] + [
    (f"setup file cut {name}", (cut(name), temp_plain, True))
    for name in ["inside the magic", "inside the package header", "right after the package header",
                 "in the middle of the body", "one byte short of the body's end"]
] + [
    ("TEMP of 231 characters, the longest that fits", (bare, temp_length(231), True)),
    ("TEMP of 232 characters, too long for the module path", (good_setup, temp_length(232), False)),
    ("TEMP longer than the 260-character buffer", (good_setup, temp_length(300), False)),
    ("TEMP naming a directory that does not exist", (good_setup, temp_missing, False)),
    ("TEMP naming a file", (good_setup, temp_file, False)),
]


def run_case(ctx, desc, row):
    make_setup, make_temp, expect_dir = row
    work = ctx.case_dir(desc)
    os.rmdir(os.path.join(work, "temp"))
    temp, temp_unix = make_temp(work)
    setup = os.path.join(work, "setup.exe")
    with open(setup, "wb") as f:
        f.write(make_setup(ctx))
    marks = os.path.join(work, "marks")
    os.makedirs(marks)
    before_work = set(os.listdir(work))

    result = ctx.rig.run(setup, temp=temp, work_dir=work, win_env={"KZ_MARKER_DIR": rig.win_path(marks)})

    notice = check_one_notice(ctx, result)
    check_no_marks(marks)
    dirs = extraction_dirs(notice.temp_new)
    if expect_dir:
        check(len(notice.temp_new) == 1 and len(dirs) == 1,
              f"while the notice was up TEMP held {[e['name'] for e in notice.temp_new]}, "
              f"expected one extraction directory")
        check(EXTRACTION_DIR_NAME.match(dirs[0]["name"]), f"directory name {dirs[0]['name']!r}")
        check(dirs[0]["tree"] == [], f"extracted although the package is bad: "
                                     f"{[t['path'] for t in dirs[0]['tree']]}")
    else:
        check(notice.temp_new == [], f"while the notice was up TEMP held {[e['name'] for e in notice.temp_new]}")
    if temp_unix is not None:
        check(listing(temp_unix) == [], f"left in TEMP: {listing(temp_unix)}")
    else:
        check(not os.path.isdir(temp), "TEMP came into being")
    new_in_work = set(os.listdir(work)) - before_work - rig.RUN_FILES
    check(not new_in_work, f"written beside the setup file: {sorted(new_in_work)}")


if __name__ == "__main__":
    sys.exit(run_cases(__doc__, CASES, run_case))
