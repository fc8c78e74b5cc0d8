"""Whole runs under wine: an empty NSIS installer (wine's start cost), an
NSIS installer doing the launcher's job, the bare Win32 data path in both
stagings, and our setup files; each checked once (every payload file seen by
the module with its CRC-32, TEMP as it was), then timed round-robin."""

import os
import re
import shutil
import subprocess
import zlib

from bench_common import DEVNULL, HERE, log, manifest, payload_files, run, time_round_robin
import rig  # noqa: E402  (tests/e2e, put on the path by bench_common)
import setup_format  # noqa: E402  (tests/python, likewise)


NSIS_JOB = r"""Unicode true
SetCompressor zlib
Name "bench"
OutFile "${OUT}"
RequestExecutionLevel user
SilentInstall silent
Section
  InitPluginsDir
  SetOutPath "$PLUGINSDIR"
  File /r "${PAYLOAD}\*.*"
  Push "$PLUGINSDIR"
  CallInstDLL "$PLUGINSDIR\KZInstaller.dll" nsis_report
  SetOutPath "$TEMP"
SectionEnd
"""


NSIS_EMPTY = r"""Unicode true
SetCompressor zlib
Name "empty"
OutFile "${OUT}"
RequestExecutionLevel user
SilentInstall silent
Section
SectionEnd
"""


class WinePrefix:
    """A fresh 32-bit prefix made by the test rig's prefix code
    (tests/e2e/rig.py), with its persistent wineserver, used without a
    display: silent installers and our launcher's success path show no
    window, and they run the same without one (compared on this machine)."""

    def __init__(self, path, logs):
        self.path = path
        self.logs = logs
        self.env = rig.prefix_env(path, display=None)
        self.logf = open(os.path.join(logs, "wine.log"), "ab")

    def start(self):
        log("new wine prefix %s" % self.path)
        rig.make_prefix(self.env, self.logs)

    def stop(self):
        rig.stop_prefix(self.env)

    def temp_dir(self):
        users = os.path.join(self.path, "drive_c", "users")
        for u in sorted(os.listdir(users)):
            t = os.path.join(users, u, "Temp")
            if os.path.isdir(t):
                return t
        return None


def read_report(path):
    """The bench DLL's report: (dir text, {name: (size, crc or None)})."""
    if not os.path.exists(path):
        return None, {}
    lines = open(path, encoding="utf-8").read().splitlines()
    d = lines[0][4:] if lines and lines[0].startswith("dir ") else None
    files = {}
    for line in lines[1:]:
        size, crc, name = line.split(" ", 2)
        files[name] = (int(size), None if crc == "-" else int(crc, 16))
    return d, files


def zpath(path):
    """A Unix path as wine's Z: drive names it."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def write_bare_input(files, path):
    """The body CRC-32 and a package body built from the payload's zlib -9
    streams (an entry stored when deflate does not make it shorter), for
    bare_extract.exe."""
    import struct
    body = bytearray()
    for name, p in files.items():
        data = open(p, "rb").read()
        body += setup_format.record(name, data, mem_level=8)
    with open(path, "wb") as f:
        f.write(struct.pack("<I", zlib.crc32(body)) + body)


def build_win32(work):
    """The bench's Windows programs, or None where mingw is missing."""
    if not shutil.which("i686-w64-mingw32-gcc"):
        return None
    dll = os.path.join(work, "KZInstaller.dll")
    # No time stamp and a fixed image base, so that the payload that holds
    # it is the same bytes in every run.
    run(["i686-w64-mingw32-gcc", "-O2", "-Wall", "-Wextra", "-Werror", "-shared", "-s",
         "-Wl,--no-insert-timestamp", "-Wl,--disable-auto-image-base",
         "-o", dll, os.path.join(HERE, "win32", "bench_module.c")])
    bare = os.path.join(work, "bare_extract.exe")
    run(["i686-w64-mingw32-gcc", "-O2", "-Wall", "-Wextra", "-Werror", "-municode", "-static", "-s",
         "-o", bare, os.path.join(HERE, "win32", "bare_extract.c"), "-lz"])
    return {"dll": dll, "bare": bare}


def build_has_fast_inflate(build):
    """Whether the build's launcher decodes with the faster decoder first."""
    try:
        cache = open(os.path.join(build, "CMakeCache.txt")).read()
    except OSError:
        return False
    m = re.search(r"^KZ_FAST_INFLATE:\w+=(\w+)$", cache, re.MULTILINE)
    return m is None or m.group(1).upper() in ("ON", "1", "TRUE", "YES")


def wine_runs(work, out, payload, expect, setups, runs, seed, win32, no_setup_reason):
    """setups: label ("fast launcher", "zlib launcher", or a --compare-launcher
    label) -> our setup file."""
    res = {"runs": {}, "skipped": [], "notes": []}
    if not shutil.which("makensis") or not shutil.which("wine"):
        res["skipped"].append("wine runs (makensis or wine missing)")
        return res
    nsis_dir = os.path.join(work, "nsis")
    os.makedirs(nsis_dir, exist_ok=True)
    job_exe = os.path.join(nsis_dir, "nsis-job.exe")
    empty_exe = os.path.join(nsis_dir, "nsis-empty.exe")
    for text, exe, extra in ((NSIS_JOB, job_exe, ["-DPAYLOAD=" + payload]),
                             (NSIS_EMPTY, empty_exe, [])):
        nsi = exe[:-4] + ".nsi"
        open(nsi, "w").write(text)
        run(["makensis", "-V2", "-DOUT=" + exe] + extra + [nsi], stdout=DEVNULL)
    res["nsis_empty_bytes"] = os.path.getsize(empty_exe)
    res["nsis_job_bytes"] = os.path.getsize(job_exe)

    prefix = WinePrefix(os.path.join(work, "wineprefix"), out)
    prefix.start()
    try:
        report = os.path.join(work, "report.txt")
        env = dict(prefix.env, KZ_BENCH_REPORT="Z:" + report.replace("/", "\\"))
        temp = prefix.temp_dir()

        def check(label, exe):
            """One untimed run with CRC-32s in the report: True when the DLL saw
            every payload file with the right size and CRC-32 and the
            temporary directory is as it was afterwards."""
            if os.path.exists(report):
                os.remove(report)
            before = set(os.listdir(temp)) if temp else set()
            subprocess.run(["wine", exe], env=dict(env, KZ_BENCH_REPORT_CRC="1"),
                           stdout=prefix.logf, stderr=prefix.logf, stdin=DEVNULL, timeout=120)
            d, files = read_report(report)
            after = set(os.listdir(temp)) if temp else set()
            ok = d is not None and files == expect
            res["notes"].append("%s: module reached: %s; directory %s; files %s; temp left: %s" % (
                label, d is not None, d, "match" if ok else "differ",
                sorted(after - before) or "nothing"))
            return ok and after == before

        targets = {"nsis empty": ["wine", empty_exe]}
        if win32:
            # The bare loop, both ways of staging: each checked once with its
            # output kept, then timed.
            bare_in = os.path.join(work, "bare-input.bin")
            write_bare_input(payload_files(payload), bare_in)
            bare_out = os.path.join(work, "bare-out")
            for label, opts in (("bare data path", []), ("bare, heap staging", ["/heap"])):
                before = set(os.listdir(temp)) if temp else set()
                p = subprocess.run(["wine", win32["bare"]] + opts + [zpath(bare_in), zpath(bare_out)],
                                   env=env, stdout=prefix.logf, stderr=prefix.logf, stdin=DEVNULL,
                                   timeout=120)
                after = set(os.listdir(temp)) if temp else set()
                ok = p.returncode == 0 and os.path.isdir(bare_out) and manifest(bare_out) == expect
                res["notes"].append("%s: exit %d; files %s; temp left: %s" % (
                    label, p.returncode, "match" if ok else "differ", sorted(after - before) or "nothing"))
                shutil.rmtree(bare_out, ignore_errors=True)
                if ok and after == before:
                    targets[label] = ["wine", win32["bare"]] + opts + [zpath(bare_in)]
                else:
                    res["skipped"].append("%s (its check run failed; see notes)" % label)
        if check("nsis job", job_exe):
            targets["nsis job"] = ["wine", job_exe]
        else:
            res["skipped"].append("nsis job (its run did not extract the payload; see notes)")
        # Our setup files: timed when the check run finds that the module was
        # reached with the whole payload on disk and TEMP clean afterwards.
        for label, setup_path in setups.items():
            if os.path.exists(setup_path) and check(label, setup_path):
                targets[label] = ["wine", setup_path]
            else:
                res["skipped"].append("%s (the setup file does not reach its module "
                                      "with the payload extracted)" % label)
        if not setups:
            res["skipped"].append("launcher (no setup file: %s)" % no_setup_reason)
        log("wine: %s, %d runs each, round-robin" % (", ".join(targets), runs))
        before = set(os.listdir(temp)) if temp else set()
        res["runs"] = time_round_robin(targets, runs, lambda _l: None, seed, env=env)
        left = sorted(set(os.listdir(temp)) - before) if temp else []
        res["notes"].append("after the timed runs, left in %%TEMP%%: %s" % (left or "nothing"))
        if left:
            raise RuntimeError("timed wine runs left %s in %s" % (left, temp))
    finally:
        prefix.stop()
    return res
