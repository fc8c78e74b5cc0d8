#!/usr/bin/env python3
"""Writes a payload near the largest that kzsetup pack accepts, for
measuring pack's peak memory (docs/performance.md, "Memory of packing").

The payload: KZInstaller.dll (20,002 bytes), random.bin (incompressible:
deflating does not shorten it, so it is stored after its parts are
deflated) and COUNT logs (numbered text lines that zlib -9 shortens about
8.3 times), each of SIZE MiB. What bounds it is the launcher's address space
(package/format.h, FitsLauncherAddressSpace): the setup file and its largest
entry together at most 768 MiB. With --size 260 --logs 7 (the default) the
payload is 2,181,058,082 bytes and the setup file 492,132,119 bytes, which
with the 272,629,760-byte largest entry comes to 764,761,879 bytes.

  make_pack_payload.py -o DIR [--size MIB] [--logs COUNT]

Random bytes come from os.urandom; the logs are the same on every run.
"""

import argparse
import os

MIB = 1 << 20
LINES_PER_CHUNK = 20000


def write_log(path, size, k):
    with open(path, "wb") as f:
        done = 0
        i = 0
        while done < size:
            chunk = b"".join(b"%010d record %d of log %d: status ok, value %d\n"
                             % (i + j, (i + j) % 977, k, (i + j) % 31)
                             for j in range(LINES_PER_CHUNK))
            i += LINES_PER_CHUNK
            chunk = chunk[: size - done]
            f.write(chunk)
            done += len(chunk)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("-o", "--out", required=True)
    ap.add_argument("--size", type=int, default=260, help="MiB of each large file")
    ap.add_argument("--logs", type=int, default=7, help="number of compressible files")
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    size = a.size * MIB
    with open(os.path.join(a.out, "KZInstaller.dll"), "wb") as f:
        f.write(b"MZ" + os.urandom(20000))
    with open(os.path.join(a.out, "random.bin"), "wb") as f:
        for _ in range(a.size):
            f.write(os.urandom(MIB))
    for k in range(a.logs):
        write_log(os.path.join(a.out, "log%d.txt" % k), size, k)


if __name__ == "__main__":
    main()
