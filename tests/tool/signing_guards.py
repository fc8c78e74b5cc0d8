"""pack --sign-command against signers that damage what they sign, and
against commands that hang, outlive pack or reach past their own copy.

run(kt, tool, work, launcher_path) is the tool tests' signing_guards group
(kt: test_kzsetup, for its helpers). Real signatures come from osslsigncode
with the certificate of tests/python/certificates.py; a signer here is a
small Python program that damages its file (or not) as its mode says and
signs it with osslsigncode.
"""

import json
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from checks import check  # noqa: E402
import certificates  # noqa: E402

# signer.py LOG MODE CERT KEY FOREIGN_ENTRY FOREIGN_SETUP IN OUT: logs its
# arguments, then acts on IN as MODE says when IN is of the kind the mode
# names (the setup file: a name ending in "setup.exe"; otherwise an entry),
# and signs IN into OUT with osslsigncode, unless the mode puts something
# else at OUT.
SIGNER = r"""
import json, os, struct, subprocess, sys
log, mode, cert, key, foreign_entry, foreign_setup, src, out = sys.argv[1:9]
with open(log, "a") as f:
    f.write(json.dumps(sys.argv[1:]) + "\n")
setup = src.endswith("setup.exe")

def image_end(data):
    pe = struct.unpack_from("<I", data, 60)[0]
    count = struct.unpack_from("<H", data, pe + 6)[0]
    optional = struct.unpack_from("<H", data, pe + 20)[0]
    last = pe + 24 + optional + 40 * (count - 1)
    size, pointer = struct.unpack_from("<II", data, last + 16)
    return pointer + size

data = bytearray(open(src, "rb").read())
if mode == "drop-overlay" and setup:
    data = data[:image_end(data)]
elif mode == "flip-body" and setup:
    end = image_end(data)
    data[end + (len(data) - end) // 2] ^= 0x01
elif mode == "flip-entry" and not setup:
    data[image_end(data) - 9] ^= 0x40
if mode == "foreign-entry" and not setup:
    os.link(foreign_entry, out)
    sys.exit(0)
if mode == "foreign-setup" and setup:
    os.link(foreign_setup, out)
    sys.exit(0)
with open(src, "wb") as f:
    f.write(data)
subprocess.run(["osslsigncode", "sign", "-certs", cert, "-key", key, "-n", "Guarded setup",
                "-in", src, "-out", out], check=True, stdout=subprocess.DEVNULL)
if mode == "append" and setup:
    with open(out, "ab") as f:
        f.write(b"behind the certificate table")
"""

# peeker.py LOG PATH: logs every file it finds in its staging directory
# (relative to it), writes over every staging copy that earlier runs were
# given when it can still find one, and leaves its own file as it is.
PEEKER = r"""
import json, os, sys
log, path = sys.argv[1], sys.argv[2]
root = os.path.dirname(os.path.dirname(path))
seen = sorted(os.path.relpath(os.path.join(d, n), root) for d, _, names in os.walk(root) for n in names)
earlier = [json.loads(line)["path"] for line in open(log)] if os.path.exists(log) else []
reached = []
for p in earlier:
    try:
        with open(p, "r+b") as f:
            f.write(b"written by a later command")
        reached.append(p)
    except OSError:
        pass
with open(log, "a") as f:
    f.write(json.dumps({"path": path, "seen": seen, "reached": reached}) + "\n")
"""


def pid_gone(pid, seconds=15):
    """True once pid names no process, or only a zombie, within seconds."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with open("/proc/%d/stat" % pid) as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True
        except OSError:
            return True
        time.sleep(0.05)
    return False


def wait_for_file(path, seconds=60):
    deadline = time.monotonic() + seconds
    while not os.path.exists(path) or os.path.getsize(path) == 0:
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def end_own(pid):
    """Ends a process this test started (a sleep left behind by a row that
    failed), so that it holds nothing of the next row."""
    try:
        os.kill(pid, signal.SIGKILL)
    except OSError:
        pass


def run(kt, tool, work, launcher_path):
    key, cert = certificates.make_certificate(work)
    tree = os.path.join(work, "tree")
    files = kt.signing_tree(tree)
    staging_parent = os.path.join(work, "tmp")
    os.makedirs(staging_parent)
    env = dict(os.environ, TMPDIR=staging_parent)
    signer = os.path.join(work, "signer.py")
    kt.write(signer, SIGNER.encode())
    peeker = os.path.join(work, "peeker.py")
    kt.write(peeker, PEEKER.encode())
    log = os.path.join(work, "signer.log")

    def pack_argv(out, command, extra=()):
        return [tool.path, "pack", "--quiet", "--launcher", launcher_path, "-o", out,
                "--sign-command", command] + list(extra) + ["-C", "tree", "."]

    def pack(out, command, extra=()):
        p = subprocess.run(pack_argv(out, command, extra), cwd=work, env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
        return p.returncode, p.stderr.decode("utf-8", "replace")

    def staging_left():
        return sorted(os.listdir(staging_parent))

    # A foreign PE entry and a foreign setup file, both signed and sound.
    foreign_entry = os.path.join(work, "foreign.dll")
    kt.write(foreign_entry, kt.sf.installer_module(b"another module " * 50))
    certificates.sign_in_place(work, foreign_entry)
    foreign_tree = os.path.join(work, "foreign_tree")
    kt.write(os.path.join(foreign_tree, "KZInstaller.dll"), kt.read(foreign_entry))
    foreign_setup = os.path.join(work, "foreign-setup.exe")
    rc, _, err = tool.run(["pack", "--quiet", "--launcher", launcher_path, "-o", foreign_setup, "-C",
                           "foreign_tree", "."])
    check(rc == 0, "signing guards: the foreign setup file: %r" % err)
    certificates.sign_in_place(work, foreign_setup)

    def signing(mode):
        return "python3 '%s' '%s' %s '%s' '%s' '%s' '%s' {} {out}" % (
            signer, log, mode, cert, key, foreign_entry, foreign_setup)

    # Signers that damage the package or hand back another file: pack fails
    # naming what it found, and leaves no output (an existing one as it was).
    damaging = [
        ("drops the setup file's overlay", "drop-overlay", "setup.exe: signed, the setup file holds no package"),
        ("flips a byte of the body", "flip-body", "setup.exe: signed: the body's CRC-32 is"),
        ("flips a byte of a PE entry", "flip-entry", "outside what signing writes: not that file signed"),
        ("hard-links a foreign PE entry to {out}", "foreign-entry", "not that file signed"),
        ("hard-links a foreign signed setup file to {out}", "foreign-setup",
         "setup.exe: what the sign command left at {out} "),
        ("appends bytes behind the certificate table", "append",
         "has bytes behind those of the file it was given that are not its certificate table"),
    ]
    existing = os.path.join(work, "setup.exe")
    for description, mode, reason in damaging:
        kt.write(existing, b"the old setup file")
        rc, err = pack(existing, signing(mode))
        check(rc == 1 and reason in err and kt.read(existing) == b"the old setup file",
              "signing guards: a signer that %s: exit %d %r" % (description, rc, err))
        fresh = os.path.join(work, "fresh-setup.exe")
        rc, err = pack(fresh, signing(mode))
        check(rc == 1 and not os.path.exists(fresh) and staging_left() == [],
              "signing guards: a signer that %s left %s or %r: %r" % (description, fresh, staging_left(), err))
    check(kt.read(foreign_entry) == kt.read(os.path.join(foreign_tree, "KZInstaller.dll")),
          "signing guards: the foreign file was written through its link")
    # The same signer without damage: every check passes.
    out = os.path.join(work, "sound-setup.exe")
    rc, err = pack(out, signing("none"))
    check(rc == 0 and kt.verified(cert, out), "signing guards: an honest signer: exit %d %r" % (rc, err))

    # Each command sees only the copy it signs, and cannot reach the copies
    # that earlier commands were given.
    out = os.path.join(work, "peeked.exe")
    rc, err = pack(out, "python3 '%s' '%s' {}" % (peeker, log + ".peek"))
    runs = [json.loads(line) for line in open(log + ".peek")] if os.path.exists(log + ".peek") else []
    check(rc == 0 and len(runs) == 4, "signing guards: peeking commands: exit %d, %d runs %r" % (rc, len(runs), err))
    for r in runs:
        own = os.path.relpath(r["path"], os.path.dirname(os.path.dirname(r["path"])))
        check(r["seen"] == [own], "signing guards: a command saw %r beside its own %r" % (r["seen"], own))
        check(r["reached"] == [], "signing guards: a command wrote into earlier copies %r" % r["reached"])
    extracted = os.path.join(work, "peeked_out")
    rc, _, err = tool.run(["extract", "--quiet", out, "-d", extracted])
    check(rc == 0 and kt.tree_files(extracted) == files,
          "signing guards: what earlier commands were given is packed as it was: %r" % err)

    # A command whose child holds pack's stderr: on SIGINT, SIGTERM and
    # SIGHUP, and when the command runs past --sign-timeout, the whole group
    # ends at once, so that a caller reading stderr through a pipe is not
    # held, and nothing stays behind.
    pid_file = os.path.join(work, "child.pid")
    holding = "sh -c 'sleep 300 & echo $! > \"$1\"; wait' sh '%s' {}" % pid_file
    endings = [
        ("SIGINT", signal.SIGINT, [], -signal.SIGINT, "interrupted: nothing written"),
        ("SIGTERM", signal.SIGTERM, [], -signal.SIGTERM, "interrupted: nothing written"),
        ("SIGHUP", signal.SIGHUP, [], -signal.SIGHUP, "interrupted: nothing written"),
        ("--sign-timeout 1", None, ["--sign-timeout", "1"], 1, "did not end within 1 seconds"),
    ]
    for description, sent, extra, expected, reason in endings:
        if os.path.exists(pid_file):
            os.unlink(pid_file)
        out = os.path.join(work, "ended.exe")
        p = subprocess.Popen(pack_argv(out, holding, extra), cwd=work, env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        started = wait_for_file(pid_file)
        check(started, "signing guards: %s: the command did not start" % description)
        child = int(kt.read(pid_file)) if started else 0
        if sent is not None:
            p.send_signal(sent)
        held = False
        try:
            _, err = p.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            # Held by what the command left running, which this test ends.
            held = True
            if child:
                end_own(child)
            p.kill()
            _, err = p.communicate()
        err = err.decode("utf-8", "replace")
        check(not held and p.returncode == expected and reason in err,
              "signing guards: %s: exit %r %r%s" % (description, p.returncode, err,
                                                    ", stderr still open after 30 s" if held else ""))
        check(child != 0 and not held and pid_gone(child, 5),
              "signing guards: %s left the command's child running" % description)
        check(not os.path.exists(out) and staging_left() == [],
              "signing guards: %s left %r" % (description, staging_left()))
        if child:
            end_own(child)

    # pack killed outright: the command's group goes with it, what the
    # command started too; the staging directory it leaves is removed by
    # the next pack that signs.
    if os.path.exists(pid_file):
        os.unlink(pid_file)
    out = os.path.join(work, "killed.exe")
    p = subprocess.Popen(pack_argv(out, "sh -c 'sleep 300 & echo $$ $! > \"$1\"; wait' sh '%s' {}" % pid_file),
                         cwd=work, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    started = wait_for_file(pid_file)
    pids = [int(w) for w in kt.read(pid_file).split()] if started else []
    p.send_signal(signal.SIGKILL)
    p.wait(timeout=60)
    check(len(pids) == 2 and all(pid_gone(pid) for pid in pids),
          "signing guards: SIGKILL left the command or its child running: %r" % pids)
    left = staging_left()
    check(len(left) == 1 and left[0].startswith("kzsetup-sign.%d." % p.pid),
          "signing guards: SIGKILL: the staging directory named by its owner: %r" % left)
    for pid in pids:
        end_own(pid)
    rc, err = pack(os.path.join(work, "after-kill.exe"), signing("none"))
    check(rc == 0 and staging_left() == [],
          "signing guards: the next pack removes what the killed one left: exit %d %r %r" % (rc, err, staging_left()))

    # Which leftovers the next pack removes: only this user's directories
    # whose owner's pid is gone, and never through a link.
    gone = subprocess.Popen(["true"])
    gone.wait()
    outside = os.path.join(work, "outside")
    kt.write(os.path.join(outside, "keep.txt"), b"outside the staging area")
    leftovers = [
        ("kzsetup-sign.%d.aaaaaa" % gone.pid, "directory", False),
        ("kzsetup-sign.%d.bbbbbb" % os.getpid(), "directory", True),
        ("kzsetup-sign.%d.cccccc" % gone.pid, "link", True),
        ("kzsetup-sign.%d.dddddd" % gone.pid, "file", True),
        ("kzsetup-sign.x%d.eeeeee" % gone.pid, "directory", True),
    ]
    if os.geteuid() == 0:
        leftovers.append(("kzsetup-sign.%d.ffffff" % gone.pid, "foreign directory", True))
    for name, kind, _ in leftovers:
        at = os.path.join(staging_parent, name)
        if kind == "link":
            os.symlink(outside, at)
        elif kind == "file":
            kt.write(at, b"a file")
        else:
            kt.write(os.path.join(at, "entry1", "KZInstaller.dll"), b"left behind")
            if kind == "foreign directory":
                os.chown(at, 65534, 65534)
    rc, err = pack(os.path.join(work, "after-leftovers.exe"), signing("none"))
    check(rc == 0, "signing guards: pack beside leftovers: exit %d %r" % (rc, err))
    for name, kind, kept in leftovers:
        check(os.path.lexists(os.path.join(staging_parent, name)) == kept,
              "signing guards: the leftover %s %s is %s" % (kind, name, "removed" if kept else "kept"))
    check(kt.read(os.path.join(outside, "keep.txt")) == b"outside the staging area",
          "signing guards: a leftover link was followed")
