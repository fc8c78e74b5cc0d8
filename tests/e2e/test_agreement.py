#!/usr/bin/env python3
"""kzsetup test, kzsetup extract and the real launcher under wine, held to
each other entry by entry on packages that pack never makes (the rows of
tests/tool/agreement.py, written by the layout alone). Each row's setup file
carries the reporting module, which lists the extraction directory with the
size and CRC-32 of every file while it is called; for a module the launcher
cannot run, the watcher lists the directory while the notice is up. What the
launcher leaves must be what the row says; what test calls good the launcher
writes and extract writes, byte for byte; what test reports the launcher
and extract both skip.

Each case's TEMP is a directory of its own, as long as makes the launcher's
extraction directory (%TEMP%\\12vo<hex of the tick count>) exactly as long
as the one test assumes, so that the path length row's boundary falls in
the same place for all three."""

import os
import shutil
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tool"))
import agreement  # noqa: E402
import rig  # noqa: E402
import setup_files as sf  # noqa: E402
from e2e_common import check_one_notice, directory_name_units, extraction_dirs, listing, read_module_report, run_cases  # noqa: E402
from checks import check  # noqa: E402

UNITS = agreement.TOOL_DIR_UNITS

CASES = [(row["description"], index) for index, row in enumerate(agreement.rows(UNITS))]


def short_temp(name_units):
    """A fresh Unix directory whose Windows path (Z:...) is as long as makes
    TEMP\\<a name of name_units> UNITS long: a private directory in /tmp,
    padded with a level of its own."""
    base = tempfile.mkdtemp(prefix="kz-agree-")
    windows_units = UNITS - 1 - name_units
    pad = windows_units - len(rig.win_path(base)) - 1
    check(pad >= 1, f"{base} is too long for a TEMP of {windows_units} units")
    temp = os.path.join(base, "t" * pad)
    os.makedirs(temp)
    return base, temp


def launcher_tree(files):
    """The module's or the watcher's listing as {path with '/': (size, CRC-32
    or None) for files, None for directories}."""
    return {path.replace("\\", "/"): value for path, value in files.items()}


def as_listed(tree, with_crc):
    """An expected or extracted tree as the launcher's listing shows it."""
    return {path: None if content is None else (len(content), zlib.crc32(content) if with_crc else None)
            for path, content in tree.items()}


def run_tool(tool, work):
    def run(args):
        p = subprocess.run([os.path.abspath(tool)] + args, cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=300)
        return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")
    return run


def run_case(ctx, desc, index):
    check(ctx.tool is not None, "the host tool is needed (--tool)")
    work = ctx.case_dir(desc)
    with open(ctx.helper_path("report_module.dll"), "rb") as f:
        module = f.read()
    name_units = directory_name_units()
    base, temp = short_temp(name_units)
    try:
        row = agreement.rows(UNITS)[index]
        with open(ctx.launcher, "rb") as f:
            launcher = f.read()
        setup = os.path.join(work, "setup.exe")
        with open(setup, "wb") as f:
            f.write(sf.setup_file(launcher, agreement.body(row["records"], module)))
        report = os.path.join(work, "report.json")
        result = ctx.rig.run(setup, temp=temp, work_dir=work, cwd=work,
                             win_env={"KZ_REPORT_FILE": rig.win_path(report)})
        want = agreement.expected_tree(row, module)
        if row["notice"]:
            notice = check_one_notice(ctx, result)
            check(not os.path.exists(report), "the module was called")
            dirs = extraction_dirs(notice.temp_new)
            check(len(dirs) == 1, f"extraction directories while the notice was up: {[d['name'] for d in dirs]}")
            directory = rig.win_path(temp) + "\\" + dirs[0]["name"]
            seen = launcher_tree({t["path"]: None if t["attributes"] & 0x10 else (t["size"], None)
                                  for t in dirs[0]["tree"]})
            with_crc = False
        else:
            check(result.created and not result.timed_out, f"the run did not end by itself: {result!r}")
            check(result.exit_code == 0, f"exit code {result.exit_code:#x}, expected 0")
            check(result.notices == [], f"{len(result.notices)} notices; the module should have been called")
            check(os.path.exists(report), "the module was not called")
            got = read_module_report(report)
            directory = got["dir"]
            seen = launcher_tree(got["files"])
            with_crc = True
        check(len(directory) == UNITS,
              f"the extraction directory {directory!r} is {len(directory)} units, not {UNITS}: "
              f"its name is not {name_units} characters long")
        check(seen == as_listed(want, with_crc),
              f"the launcher left {sorted(seen.items())}, the row says {sorted(as_listed(want, with_crc).items())}")
        check(listing(temp) == [], f"left in TEMP: {listing(temp)}")

        # The tool on the same file, extracting into a directory as long as
        # the launcher's (beside TEMP: the work directory is too long).
        out = os.path.join(base, "o")
        os.makedirs(out)
        extracted = agreement.check_tool(run_tool(ctx.tool, work), check, row, module, setup,
                                         agreement.directory_of_length(out, len(directory)))
        check(as_listed(extracted, with_crc) == seen,
              f"extract wrote {agreement.summary(extracted)}, the launcher left {sorted(seen.items())}")
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(run_cases(__doc__, CASES, run_case))
