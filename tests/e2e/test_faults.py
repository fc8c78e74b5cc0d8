#!/usr/bin/env python3
"""A temporary directory that lets the run down, end to end on wine: TEMP on
a small tmpfs mounted by the test, full before the large entry's scratch
file can be backed, with room for the scratch file but not for the copy
written from it, full from the start, mounted read-only, or out of inodes
just when the scratch file is to be made. Each such run loses an entry to a
local failure, so it must show exactly one notice, exit with 1392, never
call the module, never leave a truncated file (not even while the notice is
up) and remove its extraction directory. A contrast case with the same inode budget
but no large entry shows the other rule: a destination file that cannot be
created does not stop the hand-off.

Mounting needs root and a system that allows it; without, the group says so
and is skipped (exit 77).
Short writes through a file-size limit are in test_handoff.py."""

import os
import random
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rig  # noqa: E402
import setupfile  # noqa: E402
from e2e_common import (check_one_notice, expected_files, extraction_dirs, read_module_report, run_cases)
from checks import check  # noqa: E402

SKIP = 77
PAGE = 4096
FILLER = "filler"

_lock = threading.Lock()
_setups = {}


def pages(size):
    return (size + PAGE - 1) // PAGE * PAGE


def entries_of(ctx, with_big):
    with open(ctx.helper_path("report_module.dll"), "rb") as f:
        module = f.read()
    rnd = random.Random(3)
    out = [("KZInstaller.dll", module), ("readme.txt", b"setup notes\r\n" * 100)]
    if with_big:
        # Above 1 MiB, so it is staged through a scratch file; mostly zeros,
        # so the setup file stays small.
        out.append(("data/big.bin", bytes(rnd.getrandbits(8) for _ in range(8000)) + b"\0" * 1_200_000))
    return out


def setup_file(ctx, with_big):
    with _lock:
        if with_big not in _setups:
            work = ctx.case_dir(f"faults-setup-{with_big}")
            path = os.path.join(work, "setup.exe")
            entries = entries_of(ctx, with_big)
            setupfile.write_setup(path, ctx.launcher, entries, tool=ctx.tool, work_dir=work)
            _setups[with_big] = (path, entries)
        return _setups[with_big]


def mount_tmpfs(path, options):
    os.makedirs(path, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", path], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)


def fill_leaving(path, free_bytes):
    """Fills the file system at path until free_bytes (rounded to pages) remain."""
    st = os.statvfs(path)
    avail = st.f_bavail * st.f_frsize
    size = avail - pages(free_bytes)
    assert size >= 0, (avail, free_bytes)
    with open(os.path.join(path, FILLER), "wb") as f:
        f.write(b"\x01" * size)
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


# Each row: how TEMP is made (tmpfs options, bytes left free or None), whether
# the setup file carries the large entry, and whether the module must be
# reached (only the contrast case).
def room_for(entries, *names):
    sizes = dict(entries)
    return sum(pages(len(sizes[n])) for n in names)


def case(ctx, desc, row):
    options, free_of, with_big, expect_module = row
    setup, entries = setup_file(ctx, with_big)
    work = ctx.case_dir(desc)
    temp = os.path.join(work, "tmpfs")
    report = os.path.join(work, "report.json")
    mount_tmpfs(temp, options)
    try:
        if free_of is not None:
            free = fill_leaving(temp, free_of(entries))
        else:
            free = None
        if "ro" in options.split(","):
            subprocess.run(["mount", "-o", "remount,ro", temp], check=True)
        before = sorted(os.listdir(temp))
        result = ctx.rig.run(setup, temp=temp, work_dir=work, win_env={"KZ_REPORT_FILE": rig.win_path(report)})
        left = sorted(os.listdir(temp))
    finally:
        subprocess.run(["umount", temp], stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    check(result.created and not result.timed_out, f"run {result!r} (free bytes before the run: {free})")
    check(left == before, f"left in TEMP: {sorted(set(left) - set(before))}")
    wanted = expected_files(entries)
    if expect_module:
        check(result.exit_code == 0, f"exit code {result.exit_code:#x}, expected 0")
        check(result.notices == [], f"{len(result.notices)} notices")
        check(os.path.exists(report), "the module was not called")
        got = read_module_report(report)
        wrong = {k: v for k, v in got["files"].items() if wanted.get(k, "missing") != v}
        check(not wrong, f"the module found files that are not the originals: {wrong}")
        return
    notice = check_one_notice(ctx, result)
    check(not os.path.exists(report), "the module was called although an entry was lost")
    for d in extraction_dirs(notice.temp_new):
        for t in d["tree"]:
            if t["path"] in wanted and wanted[t["path"]] is not None:
                check(t["size"] == wanted[t["path"]][0],
                      f"{t['path']} of {t['size']} bytes on disk while the notice was up")


def scratch_does_not_fit(entries):
    # The module and the small file fit; the large entry's scratch file not.
    return room_for(entries, "KZInstaller.dll", "readme.txt") + 64 * 1024


def scratch_fits_copy_not(entries):
    # Room for the scratch file next to the small entries, but not for the
    # extracted copy as well while the scratch file still holds its blocks.
    return room_for(entries, "KZInstaller.dll", "readme.txt", "data/big.bin") + 256 * 1024


CASES = [
    ("TEMP full before the large entry's scratch file is backed",
     ("size=4m", scratch_does_not_fit, True, False)),
    ("TEMP with room for the scratch file but not for the copy written from it",
     ("size=6m", scratch_fits_copy_not, True, False)),
    ("TEMP full from the start", ("size=2m", lambda entries: 0, True, False)),
    ("TEMP on a read-only file system", ("size=1m,ro", None, True, False)),
    # Inodes: the root, the extraction directory and KZInstaller.dll; none
    # is left when the large entry's scratch file is to be made.
    ("no inode left for the scratch file", ("size=8m,nr_inodes=3", None, True, False)),
    ("same inode budget, no large entry: a file that cannot be created does not stop the hand-off",
     ("size=8m,nr_inodes=3", None, False, True)),
]


def can_mount():
    """Whether this process may mount a tmpfs (root, and a system that lets
    it: a container may not)."""
    probe = tempfile.mkdtemp(prefix="kz-mount-probe-")
    try:
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", probe], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode != 0:
            return False
        subprocess.run(["umount", probe], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return True
    finally:
        os.rmdir(probe)


if __name__ == "__main__":
    if os.geteuid() != 0 or not can_mount():
        print("SKIPPED: mounting a tmpfs for TEMP needs root and a system that allows it")
        sys.exit(SKIP)
    sys.exit(run_cases(__doc__, CASES, case))
