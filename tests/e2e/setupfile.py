"""Setup files for the wine tests: made by the host tool when it is built,
otherwise by a small writer here, and damaged on purpose afterwards.

A setup file is the launcher's PE image followed, at its image end offset
(PointerToRawData + SizeOfRawData of the last section header), by the magic
"zzd.", the 12-byte package header (EntryCount signed, BodyLength,
BodyCrc32) and the body of entry records; the PE header's TimeDateStamp
holds the package offset. The damage helpers find the package the same way
and patch or cut exactly one thing.
"""

import os
import struct
import subprocess
import zlib

MAGIC = b"zzd."
ENTRY_SIGNATURE = 0x15145C61


def image_end(data):
    e_lfanew = struct.unpack_from("<I", data, 0x3C)[0]
    sections = struct.unpack_from("<H", data, e_lfanew + 6)[0]
    last = e_lfanew + 248 + 40 * (sections - 1)
    size_raw, pointer_raw = struct.unpack_from("<II", data, last + 16)
    return (pointer_raw + size_raw) & 0xFFFFFFFF


def time_date_stamp_offset(data):
    return struct.unpack_from("<I", data, 0x3C)[0] + 8


def package_offset(data):
    """Where the magic stands, by the launcher's two rules; None if nowhere."""
    end = image_end(data)
    if end >= len(data):
        return None
    if data[end:end + 4] == MAGIC:
        return end
    stamp = struct.unpack_from("<I", data, time_date_stamp_offset(data))[0]
    if data[stamp:stamp + 4] == MAGIC:
        return stamp
    return None


def record(name, content, deflate=True, crc=None):
    """One entry record; stored when deflate is off or does not make it
    shorter (equal sizes mean stored)."""
    name_bytes = name.encode("utf-8") if isinstance(name, str) else name
    data = content
    if deflate:
        compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
        packed = compressor.compress(content) + compressor.flush()
        if len(packed) < len(content):
            data = packed
    if crc is None:
        crc = zlib.crc32(content)
    header = struct.pack("<IHHHHHIIIHH", ENTRY_SIGNATURE, 20, 2, 9, 0, 0, crc, len(data), len(content),
                         len(name_bytes), 0)
    return header + name_bytes + data


def package(body, entry_count):
    return MAGIC + struct.pack("<iII", entry_count, len(body), zlib.crc32(body)) + body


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
                            "--allow-no-module", "-C", root] + names,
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
