#!/usr/bin/env python3
"""The tool's --json documents as they are written as the command goes, its
text and JSON verdicts side by side, paths that are not UTF-8, and the tool
with little memory.

    test_kzsetup_streams.py --kzsetup KZSETUP --work DIR --group GROUP [--launcher EXE]

GROUP is one of verdicts, paths, memory. The memory group limits the
tool's address space (RLIMIT_AS, as `ulimit -v` does); a build with a
sanitizer, which reserves far more address space than any such limit, skips
it and says so.
"""

import json
import os
import resource
import subprocess
import sys
import zlib

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import setup_files as sf  # noqa: E402
import test_kzsetup  # noqa: E402
from test_kzsetup import json_run, read, write  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from checks import check  # noqa: E402


def module():
    return sf.record("KZInstaller.dll", sf.installer_module(b"module " * 100))


def text_verdicts(out):
    """The entries' lines of test's text output: [(verdict, name)]."""
    verdicts = []
    for line in out.splitlines():
        if line.startswith("    OK  "):
            verdicts.append(("ok", line[8:]))
        elif line.startswith("FAILED  "):
            verdicts.append(("failed", line[8:]))
    return verdicts


# ---- verdicts ---------------------------------------------------------------

def group_verdicts(tool, work, launcher_path):
    """test's text says FAILED for exactly the entries whose JSON verdict is
    "failed", whichever check finds the problem: one judged as the entry is
    read, or one that needs the entries after it."""
    launcher = read(launcher_path)
    not_a_dll = sf.record("KZInstaller.dll", sf.installer_module(characteristics=0x102))
    text = b"text that deflates well " * 40
    many = 20000
    rows = [
        # (description, records, extra arguments, the entries that fail,
        # counted from 1, and words of which each of their problems holds one)
        ("a good package", [module(), sf.record("a.txt", b"a")], [], set(), None),
        ("a deflated entry with a wrong CRC-32",
         [module(), sf.record("a.txt", text, how="deflate", crc=0x1234)], [], {2}, "CRC-32"),
        ("a later name that is the same file on Windows",
         [module(), sf.record("Read.me", b"1"), sf.record("READ.ME", b"2")], [], {3},
         "same file"),
        ("a file that a later entry needs as a directory",
         [module(), sf.record("lib", b"1"), sf.record("lib/x", b"2")], [], {3}, "as a directory"),
        ("a file by the name of a directory that an earlier entry made",
         [module(), sf.record("lib/x", b"1"), sf.record("lib", b"2")], [], {3}, "the directory that"),
        ("a module that is not marked as a DLL", [not_a_dll, sf.record("a.txt", b"a")], [], {1},
         "not marked as a DLL"),
        ("a module replaced by a later one that cannot run",
         [module(), sf.record("a.txt", b"a"), not_a_dll], [], {3},
         ("same file", "not marked as a DLL")),
        ("an unsigned module with --require-signed",
         [module(), sf.record("a.txt", b"a")], ["--require-signed"], {1}, "certificate table"),
        # The names are told apart among thousands (the table of files grows
        # several times): only the last, one file with the first, clashes.
        ("%d names, the last one file with the first" % many,
         [module()] + [sf.record("n/%05d.txt" % i, b"x") for i in range(many)] +
         [sf.record("N/00000.TXT", b"y")], [], {many + 2}, "same file"),
        # Two names whose hashes (libstdc++'s std::hash, which the table of
        # files keys on) agree in their low 32 bits: different files, and a
        # third name is one file with the second of them, not the first.
        ("names whose hashes agree",
         [module(), sf.record("c/3453.txt", b"1"), sf.record("c/45891.txt", b"2"),
          sf.record("C/45891.TXT", b"3")], [], {4}, 'same file on Windows as entry 3 "c/45891.txt"'),
        # Their problem lines pass what the document holds in memory, so
        # they are read back from the temporary file.
        ("%d entries each with a wrong CRC-32" % many,
         [module()] + [sf.record("d/%05d.txt" % i, text, how="deflate", crc=i) for i in range(many)],
         [], set(range(2, many + 2)), "CRC-32"),
    ]
    target = os.path.join(work, "verdicts.exe")
    for description, records, extra, failing, words in rows:
        words = (words,) if isinstance(words, str) else words or ()
        write(target, sf.setup_file(launcher, b"".join(records), entry_count=len(records)))
        what = "test of %s" % description
        rc, out, err = tool.run(["test"] + extra + [target])
        shown = text_verdicts(out)
        text_failed = {i + 1 for i, (verdict, _) in enumerate(shown) if verdict == "failed"}
        check(len(shown) == len(records) and text_failed == failing and
              rc == (1 if failing else 0),
              "%s: text verdicts fail %s, wanted %s (exit %d) %r" % (
                  what, sorted(text_failed)[:10], sorted(failing)[:10], rc, err[-300:]))
        rc, doc, err = json_run(tool, "test", extra + [target])
        if doc is None:
            continue
        entries = doc["entries"]
        json_failed = {e["index"] for e in entries if e["verdict"] == "failed"}
        check(json_failed == failing and
              all((e["verdict"] == "failed") == bool(e["problems"]) for e in entries) and
              all(any(w in p for w in words) for e in entries for p in e["problems"]),
              "%s: JSON verdicts fail %s, wanted %s" % (what, sorted(json_failed)[:10],
                                                       sorted(failing)[:10]))
        # Every problem line is on stderr and in "problems", in one order.
        told = [line.split(": ", 2)[2] for line in err.splitlines()]
        check(told == doc["problems"] and doc["totals"]["problems"] == len(told) and
              len(told) == sum(len(e["problems"]) for e in entries) + len(doc["package_problems"]),
              "%s: stderr's %d lines against the document's %d problems" % (
                  what, len(told), len(doc["problems"])))


# ---- paths ------------------------------------------------------------------

def group_paths(tool, work, launcher_path):
    """A path that is not UTF-8 is written with \\ufffd, and its bytes in hex
    beside it, so that two such paths can be told apart."""
    launcher = read(launcher_path)
    data = sf.setup_file(launcher, module() + sf.record("a.txt", b"a"))
    first = os.fsencode(work) + b"/set\xff.exe"
    second = os.fsencode(work) + b"/set\xfe.exe"
    plain = os.path.join(work, "caf\u00e9.exe")
    for path in (first, second, plain):
        write(path, data)
    shown_alike = os.fsdecode(os.fsencode(work)) + "/set\ufffd.exe"

    def hex_of(path):
        return None if isinstance(path, str) else path.hex()

    commands = [("list", []), ("test", []), ("info", []),
                ("extract", ["-d", os.path.join(work, "out")])]
    for command, extra in commands:
        seen = {}
        for path in (first, second, plain):
            rc, doc, err = json_run(tool, command, [path] + extra + (
                ["--overwrite"] if command == "extract" else []))
            if doc is None:
                continue
            want = path if isinstance(path, str) else shown_alike
            check(rc == 0 and doc["setup_file"] == want and
                  doc.get("setup_file_hex") == hex_of(path),
                  "%s --json %r: setup_file %r, setup_file_hex %r (exit %d %r)" % (
                      command, path, doc["setup_file"], doc.get("setup_file_hex"), rc, err))
            seen[path] = (doc["setup_file"], doc.get("setup_file_hex"))
        if first in seen and second in seen:
            check(seen[first][0] == seen[second][0] and seen[first][1] != seen[second][1],
                  "%s --json: two paths that differ in bytes shown alike: %r" % (command, seen))

    # pack: its output and its launcher.
    tree = os.path.join(work, "tree")
    os.makedirs(tree)
    write(os.path.join(tree, "KZInstaller.dll"), sf.installer_module())
    odd_launcher = os.fsencode(work) + b"/launch\xfe.exe"
    write(odd_launcher, launcher)
    out = os.fsencode(work) + b"/packed\xff.exe"
    rc, doc, err = json_run(tool, "pack", ["--launcher", odd_launcher, "-o", out, "-C", tree, "."])
    if doc is not None:
        check(rc == 0 and doc.get("setup_file_hex") == out.hex() and
              doc.get("launcher_hex") == odd_launcher.hex() and "\ufffd" in doc["launcher"],
              "pack --json with paths not UTF-8: %r" % {k: v for k, v in doc.items()
                                                        if k != "entries"})

    # The error's subject, when it is such a path.
    gone = os.fsencode(work) + b"/gone\xff.exe"
    rc, doc, err = json_run(tool, "list", [gone])
    if doc is not None:
        error = doc["error"] or {}
        check(rc == 1 and error.get("subject_hex") == gone.hex() and
              "\ufffd" in error.get("subject", ""),
              "list --json of a missing path not UTF-8: error %r" % error)
    rc, doc, err = json_run(tool, "list", [os.path.join(work, "gone.exe")])
    if doc is not None:
        check(rc == 1 and doc["error"] is not None and "subject_hex" not in doc["error"],
              "list --json of a missing UTF-8 path: error %r" % doc["error"])


# ---- memory -----------------------------------------------------------------

def has_sanitizer(path):
    with open(path, "rb") as f:
        binary = f.read()
    return b"__asan_init" in binary or b"__tsan_init" in binary


def limited(kib, stack_kib=8192):
    """A preexec_fn: the address space limited to kib KiB, threads' stacks
    of their usual size."""
    def apply():
        resource.setrlimit(resource.RLIMIT_AS, (kib * 1024, kib * 1024))
        resource.setrlimit(resource.RLIMIT_STACK, (stack_kib * 1024, stack_kib * 1024))
    return apply


def run_limited(tool, args, kib):
    """(exit code, stdout bytes, stderr text) of the tool under the limit."""
    p = subprocess.run(tool.argv(args), cwd=tool.work, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600,
                       preexec_fn=limited(kib))
    return p.returncode, p.stdout, p.stderr.decode("utf-8", "replace")


def many_entries(path, launcher, entries):
    """A setup file of the module and entries - 1 tiny stored files, written
    as bench/make_many_entries.py writes it."""
    records = [sf.record("KZInstaller.dll", sf.installer_module(), how="store")]
    records += [sf.record("d/%04d/%07d.txt" % (i // 1000, i), b"%d\n" % i, how="store")
                for i in range(1, entries)]
    write(path, sf.setup_file(launcher, b"".join(records), entry_count=entries))


def deflated_module(overlay_bytes):
    """A record of KZInstaller.dll whose content is the module and
    overlay_bytes zero bytes behind it, deflated."""
    head = sf.installer_module()
    c = zlib.compressobj(1, zlib.DEFLATED, -15)
    mib = bytes(1 << 20)
    pieces = [c.compress(head)]
    crc = zlib.crc32(head)
    for _ in range(overlay_bytes >> 20):
        pieces.append(c.compress(mib))
        crc = zlib.crc32(mib, crc)
    pieces.append(c.flush())
    return sf.record("KZInstaller.dll", data=b"".join(pieces), crc=crc,
                     usize=len(head) + (overlay_bytes >> 20 << 20))


def document_of(command, args, out, err, rc):
    """The one JSON document of stdout, or None after a failed check."""
    try:
        doc = json.loads(out.decode("utf-8"))
    except ValueError as e:
        check(False, "%s %s: stdout is not one JSON document: %s %r (exit %d, %r)" % (
            command, args, e, out[-200:], rc, err[-300:]))
        return None
    check(doc.get("exit_status") == rc and isinstance(doc.get("problems"), list) and
          isinstance(doc.get("warnings"), list) and "error" in doc,
          "%s %s: the closing members %r" % (command, args, {k: doc.get(k) for k in (
              "exit_status", "error")}))
    return doc


def group_memory(tool, work, launcher_path):
    if has_sanitizer(tool.path):
        print("memory: skipped, the tool is built with a sanitizer")
        return
    launcher = read(launcher_path)

    # A million entries and one, in a gigabyte of address space (ulimit -v
    # 1000000): the documents are written as they go, so each command ends
    # with all its entries.
    million = os.path.join(work, "million.exe")
    entries = 1000001
    many_entries(million, launcher, entries)
    for args in (["list", "--json"], ["test", "--json"], ["list"], ["test", "-q"]):
        rc, out, err = run_limited(tool, args + [million], 1000000)
        what = "%s of %d entries under ulimit -v 1000000" % (" ".join(args), entries)
        check(rc == 0, "%s: exit %d %r" % (what, rc, err[-300:]))
        if "--json" not in args:
            continue
        doc = document_of(what, [], out, err, rc)
        if doc is not None:
            check(len(doc["entries"]) == entries and doc["error"] is None and
                  doc["entries"][-1]["index"] == entries and
                  doc["entries"][-1]["name"] == "d/%04d/%07d.txt" % ((entries - 1) // 1000,
                                                                    entries - 1),
                  "%s: %d entries, error %r" % (what, len(doc["entries"]), doc["error"]))
    os.remove(million)

    # Memory that runs out while the entries are being written: the
    # module, the last entry, is decoded whole to be judged, and it is
    # larger than the limit. The entries before it are in the document, the
    # document is closed, and the line says what happened.
    big = os.path.join(work, "big-module.exe")
    write(big, sf.setup_file(launcher, sf.record("a.txt", b"a") + sf.record("b.txt", b"b") +
                             deflated_module(400 << 20), entry_count=3))
    for args in (["test", "--json"], ["test"]):
        rc, out, err = run_limited(tool, args + [big], 256 * 1024)
        what = "%s of a 400 MB module under ulimit -v %d" % (" ".join(args), 256 * 1024)
        check(rc == 1 and err.splitlines()[-1:] == ["kzsetup: %s: out of memory" % big],
              "%s: exit %d %r" % (what, rc, err[-300:]))
        if "--json" not in args:
            continue
        doc = document_of(what, [], out, err, rc)
        if doc is not None:
            check([e["name"] for e in doc.get("entries", [])] == ["a.txt", "b.txt"] and
                  doc["error"] == {"subject": big, "reason": "out of memory"},
                  "%s: entries %r, error %r" % (what, [e["name"] for e in doc.get("entries", [])],
                                                doc["error"]))

    # pack with more threads than the address space has stacks for: the
    # threads that start do the work, or, where those threads leave too
    # little room for their buffers, pack ends as out of memory. Which of
    # the two happens depends on how far each thread got when the address
    # space ran out, so both are right; an abort never is.
    tree = os.path.join(work, "tree")
    os.makedirs(tree)
    write(os.path.join(tree, "KZInstaller.dll"), sf.installer_module())
    for i in range(200):
        write(os.path.join(tree, "f%03d.txt" % i), b"file %d\n" % i * 50)
    out_path = os.path.join(work, "threads.exe")
    args = ["pack", "--json", "-j", "64", "--launcher", launcher_path, "-o", out_path, "-C", tree,
            "."]
    rc, out, err = run_limited(tool, args, 300000)
    what = "pack -j 64 under ulimit -v 300000"
    last = err.splitlines()[-1] if err else ""
    out_of_memory = last.startswith("kzsetup: ") and last.endswith(": out of memory")
    check(rc == 0 or (rc == 1 and out_of_memory), "%s: exit %d %r" % (what, rc, err[-300:]))
    doc = document_of(what, [], out, err, rc)
    if doc is not None and rc == 0:
        check(len(doc["entries"]) == 201, "%s: %d entries" % (what, len(doc["entries"])))

    # Ever less address space: every command ends with exit 0, or exit 1
    # and a line of its own, and its whole document, never a signal. Where
    # the limit is too low for the tool to be loaded at all, the loader
    # says so and the tool never ran.
    small = os.path.join(work, "small.exe")
    many_entries(small, launcher, 2000)
    reasons = set()
    for command, extra in [("list", [small]), ("test", [small]),
                           ("extract", [small, "-d", os.path.join(work, "x"), "--overwrite"]),
                           ("pack", ["-j", "4", "--launcher", launcher_path, "-o",
                                     os.path.join(work, "sweep.exe"), "-C", tree, "."])]:
        for mib in range(64, 4, -4):
            args = [command, "--json"] + extra
            rc, out, err = run_limited(tool, args, mib * 1024)
            what = "%s --json under ulimit -v %d" % (command, mib * 1024)
            if rc == 127 and "error while loading shared libraries" in err:
                break
            check(rc in (0, 1), "%s: exit %d %r" % (what, rc, err[-300:]))
            if rc != 1:
                continue
            last = err.splitlines()[-1] if err else ""
            reasons.add(last.split(": ", 2)[-1])
            document_of(what, [], out, err, rc)
    check("out of memory" in reasons,
          "the limits never ran the tool out of memory (it ended with %s)" % sorted(reasons))


GROUPS = dict(verdicts=group_verdicts, paths=group_paths, memory=group_memory)


if __name__ == "__main__":
    sys.exit(test_kzsetup.main(GROUPS, "kzsetup streams"))
