#!/usr/bin/env python3
"""Measures the largest entry the launcher stages under wine: for each size
given, a setup file holding the reporting module and one entry of that many
zero bytes (a sparse file, packed by the host tool), run on a rig of its own.
An entry above 1 MiB is staged in a delete-on-close scratch file mapped as
one view, so what limits it is the address space of the 32-bit process: a
deflated entry packs small and leaves the setup file's own view small; a
stored one (--stored) needs a view of the setup file as large as the entry
beside the scratch view.

A size "runs" when the module was called and found the entry written whole
(its size and its CRC-32); otherwise the run ended with the notice, since an
entry of a good package lost to a local failure is not taken for a complete
installation. Not a test: each size writes the entry to disk twice (the
scratch file and the extracted file) and takes seconds to minutes.

    python3 tests/e2e/measure_staging_limit.py --bin-dir build/win32 \\
        --tool build/tools/kzsetup/kzsetup 1.0 1.1 1.25 1.4 1.5
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rig  # noqa: E402
from e2e_common import read_module_report  # noqa: E402

GIB = 1 << 30


def zeros_crc32(size):
    crc, block = 0, bytes(1 << 24)
    while size:
        n = min(size, len(block))
        crc = zlib.crc32(block[:n], crc)
        size -= n
    return crc


def measure(the_rig, tool, launcher, helpers_dir, size, stored):
    work = the_rig.new_work_dir(f"stage-{size}")
    payload = os.path.join(work, "payload")
    os.makedirs(payload)
    shutil.copyfile(os.path.join(helpers_dir, "report_module.dll"), os.path.join(payload, "KZInstaller.dll"))
    with open(os.path.join(payload, "big.bin"), "wb") as f:
        f.truncate(size)
    setup = os.path.join(work, "setup.exe")
    pack = [tool, "pack", "--launcher", launcher, "-o", setup, "-C", payload, "--quiet", "."]
    if stored:
        pack[2:2] = ["--level", "0"]
    packed = subprocess.run(pack, capture_output=True, text=True)
    if packed.returncode != 0:
        return f"not packed: {packed.stderr.strip()}"
    setup_bytes = os.path.getsize(setup)
    os.remove(os.path.join(payload, "big.bin"))
    report = os.path.join(work, "report.json")
    temp = os.path.join(work, "temp")
    os.makedirs(temp)
    started = time.monotonic()
    result = the_rig.run(setup, temp=temp, work_dir=work, timeout_s=900,
                         win_env={"KZ_REPORT_FILE": rig.win_path(report)})
    seconds = time.monotonic() - started
    if os.path.exists(report):
        got = read_module_report(report).get("files", {}).get("big.bin")
        whole = got == (size, zeros_crc32(size))
        outcome = "runs: the module found the entry whole" if whole else f"module called, entry {got}"
    else:
        outcome = f"does not run: {len(result.notices)} notice(s), no module call"
    shutil.rmtree(work, ignore_errors=True)
    return f"setup file {setup_bytes:,} bytes; {outcome} (exit {result.exit_code}, {seconds:.1f} s)"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin-dir", required=True, help="the Windows build's output directory")
    parser.add_argument("--tool", required=True, help="the host tool, kzsetup")
    parser.add_argument("--stored", action="store_true", help="store the entry instead of deflating it")
    parser.add_argument("gib", nargs="+", type=float, help="entry sizes in GiB (2^30 bytes)")
    args = parser.parse_args()
    bin_dir = os.path.abspath(args.bin_dir)
    helpers_dir = os.path.join(bin_dir, "tests", "win32")
    own_dir = tempfile.mkdtemp(prefix="kz-staging-")
    the_rig = rig.Rig.create(own_dir, helpers_dir)
    try:
        for gib in args.gib:
            size = int(gib * GIB)
            line = measure(the_rig, os.path.abspath(args.tool), os.path.join(bin_dir, "kzlauncher.exe"),
                           helpers_dir, size, args.stored)
            print(f"{gib:g} GiB ({size:,} bytes, {'stored' if args.stored else 'deflated'}): {line}", flush=True)
    finally:
        the_rig.destroy()
        shutil.rmtree(own_dir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
