#!/usr/bin/env python3
"""Writes a deterministic benchmark payload and prints how well it deflates.

Profiles (sizes in bytes):
  typical  five files, 58.6 MB: a binary-like file that deflates about 2.6x
           with zlib -9, an incompressible file, JSON text, a module-like file
           and a small config.
  large    one binary-like entry of 300 MB.
  gigabyte the typical kinds at 1.2 GB, most of it incompressible, so that
           its setup file is about 1 GB; every entry below the 512 MiB the
           launcher stages.
  smoke    the typical shape at about 1/20 scale, one entry still above 1 MiB;
           for quick build checks, not for figures.

The same seed gives the same bytes on every machine (Python's Mersenne
Twister, seeded per file). Usage:

  make_payload.py --profile typical -o DIR [--module-dll FILE] [--seed N]

--module-dll puts a real DLL at the start of the module-like file (the rest
of its size is filled with binary-like bytes behind the image), so that the
same payload can be handed to an installer under wine.
"""

import argparse
import json
import os
import random
import sys
import zlib

import binary_model

# Binary-like bytes are cut from a pool of synthetic modules (see
# binary_model.py). Pieces longer than deflate's window are taken from
# random places of the pool, so a large file costs no more to make than the
# pool and deflates like it. A file no larger than the pool is made whole.
POOL_SIZE = 4 << 20
PIECE_MIN = 96 << 10
PIECE_MAX = 640 << 10


def binary_like(seed, size, pool_cache={}):
    if size <= POOL_SIZE:
        return binary_model.binary_pool(seed, size)
    if seed not in pool_cache:
        pool_cache[seed] = binary_model.binary_pool(seed, POOL_SIZE)
    pool = pool_cache[seed]
    rng = random.Random(seed * 7919 + size)
    parts = []
    left = size
    while left > 0:
        n = min(left, rng.randint(PIECE_MIN, PIECE_MAX))
        at = rng.randrange(0, len(pool) - n + 1) if n < len(pool) else 0
        parts.append(pool[at:at + n])
        left -= n
    return b"".join(parts)


WORDS = ("alpha beta gamma delta kappa omega install update runtime module "
         "package archive resource locale server client window config asset "
         "texture sound shader profile network cache index record value").split()


# Catalog records: names partly from the word list, partly made up from
# syllables; paths under a few top directories that end in the entry's name;
# sizes spread over orders of magnitude; optional fields, so that records
# differ in shape as entries of a real catalog do.
SYLLABLES = ("ka ro mi tan vel or is an el dor fen lo qu ar ix ne sa tur bel cor dan eth "
             "gal hen").split()
LICENSES = ("MIT", "BSD-3-Clause", "Apache-2.0", "LGPL-2.1-or-later", "Proprietary", "Zlib",
            "MPL-2.0")
EXTENSIONS = (".dll", ".dll", ".exe", ".dat", ".pak", ".json", ".png", ".ogg", ".txt", ".xml",
              ".cfg")
TOP_DIRS = ("bin", "lib", "data", "res", "plugins", "locale", "share", "assets", "docs")
PROSE = WORDS + ["the", "for", "and", "with", "of"]


def catalog_word(rng):
    if rng.random() < 0.6:
        return rng.choice(WORDS)
    return "".join(rng.choice(SYLLABLES) for _ in range(rng.randint(2, 4)))


def catalog_record(rng, i):
    name = "-".join(catalog_word(rng) for _ in range(rng.randint(1, 3)))
    version = "%d.%d.%d" % (rng.randint(0, 9), rng.randint(0, 40), rng.randint(0, 999))
    if rng.random() < 0.15:
        version += "-%s.%d" % (rng.choice(("alpha", "beta", "rc")), rng.randint(1, 5))
    dirs = [rng.choice(TOP_DIRS)] + [catalog_word(rng) for _ in range(rng.randint(0, 2))]
    rec = {
        "id": i,
        "name": name,
        "version": version,
        "path": "/".join(dirs + [name + rng.choice(EXTENSIONS)]),
        "size": int(2 ** rng.uniform(6, 28)),
        "sha1": "%040x" % rng.getrandbits(160) if rng.random() < 0.5 else None,
        "modified": "20%02d-%02d-%02dT%02d:%02d:%02dZ" % (
            rng.randint(15, 24), rng.randint(1, 12), rng.randint(1, 28),
            rng.randint(0, 23), rng.randint(0, 59), rng.randint(0, 59)),
        "enabled": rng.random() < 0.7,
        "tags": [rng.choice(WORDS) for _ in range(rng.randint(0, 4))],
        "weight": round(rng.random() * 100, 3),
    }
    if rng.random() < 0.4:
        rec["license"] = rng.choice(LICENSES)
    if rng.random() < 0.3:
        rec["depends"] = [{"name": "-".join(catalog_word(rng) for _ in range(rng.randint(1, 2))),
                           "version": ">=%d.%d" % (rng.randint(0, 9), rng.randint(0, 20))}
                          for _ in range(rng.randint(1, 3))]
    if rng.random() < 0.5:
        rec["description"] = " ".join(rng.choice(PROSE)
                                      for _ in range(rng.randint(3, 12))).capitalize()
    return rec


def json_text(seed, size):
    """JSON array of catalog records, cut to exactly size bytes and closed
    as valid JSON."""
    rng = random.Random(seed)
    chunks = ["[\n"]
    total = 2
    i = 0
    while total < size:
        s = ("" if i == 0 else ",\n") + json.dumps(catalog_record(rng, i), separators=(", ", ": "))
        chunks.append(s)
        total += len(s)
        i += 1
    text = "".join(chunks)
    # Keep whole records that fit, then pad with blanks before the closing
    # bracket so the size is exact.
    cut = text.rfind("\n", 0, size - 3)
    body = text[:cut]
    if body.endswith(","):
        body = body[:-1]
    return (body + "\n" + " " * (size - len(body) - 3) + "]\n").encode()


def config_text(seed):
    rng = random.Random(seed)
    lines = ["; bench installer settings", "[setup]"]
    for k in ("product", "channel", "language", "target", "mode"):
        lines.append("%s=%s" % (k, rng.choice(WORDS)))
    lines.append("[components]")
    for w in WORDS[:12]:
        lines.append("%s=%d" % (w, rng.randint(0, 1)))
    return ("\r\n".join(lines) + "\r\n").encode()


def module_like(seed, size, dll_path):
    head = b""
    if dll_path:
        with open(dll_path, "rb") as f:
            head = f.read()
        if len(head) > size:
            sys.exit("make_payload: %s is larger than %d bytes" % (dll_path, size))
    return head + binary_like(seed, size - len(head))


# name -> (kind, size); the module is the installer module by name.
PROFILES = {
    "typical": [
        ("data.bin", "binary", 26_400_000),
        ("res/media.pak", "random", 21_300_000),
        ("catalog.json", "json", 10_000_000),
        ("KZInstaller.dll", "module", 900_000),
        ("setup.ini", "config", 0),
    ],
    "large": [
        ("large.bin", "binary", 300_000_000),
    ],
    "gigabyte": [
        ("data.bin", "binary", 250_000_000),
        ("res/media.pak", "random", 480_000_000),
        ("res/video.pak", "random", 420_000_000),
        ("catalog.json", "json", 50_000_000),
        ("KZInstaller.dll", "module", 900_000),
        ("setup.ini", "config", 0),
    ],
    "smoke": [
        ("data.bin", "binary", 1_320_000),
        ("res/media.pak", "random", 1_065_000),
        ("catalog.json", "json", 500_000),
        ("KZInstaller.dll", "module", 45_000),
        ("setup.ini", "config", 0),
    ],
}


def make(kind, seed, size, dll_path):
    if kind == "binary":
        return binary_like(seed, size)
    if kind == "random":
        # randbytes takes fewer than 2^31 bits a call: larger files in pieces.
        r = random.Random(seed)
        piece = 1 << 27
        return b"".join(r.randbytes(min(piece, size - at)) for at in range(0, size, piece))
    if kind == "json":
        return json_text(seed, size)
    if kind == "module":
        return module_like(seed, size, dll_path)
    if kind == "config":
        return config_text(seed)
    raise ValueError(kind)


def raw_deflate(data, level=9):
    c = zlib.compressobj(level, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--profile", choices=sorted(PROFILES), default="typical")
    ap.add_argument("-o", "--output", required=True, help="directory to write (created)")
    ap.add_argument("--seed", type=int, default=20240501)
    ap.add_argument("--module-dll", help="a DLL to put at the start of the module-like file")
    ap.add_argument("--quiet", action="store_true", help="print nothing but errors")
    args = ap.parse_args()

    rows = []
    for index, (name, kind, size) in enumerate(PROFILES[args.profile]):
        data = make(kind, args.seed + 1000 * index, size, args.module_dll)
        path = os.path.join(args.output, *name.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        # zlib -9 is slow on code-like bytes: only for the printed table.
        deflated = 0 if args.quiet else len(raw_deflate(data))
        rows.append((name, kind, len(data), deflated))

    if args.quiet:
        return
    total = sum(r[2] for r in rows)
    total_z = sum(r[3] for r in rows)
    # A package stores an entry whose deflated form is not shorter.
    total_p = sum(min(r[2], r[3]) for r in rows)
    print("%-18s %-7s %12s %12s %7s" % ("file", "kind", "bytes", "zlib -9", "ratio"))
    for name, kind, size, deflated in rows:
        note = "  (stored in a package)" if deflated >= size else ""
        print("%-18s %-7s %12d %12d %7.3f%s" % (name, kind, size, deflated,
                                                size / max(deflated, 1), note))
    print("%-18s %-7s %12d %12d %7.3f" % ("total", "", total, total_z, total / max(total_z, 1)))
    print("%-18s %-7s %12d %12d %7.3f" % ("package data", "", total, total_p,
                                          total / max(total_p, 1)))


if __name__ == "__main__":
    main()
