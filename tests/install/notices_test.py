#!/usr/bin/env python3
"""THIRD-PARTY-NOTICES.txt and Debian's copyright file (packaging/copyright)
hold the notices of the code that this build compiles into its programs,
as that code states them where the build takes it from: libdeflate's
COPYING in the source the build compiles, the copyright lines of the CLI11
headers and of the mingw zlib header it compiles against. A library
updated with a new notice or copyright year fails here until the notices
say the same.

    notices_test.py --source-dir SRC --libdeflate-dir DIR --cli11-header CLI.hpp
                    --zlib-header zlib.h
"""

import argparse
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))
from checks import check, conclude  # noqa: E402


def words(text):
    """The text as a run of words: indentation, comment marks, line breaks
    and Debian's " ." paragraph lines do not count."""
    text = re.sub(r"^[ \t]*(//|/\*|\*/|\*)?[ \t]*\.?[ \t]*$", "", text, flags=re.M)
    text = re.sub(r"^[ \t]*(//|\*)", "", text, flags=re.M)
    return " ".join(text.split())


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def copyright_lines(header):
    """The copyright statement at the top of a header: from its first
    "Copyright" to the end of that comment paragraph."""
    text = read(header)
    start = text.index("Copyright")
    end = min(i for i in (text.find("\n//\n", start), text.find("\n\n", start)) if i != -1)
    return text[start:end]


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    for name in ("source-dir", "libdeflate-dir", "cli11-header", "zlib-header"):
        parser.add_argument("--" + name, required=True)
    a = parser.parse_args()
    notices = words(read(os.path.join(a.source_dir, "THIRD-PARTY-NOTICES.txt")))
    debian = words(read(os.path.join(a.source_dir, "packaging", "copyright")))

    libdeflate = read(os.path.join(a.libdeflate_dir, "src", "COPYING"))
    holder, permission = libdeflate.split("\n\n", 1)
    rows = [
        # (what, the notice as its source states it, where it must be)
        ("libdeflate's licence", libdeflate, [("THIRD-PARTY-NOTICES.txt", notices)]),
        ("libdeflate's copyright holder", holder.replace("Copyright ", ""),
         [("packaging/copyright", debian)]),
        ("libdeflate's permission notice", permission, [("packaging/copyright", debian)]),
        ("CLI11's copyright lines", copyright_lines(a.cli11_header),
         [("THIRD-PARTY-NOTICES.txt", notices)]),
        ("zlib's copyright line", copyright_lines(a.zlib_header).split("\n")[0],
         [("THIRD-PARTY-NOTICES.txt", notices)]),
    ]
    for what, text, places in rows:
        for name, held in places:
            check(words(text) in held, "%s is not in %s as its source states it:\n%s" % (what, name, text))

    return conclude("the notices hold what the compiled code states")


if __name__ == "__main__":
    sys.exit(main())
