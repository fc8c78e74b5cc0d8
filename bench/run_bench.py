#!/usr/bin/python3
"""Runs the extraction benchmarks and the peer comparisons in one go.

Steps, all on the same generated payload (bench/make_payload.py):
  1. in-process data paths (kz_extract_bench, Google Benchmark), typical and
     large profiles, repetitions interleaved at random; the walk with the
     core built with zlib alone against its bare loop (kz_extract_bench_zlib),
     timed and counted in instructions by callgrind;
  2. sizes: zlib -9 raw streams, the package's data, zip -9, 7z -tzip -mx=9,
     zopfli, and our setup file (`kzsetup pack`); then packing times and
     sizes of `kzsetup pack`, `kzsetup pack --best` and zip -9;
  3. whole-process extraction: bsdtar, 7z, unzip and Python's zipfile from a
     zip -9 archive, and `kzsetup extract` from our setup file;
  4. under wine: an empty NSIS installer (wine's start cost), an NSIS
     installer that extracts the payload to its temporary directory, calls a
     DLL and cleans up, and our setup files doing the same job (the build's
     launcher, and with --zlib-launcher one built with zlib alone);
  5. results.json, results.md (tables, ratios) and a plot in the output
     directory; --update-docs puts table and plot into docs/.

Whole-process runs go round-robin over the tools (order shuffled per round,
seeded) so that machine drift hits every tool alike; figures are medians.
Each tool's output is checked against the payload once before timing.

Run it through scripts/bench, which installs what it needs and builds.
"""

import argparse
import datetime
import json
import os
import platform
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import make_payload  # noqa: E402
import rig  # noqa: E402
import setup_format  # noqa: E402

DEVNULL = subprocess.DEVNULL


def log(msg):
    print("[bench] " + msg, flush=True)


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def first_line(cmd):
    try:
        out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             stdin=DEVNULL, timeout=30).stdout.decode(errors="replace")
    except (OSError, subprocess.TimeoutExpired):
        return "not installed"
    lines = [l.strip() for l in out.splitlines() if l.strip()]
    return lines[0] if lines else "?"


def dpkg_version(pkg):
    try:
        return subprocess.run(["dpkg-query", "-W", "-f=${Version}", pkg], stdout=subprocess.PIPE,
                              stderr=DEVNULL).stdout.decode().strip() or "not installed"
    except OSError:
        return "?"


def payload_files(root):
    out = {}
    for d, _, names in os.walk(root):
        for n in names:
            p = os.path.join(d, n)
            out[os.path.relpath(p, root).replace(os.sep, "/")] = p
    return dict(sorted(out.items()))


def file_crc(path):
    crc = 0
    with open(path, "rb") as f:
        while True:
            b = f.read(1 << 20)
            if not b:
                return crc
            crc = zlib.crc32(b, crc)


def manifest(root):
    """name -> (size, crc32) of every file below root."""
    return {n: (os.path.getsize(p), file_crc(p)) for n, p in payload_files(root).items()}


# --- 1. in-process ------------------------------------------------------------

def in_process(bench_exe, payload, workdir, reps, min_time, out_json, only=None):
    cmd = [bench_exe, "--payload=" + payload, "--workdir=" + workdir,
           "--deflate-cache=" + os.path.join(workdir, "deflate-cache"),
           "--benchmark_repetitions=%d" % reps,
           "--benchmark_enable_random_interleaving=true",
           "--benchmark_min_time=%g" % min_time,
           "--benchmark_format=json", "--benchmark_out=" + out_json,
           "--benchmark_out_format=json"]
    if only:
        cmd.append("--benchmark_filter=^(%s)/" % "|".join(only))
    log(" ".join(cmd))
    # The posix backend puts scratch files into $TMPDIR: keep them in the
    # work directory, where the bench looks for leftovers.
    run(cmd, stdout=DEVNULL, env=dict(os.environ, TMPDIR=workdir))
    with open(out_json) as f:
        data = json.load(f)
    med = {}
    fastest = {}
    for b in data["benchmarks"]:
        # "Inflate/real_time" -> "Inflate"; milliseconds, as the bench sets
        name = b["run_name"].split("/")[0]
        if b.get("aggregate_name") == "median":
            med[name] = b["real_time"]
        elif b.get("run_type") == "iteration":
            fastest[name] = min(fastest.get(name, b["real_time"]), b["real_time"])
    return {"median_ms": med, "min_ms": fastest, "context": data["context"], "reps": reps}


def strace_writes(bench_exe, payload, workdir, names):
    """System calls that write, per writing path, counted by strace over one
    run of that path: name -> count (a path whose run fails is left out)."""
    if not shutil.which("strace"):
        return {}
    counts = {}
    for name in names:
        trace = os.path.join(workdir, "strace-%s.txt" % name)
        p = subprocess.run(["strace", "-f", "-qq", "-e", "trace=write,writev,pwrite64,pwritev,pwritev2",
                            "-o", trace, bench_exe, "--payload=" + payload, "--workdir=" + workdir,
           "--deflate-cache=" + os.path.join(workdir, "deflate-cache"),
                            "--run-once=" + name], stdout=DEVNULL, stderr=DEVNULL,
                           env=dict(os.environ, TMPDIR=workdir))
        if p.returncode == 0:
            with open(trace) as f:
                counts[name] = sum(1 for line in f if line.strip())
        os.remove(trace)
    return counts


def heap_peaks(bench_exe, payload, workdir, names):
    """Peak heap bytes in use during one run of each writing path, above what
    was in use before it, from the counting allocator preloaded into the
    bench: name -> bytes (empty when the allocator was not built)."""
    shim = os.path.join(os.path.dirname(bench_exe), "kz_heap_counter.so")
    if not os.path.exists(shim) or not names:
        return {}
    p = subprocess.run([bench_exe, "--payload=" + payload, "--workdir=" + workdir,
                        "--deflate-cache=" + os.path.join(workdir, "deflate-cache"),
                        "--run-once=" + ",".join(names)], stdout=subprocess.PIPE, stderr=DEVNULL,
                       env=dict(os.environ, TMPDIR=workdir, LD_PRELOAD=shim), check=True)
    peaks = {}
    for line in p.stdout.decode().splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[0] == "heap":
            peaks[parts[1]] = int(parts[2])
    return peaks


def instruction_counts(bench_exe, payload, workdir, names):
    """Instructions executed inside each path's function during one run of
    it, counted by callgrind (the rest of the program is not collected):
    name -> count, empty without valgrind. Unlike times, these do not drift
    from run to run."""
    if not shutil.which("valgrind"):
        return {}
    import concurrent.futures

    def count(name):
        out = os.path.join(workdir, "callgrind-%s.out" % name)
        subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
                        "--toggle-collect=*Run%s(*" % name, bench_exe, "--payload=" + payload,
                        "--workdir=" + workdir,
                        "--deflate-cache=" + os.path.join(workdir, "deflate-cache"),
                        "--run-once=" + name], stdout=DEVNULL, stderr=DEVNULL,
                       env=dict(os.environ, TMPDIR=workdir), check=True)
        with open(out) as f:
            total = next(int(line.split()[1]) for line in f if line.startswith("totals:"))
        os.remove(out)
        return total

    log("callgrind: instructions of %s in %s" % (", ".join(names), os.path.basename(bench_exe)))
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(names)) as ex:
        return dict(zip(names, ex.map(count, names)))


WRITING_PATHS = ("InflateCrcWrite", "StagedDataPath", "Walk")
# What the zlib-only copy of the bench runs: the walk and its bare loop.
ZLIB_WALK_PATHS = ("StagedDataPath", "Walk")


# --- 2. sizes -------------------------------------------------------------------

def zopfli_size(path):
    p = subprocess.run(["zopfli", "--deflate", "-c", path], stdout=subprocess.PIPE, check=True)
    return len(p.stdout)


def sizes(payload, files, work, zip_path, z7_path, setup_path, with_zopfli):
    res = {"files": {}}
    total = total_z = total_pkg = 0
    for name, path in files.items():
        data = open(path, "rb").read()
        z = len(make_payload.raw_deflate(data))
        res["files"][name] = {"bytes": len(data), "zlib9": z}
        total += len(data)
        total_z += z
        total_pkg += min(z, len(data))
    res["payload_bytes"] = total
    res["zlib9_streams"] = total_z
    res["package_data"] = total_pkg
    if os.path.exists(zip_path):
        os.remove(zip_path)
    run(["zip", "-9", "-r", "-q", "-X", "-D", zip_path] + list(files), cwd=payload)
    res["zip9"] = os.path.getsize(zip_path)
    if shutil.which("7z"):
        if os.path.exists(z7_path):
            os.remove(z7_path)
        run(["7z", "a", "-tzip", "-mx=9", "-bd", z7_path] + list(files), cwd=payload,
            stdout=DEVNULL)
        res["7z_tzip_mx9"] = os.path.getsize(z7_path)
    if with_zopfli and shutil.which("zopfli"):
        # Only where deflate gains: the incompressible file is stored anyway.
        import concurrent.futures
        todo = {n: p for n, p in files.items()
                if res["files"][n]["zlib9"] < res["files"][n]["bytes"]}
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(todo) or 1) as ex:
            got = dict(zip(todo, ex.map(zopfli_size, todo.values())))
        for n, s in got.items():
            res["files"][n]["zopfli"] = s
        res["zopfli_package_data"] = sum(
            res["files"][n].get("zopfli", min(v["zlib9"], v["bytes"]))
            for n, v in res["files"].items())
    if setup_path and os.path.exists(setup_path):
        res["setup_file"] = os.path.getsize(setup_path)
    return res


# --- 2b. packing -------------------------------------------------------------------

def packing(tool, launcher, payload, files, work, runs, seed):
    """Times and sizes of our tool's two packing modes against zip -9, each
    run writing a fresh file: label -> timing, plus sizes and the entries'
    compressed bytes as the tool lists them."""
    outs = {"kzsetup pack": os.path.join(work, "pack-default.exe"),
            "kzsetup pack --best": os.path.join(work, "pack-best.exe"),
            "zip -9 -r": os.path.join(work, "pack-zip9.zip")}
    pack = [tool, "pack", "-q", "--launcher", launcher, "-C", payload]
    cmds = {"kzsetup pack": pack + ["-o", outs["kzsetup pack"]] + list(files),
            "kzsetup pack --best": pack + ["--best", "-o", outs["kzsetup pack --best"]] + list(files),
            # zip takes paths relative to the payload: run it from there.
            "zip -9 -r": ["sh", "-c", 'cd "$1" && shift && exec zip -9 -r -q -X -D "$@"', "zip",
                          payload, outs["zip -9 -r"]] + list(files)}

    def fresh(label):
        if os.path.exists(outs[label]):
            os.remove(outs[label])

    log("packing: %s, %d runs each, round-robin" % (", ".join(cmds), runs))
    res = time_round_robin(cmds, runs, fresh, seed)
    for label, path in outs.items():
        res[label]["bytes"] = os.path.getsize(path)
        if label.startswith("kzsetup"):
            listing = json.loads(subprocess.run([tool, "list", "--json", path], stdout=subprocess.PIPE,
                                                check=True).stdout)
            res[label]["entry_bytes"] = sum(e["compressed_size"] for e in listing["entries"])
            res[label]["launcher_bytes"] = listing["package_offset"]
        os.remove(path)
    return res


# --- 3. whole-process extraction -------------------------------------------------

def extraction_commands(zip_path, setup_path, tool, out):
    py = sys.executable
    cmds = {
        "bsdtar": ["bsdtar", "-xf", zip_path, "-C", out],
        "7z": ["7z", "x", "-y", "-bd", "-o" + out, zip_path],
        "unzip": ["unzip", "-q", "-o", zip_path, "-d", out],
        "python zipfile": [py, "-m", "zipfile", "-e", zip_path, out],
    }
    cmds = {k: v for k, v in cmds.items() if shutil.which(v[0])}
    # Our host tool, from the setup file packed from the same payload (none
    # when the build has no Windows half, hence no launcher to pack behind).
    if setup_path:
        cmds["kzsetup extract"] = [tool, "extract", setup_path, "-d", out]
    return cmds


def time_round_robin(cmds, runs, prepare, seed, env=None):
    """cmds: label -> argv. prepare(label) runs untimed before each run."""
    times = {k: [] for k in cmds}
    rng = random.Random(seed)
    labels = list(cmds)
    for _ in range(runs):
        rng.shuffle(labels)
        for label in labels:
            prepare(label)
            t0 = time.perf_counter()
            p = subprocess.run(cmds[label], stdout=DEVNULL, stderr=DEVNULL, stdin=DEVNULL, env=env)
            t1 = time.perf_counter()
            if p.returncode != 0:
                raise RuntimeError("%s exited %d" % (label, p.returncode))
            times[label].append((t1 - t0) * 1000.0)
    return {k: {"median_ms": statistics.median(v), "min_ms": min(v), "max_ms": max(v),
                "runs": len(v)} for k, v in times.items()}


def whole_process(zip_path, setup_path, tool, work, expect, runs, seed, no_setup_reason):
    out = os.path.join(work, "x")
    cmds = extraction_commands(zip_path, setup_path, tool, out)

    def fresh(_label):
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)

    for label, cmd in cmds.items():
        fresh(label)
        run(cmd, stdout=DEVNULL, stderr=DEVNULL, stdin=DEVNULL)
        got = manifest(out)
        if got != expect:
            raise RuntimeError("%s extracted something else than the payload" % label)
    log("whole-process: %s, %d runs each, round-robin" % (", ".join(cmds), runs))
    res = time_round_robin(cmds, runs, fresh, seed)
    shutil.rmtree(out, ignore_errors=True)
    skipped = [] if "kzsetup extract" in cmds else [
        "kzsetup extract (no setup file: %s)" % no_setup_reason]
    return res, skipped


# --- 4. wine ------------------------------------------------------------------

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
    """setups: label ("fast launcher", "zlib launcher") -> our setup file."""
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


# --- 5. report --------------------------------------------------------------------

def machine_info(zlib_version):
    cpu = "?"
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return {
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "nproc": os.cpu_count(),
        "cpu": cpu,
        "kernel": platform.release(),
        "zlib": zlib_version or zlib.ZLIB_RUNTIME_VERSION,
        "gcc": first_line(["gcc", "--version"]),
        "mingw gcc": first_line(["i686-w64-mingw32-gcc", "--version"]),
        "wine": first_line(["wine", "--version"]),
        "makensis": first_line(["makensis", "-VERSION"]),
        "bsdtar": first_line(["bsdtar", "--version"]),
        "7z": dpkg_version("7zip") if dpkg_version("7zip") != "not installed" else dpkg_version("p7zip-full"),
        "unzip": dpkg_version("unzip"),
        "zip": dpkg_version("zip"),
        "zopfli": dpkg_version("zopfli"),
        "python": platform.python_version(),
        "google benchmark": dpkg_version("libbenchmark-dev"),
    }


IN_PROCESS_ORDER = ["Inflate", "InflateCrcWrite", "StagedDataPath", "Walk", "Memcpy",
                    "InflateLibdeflate"]
IN_PROCESS_LABEL = {
    "Inflate": "inflate alone",
    "InflateCrcWrite": "inflate + CRC-32 + one write() per file",
    "StagedDataPath": "launcher data path, bare loop (body CRC, scratch staging > 1 MiB)",
    "Walk": "our walk (VerifyPackageAt + package::ExtractPackage)",
    "Memcpy": "memcpy of the output",
    "InflateLibdeflate": "libdeflate whole-buffer decoder alone (comparison only)",
}


WINE_LABEL = {"nsis empty": "empty NSIS installer (wine's start cost)",
              "bare data path": "bare Win32 loop: the launcher's data path and removal, no module",
              "bare, heap staging": "the same bare loop with every entry staged in heap memory",
              "nsis job": "NSIS installer: extract to $PLUGINSDIR, call DLL, clean up",
              "zlib launcher": "our setup file, zlib alone: extract, call module, clean up",
              "fast launcher": "our setup file, faster decoder: extract, call module, clean up"}


def fmt_ms(v):
    return "%.1f" % v if v < 100 else "%.0f" % v


def markdown(results):
    out = []
    m = results["machine"]
    out.append("Run of %s on %d cores (%s), kernel %s." % (m["date"], m["nproc"], m["cpu"], m["kernel"]))
    out.append("")
    versions = ["zlib %s" % m["zlib"], m["gcc"], m["mingw gcc"], m["wine"], "makensis " + m["makensis"],
                m["bsdtar"], "7-Zip (Debian) " + m["7z"], "unzip " + m["unzip"], "zip " + m["zip"],
                "zopfli " + m["zopfli"], "Python " + m["python"],
                "Google Benchmark " + m["google benchmark"]]
    out.append("Versions: " + "; ".join(versions) + ".")
    out.append("")
    out.append("Command: `%s`" % results["command"])
    out.append("")
    for prof, ip in results["in_process"].items():
        med = ip["median_ms"]
        base = med.get("StagedDataPath")
        out.append("**In process, %s profile** (%s; medians of %d interleaved repetitions, ms):" % (
            prof, results["payload_desc"][prof], ip["reps"]))
        out.append("")
        writes = ip.get("writes", {})
        heap = ip.get("heap", {})
        extra_h = ((" write calls (strace) for %d files |" % ip["files"]) if writes else "") + \
            (" peak heap in the path, bytes |" if heap else "")
        ncols = 4 + bool(writes) + bool(heap)
        out.append("| data path | median ms | ÷ inflate alone | ÷ bare launcher data path |" + extra_h)
        out.append("|---|" + "---:|" * (ncols - 1))
        for k in IN_PROCESS_ORDER:
            if k in med:
                out.append("| %s | %s | %.2f | %s |" % (
                    IN_PROCESS_LABEL[k], fmt_ms(med[k]), med[k] / med["Inflate"],
                    "%.3f" % (med[k] / base) if base else "–") +
                    (" %s |" % writes.get(k, "") if writes else "") +
                    (" %s |" % ("{:,}".format(heap[k]) if k in heap else "") if heap else ""))
        out.append("")
        zo = ip.get("zlib_only")
        if zo and "Walk" in zo["median_ms"] and "StagedDataPath" in zo["median_ms"]:
            zm, zf = zo["median_ms"], zo["min_ms"]
            out.append("The same walk with the core built with zlib alone (a second copy of the bench), "
                       "against the bare loop in that copy's own run of %d interleaved repetitions: "
                       "medians %s ms ÷ %s ms = **%.3f**; fastest repetitions %s ms ÷ %s ms = **%.3f**." % (
                           zo["reps"], fmt_ms(zm["Walk"]), fmt_ms(zm["StagedDataPath"]),
                           zm["Walk"] / zm["StagedDataPath"], fmt_ms(zf["Walk"]),
                           fmt_ms(zf["StagedDataPath"]), zf["Walk"] / zf["StagedDataPath"]))
            zi = zo.get("instructions", {})
            if "Walk" in zi and "StagedDataPath" in zi:
                out[-1] += (" Instructions executed in one run of each (callgrind): {:,} ÷ {:,} = "
                            "**{:.4f}**.".format(zi["Walk"], zi["StagedDataPath"],
                                                 zi["Walk"] / zi["StagedDataPath"]))
            out.append("")
    s = results["sizes"]
    prof = results["profile"]
    out.append("**Sizes, %s profile** (bytes):" % prof)
    out.append("")
    out.append("| form | bytes | ÷ zip -9 |")
    out.append("|---|---:|---:|")
    rows = [("payload", s["payload_bytes"]), ("zlib -9 raw streams, every file", s["zlib9_streams"]),
            ("package data (zlib -9, incompressible entry stored)", s["package_data"]),
            ("zip -9", s.get("zip9")), ("7z -tzip -mx=9", s.get("7z_tzip_mx9")),
            ("package data with zopfli streams", s.get("zopfli_package_data")),
            ("our setup file (kzsetup pack, launcher included)", s.get("setup_file"))]
    for label, v in rows:
        if v:
            out.append("| %s | %d | %.4f |" % (label, v, v / s["zip9"]))
    out.append("")
    zf = [(n, v) for n, v in s["files"].items() if "zopfli" in v]
    if zf:
        out.append("zopfli against zlib -9 per compressible file: " + "; ".join(
            "%s %d vs %d (%.1f %% smaller)" % (n, v["zopfli"], v["zlib9"],
                                              100.0 * (1 - v["zopfli"] / v["zlib9"])) for n, v in zf) + ".")
        out.append("")
    pk = results.get("packing")
    if pk:
        z = pk["zip -9 -r"]
        out.append("**Packing the %s payload** (medians of %d round-robin runs; setup files include the "
                   "launcher, %d bytes):" % (prof, results["params"]["pack_runs"],
                                            pk["kzsetup pack"]["launcher_bytes"]))
        out.append("")
        out.append("| packer | median s | ÷ zip -9 time | bytes | ÷ zip -9 size |")
        out.append("|---|---:|---:|---:|---:|")
        for k, v in pk.items():
            out.append("| %s | %.2f | %.3f | %d | %.4f |" % (k, v["median_ms"] / 1000.0,
                                                           v["median_ms"] / z["median_ms"], v["bytes"],
                                                           v["bytes"] / z["bytes"]))
        out.append("")
        d = pk["kzsetup pack"]
        out.append("Default packing is %.1f× as fast as `zip -9`; its entries' compressed bytes "
                   "(`kzsetup list --json`) are %d, %.4f of the zlib -9 raw streams (%d, the "
                   "incompressible entry stored)." % (z["median_ms"] / d["median_ms"], d["entry_bytes"],
                                                       d["entry_bytes"] / s["package_data"],
                                                       s["package_data"]))
        out.append("")
    wp = results["whole_process"]
    if wp["runs"]:
        # Ratios against our tool; without a setup file to extract from,
        # against the fastest peer.
        ref_name = "kzsetup extract"
        if ref_name not in wp["runs"]:
            ref_name = min(wp["runs"], key=lambda k: wp["runs"][k]["median_ms"])
        ref = wp["runs"][ref_name]["median_ms"]
        out.append("**Whole process, extraction of the %s payload** (medians of %d round-robin runs):" %
                   (prof, results["params"]["runs"]))
        out.append("")
        out.append("| tool | median ms | min–max ms | ÷ %s |" % ref_name)
        out.append("|---|---:|---:|---:|")
        for k, v in sorted(wp["runs"].items(), key=lambda kv: kv[1]["median_ms"]):
            out.append("| %s | %s | %s–%s | %.2f |" % (k, fmt_ms(v["median_ms"]), fmt_ms(v["min_ms"]),
                                                     fmt_ms(v["max_ms"]), v["median_ms"] / ref))
        out.append("")
    for sk in wp["skipped"]:
        out.append("Not measured: %s." % sk)
        out.append("")
    w = results["wine"]
    if w.get("runs"):
        ref = w["runs"].get("nsis job", {}).get("median_ms")
        out.append("**Under wine, whole runs, %s payload** (one prefix, `wineserver -p` running; "
                   "medians of %d round-robin runs):" % (prof, results["params"]["wine_runs"]))
        out.append("")
        out.append("| program | median ms | min–max ms | ÷ NSIS job |")
        out.append("|---|---:|---:|---:|")
        for k, v in w["runs"].items():
            out.append("| %s | %s | %s–%s | %s |" % (WINE_LABEL.get(k, k), fmt_ms(v["median_ms"]),
                                                    fmt_ms(v["min_ms"]), fmt_ms(v["max_ms"]),
                                                    "%.2f" % (v["median_ms"] / ref) if ref else "–"))
        out.append("")
        out.append("NSIS stubs: empty installer %d bytes, installer with the payload %d bytes." % (
            w["nsis_empty_bytes"], w["nsis_job_bytes"]))
        out.append("")
    for sk in w.get("skipped", []):
        out.append("Not measured: %s." % sk)
        out.append("")
    return "\n".join(out) + "\n"


def plot(results, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        log("matplotlib missing: no plot")
        return False
    panels = []
    for prof, ip in results["in_process"].items():
        med = ip["median_ms"]
        panels.append(("in process, %s profile" % prof,
                       [(IN_PROCESS_LABEL[k], med[k]) for k in IN_PROCESS_ORDER if k in med]))
    if results.get("packing"):
        panels.append(("packing (%s)" % results["profile"],
                       [(k, v["median_ms"]) for k, v in results["packing"].items()]))
    if results["whole_process"]["runs"]:
        panels.append(("whole process, extraction (%s)" % results["profile"],
                       sorted(((k, v["median_ms"]) for k, v in results["whole_process"]["runs"].items()),
                              key=lambda kv: kv[1])))
    if results["wine"].get("runs"):
        panels.append(("under wine, whole run (%s)" % results["profile"],
                       [(WINE_LABEL.get(k, k), v["median_ms"]) for k, v in results["wine"]["runs"].items()]))
    fig, axes = plt.subplots(len(panels), 1, figsize=(9, 1.2 + 1.0 * sum(len(p[1]) for p in panels) / 1.6),
                             squeeze=False)
    for ax, (title, rows) in zip(axes[:, 0], panels):
        labels = [r[0] for r in rows][::-1]
        values = [r[1] for r in rows][::-1]
        bars = ax.barh(labels, values, color="#4a7ab5")
        for b, v in zip(bars, values):
            ax.text(b.get_width(), b.get_y() + b.get_height() / 2, " %s ms" % fmt_ms(v),
                    va="center", fontsize=8)
        ax.set_title(title, fontsize=10, loc="left")
        ax.set_xlabel("median time, ms", fontsize=8)
        ax.tick_params(labelsize=8)
        ax.set_xlim(0, max(values) * 1.2)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    return True


def update_docs(md, png, results_md_path):
    docs = os.path.join(REPO, "docs")
    shutil.copyfile(png, os.path.join(docs, "performance.png"))
    doc = os.path.join(docs, "performance.md")
    text = open(doc, encoding="utf-8").read()
    begin, end = "<!-- results:begin -->", "<!-- results:end -->"
    i, j = text.index(begin), text.index(end)
    text = text[:i + len(begin)] + "\n" + md + text[j:]
    open(doc, "w", encoding="utf-8").write(text)
    log("updated docs/performance.md and docs/performance.png")


def find_tool(build):
    for cand in (os.path.join(build, "tools", "kzsetup", "kzsetup"),
                 os.path.join(build, "tools", "kzsetup"), os.path.join(build, "kzsetup")):
        if os.path.isfile(cand) and os.access(cand, os.X_OK):
            return cand
    return None


def main():
    ap = argparse.ArgumentParser(description="extraction benchmarks and peer comparisons")
    ap.add_argument("--build", default=os.path.join(REPO, "build"), help="native build directory")
    ap.add_argument("--out", help="output directory (default BUILD/bench-results)")
    ap.add_argument("--quick", action="store_true",
                    help="smoke profile, few runs: checks the script, figures mean nothing")
    ap.add_argument("--no-large", action="store_true", help="skip the 300 MB profile")
    ap.add_argument("--no-zopfli", action="store_true", help="skip zopfli sizes (slow)")
    ap.add_argument("--no-wine", action="store_true", help="skip the runs under wine")
    ap.add_argument("--reps", type=int, default=9, help="in-process repetitions")
    ap.add_argument("--runs", type=int, default=11, help="whole-process runs per tool")
    ap.add_argument("--wine-runs", type=int, default=11, help="wine runs per program")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--setup", help="a setup file to use instead of packing one "
                    "(it must carry the payload this run generates)")
    ap.add_argument("--zlib-launcher", help="a launcher built with zlib as its only decoder: a second "
                    "setup file with it runs under wine beside the build's own")
    ap.add_argument("--update-docs", action="store_true",
                    help="write the table into docs/performance.md and the plot to docs/")
    args = ap.parse_args()
    if args.quick:
        args.no_large = args.no_zopfli = True
        args.reps, args.runs, args.wine_runs = 2, 2, 2
    build = os.path.abspath(args.build)
    out = os.path.abspath(args.out or os.path.join(build, "bench-results"))
    os.makedirs(out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="kzbench-", dir=os.environ.get("TMPDIR", "/tmp"))
    bench_exe = os.path.join(build, "bench", "kz_extract_bench")
    if not os.access(bench_exe, os.X_OK):
        sys.exit("run_bench: %s missing: build first (scripts/bench does)" % bench_exe)

    user_args = sys.argv[1:]
    if user_args[:2] == ["--build", "build"]:  # what scripts/bench adds
        user_args = user_args[2:]
    if user_args[:1] == ["--zlib-launcher"]:
        user_args = user_args[2:]
    pack_runs = 2 if args.quick else 3
    results = {"command": " ".join(["scripts/bench"] + user_args),
               "params": {"reps": args.reps, "runs": args.runs, "wine_runs": args.wine_runs,
                          "pack_runs": pack_runs},
               "in_process": {}, "payload_desc": {}}
    try:
        # The installer DLL both installers call, also the payload's module;
        # the bare Win32 data path.
        win32 = build_win32(work)
        dll = win32["dll"] if win32 else None
        typical = os.path.join(work, "payload-typical")
        profile = "smoke" if args.quick else "typical"
        log("payload (%s profile)" % profile)
        gen = [sys.executable, os.path.join(HERE, "make_payload.py"), "--profile", profile, "-o", typical]
        run(gen + (["--module-dll", dll] if dll else []))
        files = payload_files(typical)
        expect = manifest(typical)
        results["payload_desc"][profile] = "%d files, %.1f MB" % (
            len(files), sum(v[0] for v in expect.values()) / 1e6)

        # Our setup file: the payload packed by the host tool behind the
        # build's launcher.
        tool = find_tool(build)
        if tool is None:
            sys.exit("run_bench: no kzsetup in %s: build first (scripts/bench does)" % build)
        launcher = os.path.join(build, "win32", "kzlauncher.exe")
        setup = os.path.abspath(args.setup) if args.setup else None
        if setup is not None:
            no_setup_reason = None
        elif not os.path.exists(launcher):
            no_setup_reason = "no %s: a build without the Windows half" % launcher
        else:
            no_setup_reason = None
        if setup is None and no_setup_reason is None:
            setup = os.path.join(work, "setup.exe")
            log("packing our setup file with %s" % tool)
            run([tool, "pack", "--launcher", launcher, "-o", setup, "-C", typical] + list(files),
                stdout=DEVNULL)
        # Our setup files under wine, the zlib-only launcher's first.
        setups = {}
        if args.zlib_launcher:
            setups["zlib launcher"] = os.path.join(work, "setup-zlib.exe")
            log("packing a second setup file with %s" % args.zlib_launcher)
            run([tool, "pack", "--launcher", os.path.abspath(args.zlib_launcher), "-o",
                 setups["zlib launcher"], "-C", typical] + list(files), stdout=DEVNULL)
        if setup:
            setups["fast launcher" if build_has_fast_inflate(build) else "zlib launcher"] = setup

        results["in_process"][profile] = in_process(
            bench_exe, typical, work, args.reps, 0.01 if args.quick else 0.5,
            os.path.join(out, "in-process-typical.json"))
        results["in_process"][profile]["writes"] = strace_writes(bench_exe, typical, work, WRITING_PATHS)
        results["in_process"][profile]["heap"] = heap_peaks(bench_exe, typical, work, WRITING_PATHS)
        results["in_process"][profile]["files"] = len(files)
        bench_zlib = os.path.join(build, "bench", "kz_extract_bench_zlib")
        have_zlib_walk = os.access(bench_zlib, os.X_OK)

        def zlib_walk(payload_dir, reps, min_time, name):
            """The walk and its bare loop in the zlib-only copy: timed, then
            counted in instructions."""
            res = in_process(bench_zlib, payload_dir, work, reps, min_time,
                             os.path.join(out, "in-process-%s-zlib.json" % name), only=ZLIB_WALK_PATHS)
            res["instructions"] = instruction_counts(bench_zlib, payload_dir, work, ZLIB_WALK_PATHS)
            return res

        if have_zlib_walk:
            results["in_process"][profile]["zlib_only"] = zlib_walk(
                typical, args.reps if args.quick else max(15, args.reps), 0.01 if args.quick else 0.5,
                "typical")
        if not args.no_large:
            large = os.path.join(work, "payload-large")
            log("payload (large profile)")
            run([sys.executable, os.path.join(HERE, "make_payload.py"), "--profile", "large", "-o", large,
                 "--quiet"])
            results["payload_desc"]["large"] = "1 file, 300.0 MB"
            results["in_process"]["large"] = in_process(
                bench_exe, large, work, max(3, args.reps // 2), 0.5,
                os.path.join(out, "in-process-large.json"))
            results["in_process"]["large"]["files"] = 1
            if have_zlib_walk:
                results["in_process"]["large"]["zlib_only"] = zlib_walk(
                    large, max(6, args.reps // 2), 0.5, "large")
            results["in_process"]["large"]["heap"] = heap_peaks(bench_exe, large, work, WRITING_PATHS)
            shutil.rmtree(large, ignore_errors=True)

        log("sizes")
        zip_path = os.path.join(work, "payload.zip")
        results["sizes"] = sizes(typical, files, work, zip_path, os.path.join(work, "payload-7z.zip"),
                                 setup, not args.no_zopfli)
        if os.path.exists(launcher):
            results["packing"] = packing(tool, launcher, typical, files, work, pack_runs, args.seed)
        wp, skipped = whole_process(zip_path, setup, tool, work, expect, args.runs, args.seed,
                                    no_setup_reason)
        results["whole_process"] = {"runs": wp, "skipped": skipped}

        if args.no_wine:
            results["wine"] = {"skipped": ["wine runs (--no-wine)"]}
        else:
            results["wine"] = wine_runs(work, out, typical, expect, setups, args.wine_runs, args.seed, win32,
                                       no_setup_reason)

        results["profile"] = profile
        results["machine"] = machine_info(results["in_process"][profile]["context"].get("zlib"))
        with open(os.path.join(out, "results.json"), "w") as f:
            json.dump(results, f, indent=1)
        md = markdown(results)
        with open(os.path.join(out, "results.md"), "w", encoding="utf-8") as f:
            f.write(md)
        png = os.path.join(out, "performance.png")
        have_plot = plot(results, png)
        print()
        print(md)
        for n in results["wine"].get("notes", []):
            log("wine check: " + n)
        log("results in %s" % out)
        if args.update_docs:
            if args.quick:
                sys.exit("run_bench: --update-docs takes a full run, not --quick")
            if not have_plot:
                sys.exit("run_bench: no plot made; docs not updated")
            update_docs(md, png, os.path.join(out, "results.md"))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
