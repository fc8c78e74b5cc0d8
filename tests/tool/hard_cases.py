"""Setup files generated from a grammar of hard cases, for the differential
test that runs each through the launcher and through kzsetup test and
extract (tests/e2e/test_differential.py). The same seed and index give the
same file, byte for byte.

Nothing here says what the launcher or the tool will do with a file: the
grammar only aims at the places where they could differ. Names are built
from levels that may be '.', '..', empty, a reserved device name, a level
with a trailing dot or blank, a character Windows refuses, or a word from a
small set whose letter cases collide; joined by either separator, with
leading and trailing separators, as a directory entry with content, as a
duplicate of an earlier name in another spelling, or padded to a length
around MAX_PATH under an extraction directory of TOOL_DIR_UNITS. Records
get odd Method values and sizes, stored data that claims to be deflated,
damaged, cut and overlong deflate streams, and wrong Crc32s; packages get a
wrong EntryCount, a tail shorter than a record, a last record cut off, a
wrong body CRC-32 or a file cut short. The installer module (the caller's,
which reports what it finds) is usually there, sometimes under another
spelling, damaged, replaced by a later entry of its name, or missing.
"""

import os
import random
import re
import struct
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import setup_files as sf  # noqa: E402
import setup_format  # noqa: E402  (tests/python, on the path through setup_files)
from agreement import MAX_PATH_UNITS, NAME, TOOL_DIR_UNITS  # noqa: E402

# Words whose letter cases collide (ASCII and beyond), and a few wider ones:
# U+00FC/U+00DC and U+0436/U+0416 fold into each other, U+1F600 takes two
# UTF-16 units, U+8BF4 one.
WORDS = ["a", "A", "b", "dir", "Dir", "DIR", "x.txt", "X.TXT", "\u00fcber", "\u00dcBER",
         "\u0436", "\u0416", "\u8bf4\u660e.txt", "\U0001F600.bin", "sub"]
DEVICES = ["CON", "con", "PRN", "AUX", "NUL", "nul.txt", "COM1", "com9.log", "LPT1", "lpt9",
           "CONIN$", "conout$", "CLOCK$", "COM0", "LPT0", "Aux.c"]
TRAILING = ["x.", "x ", "x. ", "x..", "y . .", "...", " ", " lead", "z.\u3000"]
REFUSED = ["q?.txt", "star*", "a:b", "l<r", "g>t", 'say"', "pipe|", "ctl\x01", "tab\t"]

# The longest name that fits under the extraction directory the tool assumes.
LONGEST_NAME_UNITS = MAX_PATH_UNITS - TOOL_DIR_UNITS - 1


def units(text):
    return len(text.encode("utf-16-le", "surrogatepass")) // 2


def level(rng):
    roll = rng.random()
    if roll < 0.50:
        return rng.choice(WORDS)
    if roll < 0.60:
        return "."
    if roll < 0.67:
        return ".."
    if roll < 0.76:
        return rng.choice(DEVICES)
    if roll < 0.86:
        return rng.choice(TRAILING)
    if roll < 0.91:
        return ""
    return rng.choice(REFUSED)


def separated(rng, levels, directory=False):
    """levels joined by either separator, with leading and trailing ones now
    and then."""
    out = ""
    roll = rng.random()
    if roll < 0.06:
        out = rng.choice(["/", "\\", "//", "\\/"])
    elif roll < 0.14:
        out = rng.choice(["./", ".\\", "././"])
    for i, part in enumerate(levels):
        if i:
            out += rng.choice("/\\")
        out += part
    if directory or rng.random() < 0.05:
        out += rng.choice(["/", "\\", "//"])
    return out


def long_name(rng):
    """A name whose length is within a few units of the longest that fits
    under the extraction directory, built of levels under 100 units, with a
    wide character or a '.' level in it now and then."""
    want = LONGEST_NAME_UNITS + rng.randint(-2, 2)
    head = rng.choice(["long/", "long\\", "./long/", "Long/", "long/./", "long/x/../"])
    wide = rng.choice(["", "", "\u8bf4", "\U0001F600"])  # one unit, two units
    levels, left = [], want - units(head) - units(wide)
    while left > 0:
        take = min(left, rng.randint(40, 99))
        if left - take == 1:  # a separator and an empty level: take one less
            take -= 1
        levels.append("n" * take)
        left -= take
        if left > 0:
            left -= 1  # the separator before the next level
    name = head + rng.choice("/\\").join(levels) + wide
    assert units(name) == want
    return name


def respelled(rng, name):
    """An earlier name again: as it was, in other letter cases, with the
    other separator, or with a '.' level."""
    roll = rng.random()
    if roll < 0.3:
        return name
    if roll < 0.6:
        return name.swapcase() if rng.random() < 0.5 else name.upper()
    if roll < 0.8:
        return name.replace("/", "\\") if "/" in name else name.replace("\\", "/")
    return rng.choice(["./", ".\\"]) + name


def entry_name(rng, earlier):
    roll = rng.random()
    if earlier and roll < 0.18:
        return respelled(rng, rng.choice(earlier))
    if roll < 0.26:
        return long_name(rng)
    if roll < 0.29:
        return ""
    levels = [level(rng) for _ in range(rng.randint(1, 3))]
    # A plain word last more often than not, so that most names make a file.
    if rng.random() < 0.6:
        levels[-1] = rng.choice(WORDS[:-1])
    return separated(rng, levels, directory=rng.random() < 0.06)


def content(rng):
    roll = rng.random()
    if roll < 0.12:
        return b""
    if roll < 0.16:
        size = rng.choice([32767, 32768, 32769, 65535, 65536, 65537])
        return bytes(rng.getrandbits(8) for _ in range(64)) * (size // 64) + b"e" * (size % 64)
    size = rng.randint(1, 400)
    if rng.random() < 0.5:
        word = bytes(rng.choice(b"abcdefgh ") for _ in range(rng.randint(1, 12)))
        return (word * (size // len(word) + 1))[:size]
    return bytes(rng.getrandbits(8) for _ in range(size))


def method(rng):
    return rng.choice([9, 9, 9, 9, 0, 8, 12, 0xFFFF, rng.randrange(0x10000)])


def damaged(rng, data, notes):
    """A deflate stream spoilt one way: cut, a byte changed, or bytes after
    its end."""
    roll = rng.random()
    if roll < 0.4 and len(data) > 1:
        cut = rng.randrange(1, len(data))
        notes.append("stream cut at %d of %d" % (cut, len(data)))
        return data[:cut]
    if roll < 0.8 and data:
        at = rng.randrange(len(data))
        notes.append("stream byte %d changed" % at)
        return data[:at] + bytes([data[at] ^ (1 << rng.randrange(8))]) + data[at + 1:]
    more = bytes(rng.getrandbits(8) for _ in range(rng.randint(1, 8)))
    notes.append("%d bytes after the stream" % len(more))
    return data + more


def entry_record(rng, name, body, notes):
    """The record of one entry and what was done to it (notes)."""
    how = rng.choice(["auto", "auto", "store", "deflate"])
    data = body if how == "store" else setup_format.raw_deflate(body)
    if how == "auto" and len(data) >= len(body):
        data = body
    deflated = data is not body
    notes.append("deflated" if deflated else "stored")
    crc, usize = zlib.crc32(body), len(body)
    roll = rng.random()
    if deflated and roll < 0.15:
        data = damaged(rng, data, notes)
    elif roll < 0.25:
        crc ^= 1 << rng.randrange(32)
        notes.append("Crc32 wrong")
    elif roll < 0.31:
        usize = max(0, usize + rng.choice([-2, -1, 1, 2, 1000]))
        notes.append("UncompressedSize %d" % usize)
    elif roll < 0.34 and not deflated:
        # Stored bytes that claim to be deflated, or a deflate stream as
        # long as the content it holds.
        usize = len(body) + 1
        notes.append("stored data with UncompressedSize %d" % usize)
    m = method(rng)
    if m != 9:
        notes.append("Method %d" % m)
    signature = setup_format.ENTRY_SIGNATURE
    if rng.random() < 0.04:
        signature = setup_format.ZIP_SIGNATURE
        notes.append("ZIP signature")
    return sf.record(name, body, crc=crc, usize=usize, data=data, method=m, signature=signature)


class Generated:
    """One generated setup file: its bytes and a description of each of its
    records and of what was done to the package, for messages."""

    def __init__(self, seed, index, data, records, package_notes):
        self.seed, self.index, self.data = seed, index, data
        self.records = records  # [(name, notes)]
        self.package_notes = package_notes

    def describe(self):
        parts = ["[%d] %s %s" % (i + 1, re.sub(r"n{10,}", lambda m: "n{%d}" % len(m.group()), repr(name)),
                                  " ".join(notes)) for i, (name, notes) in enumerate(self.records)]
        return "; ".join(parts + self.package_notes)


class Generator:
    """Makes setup files for launcher (the launcher's bytes) with module (the
    installer module's bytes) as the module that runs."""

    def __init__(self, launcher, module):
        self.launcher = launcher
        self.module = module
        self._module_records = {}

    def module_record(self, name, how):
        key = (name, how)
        if key not in self._module_records:
            self._module_records[key] = sf.record(name, self.module, how=how)
        return self._module_records[key]

    def module_entry(self, rng):
        roll = rng.random()
        name = NAME
        if roll < 0.10:
            name = rng.choice([NAME.lower(), NAME.upper(), "./" + NAME, ".\\" + NAME, "/" + NAME,
                               "\\" + NAME, NAME + ".", NAME + " ", "sub/../" + NAME, "sub/" + NAME])
        how = "store" if rng.random() < 0.2 else "deflate"
        notes = ["the module", "deflated" if how == "deflate" else "stored"]
        record = self.module_record(name, how)
        if rng.random() < 0.03:
            # Its Crc32 wrong: deflated, it is skipped; stored, written unchecked.
            head = bytearray(record[:30])
            struct.pack_into("<I", head, 14, struct.unpack_from("<I", head, 14)[0] ^ 0x10)
            record = bytes(head) + record[30:]
            notes.append("Crc32 wrong")
        return name, record, notes

    def make(self, seed, index):
        rng = random.Random("%d:%d" % (seed, index))
        records = []  # [(name, record, notes)]
        names = []
        have_module = rng.random() >= 0.04
        count = rng.randint(1, 6)
        module_at = rng.choice([0, 0, 0, rng.randint(0, count)]) if have_module else -1
        for i in range(count + (1 if have_module else 0)):
            if i == module_at:
                records.append(self.module_entry(rng))
                continue
            name = entry_name(rng, names)
            names.append(name)
            notes = []
            records.append((name, entry_record(rng, name, content(rng), notes), notes))
        if have_module and rng.random() < 0.03:
            # A later entry of the module's name that is no PE file.
            notes = ["no PE file by the module's name"]
            name = rng.choice([NAME, NAME.lower()])
            records.append((name, sf.record(name, b"not a module " * 5), notes))

        body = b"".join(r for _, r, _ in records)
        package_notes = []
        roll = rng.random()
        if roll < 0.05:
            tail = bytes(rng.getrandbits(8) for _ in range(rng.randint(1, 30)))
            package_notes.append("a tail of %d bytes" % len(tail))
            body += tail
        elif roll < 0.08:
            last = records[-1][1]
            cut = rng.randrange(31, len(last)) if len(last) > 31 else 30
            package_notes.append("the last record cut to %d of %d bytes" % (cut, len(last)))
            body = body[:len(body) - len(last) + cut]
        entry_count = len(records)
        roll = rng.random()
        if roll < 0.02:
            entry_count = rng.choice([0, -1, -0x80000000])
            package_notes.append("EntryCount %d" % entry_count)
        elif roll < 0.06:
            entry_count = rng.choice([1, len(records) + 1, 0x7FFFFFFF])
            package_notes.append("EntryCount %d" % entry_count)
        body_crc = None
        if rng.random() < 0.02:
            body_crc = zlib.crc32(body) ^ 0x80
            package_notes.append("the body's CRC-32 wrong")
        data = sf.setup_file(self.launcher, body, entry_count=entry_count, crc=body_crc)
        if rng.random() < 0.02:
            cut = rng.randrange(len(data) - len(body), len(data))
            package_notes.append("the file cut short by %d bytes" % (len(data) - cut))
            data = data[:cut]
        return Generated(seed, index, data, [(n, notes) for n, _, notes in records], package_notes)
