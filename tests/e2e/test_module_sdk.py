#!/usr/bin/env python3
"""The module SDK (kzmodule) in real setup files, end to end on wine: a
module reads the further data that `kzsetup pack --further-data` put behind
the package, through kzm_further_data_*, with and without further data,
signed after packing and unsigned, and one payload above 100 MB read with
bounded memory; the plain-C example module installs its payload, writes
its further data and its log as the switches say."""

import json
import os
import random
import struct
import subprocess
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rig  # noqa: E402
from e2e_common import listing, run_cases  # noqa: E402
import setup_format  # noqa: E402  (tests/python, on the path through e2e_common)
from checks import check  # noqa: E402
import certificates  # noqa: E402

# kzmodule/further_data.h
FURTHER_OK, FURTHER_CANCELLED, FURTHER_INVALID = 0, 4, 6


def check_clean_exit(result):
    check(result.created and not result.timed_out, f"the run did not end by itself: {result!r}")
    check(result.exit_code == 0, f"exit code {result.exit_code:#x}, expected 0")
    check(result.notices == [], f"{len(result.notices)} notices for a complete setup file")


def pack(ctx, work, module_path, further, payload=None):
    """Packs work/setup.exe with the module as KZInstaller.dll, the files of
    payload ({name: bytes}) and, unless further is None, further data from a
    file holding those bytes (or, for a callable, the file it writes)."""
    check(ctx.tool is not None, "these cases need the host tool (--tool)")
    top = os.path.join(work, "payload")
    os.makedirs(top)
    with open(module_path, "rb") as f, open(os.path.join(top, "KZInstaller.dll"), "wb") as out:
        out.write(f.read())
    for name, content in (payload or {}).items():
        path = os.path.join(top, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(content)
    setup = os.path.join(work, "setup.exe")
    argv = [ctx.tool, "pack", "--quiet", "--launcher", ctx.launcher, "-o", setup, "-C", top, "."]
    if further is not None:
        further_path = os.path.join(work, "further.bin")
        if callable(further):
            further(further_path)
        else:
            with open(further_path, "wb") as out:
                out.write(further)
        argv[2:2] = ["--further-data", further_path]
    p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    check(p.returncode == 0, f"pack: exit {p.returncode}: {p.stdout}")
    return setup


def sign(work, setup):
    """Signs the setup file in place with a self-signed certificate made for
    the case, as a release engineer signs a packed setup file. Gives the
    number of zero bytes that osslsigncode put before the certificate table
    to align it to 8 bytes: they become part of the further data."""
    unsigned_size = os.path.getsize(setup)
    certificates.sign_in_place(work, setup, "kzmodule test signer")
    with open(setup, "rb") as f:
        data = f.read()
    offset, size = struct.unpack_from("<II", data, setup_format.security_entry_offset(data))
    check(size > 0 and offset + size == len(data), f"no certificate table at the end: ({offset}, {size})")
    pad = offset - unsigned_size
    check(pad == -unsigned_size % 8 and data[unsigned_size:offset] == bytes(pad),
          f"the certificate table at {offset} does not follow the unsigned file of {unsigned_size} bytes "
          f"aligned with zero bytes")
    return pad


def further_bytes(size, seed):
    """Random bytes that also hold the package magic and a PE signature, so
    that a reader that looked for either in the further data would be led
    astray."""
    rnd = random.Random(seed)
    data = bytearray(rnd.getrandbits(8) for _ in range(size))
    for at, marker in ((size // 3, b"zzd."), (size // 2, b"MZ"), (size * 2 // 3, b"PE\0\0")):
        if at + len(marker) <= size:
            data[at:at + len(marker)] = marker
    return bytes(data)


def run_further(ctx, desc, further, signed, copy=True):
    work = ctx.case_dir(desc)
    setup = pack(ctx, work, ctx.helper_path("further_data_module.dll"), further)
    pad = sign(work, setup) if signed else 0
    report = os.path.join(work, "report.json")
    env = {"KZ_FURTHER_REPORT": rig.win_path(report)}
    copy_path = os.path.join(work, "copy.bin")
    if copy:
        env["KZ_FURTHER_COPY"] = rig.win_path(copy_path)
    result = ctx.rig.run(setup, temp=os.path.join(work, "temp"), work_dir=work, win_env=env, cwd=work)
    check_clean_exit(result)
    check(os.path.exists(report), "the module wrote no report")
    with open(report, encoding="utf-8") as f:
        got = json.load(f)
    check(got["open_status"] == FURTHER_OK, f"kzm_further_data_open gave {got['open_status']}")
    check(listing(os.path.join(work, "temp")) == [], "the extraction directory was left behind")
    return work, got, copy_path, pad


def check_read(got, size, crc):
    """Both ways of reading gave exactly size bytes with this CRC-32, and
    the reads at and past the end behave."""
    check(got["size"] == size, f"size {got['size']}, expected {size}")
    check(got["read_status"] == FURTHER_OK and got["read_bytes"] == size and got["read_crc32"] == crc,
          f"kzm_further_data_read: status {got['read_status']}, {got['read_bytes']} bytes, "
          f"CRC-32 {got['read_crc32']:08x}; expected {size} bytes, {crc:08x}")
    check(got["each_status"] == FURTHER_OK and got["each_bytes"] == size and got["each_crc32"] == crc,
          f"kzm_further_data_each: status {got['each_status']}, {got['each_bytes']} bytes, "
          f"CRC-32 {got['each_crc32']:08x}; expected {size} bytes, {crc:08x}")
    check(got["each_largest_chunk"] <= 65536, f"a piece of {got['each_largest_chunk']} bytes")
    check(got["each_chunks"] == (size + 65535) // 65536, f"{got['each_chunks']} pieces for {size} bytes")
    check(got["progress_ok"], "a progress call gave other figures than the pieces handed out")
    if size > 65536:
        check(got["cancel_status"] == FURTHER_CANCELLED and got["cancel_chunks"] == 2,
              f"stopped at the second piece: status {got['cancel_status']} after {got['cancel_chunks']} pieces")
    check(got["at_end_status"] == FURTHER_OK and got["at_end_bytes"] == 0,
          f"a read at the end: status {got['at_end_status']}, {got['at_end_bytes']} bytes")
    check(got["past_end_status"] == FURTHER_INVALID, f"a read past the end: status {got['past_end_status']}")


def case_further(ctx, desc, row):
    size, signed = row
    further = further_bytes(size, size) if size is not None else None
    work, got, copy_path, pad = run_further(ctx, desc, further, signed)
    expected = (further or b"") + bytes(pad)
    check_read(got, len(expected), zlib.crc32(expected))
    with open(copy_path, "rb") as f:
        copied = f.read()
    check(copied == expected, f"the module read {len(copied)} bytes that differ from the further data")


BIG_BYTES = 112 * 1024 * 1024


def write_big(path):
    """112 MiB in blocks of 1 MiB, each of random bytes led by its index,
    so that a piece read twice, left out or out of order changes the CRC."""
    rnd = random.Random(112)
    block = bytes(rnd.getrandbits(8) for _ in range(1 << 20))
    crc = 0
    with open(path, "wb") as f:
        for i in range(BIG_BYTES >> 20):
            piece = struct.pack("<I", i) + block[4:]
            f.write(piece)
            crc = zlib.crc32(piece, crc)
    write_big.crc = crc


def case_big(ctx, desc, signed):
    work, got, _, pad = run_further(ctx, desc, write_big, signed, copy=False)
    check_read(got, BIG_BYTES + pad, zlib.crc32(bytes(pad), write_big.crc))
    peak = got["peak_working_set_end"]
    print(f"     {desc}: peak working set {peak:,} bytes at the end "
          f"({got['peak_working_set_start']:,} when called) for {BIG_BYTES:,} bytes of further data", flush=True)
    # Reading goes through one buffer of 64 KiB and the caller's: the whole
    # process, launcher and wine included, stays far below the payload.
    check(0 < peak < BIG_BYTES // 4, f"peak working set {peak:,} bytes for {BIG_BYTES:,} bytes of further data")
    for name in ("setup.exe", "further.bin"):
        os.remove(os.path.join(work, name))


def case_c_example(ctx, desc, row):
    """examples/c_module as the cross build makes it: with /S, /D= (blanks,
    unquoted, last) and /LOG= it copies the payload below the target,
    writes the further data there and its log where /LOG= says, naming the
    switches it does not know; without /D= and /LOG= it installs below the
    local application data with the log beside the files."""
    tail, use_target, use_log = row
    work = ctx.case_dir(desc)
    payload = {"readme.txt": b"C example\r\n", "docs/guide.txt": b"guide " * 500,
               "\u4e2d\u6587.txt": "\u4e2d\u6587".encode("utf-8")}
    further = further_bytes(70_000, 7)
    setup = pack(ctx, work, os.path.join(ctx.bin_dir, "examples", "c_module", "KZInstaller.dll"), further, payload)
    target = os.path.join(work, "target dir", "App")
    log = os.path.join(work, "logs", "c example.log")
    os.makedirs(os.path.dirname(log))
    words = tail.format(target=rig.win_path(target), log=rig.win_path(log))
    local_app_data = os.path.join(work, "local")
    os.makedirs(local_app_data)
    result = ctx.rig.run(setup, cmdline=f'"{rig.win_path(setup)}" {words}', temp=os.path.join(work, "temp"),
                         work_dir=work, cwd=work, win_env={"LOCALAPPDATA": rig.win_path(local_app_data)})
    check_clean_exit(result)
    installed_at = target if use_target else os.path.join(local_app_data, "KZ C Example")
    got = {}
    for root, _, files in os.walk(installed_at):
        for name in files:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                got[os.path.relpath(path, installed_at)] = f.read()
    log_path = log if use_log else os.path.join(installed_at, "install.log")
    log_text = got.pop("install.log", None)
    if use_log:
        check(os.path.exists(log), "no log where /LOG= said")
        with open(log, "rb") as f:
            log_text = f.read()
    want = dict(payload)
    want["further-data.bin"] = further
    check(got == want, f"installed below {installed_at}: {sorted(got)}, expected {sorted(want)}")
    check(log_text is not None, f"no log at {log_path}")
    text = log_text.decode("utf-8")
    check("finished   3 files, 0 failed" in text, f"the log does not end as a clean install:\n{text}")
    check(f"further data bytes {len(further)}" in text, f"the log does not give the further data's size:\n{text}")
    check(("silent     yes" in text) == ("/S" in tail), f"the log tells /S wrongly:\n{text}")
    for word in ("--colour=blue", "/NCRC"):
        check((f"unknown    {word}" in text) == (word in tail), f"the log on the unknown {word}:\n{text}")
    check(listing(os.path.join(work, "temp")) == [], "the extraction directory was left behind")


CASES = [
    ("C example: /S, /LOG= and /D= with blanks, unknown switches logged",
     (case_c_example, ("/S --colour=blue /LOG=\"{log}\" /NCRC /D={target}", True, True))),
    ("C example: /S alone installs below the local application data, the log beside the files",
     (case_c_example, ("/S", False, False))),
    ("no further data, unsigned", (case_further, (None, False))),
    ("no further data, signed after packing", (case_further, (None, True))),
    ("one byte of further data, unsigned", (case_further, (1, False))),
    ("300,000 bytes of further data, unsigned", (case_further, (300_000, False))),
    ("300,000 bytes of further data, signed after packing: the data and the signature's alignment, "
     "not the certificate table", (case_further, (300_000, True))),
    ("65,536 bytes of further data, unsigned: one whole piece", (case_further, (65_536, False))),
    ("112 MiB of further data read with bounded memory, signed", (case_big, True)),
]


def run_case(ctx, desc, row):
    fn, arg = row
    fn(ctx, desc, arg)


if __name__ == "__main__":
    sys.exit(run_cases(__doc__, CASES, run_case))
