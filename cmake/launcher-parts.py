#!/usr/bin/env python3
"""Where the launcher's bytes go, read from the linker's map; and a check
that the image has nothing that only C runtime start-up code would run.

Usage: launcher-parts.py EXE MAP OUTPUT

Writes OUTPUT, a Markdown table of the file's bytes by part (the headers,
each group of linked code and data, the import tables, relocations,
resources, and the padding to the file alignment), whose rows add up to
the file's size. The launcher is linked without start-up code
(app/main.cpp), so nothing would run a static constructor or destructor,
an init or fini array entry or a TLS callback: the step fails (exit 1,
OUTPUT not written) when any input section of those kinds has bytes, or
when the rows do not add up to the file.
"""

import os
import re
import struct
import sys

# Input files by part, first match wins (patterns are searched in the
# file's name as the map gives it).
PARTS = [
    ("zlib (Debian's source, -Os, crc32.c and inffast.c -O3)", re.compile(r"libkz_zlib_source\.a\(")),
    ("libdeflate's decompressor", re.compile(r"libkz_libdeflate\.a\(")),
    ("the launcher's own code and data", re.compile(
        r"libkz_(launcher_)?core\.a\(|libkz_platform_win32\.a\(|CMakeFiles/kzlauncher\.dir/")),
    ("import tables and call thunks", re.compile(r"lib(kernel32|advapi32|msvcrt|user32)\.a\(")),
    ("compiler support (libgcc, libmingwex)", re.compile(r"libgcc|libmingwex|libmingw32|libmoldname")),
    ("resources (icons, manifest, version, strings)", re.compile(r"kzlauncher-resources\.o$")),
]
# Sections whose inputs all count as one part, whatever file they come from.
SECTION_PARTS = {".reloc": "relocations", ".idata": "import tables and call thunks"}
SCRIPT_WORDS = "linker-script words (the ends of the empty constructor and destructor lists)"
OTHER_CODE = "other linked code and data"
# Input sections that only start-up code would act on.
START_UP_ONLY = re.compile(r"^\.(ctors|dtors|init_array|fini_array|tls)(\$|\.|$)|^\.CRT\$X[LCIPT]")

HEADER_LINE = re.compile(r"^(\.\S+)\s+0x[0-9a-f]+\s+0x([0-9a-f]+)")
INPUT_LINE = re.compile(r"^ (\S+)\s+0x[0-9a-f]+\s+0x([0-9a-f]+)\s+(\S.*)$")
NAME_ONLY = re.compile(r"^ (\S+)$")
CONTINUED = re.compile(r"^\s+0x[0-9a-f]+\s+0x([0-9a-f]+)\s+(\S.*)$")
DATA_LINE = re.compile(r"^\s+0x[0-9a-f]+\s+0x([0-9a-f]+)\s+(LONG|SHORT|BYTE|QUAD) ")


def sections_of(exe):
    """[(name, raw size, virtual size)], the headers' size (the first raw
    data offset) and the file's size."""
    with open(exe, "rb") as f:
        data = f.read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    count, = struct.unpack_from("<H", data, pe + 6)
    optional_size, = struct.unpack_from("<H", data, pe + 20)
    table = pe + 24 + optional_size
    sections = []
    first = len(data)
    for i in range(count):
        header = table + 40 * i
        name = data[header:header + 8].rstrip(b"\0").decode("latin-1")
        virtual_size, = struct.unpack_from("<I", data, header + 8)
        raw_size, raw_at = struct.unpack_from("<II", data, header + 16)
        sections.append((name, raw_size, virtual_size))
        first = min(first, raw_at)
    return sections, first, len(data)


def inputs_of(map_path):
    """{output section: [(input section, size, file)]} from the map."""
    by_output = {}
    current = None
    pending = None
    with open(map_path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            header = HEADER_LINE.match(line)
            if header:
                current = header.group(1)
                by_output.setdefault(current, [])
                pending = None
                continue
            if current is None:
                continue
            if pending is not None:
                continued = CONTINUED.match(line)
                if continued:
                    by_output[current].append((pending, int(continued.group(1), 16), continued.group(2)))
                pending = None
                continue
            data = DATA_LINE.match(line)
            if data:
                by_output[current].append(("(linker script data)", int(data.group(1), 16), SCRIPT_WORDS))
                continue
            found = INPUT_LINE.match(line)
            if found:
                by_output[current].append((found.group(1), int(found.group(2), 16), found.group(3)))
                continue
            name_only = NAME_ONLY.match(line)
            if name_only and not name_only.group(1).startswith(("*", "0x")):
                pending = name_only.group(1)
    return by_output


def part_of(file_name):
    for part, pattern in PARTS:
        if pattern.search(file_name):
            return part
    return OTHER_CODE


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: launcher-parts.py EXE MAP OUTPUT")
    exe, map_path, output = sys.argv[1:]
    name = os.path.basename(exe)
    sections, headers, file_size = sections_of(exe)
    by_output = inputs_of(map_path)

    start_up = [(section, size, file) for entries in by_output.values()
                        for section, size, file in entries if size and START_UP_ONLY.match(section)]
    if start_up:
        listed = ", ".join(f"{section} of {file} ({size} bytes)" for section, size, file in start_up)
        sys.exit(f"{name}: linked without start-up code, but has what only it would run: {listed}")

    rows = {"PE headers and section table": headers}
    for section, raw_size, virtual_size in sections:
        entries = by_output.get(section, [])
        if entries:
            used = 0
            for _, size, file in entries:
                part = SECTION_PARTS.get(section) or (SCRIPT_WORDS if file == SCRIPT_WORDS else part_of(file))
                rows[part] = rows.get(part, 0) + size
                used += size
        else:
            # What the linker makes itself, with no input in the map.
            used = min(virtual_size, raw_size)
            label = SECTION_PARTS.get(section, OTHER_CODE)
            rows[label] = rows.get(label, 0) + used
        if used > raw_size:
            sys.exit(f"{name}: the map gives {used} bytes in {section}, whose raw data is {raw_size}")
        rows["padding to the file alignment"] = rows.get("padding to the file alignment", 0) + raw_size - used
    total = sum(rows.values())
    if total != file_size:
        sys.exit(f"{name}: the parts add up to {total} bytes, the file has {file_size}")

    lines = [f"| part of {name} | bytes |", "|---|---:|"]
    for part, size in sorted(rows.items(), key=lambda item: -item[1]):
        lines.append(f"| {part} | {size:,} |")
    lines.append(f"| **the file** | **{file_size:,}** |")
    with open(output, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
