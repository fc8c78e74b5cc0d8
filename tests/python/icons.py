"""Icon files written with struct and zlib alone, for the identity tests:
PNG and bitmap images and the .ico file that holds them."""

import struct
import zlib


def png(side):
    """An RGBA PNG of side x side pixels."""
    rows = b"".join(b"\0" + bytes([x % 256, side % 256, 40, 200]) * side for x in range(side))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def dib(side, bits):
    """A bitmap icon image: header, palette, colour rows, mask rows."""
    palette = (1 << bits) * 4 if bits <= 8 else 0
    colour = (side * bits + 31) // 32 * 4
    mask = (side + 31) // 32 * 4
    header = struct.pack("<IiiHHIIiiII", 40, side, 2 * side, 1, bits, 0, 0, 0, 0, 0, 0)
    return header + bytes(palette) + bytes([0x5A]) * (colour * side) + bytes(mask * side)


def ico(images):
    """An .ico file of (width, height, colours, bits, data) images; a width
    or height of 256 is stored as 0."""
    head = struct.pack("<HHH", 0, 1, len(images))
    at = 6 + 16 * len(images)
    entries, datas = b"", b""
    for width, height, colours, bits, data in images:
        entries += struct.pack("<BBBBHHII", width % 256, height % 256, colours, 0, 1, bits, len(data),
                               at + len(datas))
        datas += data
    return head + entries + datas


# The icon the identity tests pack: two bitmaps, a PNG of 48 and one of 256
# pixels, as (width, height, colours, bits per pixel, data).
ICON_IMAGES = [(16, 16, 16, 4, dib(16, 4)), (32, 32, 0, 8, dib(32, 8)), (48, 48, 0, 32, png(48)),
               (256, 256, 0, 32, png(256))]
