"""What every part of the benchmark suite shares: paths, logging, running
commands, the payload's files and their CRC-32s, the round-robin timer of
whole processes, and where the build's host tool is."""

import os
import random
import statistics
import subprocess
import sys
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
# make_payload and the writer of package records (tests/python), the test
# rig's wine prefix code (tests/e2e).
for _path in (os.path.join(REPO, "tests", "e2e"), os.path.join(REPO, "tests", "python"), HERE):
    if _path not in sys.path:
        sys.path.insert(0, _path)

DEVNULL = subprocess.DEVNULL


def log(msg):
    print("[bench] " + msg, flush=True)


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def first_line(cmd):
    try:
        out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             stdin=DEVNULL, timeout=30).stdout.decode(errors="replace")
    except (OSError, subprocess.TimeoutExpired):
        return "not installed"
    lines = [l.strip() for l in out.splitlines() if l.strip()]
    return lines[0] if lines else "?"


def dpkg_version(pkg):
    try:
        return subprocess.run(["dpkg-query", "-W", "-f=${Version}", pkg], stdout=subprocess.PIPE,
                              stderr=DEVNULL).stdout.decode().strip() or "not installed"
    except OSError:
        return "?"


def payload_files(root):
    out = {}
    for d, _, names in os.walk(root):
        for n in names:
            p = os.path.join(d, n)
            out[os.path.relpath(p, root).replace(os.sep, "/")] = p
    return dict(sorted(out.items()))


def file_crc(path):
    crc = 0
    with open(path, "rb") as f:
        while True:
            b = f.read(1 << 20)
            if not b:
                return crc
            crc = zlib.crc32(b, crc)


def manifest(root):
    """name -> (size, crc32) of every file below root."""
    return {n: (os.path.getsize(p), file_crc(p)) for n, p in payload_files(root).items()}


def time_round_robin(cmds, runs, prepare, seed, env=None):
    """cmds: label -> argv. prepare(label) runs untimed before each run."""
    times = {k: [] for k in cmds}
    rng = random.Random(seed)
    labels = list(cmds)
    for _ in range(runs):
        rng.shuffle(labels)
        for label in labels:
            prepare(label)
            t0 = time.perf_counter()
            p = subprocess.run(cmds[label], stdout=DEVNULL, stderr=DEVNULL, stdin=DEVNULL, env=env)
            t1 = time.perf_counter()
            if p.returncode != 0:
                raise RuntimeError("%s exited %d" % (label, p.returncode))
            times[label].append((t1 - t0) * 1000.0)
    return {k: {"median_ms": statistics.median(v), "min_ms": min(v), "max_ms": max(v),
                "runs": len(v)} for k, v in times.items()}


def tool_parser():
    """The options of the scripts that run the host tool on trees of their
    own: the tool, the launcher and module it packs with, and a work
    directory."""
    import argparse
    parser = argparse.ArgumentParser()
    for option in ("--kzsetup", "--launcher", "--module", "--work"):
        parser.add_argument(option, required=True)
    return parser


def find_tool(build):
    for cand in (os.path.join(build, "tools", "kzsetup", "kzsetup"),
                 os.path.join(build, "tools", "kzsetup"), os.path.join(build, "kzsetup")):
        if os.path.isfile(cand) and os.access(cand, os.X_OK):
            return cand
    return None
