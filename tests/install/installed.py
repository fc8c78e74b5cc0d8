"""What an installation of kzsetup holds, relative to its prefix
(cmake/install.cmake lays it out), a scratch installation to test, and a tree read back."""

import os
import shutil
import subprocess

FILES = [
    "bin/kzsetup",
    "share/kzsetup/kzlauncher.exe",
    "share/kzsetup/kzlauncher-zlib.exe",
    "share/kzsetup/KZInstaller.dll",
    "share/kzsetup/cmake/KZSetupConfig.cmake",
    "share/kzsetup/cmake/KZSetupConfigVersion.cmake",
    "share/kzsetup/cmake/toolchain-mingw-i686.cmake",
    "share/kzsetup/cmake/KZSetupTargets.cmake",
    "share/kzsetup/cmake/KZSetupModuleTargets.cmake",
    "share/kzsetup/cmake/KZSetupCPack.cmake",
    "include/kzsetup/kz_installer_module.h",
    "include/kzsetup/kzmodule/kzmodule.h",
    "include/kzsetup/kzmodule/switches.h",
    "include/kzsetup/kzmodule/further_data.h",
    "lib/kzsetup/i686-w64-mingw32/libkzmodule.a",
    "share/man/man1/kzsetup.1.gz",
    "share/bash-completion/completions/kzsetup",
    "share/zsh/vendor-completions/_kzsetup",
    "share/doc/kzsetup/README.md",
    "share/doc/kzsetup/LICENSE",
    "share/doc/kzsetup/THIRD-PARTY-NOTICES.txt",
    "share/doc/kzsetup/copyright",
    "share/doc/kzsetup/changelog.gz",
    "share/lintian/overrides/kzsetup",
    "share/doc/kzsetup/docs/format.md",
]


def install_into_scratch(cmake, build_dir, work_dir):
    """Makes work_dir anew and installs build_dir into work_dir/prefix:
    (work_dir as an absolute path, the prefix, cmake --install's exit status,
    its stdout and stderr together)."""
    work = os.path.abspath(work_dir)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    prefix = os.path.join(work, "prefix")
    p = subprocess.run([cmake, "--install", build_dir, "--prefix", prefix], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, text=True)
    return work, prefix, p.returncode, p.stdout


def tree(directory):
    """{relative path: bytes} of every file below directory."""
    out = {}
    for root, _, files in os.walk(directory):
        for f in files:
            path = os.path.join(root, f)
            with open(path, "rb") as fh:
                out[os.path.relpath(path, directory).replace(os.sep, "/")] = fh.read()
    return out
