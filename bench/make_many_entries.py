#!/usr/bin/env python3
"""Writes a setup file of many tiny entries, for the memory of list and test.

    make_many_entries.py --out FILE [--entries N] [--launcher EXE]

The entries are KZInstaller.dll (a minimal runnable module) and N - 1 stored
files "d/NNNN/NNNNNNN.txt" of a few bytes each, spread over directories of
1,000 files. The file is laid out by tests/tool/setup_files.py, which shares
no code with the tool; it is written as it is made, so its size does not
bound the script's memory. Without --launcher, the launcher is a crafted
PE32 image (setup_files.crafted_launcher).
"""

import argparse
import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "tool"))
import setup_files as sf  # noqa: E402


def records(entries):
    yield sf.record("KZInstaller.dll", sf.installer_module(), how="store")
    for i in range(1, entries):
        yield sf.record("d/%04d/%07d.txt" % (i // 1000, i), b"%d\n" % i, how="store")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--launcher")
    parser.add_argument("--out", required=True)
    parser.add_argument("--entries", type=int, default=1000001)
    a = parser.parse_args()
    if a.launcher:
        with open(a.launcher, "rb") as f:
            launcher = f.read()
    else:
        launcher = sf.crafted_launcher()
    # The header needs the body's length and CRC-32: a first pass measures
    # them, the second writes.
    length, crc = 0, 0
    for r in records(a.entries):
        length += len(r)
        crc = zlib.crc32(r, crc)
    head = sf.setup_file(launcher, b"", entry_count=a.entries, crc=crc)
    head = head[:-8] + struct.pack("<II", length, crc)
    with open(a.out, "wb") as out:
        out.write(head)
        for r in records(a.entries):
            out.write(r)
    print("%s: %d entries, %d bytes" % (a.out, a.entries, os.path.getsize(a.out)))


if __name__ == "__main__":
    main()
