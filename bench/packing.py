"""Sizes of the payload's compressed forms (zlib -9 streams, the package's
data, zip -9, 7z, zopfli, our setup file), and the times and sizes of
`kzsetup pack`, `kzsetup pack --best` and `zip -9` packing the payload."""

import json
import os
import shutil
import subprocess

from bench_common import DEVNULL, log, run, time_round_robin
import make_payload  # noqa: E402  (bench/, on the path through bench_common)


def zopfli_size(path):
    p = subprocess.run(["zopfli", "--deflate", "-c", path], stdout=subprocess.PIPE, check=True)
    return len(p.stdout)


def sizes(payload, files, work, zip_path, z7_path, setup_path, with_zopfli):
    res = {"files": {}}
    total = total_z = total_pkg = 0
    for name, path in files.items():
        data = open(path, "rb").read()
        z = len(make_payload.raw_deflate(data))
        res["files"][name] = {"bytes": len(data), "zlib9": z}
        total += len(data)
        total_z += z
        total_pkg += min(z, len(data))
    res["payload_bytes"] = total
    res["zlib9_streams"] = total_z
    res["package_data"] = total_pkg
    if os.path.exists(zip_path):
        os.remove(zip_path)
    run(["zip", "-9", "-r", "-q", "-X", "-D", zip_path] + list(files), cwd=payload)
    res["zip9"] = os.path.getsize(zip_path)
    if shutil.which("7z"):
        if os.path.exists(z7_path):
            os.remove(z7_path)
        run(["7z", "a", "-tzip", "-mx=9", "-bd", z7_path] + list(files), cwd=payload,
            stdout=DEVNULL)
        res["7z_tzip_mx9"] = os.path.getsize(z7_path)
    if with_zopfli and shutil.which("zopfli"):
        # Only where deflate gains: the incompressible file is stored anyway.
        import concurrent.futures
        todo = {n: p for n, p in files.items()
                if res["files"][n]["zlib9"] < res["files"][n]["bytes"]}
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(todo) or 1) as ex:
            got = dict(zip(todo, ex.map(zopfli_size, todo.values())))
        for n, s in got.items():
            res["files"][n]["zopfli"] = s
        res["zopfli_package_data"] = sum(
            res["files"][n].get("zopfli", min(v["zlib9"], v["bytes"]))
            for n, v in res["files"].items())
    if setup_path and os.path.exists(setup_path):
        res["setup_file"] = os.path.getsize(setup_path)
    return res


def packing(tool, launcher, payload, files, work, runs, seed):
    """Times and sizes of our tool's two packing modes against zip -9, each
    run writing a fresh file: label -> timing, plus sizes and the entries'
    compressed bytes as the tool lists them."""
    outs = {"kzsetup pack": os.path.join(work, "pack-default.exe"),
            "kzsetup pack --best": os.path.join(work, "pack-best.exe"),
            "zip -9 -r": os.path.join(work, "pack-zip9.zip")}
    pack = [tool, "pack", "-q", "--launcher", launcher, "-C", payload]
    cmds = {"kzsetup pack": pack + ["-o", outs["kzsetup pack"], "--"] + list(files),
            "kzsetup pack --best": pack + ["--best", "-o", outs["kzsetup pack --best"], "--"] + list(files),
            # zip takes paths relative to the payload: run it from there.
            "zip -9 -r": ["sh", "-c", 'cd "$1" && shift && exec zip -9 -r -q -X -D "$@"', "zip",
                          payload, outs["zip -9 -r"]] + list(files)}

    def fresh(label):
        if os.path.exists(outs[label]):
            os.remove(outs[label])

    log("packing: %s, %d runs each, round-robin" % (", ".join(cmds), runs))
    res = time_round_robin(cmds, runs, fresh, seed)
    for label, path in outs.items():
        res[label]["bytes"] = os.path.getsize(path)
        if label.startswith("kzsetup"):
            listing = json.loads(subprocess.run([tool, "list", "--json", path], stdout=subprocess.PIPE,
                                                check=True).stdout)
            res[label]["entry_bytes"] = sum(e["compressed_size"] for e in listing["entries"])
            res[label]["launcher_bytes"] = listing["package_offset"]
        os.remove(path)
    return res
