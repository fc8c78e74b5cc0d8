#!/usr/bin/env python3
"""Draws the launcher's icon and writes it as a Windows .ico file.

Usage: make-icon.py OUTPUT.ico

The picture (a download arrow over a tray on a blue rounded square) is
drawn from its shapes at each size, with 4x4 samples per pixel, so every
image is made for its own size rather than scaled. The file holds six
images, in the order the icon group lists them:

    16x16 4 bits, 32x32 8 bits, 16x16 8 bits, 48x48 32 bits, 32x32 32 bits,
    16x16 32 bits

The paletted images (4 and 8 bits) are uncompressed bottom-up DIBs
(BITMAPINFOHEADER with the doubled height that icons use, the palette, the
colour bits, then the 1-bit AND mask); they are opaque where at least half
a pixel is covered and take the nearest palette colour. The 32-bit images
are PNG files (8-bit RGBA, not interlaced) carrying the edge coverage as
alpha: Windows loads PNG icon images from Vista on, and they take a fraction
of the space of the same pixels as a DIB, which keeps the launcher small.
Windows XP skips PNG entries and shows the paletted images instead.

Only the standard library is used; the output depends on nothing but this
file and the zlib that Python's zlib module is built with.
"""

import struct
import sys
import zlib

IMAGES = [(16, 4), (32, 8), (16, 8), (48, 32), (32, 32), (16, 32)]
SAMPLES = 4

TOP = (0x3A, 0x8D, 0xDE)
BOTTOM = (0x1A, 0x56, 0xA8)
WHITE = (0xFF, 0xFF, 0xFF)


def inside_rounded_square(x, y):
    lo, hi, r = 0.06, 0.94, 0.18
    if not (lo <= x <= hi and lo <= y <= hi):
        return False
    cx = min(max(x, lo + r), hi - r)
    cy = min(max(y, lo + r), hi - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def inside_arrow(x, y):
    # Shaft, then a head whose point faces down; y grows downwards.
    if 0.42 <= x <= 0.58 and 0.16 <= y <= 0.46:
        return True
    if 0.44 <= y <= 0.68:
        half_width = 0.25 * (0.68 - y) / 0.24
        return abs(x - 0.5) <= half_width
    return False


def inside_tray(x, y):
    if 0.20 <= x <= 0.80 and 0.74 <= y <= 0.82:
        return True
    return (0.20 <= x <= 0.28 or 0.72 <= x <= 0.80) and 0.58 <= y <= 0.82


def sample(x, y):
    """Colour and coverage (0 or 1) of one sample point in the unit square."""
    if not inside_rounded_square(x, y):
        return (0, 0, 0), 0
    if inside_arrow(x, y) or inside_tray(x, y):
        return WHITE, 1
    t = (y - 0.06) / 0.88
    return tuple(round(a + (b - a) * t) for a, b in zip(TOP, BOTTOM)), 1


def render(size):
    """Rows top to bottom of (r, g, b, alpha 0..255) pixels."""
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0, 0, 0]
            covered = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    colour, c = sample((px + (sx + 0.5) / SAMPLES) / size,
                                       (py + (sy + 0.5) / SAMPLES) / size)
                    if c:
                        covered += 1
                        for i in range(3):
                            acc[i] += colour[i]
            if covered:
                colour = tuple(round(v / covered) for v in acc)
            else:
                colour = (0, 0, 0)
            row.append(colour + (round(255 * covered / (SAMPLES * SAMPLES)),))
        rows.append(row)
    return rows


def palette(bits):
    if bits == 4:
        # The 16 colours of the standard Windows palette.
        return [(0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0),
                (0, 0, 128), (128, 0, 128), (0, 128, 128), (192, 192, 192),
                (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0),
                (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255)]
    # A 6x6x6 colour cube and 40 greys.
    levels = [0, 51, 102, 153, 204, 255]
    cube = [(r, g, b) for r in levels for g in levels for b in levels]
    greys = [(round(i * 255 / 41),) * 3 for i in range(1, 41)]
    return cube + greys


def nearest(colours, colour):
    return min(range(len(colours)),
               key=lambda i: sum((a - b) ** 2 for a, b in zip(colours[i], colour)))


def row_bytes(bits, width):
    return (bits * width + 31) // 32 * 4


def png_chunk(kind, payload):
    return (struct.pack(">I", len(payload)) + kind + payload
            + struct.pack(">I", zlib.crc32(kind + payload)))


def png_filtered(rows, method):
    """The scan lines of RGBA rows, each behind its filter-type byte, with
    one filter method for every line: 0 none, 1 difference to the pixel on
    the left, 2 difference to the pixel above."""
    out = bytearray()
    previous = bytes(4 * len(rows[0]))
    for row in rows:
        line = bytes(v for pixel in row for v in pixel)
        out.append(method)
        for i, v in enumerate(line):
            if method == 1:
                v -= line[i - 4] if i >= 4 else 0
            elif method == 2:
                v -= previous[i]
            out.append(v & 0xFF)
        previous = line
    return bytes(out)


def encode_png(size):
    """A 32-bit image as a PNG file, with whichever of the simple filter
    methods compresses smallest."""
    rows = render(size)
    data = min((zlib.compress(png_filtered(rows, method), 9) for method in (0, 1, 2)),
               key=len)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) + png_chunk(b"IDAT", data)
            + png_chunk(b"IEND", b""))


def encode(size, bits):
    if bits == 32:
        return encode_png(size)
    rows = render(size)
    transparent = [[p[3] < 128 for p in row] for row in rows]
    out = bytearray()
    colour_stride = row_bytes(bits, size)
    mask_stride = row_bytes(1, size)
    image_size = (colour_stride + mask_stride) * size
    out += struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, bits, 0, image_size, 0, 0, 0, 0)
    colours = palette(bits)
    for r, g, b in colours:
        out += bytes((b, g, r, 0))
    cache = {}
    for y in reversed(range(size)):
        indices = []
        for x, p in enumerate(rows[y]):
            if transparent[y][x]:
                indices.append(0)
            else:
                key = p[:3]
                if key not in cache:
                    cache[key] = nearest(colours, key)
                indices.append(cache[key])
        if bits == 8:
            line = bytearray(indices)
        else:
            line = bytearray()
            for i in range(0, size, 2):
                line.append(indices[i] << 4 | (indices[i + 1] if i + 1 < size else 0))
        line += b"\0" * (colour_stride - len(line))
        out += line
    for y in reversed(range(size)):
        line = bytearray(mask_stride)
        for x in range(size):
            if transparent[y][x]:
                line[x // 8] |= 0x80 >> (x % 8)
        out += line
    return bytes(out)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make-icon.py OUTPUT.ico")
    images = [encode(size, bits) for size, bits in IMAGES]
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries = b""
    for (size, bits), image in zip(IMAGES, images):
        colour_count = 1 << bits if bits < 8 else 0
        entries += struct.pack("<BBBBHHII", size, size, colour_count, 0, 1, bits,
                               len(image), offset)
        offset += len(image)
    with open(sys.argv[1], "wb") as f:
        f.write(header + entries + b"".join(images))


if __name__ == "__main__":
    main()
