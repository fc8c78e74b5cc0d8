"""Packages that pack never makes, written here by the layout alone
(tests/tool/setup_files.py, docs/format.md), and what the launcher does with
each, entry by entry: the table that holds kzsetup test and kzsetup extract
to the launcher. tests/tool/test_kzsetup.py (group agreement) runs the tool's
half natively; tests/e2e/test_agreement.py runs the same rows through the
real launcher under wine as well and holds the three to each other.

A row is a dict:
  description
  records    [(name, record bytes or None)]: None is the installer module
             that runs, which the caller supplies (body() puts it in)
  files      {name: content} of every file the launcher leaves in its
             extraction directory, with MODULE for the module that runs
  dirs       directories the launcher makes beyond the parents of files
  lost       indexes of the records that the launcher writes nowhere (test
             reports each, extract skips each with one line)
  unchecked  indexes of stored records whose Crc32 is wrong: written all the
             same, reported by test
  same_file  indexes of records whose names are one file on Windows with
             another's, by letter case: test names each, the later replaces
             the earlier, and extract says nothing of them
  notice     whether the launcher shows its incomplete-package notice
             instead of calling the module
  tail       whether the body holds bytes after its last record that the
             walk never reads (test and extract report them on a line of
             their own; nothing is written from them)
"""

import io
import os
import struct
import sys
import zipfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import setup_files as sf  # noqa: E402
import setup_format  # noqa: E402  (tests/python, on the path through setup_files)

# Stands for the module that runs in what a row says the launcher writes.
MODULE = object()

# The longest path the launcher writes: MAX_PATH less its terminator.
MAX_PATH_UNITS = 259

# The length of the extraction directory that pack and test assume when they
# judge a path's length (README, The host tool): the rows' path length
# boundary lies where test can see it when the directory is this long.
TOOL_DIR_UNITS = 61

NAME = "KZInstaller.dll"


def zip_member(name, content):
    """The local header and data of the one member that Python's zipfile
    writes, deflated, for content: a ZIP local file header record as another
    producer would take it from a zip archive."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(zipfile.ZipInfo(name, date_time=(2024, 1, 2, 3, 4, 6)), content,
                   compress_type=zipfile.ZIP_DEFLATED)
    data = out.getvalue()
    sig, _, flags, method, _, _, crc, csize, usize, nlen, xlen = struct.unpack_from("<IHHHHHIIIHH", data, 0)
    assert sig == setup_format.ZIP_SIGNATURE and method == 8 and flags & 8 == 0, "zipfile wrote no plain member"
    assert crc == zlib.crc32(content) and usize == len(content)
    return data[:30 + nlen + xlen + csize]


def named(length):
    """A name of length characters under long/, for the path length rows."""
    return "long/" + "n" * (length - 5)


def rows(dir_units):
    """The table, for an extraction directory whose path is dir_units UTF-16
    units long (the launcher's %TEMP%\\<name>, extract's DIR)."""
    text = b"text that deflates well " * 40
    deflated = setup_format.raw_deflate(text)
    more = text + b"and then some more text that the record does not count " * 8
    longer = setup_format.raw_deflate(more)
    module = (NAME, None)
    fits = named(MAX_PATH_UNITS - dir_units - 1)
    too_long = named(MAX_PATH_UNITS - dir_units)
    other_export = sf.installer_module(export=b"OtherEntryPoint")
    not_pe = b"not a PE file at all " * 8
    a = ("a.txt", sf.record("a.txt", b"a"))
    # Above the 1 MiB that the launcher stages in memory.
    big = text * 1200
    big_random = bytes((i * 7919 + (i >> 9) * 31) & 0xFF for i in range(3 << 19))
    refused = ["q?.txt", "star*.txt", 'say"hi".txt', "l<r.txt", "g>t.txt", "pipe|.txt", "dir?/x.txt"]
    # Pairs by script (Latin Extended-A, Latin-1's \u00ff whose capital is
    # outside it, Armenian as a directory level, Georgian, Cherokee,
    # Glagolitic, fullwidth Latin), each the later spelling second.
    cased = [("\u0100.txt", b"1"), ("\u0101.txt", b"2"), ("\u00ff.txt", b"3"), ("\u0178.txt", b"4"),
             ("\u0531/x.txt", b"x"), ("\u0561/y.txt", b"y"), ("\u10a0.txt", b"5"), ("\u2d00.txt", b"6"),
             ("\u13a0.txt", b"7"), ("\uab70.txt", b"8"), ("\u2c00.txt", b"9"), ("\u2c30.txt", b"10"),
             ("\uff21.txt", b"11"), ("\uff41.txt", b"12")]
    # \u00df has no capital of its own in Windows' table, and \u1e9e is a
    # capital whose small letter \u00df does not take it.
    apart = ["\u00df.txt", "\u1e9e.txt", "SS.txt", "\u00dfx/a.txt", "\u1e9ex/b.txt"]
    devices = ["CONIN$", "CONOUT$", "CLOCK$", "COM0", "LPT0", "conin$.txt", "Clock$.txt", "com0.log", "d/CONOUT$"]

    def row(description, records, files, dirs=(), lost=(), unchecked=(), same_file=(), notice=False, tail=False):
        return dict(description=description, records=records, files=files, dirs=set(dirs), lost=set(lost),
                    unchecked=set(unchecked), same_file=set(same_file), notice=notice, tail=tail)

    return [
        row("a deflated empty entry: the stream 03 00, CompressedSize 2, UncompressedSize 0",
            [module, ("sub/empty.txt", sf.record("sub/empty.txt", b"", data=b"\x03\x00")), a],
            {NAME: MODULE, "sub/empty.txt": b"", "a.txt": b"a"}),
        row("a deflated empty member as Python's zipfile writes it, ZIP signature and Method 8",
            [module, ("zipped/empty.txt", zip_member("zipped/empty.txt", b"")), a],
            {NAME: MODULE, "zipped/empty.txt": b"", "a.txt": b"a"}),
        row("a deflated member as Python's zipfile writes it",
            [module, ("zipped/text.txt", zip_member("zipped/text.txt", text))],
            {NAME: MODULE, "zipped/text.txt": text}),
        row("records with a non-empty Extra, stored and deflated",
            [module, ("x/stored.txt", sf.record("x/stored.txt", b"stored", how="store", extra=b"\x55\xaa" * 6)),
             ("x/deflated.txt", sf.record("x/deflated.txt", text, extra=b"EXTRA" * 9))],
            {NAME: MODULE, "x/stored.txt": b"stored", "x/deflated.txt": text}),
        row("Method 0, 12 and 65535 on deflated and stored records: the sizes decide",
            [module, ("m0.txt", sf.record("m0.txt", text, method=0)),
             ("m12.txt", sf.record("m12.txt", text, method=12)),
             ("m65535.txt", sf.record("m65535.txt", b"stored", how="store", method=0xFFFF))],
            {NAME: MODULE, "m0.txt": text, "m12.txt": text, "m65535.txt": b"stored"}),
        row("entries above 1 MiB: a deflated one whose Crc32 differs, a stored one and a deflated one",
            [module, ("big/bad.bin", sf.record("big/bad.bin", big, how="deflate", crc=5)),
             ("big/stored.bin", sf.record("big/stored.bin", big_random, how="store")),
             ("big/good.bin", sf.record("big/good.bin", big, how="deflate")), a],
            {NAME: MODULE, "big/stored.bin": big_random, "big/good.bin": big, "a.txt": b"a"}, lost=[1]),
        row("a stored entry with a wrong Crc32",
            [module, ("s.txt", sf.record("s.txt", b"stored", how="store", crc=0x5EED))],
            {NAME: MODULE, "s.txt": b"stored"}, unchecked=[1]),
        row("bytes after the last record, fewer than a record header",
            [module, a, ("", b"\x00trailing")],
            {NAME: MODULE, "a.txt": b"a"}, tail=True),
        row("a 30-byte record header after the last record",
            [module, a, ("", struct.pack("<IHHHHHIIIHH", sf.SIGNATURE, 20, 2, 9, 0, 0, 0, 0, 0, 0, 0))],
            {NAME: MODULE, "a.txt": b"a"}, tail=True),
        row("a name with backslashes between its levels",
            [module, ("back\\slash\\name.txt", sf.record("back\\slash\\name.txt", b"backslashed")), a],
            {NAME: MODULE, "back/slash/name.txt": b"backslashed", "a.txt": b"a"}),
        row("directory entries: names ending in /, one with content",
            [module, ("made/", sf.record("made/", b"")), ("deep/er/", sf.record("deep/er/", b"")),
             ("full/", sf.record("full/", b"content for a directory", how="store")), a],
            {NAME: MODULE, "a.txt": b"a"}, dirs=["made", "deep/er", "full"], lost=[3]),
        row("a last level \".\": the directory it stands in is made and no file, its content written nowhere",
            [module, ("e/.", sf.record("e/.", b"dropped", how="store")),
             (".", sf.record(".", b"dropped too", how="store")), a],
            {NAME: MODULE, "a.txt": b"a"}, dirs=["e"], lost=[1, 2]),
        row("an empty name with data",
            [module, ("", sf.record("", b"d" * 20, how="store")), a],
            {NAME: MODULE, "a.txt": b"a"}, lost=[1]),
        row("a deflated stream that ends early",
            [module, ("cut.txt", sf.record("cut.txt", text, data=deflated[:len(deflated) // 2])), a],
            {NAME: MODULE, "a.txt": b"a"}, lost=[1]),
        row("a deflated stream that runs long, Crc32 of the whole: more data than UncompressedSize",
            [module, ("long.txt", sf.record("long.txt", text, data=longer, crc=zlib.crc32(more))), a],
            {NAME: MODULE, "a.txt": b"a"}, lost=[1]),
        row("a deflated stream that runs long, Crc32 of the UncompressedSize bytes it counts",
            [module, ("long.txt", sf.record("long.txt", text, data=longer)), a],
            {NAME: MODULE, "long.txt": text, "a.txt": b"a"}),
        row("a module without the export, and a file",
            [(NAME, sf.record(NAME, other_export)), a],
            {NAME: other_export, "a.txt": b"a"}, notice=True),
        row("a module that is not a PE file, and a file",
            [(NAME, sf.record(NAME, not_pe)), a],
            {NAME: not_pe, "a.txt": b"a"}, notice=True),
        row("names with a character Windows creates no file by, in a file's level and a directory's",
            [module] + [(n, sf.record(n, b"c")) for n in refused] + [a],
            {NAME: MODULE, "a.txt": b"a"}, lost=range(1, len(refused) + 1)),
        row("names whose last level Windows creates no file by: the levels they stand in are made once the "
            "content passes; with such a level above, none",
            [module, ("sub/q?.txt", sf.record("sub/q?.txt", b"q")), ('k/m"n', sf.record('k/m"n', b"m")),
             ("a/d?r/x.txt", sf.record("a/d?r/x.txt", b"x")),
             ("bad/l<r", sf.record("bad/l<r", text, how="deflate", crc=9)), a],
            {NAME: MODULE, "a.txt": b"a"}, dirs=["sub", "k"], lost=range(1, 5)),
        row("names that differ in letter case only: the later replaces the earlier, a level keeps its first spelling",
            [module, ("Case.txt", sf.record("Case.txt", b"first")), ("case.txt", sf.record("case.txt", b"second")),
             ("Dir/x.txt", sf.record("Dir/x.txt", b"x")), ("DIR/y.txt", sf.record("DIR/y.txt", b"y")),
             ("\u00dcber/\u0416.txt", sf.record("\u00dcber/\u0416.txt", b"1")),
             ("\u00fcber/\u0436.txt", sf.record("\u00fcber/\u0436.txt", b"2")), a],
            {NAME: MODULE, "Case.txt": b"second", "Dir/x.txt": b"x", "Dir/y.txt": b"y",
             "\u00dcber/\u0416.txt": b"2", "a.txt": b"a"}, same_file=[1, 2, 5, 6]),
        row("names that differ in letter case only beyond Latin-1, Greek and Cyrillic: one file, and one level",
            [module] + [(n, sf.record(n, c)) for n, c in cased] + [a],
            {NAME: MODULE, "\u0100.txt": b"2", "\u00ff.txt": b"4", "\u0531/x.txt": b"x", "\u0531/y.txt": b"y",
             "\u10a0.txt": b"6", "\u13a0.txt": b"8", "\u2c00.txt": b"10", "\uff21.txt": b"12", "a.txt": b"a"},
            same_file=[1, 2, 3, 4] + list(range(7, 15))),
        row("names that no capital joins: \u00df beside \u1e9e and SS, each its own file",
            [module] + [(n, sf.record(n, n.encode())) for n in apart] + [a],
            dict({NAME: MODULE, "a.txt": b"a"}, **{n: n.encode() for n in apart})),
        row("a later entry of a written file's name, by letter case or a \".\" level, that is skipped: the file stays",
            [module, a, ("A.TXT", sf.record("A.TXT", text, crc=5)), ("b.txt", sf.record("b.txt", b"b")),
             ("./b.txt", sf.record("./b.txt", text, data=deflated[:len(deflated) // 2]))],
            {NAME: MODULE, "a.txt": b"a", "b.txt": b"b"}, lost=[2, 4]),
        row("a file where a later name needs a directory, a directory where a later name's file would be: "
            "the later of each pair is not written",
            [module, ("lib", sf.record("lib", b"1")), ("LIB/x", sf.record("LIB/x", b"2")),
             ("dir/y", sf.record("dir/y", b"3")), ("Dir", sf.record("Dir", b"4")), a],
            {NAME: MODULE, "lib": b"1", "dir/y": b"3", "a.txt": b"a"}, lost=[2, 4]),
        row("reserved device names beyond CON, PRN, AUX, NUL, COM1-9 and LPT1-9, with an extension and as a directory",
            [module] + [(n, sf.record(n, b"dev")) for n in devices] + [a],
            {NAME: MODULE, "a.txt": b"a"}, lost=range(1, len(devices) + 1)),
        row("names with a \".\" level, after either separator and between levels: written without it",
            [module, ("./x.txt", sf.record("./x.txt", b"x")), (".\\y.txt", sf.record(".\\y.txt", b"y")),
             ("a/./b.txt", sf.record("a/./b.txt", b"b")), ("./c/./", sf.record("./c/./", b"")), a],
            {NAME: MODULE, "x.txt": b"x", "y.txt": b"y", "a/b.txt": b"b", "a.txt": b"a"}, dirs=["c"]),
        row("names of \".\" levels alone that end in none: the extraction directory itself, where no file is created",
            [module, (".", sf.record(".", b"dot")), ("./.", sf.record("./.", b"dots", how="store")), a],
            {NAME: MODULE, "a.txt": b"a"}, lost=[1, 2]),
        row("the module named with a \".\" level, ./KZInstaller.dll: the launcher loads it",
            [("./" + NAME, None), a],
            {NAME: MODULE, "a.txt": b"a"}),
        row("one path one unit too long under the extraction directory, one that just fits",
            [module, (too_long, sf.record(too_long, b"l")), (fits, sf.record(fits, b"f")), a],
            {NAME: MODULE, fits: b"f", "a.txt": b"a"}, lost=[1]),
    ]


def body(records, module):
    """The body of a row's records, with module as the module that runs."""
    return b"".join(sf.record(name, module) if data is None else data for name, data in records)


def expected_tree(row, module):
    """{path: content} for files and {path: None} for directories, paths
    with '/', of what the launcher leaves in its extraction directory."""
    out = {}
    for name, content in row["files"].items():
        parts = name.split("/")
        for i in range(1, len(parts)):
            out["/".join(parts[:i])] = None
        out[name] = module if content is MODULE else content
    for d in row["dirs"]:
        parts = d.split("/")
        for i in range(1, len(parts) + 1):
            out["/".join(parts[:i])] = None
    return out


def tree_of(directory):
    """{path: content} and {path: None} for directories below directory,
    relative paths with '/', links not followed."""
    out = {}
    for root, dirs, files in os.walk(directory):
        rel = os.path.relpath(root, directory)
        for d in dirs:
            out[os.path.normpath(os.path.join(rel, d))] = None
        for f in files:
            path = os.path.join(root, f)
            with open(path, "rb") as fh:
                out[os.path.normpath(os.path.join(rel, f))] = fh.read()
    return out


def lines_about(err, row, i):
    """The lines of the tool's stderr that name the row's record i."""
    label = 'entry %d "%s"' % (i + 1, row["records"][i][0])
    return [line for line in err.splitlines() if label in line]


def lines_told(err, row, i):
    """The lines of the tool's stderr about the row's record i itself: those
    that begin with its label, not those about another entry that name it."""
    label = ': entry %d "%s": ' % (i + 1, row["records"][i][0])
    return [line for line in err.splitlines() if label in line]


def entry_label_free(err, row):
    """The lines of stderr that name none of the row's records."""
    labels = ['entry %d "' % (i + 1) for i in range(len(row["records"]))]
    return [line for line in err.splitlines() if not any(label in line for label in labels)]


def check_tool(run, check, row, module, setup_path, directory):
    """kzsetup test and extract on the row's setup file at setup_path,
    extract into directory (which must not exist, and whose path is as long
    as the extraction directory the row was made for), held to the row.
    run(args) gives (exit code, stdout, stderr); check(condition, what) is
    the caller's harness."""
    what = "test of %s" % row["description"]
    rc, _, err = run(["test", setup_path, "-q"])
    reported_entries = row["lost"] | row["unchecked"] | row["same_file"]
    expect_rc = 1 if reported_entries or row["notice"] or row["tail"] else 0
    check(rc == expect_rc, "%s: exit %d, not %d %r" % (what, rc, expect_rc, err))
    for i, (name, _) in enumerate(row["records"]):
        if row["records"][i][1] is not None and name == "" and row["tail"]:
            continue  # the tail is no record: it is reported on its own
        if i in reported_entries:
            check(len(lines_about(err, row, i)) >= 1, "%s: entry %d not reported %r" % (what, i + 1, err))
        elif name != NAME:
            check(len(lines_told(err, row, i)) == 0, "%s: entry %d reported %r" % (what, i + 1, err))
    check(("incomplete-package notice" in err) == row["notice"],
          "%s: the notice %s %r" % (what, "missing" if row["notice"] else "reported", err))
    if row["tail"]:
        check(entry_label_free(err, row) != [], "%s: the body's unread tail not reported %r" % (what, err))

    what = "extract of %s" % row["description"]
    rc, _, err = run(["extract", setup_path, "-d", directory, "-q"])
    check(rc == (1 if row["lost"] or row["tail"] else 0), "%s: exit %d %r" % (what, rc, err))
    if row["tail"]:
        check(entry_label_free(err, row) != [], "%s: the body's unread tail not reported %r" % (what, err))
    got, want = tree_of(directory), expected_tree(row, module)
    check(got == want, "%s: wrote %s, the launcher writes %s" % (what, summary(got), summary(want)))
    for i in range(len(row["records"])):
        if row["tail"] and row["records"][i][0] == "":
            continue
        reported = len(lines_about(err, row, i))
        check(reported == (1 if i in row["lost"] else 0),
              "%s: %d lines on entry %d %r" % (what, reported, i + 1, err))
    return got


def check_records(check, row, document, tree):
    """extract's --json document held to the tree it wrote: one written
    record for each file on disk, by the path the file has there (the
    spelling Windows keeps), and one skipped record for each lost entry
    but those that name a directory, by a last separator or a last level
    "." (their content goes nowhere, a problem of its own)."""
    what = "extract --json of %s" % row["description"]
    if not check(document is not None, "%s: no document" % what):
        return
    prefix = document["directory"]
    paths = [w["path"][len(prefix) + 1:].replace("\\", "/") for w in document["written"]
             if w["path"].startswith(prefix)]
    files = sorted(p for p, c in tree.items() if c is not None)
    check(sorted(paths) == files and len(document["written"]) == len(files) == document["files"],
          "%s: written %s, the directory holds %s" % (what, [w["path"] for w in document["written"]], files))
    skipped = {k["index"] - 1 for k in document["skipped"]}
    names = [name for name, _ in row["records"]]
    lost = {i for i in row["lost"] if names[i] != "" and not names[i].endswith("/") and
            names[i].split("/")[-1] != "."}
    check(skipped == lost, "%s: skipped entries %s, lost %s" % (what, sorted(skipped), sorted(lost)))


def summary(tree):
    """A tree as sorted (path, size or 'dir', CRC-32) for messages."""
    return sorted((p, "dir" if c is None else len(c), None if c is None else "%08x" % zlib.crc32(c))
                  for p, c in tree.items())


def directory_of_length(parent, units):
    """A path below parent that is units characters long, made of ASCII
    levels of at most 100 characters; nothing is made."""
    need = units - len(parent)  # each level takes its length and a separator
    assert need >= 2, "parent %r is too long for an extraction directory of %d units" % (parent, units)
    levels = []
    while need > 0:
        take = min(need - 1, 100)
        if need - 1 - take == 1:  # the next level would be empty
            take -= 1
        levels.append("d" * take)
        need -= take + 1
    path = os.path.join(parent, *levels)
    assert len(path) == units
    return path
