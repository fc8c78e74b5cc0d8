#!/usr/bin/env python3
"""Packs a small tree with kzsetup and reads the setup file back on its own.

The reading here shares no code with the launcher or the writer: it parses
the PE headers, the package header and every entry record with struct and
zlib, and checks each entry's bytes, sizes and CRC-32, that an entry is
stored exactly when deflating would not shorten it, and that TimeDateStamp
names the package. With --cli it also runs the pack command's cases: names
relative to -C, sorted directories, identical output for identical input,
and its errors and exit codes.
"""

import argparse
import os
import random
import resource
import shutil
import signal
import struct
import subprocess
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tool"))
import setup_files  # noqa: E402
from setup_files import raw_deflate  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import FAILURES, check  # noqa: E402
import setup_format  # noqa: E402

MAGIC = setup_format.MAGIC


def read_or_none(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


# The stored-or-deflated rule is checked against this machine's zlib, the
# same library the writer uses (raw_deflate of the tool tests' helpers).
def content_deflating_to(difference):
    """Bytes whose raw deflated form is `difference` bytes longer than they are."""
    for prefix in range(1, 33):
        for seed in range(16):
            r = random.Random(seed)
            head = bytes(r.getrandbits(8) for _ in range(prefix))
            for run in range(64):
                data = head + b"a" * run
                if len(raw_deflate(data)) - len(data) == difference:
                    return data
    raise RuntimeError("no content deflates to %d bytes more" % difference)


def crafted_launcher():
    """A minimal PE32 image: two sections of raw data, then 14 bytes (as a
    COFF string table would be) behind the image end offset."""
    return setup_files.crafted_launcher() + b"STRINGTABLE..."


def image_layout(exe):
    """(image end offset, TimeDateStamp offset) by the PE headers."""
    return setup_files.pe_fields(exe)[:2]


def read_setup_file(path):
    """Returns (launcher part, package offset, entry count, records, rest)."""
    data = open(path, "rb").read()
    image_end, stamp_at = image_layout(data)
    check(image_end < len(data), "file longer than its image end")
    check(data[image_end:image_end + 4] == MAGIC, "magic at the image end offset")
    stamp = struct.unpack_from("<I", data, stamp_at)[0]
    check(stamp == image_end, "TimeDateStamp %#x names the package at %#x" % (stamp, image_end))
    count, body_length, body_crc = struct.unpack_from("<iII", data, image_end + 4)
    body_start = image_end + 16
    body = data[body_start:body_start + body_length]
    check(len(body) == body_length, "body lies inside the file")
    check(zlib.crc32(body) == body_crc, "BodyCrc32 is the CRC-32 of the body")
    records, at = setup_format.read_records(body)
    for r in records:
        r["name"] = r["name"].decode("utf-8")
    check(at == len(body), "the body ends where its last record ends")
    return data[:image_end], stamp_at, count, records, data[body_start + body_length:]


def check_entries(path, launcher, expected):
    """expected: list of (name, content) in the order the records must have."""
    prefix, stamp_at, count, records, rest = read_setup_file(path)
    image_end, _ = image_layout(launcher)
    check(len(prefix) == image_end, "launcher cut at its image end offset")
    check(prefix[:stamp_at] == launcher[:stamp_at]
          and prefix[stamp_at + 4:] == launcher[stamp_at + 4:image_end],
          "launcher bytes kept up to the image end, TimeDateStamp aside")
    check(rest == b"", "nothing after the body")
    check(count == len(records), "EntryCount %d equals the %d records" % (count, len(records)))
    check([r["name"] for r in records] == [n for n, _ in expected],
          "record names and order: %s" % [r["name"] for r in records])
    for r, (name, content) in zip(records, expected):
        what = "entry %s: " % name
        check(r["signature"] == 0x15145C61, what + "signature")
        check((r["version"], r["flags"], r["method"]) == (20, 2, 9),
              what + "VersionNeeded, Flags, Method")
        check((r["mtime"], r["mdate"], r["extra"]) == (0, 0, b""), what + "times and Extra")
        check(r["usize"] == len(content), what + "UncompressedSize")
        check(r["crc"] == zlib.crc32(content), what + "Crc32")
        should_store = len(raw_deflate(content)) >= len(content)
        if r["csize"] == r["usize"]:
            check(should_store, what + "stored although deflating shortens it")
            check(r["data"] == content, what + "stored bytes")
        else:
            check(not should_store, what + "deflated although that does not shorten it")
            check(r["csize"] < r["usize"], what + "deflated data shorter than the content")
            d = zlib.decompressobj(-15)
            decoded = d.decompress(r["data"])
            check(d.eof and d.unused_data == b"", what + "one whole raw deflate stream")
            check(decoded == content, what + "decoded bytes")


def make_tree(root):
    r = random.Random(1)
    files = {
        "KZInstaller.dll": setup_files.installer_module(b"module code and data " * 3000),
        "empty.txt": b"",
        "one.bin": b"\x42",
        "random.bin": bytes(r.getrandbits(8) for _ in range(8192)),
        "equal.bin": content_deflating_to(0),
        "shorter.bin": content_deflating_to(-1),
        "longer.bin": content_deflating_to(1),
        "large.dat": b"".join(b"row %08d\n" % i for i in range(150000)),
        "sub/b.txt": b"bee\n" * 40,
        "sub/a.txt": b"ay\n" * 40,
        "sub/dir/deep.txt": b"deep " * 100,
        "\u00fcber/na\u00efve.txt": "gr\u00fc\u00dfe".encode("utf-8") * 20,
    }
    for name, content in files.items():
        p = os.path.join(root, *name.split("/"))
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(content)
    os.makedirs(os.path.join(root, "empty_dir"), exist_ok=True)
    return files


def sorted_walk(files, prefix=""):
    """Names in the order of a walk that sorts each directory's entries by name."""
    levels = {}
    for name in files:
        head, _, tail = name.partition("/")
        levels.setdefault(head, []).append(tail)
    out = []
    for head in sorted(levels, key=lambda s: s.encode("utf-8")):
        tails = levels[head]
        if tails == [""]:
            out.append(prefix + head)
        else:
            out.extend(sorted_walk([t for t in tails if t], prefix + head + "/"))
    return out


def run(kzsetup, args, cwd):
    p = subprocess.run([kzsetup] + args, cwd=cwd, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=120)
    return p.returncode, p.stderr.decode("utf-8", "replace")


def cli_cases(kzsetup, work, launcher_path, launcher, files):
    out = os.path.join(work, "cli.exe")

    # Names relative to -C, as given, in the order given.
    rc, err = run(kzsetup, ["pack", "--launcher", launcher_path, "-o", out, "-C", "tree",
                            "./sub//a.txt", "KZInstaller.dll", "sub/dir"], work)
    if check(rc == 0, "pack with -C and chosen paths: exit %d %s" % (rc, err)):
        check_entries(out, launcher, [("sub/a.txt", files["sub/a.txt"]),
                                      ("KZInstaller.dll", files["KZInstaller.dll"]),
                                      ("sub/dir/deep.txt", files["sub/dir/deep.txt"])])
    # Without -C the names start at the current directory.
    rc, err = run(kzsetup, ["pack", "--launcher", launcher_path, "-o", out, "--allow-no-module",
                            "tree/sub"], work)
    if check(rc == 0, "pack without -C: exit %d %s" % (rc, err)):
        check_entries(out, launcher, [("tree/sub/a.txt", files["sub/a.txt"]),
                                      ("tree/sub/b.txt", files["sub/b.txt"]),
                                      ("tree/sub/dir/deep.txt", files["sub/dir/deep.txt"])])

    # The same input gives the same bytes, whatever the files' times.
    first = os.path.join(work, "first.exe")
    second = os.path.join(work, "second.exe")
    run(kzsetup, ["pack", "--launcher", launcher_path, "-o", first, "-C", "tree", "."], work)
    for dirpath, _, names in os.walk(os.path.join(work, "tree")):
        for n in names:
            os.utime(os.path.join(dirpath, n), (1000000000, 1000000000))
    run(kzsetup, ["pack", "--launcher", launcher_path, "-o", second, "-C", "tree", "."], work)
    check(open(first, "rb").read() == open(second, "rb").read(),
          "identical input gives identical setup files")

    with open(os.path.join(work, "not_pe.exe"), "wb") as f:
        f.write(b"just text, no image\n" * 10)
    links = os.path.join(work, "links")
    os.makedirs(os.path.join(links, "real"))
    with open(os.path.join(links, "real", "f.txt"), "wb") as f:
        f.write(b"f")
    os.symlink("real", os.path.join(links, "loop"))
    odd = os.path.join(work, "odd")
    os.makedirs(odd)
    with open(os.path.join(odd, "a\\b.txt"), "wb") as f:
        f.write(b"backslash")
    huge = os.path.join(work, "huge")
    os.makedirs(huge)
    with open(os.path.join(huge, "2gib.bin"), "wb") as f:
        f.truncate(1 << 31)  # sparse: refused before it is read
    tree = os.path.join(work, "tree")
    failing = [
        ("missing file", ["-C", "tree", "nothing.txt"], os.path.join("tree", "nothing.txt")),
        ("parent level", ["-C", "tree", "sub/../one.bin"], "sub/../one.bin"),
        ("absolute path", ["-C", "tree", os.path.join(tree, "one.bin")],
         os.path.join(tree, "one.bin")),
        ("name given twice", ["-C", "tree", "one.bin", "./one.bin"], os.path.join("tree", "one.bin")),
        ("link to a directory inside a tree", ["-C", "links", "."], os.path.join("links", "loop")),
        ("entry of 2 GiB", ["-C", "huge", "2gib.bin"], os.path.join("huge", "2gib.bin")),
        ("backslash in a name", ["-C", "odd", "."], os.path.join("odd", "a\\b.txt")),
        ("launcher missing", ["--launcher", "missing.exe", "-C", "tree", "one.bin"], "missing.exe"),
        ("launcher not a PE image", ["--launcher", "not_pe.exe", "-C", "tree", "one.bin"],
         "not_pe.exe"),
    ]
    for description, extra, subject in failing:
        target = os.path.join(work, "old.exe")
        with open(target, "wb") as f:
            f.write(b"old")
        args = ["pack", "-o", target] + extra
        if "--launcher" not in extra:
            args = ["pack", "--launcher", launcher_path, "-o", target] + extra
        rc, err = run(kzsetup, args, work)
        check(rc == 1, "%s: exit code %d" % (description, rc))
        check(err.startswith("kzsetup: %s: " % subject) and err.count("\n") == 1,
              "%s: message %r" % (description, err))
        check(read_or_none(target) == b"old", "%s: existing output kept" % description)
        leftovers = [n for n in os.listdir(work) if n.startswith("old.exe.")]
        check(leftovers == [], "%s: no temporary file left: %s" % (description, leftovers))

    # A write that fails half-way (the file size limit) leaves the old
    # output as it was and no temporary file.
    target = os.path.join(work, "old.exe")
    with open(target, "wb") as f:
        f.write(b"old")

    def limit_file_size():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (100000, 100000))

    p = subprocess.run([kzsetup, "pack", "--launcher", launcher_path, "-o", target, "-C", "tree",
                        "."], cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       preexec_fn=limit_file_size, timeout=120)
    err = p.stderr.decode("utf-8", "replace")
    check(p.returncode == 1 and err.startswith("kzsetup: %s: " % target),
          "short write: exit %d %r" % (p.returncode, err))
    check(read_or_none(target) == b"old", "short write: existing output kept")
    check([n for n in os.listdir(work) if n.startswith("old.exe.")] == [],
          "short write: no temporary file left")

    missing_dir = os.path.join(work, "no_such_dir", "out.exe")
    rc, err = run(kzsetup, ["pack", "--launcher", launcher_path, "-o", missing_dir,
                            "--allow-no-module", "-C", "tree", "one.bin"], work)
    check(rc == 1 and err.startswith("kzsetup: %s: " % missing_dir),
          "output in a missing directory: %d %r" % (rc, err))

    usage = [
        ("no command", []),
        ("unknown command", ["unpack"]),
        ("no launcher", ["pack", "-o", out, "-C", "tree", "one.bin"]),
        ("no output", ["pack", "--launcher", launcher_path, "-C", "tree", "one.bin"]),
        ("no paths", ["pack", "--launcher", launcher_path, "-o", out]),
        ("unknown option", ["pack", "--launcher", launcher_path, "-o", out, "--fast", "one.bin"]),
    ]
    for description, args in usage:
        rc, err = run(kzsetup, args, work)
        check(rc == 2 and err != "", "%s: usage error exit %d %r" % (description, rc, err))
    rc, _ = run(kzsetup, ["pack", "--help"], work)
    check(rc == 0, "help exits 0")
    shutil.rmtree(huge)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kzsetup", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--launcher", help="launcher .exe; a crafted PE32 image without it")
    parser.add_argument("--cli", action="store_true", help="also run the pack command's cases")
    a = parser.parse_args()
    a.kzsetup = os.path.abspath(a.kzsetup)

    shutil.rmtree(a.work, ignore_errors=True)
    os.makedirs(os.path.join(a.work, "tree"))
    if a.launcher:
        launcher_path = os.path.abspath(a.launcher)
    else:
        launcher_path = os.path.join(a.work, "launcher.exe")
        with open(launcher_path, "wb") as f:
            f.write(crafted_launcher())
    launcher = open(launcher_path, "rb").read()
    files = make_tree(os.path.join(a.work, "tree"))

    out = os.path.join(a.work, "setup.exe")
    rc, err = run(a.kzsetup, ["pack", "--launcher", launcher_path, "-o", out, "-C", "tree", "."],
                  a.work)
    if check(rc == 0 and err == "", "pack of the whole tree: exit %d %r" % (rc, err)):
        check_entries(out, launcher, [(n, files[n]) for n in sorted_walk(files)])
        check(sorted(os.listdir(a.work)) == ["launcher.exe", "setup.exe", "tree"]
              if not a.launcher else sorted(os.listdir(a.work)) == ["setup.exe", "tree"],
              "no temporary file left beside the output")
    if a.cli:
        cli_cases(a.kzsetup, a.work, launcher_path, launcher, files)

    if FAILURES:
        print("%d check(s) failed" % len(FAILURES), file=sys.stderr)
        return 1
    print("setup file read back: all entries match")
    return 0


if __name__ == "__main__":
    sys.exit(main())
