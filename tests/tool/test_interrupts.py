#!/usr/bin/env python3
"""SIGINT, SIGTERM and SIGHUP on the commands that write, pack and extract:
one that was ignored when the tool started stays ignored (the command
finishes as if none had come, and the commands it runs ignore it too); a
caught one means nothing is written, and the tool ends by that signal.

    test_interrupts.py --kzsetup KZSETUP --work DIR

The tool is held at a known point by a fanotify permission gate
(held_process.py, which needs root): pack in its first read of the further
data, behind the package it has written; extract in its first open of a
file in a directory of the extraction directory, after the entries before
it are written, and in its first open in an extraction directory that it
makes itself. The signal is sent while it is held.
"""

import argparse
import itertools
import os
import shutil
import signal
import subprocess
import sys

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "python"))
import held_process as hp  # noqa: E402
import setup_files as sf  # noqa: E402
from agreement import tree_of  # noqa: E402
from checks import FAILURES, check  # noqa: E402
from test_kzsetup import read, tool_setup, write  # noqa: E402

SIGNALS = ("SIGINT", "SIGTERM", "SIGHUP")


def ignoring(number):
    """A preexec_fn that starts the tool with the signal ignored, as `cmd &`
    in a script and nohup start it."""
    return lambda: signal.signal(number, signal.SIG_IGN)


def interrupted_packs(kzsetup, work, launcher):
    """pack, held in its first read of the further data, signalled: with the
    signal ignored it writes the same setup file as an undisturbed pack; with
    it caught the old output stays and the status is the signal's."""
    tree = os.path.join(work, "tree")
    write(os.path.join(tree, "KZInstaller.dll"), sf.installer_module(b"module " * 500))
    write(os.path.join(tree, "data", "a.txt"), b"a" * 5000)
    further = os.path.join(work, "further.bin")
    write(further, b"further data" * 1000)
    def argv(target):
        return [kzsetup, "pack", "--launcher", launcher, "-C", tree, "--further-data", further, "-o", target, "."]

    reference = os.path.join(work, "reference.exe")
    p = subprocess.run(argv(reference), stdin=subprocess.DEVNULL, capture_output=True)
    check(p.returncode == 0, "the undisturbed pack: %r" % p.stderr)
    out_dir = os.path.join(work, "packed")
    for name in SIGNALS:
        number = getattr(signal, name)
        for ignored in (True, False):
            what = "pack with %s %s" % (name, "ignored at start" if ignored else "caught")
            shutil.rmtree(out_dir, ignore_errors=True)
            target = os.path.join(out_dir, "setup.exe")
            write(target, b"old")
            held, rc, err = hp.run_gated(argv(target), further, hp.FAN_ACCESS_PERM,
                                         lambda p: p.send_signal(number), work,
                                         preexec_fn=ignoring(number) if ignored else None)
            if not check(held, "%s: the tool was held reading its further data" % what):
                continue
            if ignored:
                check(rc == 0 and err == "" and read(target) == read(reference),
                      "%s: exit %s %r, or another setup file than the undisturbed pack's" % (what, rc, err))
            else:
                check(rc == -number and err == "kzsetup: %s: interrupted: nothing written\n" % target,
                      "%s: status %s %r" % (what, rc, err))
                check(read(target) == b"old", "%s: the old output was replaced" % what)
            check(os.listdir(out_dir) == ["setup.exe"], "%s: left %s" % (what, os.listdir(out_dir)))


def interrupted_extracts(kzsetup, work, launcher):
    """extract, signalled while held: with the signal ignored every entry is
    written; with it caught, what it wrote is gone again (what was there
    before stays) and the status is the signal's. Held in its first open of
    a file in held/, the fourth entry's directory, which is there before;
    or in its first open in DIR/new, which it makes itself."""
    entries = [("KZInstaller.dll", sf.installer_module(b"module " * 500)), ("a.txt", b"a" * 3000),
               ("sub/b.txt", b"b" * 3000), ("held/c.txt", b"c" * 3000), ("d.txt", b"d")]
    # Names the walk writes otherwise than they read (cut at a NUL byte, a
    # malformed byte as U+FFFD), written before the hold: reported, and
    # written all the same, so they are taken away like the rest.
    cut = [(b"n.txt\0cut", b"n" * 3000, "n.txt"), (b"u\xff.txt", b"u" * 3000, "u\ufffd.txt")]
    # (what, the entries' records, what the undisturbed extract writes, its
    # exit status)
    setups = [
        ("", entries, dict({n: c for n, c in entries}, sub=None, held=None), 0),
        (" of names it writes otherwise", entries[:2] + [(n, c) for n, c, _ in cut] + entries[2:],
         dict({n: c for n, c in entries}, sub=None, held=None, **{w: c for _, c, w in cut}), 1),
    ]
    directory = os.path.join(work, "extracted")
    fresh = os.path.join(directory, "new")
    held_dir = os.path.join(directory, "held")
    # (where, -d, what is there before, the gate's path and mask, the access
    # held, left when caught)
    on_child = hp.FAN_OPEN_PERM | hp.FAN_EVENT_ON_CHILD
    places = [
        ("writing held/c.txt", directory, ["held"], held_dir, on_child,
         lambda path: os.path.dirname(path) == held_dir, {"held": None}),
        ("in DIR/new that it makes", fresh, [], directory, on_child | hp.FAN_ONDIR,
         lambda path: path == fresh or path.startswith(fresh + "/"), {}),
    ]
    setup = os.path.join(work, "extract.exe")
    for kind, records, complete, status in setups:
        write(setup, sf.setup_file(read(launcher), b"".join(sf.record(n, c) for n, c in records)))
        for name, ignored, place in itertools.product(SIGNALS, (True, False), places):
            number = getattr(signal, name)
            where, target, before, gated, mask, holds, left = place
            what = "extract%s with %s %s, held %s" % (kind, name, "ignored at start" if ignored else "caught",
                                                      where)
            shutil.rmtree(directory, ignore_errors=True)
            os.makedirs(directory)
            for d in before:
                os.makedirs(os.path.join(directory, d))
            held, rc, err = hp.run_gated(
                [kzsetup, "extract", setup, "-d", target, "-q"], gated, mask,
                lambda p: p.send_signal(number), work,
                preexec_fn=ignoring(number) if ignored else None, holds=holds)
            if not check(held, "%s: the tool was not held there" % what):
                continue
            if ignored:
                check(rc == status and (err == "") == (status == 0) and tree_of(target) == complete,
                      "%s: exit %s %r, wrote %s" % (what, rc, err, sorted(tree_of(target))))
            else:
                check(rc == -number and err == "kzsetup: %s: interrupted: nothing extracted\n" % target,
                      "%s: status %s %r" % (what, rc, err))
                check(tree_of(directory) == left, "%s: left %s" % (what, sorted(tree_of(directory))))


def commands_run(kzsetup, work, launcher):
    """A signal the tool was started to ignore is ignored by the commands it
    runs as well: a sign command that signals itself goes on to its own exit
    status, where without the ignoring it ends by the signal."""
    tree = os.path.join(work, "tree")
    command = "sh -c 'kill -TERM $$; exit 7' sh {}"
    rows = [
        ("SIGTERM ignored at start", ignoring(signal.SIGTERM), "exited with status 7"),
        ("SIGTERM with its default action", None, "ended by signal 15"),
    ]
    for description, preexec_fn, reason in rows:
        out = os.path.join(work, "signed.exe")
        p = subprocess.run([kzsetup, "pack", "--quiet", "--launcher", launcher, "-o", out, "-C", tree,
                            "--sign-command", command, "."], cwd=work, stdin=subprocess.DEVNULL,
                           capture_output=True, preexec_fn=preexec_fn, timeout=120)
        err = p.stderr.decode("utf-8", "replace")
        check(p.returncode == 1 and reason in err and not os.path.exists(out),
              "a sign command that sends itself SIGTERM, %s: exit %d %r" % (description, p.returncode, err))


def main():
    _, tool, work, launcher = tool_setup(argparse.ArgumentParser(description=__doc__),
                                         launcher_option=False)
    kzsetup = tool.path
    try:
        hp.PermissionGate(work, hp.FAN_OPEN_PERM).close()
    except OSError as e:
        check(False, "fanotify permission events (root): %s" % e)
        return 1
    interrupted_packs(kzsetup, work, launcher)
    interrupted_extracts(kzsetup, work, launcher)
    commands_run(kzsetup, work, launcher)
    if FAILURES:
        print("%d check(s) failed" % len(FAILURES), file=sys.stderr)
        return 1
    shutil.rmtree(work, ignore_errors=True)
    print("kzsetup interrupts: every case holds")
    return 0


if __name__ == "__main__":
    sys.exit(main())
