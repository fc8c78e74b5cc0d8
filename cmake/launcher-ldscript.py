#!/usr/bin/env python3
"""Writes the launcher's linker script, made from the linker's own default.

Usage: launcher-ldscript.py LD OUTPUT

LD is the mingw linker; its default script for executables (from
`LD --verbose`) is taken as it is, with two changes to the section layout:

- the zero-initialised data (.bss and COMMON) goes at the end of .data, so
  the image has no section without raw data in the file: every section
  header then describes bytes that are really there, and the image ends with
  the last section's raw data;
- the resources (.rsrc) go last, behind the relocations: kzsetup pack
  rewrites the resource section with the publisher's icon, version block,
  manifest and notice texts (package/write/resource_section.h), and only
  the last section can grow without moving another one;
- the unwind tables of the start-up objects (.eh_frame) go at the start of
  .rdata, so the image has no section whose name is longer than eight
  characters and needs no COFF string table behind its last section. The
  start-up objects' tables stay together in link order, so the zero word
  that crtend.o puts last still ends them.

Everything else (the order of the start-up lists, the import table, TLS,
relocations) stays as the linker's default has it. The script
fails when the default does not have the statements it expects, so a
toolchain whose default differs is noticed at configure time.
"""

import re
import subprocess
import sys


def default_script(ld):
    out = subprocess.run([ld, "--verbose"], check=True, capture_output=True,
                         text=True).stdout
    parts = out.split("=" * 50)
    if len(parts) != 3:
        sys.exit(f"{ld} --verbose: no default linker script in its output")
    return parts[1].strip("\n") + "\n"


def find_statement(text, name):
    """Start and end (exclusive, after the closing brace and the line end)
    of the one output-section statement called name, and the span of its
    body between the braces."""
    starts = [m for m in re.finditer(r"^  " + re.escape(name) + r"\s[^\n]*:[^\n]*\n",
                                     text, re.M)]
    if len(starts) != 1:
        sys.exit(f"default linker script: {len(starts)} statements for {name}, expected 1")
    start = starts[0].start()
    brace = text.index("{", starts[0].end() - 1)
    depth = 0
    for i in range(brace, len(text)):
        if text[i] == "{":
            depth += 1
        elif text[i] == "}":
            depth -= 1
            if depth == 0:
                end = text.index("\n", i) + 1
                return start, end, brace + 1, i
    sys.exit(f"default linker script: statement {name} is not closed")


def move_body(text, source, target, at_start):
    """Removes the statement source and puts its body into target's, at the
    start or at the end."""
    s_start, s_end, b_start, b_end = find_statement(text, source)
    body = [line for line in text[b_start:b_end].split("\n") if line.strip()]
    text = text[:s_start] + text[s_end:]
    _, _, t_start, t_end = find_statement(text, target)
    inner = [line for line in text[t_start:t_end].split("\n") if line.strip()]
    moved = [f"    /* moved here from its own {source} section */"] + body
    inner = moved + inner if at_start else inner + moved
    return text[:t_start] + "\n" + "\n".join(inner) + "\n  " + text[t_end:]


def move_last(text, name, after):
    """Moves the statement name to right behind the statement after."""
    start, end, _, _ = find_statement(text, name)
    statement = text[start:end]
    text = text[:start] + text[end:]
    _, after_end, _, _ = find_statement(text, after)
    return (text[:after_end] + f"  /* moved behind {after}, to be the last section */\n"
            + statement + text[after_end:])


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: launcher-ldscript.py LD OUTPUT")
    text = default_script(sys.argv[1])
    text = move_body(text, ".bss", ".data", at_start=False)
    text = move_body(text, ".eh_frame", ".rdata", at_start=True)
    text = move_last(text, ".rsrc", ".reloc")
    header = ("/* The launcher's linker script: the linker's default with .bss merged\n"
              "   into .data and .eh_frame into .rdata and\n"
              "   .rsrc last (written by launcher-ldscript.py). */\n")
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        f.write(header + text)


if __name__ == "__main__":
    main()
