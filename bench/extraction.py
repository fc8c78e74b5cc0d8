"""Whole-process extraction of the payload: bsdtar, 7z, unzip and Python's
zipfile from a zip -9 archive, and `kzsetup extract` from our setup file,
each checked against the payload once, then timed round-robin."""

import os
import shutil
import sys

from bench_common import DEVNULL, log, manifest, run, time_round_robin


def extraction_commands(zip_path, setup_path, tool, out):
    py = sys.executable
    cmds = {
        "bsdtar": ["bsdtar", "-xf", zip_path, "-C", out],
        "7z": ["7z", "x", "-y", "-bd", "-o" + out, zip_path],
        "unzip": ["unzip", "-q", "-o", zip_path, "-d", out],
        "python zipfile": [py, "-m", "zipfile", "-e", zip_path, out],
    }
    cmds = {k: v for k, v in cmds.items() if shutil.which(v[0])}
    # Our host tool, from the setup file packed from the same payload (none
    # when the build has no Windows half, hence no launcher to pack behind).
    if setup_path:
        cmds["kzsetup extract"] = [tool, "extract", setup_path, "-d", out]
    return cmds


def whole_process(zip_path, setup_path, tool, work, expect, runs, seed, no_setup_reason):
    out = os.path.join(work, "x")
    cmds = extraction_commands(zip_path, setup_path, tool, out)

    def fresh(_label):
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)

    for label, cmd in cmds.items():
        fresh(label)
        run(cmd, stdout=DEVNULL, stderr=DEVNULL, stdin=DEVNULL)
        got = manifest(out)
        if got != expect:
            raise RuntimeError("%s extracted something else than the payload" % label)
    log("whole-process: %s, %d runs each, round-robin" % (", ".join(cmds), runs))
    res = time_round_robin(cmds, runs, fresh, seed)
    shutil.rmtree(out, ignore_errors=True)
    skipped = [] if "kzsetup extract" in cmds else [
        "kzsetup extract (no setup file: %s)" % no_setup_reason]
    return res, skipped
