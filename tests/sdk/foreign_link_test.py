#!/usr/bin/env python3
"""libkzmodule.a links with a toolchain other than the one that built it.

Two checks:
- no undefined symbol of the archive is one that the building compiler's
  support library (libgcc.a, found through the compiler) defines: such a
  helper (64-bit division on 32-bit x86, stack probing) is not there for a
  module linked by another toolchain;
- tests/sdk/foreign_module.c, compiled by clang for i686-w64-windows-gnu,
  is linked by lld-link in the Microsoft convention (the convention of
  link.exe: export names as written, no default libraries, no libgcc, no
  mingw start-up code) with the whole archive (/wholearchive, so every
  object must resolve) and the mingw import libraries of the system DLLs
  alone. The DLL must export InstallerModuleEntry and the SDK's
  InstallerModuleResult, import only those system DLLs, and pass
  `kzsetup test` as a module the launcher runs; packed behind the launcher
  and run on the wine rig, the setup file must end with the module's
  results (3010 with /S, 1223 without), which the launcher has only from
  the module's InstallerModuleResult, and show no box.

    foreign_link_test.py --archive LIBKZMODULE --gcc I686_GCC --nm I686_NM
        --objdump I686_OBJDUMP --clang CLANG --lld-link LLD_LINK
        --source-dir SRC --kzsetup KZSETUP --launcher KZLAUNCHER --work DIR
        --run-dir E2E_RUN --bin-dir BUILD/win32
"""

import argparse
import os
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import rig  # noqa: E402
from checks import check, conclude  # noqa: E402

# The system DLLs the SDK calls (KZSetup::kzmodule links their import
# libraries, sdk/kzmodule/CMakeLists.txt).
SYSTEM_LIBRARIES = ["kernel32", "user32", "gdi32", "comctl32", "shell32", "ole32", "oleaut32"]


def run(argv):
    p = subprocess.run(argv, capture_output=True, text=True)
    return p.returncode, p.stdout + p.stderr


def symbols(nm, archive):
    """(defined, undefined) global names of the archive's objects, nm -P."""
    out = subprocess.run([nm, "-P", "-g", archive], capture_output=True, text=True, check=True).stdout
    defined, undefined = set(), set()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) < 2 or line.endswith(":"):
            continue
        (undefined if fields[1] == "U" else defined).add(fields[0])
    return defined, undefined


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    for name in ("archive", "gcc", "nm", "objdump", "clang", "lld-link", "source-dir", "kzsetup",
                 "launcher", "work", "run-dir", "bin-dir"):
        parser.add_argument("--" + name, required=True)
    a = parser.parse_args()
    work = os.path.abspath(a.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)

    libgcc = subprocess.run([a.gcc, "-print-libgcc-file-name"], capture_output=True, text=True,
                            check=True).stdout.strip()
    libgcc_defined, _ = symbols(a.nm, libgcc)
    defined, undefined = symbols(a.nm, a.archive)
    check(len(libgcc_defined) > 0, "no symbols read from %s" % libgcc)
    needed = sorted((undefined - defined) & libgcc_defined)
    check(needed == [], "libkzmodule.a needs from libgcc (%s): %s" % (libgcc, needed))

    lib_dir = os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(
        subprocess.run([a.gcc, "-print-file-name=libkernel32.a"], capture_output=True, text=True,
                       check=True).stdout.strip()))), "lib")
    obj = os.path.join(work, "foreign_module.o")
    rc, out = run([a.clang, "--target=i686-w64-windows-gnu", "-c", "-O2", "-Wall", "-Werror",
                   "-I", os.path.join(a.source_dir, "sdk", "kzmodule", "include"),
                   "-I", os.path.join(a.source_dir, "examples", "include"),
                   os.path.join(a.source_dir, "tests", "sdk", "foreign_module.c"), "-o", obj])
    if not check(rc == 0, "clang: %s" % out):
        return finish(work)
    stage = os.path.join(work, "stage")
    os.makedirs(stage)
    dll = os.path.join(stage, "KZInstaller.dll")
    # /safeseh:no: the mingw objects and import libraries carry no SafeSEH
    # table, and link.exe, unlike lld-link, asks for it only when told to.
    rc, out = run([a.lld_link, "/nologo", "/dll", "/machine:x86", "/safeseh:no", "/nodefaultlib",
                   "/entry:ForeignModuleStart@12", "/export:InstallerModuleEntry", "/out:" + dll,
                   "/implib:" + os.path.join(work, "foreign_module.lib"), obj,
                   "/wholearchive:" + a.archive]
                  + [os.path.join(lib_dir, "lib%s.a" % name) for name in SYSTEM_LIBRARIES])
    if not check(rc == 0, "lld-link of a module with the whole libkzmodule.a:\n%s" % out):
        return finish(work)

    dump = subprocess.run([a.objdump, "-p", dll], capture_output=True, text=True, check=True).stdout
    exports = dump.split("[Ordinal/Name Pointer] Table", 1)[-1].split("\n\n", 1)[0]
    for export in ("InstallerModuleEntry", "InstallerModuleResult"):
        check("] %s\n" % export in exports + "\n", "the DLL does not export %s:%s" % (export, exports))
    imported = sorted({line.split("DLL Name:")[1].strip().lower() for line in dump.splitlines()
                       if "DLL Name:" in line})
    check(imported and set(imported) <= {n + ".dll" for n in SYSTEM_LIBRARIES},
          "the DLL imports %s" % imported)

    setup = os.path.join(work, "setup.exe")
    rc, out = run([a.kzsetup, "pack", "-q", "--launcher", a.launcher, "-o", setup, "-C", stage, "."])
    check(rc == 0, "pack of the foreign module: %s" % out)
    if rc == 0:
        rc, out = run([a.kzsetup, "test", "-q", setup])
        # Unsigned, so test warns; a module it cannot run would be a problem.
        check(rc == 0 and "No problems found" in out, "test of the foreign module's setup file: %d %s" % (rc, out))
    if rc == 0:
        run_on_rig(a, setup)
    return finish(work)


def run_on_rig(a, setup):
    """The setup file run by the launcher on the wine rig, with /S and
    without: the exit code is the module's result each time."""
    the_rig = rig.Rig.load(a.run_dir)
    the_rig.helpers_dir = os.path.join(os.path.abspath(a.bin_dir), "tests", "win32")
    for tail, exit_code in (("/S", 3010), ("", 1223)):
        work = the_rig.new_work_dir("foreign-module")
        temp = os.path.join(work, "temp")
        os.makedirs(temp)
        cmdline = ('"%s" %s' % (rig.win_path(setup), tail)).rstrip()
        result = the_rig.run(setup, cmdline=cmdline, temp=temp, work_dir=work)
        check(result.created and not result.timed_out and result.exit_code == exit_code,
              "the foreign module's setup file with %r: exit %r, expected %d: %r"
              % (tail, result.exit_code, exit_code, result))
        check(not result.notices, "a box appeared: %r" % result)
        check(os.listdir(temp) == [], "left in TEMP: %s" % os.listdir(temp))


def finish(work):
    return conclude("libkzmodule.a needs nothing from libgcc and links with lld-link against the "
                    "import libraries alone", work)

if __name__ == "__main__":
    sys.exit(main())
