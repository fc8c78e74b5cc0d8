#!/usr/bin/env python3
"""The .deb that cpack writes from this build, judged by lintian: no error
and no warning, other than those the package waives in its overrides
file (packaging/lintian-overrides, installed as
/usr/share/lintian/overrides/kzsetup). Each waiver there follows a comment
that gives its reason, and each must still match a tag lintian reports:
a waiver that no longer matches is stale and fails the test too.

    lintian_test.py --build-dir BUILD --cpack CPACK --lintian LINTIAN
                    --overrides packaging/lintian-overrides --work-dir DIR
"""

import argparse
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))
from checks import check, conclude  # noqa: E402

# Lintian's tags about the overrides themselves.
OVERRIDE_TAGS = ("unused-override", "mismatched-override", "malformed-override")


def waivers(path):
    """[(waiver line, the comment before it)] of a lintian overrides file."""
    out, comment = [], []
    with open(path, encoding="utf-8") as f:
        for line in f.read().splitlines():
            if line.startswith("#"):
                comment.append(line.lstrip("# "))
            elif line.strip():
                out.append((line.strip(), " ".join(c for c in comment if c)))
            else:
                comment = []
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    for name in ("build-dir", "cpack", "lintian", "overrides", "work-dir"):
        parser.add_argument("--" + name, required=True)
    a = parser.parse_args()
    work = os.path.abspath(a.work_dir)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)

    p = subprocess.run([a.cpack, "--config", os.path.join(a.build_dir, "CPackConfig.cmake"), "-G", "DEB",
                        "-B", work], capture_output=True, text=True)
    debs = [f for f in os.listdir(work) if f.endswith(".deb")]
    if not check(p.returncode == 0 and len(debs) == 1, "cpack -G DEB: %s%s" % (p.stdout, p.stderr)):
        return 1
    deb = os.path.join(work, debs[0])

    for line, reason in waivers(a.overrides):
        check(reason != "", "the waiver %r gives no reason" % line)

    # -I shows the informational tags, among them those about overrides;
    # --show-overrides lists each waived tag as O: (and then counts it for
    # the exit status, so the status is taken from a run without it).
    p = subprocess.run([a.lintian, "-I", "--show-overrides", deb], capture_output=True, text=True)
    report = [line for line in (p.stdout + p.stderr).splitlines()
              if line[:2] in ("E:", "W:", "I:", "O:")]
    print("\n".join(report))
    failing = [line for line in report if line[:2] in ("E:", "W:")]
    check(failing == [], "lintian reports errors or warnings that are not waived:\n%s" % "\n".join(failing))
    stale = [line for line in report if any(" %s " % tag in line + " " for tag in OVERRIDE_TAGS)]
    check(stale == [], "waivers that match nothing:\n%s" % "\n".join(stale))
    waived = [line for line in report if line.startswith("O:")]
    for line, _ in waivers(a.overrides):
        check(any(w.endswith(line) for w in waived), "the waiver %r is not what lintian waived: %s" % (line, waived))
    p = subprocess.run([a.lintian, "--fail-on", "error,warning", deb], capture_output=True, text=True)
    check(p.returncode == 0, "lintian --fail-on error,warning: exit %d:\n%s" % (p.returncode, p.stdout + p.stderr))

    return conclude("lintian: no errors and no warnings but the waived", work)


if __name__ == "__main__":
    sys.exit(main())
