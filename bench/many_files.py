#!/usr/bin/env python3
"""Wall time and peak RSS of kzsetup on trees of many small files, beside
zip/unzip and bsdtar on the same tree.

    many_files.py --kzsetup KZSETUP --launcher EXE --module DLL --work DIR [--files N ...]

For each N (100000 and 1000000 unless given), DIR/tree-N holds DLL as
KZInstaller.dll and N text files (a line of about 30 bytes, 1 to 12
times), 1,000 to a directory (tree-N/dDDD/fNNNNNN.txt). Every command
runs under /usr/bin/time -v with its output on a file or /dev/null; the
table on stdout gives its command line (paths relative to DIR, the
directory it runs in), the elapsed time and the maximum resident set size.
Trees and outputs are removed after each N, and each extraction once it is
measured, so DIR needs room for about two copies of one tree (a
1,000,000-file tree takes about 4 GB on ext4).
"""

import os
import random
import re
import shutil
import subprocess
import sys

from bench_common import tool_parser

FILES_PER_DIRECTORY = 1000


def make_tree(root, count, module):
    r = random.Random(count)
    words = [b"alpha", b"beta", b"gamma", b"delta", b"setup", b"file", b"entry", b"value"]
    os.makedirs(root)
    shutil.copyfile(module, os.path.join(root, "KZInstaller.dll"))
    for i in range(count):
        directory = os.path.join(root, "d%03d" % (i // FILES_PER_DIRECTORY))
        if i % FILES_PER_DIRECTORY == 0:
            os.mkdir(directory)
        line = b" ".join(r.choice(words) for _ in range(4)) + b" %d\n" % i
        with open(os.path.join(directory, "f%06d.txt" % i), "wb") as f:
            f.write(line * r.randint(1, 12))


def measured(argv, cwd, stdout=subprocess.DEVNULL):
    """(seconds, peak RSS in MiB) of argv run under /usr/bin/time -v."""
    p = subprocess.run(["/usr/bin/time", "-v"] + argv, cwd=cwd, stdin=subprocess.DEVNULL,
                       stdout=stdout, stderr=subprocess.PIPE)
    err = p.stderr.decode("utf-8", "replace")
    if p.returncode != 0:
        sys.exit("%s: exit %d\n%s" % (" ".join(argv), p.returncode, err[-2000:]))
    clock = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (\S+)", err).group(1)
    seconds = 0.0
    for part in clock.split(":"):
        seconds = seconds * 60 + float(part)
    rss_kib = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", err).group(1))
    return seconds, rss_kib / 1024.0


def run(kzsetup, launcher, module, work, count):
    tree = "tree-%d" % count
    for leftover in (tree, "x-kz", "x-zip", "x-tar", "out.exe", "out.zip", "out.tar.gz"):
        path = os.path.join(work, leftover)
        if os.path.isdir(path):
            shutil.rmtree(path)
        elif os.path.exists(path):
            os.remove(path)
    make_tree(os.path.join(work, tree), count, module)
    for directory in ("x-kz", "x-zip", "x-tar"):
        os.mkdir(os.path.join(work, directory))
    rows = [
        ("kzsetup", "pack", [kzsetup, "pack", "-q", "--launcher", launcher, "-o", "out.exe", "-C", tree, "."]),
        ("kzsetup", "list", [kzsetup, "list", "out.exe"]),
        ("kzsetup", "test", [kzsetup, "test", "out.exe"]),
        ("kzsetup", "extract", [kzsetup, "extract", "out.exe", "-d", "x-kz"]),
        ("zip", "pack", ["zip", "-r", "-q", "../out.zip", "."], tree),
        ("zip", "list", ["unzip", "-l", "out.zip"]),
        ("zip", "test", ["unzip", "-t", "-q", "out.zip"]),
        ("zip", "extract", ["unzip", "-q", "out.zip", "-d", "x-zip"]),
        ("bsdtar", "pack", ["bsdtar", "-czf", "out.tar.gz", "-C", tree, "."]),
        ("bsdtar", "list", ["bsdtar", "-tzf", "out.tar.gz"]),
        ("bsdtar", "extract", ["bsdtar", "-xzf", "out.tar.gz", "-C", "x-tar"]),
    ]
    print("| files | tool | command | seconds | peak RSS (MiB) |")
    print("|---|---|---|---|---|")
    for tool, what, argv, *inside in rows:
        seconds, rss = measured(argv, os.path.join(work, *inside))
        if what == "extract":
            # What was extracted goes at once: one copy of the tree beside it at a time.
            shutil.rmtree(os.path.join(work, argv[-1]))
        shown = " ".join(os.path.basename(a) if a in (kzsetup, launcher) else a for a in argv)
        if inside:
            shown = "cd %s && %s" % (inside[0], shown)
        print("| %d | %s %s | `%s` | %.2f | %.1f |" % (count, tool, what, shown, seconds, rss))
        sys.stdout.flush()
    sizes = {name: os.path.getsize(os.path.join(work, name)) for name in ("out.exe", "out.zip", "out.tar.gz")}
    print()
    print("sizes: " + ", ".join("%s %d bytes" % item for item in sizes.items()))
    print()
    shutil.rmtree(os.path.join(work, tree))


def main():
    parser = tool_parser()
    parser.add_argument("--files", type=int, action="append")
    a = parser.parse_args()
    work = os.path.abspath(a.work)
    os.makedirs(work, exist_ok=True)
    for count in a.files or [100000, 1000000]:
        run(os.path.abspath(a.kzsetup), os.path.abspath(a.launcher), os.path.abspath(a.module), work, count)
    return 0


if __name__ == "__main__":
    sys.exit(main())
