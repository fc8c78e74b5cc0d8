#!/usr/bin/env python3
"""kz_add_setup_file()'s identity keywords from a consumer's side: this build
installed into a scratch prefix, a small project built against it that
packs one setup file from keywords and one from an identity file, each read
back with python3-pefile; a changed icon repacks.

    identity_function_test.py --build-dir BUILD --cmake CMAKE --work-dir DIR

Run by a Python that has pefile (Debian's python3-pefile).
"""

import argparse
import os
import shutil
import subprocess
import sys
import time

import pefile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tool"))
from checks import FAILURES, check  # noqa: E402
import setup_format as layout  # noqa: E402
from icons import ICON_IMAGES, ico  # noqa: E402
from test_identity import resources_of  # noqa: E402

PROJECT = """cmake_minimum_required(VERSION 3.20)
project(branded NONE)
find_package(KZSetup CONFIG REQUIRED)
set(_module "${KZSETUP_LAUNCHER}/../KZInstaller.dll")
kz_add_setup_file(keywords OUTPUT keywords-setup.exe MODULE "${_module}"
  ICON app.ico PRODUCT_NAME "-Example App" COMPANY "Example Ltd" PRODUCT_VERSION 3.0.0.1
  VERSION_STRINGS "InternalName=ex" "Comments=two words" VERSION_LANGUAGE de
  EXECUTION_LEVEL highestAvailable NOTICE_CAPTIONS "Setup" "de=Einrichtung"
  NOTICE_TEXTS "Incomplete.")
kz_add_setup_file(from_file OUTPUT file-setup.exe MODULE "${_module}" IDENTITY identity.ini)
"""

IDENTITY = """# the same identity as the keywords give
icon = app.ico
product-name = -Example App
company = Example Ltd
product-version = 3.0.0.1
version-string = InternalName=ex
version-string = Comments=two words
version-language = de
execution-level = highestAvailable
notice-caption = Setup
notice-caption = de=Einrichtung
notice-text = Incomplete.
"""


def run(argv, cwd=None):
    p = subprocess.run(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
    return p.returncode, p.stdout.decode("utf-8", "replace")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--work-dir", required=True)
    args = parser.parse_args()
    work = os.path.abspath(args.work_dir)
    shutil.rmtree(work, ignore_errors=True)
    prefix, source, build = (os.path.join(work, d) for d in ("prefix", "source", "build"))
    os.makedirs(source)
    status, out = run([args.cmake, "--install", args.build_dir, "--prefix", prefix])
    if not check(status == 0, "cmake --install failed:\n" + out):
        return 1
    with open(os.path.join(source, "CMakeLists.txt"), "w") as f:
        f.write(PROJECT)
    with open(os.path.join(source, "identity.ini"), "w") as f:
        f.write(IDENTITY)
    with open(os.path.join(source, "app.ico"), "wb") as f:
        f.write(ico(ICON_IMAGES))
    status, out = run([args.cmake, "-S", source, "-B", build, "-G", "Ninja", "-DCMAKE_PREFIX_PATH=" + prefix])
    check(status == 0, "configure failed:\n" + out)
    status, out = run([args.cmake, "--build", build])
    check(status == 0, "build failed:\n" + out)

    def presented(name):
        with open(os.path.join(build, name), "rb") as f:
            data = f.read()
        pe = pefile.PE(data=data[:layout.image_end(data)])
        tables = [st for fi in pe.FileInfo[0] if fi.Key == b"StringFileInfo" for st in fi.StringTable]
        strings = {k.decode(): v.decode() for t in tables for k, v in t.entries.items()}
        return data, [t.LangID for t in tables], strings, resources_of(pe)

    keywords, languages, strings, found = presented("keywords-setup.exe")
    check(languages == [b"040704b0"], "keywords: string tables %r" % languages)
    check(strings == {"ProductName": "-Example App", "CompanyName": "Example Ltd", "ProductVersion": "3.0.0.1",
                      "InternalName": "ex", "Comments": "two words"}, "keywords: version strings %r" % strings)
    manifest = [v for k, v in found.items() if k[0] == 24]
    check(len(manifest) == 1 and b'level="highestAvailable"' in manifest[0], "keywords: manifest level")
    icons = sorted(v for k, v in found.items() if k[0] == 3)
    check(icons == sorted(d for *_, d in ICON_IMAGES), "keywords: the icon's images")
    check(sorted(k[2] for k in found if k[0] == 6) == [0x0407, 0x0409], "keywords: notice languages")
    from_file = presented("file-setup.exe")[0]
    check(from_file == keywords, "the identity file does not give what the keywords give")

    # A changed icon is a dependency of the pack step.
    before = os.stat(os.path.join(build, "keywords-setup.exe")).st_mtime_ns
    time.sleep(1.1)
    with open(os.path.join(source, "app.ico"), "wb") as f:
        f.write(ico(ICON_IMAGES[:2]))
    status, out = run([args.cmake, "--build", build])
    check(status == 0 and os.stat(os.path.join(build, "keywords-setup.exe")).st_mtime_ns != before,
          "a changed icon did not repack:\n" + out)
    icons = sorted(v for k, v in presented("keywords-setup.exe")[3].items() if k[0] == 3)
    check(icons == sorted(d for *_, d in ICON_IMAGES[:2]), "the repacked file has the old icon")

    if FAILURES:
        print("%d check(s) failed" % len(FAILURES), file=sys.stderr)
        return 1
    shutil.rmtree(work, ignore_errors=True)
    print("kz_add_setup_file identity keywords: every case holds")
    return 0


if __name__ == "__main__":
    sys.exit(main())
