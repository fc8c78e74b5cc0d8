#!/usr/bin/env python3
"""pack and test judge the installer module alike: a KZInstaller.dll that
the launcher cannot run (an EXE, another machine, no export directory, no
InstallerModuleEntry, no PE at all) is refused by pack with the words test
reports for it, and packed with a warning in those words under
--allow-no-module; a module the launcher runs packs silently, stored or
deflated, and a file of that name below the top level is not the module.

    test_module_judgement.py --kzsetup KZSETUP --work DIR
"""

import argparse
import os
import re
import sys

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "python"))
import setup_files as sf  # noqa: E402
from checks import check, conclude  # noqa: E402
from test_kzsetup import tool_setup, write  # noqa: E402

NOT_RUNNABLE = ": the launcher cannot run it and shows its incomplete-package notice"

# (description, the module's name in the tree, its content, the problem
# both commands name; None: the launcher runs it)
ROWS = [
    ("a DLL the launcher runs", "KZInstaller.dll", sf.installer_module(), None),
    ("a DLL that deflates well", "KZInstaller.dll", sf.installer_module(b"code " * 5000), None),
    ("an EXE named KZInstaller.dll", "KZInstaller.dll", sf.installer_module(characteristics=0x0102),
     "the module is not marked as a DLL"),
    ("an EXE whose name differs in case", "kzinstaller.DLL", sf.installer_module(characteristics=0x0102),
     "the module is not marked as a DLL"),
    ("a deflated EXE", "KZInstaller.dll", sf.installer_module(b"code " * 5000, characteristics=0x0102),
     "the module is not marked as a DLL"),
    ("a DLL for x86-64", "KZInstaller.dll", sf.installer_module(machine=0x8664),
     "the module is not a PE32 image for i386 (32-bit x86)"),
    ("a PE32+ optional header", "KZInstaller.dll", sf.installer_module(magic=0x20B),
     "the module is not a PE32 image for i386 (32-bit x86)"),
    ("no export directory", "KZInstaller.dll", sf.installer_module(export_directory=False),
     "the module has no export directory"),
    ("another export", "KZInstaller.dll", sf.installer_module(export=b"InstallerModuleEntrx"),
     "the module does not export InstallerModuleEntry"),
    ("text, not a PE file", "KZInstaller.dll", b"MZ but nothing behind it\n" * 20,
     "the module is not a PE file"),
]


def reported_by_test(err):
    """The problem test gives for entry 1, the module, or None."""
    m = re.search(r': entry 1 "[^"]*": (.*)%s$' % re.escape(NOT_RUNNABLE), err, re.M)
    return m.group(1) if m else None


def main():
    _, tool, work, launcher = tool_setup(argparse.ArgumentParser(description=__doc__),
                                         launcher_option=False)

    for index, (description, name, content, problem) in enumerate(ROWS):
        what = "row %d, %s" % (index, description)
        tree = os.path.join(work, "tree%d" % index)
        write(os.path.join(tree, name), content)
        write(os.path.join(tree, "readme.txt"), b"read me\n")
        module_file = os.path.join("tree%d" % index, name)

        refused = os.path.join(work, "refused%d.exe" % index)
        rc, out, err = tool.run(["pack", "-q", "--launcher", launcher, "-o", refused, "-C", tree, "."])
        if problem is None:
            check(rc == 0 and err == "", "%s: pack: exit %d %r" % (what, rc, err))
        else:
            check(rc == 1 and err == "kzsetup: %s: %s%s (--allow-no-module packs it anyway)\n" % (
                os.path.join(tree, name), problem, NOT_RUNNABLE),
                "%s: pack refuses the module: exit %d %r" % (what, rc, err))
            check(not os.path.exists(refused), "%s: a refused pack wrote %s" % (what, refused))

        allowed = os.path.join(work, "allowed%d.exe" % index)
        rc, out, err = tool.run(["pack", "-q", "--allow-no-module", "--launcher", launcher,
                                 "-o", allowed, "-C", "tree%d" % index, "."])
        warning = "" if problem is None else "kzsetup: %s: warning: %s%s\n" % (
            module_file, problem, NOT_RUNNABLE)
        check(rc == 0 and err == warning, "%s: pack --allow-no-module: exit %d %r" % (what, rc, err))
        if rc != 0:
            continue
        rc, out, err = tool.run(["test", "-q", allowed])
        check(rc == (0 if problem is None else 1) and reported_by_test(err) == problem,
              "%s: test says %r, pack said %r (exit %d)" % (what, err, problem, rc))

    # A file of that name below the top level is not the module: only the
    # missing module is told, and --allow-no-module packs it without a word.
    tree = os.path.join(work, "nested")
    write(os.path.join(tree, "sub", "KZInstaller.dll"), sf.installer_module(characteristics=0x0102))
    rc, _, err = tool.run(["pack", "-q", "--launcher", launcher, "-o", "nested.exe", "-C", tree, "."])
    check(rc == 1 and "not among the files packed" in err and "not marked" not in err,
          "a nested EXE: pack: exit %d %r" % (rc, err))
    rc, _, err = tool.run(["pack", "-q", "--allow-no-module", "--launcher", launcher, "-o", "nested.exe",
                           "-C", tree, "."])
    check(rc == 0 and err == "", "a nested EXE: pack --allow-no-module: exit %d %r" % (rc, err))

    return conclude("pack and test judge the installer module alike: every case holds", work)


if __name__ == "__main__":
    sys.exit(main())
