"""The setup file's layout written and read with struct and zlib alone, for
the tests, the fuzz seed generator and the benchmark: the one reader of
setup files in Python (package_offset, read_records, read_setup_file,
content_of) and the pieces every producer here writes with.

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
           signature=ENTRY_SIGNATURE, extra=b"", data=None, mem_level=9, method=9):
    """One entry record. how: "store", "deflate" or "auto" (deflated when
    that is shorter; equal sizes mean stored). crc, usize, csize and data
    override what the content gives; mem_level is the deflater's; method is
    written as given (the launcher does not read it)."""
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
    head = struct.pack("<IHHHHHIIIHH", signature, 20, 2, method, 0, 0, crc, csize, usize,
                       len(name), len(extra))
    return head + name + extra + data


def package(body, entry_count=1, crc=None):
    """The magic, the package header and the body."""
    crc = zlib.crc32(body) if crc is None else crc
    return MAGIC + struct.pack("<iII", entry_count, len(body), crc) + body


def package_offset(data):
    """Where the magic stands, by the launcher's two rules (the image end
    offset, then the offset in TimeDateStamp); None if nowhere."""
    end = image_end(data)
    if end >= len(data):
        return None
    if data[end:end + 4] == MAGIC:
        return end
    stamp = struct.unpack_from("<I", data, time_date_stamp_offset(data))[0]
    if data[stamp:stamp + 4] == MAGIC:
        return stamp
    return None


RECORD_HEADER = struct.Struct("<IHHHHHIIIHH")


def read_records(body):
    """The records of a body by the walk's rules (more than 30 bytes left, a
    known signature, the record wholly inside): (records, end offset). Each
    record is a dict of its header's fields (signature, version, flags,
    method, mtime, mdate, crc, csize, usize), its name and extra as bytes,
    its offset in the body and its data."""
    records = []
    at = 0
    while len(body) - at > RECORD_HEADER.size:
        (sig, version, flags, method, mtime, mdate, crc, csize, usize, nlen,
         xlen) = RECORD_HEADER.unpack_from(body, at)
        if sig not in (ENTRY_SIGNATURE, ZIP_SIGNATURE):
            break
        size = RECORD_HEADER.size + nlen + xlen + csize
        if size > len(body) - at:
            break
        name_at = at + RECORD_HEADER.size
        start = name_at + nlen + xlen
        records.append(dict(signature=sig, version=version, flags=flags, method=method, mtime=mtime,
                            mdate=mdate, crc=crc, csize=csize, usize=usize, name=body[name_at:name_at + nlen],
                            extra=body[name_at + nlen:start], offset=at, data=body[start:start + csize]))
        at += size
    return records, at


def read_setup_file(data):
    """dict(package_offset, stamp, entry_count, body_length, body_crc, body,
    further, records, certificate) of a setup file whose package stands at
    its image end offset, as pack writes it."""
    end = image_end(data)
    stamp = struct.unpack_from("<I", data, time_date_stamp_offset(data))[0]
    assert data[end:end + 4] == MAGIC, "no magic at the image end"
    count, length, crc = struct.unpack_from("<iII", data, end + 4)
    body = data[end + 16:end + 16 + length]
    cert_offset, cert_size = struct.unpack_from("<II", data, security_entry_offset(data))
    further_end = cert_offset if cert_size else len(data)
    return dict(package_offset=end, stamp=stamp, entry_count=count, body_length=length,
                body_crc=crc, body=body, further=data[end + 16 + length:further_end],
                records=read_records(body)[0], certificate=(cert_offset, cert_size))


def content_of(r):
    """The content of a record read by read_records: its data when the sizes
    are equal, else its data inflated as raw deflate."""
    if r["csize"] == r["usize"]:
        return r["data"]
    return zlib.decompressobj(-15).decompress(r["data"])
