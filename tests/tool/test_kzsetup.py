#!/usr/bin/env python3
"""The host tool on good and bad input, one table of cases per command.

    test_kzsetup.py --kzsetup KZSETUP --work DIR --group GROUP [--launcher EXE]

GROUP is one of pack, list, test, extract, resources, info, usage, signed,
signing, signing_guards, inputs, many_files, agreement, reasons, json. Every row
runs the real kzsetup binary; setup files are built and read back by
setup_files.py, which shares no code with the tool. A failing row prints
its group, its description and what was seen.
"""

import argparse
import itertools
import json
import os
import pty
import random
import resource
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zlib

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agreement  # noqa: E402
import setup_files as sf  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from checks import FAILURES, check  # noqa: E402
import setup_format as layout  # noqa: E402
import certificates  # noqa: E402


class Tool:
    def __init__(self, path, work):
        self.path = path
        self.work = work
        # The environment of its runs (None: this process's).
        self.env = None

    def argv(self, args):
        """The command line that runs the tool with args."""
        return [self.path] + args

    def run(self, args, cwd=None):
        p = subprocess.run(self.argv(args), cwd=cwd or self.work, env=self.env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
        return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode(
            "utf-8", "replace")

    def run_measured(self, args, limit_s=900):
        """Runs to the end; (exit code, stdout, stderr, seconds, peak RSS in
        bytes) of this run alone, from wait4's resource usage. A run still
        going after limit_s is killed (exit code -9), so that a hang shows
        as the row that hung rather than as the whole group's timeout."""
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            start = time.monotonic()
            p = subprocess.Popen([self.path] + args, cwd=self.work, stdin=subprocess.DEVNULL,
                                 stdout=out, stderr=err)
            while True:
                pid, status, usage = os.wait4(p.pid, os.WNOHANG)
                if pid != 0:
                    break
                if time.monotonic() - start > limit_s:
                    p.kill()
                time.sleep(0.05)
            seconds = time.monotonic() - start
            p.returncode = os.waitstatus_to_exitcode(status)
            out.seek(0)
            err.seek(0)
            return (p.returncode, out.read().decode("utf-8", "replace"),
                    err.read().decode("utf-8", "replace"), seconds, usage.ru_maxrss * 1024)

    def run_on_terminal(self, args, cwd=None, stream="stderr"):
        """Runs with stderr (or stdout) on a pseudo-terminal, the other stream
        discarded; returns (exit code, what the terminal showed)."""
        master, slave = pty.openpty()
        on_terminal = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, stream: slave}
        p = subprocess.Popen(self.argv(args), cwd=cwd or self.work, env=self.env, stdin=subprocess.DEVNULL,
                             **on_terminal)
        os.close(slave)
        shown = b""
        while True:
            ready, _, _ = select.select([master], [], [], 60)
            if not ready:
                break
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
        os.close(master)
        return p.wait(timeout=300), shown.decode("utf-8", "replace")


def write(path, content):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "wb") as f:
        f.write(content)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def tree_files(root):
    """{name: bytes} of every file under root, names with slashes."""
    out = {}
    for dirpath, _, names in os.walk(root):
        for n in names:
            p = os.path.join(dirpath, n)
            out[os.path.relpath(p, root).replace(os.sep, "/")] = read(p)
    return out


def typical_tree(root):
    """Subdirectories, empty files, UTF-8 names, one file above 1 MiB, one
    that deflating does not shorten, and the installer module."""
    r = random.Random(7)
    files = {
        "KZInstaller.dll": sf.installer_module(b"module code " * 2000),
        "empty.txt": b"",
        "random.bin": bytes(r.getrandbits(8) for _ in range(5000)),
        "large.dat": b"".join(b"line %07d of the large file\n" % i for i in range(60000)),
        "sub/a.txt": b"a\n" * 100,
        "sub/byte.bin": b"!",  # at level 0 a few bytes outgrow zlib's bound for their stream
        "sub/parts.log": b"".join(b"%08x event %d of the log\n" % (i * 2654435761 % 2**32, i)
                                  for i in range(180000)),
        "sub/deeper/empty": b"",
        "sub/deeper/z.cfg": b"key=value\n" * 30,
        "\u00fcber/na\u00efve \u6587\u4ef6.txt": "gr\u00fc\u00dfe".encode("utf-8") * 50,
    }
    for name, content in files.items():
        write(os.path.join(root, *name.split("/")), content)
    assert len(files["large.dat"]) > 1 << 20
    assert len(files["sub/parts.log"]) > 4 << 20  # deflated in parts
    return files


def one_line_error(err, subject):
    return err.startswith("kzsetup: %s: " % subject) and err.count("\n") == 1


# ---- pack -----------------------------------------------------------------

def group_pack(tool, work, launcher_path):
    launcher = read(launcher_path)
    tree = os.path.join(work, "tree")
    files = typical_tree(tree)
    out = os.path.join(work, "setup.exe")

    # The whole tree: names, contents, stored when deflating does not
    # shorten, TimeDateStamp naming the package, the body's CRC-32.
    rc, _, err = tool.run(["pack", "--launcher", launcher_path, "-o", out, "-C", "tree", "."])
    if check(rc == 0 and err == "", "pack: whole tree: exit %d %r" % (rc, err)):
        s = layout.read_setup_file(read(out))
        check(s["stamp"] == s["package_offset"], "pack: TimeDateStamp names the package")
        check(zlib.crc32(s["body"]) == s["body_crc"], "pack: BodyCrc32")
        check(s["entry_count"] == len(s["records"]) == len(files), "pack: EntryCount")
        got = {r["name"].decode("utf-8"): r for r in s["records"]}
        check(sorted(got) == sorted(files), "pack: names %s" % sorted(got))
        for name, content in files.items():
            r = got.get(name)
            if r is None:
                continue
            check(layout.content_of(r) == content and r["crc"] == zlib.crc32(content),
                  "pack: content and CRC-32 of %s" % name)
            stored = r["csize"] == r["usize"]
            if not stored:
                d = zlib.decompressobj(-15)
                check(d.decompress(r["data"]) == content and d.eof and d.unused_data == b"",
                      "pack: %s is one whole raw deflate stream" % name)
            check(stored == (len(sf.raw_deflate(content)) >= len(content)),
                  "pack: %s stored exactly when deflating does not shorten it" % name)
        check(s["further"] == b"", "pack: nothing after the body")

    # Rows that must succeed: (description, arguments after -o OUT, check of
    # the setup file's bytes).
    further = bytes(range(256)) * 40
    write(os.path.join(work, "further.bin"), further)
    write(os.path.join(work, "lower", "kzinstaller.DLL"), sf.installer_module(b"module"))
    write(os.path.join(work, "nomodule", "readme.txt"), b"no module here")
    write(os.path.join(work, "text", "KZInstaller.dll"), sf.installer_module(b"compressible text " * 5000))

    # An entry read and deflated in parts whose parts together are longer
    # than the content: its content is written over them, and the record
    # after it and the further data follow the stored content directly.
    incompressible = {
        "KZInstaller.dll": sf.installer_module(b"module"),
        "big.bin": random.Random(11).randbytes((5 << 20) + 17),
        "zz.txt": b"after the stored entry\n" * 300,
    }
    for name, content in incompressible.items():
        write(os.path.join(work, "incompressible", name), content)

    def stored_over_parts(s):
        by_name = {r["name"].decode(): r for r in s["records"]}
        return (sorted(by_name) == sorted(incompressible) and
                by_name["big.bin"]["csize"] == by_name["big.bin"]["usize"] and
                by_name["zz.txt"]["csize"] < by_name["zz.txt"]["usize"] and
                all(layout.content_of(r) == incompressible[n] and
                    r["crc"] == zlib.crc32(incompressible[n]) for n, r in by_name.items()) and
                zlib.crc32(s["body"]) == s["body_crc"] and s["further"] == further)

    def stored_everywhere(s):
        return all(r["csize"] == r["usize"] for r in s["records"])

    good = [
        ("further data follows the body", ["--further-data", "further.bin", "-C", "tree", "."],
         lambda s: s["further"] == further),
        ("level 0 stores every entry", ["--level", "0", "-C", "tree", "."], stored_everywhere),
        ("level 1 still decodes", ["--level", "1", "-C", "tree", "."],
         lambda s: all(layout.content_of(r) == files[r["name"].decode()] for r in s["records"])),
        ("--best decodes with zlib", ["--best", "-C", "tree", "."],
         lambda s: all(layout.content_of(r) == files[r["name"].decode()] for r in s["records"])),
        ("one thread", ["-j", "1", "-C", "tree", "."], lambda s: len(s["records"]) == len(files)),
        ("an entry in parts not shortened by deflating is stored",
         ["--further-data", "further.bin", "-C", "incompressible", "."], stored_over_parts),
        ("the same, on one thread",
         ["--further-data", "further.bin", "-j", "1", "-C", "incompressible", "."], stored_over_parts),
        ("module named in another letter case", ["-C", "lower", "."],
         lambda s: [r["name"] for r in s["records"]] == [b"kzinstaller.DLL"]),
        ("no module with --allow-no-module", ["--allow-no-module", "-C", "nomodule", "."],
         lambda s: [r["name"] for r in s["records"]] == [b"readme.txt"]),
    ]
    for description, args, holds in good:
        target = os.path.join(work, "good.exe")
        rc, _, err = tool.run(["pack", "--launcher", launcher_path, "-o", target] + args)
        if check(rc == 0 and err == "", "pack: %s: exit %d %r" % (description, rc, err)):
            check(holds(layout.read_setup_file(read(target))), "pack: %s: setup file" % description)

    # Deterministic: the same input gives the same bytes, with any number of
    # threads and whatever the files' times.
    first = os.path.join(work, "first.exe")
    second = os.path.join(work, "second.exe")
    tool.run(["pack", "--launcher", launcher_path, "-o", first, "-j", "1", "-C", "tree", "."])
    for dirpath, _, names in os.walk(tree):
        for n in names:
            os.utime(os.path.join(dirpath, n), (1000000000, 1000000000))
    tool.run(["pack", "--launcher", launcher_path, "-o", second, "-j", "16", "-C", "tree", "."])
    check(read(first) == read(second), "pack: same bytes with 1 and 16 threads")

    # --best is smaller than zlib -9 on compressible content.
    default_out = os.path.join(work, "text9.exe")
    best_out = os.path.join(work, "textbest.exe")
    tool.run(["pack", "--launcher", launcher_path, "-o", default_out, "-C", "text", "."])
    tool.run(["pack", "--launcher", launcher_path, "-o", best_out, "--best", "-C", "text", "."])
    d9 = layout.read_setup_file(read(default_out))["records"][0]
    db = layout.read_setup_file(read(best_out))["records"][0]
    check(db["csize"] < d9["csize"], "pack: --best %d bytes against zlib -9 %d" % (
        db["csize"], d9["csize"]))

    # A launcher that is signed: its certificate table and the entry that
    # names it are left out, with a note; the rest is as from the bare one.
    signed = bytearray(launcher)
    image_end, _, security_at = sf.pe_fields(launcher)
    table = b"\x00\x02\x02\x00" + b"certificate bytes"
    table += b"\0" * (-len(table) % 8)
    struct.pack_into("<II", signed, security_at, len(launcher), len(table))
    signed_path = os.path.join(work, "signed_launcher.exe")
    write(signed_path, bytes(signed) + table)
    from_signed = os.path.join(work, "from_signed.exe")
    rc, _, err = tool.run(["pack", "--launcher", signed_path, "-o", from_signed, "-C", "tree",
                           "."])
    check(rc == 0 and one_line_error(err, signed_path) and "sign" in err,
          "pack: signed launcher: exit %d, note %r" % (rc, err))
    if rc == 0:
        check(read(from_signed) == read(first), "pack: signed launcher gives the bare one's bytes")

    # Refusals: (description, arguments, the file the message names, a word
    # of the reason). Each leaves an existing output as it was and no
    # temporary file.
    odd = os.path.join(work, "odd")

    def case(tree_name, files_to_make):
        root = os.path.join(odd, tree_name)
        for name, content in files_to_make.items():
            write(os.path.join(root, name), content)
        write(os.path.join(root, "KZInstaller.dll"), sf.installer_module())
        return os.path.join("odd", tree_name)

    long_name = "n" * 200 + ".txt"
    huge = os.path.join(work, "huge")
    os.makedirs(huge, exist_ok=True)
    with open(os.path.join(huge, "2gib.bin"), "wb") as f:
        f.truncate(1 << 31)
    # Each below the largest entry the launcher stages, together above 2 GiB.
    for n in ("a.bin", "b.bin", "c.bin", "d.bin"):
        with open(os.path.join(huge, n), "wb") as f:
            f.truncate(512 << 20)  # each the largest entry the launcher stages
    with open(os.path.join(work, "2gib_further.bin"), "wb") as f:
        f.truncate(1 << 31)
    write(os.path.join(huge, "KZInstaller.dll"), sf.installer_module())
    write(os.path.join(work, "not_pe.exe"), b"plain text, not an image\n" * 20)
    os.makedirs(os.path.join(work, "sub_module", "sub"), exist_ok=True)
    write(os.path.join(work, "sub_module", "sub", "KZInstaller.dll"), sf.installer_module())

    refusals = [
        ("device name", ["-C", case("device", {"CON.txt": b"c"}), "."],
         os.path.join("odd", "device", "CON.txt"), "device"),
        ("device name in a directory", ["-C", case("device2", {"lpt1/x": b"c"}), "."],
         os.path.join("odd", "device2", "lpt1", "x"), "device"),
        ("trailing dot", ["-C", case("dot", {"name.": b"c"}), "."],
         os.path.join("odd", "dot", "name."), "dot"),
        ("trailing blank", ["-C", case("blank", {"dir /x": b"c"}), "."],
         os.path.join("odd", "blank", "dir ", "x"), "blank"),
        ("colon", ["-C", case("colon", {"a:b": b"c"}), "."],
         os.path.join("odd", "colon", "a:b"), "':'"),
        ("control character", ["-C", case("control", {"a\x01b": b"c"}), "."],
         os.path.join("odd", "control", "a\x01b"), "control"),
        ("wildcard", ["-C", case("wildcard", {"what?.txt": b"c"}), "."],
         os.path.join("odd", "wildcard", "what?.txt"), "?"),
        ("backslash", ["-C", case("backslash", {"a\\b": b"c"}), "."],
         os.path.join("odd", "backslash", "a\\b"), "backslash"),
        ("name too long for an extraction directory", ["-C", case("long", {long_name: b"c"}),
                                                        "."],
         os.path.join("odd", "long", long_name), "259"),
        ("name given twice", ["-C", "tree", "empty.txt", "./empty.txt"],
         os.path.join("tree", "empty.txt"), "more than once"),
        ("names differing in letter case", ["-C", case("case", {"Read.me": b"1", "READ.ME": b"2"}),
                                            "."],
         os.path.join("odd", "case", "Read.me"), "same file"),
        ("a file that another name needs as a directory",
         ["-C", case("filedir", {"Lib": b"1", "lib/x.dll": b"2"}), "."],
         os.path.join("odd", "filedir", "lib", "x.dll"), "directory"),
        ("parent level", ["-C", "tree", "sub/../empty.txt"], "sub/../empty.txt", ".."),
        ("absolute path", ["-C", "tree", os.path.join(tree, "empty.txt")],
         os.path.join(tree, "empty.txt"), "absolute"),
        ("entry of 2 GiB", ["-C", "huge", "2gib.bin", "KZInstaller.dll"],
         os.path.join("huge", "2gib.bin"), "2^31"),
        ("setup file of 2 GiB by its entries", ["--level", "0", "-C", "huge", "a.bin", "b.bin", "c.bin",
                                                "d.bin", "KZInstaller.dll"],
         None, "2 GiB"),
        ("setup file of 2 GiB by its further data", ["--further-data", "2gib_further.bin",
                                                     "-C", "tree", "."],
         None, "2 GiB"),
        ("no module", ["-C", "nomodule", "."], os.path.join("nomodule", "KZInstaller.dll"),
         "--allow-no-module"),
        ("module only in a subdirectory", ["-C", "sub_module", "."],
         os.path.join("sub_module", "KZInstaller.dll"), "top level"),
        ("missing file", ["-C", "tree", "nothing.txt"], os.path.join("tree", "nothing.txt"),
         "No such file"),
        ("missing further data", ["--further-data", "absent.bin", "-C", "tree", "."],
         "absent.bin", ""),
        ("launcher not a PE image", ["--launcher-override", "not_pe.exe", "-C", "tree", "."],
         "not_pe.exe", "PE"),
    ]
    if os.name == "posix":
        os.makedirs(os.path.join(odd, "badutf8"), exist_ok=True)
        write(os.path.join(odd, "badutf8").encode() + b"/\xff.txt", b"c")
        write(os.path.join(odd, "badutf8", "KZInstaller.dll"), sf.installer_module())
        refusals.append(("name not UTF-8", ["-C", os.path.join("odd", "badutf8"), "."],
                         None, "UTF-8"))
    target = os.path.join(work, "old.exe")
    for description, args, subject, word in refusals:
        write(target, b"old")
        chosen = launcher_path
        if "--launcher-override" in args:
            i = args.index("--launcher-override")
            chosen = args[i + 1]
            args = args[:i] + args[i + 2:]
        rc, _, err = tool.run(["pack", "--launcher", chosen, "-o", target] + args)
        check(rc == 1, "pack refuses %s: exit %d %r" % (description, rc, err))
        if subject is not None:
            check(one_line_error(err, subject), "pack refuses %s: message %r" % (description, err))
        else:
            check(err.startswith("kzsetup: ") and err.count("\n") == 1,
                  "pack refuses %s: message %r" % (description, err))
        check(word in err, "pack refuses %s: %r says %r" % (description, err, word))
        check(read(target) == b"old", "pack refuses %s: old output kept" % description)
        left = [n for n in os.listdir(work) if n.startswith("old.exe.")]
        check(left == [], "pack refuses %s: temporary files left %s" % (description, left))
    shutil.rmtree(huge)
    os.remove(os.path.join(work, "2gib_further.bin"))

    # The progress line: shown on a terminal, not with --quiet, and the
    # output is the same either way.
    on_terminal = os.path.join(work, "terminal.exe")
    rc, shown = tool.run_on_terminal(["pack", "--launcher", launcher_path, "-o", on_terminal,
                                      "-C", "tree", "."])
    check(rc == 0 and "packing" in shown and " of " in shown and "MB" in shown,
          "pack on a terminal: exit %d, shown %r" % (rc, shown))
    check(rc == 0 and read(on_terminal) == read(first), "pack on a terminal: same bytes")
    rc, shown = tool.run_on_terminal(["pack", "--launcher", launcher_path, "-o", on_terminal,
                                      "--quiet", "-C", "tree", "."])
    check(rc == 0 and shown == "", "pack --quiet on a terminal: exit %d, shown %r" % (rc, shown))


# ---- damaged setup files, for list and test --------------------------------

def packed(tool, work, launcher_path):
    """A setup file of the typical tree, packed by the tool."""
    tree = os.path.join(work, "tree")
    if not os.path.isdir(tree):
        typical_tree(tree)
    out = os.path.join(work, "setup.exe")
    rc, _, err = tool.run(["pack", "--launcher", launcher_path, "-o", out, "-C", "tree", "."])
    assert rc == 0, err
    return out, read(out)


def damaged_files(good):
    """(description, bytes, a word of the expected reason) of broken setup files."""
    s = layout.read_setup_file(good)
    body_at = s["package_offset"] + 16
    second = s["records"][1]["offset"]
    deflated = next(r for r in s["records"] if r["csize"] != r["usize"])

    def flip(at, bit=0x10):
        b = bytearray(good)
        b[at] ^= bit
        return bytes(b)

    def last_section_pointer(value):
        b = bytearray(good)
        lfanew = struct.unpack_from("<I", b, 60)[0]
        sections = struct.unpack_from("<H", b, lfanew + 6)[0]
        struct.pack_into("<I", b, lfanew + 248 + 40 * (sections - 1) + 20, value)
        return bytes(b)

    return [
        ("empty file", b"", "empty"),
        ("cut inside the image", good[:s["package_offset"] - 100], "image end"),
        ("cut at the image end", good[:s["package_offset"]], "image end"),
        ("cut inside the PackageHeader", good[:s["package_offset"] + 9], "cut off"),
        ("cut inside the first record", good[:body_at + 20], "cut off"),
        ("cut inside the body", good[:body_at + s["body_length"] // 2], "cut off"),
        ("cut one byte short", good[:-1], "cut off"),
        ("image end offset far past the end of the file", last_section_pointer(0x7FFFFF00), "image end"),
        ("bit flipped in the magic", flip(s["package_offset"] + 1), "magic"),
        ("bit flipped in entry data", flip(body_at + deflated["offset"] + 30 +
                                           len(deflated["name"]) + 5), "CRC-32"),
        ("bit flipped in a signature", flip(body_at + second), "signature"),
        ("bit flipped in a size", flip(body_at + second + 21, 0x40), "CRC-32"),
        ("bit flipped in BodyCrc32", flip(s["package_offset"] + 13), "CRC-32"),
        ("EntryCount 0", good[:s["package_offset"] + 4] + b"\0\0\0\0" +
         good[s["package_offset"] + 8:], "EntryCount"),
    ]


def crashed(rc):
    return rc < 0 or rc > 2


def group_list(tool, work, launcher_path):
    path, good = packed(tool, work, launcher_path)
    s = layout.read_setup_file(good)

    rc, out, err = tool.run(["list", path])
    check(rc == 0 and err == "", "list: good file: exit %d %r" % (rc, err))
    for r in s["records"]:
        name = r["name"].decode("utf-8")
        line = next((l for l in out.splitlines() if l.endswith("  " + name)), None)
        if check(line is not None, "list: a line for %s" % name):
            fields = line.split()
            # The share saved, rounded down as unzip -l shows it (the module
            # saves 99.7 %: "99%", never "100%").
            saved = (r["usize"] - r["csize"]) * 100 // r["usize"] if r["usize"] else 0
            check(fields[0] == str(r["usize"]) and fields[1] == str(r["csize"]) and
                  fields[2] == ("Stored" if r["csize"] == r["usize"] else "Deflated") and
                  fields[3] == "%d%%" % saved and
                  fields[4] == "%08x" % r["crc"], "list: line for %s: %r" % (name, line))

    rc, out, err = tool.run(["list", "--json", path])
    try:
        listing = json.loads(out)
    except ValueError as e:
        listing = None
        check(False, "list --json: does not parse: %s %r" % (e, out[:200]))
    if listing is not None:
        check(rc == 0 and listing["problems"] == [], "list --json: exit %d %r" % (rc, err))
        check(listing["package_offset"] == s["package_offset"] and
              listing["body_length"] == s["body_length"] and
              listing["entry_count"] == s["entry_count"], "list --json: package fields")
        want = [(r["name"].decode(), r["usize"], r["csize"], "%08x" % r["crc"],
                 "stored" if r["csize"] == r["usize"] else "deflated") for r in s["records"]]
        got = [(e["name"], e["size"], e["compressed_size"], e["crc32"], e["method"])
               for e in listing["entries"]]
        check(got == want, "list --json: entries %s" % got)

    # list reads the headers and the records, never the body for its CRC-32
    # (test does): a bit flipped in entry data or in BodyCrc32 lists as a
    # whole file (None), and a size flipped shows as the walk's end.
    seen_by_list = {"bit flipped in entry data": None, "bit flipped in BodyCrc32": None,
                    "bit flipped in a size": "a record longer than"}
    damaged = os.path.join(work, "damaged.exe")
    for description, data, word in damaged_files(good):
        write(damaged, data)
        word = seen_by_list.get(description, word)
        for command in (["list"], ["list", "--json"]):
            rc, out, err = tool.run(command + [damaged])
            what = "%s of a file with %s" % (" ".join(command), description)
            if word is None:
                listed = json.loads(out)["entries"] if command[-1] == "--json" else [
                    l for l in out.splitlines() if l.endswith(tuple("  " + r["name"].decode()
                                                                    for r in s["records"]))]
                check(rc == 0 and err == "" and len(listed) == len(s["records"]),
                      "%s: exit %d %r, %d of %d records listed" % (what, rc, err, len(listed),
                                                                   len(s["records"])))
                continue
            check(rc == 1 and not crashed(rc), "%s: exit %d" % (what, rc))
            lines = err.splitlines()
            check(lines and all(l.startswith("kzsetup: %s: " % damaged) for l in lines) and
                  word in err, "%s: message %r (wanted %r)" % (what, err, word))
            if command[-1] == "--json":
                try:
                    document = json.loads(out)
                    check(document["problems"] != [] or document["error"] is not None,
                          "%s: problems or the error listed" % what)
                except ValueError:
                    check(False, "%s: does not parse %r" % (what, out[:200]))

    for description, target, word in [("missing file", "absent.exe", "No such file"),
                                      ("directory", work, "directory"),
                                      ("bare launcher", launcher_path, "no package")]:
        rc, _, err = tool.run(["list", target])
        check(rc == 1 and one_line_error(err, target) and word in err,
              "list of a %s: exit %d %r" % (description, rc, err))

    # Every length of a small setup file: never a crash, exit 0 only when whole.
    small_tree = os.path.join(work, "small")
    write(os.path.join(small_tree, "KZInstaller.dll"), sf.installer_module(b"m" * 300))
    write(os.path.join(small_tree, "b.txt"), b"bee " * 50)
    small = os.path.join(work, "small.exe")
    tool.run(["pack", "--launcher", launcher_path, "-o", small, "-C", "small", "."])
    data = read(small)
    start = sf.pe_fields(data)[0] - 40
    bad = []
    for length in range(max(0, start), len(data) + 1):
        write(damaged, data[:length])
        for command in ("list", "test"):
            rc, _, err = tool.run([command, damaged])
            if crashed(rc) or (rc == 0) != (length == len(data)) or (rc == 1 and not err):
                bad.append((command, length, rc, err))
    check(bad == [], "list and test of every cut of a small setup file: %s" % bad[:5])


# ---- test -------------------------------------------------------------------

def group_test(tool, work, launcher_path):
    path, good = packed(tool, work, launcher_path)
    rc, out, err = tool.run(["test", path])
    check(rc == 0 and err == "" and "No problems" in out, "test: good file: %d %r" % (rc, err))
    lines = out.splitlines()[:-1]
    warnings = [l for l in lines if l.startswith("warning: ")]
    check(all(l.startswith("    OK  ") for l in lines if l not in warnings), "test: OK lines %r" % out)
    check(warnings == ['warning: entry 1 "KZInstaller.dll": a PE image without a certificate table '
                       '(not signed)', "warning: the setup file has no certificate table (not signed)"],
          "test: the unsigned module and setup file are warned about: %r" % warnings)

    launcher = read(launcher_path)
    module = sf.record("KZInstaller.dll", sf.installer_module(b"module " * 100))
    text = b"text that deflates well " * 40
    rows = [
        # (description, body or whole setup file, words the stderr must hold)
        ("good crafted package", [module, sf.record("a.txt", text)], []),
        ("ZIP signature accepted", [module, sf.record("a.txt", text, signature=layout.ZIP_SIGNATURE)],
         []),
        ("no module", [sf.record("a.txt", text)], ["KZInstaller.dll"]),
        ("module in a subdirectory only", [sf.record("sub/KZInstaller.dll", sf.installer_module())],
         ["KZInstaller.dll"]),
        ("module failing its CRC-32", [sf.record("KZInstaller.dll", text, how="deflate", crc=1),
                                       sf.record("a.txt", b"a")],
         ['entry 1 "KZInstaller.dll"', "CRC-32", "KZInstaller.dll at the top level"]),
        ("parent level", [module, sf.record("../evil.txt", b"x")], ['entry 2 "../evil.txt"', ".."]),
        ("device name", [module, sf.record("aux.log", b"x")], ["device"]),
        ("colon", [module, sf.record("C:/x", b"x")], ["':'"]),
        ("control character", [module, sf.record("a\tb", b"x")], ["control"]),
        ("trailing dot", [module, sf.record("x./y", b"x")], ["dot"]),
        ("character Windows forbids", [module, sf.record("a|b.txt", b"x")], ['"a|b.txt"', "|"]),
        ("name not UTF-8", [module, sf.record(b"\xc3(.txt", b"x")], ["UTF-8", "\\xC3"]),
        ("overlong UTF-8 slash", [module, sf.record(b"a\xc0\xafb", b"x")], ["UTF-8"]),
        ("UTF-8 surrogate", [module, sf.record(b"a\xed\xa0\x80", b"x")], ["UTF-8"]),
        ("UTF-8 above U+10FFFF", [module, sf.record(b"a\xf4\x90\x80\x80", b"x")], ["UTF-8"]),
        ("UTF-8 cut short", [module, sf.record(b"a\xe6\x96", b"x")], ["UTF-8"]),
        ("four-byte UTF-8 accepted", [module, sf.record("emoji \U0001F600.txt", b"x")], []),
        ("names differing in Latin-1 case", [module, sf.record("\u00dcber.txt", b"1"),
                                             sf.record("\u00fcber.txt", b"2")], ["same file"]),
        ("names differing in Cyrillic case", [module, sf.record("\u0416.txt", b"1"),
                                              sf.record("\u0436.txt", b"2")], ["same file"]),
        ("names differing in Greek case", [module, sf.record("\u03a9.txt", b"1"),
                                           sf.record("\u03c9.txt", b"2")], ["same file"]),
        ("NUL in a name", [module, sf.record(b"a\0b", b"x")], ["NUL"]),
        ("name too long", [module, sf.record("d/" * 100 + "f", b"x")], ["259"]),
        ("deflated entry with a wrong CRC-32",
         [module, sf.record("a.txt", text, how="deflate", crc=0x1234)], ["CRC-32", "00001234"]),
        ("deflated entry that does not decode",
         [module, sf.record("a.txt", text, data=b"\xff" * 20)], ["decode"]),
        ("deflated data shorter than the stream needs",
         [module, sf.record("a.txt", text, data=sf.raw_deflate(text)[:-4])], ["decode"]),
        ("stored entry with a wrong CRC-32", [module, sf.record("a.txt", b"abc", how="store",
                                                                crc=7)], ["stored", "unchecked"]),
        ("entry of 2^31 bytes", [module, sf.record("big.bin", b"x" * 40, how="deflate",
                                                   usize=1 << 31)], ["2^31"]),
        ("names one file on Windows", [module, sf.record("Read.me", b"1"),
                                       sf.record("sub/../READ.ME", b"2")],
         [".."]),
        ("names differing in case", [module, sf.record("Read.me", b"1"),
                                     sf.record("READ.ME", b"2")], ["same file", "later"]),
        ("file needed as a directory", [module, sf.record("lib", b"1"),
                                        sf.record("lib/x", b"2")], ["directory"]),
        ("unknown signature ends the walk", [module, sf.record("a.txt", b"a", signature=0x12345678),
                                             sf.record("b.txt", b"b")], ["signature"]),
        ("record longer than the body", [module, sf.record("a.txt", b"a" * 100)[:-10]],
         ["longer"]),
        ("30 bytes left over", [module, b"\0" * 30], ["never read"]),
        ("EntryCount negative", ("count", -1, [module]), ["EntryCount"]),
    ]
    target = os.path.join(work, "crafted.exe")
    for description, body, words in rows:
        count = None
        if isinstance(body, tuple):
            _, count, body = body
        data = sf.setup_file(launcher, b"".join(body), entry_count=count or len(body))
        write(target, data)
        rc, out, err = tool.run(["test", target])
        what = "test of a package with %s" % description
        if not words:
            check(rc == 0 and err == "", "%s: exit %d %r" % (what, rc, err))
            continue
        check(rc == 1, "%s: exit %d %r" % (what, rc, err))
        lines = err.splitlines()
        check(lines != [] and all(l.startswith("kzsetup: %s: " % target) for l in lines),
              "%s: one line per problem %r" % (what, err))
        for word in words:
            check(word in err, "%s: %r lacks %r" % (what, err, word))
        check("problem" in out.splitlines()[-1] if out else False,
              "%s: summary %r" % (what, out))

    damaged = os.path.join(work, "damaged.exe")
    for description, data, word in damaged_files(good):
        write(damaged, data)
        rc, out, err = tool.run(["test", damaged])
        check(rc == 1 and word in err and all(
            l.startswith("kzsetup: %s: " % damaged) for l in err.splitlines()),
              "test of a file with %s: exit %d %r" % (description, rc, err))


# ---- extract ----------------------------------------------------------------

def group_extract(tool, work, launcher_path):
    path, good = packed(tool, work, launcher_path)
    files = tree_files(os.path.join(work, "tree"))
    launcher = read(launcher_path)

    out_dir = os.path.join(work, "out")
    rc, out, err = tool.run(["extract", path, "-d", "out"])
    check(rc == 0 and err == "", "extract: exit %d %r" % (rc, err))
    check(tree_files(out_dir) == files, "extract: tree byte-identical to what was packed")
    check(os.path.isdir(os.path.join(out_dir, "sub", "deeper")), "extract: subdirectories")

    # Existing files: refused without --overwrite (nothing written), replaced with it.
    write(os.path.join(out_dir, "sub", "a.txt"), b"changed by the user")
    os.remove(os.path.join(out_dir, "empty.txt"))
    rc, _, err = tool.run(["extract", path, "-d", "out"])
    check(rc == 1 and os.path.join(out_dir, "sub", "a.txt") in err and "--overwrite" in err,
          "extract over existing files: exit %d %r" % (rc, err))
    check(read(os.path.join(out_dir, "sub", "a.txt")) == b"changed by the user",
          "extract over existing files: kept")
    check(not os.path.exists(os.path.join(out_dir, "empty.txt")),
          "extract over existing files: nothing written")
    rc, _, err = tool.run(["extract", path, "-d", "out", "--overwrite"])
    check(rc == 0 and tree_files(out_dir) == files,
          "extract --overwrite: exit %d %r, tree restored" % (rc, err))

    # Rows: (description, setup file bytes, directory, exit code, words in
    # stderr, files expected afterwards or None for no directory at all).
    module = ("KZInstaller.dll", sf.installer_module(b"module " * 100))
    long_dir = os.path.join(work, "l" * 100, "m" * 100, "n" * 60)
    # 242 characters: the module's name fits beneath it, a name of 20 does not.
    fits_dir = os.path.join(work, "p" * 100, "q" * (242 - len(work) - 102))
    rows = [
        ("a damaged body", good[:-1], "damaged", 1, ["nothing extracted"], None),
        ("a directory too long for the walk", good, long_dir, 1, ["258"], None),
        ("a name too long under the directory",
         sf.setup_file(launcher, sf.record(*module) + sf.record("abcdefghijklmnop.txt", b"x")),
         fits_dir, 1, ["259", "abcdefghijklmnop", "skipped"], {module[0]: module[1]}),
        ("a refused name among good ones",
         sf.setup_file(launcher, sf.record(*module) + sf.record("../up.txt", b"x") +
                       sf.record("ok.txt", b"ok")),
         "refused", 1, ["skipped", "../up.txt"], {module[0]: module[1], "ok.txt": b"ok"}),
        ("an entry failing its CRC-32",
         sf.setup_file(launcher, sf.record(*module) +
                       sf.record("bad.txt", b"bad " * 50, how="deflate", crc=5) +
                       sf.record("ok.txt", b"ok")),
         "crc", 1, ['"bad.txt"', "not extracted"], {module[0]: module[1], "ok.txt": b"ok"}),
        ("a walk that ends early",
         sf.setup_file(launcher, sf.record(*module) + b"\x01" * 40 + sf.record("late.txt", b"l")),
         "early", 1, ["signature"], {module[0]: module[1]}),
        ("duplicate names: the later wins",
         sf.setup_file(launcher, sf.record(*module) + sf.record("d.txt", b"first") +
                       sf.record("d.txt", b"second")),
         "dup", 0, [], {module[0]: module[1], "d.txt": b"second"}),
        ("a directory entry", sf.setup_file(launcher, sf.record(*module) + sf.record("dir/")),
         "direntry", 0, [], {module[0]: module[1]}),
        ("a file whose name an earlier entry made a directory",
         sf.setup_file(launcher, sf.record(*module) + sf.record("d/f", b"inside") +
                       sf.record("d", b"collides")),
         "collide", 1, ['entry 3 "d": not extracted', "could not be created"],
         {module[0]: module[1], "d/f": b"inside"}),
        ("a deflated entry claiming 64 MiB that its data does not give",
         sf.setup_file(launcher, sf.record(*module) +
                       sf.record("claims.bin", b"short " * 100, how="deflate", usize=64 << 20) +
                       sf.record("ok.txt", b"ok")),
         "claims", 1, ['entry 2 "claims.bin": not extracted', "does not decode"],
         {module[0]: module[1], "ok.txt": b"ok"}),
    ]
    # Above 1 MiB a deflated entry is decoded straight into its file: one
    # whose check fails leaves no file and no temporary name behind.
    large = random.Random(28).randbytes(1 << 19) * 5
    bad_large = sf.setup_file(launcher, sf.record(*module) +
                              sf.record("big.bin", large, how="deflate", crc=5) +
                              sf.record("ok.txt", b"ok"))
    rows += [
        ("a large deflated entry failing its CRC-32", bad_large, "crc-large", 1,
         ['entry 2 "big.bin": not extracted', "CRC-32"], {module[0]: module[1], "ok.txt": b"ok"}),
        ("a large deflated entry decoding to less than its size",
         sf.setup_file(launcher, sf.record(*module) +
                       sf.record("big.bin", large, how="deflate", usize=len(large) + 1) +
                       sf.record("ok.txt", b"ok")),
         "short-large", 1, ['entry 2 "big.bin": not extracted', "does not decode"],
         {module[0]: module[1], "ok.txt": b"ok"}),
        ("a large deflated entry in a new directory",
         sf.setup_file(launcher, sf.record(*module) + sf.record("new/deep/big.bin", large, how="deflate")),
         "large", 0, [], {module[0]: module[1], "new/deep/big.bin": large}),
        ("a large stored entry, and a later one of the same name",
         sf.setup_file(launcher, sf.record(*module) + sf.record("s.bin", large, how="store") +
                       sf.record("t.bin", large[1:], how="store") +
                       sf.record("s.bin", large[2:], how="deflate")),
         "stored-large", 0, [], {module[0]: module[1], "s.bin": large[2:], "t.bin": large[1:]}),
    ]
    crafted = os.path.join(work, "crafted.exe")
    for description, data, directory, code, words, expected in rows:
        write(crafted, data)
        target = os.path.join(work, directory)
        rc, _, err = tool.run(["extract", crafted, "-d", directory])
        what = "extract of %s" % description
        check(rc == code, "%s: exit %d %r" % (what, rc, err))
        for word in words:
            check(word in err, "%s: %r lacks %r" % (what, err, word))
        if expected is None:
            check(not os.path.exists(target), "%s: directory made" % what)
        else:
            check(tree_files(target) == expected, "%s: files %s" % (what, sorted(tree_files(target))))
    check(os.path.isdir(os.path.join(work, "direntry", "dir")), "extract: directory entry made")

    # --overwrite: a large entry that fails its check leaves the file its
    # name held as it was.
    write(crafted, bad_large)
    write(os.path.join(work, "kept", "big.bin"), b"the user's file")
    rc, _, err = tool.run(["extract", crafted, "-d", "kept", "--overwrite"])
    check(rc == 1 and tree_files(os.path.join(work, "kept")) ==
          {module[0]: module[1], "ok.txt": b"ok", "big.bin": b"the user's file"},
          "extract --overwrite of a large entry failing its CRC-32: exit %d %r, files %s" % (
              rc, err, sorted(tree_files(os.path.join(work, "kept")))))

    hostile_directory_rows(tool, work, launcher)

    write(os.path.join(work, "a_file"), b"x")
    rc, _, err = tool.run(["extract", path, "-d", "a_file"])
    check(rc == 1 and one_line_error(err, "a_file"), "extract into a file: %d %r" % (rc, err))

    # The progress line on a terminal; the files are the same.
    rc, shown = tool.run_on_terminal(["extract", path, "-d", "terminal_out"])
    check(rc == 0 and "extracting" in shown and "MB" in shown,
          "extract on a terminal: exit %d, shown %r" % (rc, shown))
    check(tree_files(os.path.join(work, "terminal_out")) == files,
          "extract on a terminal: same files")
    rc, shown = tool.run_on_terminal(["extract", path, "-d", "quiet_out", "-q"])
    check(rc == 0 and shown == "", "extract -q on a terminal: %d %r" % (rc, shown))


def hostile_directory_rows(tool, work, launcher):
    """What the directory holds before extract never takes a write outside
    it: a link inside it is reported and not followed, --overwrite replaces
    a name (a symbolic or hard link included) instead of writing through
    it, a name it holds in other letter case is that name, as on Windows, and
    a path that is not UTF-8 is refused."""
    module = ("KZInstaller.dll", sf.installer_module(b"module " * 100))
    entry = b"the entry's own content\n"
    outside_text = b"outside, not to be touched\n"

    def package(*entries):
        return sf.setup_file(launcher, b"".join(sf.record(*e) for e in (module,) + entries))

    def link_to_directory(target, outside):
        os.symlink(outside, os.path.join(target, "link"))

    def link_to_file(target, outside):
        # The target has the entry's size: a size check cannot tell them apart.
        write(os.path.join(outside, "cfg.txt"), b"x" * len(entry))
        os.symlink(os.path.join(outside, "cfg.txt"), os.path.join(target, "cfg.txt"))

    def hard_link(target, outside):
        write(os.path.join(outside, "hl.txt"), outside_text)
        os.link(os.path.join(outside, "hl.txt"), os.path.join(target, "hl.txt"))

    def file_in_the_way(target, outside):
        write(os.path.join(target, "sub"), b"a file named sub\n")

    def is_file(path, content):
        return not os.path.islink(path) and os.path.isfile(path) and read(path) == content

    def other_case(target, outside):
        # Names as Windows compares them: the same as the entries' but for case.
        write(os.path.join(target, "Read.me"), b"old")
        os.makedirs(os.path.join(target, "Docs"))

    rows = [
        # (description, entries, preparation, --overwrite, exit code, words in
        # stderr, what must hold afterwards: (target, outside) -> [(ok, what)])
        ("a link to a directory outside", [("link/pwned.txt", entry), ("link/newdir/x.txt", entry),
                                           ("ok.txt", entry)],
         link_to_directory, False, 1,
         ["/link: a symbolic link", '"link/pwned.txt" needs a directory', "skipped"],
         lambda t, o: [(os.listdir(o) == ["keep.txt"], "outside holds %s" % os.listdir(o)),
                       (os.path.islink(os.path.join(t, "link")), "the link stays"),
                       (is_file(os.path.join(t, "ok.txt"), entry), "the other entry written")]),
        ("a link to a directory outside, with --overwrite", [("link/pwned.txt", entry),
                                                             ("ok.txt", entry)],
         link_to_directory, True, 1, ["/link: a symbolic link", "skipped"],
         lambda t, o: [(os.listdir(o) == ["keep.txt"], "outside holds %s" % os.listdir(o)),
                       (is_file(os.path.join(t, "ok.txt"), entry), "the other entry written")]),
        ("a link to a directory outside, named through \".\" levels", [("./link/./pwned.txt", entry),
                                                                    ("ok.txt", entry)],
         link_to_directory, False, 1,
         ["/link: a symbolic link", '"./link/./pwned.txt" needs a directory', "skipped"],
         lambda t, o: [(os.listdir(o) == ["keep.txt"], "outside holds %s" % os.listdir(o)),
                       (is_file(os.path.join(t, "ok.txt"), entry), "the other entry written")]),
        ("a link to a file, named with a \".\" level", [(".\\cfg.txt", entry)], link_to_file, False, 1,
         ["cfg.txt: exists", "--overwrite"],
         lambda t, o: [(read(os.path.join(o, "cfg.txt")) == b"x" * len(entry), "target changed"),
                       (os.path.islink(os.path.join(t, "cfg.txt")), "the link stays")]),
        ("a link to a file", [("cfg.txt", entry)], link_to_file, False, 1,
         ["cfg.txt: exists", "--overwrite"],
         lambda t, o: [(read(os.path.join(o, "cfg.txt")) == b"x" * len(entry), "target changed"),
                       (os.path.islink(os.path.join(t, "cfg.txt")), "the link stays")]),
        ("a link to a file, with --overwrite", [("cfg.txt", entry)], link_to_file, True, 0, [],
         lambda t, o: [(read(os.path.join(o, "cfg.txt")) == b"x" * len(entry), "target changed"),
                       (is_file(os.path.join(t, "cfg.txt"), entry),
                        "the name does not hold the entry as a file of its own")]),
        ("a hard link, with --overwrite", [("hl.txt", entry)], hard_link, True, 0, [],
         lambda t, o: [(read(os.path.join(o, "hl.txt")) == outside_text, "outside file changed"),
                       (os.stat(os.path.join(o, "hl.txt")).st_nlink == 1, "still linked"),
                       (is_file(os.path.join(t, "hl.txt"), entry), "the name does not hold the entry")]),
        ("a file where a directory is needed", [("sub/a.txt", entry), ("ok.txt", entry)],
         file_in_the_way, False, 1, ['/sub: a file where entry 2 "sub/a.txt" needs a directory'],
         lambda t, o: [(is_file(os.path.join(t, "sub"), b"a file named sub\n"), "the file changed"),
                       (is_file(os.path.join(t, "ok.txt"), entry), "the other entry written")]),
        ("a file and a directory of the entries' names in other letter case", [("READ.ME", entry)],
         other_case, False, 1, ["READ.ME: exists", "--overwrite"],
         lambda t, o: [(sorted(os.listdir(t)) == ["Docs", "Read.me"] and read(os.path.join(t, "Read.me")) == b"old",
                        "holds %s" % sorted(os.listdir(t)))]),
        ("a file and a directory of the entries' names in other letter case, with --overwrite",
         [("READ.ME", entry), ("docs/a.txt", entry)], other_case, True, 0, [],
         lambda t, o: [(sorted(os.listdir(t)) == ["Docs", "KZInstaller.dll", "Read.me"], "holds %s" % sorted(os.listdir(t))),
                       (is_file(os.path.join(t, "Read.me"), entry), "Read.me does not hold the entry"),
                       (is_file(os.path.join(t, "Docs", "a.txt"), entry), "Docs/a.txt not written")]),
    ]
    crafted = os.path.join(work, "hostile.exe")
    for i, (description, entries, prepare, overwrite, code, words, after) in enumerate(rows):
        what = "extract into a directory holding %s" % description
        target = os.path.join(work, "hostile%d" % i)
        outside = os.path.join(work, "outside%d" % i)
        os.makedirs(target)
        write(os.path.join(outside, "keep.txt"), outside_text)
        prepare(target, outside)
        write(crafted, package(*entries))
        rc, out, err = tool.run(["extract", crafted, "-d", target] +
                                (["--overwrite"] if overwrite else []))
        check(rc == code, "%s: exit %d %r" % (what, rc, err))
        for word in words:
            check(word in err, "%s: %r lacks %r" % (what, err, word))
        check(read(os.path.join(outside, "keep.txt")) == outside_text, "%s: keep.txt" % what)
        for ok, fault in after(target, outside):
            check(ok, "%s: %s (%r %r)" % (what, fault, out, err))
        if code == 0:
            check(is_file(os.path.join(target, module[0]), module[1]), "%s: module" % what)

    # A directory named by bytes that are not UTF-8: refused, nothing made
    # under that name or under the name the walk would have made of it.
    before = sorted(os.listdir(work))
    write(crafted, package(("a.txt", entry)))
    bad = os.fsdecode(b"d\xff")
    rc, _, err = tool.run(["extract", crafted, "-d", bad])
    check(rc == 1 and one_line_error(err, "d\\xFF") and "UTF-8" in err,
          "extract into a directory whose name is not UTF-8: exit %d %r" % (rc, err))
    check(sorted(os.listdir(work)) == before,
          "extract into a directory whose name is not UTF-8: made %s" %
          sorted(set(os.listdir(work)) - set(before)))


# ---- resources ----------------------------------------------------------------

def zeros_stream(size):
    """A raw deflate stream of size zero bytes and their CRC-32, made
    quickly: full-flushed blocks of 1 MiB each (all alike, since a full
    flush forgets the history) and a final block for the rest."""
    mib = 1 << 20
    full, tail = divmod(size, mib)
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    block = c.compress(bytes(mib)) + c.flush(zlib.Z_FULL_FLUSH)
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    stream = block * full + c.compress(bytes(tail)) + c.flush()
    crc = 0
    chunk = memoryview(bytes(16 * mib))
    left = size
    while left:
        n = min(left, len(chunk))
        crc = zlib.crc32(chunk[:n], crc)
        left -= n
    return stream, crc


def all_zeros(path, size):
    if os.path.islink(path) or not os.path.isfile(path):
        return False
    chunk = bytes(16 << 20)
    with open(path, "rb") as f:
        seen = 0
        while True:
            b = f.read(len(chunk))
            if not b:
                break
            if b != chunk[:len(b)]:
                return False
            seen += len(b)
    return seen == size


def group_resources(tool, work, launcher_path):
    """What a command takes follows the data, not what the records claim.
    Figures measured here (15 cores, 24 GiB): test of 20 claims of 2^31 - 1
    bytes (each beyond the largest staged entry, so reported undecoded) in
    0.00 s and of 20 claims of 512 MiB (each decoded through the window) in
    0.30 s, both in a 156 KB file at 29 MB peak RSS; the extract of an
    entry of 0x7FFFF001 bytes, 16 s and 2.15 GB peak RSS (the walk stages
    the entry in a mapped scratch file, as the launcher does, and the file
    written takes 2 GiB on the disk until the row removes it)."""
    launcher = read(launcher_path)
    module = sf.record("KZInstaller.dll", sf.installer_module(b"module " * 100))
    # Each claim's data decodes to 4,000,000 bytes and ends: about 3.9 KB.
    short_zeros = sf.raw_deflate(bytes(4000000))
    def claims(size):
        return b"".join(sf.record("claim%02d.bin" % i, b"", data=short_zeros, usize=size) for i in range(20))

    big = 0x7FFFF001  # one byte more than Linux moves in one write
    stream, crc = zeros_stream(big)
    big_entry = sf.record("big.bin", b"", data=stream, usize=big, crc=crc)
    rows = [
        # (description, command, setup file bytes, exit code, words in stderr,
        # bound on peak RSS in bytes, check afterwards). The time each takes
        # is printed, not checked: the memory is what follows a claim.
        ("test of 20 entries each claiming 2^31 - 1 bytes", "test",
         sf.setup_file(launcher, module + claims(0x7FFFFFFF)), 1,
         ["an entry of 2147483647 bytes is larger than the launcher stages"], 200 << 20, None),
        ("test of 20 entries each claiming 512 MiB, the largest the launcher stages", "test",
         sf.setup_file(launcher, module + claims(1 << 29)), 1, ["does not decode to 536870912 bytes"],
         200 << 20, None),
        ("extract of an entry of 0x7FFFF001 bytes", "extract",
         sf.setup_file(launcher, module + big_entry), 0, [], 4 << 30,
         lambda d: all_zeros(os.path.join(d, "big.bin"), big)),
    ]
    target = os.path.join(work, "claims.exe")
    for description, command, data, code, words, rss_bound, after in rows:
        write(target, data)
        out_dir = os.path.join(work, "out")
        args = [command, target] + (["-d", out_dir] if command == "extract" else [])
        rc, out, err, seconds, rss = tool.run_measured(args)
        print("%s: %d bytes of setup file, exit %d, %.2f s, peak RSS %.1f MB" %
              (description, len(data), rc, seconds, rss / 1e6))
        # The extract row takes 4 GiB of disk for a moment (the scratch file
        # and the file written): what was free tells a full disk from a fault.
        check(rc == code, "%s: exit %d %r (free now: %.1f GB on the work's file system, %.1f GB on %s)" %
              (description, rc, err[-500:], shutil.disk_usage(work).free / 1e9,
               shutil.disk_usage(tempfile.gettempdir()).free / 1e9, tempfile.gettempdir()))
        for word in words:
            check(word in err, "%s: %r lacks %r" % (description, err[-500:], word))
        if code != 0:
            check(err != "" and all(l.startswith("kzsetup: %s: " % target)
                                    for l in err.splitlines()) and "problem" in out,
                  "%s: one line per problem %r %r" % (description, out[-200:], err[-200:]))
        check(rss < rss_bound, "%s: peak RSS %d bytes" % (description, rss))
        if after is not None:
            check(after(out_dir), "%s: the file written is not the entry" % description)
        shutil.rmtree(out_dir, ignore_errors=True)


# ---- info -------------------------------------------------------------------

def group_info(tool, work, launcher_path):
    launcher = read(launcher_path)
    image_end = sf.pe_fields(launcher)[0]
    body = sf.record("KZInstaller.dll", sf.installer_module(b"MZ" * 100)) + sf.record("a.txt", b"a" * 10)
    rows = [
        # (description, bytes, expected json fields)
        ("package at the image end", sf.setup_file(launcher, body, further=b"F" * 33),
         dict(package_found=True, package_offset=image_end, package_at_image_end=True,
              image_end_offset=image_end, time_date_stamp=image_end, entry_count=2,
              body_length=len(body), further_data_length=33, certificate_table=None,
              body_crc32_matches=True)),
        ("package after a gap, named by TimeDateStamp",
         sf.setup_file(launcher, body, gap=b"\0" * 64),
         dict(package_found=True, package_offset=image_end + 64, package_at_image_end=False,
              time_date_stamp=image_end + 64, further_data_length=0)),
        ("damaged body", sf.setup_file(launcher, body, crc=99),
         dict(package_found=True, body_crc32_matches=False)),
        ("bare launcher", launcher, dict(package_found=False)),
    ]
    target = os.path.join(work, "info.exe")
    for description, data, fields in rows:
        write(target, data)
        rc, out, err = tool.run(["info", "--json", target])
        what = "info of a %s" % description
        try:
            got = json.loads(out)
        except ValueError:
            check(False, "%s: does not parse %r %r" % (what, out, err))
            continue
        check(rc == (0 if fields["package_found"] else 1), "%s: exit %d" % (what, rc))
        check(got["file_size"] == len(data), "%s: file size" % what)
        for key, value in fields.items():
            check(got.get(key) == value, "%s: %s is %r, not %r" % (what, key, got.get(key), value))
        rc, out, _ = tool.run(["info", target])
        check("package offset:" in out or "package:" in out, "%s: text %r" % (what, out))

    # The annotated dump that docs/format.md shows, on a packed file: every
    # record by name, the CRC-32 as computed, the further data.
    annotate = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                            "kzsetup", "annotate_setup_file.py")
    write(target, sf.setup_file(launcher, body, further=b"FURTHER!"))
    p = subprocess.run([sys.executable, annotate, target], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=60)
    text = p.stdout.decode()
    crc = "%08x" % zlib.crc32(body)
    check(p.returncode == 0 and "BodyCrc32 = %s (computed: %s)" % (crc, crc) in text and
          "Name 'KZInstaller.dll'" in text and "Name 'a.txt'" in text and
          "further data, 8 bytes" in text, "annotated dump: %r %r" % (text[-300:], p.stderr))


# ---- usage ------------------------------------------------------------------

def group_usage(tool, work, launcher_path):
    rows = [
        ("no command", []),
        ("unknown command", ["unpack"]),
        ("pack without a launcher", ["pack", "-o", "x.exe", "a"]),
        ("pack without an output", ["pack", "--launcher", launcher_path, "a"]),
        ("pack without paths", ["pack", "--launcher", launcher_path, "-o", "x.exe"]),
        ("pack with level 10", ["pack", "--launcher", launcher_path, "-o", "x.exe", "--level",
                                "10", "a"]),
        ("pack with --best and --level", ["pack", "--launcher", launcher_path, "-o", "x.exe",
                                          "--best", "--level", "5", "a"]),
        ("pack with an unknown option", ["pack", "--launcher", launcher_path, "-o", "x.exe",
                                         "--fast", "a"]),
        ("list without a file", ["list"]),
        ("test with two files", ["test", "a.exe", "b.exe"]),
        ("extract without -d", ["extract", "a.exe"]),
        ("info with an unknown option", ["info", "--hexdump", "a.exe"]),
    ]
    for description, args in rows:
        rc, out, err = tool.run(args)
        check(rc == 2 and err != "", "usage: %s: exit %d %r" % (description, rc, err))
    for command in ("pack", "list", "test", "extract", "info"):
        rc, out, err = tool.run([command, "--help"])
        check(rc == 0 and "Usage" in out and command in out,
              "%s --help: exit %d %r" % (command, rc, out[:100]))
    rc, out, _ = tool.run(["--version"])
    check(rc == 0 and out.startswith("kzsetup "), "--version: %d %r" % (rc, out))


# ---- signed after packing ----------------------------------------------------

def group_signed(tool, work, launcher_path):
    path, good = packed(tool, work, launcher_path)
    key, cert = certificates.make_certificate(work)
    signed = os.path.join(work, "signed.exe")
    certificates.sign_copy(key, cert, path, signed)
    data = read(signed)
    s = layout.read_setup_file(data)
    check(s["certificate"][1] > 0 and s["certificate"][0] >= s["package_offset"] + 16 +
          s["body_length"], "signed: certificate table behind the package %s" % (s["certificate"],))

    rc, out, err = tool.run(["test", signed])
    check(rc == 0 and err == "", "test of the signed setup file: exit %d %r" % (rc, err))
    rc, out, err = tool.run(["info", "--json", signed])
    info = json.loads(out) if rc == 0 else {}
    check(info.get("certificate_table") == {"offset": s["certificate"][0],
                                            "size": s["certificate"][1]},
          "info of the signed setup file: %r" % info.get("certificate_table"))
    check(info.get("further_data_length") == s["certificate"][0] - s["package_offset"] - 16 -
          s["body_length"], "info: further data up to the certificate table")
    rc, _, err = tool.run(["extract", signed, "-d", "signed_out"])
    check(rc == 0 and tree_files(os.path.join(work, "signed_out")) ==
          tree_files(os.path.join(work, "tree")), "extract of the signed setup file: %r" % err)

    # Packing with the signed setup file as the launcher leaves its
    # signature out again, with a note.
    again = os.path.join(work, "again.exe")
    rc, _, err = tool.run(["pack", "--launcher", signed, "-o", again, "-C", "tree", "."])
    check(rc == 0 and "sign" in err, "pack from a signed file: %d %r" % (rc, err))
    if rc == 0:
        a = layout.read_setup_file(read(again))
        check(a["certificate"] == (0, 0), "pack from a signed file: no certificate entry")


# ---- signing while packing: pack --sign-command, test --require-signed -----

# A stand-in for a signing tool: records its arguments (one JSON line per run
# in LOG), then acts as MODE says on the file given after it.
RECORDING_SIGNER = r"""
import json, os, sys, time
log, mode, path = sys.argv[1], sys.argv[2], sys.argv[3]
with open(log, "a") as f:
    f.write(json.dumps(sys.argv[1:]) + "\n")
if mode == "fail3":
    sys.exit(3)
if mode == "fail-on-setup" and path.endswith(".exe") and "setup" in path:
    sys.exit(4)
if mode == "sleep":
    open(log + ".started", "w").close()
    time.sleep(120)
if mode == "link":
    os.unlink(path)
    os.symlink("/etc/passwd", path)
if mode == "not-pe":
    with open(path, "wb") as f:
        f.write(b"not a PE image any more")
"""


def verified(cert, path):
    p = subprocess.run(["osslsigncode", "verify", "-CAfile", cert, "-in", path],
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return p.returncode == 0 and b"Succeeded" in p.stdout


# Names the signing command gets as one argument each, never read by a
# shell: blanks, quotes, ; and what a shell would substitute.
HOSTILE_NAME = "odd name; 'quoted' $(touch injected) `touch injected2` && x.dll"


def signing_tree(root):
    """The module, a PE image under a hostile name, a PE image named as text
    (found by its content), and a .dll that is not a PE image."""
    files = {
        "KZInstaller.dll": sf.installer_module(b"module " * 300),
        "bin/" + HOSTILE_NAME: sf.installer_module(b"helper " * 200, export=b"Helper"),
        "data/looks-like-text.txt": sf.installer_module(b"text? " * 100),
        "data/not-a-pe.dll": b"MZ but nothing behind it" * 10,
        "readme.txt": b"read me\n",
    }
    for name, content in files.items():
        write(os.path.join(root, name), content)
    return files


def group_signing(tool, work, launcher_path):
    key, cert = certificates.make_certificate(work)
    tree = os.path.join(work, "tree")
    files = signing_tree(tree)
    staging_parent = os.path.join(work, "tmp")
    os.makedirs(staging_parent)
    env = dict(os.environ, TMPDIR=staging_parent)
    signer_script = os.path.join(work, "signer.py")
    write(signer_script, RECORDING_SIGNER.encode())
    log = os.path.join(work, "signer.log")
    osslsign = "osslsigncode sign -certs '%s' -key '%s' -n 'Test setup'" % (cert, key)
    pe_names = ["KZInstaller.dll", "bin/" + HOSTILE_NAME, "data/looks-like-text.txt"]

    def pack(out, command, extra=()):
        p = subprocess.run([tool.path, "pack", "--quiet", "--launcher", launcher_path, "-o", out,
                            "--sign-command", command] + list(extra) + ["-C", "tree", "."],
                           cwd=work, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=300)
        return p.returncode, p.stderr.decode("utf-8", "replace")

    def staging_left():
        return os.listdir(staging_parent)

    def entry_names_signed(out, to):
        shutil.rmtree(os.path.join(work, to), ignore_errors=True)
        rc, _, err = tool.run(["extract", "--quiet", out, "-d", to])
        check(rc == 0, "signing: extract %s: %r" % (out, err))
        return sorted(n for n in tree_files(os.path.join(work, to))
                      if verified(cert, os.path.join(work, to, n)))

    # The ways of signing that work: osslsigncode writing to {out}, and the
    # in-place pattern through a shell that the command names itself, the
    # path passed as "$1" and never part of the script.
    rows = [
        ("osslsigncode to {out}", osslsign + " -in {} -out {out}"),
        ("osslsigncode through sh -c, in place",
         "sh -c '" + osslsign.replace("'", '"') + " -in \"$1\" -out \"$1.signed\" && "
         "mv \"$1.signed\" \"$1\"' sh {}"),
    ]
    for description, command in rows:
        out = os.path.join(work, "signed.exe")
        rc, err = pack(out, command)
        check(rc == 0, "signing: %s: exit %d %r" % (description, rc, err))
        if rc != 0:
            continue
        check(verified(cert, out), "signing: %s: osslsigncode verify fails on the setup file"
              % description)
        check(entry_names_signed(out, "signed_out") == sorted(pe_names),
              "signing: %s: the PE entries, found by content, are the ones signed" % description)
        extracted = tree_files(os.path.join(work, "signed_out"))
        for name in ("data/not-a-pe.dll", "readme.txt"):
            check(extracted.get(name) == files[name], "signing: %s: %s packed as it was"
                  % (description, name))
        rc, stdout, err = tool.run(["test", "--require-signed", out])
        check(rc == 0 and err == "" and "warning" not in stdout,
              "signing: %s: test --require-signed: exit %d %r %r" % (description, rc, stdout, err))
        check(staging_left() == [], "signing: %s: staging left behind: %r"
              % (description, staging_left()))

    # Each file name reaches the command as one argument, shell characters
    # and all: the recording signer sees the staging copy under the entry's
    # own last name, and nothing a shell would have run has run.
    if os.path.exists(log):
        os.unlink(log)
    out = os.path.join(work, "recorded.exe")
    rc, err = pack(out, "python3 '%s' '%s' ok {}" % (signer_script, log))
    runs = [json.loads(line) for line in open(log)] if os.path.exists(log) else []
    check(rc == 0 and len(runs) == 4, "signing: recorded: exit %d, %d runs %r" % (rc, len(runs), err))
    check(all(len(r) == 3 for r in runs), "signing: each path is one argument: %r" % runs)
    check(sorted(os.path.basename(r[2]) for r in runs) ==
          sorted([HOSTILE_NAME, "KZInstaller.dll", "looks-like-text.txt", "recorded.exe"]),
          "signing: the staging copies carry the entries' names: %r" % runs)
    check(not any(os.path.exists(os.path.join(d, n)) for d in (work, tree, staging_parent)
                  for n in ("injected", "injected2")), "signing: a name was read by a shell")
    check(runs and runs[-1][2].endswith("/recorded.exe"), "signing: the setup file comes last")
    for r in runs:
        staged = os.path.dirname(os.path.dirname(r[2]))
        check(os.path.dirname(staged) == staging_parent and
              os.path.basename(staged).startswith("kzsetup-sign."),
              "signing: a staging copy outside a private directory: %r" % r[2])

    # The quoting rules, word by word: what the command string says and the
    # arguments the command gets ({} replaced inside a word too).
    quoting = [
        ('"two words"', ["two words"]),
        ("'single $HOME `x` \\ \"'", ["single $HOME `x` \\ \""]),
        ('"esc \\" \\\\ $HOME"', ['esc " \\ $HOME']),
        ("back\\ slash", ["back slash"]),
        ("pre{}post '&&' \\;", ["pre%spost", "&&", ";"]),
        ("''", [""]),
        ("\t spaced\n\tout ", ["spaced", "out"]),
    ]
    for text, expected in quoting:
        os.unlink(log)
        out = os.path.join(work, "quoting.exe")
        rc, err = pack(out, "python3 '%s' '%s' ok {} %s" % (signer_script, log, text))
        runs = [json.loads(line) for line in open(log)] if rc == 0 else []
        first = runs[0] if runs else ["", "", ""]
        staged = first[2] if len(first) > 2 else ""
        wanted = [w % staged if "%s" in w else w for w in expected]
        check(rc == 0 and first[3:] == wanted, "signing: the words of %r: exit %d, %r, expected %r %s"
              % (text, rc, first[3:], wanted, err))

    # A signed setup file whose module is not signed passes test, with a
    # warning, and fails test --require-signed naming the module.
    plain = os.path.join(work, "plain.exe")
    rc, _, err = tool.run(["pack", "--quiet", "--launcher", launcher_path, "-o", plain, "-C", "tree",
                           "."])
    outer = os.path.join(work, "outer-signed.exe")
    subprocess.run(["osslsigncode", "sign", "-certs", cert, "-key", key, "-in", plain,
                    "-out", outer], check=True, stdout=subprocess.DEVNULL)
    module_warning = 'entry 1 "KZInstaller.dll": a PE image without a certificate table (not signed)'
    rc, stdout, err = tool.run(["test", outer])
    check(rc == 0 and "warning: " + module_warning in stdout and "setup file has no" not in stdout,
          "signing: test of a signed file with an unsigned module: %d %r" % (rc, stdout))
    rc, stdout, err = tool.run(["test", "--require-signed", outer])
    check(rc == 1 and "kzsetup: %s: %s\n" % (outer, module_warning) in err and
          "not-a-pe" not in err and "readme" not in err,
          "signing: test --require-signed of an unsigned module: %d %r" % (rc, err))
    rc, stdout, err = tool.run(["test", "--require-signed", plain])
    check(rc == 1 and "the setup file has no certificate table" in err and
          len(err.splitlines()) == 4,
          "signing: test --require-signed of an unsigned file: %d %r" % (rc, err))

    # A sign command that fails, or leaves what cannot be packed, leaves
    # nothing: an existing output stays as it was, and no staging remains.
    failing = [
        ("exits 3", "python3 '%s' '%s' fail3 {}" % (signer_script, log), "exited with status 3"),
        ("fails on the setup file only", "python3 '%s' '%s' fail-on-setup {}" % (signer_script, log),
         "exited with status 4"),
        ("leaves no file at {out}", "python3 '%s' '%s' ok {} {out}" % (signer_script, log),
         "left no file at {out}"),
        ("leaves a link", "python3 '%s' '%s' link {}" % (signer_script, log), "symbolic link"),
        ("leaves no PE image", "python3 '%s' '%s' not-pe {}" % (signer_script, log),
         "is not a PE image"),
        ("cannot be found", "no-such-signing-tool-here {}", "cannot be run"),
        ("is ended by a signal", "sh -c 'kill -KILL $$' sh {}", "ended by signal 9"),
    ]
    existing = os.path.join(work, "setup.exe")
    for description, command, reason in failing:
        write(existing, b"the old setup file")
        rc, err = pack(existing, command)
        check(rc == 1 and reason in err and read(existing) == b"the old setup file",
              "signing: a command that %s: exit %d %r" % (description, rc, err))
        fresh = os.path.join(work, "fresh.exe")
        rc, err = pack(fresh, command)
        check(rc == 1 and not os.path.exists(fresh), "signing: a command that %s wrote %s"
              % (description, fresh))
        check(staging_left() == [], "signing: a command that %s left %r"
              % (description, staging_left()))

    # Commands that break the quoting rules are refused before anything runs.
    wrong = [
        ("an unclosed quote", "osslsigncode sign -in '{}", "not closed"),
        ("no {}", "osslsigncode sign -in file", "{}"),
        ("a shell operator", "osslsigncode sign -in {} -out {}.s && mv {}.s {}", "shell operator"),
        ("a blank command", "  ", "empty"),
        ("an empty command", "", "empty"),
        ("; glued to {}", "osslsigncode sign -in {};", "; outside quotes"),
        ("&& glued between words", "osslsigncode sign -in {}&&x", "& outside quotes"),
        ("a redirection glued to a word", "osslsigncode sign -in {} 2>log", "> outside quotes"),
        ("a pipe glued to a word", "osslsigncode sign -in {}|tee", "| outside quotes"),
    ]
    for description, command, reason in wrong:
        out = os.path.join(work, "never.exe")
        rc, err = pack(out, command)
        check(rc == 2 and reason in err and not os.path.exists(out),
              "signing: %s: exit %d %r" % (description, rc, err))

    # Ended by SIGTERM while the command runs: the command is killed, the
    # staging directory removed, nothing written, and the tool ends by the
    # signal.
    started = log + ".started"
    if os.path.exists(started):
        os.unlink(started)
    out = os.path.join(work, "interrupted.exe")
    p = subprocess.Popen([tool.path, "pack", "--quiet", "--launcher", launcher_path, "-o", out,
                          "--sign-command", "python3 '%s' '%s' sleep {}" % (signer_script, log),
                          "-C", "tree", "."],
                         cwd=work, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE)
    deadline = time.monotonic() + 60
    while not os.path.exists(started) and time.monotonic() < deadline and p.poll() is None:
        time.sleep(0.05)
    check(os.path.exists(started), "signing: the sleeping command did not start")
    p.send_signal(signal.SIGTERM)
    try:
        _, err = p.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        p.kill()
        _, err = p.communicate()
    check(p.returncode == -signal.SIGTERM and
          ("kzsetup: %s: interrupted: nothing written\n" % out).encode() in err,
          "signing: SIGTERM: exit %r %r" % (p.returncode, err))
    check(not os.path.exists(out) and staging_left() == [],
          "signing: SIGTERM left %r" % staging_left())
    ps = subprocess.run(["pgrep", "-f", signer_script], stdout=subprocess.PIPE)
    check(ps.stdout.strip() == b"", "signing: SIGTERM left the command running: %r" % ps.stdout)


# ---- hostile input: links, FIFOs, devices, files that change, interruptions

def run_guarded(tool, args, timeout=60):
    """Runs the tool; a run that does not end in time is killed and returns
    exit code None (the tool waited on a FIFO or read without end)."""
    try:
        p = subprocess.run([tool.path] + args, cwd=tool.work, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None, "", ""
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def signed_launcher(work, launcher_path):
    """The launcher with a certificate table: pack writes a note about it on
    stderr after it has listed its files and before it reads them."""
    launcher = read(launcher_path)
    signed = bytearray(launcher)
    _, _, security_at = sf.pe_fields(launcher)
    table = b"\x00\x02\x02\x00" + b"certificate bytes" + b"\0" * 3
    struct.pack_into("<II", signed, security_at, len(launcher), len(table))
    path = os.path.join(work, "signed_launcher.exe")
    write(path, bytes(signed) + table)
    return path


def group_inputs(tool, work, launcher_path):
    import held_process as hp

    outside = os.path.join(work, "outside")
    write(os.path.join(outside, "secret.txt"), b"outside the tree\n")
    module = sf.installer_module(b"module")
    for tree in ("file_link", "dir_link", "fifo_tree", "loop"):
        write(os.path.join(work, tree, "KZInstaller.dll"), module)
    os.symlink(os.path.join(outside, "secret.txt"), os.path.join(work, "file_link", "notes.txt"))
    os.symlink(outside, os.path.join(work, "dir_link", "etc"))
    os.mkfifo(os.path.join(work, "fifo_tree", "pipe"))
    os.symlink(".", os.path.join(work, "loop", "up"))
    os.mkfifo(os.path.join(work, "fifo"))
    packed_path, _ = packed(tool, work, launcher_path)
    os.symlink(packed_path, os.path.join(work, "setup_link.exe"))
    os.symlink(os.path.join(work, "fifo"), os.path.join(work, "fifo_link"))
    big_tree = os.path.join(work, "big_tree")
    write(os.path.join(big_tree, "KZInstaller.dll"), module)
    with open(os.path.join(big_tree, "payload.bin"), "wb") as f:
        f.truncate((512 << 20) + 1)  # sparse: one byte above the largest staged entry
    # Stored, 400 MiB of setup file and the same entry staged beside it pass
    # what the launcher holds at once.
    wide_tree = os.path.join(work, "wide_tree")
    write(os.path.join(wide_tree, "KZInstaller.dll"), module)
    with open(os.path.join(wide_tree, "payload.bin"), "wb") as f:
        f.truncate(400 << 20)

    # Refusals: (description, arguments, the file named, a word of the
    # reason). A pack leaves an existing output as it was and nothing else.
    pack = ["pack", "--launcher", launcher_path, "-o", "old.exe"]
    refusals = [
        ("pack: a file link in -C", pack + ["-C", "file_link", "."],
         os.path.join("file_link", "notes.txt"), "symbolic link (--dereference"),
        ("pack: a file link given", pack + ["-C", "file_link", "notes.txt", "KZInstaller.dll"],
         os.path.join("file_link", "notes.txt"), "symbolic link"),
        ("pack: a directory link in -C", pack + ["-C", "dir_link", "."],
         os.path.join("dir_link", "etc"), "symbolic link"),
        ("pack: a path through a directory link", pack + ["-C", "dir_link", "etc/secret.txt",
                                                         "KZInstaller.dll"],
         os.path.join("dir_link", "etc"), "symbolic link"),
        ("pack: a link back up the tree with --dereference",
         pack + ["--dereference", "-C", "loop", "."], os.path.join("loop", "up"), "leads back"),
        ("pack: a FIFO in the tree", pack + ["-C", "fifo_tree", "."],
         os.path.join("fifo_tree", "pipe"), "not a regular file"),
        ("pack: a FIFO as --launcher",
         ["pack", "--launcher", "fifo", "-o", "old.exe", "-C", "dir_link", "KZInstaller.dll"],
         "fifo", "not a regular file"),
        ("pack: /dev/zero as --launcher",
         ["pack", "--launcher", "/dev/zero", "-o", "old.exe", "-C", "dir_link",
          "KZInstaller.dll"], "/dev/zero", "not a regular file"),
        ("pack: a FIFO as --further-data",
         pack + ["--further-data", "fifo", "-C", "dir_link", "KZInstaller.dll"],
         "fifo", "not a regular file"),
        ("pack: an entry above the largest the launcher stages",
         pack + ["--level", "0", "-C", "big_tree", "."],
         os.path.join("big_tree", "payload.bin"), "--further-data"),
        ("pack: a setup file and its largest entry above what the launcher holds at once",
         pack + ["--level", "0", "-C", "wide_tree", "."], "old.exe", "together pass"),
        ("list: a FIFO", ["list", "fifo"], "fifo", "not a regular file"),
        ("test: a FIFO", ["test", "fifo"], "fifo", "not a regular file"),
        ("info: a FIFO", ["info", "fifo"], "fifo", "not a regular file"),
        ("extract: a FIFO", ["extract", "fifo", "-d", "fifo_out"], "fifo", "not a regular file"),
        ("list: a link to a FIFO as the setup file", ["list", "fifo_link"], "fifo_link",
         "not a regular file"),
        ("pack: a link to a FIFO as --launcher",
         ["pack", "--launcher", "fifo_link", "-o", "old.exe", "-C", "dir_link", "KZInstaller.dll"],
         "fifo_link", "not a regular file"),
    ]
    old = os.path.join(work, "old.exe")
    for description, args, subject, word in refusals:
        write(old, b"old")
        before = sorted(os.listdir(work))
        rc, _, err = run_guarded(tool, args)
        check(rc == 1, "%s: exit %s %r" % (description, rc, err))
        check(one_line_error(err, subject) and word in err,
              "%s: message %r names %s and says %r" % (description, err, subject, word))
        check(read(old) == b"old", "%s: old output kept" % description)
        check(sorted(os.listdir(work)) == before, "%s: nothing left beside it: %s" % (
            description, sorted(set(os.listdir(work)) - set(before))))

    # --dereference packs what the links name: (description, arguments,
    # {name: content} expected in the package).
    every = {"KZInstaller.dll": module}
    followed = [
        ("a file link", ["-C", "file_link", "."],
         dict(every, **{"notes.txt": b"outside the tree\n"})),
        ("a directory link", ["-C", "dir_link", "."],
         dict(every, **{"etc/secret.txt": b"outside the tree\n"})),
    ]
    for description, args, expected in followed:
        out = os.path.join(work, "followed.exe")
        rc, _, err = run_guarded(tool, pack[:4] + [out, "--dereference"] + args)
        if check(rc == 0 and err == "", "pack --dereference, %s: exit %s %r" % (
                description, rc, err)):
            s = layout.read_setup_file(read(out))
            got = {r["name"].decode(): layout.content_of(r) for r in s["records"]}
            check(got == expected, "pack --dereference, %s: entries %s" % (description, got))

    # Files the user names on the command line are followed when they are
    # links, as tar follows the archive it is given.
    os.symlink(launcher_path, os.path.join(work, "launcher_link.exe"))
    named = [
        ("list of a link to a setup file", ["list", "setup_link.exe"]),
        ("pack with a link as --launcher",
         ["pack", "--launcher", "launcher_link.exe", "-o", "linked.exe", "-C", "dir_link", "KZInstaller.dll"]),
    ]
    for description, args in named:
        rc, out, err = run_guarded(tool, args)
        check(rc == 0 and err == "", "%s: exit %s %r" % (description, rc, err))
    check(layout.read_setup_file(read(os.path.join(work, "linked.exe")))["records"] != [],
          "pack with a link as --launcher: no package written")

    # A file changed after pack listed it: the tool is held in the note it
    # writes about the signed launcher, between listing and reading.
    signed = signed_launcher(work, launcher_path)
    listed = os.path.join(work, "listed")
    original = b"listed content\n" * 100

    def replace_by_fifo(path):
        os.mkfifo(path + ".fifo")
        os.rename(path + ".fifo", path)

    def cut(path):
        os.truncate(path, 10)

    def grow(path):
        with open(path, "ab") as f:
            f.write(b"more")

    def replace_by_file(path):
        # The same size and content, but another file.
        write(path + ".new", original)
        os.rename(path + ".new", path)

    def replace_by_link_out(path):
        os.symlink(os.path.join(work, "outside.txt"), path + ".link")
        os.rename(path + ".link", path)

    def rewrite_same_size(path):
        with open(path, "r+b") as f:
            f.write(b"L")
        os.utime(path, ns=(0, os.stat(path).st_mtime_ns + 1))

    def move_directory_away(path):
        # The directory is renamed and a link to it takes its place: what
        # the link leads to is the tree as listed, but it is not followed.
        directory = os.path.dirname(path)
        os.rename(directory, directory + ".moved")
        os.symlink(os.path.basename(directory) + ".moved", directory)

    write(os.path.join(work, "outside.txt"), original)
    a_txt = os.path.join("listed", "a.txt")
    b_txt = os.path.join("listed", "sub", "b.txt")
    entry_txt = os.path.join("entries", "c.txt")
    # Each is refused when pack opens the file again to read it, by the
    # identity it had when it was listed (device, inode, size, times), and
    # a directory on the way by its device and inode: (description, the
    # file changed, the change, the path the message names, --entry
    # options).
    changes = [
        ("replaced by a FIFO", a_txt, replace_by_fifo, a_txt, []),
        ("cut short", a_txt, cut, a_txt, []),
        ("grown", a_txt, grow, a_txt, []),
        ("replaced by another file of the same content", a_txt, replace_by_file, a_txt, []),
        ("replaced by a link out of the tree", a_txt, replace_by_link_out, a_txt, []),
        ("rewritten in place at the same size", a_txt, rewrite_same_size, a_txt, []),
        ("removed", a_txt, os.remove, a_txt, []),
        ("in a directory replaced by a link", b_txt, move_directory_away, os.path.join("listed", "sub"), []),
        ("named by --entry, replaced by another file", entry_txt, replace_by_file, entry_txt,
         ["--entry", "extra/c.txt", entry_txt]),
        ("in a directory named by --entry, which is replaced by a link", entry_txt,
         move_directory_away, "entries", ["--entry", "extra", "entries"]),
    ]
    for description, changed, change, named, entry_options in changes:
        if os.path.exists(os.path.join(work, "changed.exe")):
            os.remove(os.path.join(work, "changed.exe"))
        for directory in (listed, os.path.join(work, "entries"), os.path.join(work, "entries.moved")):
            if os.path.islink(directory):
                os.remove(directory)
            shutil.rmtree(directory, ignore_errors=True)
        write(os.path.join(listed, "KZInstaller.dll"), module)
        for name in (a_txt, b_txt, entry_txt):
            write(os.path.join(work, name), original)
        out = os.path.join(work, "changed.exe")
        rc, _, err, held = hp.run_held(
            [tool.path, "pack", "--launcher", signed, "-o", out] + entry_options + ["-C", "listed", "."], 2,
            lambda: change(os.path.join(work, changed)), work)
        what = "pack, a file %s after it was listed" % description
        check(held, "%s: the tool was held in its note" % what)
        check(rc == 1, "%s: exit %s %r" % (what, rc, err))
        check("kzsetup: %s: changed while being read\n" % named in err,
              "%s: message %r" % (what, err))
        check(not os.path.exists(out), "%s: no setup file written" % what)

    # A setup file changed while list, test or extract reads it. list and
    # test are held in a write to stdout after some entries; extract in its
    # first open in its directory. Each entry fills pages of its own, so
    # the entries after the hold lie in pages that the cut takes away.
    r = random.Random(11)
    body = sf.record("KZInstaller.dll", module, how="store")
    for i in range(60):
        body += sf.record("entry-%02d-" % i + "n" * 150, bytes(r.getrandbits(8)
                                                            for _ in range(5000)), how="store")
    cut_file = sf.setup_file(read(launcher_path), body)
    package_offset = sf.pe_fields(cut_file)[0]
    setup = os.path.join(work, "reading.exe")

    def cut_setup():
        os.truncate(setup, package_offset)

    def rewrite_setup():
        with open(setup, "r+b") as f:
            f.seek(len(cut_file) - 1)
            f.write(bytes([cut_file[-1] ^ 0xFF]))

    reads = [
        ("list, cut", ["list", "reading.exe"], cut_setup),
        ("test, cut", ["test", "reading.exe"], cut_setup),
        ("test, rewritten in place", ["test", "reading.exe"], rewrite_setup),
    ]
    for description, args, change in reads:
        write(setup, cut_file)
        os.utime(setup, (1000000000, 1000000000))
        rc, _, err, held = hp.run_held([tool.path] + args, 1, change, work)
        check(held, "%s: the tool was held in a write" % description)
        check(rc == 1 and "kzsetup: reading.exe: changed while being read\n" in err,
              "%s: exit %s %r" % (description, rc, err))

    gate_works = True
    write(setup, cut_file)
    extract_dir = os.path.join(work, "extracted")
    os.makedirs(extract_dir)
    try:
        gate = hp.PermissionGate(extract_dir, hp.FAN_OPEN_PERM | hp.FAN_EVENT_ON_CHILD)
    except OSError as e:
        gate_works = check(False, "fanotify permission events (root): %s" % e)
    if gate_works:
        gate.close()
        held, rc, err = hp.run_gated([tool.path, "extract", "reading.exe", "-d", extract_dir],
                                     extract_dir, hp.FAN_OPEN_PERM | hp.FAN_EVENT_ON_CHILD,
                                     lambda p: cut_setup(), work)
        check(held, "extract, cut: the tool was held in its first open")
        check(rc == 1 and "kzsetup: reading.exe: changed while being read\n" in err,
              "extract, cut: exit %s %r" % (rc, err))

    # Interrupted packs: the tool is held in its first read of the further
    # data, behind the package it has written, and then ended by a signal.
    # Nothing but the old output may be left in the output's directory.
    interrupted = os.path.join(work, "interrupted")
    further = os.path.join(work, "further.bin")
    write(further, b"further data" * 1000)
    for name in ("SIGINT", "SIGTERM", "SIGKILL") if gate_works else ():
        number = getattr(signal, name)
        shutil.rmtree(interrupted, ignore_errors=True)
        os.makedirs(interrupted)
        target = os.path.join(interrupted, "setup.exe")
        write(target, b"old")
        held, rc, err = hp.run_gated(
            [tool.path, "pack", "--launcher", launcher_path, "-o", target, "--further-data", further,
             "-C", "dir_link", "KZInstaller.dll"],
            further, hp.FAN_ACCESS_PERM, lambda p: p.send_signal(number), work)
        what = "pack ended by %s" % name
        check(held, "%s: the tool was held reading its further data" % what)
        check(rc == -number, "%s: status %s %r" % (what, rc, err))
        check(os.listdir(interrupted) == ["setup.exe"] and read(target) == b"old",
              "%s: left in the directory %s" % (what, os.listdir(interrupted)))
        if number != signal.SIGKILL:
            check(err == "kzsetup: %s: interrupted: nothing written\n" % target,
                  "%s: message %r" % (what, err))

    # A file read in parts that is cut or grown while pack reads it: the
    # tool is held in its first read of the file, on one thread and on
    # several, and the change is seen in a later part or at the end.
    parted = os.path.join(work, "parted")
    parted_content = b"".join(b"line %07d of a file read in parts\n" % i for i in range(200000))
    assert len(parted_content) > 4 << 20
    midway = [
        ("cut short", lambda path: os.truncate(path, 2 << 20)),
        ("grown", grow),
    ]
    for (description, change), jobs in itertools.product(midway if gate_works else (), ("1", "4")):
        shutil.rmtree(parted, ignore_errors=True)
        write(os.path.join(parted, "KZInstaller.dll"), module)
        big = os.path.join(parted, "big.log")
        write(big, parted_content)
        out = os.path.join(work, "parted.exe")
        held, rc, err = hp.run_gated(
            [tool.path, "pack", "--launcher", launcher_path, "-o", out, "-j", jobs,
             "-C", "parted", "."],
            big, hp.FAN_ACCESS_PERM, lambda p: change(big), work)
        what = "pack, a file read in parts %s while it is read, -j %s" % (description, jobs)
        check(held, "%s: the tool was held reading it" % what)
        check(rc == 1 and
              "kzsetup: %s: changed while being read\n" % os.path.join("parted", "big.log") in err,
              "%s: exit %s %r" % (what, rc, err))
        check(not os.path.exists(out), "%s: no setup file written" % what)

    # test names what the launcher cannot hold, in setup files from
    # elsewhere: (description, entry's claimed size, further data behind the
    # package (sparse), what the line names).
    beyond = [
        ("an entry above the largest staged", (512 << 20) + 1, 0, "larger than the launcher stages"),
        ("a setup file and its largest entry above what is held at once", 500 << 20, 300 << 20, "together"),
    ]
    for description, claimed, further, words in beyond:
        big = sf.record("KZInstaller.dll", module, how="store") + sf.record(
            "big.bin", b"x" * 100, how="deflate", usize=claimed)
        path = os.path.join(work, "big_entry.exe")
        write(path, sf.setup_file(read(launcher_path), big))
        with open(path, "r+b") as f:
            f.truncate(os.path.getsize(path) + further)
        rc, _, err = run_guarded(tool, ["test", "big_entry.exe"])
        check(rc == 1 and any("big.bin" in line and words in line and "incomplete-package notice" in line
                              for line in err.splitlines()),
              "test: %s: exit %s %r" % (description, rc, err))


# ---- many files under a small limit of open descriptors ----------------------

DESCRIPTOR_LIMIT = 256


def many_files_tree(root, directories):
    """KZInstaller.dll and 5,000 small files spread over the given number of
    directories two levels below root (none: all at its top); {name: bytes}."""
    files = {"KZInstaller.dll": sf.installer_module(b"module code " * 200)}
    for i in range(5000):
        where = "" if directories == 0 else "d%03d/e%d/" % (i % directories, i % 3)
        files["%sfile%04d.txt" % (where, i)] = b"content of file %d\n" % i * (i % 5)
    for name, content in files.items():
        write(os.path.join(root, *name.split("/")), content)
    return files


def group_many_files(tool, work, launcher_path):
    """pack of 5,000 files with at most DESCRIPTOR_LIMIT descriptors, soft
    and hard limit alike: it holds a bounded number open whatever the number
    of files, writes every one of them, and writes the same bytes as
    without the limit on one thread."""

    def limited():
        resource.setrlimit(resource.RLIMIT_NOFILE, (DESCRIPTOR_LIMIT, DESCRIPTOR_LIMIT))

    shapes = [
        ("5,000 files in one directory", 0),
        ("5,000 files in 600 directories", 200),
    ]
    for (description, directories), jobs in itertools.product(shapes, ("1", "8")):
        tree = os.path.join(work, "tree")
        shutil.rmtree(tree, ignore_errors=True)
        files = many_files_tree(tree, directories)
        what = "%s, -j %s, ulimit -n %d" % (description, jobs, DESCRIPTOR_LIMIT)
        unlimited = os.path.join(work, "unlimited.exe")
        tree_args = ["-C", "tree", "."]
        rc, _, err = tool.run(["pack", "--launcher", launcher_path, "-o", unlimited, "-j", "1"] + tree_args)
        check(rc == 0 and err == "", "%s: without the limit: exit %s %r" % (what, rc, err))
        out = os.path.join(work, "limited.exe")
        p = subprocess.run([tool.path, "pack", "--launcher", launcher_path, "-o", out, "-j", jobs] + tree_args, cwd=work,
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, preexec_fn=limited, timeout=300)
        err = p.stderr.decode("utf-8", "replace")
        if not check(p.returncode == 0 and err == "", "%s: exit %s %r" % (what, p.returncode, err[:300])):
            continue
        records = layout.read_setup_file(read(out))["records"]
        packed_files = {r["name"].decode(): layout.content_of(r) for r in records}
        check(packed_files == files and len(records) == len(files),
              "%s: %d entries, %d files" % (what, len(records), len(files)))
        check(read(out) == read(unlimited), "%s: differs from the pack without the limit" % what)


# ---- agreement with the launcher ---------------------------------------------

def group_agreement(tool, work, launcher_path):
    """test and extract, entry by entry, on packages that pack never makes
    (tests/tool/agreement.py): an entry the launcher does not write (or
    writes nowhere) is reported by both, each on a line of its own, and
    extract writes exactly the files and directories the launcher leaves; a
    module the launcher cannot run is reported by test as the notice it
    shows. tests/e2e/test_agreement.py holds the same rows to the launcher."""
    launcher = read(launcher_path)
    module = sf.installer_module(b"module " * 100)
    # An extraction directory as long as the one test assumes, so that the
    # path length row's boundary is where test judges it.
    # Its directories lie in a short private directory, whatever the length
    # of the work directory's path.
    units = agreement.TOOL_DIR_UNITS
    crafted = os.path.join(work, "crafted.exe")
    short = tempfile.mkdtemp(prefix="kz-agree-")
    try:
        for n, row in enumerate(agreement.rows(units)):
            write(crafted, sf.setup_file(launcher, agreement.body(row["records"], module)))
            parsed = layout.read_records(agreement.body(row["records"], module))[0]
            records = len(row["records"]) - (1 if row["tail"] else 0)
            check(len(parsed) == records, "%s: the walk reads every record" % row["description"])
            out = os.path.join(short, "out%d" % n)
            os.makedirs(out)
            agreement.check_tool(tool.run, check, row, module, crafted, agreement.directory_of_length(out, units))
            directory = agreement.directory_of_length(os.path.join(short, "json%d" % n), units)
            _, document, _ = json_run(tool, "extract", [crafted, "-d", directory, "-q"])
            agreement.check_records(check, row, document, agreement.tree_of(directory))
    finally:
        shutil.rmtree(short, ignore_errors=True)


# ---- reasons ----------------------------------------------------------------

# The account that runs the tool where a file must be unreadable to it: root
# reads a file of mode 000 all the same, so as root the tool runs as nobody.
UNPRIVILEGED = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def group_reasons(tool, work, launcher_path):
    """Every input that cannot be opened is reported with the system's
    reason, read at the failed open: a missing file and one the tool's user
    may not read, for each command's setup file and for each of pack's
    inputs (the launcher, the further data, a file of the tree)."""
    path, _ = packed(tool, work, launcher_path)
    tree = os.path.join(work, "tree")
    # Everything the unprivileged run needs is reachable by anyone: the
    # launcher and the tree readable, the output's directory writable.
    shared = os.path.join(work, "shared")
    os.makedirs(shared)
    os.chmod(shared, 0o777)
    public_launcher = os.path.join(shared, "launcher.exe")
    shutil.copyfile(launcher_path, public_launcher)
    public_tree = os.path.join(shared, "tree")
    shutil.copytree(tree, public_tree)
    for directory, _, names in os.walk(public_tree):
        os.chmod(directory, 0o755)
        for name in names:
            os.chmod(os.path.join(directory, name), 0o644)
    locked = os.path.join(shared, "locked.exe")
    shutil.copyfile(path, locked)
    os.chmod(locked, 0o000)
    locked_member = os.path.join(public_tree, "locked.txt")
    write(locked_member, b"no one but root reads this")
    os.chmod(locked_member, 0o000)
    missing = os.path.join(shared, "missing.exe")
    out = os.path.join(shared, "out.exe")
    extract_to = os.path.join(shared, "extracted")

    # An ordinary user is refused a file of mode 000 by itself.
    unprivileged_prefix = UNPRIVILEGED if os.geteuid() == 0 else []
    rows = [
        # (description, arguments with FILE standing for the file)
        ("list", ["list", "FILE"]),
        ("list --json", ["list", "--json", "FILE"]),
        ("test", ["test", "FILE"]),
        ("info", ["info", "FILE"]),
        ("extract", ["extract", "FILE", "-d", extract_to]),
        ("pack's launcher", ["pack", "--launcher", "FILE", "-o", out, "-C", public_tree, "."]),
        ("pack's further data", ["pack", "--launcher", public_launcher, "-o", out, "--further-data", "FILE",
                                 "-C", public_tree, "KZInstaller.dll"]),
    ]
    cases = [("a missing file", missing, "No such file or directory", False),
             ("an unreadable file", locked, "Permission denied", True)]
    for what, target, reason, unprivileged in cases:
        for description, args in rows:
            argv = [a if a != "FILE" else target for a in args]
            p = subprocess.run((unprivileged_prefix if unprivileged else []) + [tool.path] + argv,
                               cwd=shared, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, timeout=300)
            err = p.stderr.decode("utf-8", "replace")
            want = "kzsetup: %s: cannot open: %s\n" % (target, reason)
            check(p.returncode == 1 and err == want,
                  "%s, %s: exit %d %r (wanted %r)" % (description, what, p.returncode, err, want))
            check(not os.path.exists(out) and not os.path.exists(extract_to),
                  "%s, %s: an output was left" % (description, what))

    # A file of the tree: named as the tree's walk reaches it.
    for what, member, reason, unprivileged in [
            ("a missing file", "absent.txt", "No such file or directory", False),
            ("an unreadable file", "locked.txt", "Permission denied", True)]:
        argv = ["pack", "--launcher", public_launcher, "-o", out, "-C", public_tree,
                "KZInstaller.dll", member]
        p = subprocess.run((unprivileged_prefix if unprivileged else []) + [tool.path] + argv, cwd=shared,
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=300)
        err = p.stderr.decode("utf-8", "replace")
        want = "kzsetup: %s: cannot open: %s\n" % (os.path.join(public_tree, member), reason)
        check(p.returncode == 1 and err == want,
              "pack's tree member, %s: exit %d %r (wanted %r)" % (what, p.returncode, err, want))
        check(not os.path.exists(out), "pack's tree member, %s: an output was left" % what)

    # A file that extract cannot create: the reason comes from the failed
    # create, entry by entry, and the tool goes on with the rest.
    readable = os.path.join(shared, "readable.exe")
    shutil.copyfile(path, readable)
    os.chmod(readable, 0o644)
    closed = os.path.join(shared, "closed")
    os.makedirs(closed)
    os.chmod(closed, 0o555)
    p = subprocess.run(unprivileged_prefix + [tool.path, "extract", "--quiet", readable, "-d", closed],
                       cwd=shared, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=300)
    err = p.stderr.decode("utf-8", "replace")
    for name in ("KZInstaller.dll", "empty.txt", "large.dat"):
        want = ("kzsetup: %s: entry %d \"%s\": not extracted: its file could not be created: "
                "Permission denied\n")
        check(any(want % (readable, n, name) in err for n in range(1, 20)),
              "extract into a directory it may not write: %s is reported without the reason: %r"
              % (name, err))
    check(p.returncode == 1 and os.listdir(closed) == [],
          "extract into a directory it may not write: exit %d, %s written"
          % (p.returncode, os.listdir(closed)))

    # A file size limit (ulimit -f) that a file being written passes: the
    # write fails with the system's reason, named in a message, instead of
    # SIGXFSZ ending the tool, and no part of that file is left. (what, the
    # command line, its output's directory, what may stay there, a word of
    # the message)
    limit = 64 << 10
    big = os.path.join(shared, "big.exe")
    write(big, sf.setup_file(read(launcher_path), sf.record("KZInstaller.dll", sf.installer_module(b"m" * 100)) +
                             sf.record("a.txt", b"a") + sf.record("big.bin", os.urandom(2 * limit), how="store")))
    limited_out = os.path.join(work, "limited")
    rows = [
        ("pack", ["pack", "--launcher", launcher_path, "-o", os.path.join(limited_out, "o.exe"), "-C", tree, "."],
         [], "File too large"),
        ("extract", ["extract", "-q", big, "-d", limited_out], ["KZInstaller.dll", "a.txt"], '"big.bin"'),
    ]
    for what, argv, stays, word in rows:
        shutil.rmtree(limited_out, ignore_errors=True)
        os.makedirs(limited_out)
        p = subprocess.run([tool.path] + argv, cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=300,
                           preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit)))
        err = p.stderr.decode("utf-8", "replace")
        check(p.returncode == 1 and word in err and sorted(os.listdir(limited_out)) == sorted(stays),
              "%s past a file size limit: exit %d %r, left %s" % (what, p.returncode, err, os.listdir(limited_out)))


def json_run(tool, command, args):
    """Runs command with --json: (exit code, the one document on stdout or
    None, stderr). The document must be the whole of stdout and hold the
    fields every command's document holds."""
    p = subprocess.run(tool.argv([command, "--json"] + args), cwd=tool.work, env=tool.env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=300)
    rc, out, err = p.returncode, p.stdout, p.stderr.decode("utf-8", "replace")
    try:
        # Strictly UTF-8: whatever bytes the names hold, the document is text.
        document = json.loads(out.decode("utf-8"))
    except ValueError as e:
        check(False, "%s --json %s: stdout is not one JSON document in UTF-8: %s %r" % (
            command, args, e, out[:200]))
        return rc, None, err
    check(document.get("format_version") == 1 and document.get("command") == command and
          document.get("exit_status") == rc and isinstance(document.get("problems"), list) and
          isinstance(document.get("warnings"), list) and "error" in document,
          "%s --json %s: the common fields %r" % (command, args, document))
    error = document.get("error")
    check((error is None) == (rc == 0 or document.get("problems") != []) and
          (error is None or error["reason"] in err),
          "%s --json %s: error %r beside stderr %r" % (command, args, error, err))
    return rc, document, err


def entry_fields(r):
    return (r["usize"], r["csize"], "stored" if r["csize"] == r["usize"] else "deflated",
            "%08x" % r["crc"])


def group_json(tool, work, launcher_path):
    tree = os.path.join(work, "tree")
    typical_tree(tree)
    further = os.path.join(work, "further.bin")
    write(further, b"further data " * 10)
    out = os.path.join(work, "packed.exe")
    rc, doc, err = json_run(tool, "pack", ["--launcher", launcher_path, "-o", out,
                                           "--further-data", further, "-C", "tree", "."])
    if check(rc == 0 and doc is not None, "pack --json: exit %d %r" % (rc, err)):
        data = read(out)
        s = layout.read_setup_file(data)
        check(doc["setup_file"] == out and doc["size"] == len(data) and
              doc["launcher_bytes"] == len(read(launcher_path)) and
              doc["package_offset"] == s["package_offset"] and
              doc["further_data_length"] == len(s["further"]) == 130,
              "pack --json: the setup file's fields %r" % {k: v for k, v in doc.items()
                                                          if k != "entries"})
        want = [(r["name"].decode(),) + entry_fields(r) for r in s["records"]]
        got = [(e["name"], e["size"], e["compressed_size"], e["method"], e["crc32"])
               for e in doc["entries"]]
        check(got == want, "pack --json: entries %s, the file holds %s" % (got, want))

    # Names as the documents give them: (name bytes, "name", "name_hex" or None,
    # a word of test's problem or None, extract writes it under its own name).
    names = [
        (b"caf\xc3\xa9.txt", "caf\u00e9.txt", None, None, True),
        (b"bad\xff\xfename.txt", "bad\ufffd\ufffdname.txt", b"bad\xff\xfename.txt".hex(),
         "UTF-8", False),
        (b"tab\tand\x01.txt", "tab\tand\x01.txt", None, "control character", False),
        (b"overlong\xc0\xaf.txt", "overlong\ufffd\ufffd.txt", b"overlong\xc0\xaf.txt".hex(),
         "UTF-8", False),
    ]
    launcher = read(launcher_path)
    module = ("KZInstaller.dll", sf.installer_module(b"module " * 100))
    odd = os.path.join(work, "odd.exe")
    write(odd, sf.setup_file(launcher, sf.record(*module) + b"".join(
        sf.record(raw, b"content of %d" % i) for i, (raw, *_) in enumerate(names))))
    s = layout.read_setup_file(read(odd))

    rc, doc, err = json_run(tool, "list", [odd])
    if doc is not None:
        check(rc == 0 and doc["package_offset"] == s["package_offset"] and
              doc["entry_count"] == 5 and doc["body_length"] == s["body_length"] and
              doc["body_crc32"] == "%08x" % s["body_crc"], "list --json of odd names: %r" % doc)
        for (raw, name, hex_name, _, _), e, r in zip(names, doc["entries"][1:], s["records"][1:]):
            check(e["name"] == name and e.get("name_hex") == hex_name and
                  (e["size"], e["compressed_size"], e["method"], e["crc32"]) == entry_fields(r) and
                  e["offset"] == r["offset"], "list --json: the entry %r as %r" % (raw, e))

    rc, doc, err = json_run(tool, "test", [odd])
    if doc is not None:
        check(rc == 1 and doc["module"] == {"index": 1, "runnable": True, "problem": None} and
              doc["totals"] == {"entries": 5, "bytes": sum(r["usize"] for r in s["records"]),
                                "problems": len(doc["problems"])} and
              len(err.splitlines()) == len(doc["problems"]) and doc["package_problems"] == [],
              "test --json of odd names: %r %r" % (doc, err))
        for (raw, name, _, word, _), e in zip(names, doc["entries"][1:]):
            check(e["name"] == name and
                  (e["verdict"], bool(e["problems"])) == (("failed", True) if word else ("ok", False))
                  and all(word in p for p in e["problems"]),
                  "test --json: the entry %r judged %r" % (raw, e))

    target = os.path.join(work, "out")
    rc, doc, err = json_run(tool, "extract", [odd, "-d", target])
    if doc is not None:
        on_disk = tree_files(target)
        written = {os.path.relpath(w["path"], target): w for w in doc["written"]}
        check(rc == 1 and doc["directory"] == target and doc["files"] == len(written),
              "extract --json of odd names: %r" % doc)
        for rel, w in written.items():
            r = s["records"][w["index"] - 1]
            check(on_disk.get(rel) == layout.content_of(r) and w["size"] == r["usize"],
                  "extract --json: %s is on disk as its record holds it" % rel)
        check(sorted(written) == sorted(["KZInstaller.dll", "caf\u00e9.txt"]),
              "extract --json: written %s" % sorted(written))
        skipped = {e["index"]: e for e in doc["skipped"]}
        check(list(skipped) == [4] and "control character" in skipped[4]["reason"],
              "extract --json: skipped %r" % doc["skipped"])

    rc, doc, err = json_run(tool, "info", [odd])
    if doc is not None:
        check(rc == 0 and doc["package_offset"] == s["package_offset"] and
              doc["entry_count"] == 5 and doc["body_crc32_matches"] is True,
              "info --json: %r" % doc)

    # A damaged file, a missing one, no package, a pack without a module:
    # still one document each, its error or problems saying what stderr says.
    cut = os.path.join(work, "cut.exe")
    write(cut, read(odd)[:-1])
    for command, args, word in [("list", [cut], "cut off"), ("test", [cut], "cut off"),
                                ("extract", [cut, "-d", os.path.join(work, "cut")],
                                 "nothing extracted"),
                                ("info", [cut], "matches"),
                                ("info", [launcher_path], "no package"),
                                ("list", ["absent.exe"], "No such file"),
                                ("pack", ["--launcher", launcher_path, "-o", "none.exe",
                                          "further.bin"], "installer module"),
                                ("extract", ["absent.exe", "-d", target], "No such file")]:
        rc, doc, err = json_run(tool, command, args)
        if doc is None:
            continue
        if args == [cut] and command == "info":
            check(rc == 0 and doc["body_crc32_matches"] is False, "info --json of a cut file")
            continue
        told = doc["problems"] + ([doc["error"]["reason"]] if doc["error"] else [])
        check(rc == 1 and any(word in t for t in told),
              "%s --json %s: %r (wanted %r)" % (command, args, told, word))


def group_signing_guards(tool, work, launcher_path):
    import signing_guards
    signing_guards.run(sys.modules[__name__], tool, work, launcher_path)


# ---- where the options end ---------------------------------------------------

def paths_tree(work):
    """t/ with the module and files whose names are pack's own options'
    forms, a link among them; -d/, a directory whose name is an option's."""
    files = {"KZInstaller.dll": sf.installer_module(b"module")}
    for name in ["--sign-command=touch INJECTED {}", "--dereference", "-x", "--", "-"]:
        files[name] = name.encode()
    for name, content in files.items():
        write(os.path.join(work, "t", name), content)
    os.symlink("KZInstaller.dll", os.path.join(work, "t", "link.dll"))
    write(os.path.join(work, "-d", "KZInstaller.dll"), files["KZInstaller.dll"])
    return files


def group_paths(tool, work, launcher_path):
    """pack's PATHs follow its options and are never options: a word after a
    PATH that looks like one is refused (exit 2, the "--" form shown) and
    runs or switches on nothing; after "--" every word is a PATH; what an
    option takes as its values (-C's directory, --entry's NAME and FILE) is
    never an option either."""
    files = paths_tree(work)
    out = os.path.join(work, "out.exe")
    pack = ["pack", "--launcher", launcher_path, "-o", out]
    refused = [
        ("an option's form after a PATH",
         ["-C", "t", "KZInstaller.dll", "--sign-command=touch INJECTED {}"],
         "--sign-command=touch INJECTED {}"),
        ("a flag's name after a PATH", ["-C", "t", "KZInstaller.dll", "--dereference", "link.dll"],
         "--dereference"),
        ("a short option after a PATH", ["-C", "t", "KZInstaller.dll", "-x"], "-x"),
        ("an option after a PATH, before --", ["-C", "t", "KZInstaller.dll", "--level", "0", "--", "-x"],
         "--level"),
    ]
    for description, args, word in refused:
        write(out, b"old")
        rc, _, err = tool.run(pack + args)
        check(rc == 2 and one_line_error(err, word) and "-- PATH" in err,
              "pack refuses %s: exit %d %r" % (description, rc, err))
        check(read(out) == b"old", "pack refuses %s: the output was written" % description)
    def some(*names):
        return {n: files[n] for n in names}
    packed = [
        ("every word after -- is a PATH",
         ["-C", "t", "--", "KZInstaller.dll", "--sign-command=touch INJECTED {}", "--dereference",
          "-x", "--", "-"], files),
        ("a -- after the first PATH", ["-C", "t", "KZInstaller.dll", "--", "-x"],
         some("KZInstaller.dll", "-x")),
        ("a directory named like an option, as -C's value", ["-C", "-d", "KZInstaller.dll"],
         some("KZInstaller.dll")),
        ("short options grouped, the last with its value", ["-qj1", "-C", "t", "KZInstaller.dll"],
         some("KZInstaller.dll")),
        ("--entry's NAME and FILE named like options",
         ["--entry", "-x", "t/-x", "--entry", "KZInstaller.dll", "t/KZInstaller.dll"],
         some("KZInstaller.dll", "-x")),
        ("--entry below a directory, beside a tree",
         ["--entry", "docs/dash.txt", "t/-", "-C", "t", "--", "KZInstaller.dll", "--"],
         dict(some("KZInstaller.dll", "--"), **{"docs/dash.txt": files["-"]})),
    ]
    for description, args, expected in packed:
        rc, _, err = tool.run(pack + args)
        if check(rc == 0 and err == "", "pack, %s: exit %d %r" % (description, rc, err)):
            s = layout.read_setup_file(read(out))
            got = {r["name"].decode(): layout.content_of(r) for r in s["records"]}
            check(got == expected, "pack, %s: the setup file holds %s" % (description, sorted(got)))
    failing = [
        ("--dereference after -- is a PATH, not the flag",
         ["-C", "t", "--", "KZInstaller.dll", "--dereference", "link.dll"], "t/link.dll", "link"),
        ("--entry's FILE as a link", ["--entry", "KZInstaller.dll", "t/link.dll"], "t/link.dll",
         "link"),
        ("--entry's NAME climbing out", ["--entry", "../x", "t/-x", "-C", "t", "KZInstaller.dll"],
         "../x", ".."),
        ("--entry's NAME taken by a PATH",
         ["--entry", "-x", "t/-", "-C", "t", "--", "KZInstaller.dll", "-x"], "t/-", "more than once"),
    ]
    for description, args, subject, word in failing:
        write(out, b"old")
        rc, _, err = tool.run(pack + args)
        check(rc == 1 and one_line_error(err, subject) and word in err,
              "pack refuses %s: exit %d %r" % (description, rc, err))
        check(read(out) == b"old", "pack refuses %s: the output was written" % description)
    check(not os.path.exists(os.path.join(work, "INJECTED")), "a PATH ran the sign command")


GROUPS = dict(pack=group_pack, list=group_list, test=group_test, extract=group_extract,
              resources=group_resources, info=group_info, usage=group_usage,
              signed=group_signed, signing=group_signing, inputs=group_inputs, agreement=group_agreement,
              reasons=group_reasons, json=group_json, signing_guards=group_signing_guards,
              paths=group_paths, many_files=group_many_files)


def tool_setup(parser=None, launcher_option=True):
    """The arguments every tool test script takes (--kzsetup, --work and,
    with launcher_option, --launcher) added to parser and read: (the parsed
    arguments, a Tool in a fresh, empty work directory, that directory, the
    launcher's path: the one given, else a crafted PE32 image written there)."""
    parser = parser or argparse.ArgumentParser()
    parser.add_argument("--kzsetup", required=True)
    parser.add_argument("--work", required=True)
    if launcher_option:
        parser.add_argument("--launcher", help="a launcher .exe; a crafted PE32 image without it")
    a = parser.parse_args()
    work = os.path.abspath(a.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    if getattr(a, "launcher", None):
        launcher_path = os.path.abspath(a.launcher)
    else:
        launcher_path = os.path.join(work, "launcher.exe")
        write(launcher_path, sf.crafted_launcher())
    return a, Tool(os.path.abspath(a.kzsetup), work), work, launcher_path


def main(groups=None, title="kzsetup"):
    """Runs the group named on the command line, of groups (GROUPS by
    default); title heads its closing line."""
    groups = groups or GROUPS
    # Each row's line reaches ctest's log as it is printed: a group ended by
    # a signal or a timeout still shows how far it got.
    sys.stdout.reconfigure(line_buffering=True)
    parser = argparse.ArgumentParser()
    parser.add_argument("--group", required=True, choices=sorted(groups))
    a, tool, work, launcher_path = tool_setup(parser)
    groups[a.group](tool, work, launcher_path)
    if FAILURES:
        print("%d check(s) failed in group %s" % (len(FAILURES), a.group), file=sys.stderr)
        return 1
    shutil.rmtree(work, ignore_errors=True)
    print("%s %s: every case holds" % (title, a.group))
    return 0


if __name__ == "__main__":
    sys.exit(main())
