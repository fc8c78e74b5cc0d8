#!/usr/bin/env python3
"""kzsetup list, test and extract beside unzip, bsdtar and 7z on the same
files, side by side in one run: wall time and peak RSS.

    tool_peers.py --kzsetup KZSETUP --launcher EXE --module DLL --work DIR
                  [--payload NAME ...] [--rounds N] [--baseline KZSETUP]

Payloads (all unless --payload names some): "typical" and "gigabyte"
(bench/make_payload.py's profiles, 58.6 MB and 1.2 GB), "files-10000" and
"files-100000" (bench/many_files.py's trees). Each is packed into a setup
file and into a zip (zip -9 -r), and every command below runs once to check
it (an extraction must give the payload's files, by size and CRC-32), then
N rounds (5 unless given) of all of them in a shuffled order, the page cache
warm. The table on stdout gives each command's median wall time, its
slowest round, its largest peak RSS (/usr/bin/time's maximum resident
set size) and its ratio
to the peer named first for its operation. --baseline times another build
of the tool beside it in the same rounds (its rows say "(baseline)").

The gigabyte setup file is about 1 GB. pack refuses it, because the
launcher cannot map it and stage its largest entry at once (test says so
too), so it is written here with the tests' own record writer
(tests/python/setup_format.py), zlib -9 like pack; list, test and extract
read it like any other.
"""

import os
import random
import shutil
import statistics
import struct
import subprocess
import sys
import time

from bench_common import HERE, log, manifest, payload_files, run, tool_parser
import many_files  # noqa: E402  (bench/, put on the path by bench_common)
import setup_format  # noqa: E402  (tests/python, likewise)


def make_payload(name, work, module):
    tree = os.path.join(work, name)
    if name.startswith("files-"):
        many_files.make_tree(tree, int(name.split("-")[1]), module)
    else:
        run([sys.executable, os.path.join(HERE, "make_payload.py"), "--profile", name, "-o", tree,
             "--module-dll", module, "--quiet"])
    return tree


def write_setup_file(tree, launcher, out):
    """The setup file of tree, written record by record, for a payload that
    pack refuses."""
    with open(launcher, "rb") as f:
        image = f.read()
    body = bytearray()
    files = payload_files(tree)
    for name, path in files.items():
        with open(path, "rb") as f:
            body += setup_format.record(name, f.read())
    # The launcher cut at its image end, its TimeDateStamp naming the package.
    end = setup_format.image_end(image)
    head = bytearray(image[:end])
    struct.pack_into("<I", head, setup_format.time_date_stamp_offset(image), end)
    with open(out, "wb") as f:
        f.write(bytes(head) + setup_format.package(bytes(body), len(files)))


def commands(kzsetup, setup, zip_path, out):
    """(operation, label, argv, exit codes taken) in the table's order; the
    first of each operation is the one the others are compared with."""
    return [
        ("list", "unzip -l", ["unzip", "-l", zip_path], (0,)),
        ("list", "bsdtar -tf", ["bsdtar", "-tf", zip_path], (0,)),
        ("list", "7z l", ["7z", "l", zip_path], (0,)),
        ("list", "kzsetup list", [kzsetup, "list", setup], (0,)),
        ("test", "unzip -tq", ["unzip", "-tq", zip_path], (0,)),
        ("test", "7z t", ["7z", "t", zip_path], (0,)),
        # Exit code 1 for the gigabyte file: the launcher could not run it.
        ("test", "kzsetup test", [kzsetup, "test", "-q", setup], (0, 1)),
        ("extract", "bsdtar -xf", ["bsdtar", "-xf", zip_path, "-C", out], (0,)),
        ("extract", "unzip -q", ["unzip", "-q", zip_path, "-d", out], (0,)),
        ("extract", "7z x", ["7z", "x", "-y", "-bd", "-o" + out, zip_path], (0,)),
        ("extract", "kzsetup extract", [kzsetup, "extract", "-q", setup, "-d", out], (0,)),
    ]


def with_baseline(rows, kzsetup, baseline):
    """rows, and each kzsetup row again with baseline, another build of the
    tool, after it ("kzsetup list (baseline)")."""
    out = []
    for operation, label, argv, accepted in rows:
        out.append((operation, label, argv, accepted))
        if baseline and argv[0] == kzsetup:
            out.append((operation, label + " (baseline)", [baseline] + argv[1:], accepted))
    return out


def measured(argv, accepted, work):
    """(seconds, peak RSS in MiB) of one run, its output on /dev/null. The
    peak is /usr/bin/time's: a child of Python's would count the parent's
    pages that it had before it ran the command."""
    report = os.path.join(work, "time.txt")
    start = time.perf_counter()
    code = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report] + argv,
                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode
    seconds = time.perf_counter() - start
    if code not in accepted:
        raise RuntimeError("%s exited %d" % (" ".join(argv), code))
    with open(report) as f:
        rss_kib = int(f.read().split()[-1])
    return seconds, rss_kib / 1024.0


def bench(name, tree, kzsetup, launcher, work, rounds, baseline):
    setup = os.path.join(work, name + ".exe")
    zip_path = os.path.join(work, name + ".zip")
    out = os.path.join(work, "x")
    for leftover in (setup, zip_path):
        if os.path.exists(leftover):
            os.remove(leftover)
    if name == "gigabyte":
        write_setup_file(tree, launcher, setup)
    else:
        run([kzsetup, "pack", "-q", "--launcher", launcher, "-o", setup, "-C", tree, "."])
    run(["zip", "-9", "-r", "-q", "-X", "-D", zip_path, "."], cwd=tree)
    expect = manifest(tree)
    rows = with_baseline(commands(kzsetup, setup, zip_path, out), kzsetup, baseline)

    def fresh():
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)

    for operation, label, argv, accepted in rows:
        fresh()
        measured(argv, accepted, work)
        if operation == "extract" and manifest(out) != expect:
            raise RuntimeError("%s extracted something else than the payload" % label)
    times = {label: [] for _, label, _, _ in rows}
    peaks = {label: 0.0 for _, label, _, _ in rows}
    order = list(rows)
    rng = random.Random(len(name))
    for _ in range(rounds):
        rng.shuffle(order)
        for operation, label, argv, accepted in order:
            fresh()
            seconds, rss = measured(argv, accepted, work)
            times[label].append(seconds)
            peaks[label] = max(peaks[label], rss)
    shutil.rmtree(out, ignore_errors=True)

    log("%s: setup file %d bytes, zip %d bytes, %d files" % (
        name, os.path.getsize(setup), os.path.getsize(zip_path), len(expect)))
    print("| payload | operation | command | median s | slowest s | peak RSS MiB | to the first |")
    print("|---|---|---|---:|---:|---:|---:|")
    first = {}
    for operation, label, _, _ in rows:
        median = statistics.median(times[label])
        first.setdefault(operation, median)
        print("| %s | %s | `%s` | %.3f | %.3f | %.1f | %.2f |" % (
            name, operation, label, median, max(times[label]), peaks[label],
            median / first[operation]))
    print()
    sys.stdout.flush()
    os.remove(setup)
    os.remove(zip_path)


def main():
    parser = tool_parser()
    parser.add_argument("--payload", action="append",
                        choices=["typical", "gigabyte", "files-10000", "files-100000"])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--baseline", help="another build of kzsetup, timed beside it")
    a = parser.parse_args()
    work = os.path.abspath(a.work)
    os.makedirs(work, exist_ok=True)
    kzsetup, launcher, module = (os.path.abspath(p) for p in (a.kzsetup, a.launcher, a.module))
    for name in a.payload or ["typical", "gigabyte", "files-10000", "files-100000"]:
        tree = os.path.join(work, name)
        shutil.rmtree(tree, ignore_errors=True)
        make_payload(name, work, module)
        baseline = os.path.abspath(a.baseline) if a.baseline else None
        bench(name, tree, kzsetup, launcher, work, a.rounds, baseline)
        shutil.rmtree(tree)
    return 0


if __name__ == "__main__":
    sys.exit(main())
