#!/usr/bin/env python3
"""The .zip for Windows users, as they would use it: unpacked into a fresh
directory, it makes one folder, kzsetup-<version>-windows, whose files are
exactly the layout cmake/windows-zip.cmake lays out; its kzsetup.exe is a
64-bit program that needs no DLL beside the system's, and, run under
wine in a 64-bit prefix, it packs the demo payload with the zip's own
launcher and demo module into a setup file, lists,
tests and extracts it; the setup file then runs on the launcher's rig and
its module installs the payload byte for byte. The zip's CMake package
and module SDK build a module of their own: examples/c_module, configured
against the unpacked zip alone with its toolchain file, links the zip's
libkzmodule.a, and the zip's kzsetup.exe packs and tests the result.

    windows_zip_test.py --zip ZIP --prefix DIR --bin-dir BUILD/win32
                        --run-dir E2E_RUN --work-dir DIR --version VERSION
"""

import argparse
import os
import shutil
import subprocess
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tool"))
sys.path.insert(0, os.path.join(HERE, "..", "python"))
import main_job  # noqa: E402
import rig  # noqa: E402
import test_kzsetup_exe  # noqa: E402
from checks import FAILURES, check  # noqa: E402

# The DLLs a Windows system has of its own; the tool must import no other.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "advapi32.dll", "shell32.dll", "ole32.dll",
               "shlwapi.dll", "user32.dll", "ntdll.dll"}


def members(source_dir, folder):
    """What the zip holds: the layout below one top-level folder."""
    return [folder + "/" + name for name in layout(source_dir)]


def layout(source_dir):
    docs = sorted(n for n in os.listdir(os.path.join(source_dir, "docs")) if n.endswith((".md", ".png")))
    sdk = sorted(n for n in os.listdir(os.path.join(source_dir, "sdk", "kzmodule", "include", "kzmodule"))
                 if n.endswith(".h"))
    return sorted(["bin/kzsetup.exe",
                   "share/kzsetup/kzlauncher.exe",
                   "share/kzsetup/kzlauncher-zlib.exe",
                   "share/kzsetup/KZInstaller.dll",
                   "share/kzsetup/cmake/KZSetupConfig.cmake",
                   "share/kzsetup/cmake/KZSetupConfigVersion.cmake",
                   "share/kzsetup/cmake/toolchain-mingw-i686.cmake",
                   "share/kzsetup/cmake/KZSetupCPack.cmake",
                   # Exported by the builds of kzsetup.exe (Release) and of
                   # the module SDK (MinSizeRel).
                   "share/kzsetup/cmake/KZSetupTargets.cmake",
                   "share/kzsetup/cmake/KZSetupTargets-release.cmake",
                   "share/kzsetup/cmake/KZSetupModuleTargets.cmake",
                   "share/kzsetup/cmake/KZSetupModuleTargets-minsizerel.cmake",
                   "lib/kzsetup/i686-w64-mingw32/libkzmodule.a",
                   "include/kzsetup/kz_installer_module.h",
                   "share/doc/kzsetup/README.md", "share/doc/kzsetup/LICENSE",
                   "share/doc/kzsetup/THIRD-PARTY-NOTICES.txt"]
                  + ["share/doc/kzsetup/docs/" + n for n in docs]
                  + ["include/kzsetup/kzmodule/" + n for n in sdk])


def pe_machine_and_imports(path):
    """The COFF machine of a PE image and the DLLs it imports, as objdump
    reads them."""
    out = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", path], capture_output=True, text=True,
                         check=True).stdout
    machine = "x86-64" if "file format pei-x86-64" in out else out.splitlines()[1] if out else ""
    dlls = sorted(line.split("DLL Name:")[1].strip().lower() for line in out.splitlines()
                  if "DLL Name:" in line)
    return machine, dlls


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--zip", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--prefix", required=True, help="a 64-bit wine prefix (rig.py prefix --win64)")
    parser.add_argument("--bin-dir", required=True, help="the Windows build's output directory (the rig's helpers)")
    parser.add_argument("--run-dir", required=True, help="the rig set up by fixture.py")
    parser.add_argument("--work-dir", required=True, help="scratch directory, made anew")
    parser.add_argument("--version", required=True, help="the version kzsetup --version prints")
    parser.add_argument("--cmake", required=True)
    args = parser.parse_args()
    work = os.path.abspath(args.work_dir)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)

    check(os.path.basename(args.zip) == "kzsetup-%s-windows.zip" % args.version, "zip name %s" % args.zip)
    # Unpacked, the zip makes one folder, named as the zip is.
    folder = "kzsetup-%s-windows" % args.version
    unpacked = os.path.join(work, folder)
    with zipfile.ZipFile(args.zip) as z:
        check(z.testzip() is None, "a member of the zip fails its CRC-32")
        names = sorted(n for n in z.namelist() if not n.endswith("/"))
        check(names == members(args.source_dir, folder),
              "the zip holds %s" % names)
        z.extractall(work)
    check(os.path.isdir(unpacked) and sorted(os.listdir(work)) == [folder],
          "unpacking the zip made %s" % sorted(os.listdir(work)))
    exe = os.path.join(unpacked, "bin", "kzsetup.exe")
    if not check(os.path.isfile(exe), "no bin/kzsetup.exe in the zip"):
        return 1
    machine, dlls = pe_machine_and_imports(exe)
    check(machine == "x86-64", "kzsetup.exe is %r, not a 64-bit image" % machine)
    check(dlls and set(dlls) <= SYSTEM_DLLS, "kzsetup.exe imports %s" % dlls)
    with open(os.path.join(args.source_dir, "examples", "include", "kz_installer_module.h"), "rb") as f:
        header = f.read()
    with open(os.path.join(unpacked, "include", "kzsetup", "kz_installer_module.h"), "rb") as f:
        check(f.read() == header, "the zip's module header is not the source's")

    tool = test_kzsetup_exe.WineTool(exe, work, os.path.abspath(args.prefix))
    rc, out, err = tool.run(["--version"])
    check(rc == 0 and out == "kzsetup %s\n" % args.version, "--version: %d %r %r" % (rc, out, err))

    # The demo payload with the zip's module, packed with the zip's launcher.
    share = os.path.join(unpacked, "share", "kzsetup")
    payload_root = os.path.join(work, "payload \u8f7d\u8377")
    main_job.write_payload(payload_root, main_job.demo_payload(), os.path.join(share, main_job.MODULE_NAME))
    payload = main_job.tree(payload_root)
    setup = os.path.join(work, "nivra-demo-setup.exe")
    launcher = rig.win_path(os.path.join(share, "kzlauncher.exe"))
    rc, out, err = tool.run(["pack", "--launcher", launcher, "-o", rig.win_path(setup),
                             "-C", rig.win_path(payload_root), "."])
    if not check(rc == 0 and err == "", "pack: exit %d %r" % (rc, err)):
        return 1
    rc, out, err = tool.run(["list", "nivra-demo-setup.exe"])
    listed = [line.split("  ")[-1] for line in out.splitlines()[2:-2]]
    check(rc == 0 and sorted(listed) == sorted(payload), "list: exit %d %r %r" % (rc, out, err))
    rc, out, err = tool.run(["test", "nivra-demo-setup.exe"])
    # The demo module is not signed: test warns about it and the setup file.
    check(rc == 0 and out.endswith("No problems found in nivra-demo-setup.exe: %d entries, %d bytes (2 warnings).\n" % (
        len(payload), sum(map(len, payload.values())))), "test: exit %d %r %r" % (rc, out, err))
    rc, out, err = tool.run(["extract", "nivra-demo-setup.exe", "-d", "extracted"])
    check(rc == 0 and main_job.tree(os.path.join(work, "extracted")) == payload,
          "extract: exit %d %r %r" % (rc, out, err))
    # The zlib-only launcher makes a setup file of the same package.
    rc, _, err = tool.run(["pack", "--launcher", rig.win_path(os.path.join(share, "kzlauncher-zlib.exe")),
                           "-o", "zlib-setup.exe", "-C", rig.win_path(payload_root), "."])
    check(rc == 0 and tool.run(["test", "-q", "zlib-setup.exe"])[0] == 0, "pack with kzlauncher-zlib.exe: %r" % err)

    module_from_zip(args, work, unpacked, tool)

    # The setup file on the launcher's rig, to the demo module's closing box.
    the_rig = rig.Rig.load(args.run_dir)
    the_rig.helpers_dir = os.path.join(os.path.abspath(args.bin_dir), "tests", "win32")
    run_work = the_rig.new_work_dir("windows-zip")
    # A target of its own: other groups install the demo beside it.
    target = os.path.join(run_work, "installed")
    result, _, temp = main_job.run_setup(the_rig, setup, run_work, target=rig.win_path(target))
    check(result.exit_code == 0 and not result.timed_out, "the setup file: %r" % result)
    boxes = [(b.caption, b.text) for b in result.notices]
    where = [main_job.DONE_TEXT.match(text).group(1) for caption, text in boxes
             if caption == main_job.DEMO_CAPTION and main_job.DONE_TEXT.match(text)]
    if check(len(boxes) == 1 and where == [rig.win_path(target)], "boxes seen: %r" % boxes):
        installed = main_job.tree(target)
        installed.pop("install.log", None)
        expected = main_job.installable(payload)
        check(installed == expected, "installed %s, the payload %s" % (sorted(installed), sorted(expected)))
    check(os.listdir(temp) == [], "left in TEMP: %s" % os.listdir(temp))

    if FAILURES:
        print("%d check(s) failed" % len(FAILURES), file=sys.stderr)
        return 1
    shutil.rmtree(work, ignore_errors=True)
    print("the Windows zip: every check holds")
    return 0


def module_from_zip(args, work, unpacked, tool):
    """examples/c_module against the unpacked zip alone: find_package finds
    the zip's package, whose tool is kzsetup.exe, and the module links the
    zip's libkzmodule.a. The module is built by its own target (the pack
    step would run kzsetup.exe, which this host runs only through wine) and
    packed by the zip's tool."""
    source = os.path.join(work, "c_module")
    shutil.copytree(os.path.join(args.source_dir, "examples", "c_module"), source)
    build = os.path.join(work, "c-module-build")
    toolchain = os.path.join(unpacked, "share", "kzsetup", "cmake", "toolchain-mingw-i686.cmake")
    p = subprocess.run([args.cmake, "-S", source, "-B", build, "-G", "Ninja", f"-DCMAKE_PREFIX_PATH={unpacked}",
                        f"-DCMAKE_TOOLCHAIN_FILE={toolchain}"], capture_output=True, text=True)
    if not check(p.returncode == 0, "configuring a module against the zip failed:\n%s%s" % (p.stdout, p.stderr)):
        return
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as f:
        cache = f.read()
    check("KZSetup_DIR:PATH=%s" % os.path.join(unpacked, "share", "kzsetup", "cmake") in cache,
          "find_package did not find the zip's package")
    p = subprocess.run([args.cmake, "--build", build, "--target", "c_module", "--verbose"],
                       capture_output=True, text=True)
    if not check(p.returncode == 0, "building a module against the zip failed:\n%s%s" % (p.stdout, p.stderr)):
        return
    library = os.path.join(unpacked, "lib", "kzsetup", "i686-w64-mingw32", "libkzmodule.a")
    check(any("KZInstaller.dll" in line and library in line for line in p.stdout.splitlines()),
          "the module is not linked with the zip's libkzmodule.a")
    with open(os.path.join(build, "build.ninja"), encoding="utf-8") as f:
        rules = f.read()
    check(os.path.join(unpacked, "bin", "kzsetup.exe") in rules,
          "the pack step in build.ninja does not run the zip's kzsetup.exe")
    module = os.path.join(build, "KZInstaller.dll")
    rc, _, err = tool.run(["pack", "--launcher", rig.win_path(os.path.join(unpacked, "share", "kzsetup",
                                                                             "kzlauncher.exe")),
                           "-o", "c-module-setup.exe", "-C", rig.win_path(build), "KZInstaller.dll"])
    check(rc == 0 and tool.run(["test", "-q", "c-module-setup.exe"])[0] == 0,
          "packing the module built against the zip: %d %r" % (rc, err))


if __name__ == "__main__":
    sys.exit(main())
