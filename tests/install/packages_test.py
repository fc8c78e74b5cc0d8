#!/usr/bin/env python3
"""The packages cpack writes from this build, looked at without installing
them: the .deb is named kzsetup_<version>_<arch>.deb, depends on the
shared libraries the tool links, holds the installation below /usr, and the
tool unpacked from it runs and tells its version; the .tar.gz holds the
same tree with no prefix in it."""

import argparse
import os
import shutil
import subprocess
import sys
import tarfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "python"))
import installed  # noqa: E402
from checks import FAILURES, check  # noqa: E402

# The libraries kzsetup links dynamically, by their Debian package.
DEPENDS_ON = ["libc6", "libstdc++6", "zlib1g", "libdeflate0", "libssl3"]


def output(argv):
    p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    check(p.returncode == 0, f"{' '.join(argv)} failed:\n{p.stdout}")
    return p.stdout


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--cpack", required=True)
    parser.add_argument("--work-dir", required=True, help="scratch directory, made anew")
    parser.add_argument("--version", required=True)
    args = parser.parse_args()
    work = os.path.abspath(args.work_dir)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)

    output([args.cpack, "--config", os.path.join(args.build_dir, "CPackConfig.cmake"), "-B", work])
    debs = [f for f in os.listdir(work) if f.endswith(".deb")]
    tars = [f for f in os.listdir(work) if f.endswith(".tar.gz")]
    arch = output(["dpkg", "--print-architecture"]).strip()
    check(debs == [f"kzsetup_{args.version}_{arch}.deb"], f"the .deb files written: {debs}")
    check(len(tars) == 1, f"the .tar.gz files written: {tars}")
    if FAILURES:
        return 1
    deb = os.path.join(work, debs[0])

    fields = {k: output(["dpkg-deb", "-f", deb, k]).strip() for k in ("Package", "Version", "Depends")}
    check(fields["Package"] == "kzsetup" and fields["Version"] == args.version, f"the .deb's fields: {fields}")
    depends = [d.split()[0] for d in fields["Depends"].split(",") if d.strip()]
    for package in DEPENDS_ON:
        check(package in depends, f"the .deb does not depend on {package}: Depends: {fields['Depends']}")

    listed = set()
    for line in output(["dpkg-deb", "-c", deb]).splitlines():
        name = line.split()[-1]
        if not name.endswith("/"):
            listed.add(name)
    for path in installed.FILES:
        check("./usr/" + path in listed, f"the .deb does not hold /usr/{path}")
    check(all(n.startswith("./usr/") for n in listed), f"the .deb holds files outside /usr: {sorted(listed)}")

    unpacked = os.path.join(work, "deb-tree")
    output(["dpkg-deb", "-x", deb, unpacked])
    version = output([os.path.join(unpacked, "usr", "bin", "kzsetup"), "--version"]).strip()
    check(version == f"kzsetup {args.version}", f"the .deb's kzsetup --version said {version!r}")

    with tarfile.open(os.path.join(work, tars[0])) as tar:
        in_tar = {os.path.normpath(m.name) for m in tar.getmembers() if m.isfile()}
    check(in_tar == {os.path.normpath(n[len("./usr/"):]) for n in listed},
          f"the .tar.gz and the .deb differ: {sorted(in_tar ^ {n[len('./usr/'):] for n in listed})}")

    if FAILURES:
        print(f"{len(FAILURES)} checks failed")
        return 1
    shutil.rmtree(work, ignore_errors=True)
    print("the .deb and the .tar.gz hold the installation")
    return 0


if __name__ == "__main__":
    sys.exit(main())
