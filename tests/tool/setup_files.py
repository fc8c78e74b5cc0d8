"""Setup files built and read here, apart from the tool, for the tool's tests.

Nothing here shares code with kzsetup or the launcher: the PE headers, the
package header and the entry records are written with struct and zlib by the
layout alone, and read back with tests/python/setup_format.py.
"""

import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
import setup_format  # noqa: E402
from setup_format import MAGIC, raw_deflate, read_records  # noqa: E402

SIGNATURE = setup_format.ENTRY_SIGNATURE


def crafted_launcher(sections=((0x200, 0x200), (0x400, 0x200))):
    """A minimal PE32 image for i386 with a 224-byte optional header and 16
    data directories, and the given (PointerToRawData, SizeOfRawData)."""
    end = max(p + s for p, s in sections)
    b = bytearray(end)
    b[0:2] = b"MZ"
    struct.pack_into("<I", b, 60, 64)
    struct.pack_into("<IHHI", b, 64, 0x4550, 0x14C, len(sections), 0x12345678)
    struct.pack_into("<HH", b, 64 + 20, 224, 0x102)
    struct.pack_into("<H", b, 64 + 24, 0x10B)
    struct.pack_into("<I", b, 64 + 24 + 60, 0x200)  # SizeOfHeaders
    struct.pack_into("<I", b, 64 + 24 + 92, 16)     # NumberOfRvaAndSizes
    for i, (pointer, size) in enumerate(sections):
        h = 64 + 248 + 40 * i
        b[h:h + 8] = b".sec%d\0\0\0" % i
        struct.pack_into("<IIII", b, h + 8, size, 0x1000 * (i + 1), size, pointer)
        b[pointer:pointer + size] = bytes((0x90 + j % 7) for j in range(size))
    return bytes(b)


def pe_fields(exe):
    """(image end offset, TimeDateStamp offset, security entry offset)."""
    return (setup_format.image_end(exe), setup_format.time_date_stamp_offset(exe),
            setup_format.security_entry_offset(exe))


def record(name, content=b"", how="auto", crc=None, usize=None, signature=SIGNATURE,
           extra=b"", data=None, method=9):
    """One entry record. how: "store", "deflate" or "auto" (deflated when
    shorter). crc, usize, data and method override what the content gives."""
    return setup_format.record(name, content, how=how, crc=crc, usize=usize,
                               signature=signature, extra=extra, data=data, method=method)


def setup_file(launcher, body, entry_count=None, further=b"", crc=None, gap=b""):
    """launcher cut at its image end, then gap, the package and further data;
    TimeDateStamp names the package."""
    image_end, stamp_at, _ = pe_fields(launcher)
    head = bytearray(launcher[:image_end])
    struct.pack_into("<I", head, stamp_at, image_end + len(gap))
    count = entry_count if entry_count is not None else max(1, body_count(body))
    crc = zlib.crc32(body) if crc is None else crc
    return bytes(head) + gap + MAGIC + struct.pack("<iII", count, len(body), crc) + body + further


def body_count(body):
    return len(read_records(body)[0])


def installer_module(overlay=b"", export=b"InstallerModuleEntry", machine=0x14C,
                     characteristics=0x2102, magic=0x10B, export_directory=True):
    """A minimal PE32 DLL for i386 whose export directory names export,
    followed by overlay (bytes the loader does not read). machine,
    characteristics (0x2000 marks a DLL), the optional header's magic and
    whether the export directory is there can be changed to make a module
    the launcher cannot run. The export points at a ret instruction."""
    b = bytearray(0x400)
    b[0:2] = b"MZ"
    struct.pack_into("<I", b, 60, 64)
    struct.pack_into("<IHHIIIHH", b, 64, 0x4550, machine, 1, 0, 0, 0, 224, characteristics)
    opt = 64 + 24
    struct.pack_into("<H", b, opt, magic)
    struct.pack_into("<I", b, opt + 28, 0x10000000)         # ImageBase
    struct.pack_into("<II", b, opt + 32, 0x1000, 0x200)     # section and file alignment
    struct.pack_into("<HH", b, opt + 40, 4, 0)              # operating system version
    struct.pack_into("<HH", b, opt + 48, 4, 0)              # subsystem version
    struct.pack_into("<II", b, opt + 56, 0x2000, 0x200)     # SizeOfImage, SizeOfHeaders
    struct.pack_into("<H", b, opt + 68, 2)                  # GUI subsystem
    struct.pack_into("<IIII", b, opt + 72, 0x100000, 0x1000, 0x100000, 0x1000)
    struct.pack_into("<I", b, opt + 92, 16)                 # NumberOfRvaAndSizes
    # The one section, at RVA 0x1000 and file offset 0x200.
    rva, raw = 0x1000, 0x200
    edata = bytearray(0x200)
    dll_name = b"module.dll\0"
    functions, names, ordinals = 40, 44, 48
    dll_name_at, export_name_at = 52, 52 + len(dll_name)
    code_at = export_name_at + len(export) + 1
    struct.pack_into("<IIHHIIIIIII", edata, 0, 0, 0, 0, 0, rva + dll_name_at, 1, 1, 1,
                     rva + functions, rva + names, rva + ordinals)
    struct.pack_into("<IIH", edata, functions, rva + code_at, rva + export_name_at, 0)
    edata[dll_name_at:dll_name_at + len(dll_name)] = dll_name
    edata[export_name_at:export_name_at + len(export)] = export
    edata[code_at] = 0xC3
    if export_directory:
        struct.pack_into("<II", b, opt + 96, rva, code_at + 1)
    sh = opt + 224
    b[sh:sh + 8] = b".edata\0\0"
    struct.pack_into("<IIII", b, sh + 8, 0x200, rva, 0x200, raw)
    struct.pack_into("<I", b, sh + 36, 0x60000020)
    b[raw:raw + 0x200] = edata
    return bytes(b) + overlay
