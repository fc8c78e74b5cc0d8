#!/usr/bin/python3
"""Runs the extraction benchmarks and the peer comparisons in one go, all on
the same generated payload (bench/make_payload.py). What is measured, one
module each:

  in_process.py   in-process data paths (kz_extract_bench, Google Benchmark),
                  typical and large profiles, repetitions interleaved at
                  random; the walk with the core built with zlib alone
                  against its bare loop (kz_extract_bench_zlib), timed and
                  counted in instructions by callgrind;
  packing.py      sizes: zlib -9 raw streams, the package's data, zip -9,
                  7z -tzip -mx=9, zopfli and our setup file (`kzsetup pack`);
                  packing times and sizes of `kzsetup pack`,
                  `kzsetup pack --best` and zip -9;
  extraction.py   whole-process extraction: bsdtar, 7z, unzip and Python's
                  zipfile from a zip -9 archive, and `kzsetup extract` from
                  our setup file;
  wine_runs.py    under wine: an empty NSIS installer (wine's start cost), an
                  NSIS installer that extracts the payload to its temporary
                  directory, calls a DLL and cleans up, the bare Win32 data
                  path, and our setup files doing the same job (the build's
                  launcher, with --zlib-launcher one built with zlib
                  alone, and with --compare-launcher LABEL=EXE any other
                  launcher, such as another revision's, in the same rounds);
  report.py       results.json, results.md (tables, ratios) and a plot in
                  the output directory; --update-docs puts table and plot
                  into docs/.

Whole-process runs go round-robin over the tools (order shuffled per round,
seeded) so that machine drift hits every tool alike; figures are medians.
Each tool's output is checked against the payload once before timing.

Run it through scripts/bench, which installs what it needs and builds.
"""

import argparse
import json
import os
import shutil
import sys
import tempfile

from bench_common import DEVNULL, HERE, REPO, find_tool, log, manifest, payload_files, run
from extraction import whole_process
from in_process import (WRITING_PATHS, ZLIB_WALK_PATHS, heap_peaks, in_process, instruction_counts,
                        strace_writes)
from packing import packing, sizes
from report import machine_info, markdown, plot, update_docs
from wine_runs import build_has_fast_inflate, build_win32, wine_runs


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
    ap.add_argument("--compare-launcher", action="append", default=[], metavar="LABEL=EXE",
                    help="another launcher (another build or revision): a setup file with it runs "
                    "under wine beside the build's own, in the same rounds; repeatable")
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
            run([tool, "pack", "--launcher", launcher, "-o", setup, "-C", typical, "--"] + list(files),
                stdout=DEVNULL)
        # Our setup files under wine, the zlib-only launcher's first.
        setups = {}
        if args.zlib_launcher:
            setups["zlib launcher"] = os.path.join(work, "setup-zlib.exe")
            log("packing a second setup file with %s" % args.zlib_launcher)
            run([tool, "pack", "--launcher", os.path.abspath(args.zlib_launcher), "-o",
                 setups["zlib launcher"], "-C", typical, "--"] + list(files), stdout=DEVNULL)
        for i, spec in enumerate(args.compare_launcher):
            label, sep, exe = spec.partition("=")
            if not sep or not label or not os.path.exists(exe):
                sys.exit("run_bench: --compare-launcher wants LABEL=EXE with an existing EXE: %s" % spec)
            setups[label] = os.path.join(work, "setup-compare-%d.exe" % i)
            log("packing a setup file with %s (%s)" % (exe, label))
            run([tool, "pack", "--launcher", os.path.abspath(exe), "-o", setups[label], "-C", typical, "--"]
                + list(files), stdout=DEVNULL)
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
