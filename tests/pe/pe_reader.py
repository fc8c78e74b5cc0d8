"""A small reader of PE32 images for the tests: headers, sections, resources,
imports, icon groups, icon images (DIB or PNG), version blocks.

Every read is bounds-checked; a malformed image raises PeError naming what
could not be read. Nothing here knows what the launcher should contain.
"""

import struct
import zlib


class PeError(Exception):
    pass


def _unpack(fmt, data, offset, what):
    size = struct.calcsize(fmt)
    if offset < 0 or offset + size > len(data):
        raise PeError(f"{what} at {offset:#x} lies outside the data ({len(data)} bytes)")
    return struct.unpack_from(fmt, data, offset)


def _utf16z(data, offset, what):
    """A NUL-terminated UTF-16LE string at offset; returns (text, offset after NUL)."""
    end = offset
    while True:
        if end + 2 > len(data):
            raise PeError(f"{what}: unterminated UTF-16 text at {offset:#x}")
        if data[end:end + 2] == b"\0\0":
            break
        end += 2
    return data[offset:end].decode("utf-16-le"), end + 2


def _align4(n):
    return (n + 3) & ~3


class Section:
    def __init__(self, name, virtual_size, virtual_address, raw_size, raw_offset,
                 characteristics):
        self.name = name
        self.virtual_size = virtual_size
        self.virtual_address = virtual_address
        self.raw_size = raw_size
        self.raw_offset = raw_offset
        self.characteristics = characteristics

    @property
    def raw_end(self):
        return self.raw_offset + self.raw_size


class Resource:
    def __init__(self, type_id, name_id, language, data, codepage):
        self.type_id = type_id
        self.name_id = name_id
        self.language = language
        self.data = data
        self.codepage = codepage

    @property
    def key(self):
        return (self.type_id, self.name_id, self.language)


class PeImage:
    # Optional header offsets (PE32).
    CHECKSUM_OFFSET = 64

    def __init__(self, data):
        self.data = bytes(data)
        d = self.data
        if _unpack("<2s", d, 0, "DOS signature")[0] != b"MZ":
            raise PeError("no MZ signature")
        self.pe_offset = _unpack("<I", d, 0x3C, "e_lfanew")[0]
        if _unpack("<4s", d, self.pe_offset, "PE signature")[0] != b"PE\0\0":
            raise PeError("no PE signature")
        self.coff_offset = self.pe_offset + 4
        (self.machine, self.number_of_sections, self.time_date_stamp,
         self.pointer_to_symbol_table, self.number_of_symbols,
         self.size_of_optional_header, self.characteristics) = _unpack(
             "<HHIIIHH", d, self.coff_offset, "COFF header")
        self.optional_offset = self.coff_offset + 20
        o = self.optional_offset
        (self.magic, self.major_linker, self.minor_linker) = _unpack("<HBB", d, o, "optional header")
        if self.magic != 0x10B:
            raise PeError(f"optional header magic {self.magic:#x}, not PE32")
        (self.address_of_entry_point,) = _unpack("<I", d, o + 16, "entry point")
        (self.image_base, self.section_alignment, self.file_alignment) = _unpack(
            "<III", d, o + 28, "image base")
        (self.major_os, self.minor_os, self.major_image, self.minor_image,
         self.major_subsystem, self.minor_subsystem) = _unpack("<6H", d, o + 40, "versions")
        (self.size_of_image, self.size_of_headers, self.checksum,
         self.subsystem, self.dll_characteristics) = _unpack("<IIIHH", d, o + 56, "image sizes")
        (self.number_of_rva_and_sizes,) = _unpack("<I", d, o + 92, "directory count")
        self.directories = [
            _unpack("<II", d, o + 96 + 8 * i, f"data directory {i}")
            for i in range(min(self.number_of_rva_and_sizes, 16))]
        table = o + self.size_of_optional_header
        self.sections = []
        for i in range(self.number_of_sections):
            h = table + 40 * i
            raw_name = _unpack("<8s", d, h, f"section header {i}")[0]
            (vsize, vaddr, rsize, roff, _relocs, _lines, _nrel, _nlin, chars) = _unpack(
                "<IIIIIIHHI", d, h + 8, f"section header {i}")
            self.sections.append(Section(raw_name.rstrip(b"\0").decode("latin-1"),
                                         vsize, vaddr, rsize, roff, chars))

    # --- layout -----------------------------------------------------------

    @property
    def image_end_offset(self):
        """End of the raw data of the last section header."""
        if not self.sections:
            raise PeError("no sections")
        return self.sections[-1].raw_end

    def directory(self, index):
        if index >= len(self.directories):
            return (0, 0)
        return self.directories[index]

    def section_of_rva(self, rva):
        for s in self.sections:
            if s.virtual_address <= rva < s.virtual_address + max(s.virtual_size, s.raw_size):
                return s
        return None

    def rva_to_offset(self, rva):
        s = self.section_of_rva(rva)
        if s is None or rva - s.virtual_address >= s.raw_size:
            raise PeError(f"RVA {rva:#x} has no raw data in any section")
        return s.raw_offset + (rva - s.virtual_address)

    def computed_checksum(self):
        """The PE checksum of the file as it is, computed here."""
        d = bytearray(self.data)
        field = self.optional_offset + self.CHECKSUM_OFFSET
        d[field:field + 4] = b"\0\0\0\0"
        if len(d) % 2:
            d.append(0)
        words = struct.unpack(f"<{len(d) // 2}H", d)
        total = 0
        for w in words:
            total += w
            if total > 0xFFFF:
                total = (total & 0xFFFF) + 1
        return (total + len(self.data)) & 0xFFFFFFFF

    # --- imports ----------------------------------------------------------

    def imports(self):
        """[(dll name, [imported names or '#ordinal'])] in table order."""
        rva, size = self.directory(1)
        if rva == 0:
            return []
        result = []
        offset = self.rva_to_offset(rva)
        while True:
            (lookup, _stamp, _chain, name_rva, iat) = _unpack(
                "<IIIII", self.data, offset, "import descriptor")
            if (lookup, name_rva, iat) == (0, 0, 0):
                break
            dll = self._ascii_z(self.rva_to_offset(name_rva), "import DLL name")
            names = []
            thunk = self.rva_to_offset(lookup or iat)
            while True:
                (entry,) = _unpack("<I", self.data, thunk, "import thunk")
                if entry == 0:
                    break
                if entry & 0x80000000:
                    names.append(f"#{entry & 0xFFFF}")
                else:
                    names.append(self._ascii_z(self.rva_to_offset(entry) + 2, "import name"))
                thunk += 4
            result.append((dll, names))
            offset += 20
        return result

    def _ascii_z(self, offset, what):
        end = self.data.find(b"\0", offset)
        if end < 0:
            raise PeError(f"{what}: unterminated at {offset:#x}")
        return self.data[offset:end].decode("ascii")

    # --- resources --------------------------------------------------------

    def resources(self):
        """Every resource leaf as a Resource, in directory order. Names given
        as strings are returned as str, ids as int."""
        rva, size = self.directory(2)
        if rva == 0:
            return []
        base = self.rva_to_offset(rva)
        out = []

        def entries(dir_offset):
            (_chars, _stamp, _major, _minor, named, ids) = _unpack(
                "<IIHHHH", self.data, dir_offset, "resource directory")
            for i in range(named + ids):
                name, target = _unpack("<II", self.data, dir_offset + 16 + 8 * i,
                                       "resource directory entry")
                if name & 0x80000000:
                    (length,) = _unpack("<H", self.data, base + (name & 0x7FFFFFFF), "resource name")
                    start = base + (name & 0x7FFFFFFF) + 2
                    key = self.data[start:start + 2 * length].decode("utf-16-le")
                else:
                    key = name
                yield key, target

        for type_id, t in entries(base):
            if not t & 0x80000000:
                raise PeError(f"resource type {type_id} is a leaf, not a directory")
            for name_id, n in entries(base + (t & 0x7FFFFFFF)):
                if not n & 0x80000000:
                    raise PeError(f"resource {type_id}/{name_id} is a leaf, not a directory")
                for language, leaf in entries(base + (n & 0x7FFFFFFF)):
                    if leaf & 0x80000000:
                        raise PeError(f"resource {type_id}/{name_id}/{language} is not a leaf")
                    (data_rva, data_size, codepage, _reserved) = _unpack(
                        "<IIII", self.data, base + leaf, "resource data entry")
                    start = self.rva_to_offset(data_rva)
                    if start + data_size > len(self.data):
                        raise PeError(f"resource {type_id}/{name_id} runs past the file")
                    out.append(Resource(type_id, name_id, language,
                                        self.data[start:start + data_size], codepage))
        return out


# --- resource contents ------------------------------------------------------

class IconGroupEntry:
    def __init__(self, width, height, colour_count, planes, bit_count, size_bytes, icon_id):
        self.width = width or 256
        self.height = height or 256
        self.colour_count = colour_count
        self.planes = planes
        self.bit_count = bit_count
        self.size_bytes = size_bytes
        self.icon_id = icon_id


def parse_icon_group(data):
    (reserved, kind, count) = _unpack("<HHH", data, 0, "icon group header")
    if reserved != 0 or kind != 1:
        raise PeError(f"icon group header reserved={reserved} type={kind}")
    if len(data) != 6 + 14 * count:
        raise PeError(f"icon group of {count} entries is {len(data)} bytes")
    entries = []
    for i in range(count):
        (w, h, colours, _res, planes, bits, size, icon_id) = _unpack(
            "<BBBBHHIH", data, 6 + 14 * i, f"icon group entry {i}")
        entries.append(IconGroupEntry(w, h, colours, planes, bits, size, icon_id))
    return entries


PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"

# Samples per pixel of each PNG colour type.
_PNG_CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}


class IconImage:
    """An icon image, either a DIB (BITMAPINFOHEADER, colour bits, AND mask)
    or a PNG file: size, depth, and its pixels read back.

    format is "dib" or "png". bit_count is the DIB's biBitCount, or for a
    PNG its bit depth times its samples per pixel. transparent[y][x] comes
    from the AND mask of a DIB, and from alpha 0 in a PNG; alpha[y][x] is
    read for 32-bit images. Rows run top to bottom in both cases."""

    def __init__(self, data):
        if data[:8] == PNG_SIGNATURE:
            self._read_png(data)
        else:
            self._read_dib(data)

    def _read_dib(self, data):
        self.format = "dib"
        (header_size, width, double_height, planes, bits, compression) = _unpack(
            "<IiiHHI", data, 0, "BITMAPINFOHEADER")
        if header_size != 40:
            raise PeError(f"icon image header of {header_size} bytes, not a BITMAPINFOHEADER")
        if compression != 0:
            raise PeError(f"icon image compression {compression}")
        if double_height != 2 * width:
            raise PeError(f"icon image height {double_height} is not twice the width {width}")
        self.width = width
        self.height = double_height // 2
        self.planes = planes
        self.bit_count = bits
        palette_entries = (1 << bits) if bits <= 8 else 0
        colour_stride = (bits * width + 31) // 32 * 4
        mask_stride = (width + 31) // 32 * 4
        self.expected_size = 40 + 4 * palette_entries + (colour_stride + mask_stride) * self.height
        if len(data) != self.expected_size:
            raise PeError(f"icon image of {width}x{self.height}x{bits} is {len(data)} bytes, "
                          f"expected {self.expected_size}")
        colours = 40 + 4 * palette_entries
        mask = colours + colour_stride * self.height
        # The DIB is stored bottom-up.
        self.transparent = []
        self.alpha = []
        for y in reversed(range(self.height)):
            row = mask + mask_stride * y
            self.transparent.append(
                [bool(data[row + x // 8] & (0x80 >> (x % 8))) for x in range(width)])
            if bits == 32:
                crow = colours + colour_stride * y
                self.alpha.append([data[crow + 4 * x + 3] for x in range(width)])

    def _read_png(self, data):
        """Chunks with their CRCs checked; IHDR first, IEND last; pixels
        decoded for 8-bit RGBA without interlacing."""
        self.format = "png"
        chunks = []
        offset = 8
        while offset < len(data):
            (length, kind) = _unpack(">I4s", data, offset, "PNG chunk header")
            body = offset + 8
            (crc,) = _unpack(">I", data, body + length, f"PNG chunk {kind!r}")
            if zlib.crc32(data[offset + 4:body + length]) != crc:
                raise PeError(f"PNG chunk {kind!r} at {offset:#x}: CRC mismatch")
            chunks.append((kind, data[body:body + length]))
            offset = body + length + 4
        if not chunks or chunks[0][0] != b"IHDR" or len(chunks[0][1]) != 13:
            raise PeError("PNG icon image does not start with a 13-byte IHDR chunk")
        if chunks[-1][0] != b"IEND" or offset != len(data):
            raise PeError("PNG icon image does not end with IEND")
        (width, height, depth, colour_type, compression, filtering, interlace) = struct.unpack(
            ">IIBBBBB", chunks[0][1])
        if colour_type not in _PNG_CHANNELS:
            raise PeError(f"PNG colour type {colour_type}")
        self.width = width
        self.height = height
        self.planes = 1
        self.bit_count = depth * _PNG_CHANNELS[colour_type]
        if (depth, colour_type, compression, filtering, interlace) != (8, 6, 0, 0, 0):
            raise PeError(f"PNG icon image of depth {depth}, colour type {colour_type}, "
                          f"interlace {interlace}: pixels not read")
        try:
            raw = zlib.decompress(b"".join(body for kind, body in chunks if kind == b"IDAT"))
        except zlib.error as e:
            raise PeError(f"PNG image data: {e}") from None
        stride = 4 * width
        if len(raw) != (stride + 1) * height:
            raise PeError(f"PNG image data of {len(raw)} bytes for {width}x{height}")
        rows = []
        previous = bytes(stride)
        for y in range(height):
            method = raw[y * (stride + 1)]
            line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
            for i in range(stride):
                left = line[i - 4] if i >= 4 else 0
                up = previous[i]
                corner = previous[i - 4] if i >= 4 else 0
                if method == 0:
                    predictor = 0
                elif method == 1:
                    predictor = left
                elif method == 2:
                    predictor = up
                elif method == 3:
                    predictor = (left + up) // 2
                elif method == 4:
                    p = left + up - corner
                    pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                    predictor = left if pa <= pb and pa <= pc else up if pb <= pc else corner
                else:
                    raise PeError(f"PNG row {y}: filter type {method}")
                line[i] = (line[i] + predictor) & 0xFF
            rows.append(bytes(line))
            previous = line
        self.alpha = [[row[4 * x + 3] for x in range(width)] for row in rows]
        self.transparent = [[a == 0 for a in row] for row in self.alpha]


class VersionNode:
    def __init__(self, key, value_type, value, children):
        self.key = key
        self.value_type = value_type
        self.value = value          # bytes (binary) or str (text)
        self.children = children

    def child(self, key):
        found = [c for c in self.children if c.key == key]
        if len(found) != 1:
            raise PeError(f"version node {self.key!r}: {len(found)} children named {key!r}")
        return found[0]


def parse_version_node(data, offset=0, end=None):
    """One version-block node at offset (wLength, wValueLength, wType, key,
    value, children), with its children read recursively."""
    if end is None:
        end = len(data)
    (length, value_length, value_type) = _unpack("<HHH", data, offset, "version node")
    if length < 6 or offset + length > end:
        raise PeError(f"version node at {offset:#x} of length {length} overruns its parent")
    node_end = offset + length
    key, p = _utf16z(data, offset + 6, "version node key")
    p = _align4(p)
    if value_type == 1:
        # Text: wValueLength counts UTF-16 units, the terminator included.
        raw = data[p:p + 2 * value_length]
        if value_length and raw[-2:] != b"\0\0":
            raise PeError(f"version value {key!r} is not terminated within its length")
        value = raw[:-2].decode("utf-16-le") if value_length else ""
        p += 2 * value_length
    elif value_type == 0:
        value = data[p:p + value_length]
        p += value_length
    else:
        raise PeError(f"version node {key!r} has type {value_type}")
    if p > node_end:
        raise PeError(f"version node {key!r}: value runs past the node")
    children = []
    p = _align4(p)
    while p < node_end:
        child = parse_version_node(data, p, node_end)
        children.append(child)
        p = _align4(p + struct.unpack_from("<H", data, p)[0])
    return VersionNode(key, value_type, value, children)


FIXED_FILE_INFO_FIELDS = (
    "signature", "struct_version", "file_version_ms", "file_version_ls",
    "product_version_ms", "product_version_ls", "file_flags_mask", "file_flags",
    "file_os", "file_type", "file_subtype", "file_date_ms", "file_date_ls")


def parse_fixed_file_info(value):
    if len(value) != 52:
        raise PeError(f"fixed file info of {len(value)} bytes, expected 52")
    return dict(zip(FIXED_FILE_INFO_FIELDS, struct.unpack("<13I", value)))
