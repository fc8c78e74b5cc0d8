#!/usr/bin/env python3
"""The installed package from a consumer's side: `cmake --install` lays out
the tool, both launchers, the demo module, the CMake package, the toolchain
file, the header, the manual page and the docs; examples/consumer, copied
out of the source tree, configures against that prefix alone, builds its
module with the installed toolchain and packs its setup file with
kz_add_setup_file(); the setup file runs on wine and its module installs the
payload. Then the pack step's dependencies: a build with nothing changed
packs nothing, and a changed, an added and a removed payload file and a
changed FILES file each repack, the new setup file holding exactly the new tree.
Last, examples/c_module, a module in C, links KZSetup::kzmodule from the
prefix with the C driver alone, and its setup file installs its payload
and further data on wine. The demo module (examples/demo_module, C++ on
kzmodule) is built from the prefix the same way, and its setup file
installs its payload."""

import argparse
import filecmp
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "python"))
import installed  # noqa: E402
from installed import tree  # noqa: E402
import rig  # noqa: E402
from checks import FAILURES, check  # noqa: E402

PACK_LINE = "Packing setup file consumer-setup.exe"



def run(argv, cwd=None):
    """argv's exit status and its stdout and stderr together."""
    p = subprocess.run(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return p.returncode, p.stdout


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build-dir", required=True, help="the native build to install from")
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--bin-dir", required=True, help="the Windows build's output directory")
    parser.add_argument("--run-dir", required=True, help="the rig set up by fixture.py")
    parser.add_argument("--work-dir", required=True, help="scratch directory, made anew")
    parser.add_argument("--version", required=True, help="the version kzsetup --version prints")
    args = parser.parse_args()

    work, prefix, status, out = installed.install_into_scratch(args.cmake, args.build_dir,
                                                               args.work_dir)
    if not check(status == 0, f"cmake --install failed:\n{out}"):
        return 1
    for path in installed.FILES:
        check(os.path.isfile(os.path.join(prefix, path)), f"{path} is not installed")
    tool = os.path.join(prefix, "bin", "kzsetup")
    status, out = run([tool, "--version"])
    check(status == 0 and out.strip() == f"kzsetup {args.version}",
          f"installed kzsetup --version said {out!r} (status {status})")
    with open(os.path.join(prefix, "share/kzsetup/kzlauncher.exe"), "rb") as a, \
            open(os.path.join(prefix, "share/kzsetup/kzlauncher-zlib.exe"), "rb") as b:
        check(a.read(2) == b"MZ" and b.read(2) == b"MZ", "an installed launcher is not a PE image")

    # The consumer, outside the source tree: nothing of it can reach back.
    source = os.path.join(work, "consumer")
    shutil.copytree(os.path.join(args.source_dir, "examples", "consumer"), source)
    payload = os.path.join(source, "payload")
    notes = os.path.join(source, "release-notes.txt")

    def packed_tree():
        """What the setup file should carry besides its module: the payload
        tree and, at the top, the one file passed as FILES."""
        files = tree(payload)
        with open(notes, "rb") as f:
            files["release-notes.txt"] = f.read()
        return files
    build = os.path.join(work, "consumer-build")
    setup = os.path.join(build, "consumer-setup.exe")
    status, out = run([args.cmake, "-S", source, "-B", build, "-G", "Ninja",
                       f"-DCMAKE_PREFIX_PATH={prefix}",
                       f"-DCMAKE_TOOLCHAIN_FILE={prefix}/share/kzsetup/cmake/toolchain-mingw-i686.cmake"])
    if not check(status == 0, f"configuring the consumer failed:\n{out}"):
        return 1

    def build_once(what):
        status, out = run([args.cmake, "--build", build])
        check(status == 0, f"{what}: the consumer's build failed:\n{out}")
        return PACK_LINE in out, out

    def check_packed(what):
        """The setup file holds the module and exactly the payload tree."""
        unpacked = os.path.join(work, "unpacked")
        shutil.rmtree(unpacked, ignore_errors=True)
        status, out = run([tool, "extract", "-q", "-d", unpacked, setup])
        if not check(status == 0, f"{what}: kzsetup extract failed:\n{out}"):
            return
        got = tree(unpacked)
        module = got.pop("KZInstaller.dll", None)
        check(module is not None and module[:2] == b"MZ", f"{what}: no module in the setup file")
        check(got == packed_tree(), f"{what}: the setup file holds {sorted(got)}, it should hold "
              f"{sorted(packed_tree())}")

    packed, out = build_once("first build")
    check(packed, f"the first build did not pack:\n{out}")
    check_packed("first build")

    # The module is reached: it installs the payload into the directory
    # its command line names.
    the_rig = rig.Rig.load(args.run_dir)
    the_rig.helpers_dir = os.path.join(os.path.abspath(args.bin_dir), "tests", "win32")
    run_work = the_rig.new_work_dir("install-consumer")
    target = os.path.join(run_work, "installed")
    temp = os.path.join(run_work, "temp")
    os.makedirs(temp)
    result = the_rig.run(setup, cmdline=f'"{rig.win_path(setup)}" {rig.win_path(target)}', temp=temp,
                         work_dir=run_work, cwd=run_work)
    check(result.exit_code == 0 and not result.notices, f"the setup file's run: {result!r}")
    check(os.path.isdir(target) and tree(target) == packed_tree(),
          f"the module did not install the payload: {sorted(tree(target)) if os.path.isdir(target) else None}")
    check(os.listdir(temp) == [], f"the run left {os.listdir(temp)} in TEMP")

    def change_file(path):
        with open(path, "ab") as f:
            f.write(b"one more line\r\n")

    def add_file(path):
        with open(path, "wb") as f:
            f.write(b"added\r\n")

    changes = [
        ("a payload file's bytes changed", lambda: change_file(os.path.join(payload, "data", "settings.ini"))),
        ("the FILES file's bytes changed", lambda: change_file(notes)),
        # Below the top: the pack command's paths stay the same, only the
        # dependencies can tell.
        ("a payload file added", lambda: add_file(os.path.join(payload, "data", "added.txt"))),
        ("a payload file removed", lambda: os.remove(os.path.join(payload, "data", "added.txt"))),
    ]
    def wait_past_setup_file():
        """Until a file written now is newer than the setup file: the file
        system's clock is coarse, and a change in the same tick as the last
        pack would look as old as its output to the build."""
        probe = os.path.join(work, "clock-probe")
        while True:
            with open(probe, "wb"):
                pass
            if os.stat(probe).st_mtime_ns > os.stat(setup).st_mtime_ns:
                return

    for desc, change in [("nothing changed", None)] + changes:
        before = os.stat(setup).st_mtime_ns
        if change:
            wait_past_setup_file()
            change()
        packed, out = build_once(desc)
        if change is None:
            check(not packed and os.stat(setup).st_mtime_ns == before, f"{desc}: the build packed again:\n{out}")
        else:
            check(packed, f"{desc}: the build did not repack:\n{out}")
            check_packed(desc)
    packed, out = build_once("nothing changed after the changes")
    check(not packed, f"nothing changed after the changes: the build packed again:\n{out}")

    # SIGN_COMMAND's words reach pack as words: one with blanks and double
    # quotes (a shell script) and one with a single quote. The "signer"
    # copies the file to {out} and logs its arguments, one per line.
    log = os.path.join(work, "sign.log")
    script = "printf '%s\\n' \"$@\" >> \"$0\" && cp \"$1\" \"$2\""
    status, out = run([args.cmake, "-S", source, "-B", build,
                       "-DCONSUMER_SIGN_COMMAND=sh;-c;%s;%s;{};{out};it's one word" % (script, log)])
    check(status == 0, f"configuring with a sign command failed:\n{out}")
    packed, out = build_once("a sign command given")
    check(packed, f"a sign command given: the build did not repack:\n{out}")
    check_packed("a sign command given")
    with open(log, encoding="utf-8") as f:
        lines = f.read().splitlines()
    # Each call: {}, {out}, the word with the quote; the module and the
    # setup file are the PE files signed.
    check(len(lines) == 6 and lines[2::3] == ["it's one word"] * 2,
          f"the sign command's arguments: {lines}")

    c_module(args, work, prefix, tool, the_rig)
    demo_module(args, work, prefix, tool, the_rig)

    if FAILURES:
        print(f"{len(FAILURES)} checks failed")
        return 1
    shutil.rmtree(work, ignore_errors=True)
    print("the installed package builds and runs the consumer's setup file")
    return 0


def example_from_prefix(args, work, prefix, tool, the_rig, example, what, setup_name, defines=()):
    """Builds examples/<example>, copied out of the source tree, against the
    prefix alone and runs its setup file with /S and a /D= path with blanks.
    Returns (source, link lines naming the installed libkzmodule.a,
    installed tree without install.log, install.log), or None when it could
    not get that far. The run must end normally with no notice and leave
    nothing in TEMP."""
    source = os.path.join(work, example)
    shutil.copytree(os.path.join(args.source_dir, "examples", example), source)
    build = os.path.join(work, example + "-build")
    status, out = run([args.cmake, "-S", source, "-B", build, "-G", "Ninja",
                       f"-DCMAKE_PREFIX_PATH={prefix}", *defines,
                       f"-DCMAKE_TOOLCHAIN_FILE={prefix}/share/kzsetup/cmake/toolchain-mingw-i686.cmake"])
    if not check(status == 0, f"configuring {what} failed:\n{out}"):
        return None
    status, out = run([args.cmake, "--build", build, "--verbose"])
    if not check(status == 0, f"building {what} failed:\n{out}"):
        return None
    installed_sdk = os.path.join(prefix, "lib/kzsetup/i686-w64-mingw32/libkzmodule.a")
    link = [line for line in out.splitlines() if "KZInstaller.dll" in line and installed_sdk in line]
    setup = os.path.join(build, setup_name)
    status, out = run([tool, "test", "--quiet", setup])
    check(status == 0, f"kzsetup test of {what}'s setup file:\n{out}")

    run_work = the_rig.new_work_dir("install-" + example)
    target = os.path.join(run_work, "installed here")
    temp = os.path.join(run_work, "temp")
    os.makedirs(temp)
    result = the_rig.run(setup, cmdline=f'"{rig.win_path(setup)}" /S /D={rig.win_path(target)}', temp=temp,
                         work_dir=run_work, cwd=run_work)
    check(result.exit_code == 0 and not result.notices, f"{what}'s run: {result!r}")
    check(os.listdir(temp) == [], f"{what}'s run left {os.listdir(temp)} in TEMP")
    got = tree(target) if os.path.isdir(target) else {}
    log = got.pop("install.log", None)
    return source, link, got, log


def c_module(args, work, prefix, tool, the_rig):
    """examples/c_module: its module links the installed libkzmodule.a with
    the C driver and no C++ runtime, and its setup file installs the payload
    and the further data."""
    built = example_from_prefix(args, work, prefix, tool, the_rig, "c_module", "the C example",
                                "c-module-setup.exe")
    if built is None:
        return
    source, link, got, log = built
    check(len(link) == 1 and "i686-w64-mingw32-gcc" in link[0] and "stdc++" not in link[0],
          f"the C example's module is not linked by the C driver with the installed kzmodule alone: {link}")
    with open(os.path.join(source, "further-data.txt"), "rb") as f:
        further = f.read()
    want = tree(os.path.join(source, "payload"))
    want["further-data.bin"] = further
    check(got == want, f"the C example installed {sorted(got)}, expected {sorted(want)}")
    check(log is not None and b"finished   2 files, 0 failed" in log, f"the C example's log: {log!r}")


def demo_module(args, work, prefix, tool, the_rig):
    """examples/demo_module (C++ on kzmodule) with a payload of its own: it
    links the installed kzmodule, and its setup file installs the payload
    and the demo's log."""
    payload = os.path.join(work, "demo payload")
    os.makedirs(os.path.join(payload, "data"))
    with open(os.path.join(payload, "readme.txt"), "wb") as f:
        f.write("Nivra demo \u8bf4\u660e\r\n".encode("utf-8"))
    with open(os.path.join(payload, "data", "table.bin"), "wb") as f:
        f.write(bytes(range(256)) * 64)
    built = example_from_prefix(args, work, prefix, tool, the_rig, "demo_module", "the demo module",
                                "demo-setup.exe", [f"-DDEMO_PAYLOAD_DIR={payload}"])
    if built is None:
        return
    _, link, got, log = built
    check(len(link) == 1, f"the demo module is not linked with the installed kzmodule: {link}")
    want = tree(payload)
    check(got == want, f"the demo installed {sorted(got)}, expected {sorted(want)}")
    check(log is not None and b"finished  2 files" in log and b", 0 failed" in log, f"the demo's log: {log!r}")


if __name__ == "__main__":
    sys.exit(main())
