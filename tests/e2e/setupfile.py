"""Setup files for the wine tests: made by the host tool when it is built,
otherwise by a small writer here, and damaged on purpose afterwards.

A setup file is the launcher's PE image followed, at its image end offset
(PointerToRawData + SizeOfRawData of the last section header), by the magic
"zzd.", the 12-byte package header (EntryCount signed, BodyLength,
BodyCrc32) and the body of entry records; the PE header's TimeDateStamp
holds the package offset. The damage helpers find the package with
tests/python/setup_format.py's reader and patch or cut exactly one thing.
"""

import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
import setup_format  # noqa: E402
from setup_format import package_offset, time_date_stamp_offset  # noqa: E402


def record(name, content, deflate=True, crc=None):
    """One entry record; stored when deflate is off or does not make it
    shorter (equal sizes mean stored)."""
    return setup_format.record(name, content, how="auto" if deflate else "store", crc=crc,
                               mem_level=8)


def package(body, entry_count):
    return setup_format.package(body, entry_count)


def attach(launcher, pkg):
    """The launcher with the package at its image end and TimeDateStamp
    naming it. A launcher longer than its image keeps its tail in front of
    the package, which is then found through TimeDateStamp alone."""
    offset = len(launcher)
    out = bytearray(launcher) + pkg
    struct.pack_into("<I", out, time_date_stamp_offset(out), offset)
    return bytes(out)


def write_setup(path, launcher_path, entries, tool=None, work_dir=None):
    """A setup file at path holding entries [(name, content)]: packed by the
    host tool when one is given (from a directory of the files), otherwise
    here."""
    with open(launcher_path, "rb") as f:
        launcher = f.read()
    if tool:
        root = os.path.join(work_dir or os.path.dirname(path), "payload")
        names = []
        for name, content in entries:
            target = os.path.join(root, *name.split("/"))
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "wb") as f:
                f.write(content)
            names.append(name.split("/")[0])
        names = sorted(set(names))
        log = open(path + ".pack.log", "wb")
        try:
            # Some cases are packages without the module, on purpose.
            subprocess.run([tool, "pack", "--launcher", launcher_path, "-o", path,
                            "--allow-no-module", "-C", root, "--"] + names,
                           check=True, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                           timeout=120)
        finally:
            log.close()
        return
    body = b"".join(record(name, content) for name, content in entries)
    with open(path, "wb") as f:
        f.write(attach(launcher, package(body, len(entries))))


# ---- damage: each returns new bytes with exactly one thing changed ---------

def _header_at(data):
    offset = package_offset(data)
    if offset is None:
        raise ValueError("no package in the setup file")
    return offset + 4


def with_entry_count(data, count):
    out = bytearray(data)
    struct.pack_into("<i", out, _header_at(data), count)
    return bytes(out)


def with_body_byte_flipped(data, index=0):
    """One body byte changed, BodyCrc32 left as it was."""
    out = bytearray(data)
    header = _header_at(data)
    length = struct.unpack_from("<I", data, header + 4)[0]
    if length == 0:
        raise ValueError("empty body")
    out[header + 12 + (index % length)] ^= 0x01
    return bytes(out)


def cut_points(data):
    """Named lengths that cut the file inside its package: inside the magic,
    inside the header, right after the header, in the middle of the body
    and one byte short of its end."""
    header = _header_at(data)
    length = struct.unpack_from("<I", data, header + 4)[0]
    body = header + 12
    return {
        "inside the magic": header - 2,
        "inside the package header": header + 6,
        "right after the package header": body,
        "in the middle of the body": body + length // 2,
        "one byte short of the body's end": body + length - 1,
    }
