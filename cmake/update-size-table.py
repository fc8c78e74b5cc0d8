#!/usr/bin/env python3
"""Puts the launchers' part tables (written by launcher-parts.py at each
link) into docs/performance.md, between the lines
<!-- launcher-parts begin --> and <!-- launcher-parts end -->.

Usage: update-size-table.py DOC TABLE...

Each TABLE is a kzlauncher-parts.md; they go in the order given, each under
a line naming the build it comes from (the name of its directory). Exits 1,
changing nothing, when DOC lacks the two lines or a TABLE cannot be read.
"""

import os
import sys

BEGIN = "<!-- launcher-parts begin -->"
END = "<!-- launcher-parts end -->"


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: update-size-table.py DOC TABLE...")
    doc, tables = sys.argv[1], sys.argv[2:]
    with open(doc, encoding="utf-8") as f:
        text = f.read()
    if text.count(BEGIN) != 1 or text.count(END) != 1 or text.index(BEGIN) > text.index(END):
        sys.exit(f"{doc}: no single {BEGIN} ... {END} block")
    parts = []
    for table in tables:
        try:
            with open(table, encoding="utf-8") as f:
                body = f.read().strip()
        except OSError as e:
            sys.exit(f"{table}: {e.strerror}")
        build = os.path.basename(os.path.dirname(os.path.abspath(table)))
        parts.append(f"`{build}/kzlauncher.exe`:\n\n{body}\n")
    block = BEGIN + "\n" + "\n".join(parts) + END
    start = text.index(BEGIN)
    end = text.index(END) + len(END)
    with open(doc, "w", encoding="utf-8") as f:
        f.write(text[:start] + block + text[end:])
    print(f"{doc}: {len(tables)} launcher part tables written")


if __name__ == "__main__":
    main()
