#!/usr/bin/env python3
"""Finishes the linked launcher: checks its shape, stamps TimeDateStamp.

Usage: launcher-finish.py EXE

A package is later appended right behind the launcher's image, and it is
found either at the image end offset (the end of the raw data of the last
section header) or at the offset that TimeDateStamp holds. For the bare
launcher both must name the same place, the end of the file, so this step:

- refuses the image (removes the file, exits 1) unless the file ends exactly
  at the image end offset, the last section header is the one whose raw data
  ends furthest into the file, every section has raw data, no COFF symbol
  table or string table is referenced, and the last section is .rsrc with
  the resource directory at its start (kzsetup pack rewrites that section
  and may grow it);
- writes the image end offset into TimeDateStamp and recomputes the header's
  CheckSum over the changed file;
- prints the file's size.

The file is rewritten through a temporary name, so an interrupted step
never leaves a half-written launcher.
"""

import os
import struct
import sys


def fail(path, reason):
    try:
        os.remove(path)
    except OSError:
        pass
    sys.exit(f"{os.path.basename(path)}: {reason}; file removed")


def pe_checksum(data, checksum_offset):
    """The PE image checksum: the file summed as 16-bit words with the carry
    folded back in (the CheckSum field itself left out), plus the file's
    length."""
    padded = data + b"\0" * (len(data) % 2)
    total = 0
    for i, (word,) in enumerate(struct.iter_unpack("<H", padded)):
        if checksum_offset <= 2 * i < checksum_offset + 4:
            continue
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


def finish(path):
    with open(path, "rb") as f:
        data = bytearray(f.read())
    if data[:2] != b"MZ" or len(data) < 0x40:
        fail(path, "no DOS header")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        fail(path, "no PE signature")
    coff = pe + 4
    (machine, sections, _stamp, symbols_at, symbols,
     optional_size, _characteristics) = struct.unpack_from("<HHIIIHH", data, coff)
    if machine != 0x14C:
        fail(path, f"machine {machine:#x}, not i386")
    if symbols_at or symbols:
        fail(path, f"COFF symbol table referenced ({symbols} symbols at {symbols_at:#x})")
    optional = coff + 20
    if struct.unpack_from("<H", data, optional)[0] != 0x10B:
        fail(path, "not a PE32 optional header")
    table = optional + optional_size
    ends = []
    for i in range(sections):
        header = table + 40 * i
        name = bytes(data[header:header + 8]).rstrip(b"\0").decode("latin-1")
        raw_size, raw_at = struct.unpack_from("<II", data, header + 16)
        if name.startswith("/"):
            fail(path, f"section {name} has a long name kept in a string table")
        if raw_size == 0 or raw_at == 0:
            fail(path, f"section {name} has no raw data")
        ends.append(raw_at + raw_size)
    if not ends:
        fail(path, "no sections")
    image_end = ends[-1]
    if max(ends) != image_end:
        fail(path, "the last section header does not end the image")
    last_name = bytes(data[table + 40 * (sections - 1):][:8]).rstrip(b"\0")
    last_rva = struct.unpack_from("<I", data, table + 40 * (sections - 1) + 12)[0]
    resource_rva = struct.unpack_from("<I", data, optional + 96 + 2 * 8)[0]
    if last_name != b".rsrc" or resource_rva != last_rva:
        fail(path, "the last section is not .rsrc with the resource directory at its start")
    if len(data) != image_end:
        fail(path, f"file is {len(data)} bytes, image ends at {image_end}")

    struct.pack_into("<I", data, coff + 4, image_end)
    checksum_offset = optional + 64
    struct.pack_into("<I", data, checksum_offset, pe_checksum(bytes(data), checksum_offset))

    temporary = path + ".finishing"
    with open(temporary, "wb") as f:
        f.write(data)
    os.chmod(temporary, os.stat(path).st_mode)
    os.replace(temporary, path)
    print(f"{os.path.basename(path)}: {len(data)} bytes")


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: launcher-finish.py EXE")
    finish(sys.argv[1])


if __name__ == "__main__":
    main()
