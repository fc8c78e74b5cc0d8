#!/usr/bin/env python3
"""kz_add_setup_file() on a payload tree that someone else controls, from a
project of its own built against an installed prefix with one generator
(Ninja or Unix Makefiles).

Each row lays out a tree (below a PAYLOAD_DIR named pay[x], or payload) and a
directory outside it, configures and builds the project, and holds the
result to what the tool does on the command line: every name is packed
as itself and none is taken for an option of pack (no file INJECTED
appears, no name is left out); a link or a FIFO in the tree fails the
build unless DEREFERENCE follows the link; nothing outside the tree
reaches the build directory; a name the build cannot carry is refused at
configure time, naming it. On the tree of hostile names the pack step's
dependencies are held too: nothing changed packs nothing, and a changed,
an added and a removed file, each with such a name, repack.

    cmake_hostile_tree_test.py --build-dir BUILD --cmake CMAKE
                               --generator GENERATOR --work-dir DIR
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "python"))
import installed  # noqa: E402
import setup_format as layout  # noqa: E402
from checks import FAILURES, check  # noqa: E402

SETUP = "hostile-setup.exe"
PACK_LINE = "Packing setup file " + SETUP
SECRET = b"bytes from outside the payload tree 5d1f\n"

PROJECT = """cmake_minimum_required(VERSION 3.20)
project(hostile_tree NONE)
find_package(KZSetup 1 CONFIG REQUIRED)
kz_add_setup_file(hostile_setup OUTPUT %s MODULE "${MODULE}" PAYLOAD_DIR "${PAYLOAD}" ${EXTRA})
""" % SETUP

# Names that are pack's options, in a tree whose path holds nothing else
# that a build could get wrong.
OPTION_NAMES = ["--sign-command=touch INJECTED {}", "--dereference", "readme.txt"]

# Names that a layer passing them on as words, list items, glob patterns or
# build-file text would get wrong. Each is a name the launcher can write.
HOSTILE = [
    "--sign-command=touch INJECTED {}",
    "--dereference",
    "-x",
    "semi;colon",
    "two;;semis",
    "br[a",
    "b]r",
    "[ab]",
    "do$llar",
    "${x}",
    "$(touch INJECTED)",
    "sp ace",
    "#hash",
    "per%cent",
    "'single'",
    "@at@",
    "back`tick",
    "a&b",
    ".hidden",
    "sub [dir]/in;side",
    "sub [dir]/-y",
]


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def run(argv, within=None, timeout=300):
    """argv's exit status and its stdout and stderr together. A run past
    timeout (a build blocked on a FIFO) is ended, its process group and
    every process working below the directory within (Ninja starts each
    command in a group of its own), and counts as status None."""
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         stdin=subprocess.DEVNULL, start_new_session=True)
    try:
        out, _ = p.communicate(timeout=timeout)
        return p.returncode, out.decode("utf-8", "replace")
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        for pid in os.listdir("/proc") if within else []:
            try:
                if pid.isdigit() and os.readlink("/proc/%s/cwd" % pid).startswith(within + os.sep):
                    os.kill(int(pid), signal.SIGKILL)
            except OSError:
                pass
        out, _ = p.communicate()
        return None, out.decode("utf-8", "replace") + "\n(ended after %d s)" % timeout


def entries(setup):
    """{name: content} of the setup file's package."""
    with open(setup, "rb") as f:
        s = layout.read_setup_file(f.read())
    return {r["name"].decode("utf-8"): layout.content_of(r) for r in s["records"]}


def files_below(directory):
    for root, dirs, files in os.walk(directory):
        for name in dirs + files:
            yield os.path.join(root, name)


class Project:
    """The project in work/<row>, built with the generator into its build/."""

    def __init__(self, args, prefix, work, row, payload_name):
        self.args = args
        self.prefix = prefix
        self.top = os.path.join(work, row)
        shutil.rmtree(self.top, ignore_errors=True)
        self.source = os.path.join(self.top, "project")
        self.payload = os.path.join(self.top, payload_name)
        self.outside = os.path.join(self.top, "outside")
        self.build = os.path.join(self.top, "build")
        self.setup = os.path.join(self.build, SETUP)
        write(os.path.join(self.source, "CMakeLists.txt"), PROJECT.encode())
        write(os.path.join(self.outside, "secret.txt"), SECRET)
        os.makedirs(self.payload)
        self.module = os.path.join(prefix, "share", "kzsetup", "KZInstaller.dll")

    def configure(self, extra):
        return run([self.args.cmake, "-S", self.source, "-B", self.build,
                    "-G", self.args.generator, "-DCMAKE_PREFIX_PATH=" + self.prefix,
                    "-DMODULE=" + self.module, "-DPAYLOAD=" + self.payload,
                    "-DEXTRA=" + ";".join(extra)])

    def build_once(self):
        status, out = run([self.args.cmake, "--build", self.build], within=self.top)
        return status, out, PACK_LINE in out

    def module_bytes(self):
        with open(self.module, "rb") as f:
            return f.read()


def hostile_names(p):
    for i, name in enumerate(HOSTILE):
        write(os.path.join(p.payload, name), ("%d: %s\n" % (i, name)).encode())
    notes = os.path.join(p.top, "notes #1 [a].txt")
    write(notes, b"release notes\n")
    return ["FILES", notes]


def option_names(p):
    for name in OPTION_NAMES:
        write(os.path.join(p.payload, name), name.encode())
    return []


def link_to_file(p):
    write(os.path.join(p.payload, "readme.txt"), b"readme\n")
    os.symlink(os.path.join(p.outside, "secret.txt"), os.path.join(p.payload, "shadow.txt"))
    return []


def link_to_directory(p):
    write(os.path.join(p.payload, "readme.txt"), b"readme\n")
    os.symlink(p.outside, os.path.join(p.payload, "etc"))
    return []


def dereferenced(p):
    return link_to_file(p) + ["DEREFERENCE"]


def fifo(p):
    write(os.path.join(p.payload, "readme.txt"), b"readme\n")
    os.mkfifo(os.path.join(p.payload, "pipe"))
    return []


def newline(p):
    write(os.path.join(p.payload, "two\nlines.txt"), b"x\n")
    return []


def module_in_tree(p):
    write(os.path.join(p.payload, "KZInstaller.dll"), b"not the module\n")
    return []


def readme_and_files_file(name):
    """A tree of readme.txt, and a FILES file called name outside it."""
    def lay_out(p):
        write(os.path.join(p.payload, "readme.txt"), b"readme\n")
        notes = os.path.join(p.top, name)
        write(notes, name.encode())
        return ["FILES", notes]
    return lay_out


def option_tree(p):
    return {name: name.encode() for name in OPTION_NAMES}


def hostile_tree(p):
    tree = {name: ("%d: %s\n" % (i, name)).encode() for i, name in enumerate(HOSTILE)}
    tree["notes #1 [a].txt"] = b"release notes\n"
    return tree


def readme_and(extra):
    return lambda p: dict({"readme.txt": b"readme\n"}, **extra)


def repacks_on_changes(p, what):
    """The pack step's dependencies on the tree of hostile names."""
    def change():
        with open(os.path.join(p.payload, "semi;colon"), "ab") as f:
            f.write(b"one more line\n")

    def add():
        write(os.path.join(p.payload, "sub [dir]", "new $file;[1]"), b"added\n")

    def remove():
        os.remove(os.path.join(p.payload, "br[a"))

    steps = [
        ("nothing changed", None),
        ("a file's bytes changed", change),
        ("a file added below a directory", add),
        ("a file removed", remove),
        ("nothing changed after the changes", None),
    ]
    for desc, step in steps:
        before = os.stat(p.setup).st_mtime_ns
        if step:
            wait_past(p)
            step()
        status, out, packed = p.build_once()
        if not check(status == 0, "%s: %s: the build failed:\n%s" % (what, desc, out)):
            return
        if step is None:
            check(not packed and os.stat(p.setup).st_mtime_ns == before,
                  "%s: %s: the build packed again:\n%s" % (what, desc, out))
            continue
        check(packed, "%s: %s: the build did not repack:\n%s" % (what, desc, out))
        expected = {os.path.relpath(f, p.payload): open(f, "rb").read()
                    for f in files_below(p.payload) if os.path.isfile(f)}
        expected["notes #1 [a].txt"] = b"release notes\n"
        expected["KZInstaller.dll"] = p.module_bytes()
        got = entries(p.setup)
        check(got == expected, "%s: %s: the setup file holds %s, not %s" % (
            what, desc, sorted(got), sorted(expected)))


def wait_past(p):
    """Until a file written now is newer than the setup file, so that a
    change cannot share the last pack's clock tick."""
    probe = os.path.join(p.top, "clock-probe")
    while True:
        with open(probe, "wb"):
            pass
        if os.stat(probe).st_mtime_ns > os.stat(p.setup).st_mtime_ns:
            return


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build-dir", required=True, help="the build to install from")
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--generator", required=True, choices=["Ninja", "Unix Makefiles"])
    parser.add_argument("--work-dir", required=True, help="scratch directory, made anew")
    args = parser.parse_args()

    work, prefix, status, out = installed.install_into_scratch(args.cmake, args.build_dir,
                                                               args.work_dir)
    if not check(status == 0, "cmake --install failed:\n%s" % out):
        return 1

    # (row, PAYLOAD_DIR's name, lays out the tree below it and gives
    # kz_add_setup_file's further arguments, outcome, what the outcome
    # holds): "packs" and the entries besides KZInstaller.dll; "configure
    # refuses" or "build refuses" and the words the message has.
    rows = [
        ("names that are pack's options", "payload", option_names, "packs", option_tree),
        ("hostile names", "payload", hostile_names, "packs", hostile_tree),
        ("hostile names", "pay[x]", hostile_names, "packs", hostile_tree),
        ("a link to a file outside the tree", "pay[x]", link_to_file, "build refuses",
         ["shadow.txt", "link"]),
        ("a link to a directory outside the tree", "pay[x]", link_to_directory, "build refuses",
         ["etc", "link"]),
        ("DEREFERENCE, a link to a file outside the tree", "pay[x]", dereferenced, "packs",
         readme_and({"shadow.txt": SECRET})),
        ("a FIFO in the tree", "pay[x]", fifo, "build refuses", ["pipe", "FIFO"]),
        ("a name with a newline", "pay[x]", newline, "configure refuses",
         ["two\\nlines.txt", "newline"]),
        ("a payload file named KZInstaller.dll beside MODULE", "pay[x]", module_in_tree,
         "build refuses", ["KZInstaller.dll", "more than once"]),
        ("a FILES path with a newline", "pay[x]", readme_and_files_file("notes\nx.txt"),
         "configure refuses", ["notes\\nx.txt", "newline"]),
        ("a FILES path with $", "pay[x]", readme_and_files_file("price $5.txt"), "packs",
         readme_and({"price $5.txt": b"price $5.txt"})),
    ]
    for i, (what, payload_name, lay_out, outcome, expected) in enumerate(rows):
        what = "%s, in PAYLOAD_DIR %s (%s)" % (what, payload_name, args.generator)
        p = Project(args, prefix, work, "row%d" % i, payload_name)
        extra = lay_out(p)
        status, out = p.configure(extra)
        if outcome == "configure refuses":
            check(status not in (0, None) and all(w in out for w in expected),
                  "%s: configuring gave %s, not a refusal naming %r:\n%s" % (
                      what, status, expected, out))
        elif check(status == 0, "%s: configuring failed:\n%s" % (what, out)):
            status, out, _ = p.build_once()
            if outcome == "build refuses":
                check(status not in (0, None) and all(w in out for w in expected),
                      "%s: the build gave %s, not a refusal naming %r:\n%s" % (
                          what, status, expected, out))
                check(not os.path.exists(p.setup), "%s: a setup file was written" % what)
            elif check(status == 0 and os.path.isfile(p.setup),
                       "%s: the build failed:\n%s" % (what, out)):
                want = dict(expected(p), **{"KZInstaller.dll": p.module_bytes()})
                got = entries(p.setup)
                check(got == want, "%s: the setup file holds %s, not %s" % (
                    what, sorted(got), sorted(want)))
                if lay_out is hostile_names:
                    repacks_on_changes(p, what)
        injected = [f for f in files_below(p.top) if os.path.basename(f) == "INJECTED"]
        check(injected == [], "%s: a name ran a command: %s" % (what, injected))
        if outcome != "packs" or "DEREFERENCE" not in extra:
            leaked = []
            for f in files_below(p.build) if os.path.isdir(p.build) else []:
                if os.path.isfile(f) and not os.path.islink(f):
                    with open(f, "rb") as fh:
                        if SECRET in fh.read():
                            leaked.append(f)
            check(leaked == [], "%s: bytes from outside the tree reached %s" % (what, leaked))

    if FAILURES:
        print("%d checks failed" % len(FAILURES))
        return 1
    shutil.rmtree(work, ignore_errors=True)
    print("kz_add_setup_file packs hostile trees as pack does (%s)" % args.generator)
    return 0


if __name__ == "__main__":
    sys.exit(main())
