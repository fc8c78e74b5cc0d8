#!/usr/bin/env python3
"""The CMake package from a consumer's side, on this build installed into a
scratch prefix; small projects configured against the prefix alone, none
of them run on wine:

- find_package's COMPONENTS: an unknown required component fails, and
  kzmodule / installer_module fail without the mingw i686 toolchain, naming
  it;
- a target that links KZSetup::kzmodule or KZSetup::installer_module in a
  native build is refused when configured, naming the target and the
  toolchain file;
- the tool's and the SDK's targets are exported ones (each carries its
  configurations);
- kz_add_setup_file's LEVEL and JOBS reach pack, and values pack would
  refuse are refused when configured;
- the CPack route: `cpack -G External` writes a setup file of the project's
  own install tree (names that look like options included), with a module
  file, a module target of the project or the tree's own module; a pack that
  fails fails cpack, leaving no setup file.

    cmake_package_test.py --build-dir BUILD --cmake CMAKE --cpack CPACK --work-dir DIR
"""

import argparse
import json
import os
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "python"))
import installed  # noqa: E402
from installed import tree  # noqa: E402
from checks import FAILURES, check  # noqa: E402

TOOLCHAIN = "share/kzsetup/cmake/toolchain-mingw-i686.cmake"


def run(argv, cwd=None):
    p = subprocess.run(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       stdin=subprocess.DEVNULL, timeout=600)
    return p.returncode, p.stdout.decode("utf-8", "replace")


class Projects:
    """Writes each project to a directory of its own below work and
    configures it against the prefix."""

    def __init__(self, cmake, work, prefix):
        self.cmake, self.work, self.prefix = cmake, work, prefix

    def configure(self, name, body, languages="NONE", toolchain=False, files=None):
        """(exit status, output, build directory) of configuring a project
        whose CMakeLists.txt holds body after project() and find_package's
        search path."""
        source = os.path.join(self.work, name)
        build = os.path.join(self.work, name + "-build")
        shutil.rmtree(source, ignore_errors=True)
        shutil.rmtree(build, ignore_errors=True)
        os.makedirs(source)
        for path, data in (files or {}).items():
            full = os.path.join(source, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(data)
        with open(os.path.join(source, "CMakeLists.txt"), "w", encoding="utf-8") as f:
            f.write("cmake_minimum_required(VERSION 3.20)\nproject(%s %s)\n%s" % (name, languages, body))
        argv = [self.cmake, "-S", source, "-B", build, "-G", "Ninja", "-DCMAKE_PREFIX_PATH=" + self.prefix]
        if toolchain:
            argv.append("-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(self.prefix, TOOLCHAIN))
        status, out = run(argv)
        return status, out, build


def find_package_rows(projects, prefix):
    """find_package's COMPONENTS and the module targets outside a module's
    build: (what, project body, languages, toolchain, configures, words the
    output must hold)."""
    toolchain_file = os.path.join(prefix, TOOLCHAIN)
    module_c = {"module.c": b"int kz_module_probe(void) { return 0; }\n"}
    rows = [
        ("an unknown required component",
         "find_package(KZSetup CONFIG REQUIRED COMPONENTS kzsetup bogus)\n", "NONE", False, False,
         ["there is no component bogus"]),
        ("an unknown optional component",
         "find_package(KZSetup CONFIG REQUIRED COMPONENTS kzsetup OPTIONAL_COMPONENTS bogus)\n"
         "if(KZSetup_bogus_FOUND)\n  message(FATAL_ERROR \"bogus found\")\nendif()\n", "NONE", False, True, []),
        ("the module components in a native build",
         "find_package(KZSetup CONFIG REQUIRED COMPONENTS kzmodule)\n", "C", False, False,
         ["component kzmodule", toolchain_file]),
        ("the module components with the toolchain",
         "find_package(KZSetup CONFIG REQUIRED COMPONENTS kzsetup kzmodule installer_module)\n", "C", True, True, []),
        ("a native target linking KZSetup::kzmodule",
         "find_package(KZSetup CONFIG REQUIRED)\nadd_library(m SHARED module.c)\n"
         "target_link_libraries(m PRIVATE KZSetup::kzmodule)\n", "C", False, False,
         ["the target m links KZSetup::kzmodule", toolchain_file]),
        ("a native target in a subdirectory linking KZSetup::installer_module through a generator expression",
         "find_package(KZSetup CONFIG REQUIRED)\nadd_subdirectory(sub)\n", "C", False, False,
         ["the target sub_module links KZSetup::installer_module", toolchain_file]),
        ("a native project that links neither",
         "find_package(KZSetup CONFIG REQUIRED)\nadd_library(m SHARED module.c)\n", "C", False, True, []),
    ]
    files = dict(module_c)
    files["sub/CMakeLists.txt"] = (b"add_library(sub_module SHARED ../module.c)\n"
                                   b"target_link_libraries(sub_module PRIVATE $<BUILD_INTERFACE:KZSetup::installer_module>)\n")
    for i, (what, body, languages, toolchain, configures, words) in enumerate(rows):
        status, out, _ = projects.configure("find%d" % i, body, languages, toolchain, files)
        check((status == 0) == configures,
              f"{what}: configuring exited {status}, expected {'success' if configures else 'failure'}:\n{out}")
        # CMake wraps long messages: the words are looked for in the output
        # with its line breaks and indentation folded.
        folded = " ".join(out.split())
        for word in words:
            check(" ".join(word.split()) in folded, f"{what}: the output does not say {word!r}:\n{out}")


def exported_targets(projects):
    """The tool and the SDK are exported targets: install(EXPORT) gives an
    imported target the configurations it was built in, with a location for
    each. (KZSetup::installer_module, an interface target, has no
    configurations to tell.)"""
    body = ("find_package(KZSetup CONFIG REQUIRED)\n"
            "foreach(t kzsetup kzmodule)\n"
            "  get_target_property(c KZSetup::${t} IMPORTED_CONFIGURATIONS)\n"
            "  message(STATUS \"configurations of ${t}: ${c}\")\n"
            "endforeach()\n")
    status, out, _ = projects.configure("exported", body, "C", True)
    if not check(status == 0, "configuring the project that reads the targets failed:\n" + out):
        return
    for target in ("kzsetup", "kzmodule"):
        line = next((l for l in out.splitlines() if f"configurations of {target}:" in l), "")
        configurations = line.split(":", 1)[1].strip() if line else ""
        check(configurations and "NOTFOUND" not in configurations,
              f"KZSetup::{target} is not an exported target (configurations: {configurations!r})")


def list_json(tool, setup):
    status, out = run([tool, "list", "--json", setup])
    if not check(status == 0, f"kzsetup list {setup}:\n{out}"):
        return None
    return json.loads(out)


SETUP_PROJECT = """find_package(KZSetup CONFIG REQUIRED)
kz_add_setup_file(s OUTPUT s.exe MODULE "${KZSETUP_LAUNCHER}/../KZInstaller.dll" PAYLOAD_DIR payload %s)
"""


def level_and_jobs(projects, cmake, tool):
    """LEVEL and JOBS reach pack; values pack refuses are refused at
    configure time, naming the keyword."""
    payload = {"payload/text.txt": b"the same line again and again\n" * 400}
    built = {}
    for keywords, method in [("LEVEL 0", "stored"), ("LEVEL 9 JOBS 1", "deflated"), ("LEVEL 9 JOBS 3", "deflated")]:
        name = "level" + "".join(c for c in keywords if c.isdigit())
        status, out, build = projects.configure(name, SETUP_PROJECT % keywords, files=payload)
        if not check(status == 0, f"{keywords}: configuring failed:\n{out}"):
            continue
        status, out = run([cmake, "--build", build, "--verbose"])
        if not check(status == 0, f"{keywords}: the build failed:\n{out}"):
            continue
        for word in keywords.split()[0::2]:
            value = keywords.split()[keywords.split().index(word) + 1]
            check(f"--{word.lower()}={value}" in out, f"{keywords}: pack was not given --{word.lower()}={value}:\n{out}")
        listing = list_json(tool, os.path.join(build, "s.exe"))
        if listing is not None:
            methods = {e["name"]: e["method"] for e in listing["entries"]}
            check(methods.get("text.txt") == method, f"{keywords}: text.txt is {methods.get('text.txt')}, expected {method}")
        with open(os.path.join(build, "s.exe"), "rb") as f:
            built[keywords] = f.read()
    if len(built) == 3:
        check(built["LEVEL 9 JOBS 1"] == built["LEVEL 9 JOBS 3"], "JOBS changed the setup file's bytes")
    for keywords, word in [("LEVEL 10", "LEVEL"), ("LEVEL -1", "LEVEL"), ("LEVEL fast", "LEVEL"),
                           ("LEVEL 3 BEST", "LEVEL and BEST"), ("JOBS 0", "JOBS"), ("JOBS 1025", "JOBS"),
                           ("JOBS -j", "JOBS"), ("JOBS", "JOBS is given no value")]:
        status, out, _ = projects.configure("refused", SETUP_PROJECT % keywords, files=payload)
        check(status != 0 and f"kz_add_setup_file(s): {word}" in out,
              f"{keywords}: configuring exited {status}, it should fail naming {word}:\n{out}")


CPACK_PROJECT = """find_package(KZSetup CONFIG REQUIRED)
install(DIRECTORY tree/ DESTINATION .)
%s
kz_cpack_setup_file(%s)
include(CPack)
"""

# A module of the project itself, built with the installed toolchain.
MODULE_TARGET = """add_library(m SHARED module.c)
target_link_libraries(m PRIVATE KZSetup::installer_module)"""
MODULE_C = b"""#define KZ_INSTALLER_MODULE_BUILD
#include <windows.h>
#include "kz_installer_module.h"
void __cdecl InstallerModuleEntry(HINSTANCE instance, const wchar_t* directory, const wchar_t* command_line) {
  (void)instance; (void)directory; (void)command_line;
}
"""


def cpack_route(projects, cpack, tool, prefix):
    """cpack -G External: the setup file holds exactly the install tree (and
    the MODULE when given); a pack that fails fails cpack."""
    with open(os.path.join(prefix, "share/kzsetup/KZInstaller.dll"), "rb") as f:
        demo = f.read()
    # Names at the top that pack would take for options if they came
    # before "--", and one below.
    payload = {"--help": b"not an option\n", "-o": b"not the output\n",
               "docs/-C x.txt": b"a name with a dash and a blank\n", "readme.txt": b"readme\n"}
    rows = [
        # (what, files of the install tree, kz_cpack_setup_file arguments,
        #  True when it packs, or else what pack says in refusing)
        ("MODULE given", payload, 'MODULE "${KZSETUP_LAUNCHER}/../KZInstaller.dll" LEVEL 0', True),
        ("MODULE a target of the project", payload, "MODULE m", True),
        ("the module from the install tree", dict(payload, **{"KZInstaller.dll": demo}), "JOBS 2", True),
        ("a KZInstaller.dll the launcher cannot run", dict(payload, **{"KZInstaller.dll": b"MZ not a DLL"}), "",
         "the launcher cannot run it"),
        ("no module at all", payload, "", "needs the installer module"),
    ]
    for i, (what, files, arguments, packs) in enumerate(rows):
        target = arguments == "MODULE m"
        sources = {"tree/" + k: v for k, v in files.items()}
        sources["module.c"] = MODULE_C
        status, out, build = projects.configure(
            "cpack%d" % i, CPACK_PROJECT % (MODULE_TARGET if target else "", arguments),
            "C" if target else "NONE", toolchain=target, files=sources)
        if not check(status == 0, f"{what}: configuring failed:\n{out}"):
            continue
        if target:
            status, out = run([projects.cmake, "--build", build])
            if not check(status == 0, f"{what}: building the module failed:\n{out}"):
                continue
        status, out = run([cpack, "-G", "External"], cwd=build)
        setups = [n for n in os.listdir(build) if n.endswith(".exe")]
        if packs is not True:
            check(status != 0 and "kzsetup pack" in out and packs in out,
                  f"{what}: cpack exited {status}, it should fail with pack's {packs!r}:\n{out}")
            check(setups == [], f"{what}: the failed cpack left {setups}")
            continue
        if not check(status == 0 and setups == ["cpack%d-0.1.1-%s.exe" % (i, "win32" if target else "Linux")],
                     f"{what}: cpack exited {status} and wrote {setups}:\n{out}"):
            continue
        setup = os.path.join(build, setups[0])
        status, out = run([tool, "test", "--quiet", setup])
        check(status == 0, f"{what}: kzsetup test of the setup file:\n{out}")
        unpacked = os.path.join(projects.work, "unpacked%d" % i)
        status, out = run([tool, "extract", "-q", "-d", unpacked, setup])
        if not check(status == 0, f"{what}: kzsetup extract:\n{out}"):
            continue
        want = dict(files)
        got = tree(unpacked)
        if target:
            with open(os.path.join(build, "libm.dll"), "rb") as f:
                want["KZInstaller.dll"] = f.read()
        else:
            want.setdefault("KZInstaller.dll", demo)
        check(got == want, f"{what}: the setup file holds {sorted(got)}, expected {sorted(want)}")
        if "LEVEL 0" in arguments:
            listing = list_json(tool, setup)
            check(listing is not None and {e["method"] for e in listing["entries"]} == {"stored"},
                  f"{what}: LEVEL 0 did not reach pack: {listing and listing['entries']}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--cpack", required=True)
    parser.add_argument("--work-dir", required=True)
    args = parser.parse_args()
    work, prefix, status, out = installed.install_into_scratch(args.cmake, args.build_dir, args.work_dir)
    if not check(status == 0, "cmake --install failed:\n" + out):
        return 1
    tool = os.path.join(prefix, "bin", "kzsetup")
    projects = Projects(args.cmake, work, prefix)
    find_package_rows(projects, prefix)
    exported_targets(projects)
    level_and_jobs(projects, args.cmake, tool)
    cpack_route(projects, args.cpack, tool, prefix)
    if FAILURES:
        print(f"{len(FAILURES)} checks failed")
        return 1
    shutil.rmtree(work, ignore_errors=True)
    print("the CMake package's components, targets, LEVEL, JOBS and CPack route behave")
    return 0


if __name__ == "__main__":
    sys.exit(main())
