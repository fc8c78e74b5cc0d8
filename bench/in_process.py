"""In-process data paths (kz_extract_bench, Google Benchmark): the walk over
the package against the bare loop, inflate alone, memcpy and libdeflate;
the system calls that write (strace), the peak heap (the counting
allocator) and the instructions executed (callgrind) of each writing path."""

import json
import os
import shutil
import subprocess

from bench_common import DEVNULL, log, run


def in_process(bench_exe, payload, workdir, reps, min_time, out_json, only=None):
    cmd = [bench_exe, "--payload=" + payload, "--workdir=" + workdir,
           "--deflate-cache=" + os.path.join(workdir, "deflate-cache"),
           "--benchmark_repetitions=%d" % reps,
           "--benchmark_enable_random_interleaving=true",
           "--benchmark_min_time=%g" % min_time,
           "--benchmark_format=json", "--benchmark_out=" + out_json,
           "--benchmark_out_format=json"]
    if only:
        cmd.append("--benchmark_filter=^(%s)/" % "|".join(only))
    log(" ".join(cmd))
    # The posix backend puts scratch files into $TMPDIR: keep them in the
    # work directory, where the bench looks for leftovers.
    run(cmd, stdout=DEVNULL, env=dict(os.environ, TMPDIR=workdir))
    with open(out_json) as f:
        data = json.load(f)
    med = {}
    fastest = {}
    for b in data["benchmarks"]:
        # "Inflate/real_time" -> "Inflate"; milliseconds, as the bench sets
        name = b["run_name"].split("/")[0]
        if b.get("aggregate_name") == "median":
            med[name] = b["real_time"]
        elif b.get("run_type") == "iteration":
            fastest[name] = min(fastest.get(name, b["real_time"]), b["real_time"])
    return {"median_ms": med, "min_ms": fastest, "context": data["context"], "reps": reps}


def strace_writes(bench_exe, payload, workdir, names):
    """System calls that write, per writing path, counted by strace over one
    run of that path: name -> count (a path whose run fails is left out)."""
    if not shutil.which("strace"):
        return {}
    counts = {}
    for name in names:
        trace = os.path.join(workdir, "strace-%s.txt" % name)
        p = subprocess.run(["strace", "-f", "-qq", "-e", "trace=write,writev,pwrite64,pwritev,pwritev2",
                            "-o", trace, bench_exe, "--payload=" + payload, "--workdir=" + workdir,
           "--deflate-cache=" + os.path.join(workdir, "deflate-cache"),
                            "--run-once=" + name], stdout=DEVNULL, stderr=DEVNULL,
                           env=dict(os.environ, TMPDIR=workdir))
        if p.returncode == 0:
            with open(trace) as f:
                counts[name] = sum(1 for line in f if line.strip())
        os.remove(trace)
    return counts


def heap_peaks(bench_exe, payload, workdir, names):
    """Peak heap bytes in use during one run of each writing path, above what
    was in use before it, from the counting allocator preloaded into the
    bench: name -> bytes (empty when the allocator was not built)."""
    shim = os.path.join(os.path.dirname(bench_exe), "kz_heap_counter.so")
    if not os.path.exists(shim) or not names:
        return {}
    p = subprocess.run([bench_exe, "--payload=" + payload, "--workdir=" + workdir,
                        "--deflate-cache=" + os.path.join(workdir, "deflate-cache"),
                        "--run-once=" + ",".join(names)], stdout=subprocess.PIPE, stderr=DEVNULL,
                       env=dict(os.environ, TMPDIR=workdir, LD_PRELOAD=shim), check=True)
    peaks = {}
    for line in p.stdout.decode().splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[0] == "heap":
            peaks[parts[1]] = int(parts[2])
    return peaks


def instruction_counts(bench_exe, payload, workdir, names):
    """Instructions executed inside each path's function during one run of
    it, counted by callgrind (the rest of the program is not collected):
    name -> count, empty without valgrind. Unlike times, these do not drift
    from run to run."""
    if not shutil.which("valgrind"):
        return {}
    import concurrent.futures

    def count(name):
        out = os.path.join(workdir, "callgrind-%s.out" % name)
        subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
                        "--toggle-collect=*Run%s(*" % name, bench_exe, "--payload=" + payload,
                        "--workdir=" + workdir,
                        "--deflate-cache=" + os.path.join(workdir, "deflate-cache"),
                        "--run-once=" + name], stdout=DEVNULL, stderr=DEVNULL,
                       env=dict(os.environ, TMPDIR=workdir), check=True)
        with open(out) as f:
            total = next(int(line.split()[1]) for line in f if line.startswith("totals:"))
        os.remove(out)
        return total

    log("callgrind: instructions of %s in %s" % (", ".join(names), os.path.basename(bench_exe)))
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(names)) as ex:
        return dict(zip(names, ex.map(count, names)))


WRITING_PATHS = ("InflateCrcWrite", "StagedDataPath", "Walk")


# What the zlib-only copy of the bench runs: the walk and its bare loop.
ZLIB_WALK_PATHS = ("StagedDataPath", "Walk")
