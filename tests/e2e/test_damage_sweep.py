#!/usr/bin/env python3
"""Damaged downloads, end to end on wine: one valid setup file (packed by the
host tool, its KZInstaller.dll the reporting module) cut at every 4 KiB, at
bytes of its PE headers and at every byte of its package header, and with
single bits flipped at sampled offsets through the image, the package
header and the body. Every run is checked for what must hold whatever the
damage: at most one notice, nothing written beside TEMP in the setup file's
folder nor into the prefix's own temporary directory, and a module that is
reached finds only original files.

What else each run must do depends on where the damage is:
- a cut inside the image: the system may refuse to run the file (or wine
  hands the stump to its loader for other formats, which ends with a code
  of its own); when the launcher does run, it finds no package and shows
  the notice;
- a cut at or behind the image end, or a flip in the body, the magic,
  BodyLength or BodyCrc32: the launcher exits 0 and shows exactly one
  notice, the module is never reached;
- a flip in EntryCount that keeps it positive leaves a valid package (the
  count is read only for its sign): the run may reach the module, with
  every original file;
- a flip in the resources, the DOS stub or the header fields the launcher
  reads to find the package (TimeDateStamp, the last section's raw offset
  and size): the system may refuse the file; otherwise the launcher runs as
  with the intact file, or shows the notice when the flip moved what it
  reads;
- a flip in the other header fields, the code, its constants or the
  loader's data changes the program itself: such a file may crash or hang,
  which no program can prevent in its own code (the file's signature is what
  guards the image). For these only the checks that follow from the
  package's own checks are made.
In every case but the last, nothing may be left in TEMP (no extraction
directory, no {GUID} scratch file).

The sweep sets up a wine rig of its own, and runs as many cases side by
side as the process may use cores (KZ_SWEEP_JOBS sets another number). The
sample is modest by default so that the sweep fits CI on two cores.
KZ_SWEEP_SCALE=N (an integer) multiplies the flips sampled per region, and
from 4 on also cuts at every byte of the PE headers and flips every bit of
the package header. KZ_SWEEP_SEED picks another sample. The counts tried
and the outcomes seen are printed at the end."""

import collections
import os
import random
import re
import shutil
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rig  # noqa: E402
import setupfile  # noqa: E402
import setup_format  # noqa: E402  (tests/python, on the path through setupfile)
from e2e_common import expected_files, listing, read_module_report, run_cases  # noqa: E402
from checks import check  # noqa: E402

# How long a run whose program code is damaged may go on before it counts
# as hung; nothing is checked of its timing.
HANG_LIMIT_S = 20

SCALE = max(1, int(os.environ.get("KZ_SWEEP_SCALE", "1")))
SEED = int(os.environ.get("KZ_SWEEP_SEED", "20261218"))
FULL = SCALE >= 4

# Files the rig itself writes into a run's work directory, and the report.
RIG_FILES = rig.RUN_FILES | {"report.json"}
GUID_NAME = re.compile(r"^\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9a-f]{4}-[0-9A-F]{4}-[0-9A-F]{12}\}$")

_lock = threading.Lock()
_good = {}
_outcomes = collections.Counter()


def sections(data):
    """[(name, raw start, raw end)] of the section table, and its end."""
    e_lfanew = struct.unpack_from("<I", data, 0x3C)[0]
    count = struct.unpack_from("<H", data, e_lfanew + 6)[0]
    table = e_lfanew + 248
    out = []
    for i in range(count):
        at = table + 40 * i
        name = data[at:at + 8].rstrip(b"\0").decode("ascii", "replace")
        size_raw, pointer_raw = struct.unpack_from("<II", data, at + 16)
        out.append((name, pointer_raw, pointer_raw + size_raw))
    return out, table + 40 * count


def payload(ctx):
    rnd = random.Random(7)
    with open(ctx.helper_path("report_module.dll"), "rb") as f:
        module = f.read()
    return [("KZInstaller.dll", module),
            ("readme.txt", b"setup notes\r\n" * 200),
            # Incompressible: stored, so a flip in it is caught by the body's CRC alone.
            ("data/stored.bin", bytes(rnd.getrandbits(8) for _ in range(3000))),
            # Above 1 MiB: staged through a scratch file, yet small when deflated.
            ("data/big.bin", bytes(rnd.getrandbits(8) for _ in range(4000)) + b"\0" * 1_100_000)]


def good_setup(ctx):
    with _lock:
        if not _good:
            work = ctx.case_dir("sweep-original")
            entries = payload(ctx)
            path = os.path.join(work, "good.exe")
            setupfile.write_setup(path, ctx.launcher, entries, tool=ctx.tool, work_dir=work)
            with open(path, "rb") as f:
                data = f.read()
            _good.update(bytes=data, expected=expected_files(entries))
        return _good["bytes"], _good["expected"]


def layout(data):
    """The regions of the setup file, as (name, start, end)."""
    secs, headers_end = sections(data)
    package = setup_format.package_offset(data)
    image_end = setup_format.image_end(data)
    assert package == image_end, "the packed file holds its package at the image end"
    return secs, headers_end, image_end


# ---- the damaged files --------------------------------------------------------

def make_cases(data):
    secs, headers_end, image_end = layout(data)
    e_lfanew = struct.unpack_from("<I", data, 0x3C)[0]
    last_section = e_lfanew + 248 + 40 * (len(secs) - 1)
    rnd = random.Random(SEED)
    cases = []

    # Cuts. Inside the image the system may refuse the file.
    lengths = {}
    for n in range(0, len(data), 4096):
        lengths.setdefault(n, "at a multiple of 4 KiB")
    read_fields = set(range(0x3C, 0x40)) | set(range(e_lfanew, e_lfanew + 24)) | \
        set(range(last_section, last_section + 40))
    for n in range(0, headers_end + 1):
        if FULL or n in read_fields or n % 16 == 0:
            lengths.setdefault(n, "inside the PE headers")
    for n in range(image_end, image_end + 17):
        lengths.setdefault(n, "inside the magic and package header")
    for n, why in sorted(lengths.items()):
        kind = "cut-image" if n < image_end else "cut-package"
        cases.append((f"cut to {n} bytes ({why})", (kind, ("cut", n))))

    # Flips in the package header: every bit, or two bits of every byte.
    header_bits = range(128) if FULL else sorted(b * 8 + bit for b in range(16)
                                                 for bit in rnd.sample(range(8), 2))
    for bit in header_bits:
        at = image_end + bit // 8
        field = ["magic", "EntryCount", "BodyLength", "BodyCrc32"][bit // 32]
        kind = "flip-count" if field == "EntryCount" and bit % 32 != 31 else "flip-package"
        cases.append((f"bit {bit % 8} of byte {at} flipped ({field})", (kind, ("flip", at, bit % 8))))

    body = range(image_end + 16, len(data))
    for at in sorted(rnd.sample(body, min(len(body), 64 * SCALE))):
        cases.append((f"bit flipped at {at} (body)", ("flip-package", ("flip", at, rnd.randrange(8)))))

    # The image. The bytes the launcher itself reads to find the package,
    # the DOS stub and the resources may still give a working program; the
    # rest of the headers and the sections are the program itself.
    strict = set(range(0x40, e_lfanew)) | set(range(e_lfanew + 8, e_lfanew + 12)) | \
        set(range(last_section + 16, last_section + 24))
    header_bytes = sorted(strict)
    other_header_bytes = sorted(set(range(0, headers_end)) - strict)
    samples = [("PE header fields the launcher reads, DOS stub", header_bytes, "flip-image", 24),
               ("other PE header fields", other_header_bytes, "flip-code", 16)]
    for name, start, end in secs:
        if end <= start:
            continue
        count = 16 if name in (".rsrc", ".text", ".rdata") else 4
        samples.append((name, range(start, end), "flip-image" if name == ".rsrc" else "flip-code", count))
    for name, offsets, kind, count in samples:
        for at in sorted(rnd.sample(offsets, min(len(offsets), count * SCALE))):
            cases.append((f"bit flipped at {at} ({name})", (kind, ("flip", at, rnd.randrange(8)))))
    return cases


def damaged(data, how):
    if how[0] == "cut":
        return data[:how[1]]
    out = bytearray(data)
    out[how[1]] ^= 1 << how[2]
    return bytes(out)


# ---- one run ------------------------------------------------------------------

def snapshot(directory):
    out = {}
    for name in os.listdir(directory):
        st = os.lstat(os.path.join(directory, name))
        out[name] = (st.st_mode, st.st_size, st.st_mtime_ns)
    return out


def outcome_of(result, got):
    if not result.created:
        return "refused by the system"
    if result.timed_out:
        return "hung"
    # The launcher's own codes: 0 after the module, the incomplete
    # package's with the notice.
    if result.exit_code not in (0, rig.INCOMPLETE_EXIT_CODE):
        return "ended with %#x" % result.exit_code
    if got is not None:
        return "reached the module" if not result.notices else "reached the module and showed a notice"
    return "notice" if len(result.notices) == 1 else f"{len(result.notices)} notices"


def run_case(ctx, desc, row):
    kind, how = row
    data, expected = good_setup(ctx)
    work = ctx.case_dir(desc)
    temp = os.path.join(work, "temp")
    setup = os.path.join(work, "setup.exe")
    with open(setup, "wb") as f:
        f.write(damaged(data, how))
    report = os.path.join(work, "report.json")
    before = snapshot(work)
    # A damaged program may hang, and is then ended after a while; every
    # other run must end by itself, and gets the rig's generous limit.
    result = ctx.rig.run(setup, temp=temp, work_dir=work, cwd=work,
                         timeout_s=HANG_LIMIT_S if kind == "flip-code" else rig.RUN_LIMIT_S,
                         win_env={"KZ_REPORT_FILE": rig.win_path(report)})
    got = read_module_report(report) if os.path.exists(report) else None
    temp_left = listing(temp)
    outcome = outcome_of(result, got)
    with _lock:
        _outcomes[(kind, outcome)] += 1

    # What holds whatever the damage.
    check(len(result.notices) <= 1, f"{len(result.notices)} notices")
    if got is not None:
        # A launcher whose own code or constants are damaged may pass over
        # an entry (it then fails its CRC-32), but never writes a wrong one.
        wrong = {k: v for k, v in got["files"].items() if expected.get(k, "missing") != v}
        check(not wrong, f"the module was reached with files that are not the originals: {wrong}")
    after = snapshot(work)
    changed = sorted(n for n in set(before) | set(after)
                     if n not in RIG_FILES and n != "temp" and before.get(n) != after.get(n))
    check(not changed, f"written beside TEMP: {changed}")
    # The rig is the sweep's own, so its prefix's temporary directory must
    # hold no extraction directory or scratch file at any time.
    leaked = default_temp_entries(ctx.rig)
    check(not leaked, f"written into the prefix's own TEMP: {sorted(leaked)}")
    if kind == "flip-code":
        return

    check(not result.timed_out, f"the run did not end by itself: {result!r}")
    check(temp_left == [], f"left in TEMP: {temp_left}")
    if kind == "cut-image" and outcome != "notice":
        # A file cut inside its image is no complete program: the system
        # either refuses to create the process or (wine) hands the stump to
        # its loader for other formats, which ends with a code of its own.
        # The launcher, had it run, would have shown the notice.
        check(not result.notices and got is None, f"a file the system refused showed something: {outcome}")
        return
    if kind == "flip-image" and outcome == "refused by the system":
        return
    want = rig.INCOMPLETE_EXIT_CODE if result.notices else 0
    check(result.exit_code == want, f"exit code {result.exit_code:#x}, expected {want}")
    for notice in result.notices:
        check(notice.caption == rig.NOTICE_CAPTION and notice.text == rig.NOTICE_TEXT,
              f"a box with caption {notice.caption!r} and text {notice.text!r}")
    if kind in ("cut-image", "cut-package", "flip-package"):
        check(outcome == "notice", f"outcome {outcome!r}, expected exactly one notice and no module")
    else:  # flip-image, flip-count: the intact program or the notice
        check(outcome in ("notice", "reached the module"), f"outcome {outcome!r}")
        if got is not None:
            check(got["files"] == expected, f"the module was reached without every file: {got['files']}")


def default_temp_entries(the_rig):
    """Extraction directories and scratch files in the prefix's own temporary
    directory, where no run of the sweep may write."""
    users = os.path.join(the_rig.prefix, "drive_c", "users")
    out = set()
    for root, dirs, files in os.walk(users):
        if os.path.basename(root).lower() == "temp":
            for name in dirs + files:
                if name.startswith("12vo") or GUID_NAME.match(name):
                    out.add(os.path.join(root, name))
            dirs[:] = []
    return out


def main():
    # The sweep keeps many notices up at once: it runs on a rig of its own
    # (prefix, wineserver, display), so that its load on the shared
    # wineserver does not slow the other groups' runs.
    if "--run-dir" in sys.argv:
        at = sys.argv.index("--run-dir")
        del sys.argv[at:at + 2]
    if "--jobs" not in sys.argv:
        cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 2)
        sys.argv += ["--jobs", str(os.environ.get("KZ_SWEEP_JOBS", cores))]
    started = time.monotonic()
    # The cases come from the packed file, packed here before the rig is up.
    cases = _cases_from_args()
    status = run_cases(__doc__, cases, run_case)
    print(f"damage sweep: {len(cases)} damaged files tried in {time.monotonic() - started:.0f} s "
          f"(scale {SCALE}, seed {SEED}, {sys.argv[sys.argv.index('--jobs') + 1]} at a time)")
    by_kind = collections.Counter()
    for (kind, _), n in _outcomes.items():
        by_kind[kind] += n
    for kind in sorted(by_kind):
        seen = ", ".join(f"{outcome}: {n}" for (k, outcome), n in sorted(_outcomes.items()) if k == kind)
        print(f"  {kind}: {by_kind[kind]} ({seen})")
    return status


class _PackContext:
    """Just enough of the test context to pack the original file before the
    rig is loaded."""

    def __init__(self, args):
        import tempfile
        bin_dir = os.path.abspath(args.bin_dir)
        self.helpers_dir = os.path.join(bin_dir, "tests", "win32")
        self.launcher = os.path.abspath(args.launcher or os.path.join(bin_dir, "kzlauncher.exe"))
        self.tool = args.tool if args.tool and os.path.exists(args.tool) else None
        self._dir = tempfile.mkdtemp(prefix="kz-sweep-")

    def helper_path(self, name):
        return os.path.join(self.helpers_dir, name)

    def case_dir(self, name):
        return self._dir


def _cases_from_args():
    import argparse
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--bin-dir", required=True)
    parser.add_argument("--launcher")
    parser.add_argument("--tool")
    args, _ = parser.parse_known_args()
    ctx = _PackContext(args)
    try:
        data, _ = good_setup(ctx)
    finally:
        shutil.rmtree(ctx._dir, ignore_errors=True)
    return make_cases(data)


if __name__ == "__main__":
    sys.exit(main())
