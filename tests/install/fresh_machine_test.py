#!/usr/bin/env python3
"""The .deb as a user installs it: `apt install ./kzsetup_<version>_<arch>.deb`
on a Debian system that has never seen this project (a copy of the fresh
system that scripts/fresh-root makes), with no network, so apt must find
every dependency the package names in what a plain Debian system offers.
Then the installed tool is used with nothing but what the package put
there: it tells its version, packs the installed demo module behind the
installed launcher, lists, tests and extracts that setup file, and the man
page is where man looks. Removing the package leaves none of its files.

Runs as root: it enters the copy with chroot, in a network namespace of its
own (unshare -n)."""

import argparse
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "python"))
import installed  # noqa: E402
from checks import FAILURES, check  # noqa: E402


def run(argv, **kwargs):
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kwargs)


class Machine:
    """A copy of the fresh system; commands run inside it with no network."""

    def __init__(self, root):
        self.root = root

    def run(self, script):
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root", "LANG": "C.UTF-8",
               "DEBIAN_FRONTEND": "noninteractive"}
        return run(["unshare", "-n", "chroot", self.root, "/bin/sh", "-c", script], env=env)

    def ok(self, script, what):
        p = self.run(script)
        check(p.returncode == 0, f"{what}: `{script}` exited {p.returncode}:\n{p.stdout}")
        return p

    def exists(self, path):
        return os.path.lexists(os.path.join(self.root, path.lstrip("/")))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--cpack", required=True)
    parser.add_argument("--fresh-root", required=True, help="what scripts/fresh-root made")
    parser.add_argument("--work-dir", required=True, help="scratch directory, made anew")
    parser.add_argument("--version", required=True)
    args = parser.parse_args()

    if os.geteuid() != 0:
        print("this test enters a copy of a Debian system with chroot: run it as root")
        return 1
    pristine = os.path.join(args.fresh_root, "root")
    if not os.path.isfile(os.path.join(pristine, "usr", "bin", "apt-get")):
        print(f"no fresh system in {pristine}: run scripts/fresh-root (scripts/deps runs it)")
        return 1

    work = os.path.abspath(args.work_dir)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    p = run([args.cpack, "--config", os.path.join(args.build_dir, "CPackConfig.cmake"), "-G", "DEB",
             "-B", os.path.join(work, "cpack")])
    check(p.returncode == 0, f"cpack failed:\n{p.stdout}")
    debs = [f for f in os.listdir(os.path.join(work, "cpack")) if f.endswith(".deb")]
    check(len(debs) == 1, f"the .deb files cpack wrote: {debs}")
    if FAILURES:
        return 1

    root = os.path.join(work, "machine")
    p = run(["cp", "-a", pristine, root])
    check(p.returncode == 0, f"copying the fresh system failed:\n{p.stdout}")
    if FAILURES:
        return 1
    machine = Machine(root)
    check(not machine.exists("/usr/bin/kzsetup"), "the fresh system has kzsetup before the install")
    shutil.copy(os.path.join(work, "cpack", debs[0]), os.path.join(root, "tmp", debs[0]))

    # apt takes the local file and whatever it depends on from the system's
    # archive; with the network cut, only what the archive's base offers can
    # satisfy it.
    machine.ok(f"cd /tmp && apt-get install -y ./{debs[0]}", "apt install of the .deb")
    if FAILURES:
        return 1
    for path in installed.FILES:
        check(machine.exists("/usr/" + path), f"the installed system has no /usr/{path}")

    version = machine.ok("kzsetup --version", "kzsetup --version").stdout.strip()
    check(version == f"kzsetup {args.version}", f"kzsetup --version said {version!r}")

    # A setup file from what the package installed, and back again.
    machine.ok("mkdir -p /tmp/payload/docs && cp /usr/share/kzsetup/KZInstaller.dll /tmp/payload/ && "
               "printf 'read me\\n' > /tmp/payload/docs/readme.txt && "
               "kzsetup pack -q --launcher /usr/share/kzsetup/kzlauncher.exe -o /tmp/setup.exe "
               "-C /tmp/payload KZInstaller.dll docs", "pack with the installed launcher")
    listing = machine.ok("kzsetup list /tmp/setup.exe", "list").stdout
    for name in ("KZInstaller.dll", "docs/readme.txt"):
        check(name in listing, f"list does not show {name}:\n{listing}")
    machine.ok("kzsetup test /tmp/setup.exe", "test")
    machine.ok("kzsetup extract -q -d /tmp/out /tmp/setup.exe && "
               "cmp /tmp/out/KZInstaller.dll /usr/share/kzsetup/KZInstaller.dll && "
               "cmp /tmp/out/docs/readme.txt /tmp/payload/docs/readme.txt", "extract")
    machine.ok("test -f /usr/share/man/man1/kzsetup.1*", "the man page")
    machine.ok("bash -c '. /usr/share/bash-completion/completions/kzsetup && complete -p kzsetup'",
               "bash's completion, sourced")

    machine.ok("apt-get remove -y kzsetup", "apt remove")
    left = [path for path in installed.FILES if machine.exists("/usr/" + path)]
    check(left == [], f"files the removed package left behind: {left}")

    if FAILURES:
        print(f"{len(FAILURES)} checks failed")
        return 1
    shutil.rmtree(work, ignore_errors=True)
    print("the .deb installs with apt on a fresh system, works there and removes cleanly")
    return 0


if __name__ == "__main__":
    sys.exit(main())
