#!/usr/bin/env python3
"""kzsetup.exe, the host tool built for Windows, run under wine beside the
Linux tool on the same inputs. Both are the same program over different
backends, so for the same tree and options they must write the same setup
file, and for the same setup file print the same lines, exit codes and
--json documents; only paths that the tool makes absolute differ (a drive
path on Windows).

    test_kzsetup_exe.py --exe KZSETUP.EXE --kzsetup KZSETUP --launcher EXE
                        --prefix DIR --sign-helper SIGN_HELPER.EXE --work DIR

DIR of --prefix is a 64-bit wine prefix made by `rig.py prefix DIR --win64`
(its wineserver running). The rows use names outside ASCII for the tree,
its entries, the output and the extraction directory, so every one of them
passes wmain's UTF-16 arguments and the backend's UTF-16 paths.
"""

import argparse
import os
import shutil
import struct
import sys

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "python"))
import agreement  # noqa: E402
import certificates  # noqa: E402
import held_process as hp  # noqa: E402
import rig  # noqa: E402
import setup_files as sf  # noqa: E402
import test_kzsetup as kt  # noqa: E402
from icons import ICON_IMAGES, ico  # noqa: E402
from checks import FAILURES, check  # noqa: E402

# A tree, an output and an extraction directory whose names are not ASCII.
TREE = "baum \u00fc \u6811"
OUTPUT = "setup \u00e9t\u00e9.exe"
EXTRACTED = "ausgabe \u00df \u8f93\u51fa"


class WineTool(kt.Tool):
    """kzsetup.exe in the 64-bit prefix at prefix, with no display."""

    def __init__(self, exe, work, prefix):
        super().__init__(exe, work)
        self.env = rig.prefix_env(prefix, display=None, arch="win64")
        self.command = rig.wine_argv(exe)

    def argv(self, args):
        return self.command + args


def pack_args(launcher, output, directory, options):
    return ["pack", "--launcher", launcher, "-o", output, "-C", directory] + options + ["."]


def same_setup_files(linux, windows, work, launcher, tree_files):
    """pack with every option row: the two tools write the same bytes and
    the same --json document, and the setup file holds the tree."""
    kt.write(os.path.join(work, "further.bin"), bytes(range(256)) * 33)
    kt.write(os.path.join(work, "app.ico"), ico(ICON_IMAGES))
    kt.write(os.path.join(work, "branding", "identity.ini"),
             "icon = ../app.ico\nproduct-name = Example\nnotice-text = fr=Incomplet\n".encode("utf-8"))
    rows = [
        ("default options", []),
        ("stored (--level 0)", ["--level", "0"]),
        ("--best", ["--best"]),
        ("one thread", ["-j", "1"]),
        ("further data", ["--further-data", "further.bin"]),
        ("every identity option", ["--icon", "app.ico", "--product-name", "Example", "--company", "E Ltd",
                                   "--description", "Example Setup", "--copyright", "(c) E",
                                   "--product-version", "1.2.3.4", "--file-version", "1.2.3.5",
                                   "--version-string", "InternalName=ex", "--version-language", "de",
                                   "--execution-level", "asInvoker", "--notice-caption", "Setup",
                                   "--notice-text", "de=Unvollst\u00e4ndig"]),
        ("an identity file", ["--identity", "branding/identity.ini"]),
    ]
    for desc, options in rows:
        written = {}
        for name, tool in (("linux", linux), ("windows", windows)):
            rc, document, err = kt.json_run(tool, "pack", pack_args(launcher, OUTPUT, TREE, options)[1:])
            path = os.path.join(work, OUTPUT)
            written[name] = (rc, document, err, kt.read(path) if os.path.exists(path) else None)
            if os.path.exists(path):
                os.remove(path)
        (lrc, ldoc, lerr, lbytes), (wrc, wdoc, werr, wbytes) = written["linux"], written["windows"]
        if not check(lrc == 0 and wrc == 0, "pack %s: exit %d and %d: %r %r" % (desc, lrc, wrc, lerr, werr)):
            continue
        check(lbytes is not None and lbytes == wbytes,
              "pack %s: kzsetup.exe wrote other bytes (%s and %s bytes)" % (
                  desc, lbytes and len(lbytes), wbytes and len(wbytes)))
        check(ldoc == wdoc, "pack %s: --json documents differ:\n%r\n%r" % (desc, ldoc, wdoc))
        s = kt.layout.read_setup_file(wbytes)
        got = {r["name"].decode("utf-8"): kt.layout.content_of(r) for r in s["records"]}
        check(got == tree_files, "pack %s: the setup file holds %s" % (desc, sorted(got)))

    # PATHs as Windows users write them: a backslash separates levels there
    # (on Linux it is refused, as part of a name), and a drive path is
    # absolute.
    options = pack_args(launcher, "levels.exe", TREE, [])[:-1]
    rc, _, err = linux.run(options + ["KZInstaller.dll", "sub/deeper", "\u00fcber"])
    check(rc == 0, "pack sub/deeper: %r" % err)
    levels = kt.read(os.path.join(work, "levels.exe"))
    rc, _, err = windows.run(options + ["KZInstaller.dll", "sub\\deeper", ".\\\u00fcber\\"])
    check(rc == 0 and kt.read(os.path.join(work, "levels.exe")) == levels,
          "pack sub\\deeper: exit %d %r, or other bytes than the Linux tool's from sub/deeper" % (rc, err))
    for path in ["C:\\x", "\\x", "c:x"]:
        rc, _, err = windows.run(options + [path])
        check(rc == 1 and err == "kzsetup: %s: absolute paths cannot be packed\n" % path,
              "pack %s: exit %d %r" % (path, rc, err))

    # Text output: nothing on stdout or stderr when packing succeeds.
    rc, out, err = windows.run(pack_args(launcher, OUTPUT, TREE, []))
    check(rc == 0 and out == "" and err == "", "pack without --json: exit %d %r %r" % (rc, out, err))


def same_reports(linux, windows, work, launcher, good):
    """The reading commands, the command line's own errors and the damaged
    files: the same exit code and the same bytes on stdout and stderr, the
    same --json documents."""
    damaged = kt.damaged_files(good)
    for i, (desc, data, _) in enumerate(damaged):
        kt.write(os.path.join(work, "damaged-%d.exe" % i), data)
    rows = [
        ("list", ["list", OUTPUT], 0),
        ("test", ["test", OUTPUT], 0),
        ("test -q", ["test", "-q", OUTPUT], 0),
        ("info", ["info", OUTPUT], 0),
        ("list -q", ["list", "-q", OUTPUT], 0),
        ("info -q", ["info", "-q", OUTPUT], 0),
        ("no command", [], 2),
        ("an unknown command", ["frobnicate"], 2),
        ("an unknown option", ["-V"], 2),
        ("an unknown option of a command", ["test", "--fast", OUTPUT], 2),
        ("a level out of range", pack_args(launcher, "level.exe", TREE, ["--level", "11"]), 2),
        ("list without its setup file", ["list"], 2),
        ("--version", ["--version"], 0),
        ("pack --help", ["pack", "--help"], 0),
        ("help pack", ["help", "pack"], 0),
        ("a payload without the module", pack_args(launcher, "nomodule.exe", "nomodule", []), 1),
        # The words after the first PATH are PATHs: one that looks like an
        # option is refused, unless after "--".
        ("a PATH that looks like an option", pack_args(launcher, "dashes.exe", "dashes", []) +
         ["--sign-command=cmd /c echo {}"], 2),
        ("PATHs that look like options, after --", ["pack", "--launcher", launcher, "-o", "dashes.exe",
                                                    "-C", "dashes", "--", "KZInstaller.dll", "-x", "--"], 0),
        ("the setup file of those PATHs", ["list", "dashes.exe"], 0),
        ("--entry NAME FILE", ["pack", "--launcher", launcher, "-o", "entries.exe", "--entry", "-y",
                               "dashes/-x", "--entry", "KZInstaller.dll", "dashes/KZInstaller.dll"], 0),
        ("the setup file of those entries", ["list", "entries.exe"], 0),
        # std::filesystem's error, in the words of its own code.
        ("an extraction directory beneath a file", ["extract", OUTPUT, "-d", "further.bin/sub"], 1),
    ] + [("test on a damaged file: " + desc, ["test", "damaged-%d.exe" % i], 1)
         for i, (desc, _, _) in enumerate(damaged)]
    kt.write(os.path.join(work, "nomodule", "readme \u00fc.txt"), b"no module here")
    kt.write(os.path.join(work, "dashes", "KZInstaller.dll"), kt.sf.installer_module(b"module"))
    for name in ["-x", "--"]:
        kt.write(os.path.join(work, "dashes", name), name.encode())
    for desc, args, expected in rows:
        seen = linux.run(args)
        got = windows.run(args)
        check(seen[0] == expected and got == seen,
              "%s: kzsetup.exe gave %r, the Linux tool %r" % (desc, got, seen))
        if args and args[0] in ("list", "test", "info") and expected != 2:
            lrc, ldoc, _ = kt.json_run(linux, args[0], args[1:])
            wrc, wdoc, _ = kt.json_run(windows, args[0], args[1:])
            check(wrc == lrc == expected and wdoc == ldoc and wdoc is not None,
                  "%s --json: %r beside the Linux tool's %r" % (desc, wdoc, ldoc))
    check(not os.path.exists(os.path.join(work, "nomodule.exe")), "a refused pack left its output")


def unverified_signatures(linux, windows, work):
    """kzsetup.exe is built without OpenSSL (Debian has none for mingw): it
    says that it cannot verify a signature, and test --require-signed fails
    on it; a bad certificate table it names as the Linux tool does."""
    key, cert = certificates.make_certificate(work)
    signed = "signed \u00e9.exe"
    certificates.sign_copy(key, cert, os.path.join(work, OUTPUT), os.path.join(work, signed))
    cannot = "the setup file: its signature cannot be verified: this kzsetup is built without OpenSSL"
    rc, out, err = windows.run(["test", "-q", "--require-signed", signed])
    check(rc == 1 and "kzsetup: %s: %s\n" % (signed, cannot) in err,
          "test --require-signed of a signed file: exit %d %r" % (rc, err))
    rc, out, err = windows.run(["test", "-q", signed])
    check(rc == 0 and "warning: " + cannot in out, "test of a signed file: exit %d %r %r" % (rc, out, err))
    rc, doc, _ = kt.json_run(windows, "info", [signed])
    check(rc == 0 and doc is not None and doc["signature"]["verdict"] == "cannot verify",
          "info --json of a signed file: %r" % (doc and doc.get("signature")))
    data = bytearray(kt.read(os.path.join(work, signed)))
    at = struct.unpack_from("<I", data, 60)[0] + 24 + 128
    offset, size = struct.unpack_from("<II", data, at)
    struct.pack_into("<II", data, at, offset + 100, size)
    bogus = os.path.join(work, "bogus.exe")
    kt.write(bogus, bytes(data))
    seen = linux.run(["test", "-q", "--require-signed", "bogus.exe"])
    got = windows.run(["test", "-q", "--require-signed", "bogus.exe"])
    check(got == seen and seen[0] == 1 and "reaches 100 bytes past the end of the file" in seen[2],
          "a table past the end: kzsetup.exe gave %r, the Linux tool %r" % (got, seen))


def refusals(windows, work, launcher):
    """What kzsetup.exe refuses with a reason of the system's: one line
    naming the file, exit code 1, and no output left behind."""
    rows = [
        ("a missing launcher", pack_args("missing launcher.exe", "refused.exe", TREE, []),
         "missing launcher.exe", "cannot open: "),
        ("a missing -C directory", pack_args(launcher, "refused.exe", "no such tree", []),
         "no such tree", "cannot open: "),
        ("a missing setup file", ["test", "no such setup.exe"], "no such setup.exe", "cannot open: "),
        ("a missing PATH beneath a -C that ends with a backslash",
         pack_args(launcher, "refused.exe", TREE + "\\", [])[:-1] + ["not there.txt"],
         TREE + "\\not there.txt", "cannot open: "),
        # A word that starts with a slash is a path on every system, never
        # an option as CLI11 would take it on Windows by default.
        ("a path that starts with a slash", ["test", "/no such directory/setup.exe"],
         "/no such directory/setup.exe", "cannot open: "),
    ]
    for desc, args, subject, reason in rows:
        rc, out, err = windows.run(args)
        check(rc == 1 and out == "" and kt.one_line_error(err, subject) and
              err.startswith("kzsetup: %s: %s" % (subject, reason)) and len(err) > len(subject) + len(reason) + 12,
              "%s: exit %d, stdout %r, stderr %r" % (desc, rc, out, err))
        check(not os.path.exists(os.path.join(work, "refused.exe")), "%s: an output was left" % desc)


def changed_after_listing(windows, work, launcher):
    """A file changed between the walk that lists it and the open that reads
    it, with kzsetup.exe held in the note it writes about a signed launcher:
    refused by the file id, size and times it was listed with, or by its
    directory's id, and no output left."""
    signed = kt.signed_launcher(work, os.path.join(work, launcher))
    listed = os.path.join(work, "listed")
    original = b"listed content\n" * 100

    def grow(path):
        with open(path, "ab") as f:
            f.write(b"more")

    def replace_by_file(path):
        kt.write(path + ".new", original)
        os.rename(path + ".new", path)

    def move_directory_away(path):
        directory = os.path.dirname(path)
        os.rename(directory, directory + ".moved")
        os.symlink(os.path.basename(directory) + ".moved", directory)

    a_txt = "listed/a.txt"
    b_txt = "listed/sub/b.txt"
    rows = [
        ("grown", a_txt, grow, a_txt),
        ("replaced by another file of the same content", a_txt, replace_by_file, a_txt),
        ("in a directory replaced by a link", b_txt, move_directory_away, "listed/sub"),
    ]
    out = os.path.join(work, "changed.exe")
    for description, changed, change, named in rows:
        shutil.rmtree(listed, ignore_errors=True)
        kt.write(os.path.join(listed, "KZInstaller.dll"), kt.sf.installer_module(b"module"))
        kt.write(os.path.join(work, a_txt), original)
        kt.write(os.path.join(work, b_txt), original)
        rc, _, err, held = hp.run_held(
            windows.argv(["pack", "--launcher", os.path.basename(signed), "-o", "changed.exe", "-C", "listed", "."]),
            2, lambda: change(os.path.join(work, changed)), work, env=windows.env, under_wine=True)
        what = "kzsetup.exe pack, a file %s after it was listed" % description
        check(held, "%s: the tool was held in its note" % what)
        check(rc == 1 and "kzsetup: %s: changed while being read\n" % named in err,
              "%s: exit %s %r" % (what, rc, err))
        check(not os.path.exists(out), "%s: no setup file written" % what)
    shutil.rmtree(listed, ignore_errors=True)


def drive_paths(linux, windows, work, launcher, prefix, tree_files):
    """-C, -o, --launcher and extract's -d given as drive paths: Z:, wine's
    drive for the whole Unix tree, and a drive letter mapped onto the work
    directory, as a network drive or subst would be."""
    mapped = os.path.join(prefix, "dosdevices", "k:")
    if os.path.lexists(mapped):
        os.remove(mapped)
    os.symlink(work, mapped)
    reference = os.path.join(work, "reference.exe")
    rc, _, err = linux.run(pack_args(launcher, reference, TREE, []))
    check(rc == 0, "the Linux tool's pack: %r" % err)
    rows = [
        ("Z: paths", lambda name: rig.win_path(os.path.join(work, name))),
        ("a mapped drive letter", lambda name: "K:\\" + name.replace("/", "\\")),
    ]
    for i, (desc, place) in enumerate(rows):
        output = "drive %d %s" % (i, OUTPUT)
        rc, out, err = windows.run(pack_args(place(os.path.relpath(launcher, work)), place(output), place(TREE), []),
                                   cwd="/")
        if not check(rc == 0 and out == "" and err == "", "%s: pack: exit %d %r %r" % (desc, rc, out, err)):
            continue
        check(kt.read(os.path.join(work, output)) == kt.read(reference),
              "%s: the setup file differs from the Linux tool's" % desc)
        target = "%s %d" % (EXTRACTED, i)
        rc, out, err = windows.run(["extract", place(output), "-d", place(target)], cwd="/")
        check(rc == 0 and err == "" and kt.tree_files(os.path.join(work, target)) == tree_files,
              "%s: extract: exit %d %r %r" % (desc, rc, out, err))
        check(out == "%d files extracted into %s\n" % (len(tree_files), place(target)),
              "%s: extract said %r" % (desc, out))
    os.remove(mapped)


def neutral(value, directory, given, windows):
    """value (text, or a --json document) with the absolute directory the
    tool printed replaced by DIR and the directory as given by GIVEN, and,
    for kzsetup.exe, the backslashes of the paths beneath it turned into
    slashes: what is left must be the same for both tools."""
    if isinstance(value, dict):
        return {k: neutral(v, directory, given, windows) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return type(value)(neutral(v, directory, given, windows) for v in value)
    if isinstance(value, str) and directory in value:
        value = value.replace(directory, "DIR").replace(given, "GIVEN")
        return value.replace("\\", "/") if windows else value
    if isinstance(value, str):
        return value.replace(given, "GIVEN")
    return value


def without_system_reasons(value):
    """value (a --json document) with the system's own words for why a file
    could not be created left out: each system words its errors its own way
    (ENOTDIR is "Not a directory", ERROR_DIRECTORY "Directory name
    invalid"), while what the tool says of the entry must be the same."""
    if isinstance(value, dict):
        return {k: without_system_reasons(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return type(value)(without_system_reasons(v) for v in value)
    if isinstance(value, str) and "could not be created: " in value:
        return value[:value.index("could not be created: ") + len("could not be created")]
    return value


def extract_round_trip(linux, windows, work, tree_files):
    """extract with relative names: the tree comes back byte for byte, and
    the --json document and the messages are the Linux tool's but for the
    directory, which kzsetup.exe names as a drive path with backslashes; a
    second extract refuses to replace the files without --overwrite, with
    the Linux tool's messages, and replaces them with it."""
    for_tool = {}
    for name, tool, place in (("linux", linux, lambda p: p), ("windows", windows, rig.win_path)):
        target = "%s %s" % (EXTRACTED, name)
        directory = place(os.path.join(work, target))
        rc, document, err = kt.json_run(tool, "extract", [OUTPUT, "-d", target])
        check(rc == 0 and kt.tree_files(os.path.join(work, target)) == tree_files,
              "%s extract: exit %d %r" % (name, rc, err))
        check(document is not None and document.get("directory") == directory,
              "%s extract --json: directory %r, not %r" % (name, document and document.get("directory"), directory))
        for_tool[name] = neutral(document, directory, target, name == "windows")
        for_tool[name + " again"] = neutral(tool.run(["extract", OUTPUT, "-d", target]), directory, target,
                                            name == "windows")
    check(for_tool["windows"] == for_tool["linux"],
          "extract --json: %r beside the Linux tool's %r" % (for_tool["windows"], for_tool["linux"]))
    again = for_tool["linux again"]
    check(again[0] == 1 and for_tool["windows again"] == again and again[2].count("exists; --overwrite") == len(tree_files),
          "extract over the same files: kzsetup.exe %r, the Linux tool %r" % (for_tool["windows again"], again))
    target = "%s windows" % EXTRACTED
    check(kt.tree_files(os.path.join(work, target)) == tree_files, "a refused extract changed the files")
    changed = os.path.join(work, target, "sub", "a.txt")
    kt.write(changed, b"changed")
    rc, _, err = windows.run(["extract", "--overwrite", "-q", OUTPUT, "-d", target])
    check(rc == 0 and err == "" and kt.tree_files(os.path.join(work, target)) == tree_files,
          "extract --overwrite: exit %d %r" % (rc, err))


def launcher_rules(linux, windows, work, launcher):
    """extract on the packages of the agreement table (tests/tool/agreement.py):
    kzsetup.exe writes what the launcher writes, as the Linux tool does: no
    name Windows creates no file by, no device name as a file, one file for
    names that differ in letter case only, in the spelling it was made with;
    and both tools give the same --json document but for the directory and
    the system's words for an error.
    The path length row is left out: the directory's length decides it, and
    a drive path is longer than its Unix path."""
    module = sf.installer_module(b"module " * 100)
    for n, row in enumerate(agreement.rows(agreement.TOOL_DIR_UNITS)):
        if any(name.startswith("long/") for name, _ in row["records"]):
            continue
        setup = "agreement %d.exe" % n
        kt.write(os.path.join(work, setup), sf.setup_file(kt.read(launcher), agreement.body(row["records"], module)))
        documents = {}
        for name, tool, place in (("linux", linux, lambda p: p), ("windows", windows, rig.win_path)):
            target = "agreement %d %s" % (n, name)
            _, document, err = kt.json_run(tool, "extract", [setup, "-d", target, "-q"])
            tree = agreement.tree_of(os.path.join(work, target))
            check(tree == agreement.expected_tree(row, module),
                  "%s extract of %s: wrote %s, the launcher writes %s %r" % (
                      name, row["description"], agreement.summary(tree),
                      agreement.summary(agreement.expected_tree(row, module)), err))
            agreement.check_records(check, row, document, tree)
            documents[name] = without_system_reasons(
                neutral(document, place(os.path.join(work, target)), target, name == "windows"))
        check(documents["windows"] == documents["linux"],
              "extract --json of %s: %r beside the Linux tool's %r" % (
                  row["description"], documents["windows"], documents["linux"]))


def console(windows):
    """Text on a console: wine gives a program whose standard stream is a
    terminal a console, whose code page is not UTF-8. The names reach the
    terminal as themselves only because kzsetup.exe writes the characters
    (WriteConsoleW) and not its UTF-8 bytes; the progress line redraws
    itself there."""
    rows = [
        ("list on a console", ["list", OUTPUT], "stdout", ["\u00fcber/na\u00efve \u6587\u4ef6.txt", "KZInstaller.dll"]),
        ("test on a console", ["test", OUTPUT], "stdout", ["OK  \u00fcber/na\u00efve \u6587\u4ef6.txt",
                                                            "No problems found in %s" % OUTPUT]),
        ("an error on a console", ["list", "fehlt \u00e4.exe"], "stderr", ["kzsetup: fehlt \u00e4.exe: cannot open: "]),
        ("test's progress line", ["test", OUTPUT], "stderr", ["testing ", " MB (100%)"]),
    ]
    for desc, args, stream, shown in rows:
        rc, text = windows.run_on_terminal(args, stream=stream)
        check(all(part in text for part in shown), "%s: exit %d, the terminal showed %r" % (desc, rc, text))


def helper_runs(log):
    """The words sign_helper.exe received, one list per run, from its log:
    a count line, then that many lines."""
    lines = kt.read(log).decode("utf-8").split("\n") if os.path.exists(log) else []
    runs = []
    while len(lines) > 1:
        count = int(lines[0])
        runs.append(lines[1:1 + count])
        lines = lines[1 + count:]
    return runs


def signing(windows, linux, work, launcher, prefix, helper):
    """pack --sign-command in kzsetup.exe: the command split by
    CommandLineToArgvW's rules (a program path in quotes with a blank,
    backslashes in bare words, a quote escaped inside quotes), and the
    output given as C:\\..., as C:/... and relative. The command is
    sign_helper.exe (tests/win32), which logs the words it received and runs
    Linux's osslsigncode on the Unix paths of its drive-path arguments; the
    setup file and its module then verify with osslsigncode on Linux."""
    key, cert = kt.certificates.make_certificate(work)
    drive_c = os.path.join(prefix, "drive_c")
    tools = os.path.join(drive_c, "kzsetup sign tools")
    outputs = os.path.join(drive_c, "kzsetup signed")
    for d in (tools, outputs):
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
    shutil.copyfile(helper, os.path.join(tools, "sign helper.exe"))
    log = os.path.join(work, "sign.log")
    words = ["sign", "-certs", rig.win_path(cert), "-key", rig.win_path(key), "-n", 'Test "quoted" setup']
    command = ('"C:\\kzsetup sign tools\\sign helper.exe" %s Z:\\usr\\bin\\osslsigncode sign -certs %s '
               '-key %s -n "Test \\"quoted\\" setup" -in {} -out {out}') % (
                   rig.win_path(log), rig.win_path(cert), rig.win_path(key))
    rows = [
        ("-o C:\\...", "C:\\kzsetup signed\\setup one.exe", os.path.join(outputs, "setup one.exe")),
        ("-o C:/...", "C:/kzsetup signed/setup two.exe", os.path.join(outputs, "setup two.exe")),
        ("a relative -o", OUTPUT, os.path.join(work, OUTPUT)),
    ]
    for desc, output, landed in rows:
        if os.path.exists(log):
            os.remove(log)
        if os.path.exists(landed):
            os.remove(landed)
        rc, out, err = windows.run(pack_args(launcher, output, TREE, ["--sign-command", command]))
        # osslsigncode's own output, through the helper, is all of stderr.
        if not check(rc == 0 and out == "" and err == "Succeeded\n" * 2,
                     "signing, %s: exit %d %r %r" % (desc, rc, out, err)):
            continue
        got = [run[2:] for run in helper_runs(log)]
        check(len(got) == 2 and all(g[:-4] == words and g[-4] == "-in" and g[-2] == "-out" for g in got),
              "signing, %s: the helper received %r" % (desc, got))
        check(len(got) == 2 and got[0][-3].endswith("\\KZInstaller.dll") and
              got[1][-3].endswith("\\" + output.replace("/", "\\").split("\\")[-1]),
              "signing, %s: the staging copies are named %r" % (desc, [g[-3] for g in got]))
        check(kt.verified(cert, landed), "signing, %s: osslsigncode verify fails on %s" % (desc, landed))
        extracted = os.path.join(work, "signed extracted")
        shutil.rmtree(extracted, ignore_errors=True)
        rc, _, err = linux.run(["extract", "--quiet", landed, "-d", extracted])
        check(rc == 0 and kt.verified(cert, os.path.join(extracted, "KZInstaller.dll")),
              "signing, %s: the module is not signed: %r" % (desc, err))
    # CommandLineToArgvW's rules, word by word: what the command string says
    # and the words the command receives (through a program that signs
    # nothing, so pack packs the copies as they were).
    helper_words = '"C:\\kzsetup sign tools\\sign helper.exe" %s Z:\\bin\\true {} ' % rig.win_path(log)
    quoting = [
        ("keys\\release.pfx /p \\\\server\\share\\", ["keys\\release.pfx", "/p", "\\\\server\\share\\"]),
        ('"two  words" \ttab', ["two  words", "tab"]),
        ('"say \\"hi\\"" a\\\\\\"b', ['say "hi"', 'a\\"b']),
        ('"ends\\\\" pre"quoted part"post', ["ends\\", "prequoted partpost"]),
        ('"" "a;b" "x && y" "2>log"', ["", "a;b", "x && y", "2>log"]),
    ]
    for text, expected in quoting:
        if os.path.exists(log):
            os.remove(log)
        rc, _, err = windows.run(pack_args(launcher, "quoting.exe", TREE, ["--sign-command", helper_words + text]))
        runs = helper_runs(log)
        got = runs[0][3:] if runs else None
        check(rc == 0 and got == expected, "signing: the words of %r: exit %d %r, expected %r %r"
              % (text, rc, got, expected, err))
    # Refused before anything runs: operators outside quotes, glued or not,
    # an unclosed quote, an empty command.
    refused = [
        (helper_words + "{};", "; outside quotes"),
        (helper_words + "x&&y", "& outside quotes"),
        (helper_words + "2>log", "> outside quotes"),
        (helper_words + '"unclosed', "not closed"),
        ("", "empty"),
    ]
    for command, reason in refused:
        rc, _, err = windows.run(pack_args(launcher, "never.exe", TREE, ["--sign-command", command]))
        check(rc == 2 and reason in err and not os.path.exists(os.path.join(work, "never.exe")),
              "signing: %r: exit %d %r" % (command, rc, err))
    for name in (OUTPUT, "quoting.exe"):
        if os.path.exists(os.path.join(work, name)):
            os.remove(os.path.join(work, name))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--exe", required=True, help="kzsetup.exe")
    parser.add_argument("--kzsetup", required=True, help="the Linux tool")
    parser.add_argument("--launcher", required=True, help="the launcher kzlauncher.exe")
    parser.add_argument("--prefix", required=True, help="a 64-bit wine prefix")
    parser.add_argument("--sign-helper", required=True, help="sign_helper.exe (tests/win32)")
    parser.add_argument("--work", required=True)
    a = parser.parse_args()
    work = os.path.abspath(a.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    launcher = os.path.join(work, "kzlauncher.exe")
    shutil.copyfile(a.launcher, launcher)
    linux = kt.Tool(os.path.abspath(a.kzsetup), work)
    windows = WineTool(os.path.abspath(a.exe), work, os.path.abspath(a.prefix))
    tree_files = kt.typical_tree(os.path.join(work, TREE))

    same_setup_files(linux, windows, work, "kzlauncher.exe", tree_files)
    good = kt.read(os.path.join(work, OUTPUT))
    same_reports(linux, windows, work, "kzlauncher.exe", good)
    refusals(windows, work, "kzlauncher.exe")
    unverified_signatures(linux, windows, work)
    extract_round_trip(linux, windows, work, tree_files)
    changed_after_listing(windows, work, "kzlauncher.exe")
    drive_paths(linux, windows, work, launcher, os.path.abspath(a.prefix), tree_files)
    launcher_rules(linux, windows, work, launcher)
    console(windows)
    signing(windows, linux, work, "kzlauncher.exe", os.path.abspath(a.prefix), os.path.abspath(a.sign_helper))

    if FAILURES:
        print("%d check(s) failed" % len(FAILURES), file=sys.stderr)
        return 1
    shutil.rmtree(work, ignore_errors=True)
    print("kzsetup.exe: every case holds")
    return 0


if __name__ == "__main__":
    sys.exit(main())
