"""What the end-to-end test scripts share: their command line, a runner for
tables of cases (rows run side by side, each with its own TEMP; a row ends
at its first failed check of tests/python/checks.py, and a failing row
prints its index and description), and the checks every notice path makes.

A test script is run as

    python3 test_x.py --bin-dir BUILD/win32 [--run-dir DIR] [--tool KZSETUP]
                      [--launcher EXE] [--case SUBSTRING] [--jobs N]

With --run-dir it uses the rig that fixture.py set up there; without, it
sets up a rig of its own and stops it at the end.
"""

import argparse
import concurrent.futures
import contextlib
import json
import zlib
import os
import re
import shutil
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# tests/python: the harness (checks) and the setup file's layout (setup_format).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
import rig  # noqa: E402
from checks import CaseFailure, check, end_cases_at_failure  # noqa: E402

# A wine test's case ends at its first failed check.
end_cases_at_failure()

EXTRACTION_DIR_NAME = re.compile(r"^12vo(0|[1-9a-f][0-9a-f]{0,7})$")


class Context:
    """The rig and the build outputs one test script works with."""

    def __init__(self, args, the_rig):
        self.args = args
        self.rig = the_rig
        self.bin_dir = os.path.abspath(args.bin_dir)
        self.helpers_dir = os.path.join(self.bin_dir, "tests", "win32")
        self.launcher = os.path.abspath(args.launcher or os.path.join(self.bin_dir, "kzlauncher.exe"))
        self.tool = args.tool if args.tool and os.path.exists(args.tool) else None
        self._reference = None

    def helper_path(self, name):
        return os.path.join(self.helpers_dir, name)

    def case_dir(self, name):
        """A fresh directory for one case, with an empty TEMP inside it."""
        safe = re.sub(r"[^A-Za-z0-9]+", "-", name).strip("-")[:40] or "case"
        path = self.rig.new_work_dir(safe)
        os.makedirs(os.path.join(path, "temp"))
        return path

    def reference_looks(self):
        """How a box shown with MessageBoxW(NULL, text, caption, MB_OK |
        MB_ICONINFORMATION) looks on this rig: the notice must look the same."""
        if self._reference is None:
            work = self.case_dir("reference-notice")
            result = self.rig.run(self.helper_path("rig_probe.exe"), win_env={"KZ_PROBE_MODE": "notice"},
                                  temp=os.path.join(work, "temp"), work_dir=work)
            check(len(result.notices) == 1, f"the reference box was not seen: {result!r}")
            check(result.notices[0].icons() == ["information"],
                  f"the reference box's icon was read as {result.notices[0].icons()}")
            self._reference = result.notices[0].looks()
        return self._reference


def parse_args(description, more_options=None):
    """The command line above; more_options(parser), when given, adds a
    script's own options."""
    parser = argparse.ArgumentParser(description=description, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin-dir", required=True, help="the Windows build's output directory")
    parser.add_argument("--run-dir", help="the directory of a rig set up by fixture.py")
    parser.add_argument("--tool", help="the host tool (kzsetup), when built")
    parser.add_argument("--launcher", help="the launcher .exe (default: kzlauncher.exe in --bin-dir)")
    parser.add_argument("--case", help="run only the cases whose description contains this")
    parser.add_argument("--jobs", type=int, default=min(8, os.cpu_count() or 2))
    if more_options is not None:
        more_options(parser)
    return parser.parse_args()


def record_result(index, desc, error, seconds):
    """With KZ_E2E_RESULTS set, appends one JSON line per case to that file
    (group, index, case, ok, seconds, error), so that repeated runs of many
    groups at once can be tallied (tests/e2e/repeat.py). Each line goes in
    one write to a file opened for appending, so groups do not interleave."""
    path = os.environ.get("KZ_E2E_RESULTS")
    if not path:
        return
    line = json.dumps({"group": os.path.splitext(os.path.basename(sys.argv[0]))[0], "index": index, "case": desc,
                       "ok": error is None, "seconds": round(seconds, 2),
                       "error": None if error is None else error[:2000]}) + "\n"
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, line.encode("utf-8"))
    finally:
        os.close(fd)


@contextlib.contextmanager
def rig_of(args):
    """The rig that --run-dir names, or, without it, one set up here and
    stopped when the block ends."""
    helpers = os.path.join(os.path.abspath(args.bin_dir), "tests", "win32")
    if args.run_dir:
        the_rig = rig.Rig.load(args.run_dir)
        the_rig.helpers_dir = helpers
        yield the_rig
        return
    own_dir = tempfile.mkdtemp(prefix="kz-e2e-")
    the_rig = rig.Rig.create(own_dir, helpers)
    try:
        yield the_rig
    finally:
        the_rig.destroy()
        shutil.rmtree(own_dir, ignore_errors=True)


def run_cases(description, cases, run_case):
    """cases: list of (description, row). run_case(ctx, description, row)
    raises CaseFailure (or any exception) when the row fails."""
    args = parse_args(description)
    with rig_of(args) as the_rig:
        return _run_cases(args, Context(args, the_rig), cases, run_case)


def _run_cases(args, ctx, cases, run_case):
    selected = [(i, d, row) for i, (d, row) in enumerate(cases) if not args.case or args.case in d]
    failures = 0
    started = time.monotonic()

    def one(item):
        index, desc, row = item
        t = time.monotonic()
        try:
            run_case(ctx, desc, row)
            return index, desc, None, time.monotonic() - t
        except CaseFailure as e:
            return index, desc, str(e), time.monotonic() - t
        except Exception:
            return index, desc, traceback.format_exc(), time.monotonic() - t

    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        for index, desc, error, seconds in pool.map(one, selected):
            record_result(index, desc, error, seconds)
            if error is None:
                print(f"ok   [{index}] {desc} ({seconds:.1f} s)", flush=True)
            else:
                failures += 1
                print(f"FAIL [{index}] {desc} ({seconds:.1f} s): {error}", flush=True)
    print(f"{len(selected) - failures} of {len(selected)} cases passed in {time.monotonic() - started:.1f} s")
    return 1 if failures or not selected else 0


def directory_name_units():
    """The length of the name the launcher gives its directory in a run
    started now: 12vo and the tick count in hex. When the count gains a
    digit within a run's limit, this waits on the clock until it has, so
    that the name cannot grow between here and the launcher's start."""
    now = rig.monotonic_ms()
    next_digit = 16 ** len("%x" % now)
    if next_digit - now <= rig.RUN_LIMIT_S * 1000:
        while rig.monotonic_ms() < next_digit:
            time.sleep((next_digit - rig.monotonic_ms()) / 1000 + 0.001)
    return len("12vo%x" % rig.monotonic_ms())


# ---- checks shared by the notice paths --------------------------------------

def listing(directory):
    """Every path below directory, relative, directories with a trailing /."""
    out = []
    for root, dirs, files in os.walk(directory):
        rel = os.path.relpath(root, directory)
        for d in dirs:
            out.append(os.path.normpath(os.path.join(rel, d)) + "/")
        for f in files:
            out.append(os.path.normpath(os.path.join(rel, f)))
    return sorted(out)


def check_one_notice(ctx, result):
    """Exactly one notice with the exact caption and text, looking like the
    reference box, closed by its OK button; the run ended by itself with
    the incomplete package's exit code and showed no other window."""
    check(result.created, f"the program could not be started (error {result.create_error})")
    check(not result.timed_out, f"the run did not end by itself: {result!r}")
    check(not result.watcher_timed_out, "the watcher timed out")
    check(result.exit_code == rig.INCOMPLETE_EXIT_CODE,
          f"exit code {result.exit_code:#x}, expected {rig.INCOMPLETE_EXIT_CODE}")
    check(len(result.notices) == 1, f"{len(result.notices)} notices, expected exactly one")
    notice = result.notices[0]
    check(notice.caption == rig.NOTICE_CAPTION, f"caption {notice.caption!r}")
    check(notice.text == rig.NOTICE_TEXT, f"text {notice.text!r}")
    check(notice.raw["responsive"], "the notice's thread did not answer a message within a minute")
    check(notice.closed, "the notice did not go away within a minute of OK being pressed")
    buttons = notice.buttons()
    check(len(buttons) == 1 and buttons[0]["id"] == 1, f"buttons {[(b['id'], b['text']) for b in buttons]}")
    check(notice.looks() == ctx.reference_looks(),
          f"the notice does not look like MB_OK | MB_ICONINFORMATION without owner:\n"
          f"  seen      {notice.looks()}\n  reference {ctx.reference_looks()}")
    check(not result.other_windows, f"other windows shown: {result.other_windows}")
    return notice


def extraction_dirs(entries):
    return [e for e in entries if e["name"].startswith("12vo")]


def check_no_marks(marker_dir):
    marks = sorted(os.listdir(marker_dir)) if os.path.isdir(marker_dir) else []
    check(not marks, f"a module that must not run was loaded or called: {marks}")


def read_module_report(path):
    """The reporting module's report with its texts decoded; files as
    {relative path: (size, crc32)} for files and None for directories."""
    with open(path, encoding="utf-8") as f:
        raw = json.load(f)
    out = dict(raw)
    for key in ("instance_file", "self_file", "dir", "tail", "loaded"):
        if key + "_hex" in raw:
            out[key] = rig.from_hex16(raw[key + "_hex"])
    out["files"] = {}
    out["attributes"] = {}
    for entry in raw["files"]:
        rel = rig.from_hex16(entry["path_hex"])
        out["attributes"][rel] = entry["attributes"]
        out["files"][rel] = None if entry["attributes"] & 0x10 else (entry["size"], entry["crc32"])
    out["temp"] = [rig.from_hex16(n) for n in raw["temp"]]
    return out


def expected_files(entries):
    """{Windows relative path: (size, crc32)} and the directories the names
    make, for a list of (name, content) entries."""
    out = {}
    for name, content in entries:
        parts = name.replace("/", "\\").split("\\")
        for i in range(1, len(parts)):
            out["\\".join(parts[:i])] = None
        out["\\".join(parts)] = (len(content), zlib.crc32(content))
    return out
