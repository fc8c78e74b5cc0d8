"""The setup file's layout written and read with struct and zlib alone, for
the tests, the fuzz seed generator and the benchmark.

Nothing here shares code with kzsetup or the launcher. A setup file is a PE
image followed, at its image end offset (PointerToRawData + SizeOfRawData
of the last section header, summed in 32 bits), by the magic "zzd.", the
12-byte package header (EntryCount signed, BodyLength, BodyCrc32) and the
body of entry records; the PE header's TimeDateStamp names the package.
"""

import struct
import zlib

MAGIC = b"zzd."
ENTRY_SIGNATURE = 0x15145C61
ZIP_SIGNATURE = 0x04034B50


def raw_deflate(data, level=9, mem_level=9):
    """data as a raw deflate stream (no zlib header)."""
    c = zlib.compressobj(level, zlib.DEFLATED, -15, mem_level)
    return c.compress(data) + c.flush()


def image_end(data):
    """The image end offset of a PE image: where its package belongs."""
    lfanew = struct.unpack_from("<I", data, 60)[0]
    sections = struct.unpack_from("<H", data, lfanew + 6)[0]
    last = lfanew + 248 + 40 * (sections - 1)
    size, pointer = struct.unpack_from("<II", data, last + 16)
    return (pointer + size) & 0xFFFFFFFF


def time_date_stamp_offset(data):
    return struct.unpack_from("<I", data, 60)[0] + 8


def security_entry_offset(data):
    """Where the optional header's security data directory entry stands."""
    return struct.unpack_from("<I", data, 60)[0] + 24 + 128


def record(name, content=b"", how="auto", crc=None, usize=None, csize=None,
           signature=ENTRY_SIGNATURE, extra=b"", data=None, mem_level=9):
    """One entry record. how: "store", "deflate" or "auto" (deflated when
    that is shorter; equal sizes mean stored). crc, usize, csize and data
    override what the content gives; mem_level is the deflater's."""
    if isinstance(name, str):
        name = name.encode("utf-8")
    if data is None:
        data = content
        if how != "store":
            deflated = raw_deflate(content, mem_level=mem_level)
            if how == "deflate" or len(deflated) < len(content):
                data = deflated
    crc = zlib.crc32(content) if crc is None else crc
    usize = len(content) if usize is None else usize
    csize = len(data) if csize is None else csize
    head = struct.pack("<IHHHHHIIIHH", signature, 20, 2, 9, 0, 0, crc, csize, usize,
                       len(name), len(extra))
    return head + name + extra + data


def package(body, entry_count=1, crc=None):
    """The magic, the package header and the body."""
    crc = zlib.crc32(body) if crc is None else crc
    return MAGIC + struct.pack("<iII", entry_count, len(body), crc) + body
