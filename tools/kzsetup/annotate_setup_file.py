#!/usr/bin/env python3
"""Prints the layout of a setup file as annotated hex: the PE fields that
locate the package, the package header, every entry record, the further
data and the certificate table. Long runs of data are shortened.

    annotate_setup_file.py SETUP [--data-bytes N]

It reads the bytes by the layout alone (struct and zlib), so it also shows
files that kzsetup did not write. It is the source of the example in
docs/format.md.
"""

import argparse
import struct
import sys
import zlib


def hex_line(data, offset, length, note, shown=None):
    chunk = data[offset:offset + length]
    limit = shown if shown is not None else length
    text = " ".join("%02x" % b for b in chunk[:limit])
    if len(chunk) > limit:
        text += " ..."
    return "%08x  %-50s %s" % (offset, text, note)


def describe_pe(data, out):
    """The PE fields that locate the package; returns the image end offset,
    the TimeDateStamp and the certificate table's offset and size."""
    lfanew = struct.unpack_from("<I", data, 60)[0]
    sections = struct.unpack_from("<H", data, lfanew + 6)[0]
    stamp = struct.unpack_from("<I", data, lfanew + 8)[0]
    last = lfanew + 248 + 40 * (sections - 1)
    raw_size, raw_pointer = struct.unpack_from("<II", data, last + 16)
    image_end = raw_pointer + raw_size
    security = lfanew + 24 + 128
    cert_offset, cert_size = struct.unpack_from("<II", data, security)

    out.append("-- PE fields that locate the package")
    out.append(hex_line(data, 60, 4, "e_lfanew = %#x" % lfanew))
    out.append(hex_line(data, lfanew, 4, "PE signature"))
    out.append(hex_line(data, lfanew + 6, 2, "NumberOfSections = %d" % sections))
    out.append(hex_line(data, lfanew + 8, 4, "TimeDateStamp = %#x (the package offset)" % stamp))
    out.append(hex_line(data, security, 8, "security directory: offset %#x, size %d"
                        % (cert_offset, cert_size)))
    name = data[last:last + 8].rstrip(b"\0").decode("ascii", "replace")
    out.append(hex_line(data, last, 8, "last section header: Name %r" % name))
    out.append(hex_line(data, last + 16, 4, "  SizeOfRawData = %#x" % raw_size))
    out.append(hex_line(data, last + 20, 4, "  PointerToRawData = %#x" % raw_pointer))
    out.append("            image end offset = %#x + %#x = %#x" % (raw_pointer, raw_size,
                                                                  image_end))
    return image_end, stamp, cert_offset, cert_size


def describe_package_header(data, package, out):
    """The PackageHeader at package; returns where the body begins and ends."""
    count, body_length, body_crc = struct.unpack_from("<iII", data, package + 4)
    body = package + 16
    out.append("")
    out.append("-- package at %#x" % package)
    out.append(hex_line(data, package, 4, "magic \"zzd.\""))
    out.append(hex_line(data, package + 4, 4, "EntryCount = %d" % count))
    out.append(hex_line(data, package + 8, 4, "BodyLength = %d" % body_length))
    out.append(hex_line(data, package + 12, 4, "BodyCrc32 = %08x (computed: %08x)"
                        % (body_crc, zlib.crc32(data[body:body + body_length]))))
    return body, body + body_length


def describe_record(data, at, body, index, data_bytes, out):
    """The entry record at at, counted from 1 as index; returns its length."""
    sig, version, flags, method, mtime, mdate, crc, csize, usize, nlen, xlen = \
        struct.unpack_from("<IHHHHHIIIHH", data, at)
    entry_name = data[at + 30:at + 30 + nlen]
    stored = csize == usize
    out.append("")
    out.append("-- entry record %d at body offset %d" % (index, at - body))
    out.append(hex_line(data, at, 4, "Signature = %08x" % sig))
    out.append(hex_line(data, at + 4, 2, "VersionNeeded = %d" % version))
    out.append(hex_line(data, at + 6, 2, "Flags = %d" % flags))
    out.append(hex_line(data, at + 8, 2, "Method = %d (not read: the sizes decide)" % method))
    out.append(hex_line(data, at + 10, 4, "ModTime, ModDate = %d, %d" % (mtime, mdate)))
    out.append(hex_line(data, at + 14, 4, "Crc32 = %08x" % crc))
    out.append(hex_line(data, at + 18, 4, "CompressedSize = %d" % csize))
    out.append(hex_line(data, at + 22, 4, "UncompressedSize = %d (%s)"
                        % (usize, "stored: equal sizes" if stored else "deflated")))
    out.append(hex_line(data, at + 26, 2, "NameLength = %d" % nlen))
    out.append(hex_line(data, at + 28, 2, "ExtraLength = %d" % xlen))
    out.append(hex_line(data, at + 30, nlen, "Name %r" % entry_name.decode("utf-8",
                                                                             "replace"),
                        shown=16))
    if xlen:
        out.append(hex_line(data, at + 30 + nlen, xlen, "Extra", shown=16))
    if csize:
        out.append(hex_line(data, at + 30 + nlen + xlen, csize,
                            "Data (%s)" % ("content" if stored else "raw deflate"),
                            shown=data_bytes))
    return 30 + nlen + xlen + csize


def describe_records(data, body, end, data_bytes, out):
    """The records as the walk reads them, up to where it ends."""
    at = body
    index = 0
    while end - at > 30:
        fields = struct.unpack_from("<IHHHHHIIIHH", data, at)
        sig, csize, nlen, xlen = fields[0], fields[7], fields[9], fields[10]
        if sig not in (0x15145C61, 0x04034B50) or 30 + nlen + xlen + csize > end - at:
            out.append(hex_line(data, at, 4, "the walk ends here"))
            break
        index += 1
        at += describe_record(data, at, body, index, data_bytes, out)


def describe_tail(data, end, cert_offset, cert_size, out):
    """What follows the body: the further data and the certificate table."""
    further_end = cert_offset if cert_size else len(data)
    out.append("")
    out.append("-- after the body at %#x" % end)
    if further_end > end:
        out.append(hex_line(data, end, further_end - end,
                            "further data, %d bytes" % (further_end - end), shown=16))
    if cert_size:
        out.append(hex_line(data, cert_offset, cert_size,
                            "certificate table, %d bytes" % cert_size, shown=8))
    out.append("%08x  end of file" % len(data))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("setup")
    parser.add_argument("--data-bytes", type=int, default=16,
                        help="bytes of each entry's Data to show")
    a = parser.parse_args()
    data = open(a.setup, "rb").read()
    out = []
    image_end, stamp, cert_offset, cert_size = describe_pe(data, out)
    package = image_end if data[image_end:image_end + 4] == b"zzd." else stamp
    body, end = describe_package_header(data, package, out)
    describe_records(data, body, end, a.data_bytes, out)
    describe_tail(data, end, cert_offset, cert_size, out)
    print("\n".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
