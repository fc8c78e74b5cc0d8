"""The report of a run: the machine and tool versions, results.md (tables
and ratios), the plot, and the results block of docs/performance.md."""

import datetime
import os
import platform
import shutil
import zlib

from bench_common import REPO, dpkg_version, first_line, log


def machine_info(zlib_version):
    cpu = "?"
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return {
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "nproc": os.cpu_count(),
        "cpu": cpu,
        "kernel": platform.release(),
        "zlib": zlib_version or zlib.ZLIB_RUNTIME_VERSION,
        "gcc": first_line(["gcc", "--version"]),
        "mingw gcc": first_line(["i686-w64-mingw32-gcc", "--version"]),
        "wine": first_line(["wine", "--version"]),
        "makensis": first_line(["makensis", "-VERSION"]),
        "bsdtar": first_line(["bsdtar", "--version"]),
        "7z": dpkg_version("7zip") if dpkg_version("7zip") != "not installed" else dpkg_version("p7zip-full"),
        "unzip": dpkg_version("unzip"),
        "zip": dpkg_version("zip"),
        "zopfli": dpkg_version("zopfli"),
        "python": platform.python_version(),
        "google benchmark": dpkg_version("libbenchmark-dev"),
    }


IN_PROCESS_ORDER = ["Inflate", "InflateCrcWrite", "StagedDataPath", "Walk", "Memcpy",
                    "InflateLibdeflate"]


IN_PROCESS_LABEL = {
    "Inflate": "inflate alone",
    "InflateCrcWrite": "inflate + CRC-32 + one write() per file",
    "StagedDataPath": "launcher data path, bare loop (body CRC, scratch staging > 1 MiB)",
    "Walk": "our walk (VerifyPackageAt + package::ExtractPackage)",
    "Memcpy": "memcpy of the output",
    "InflateLibdeflate": "libdeflate whole-buffer decoder alone (comparison only)",
}


WINE_LABEL = {"nsis empty": "empty NSIS installer (wine's start cost)",
              "bare data path": "bare Win32 loop: the launcher's data path and removal, no module",
              "bare, heap staging": "the same bare loop with every entry staged in heap memory",
              "nsis job": "NSIS installer: extract to $PLUGINSDIR, call DLL, clean up",
              "zlib launcher": "our setup file, zlib alone: extract, call module, clean up",
              "fast launcher": "our setup file, faster decoder: extract, call module, clean up"}


def fmt_ms(v):
    return "%.1f" % v if v < 100 else "%.0f" % v


def markdown(results):
    out = []
    m = results["machine"]
    out.append("Run of %s on %d cores (%s), kernel %s." % (m["date"], m["nproc"], m["cpu"], m["kernel"]))
    out.append("")
    versions = ["zlib %s" % m["zlib"], m["gcc"], m["mingw gcc"], m["wine"], "makensis " + m["makensis"],
                m["bsdtar"], "7-Zip (Debian) " + m["7z"], "unzip " + m["unzip"], "zip " + m["zip"],
                "zopfli " + m["zopfli"], "Python " + m["python"],
                "Google Benchmark " + m["google benchmark"]]
    out.append("Versions: " + "; ".join(versions) + ".")
    out.append("")
    out.append("Command: `%s`" % results["command"])
    out.append("")
    for prof, ip in results["in_process"].items():
        med = ip["median_ms"]
        base = med.get("StagedDataPath")
        out.append("**In process, %s profile** (%s; medians of %d interleaved repetitions, ms):" % (
            prof, results["payload_desc"][prof], ip["reps"]))
        out.append("")
        writes = ip.get("writes", {})
        heap = ip.get("heap", {})
        extra_h = ((" write calls (strace) for %d files |" % ip["files"]) if writes else "") + \
            (" peak heap in the path, bytes |" if heap else "")
        ncols = 4 + bool(writes) + bool(heap)
        out.append("| data path | median ms | ÷ inflate alone | ÷ bare launcher data path |" + extra_h)
        out.append("|---|" + "---:|" * (ncols - 1))
        for k in IN_PROCESS_ORDER:
            if k in med:
                out.append("| %s | %s | %.2f | %s |" % (
                    IN_PROCESS_LABEL[k], fmt_ms(med[k]), med[k] / med["Inflate"],
                    "%.3f" % (med[k] / base) if base else "–") +
                    (" %s |" % writes.get(k, "") if writes else "") +
                    (" %s |" % ("{:,}".format(heap[k]) if k in heap else "") if heap else ""))
        out.append("")
        zo = ip.get("zlib_only")
        if zo and "Walk" in zo["median_ms"] and "StagedDataPath" in zo["median_ms"]:
            zm, zf = zo["median_ms"], zo["min_ms"]
            out.append("The same walk with the core built with zlib alone (a second copy of the bench), "
                       "against the bare loop in that copy's own run of %d interleaved repetitions: "
                       "medians %s ms ÷ %s ms = **%.3f**; fastest repetitions %s ms ÷ %s ms = **%.3f**." % (
                           zo["reps"], fmt_ms(zm["Walk"]), fmt_ms(zm["StagedDataPath"]),
                           zm["Walk"] / zm["StagedDataPath"], fmt_ms(zf["Walk"]),
                           fmt_ms(zf["StagedDataPath"]), zf["Walk"] / zf["StagedDataPath"]))
            zi = zo.get("instructions", {})
            if "Walk" in zi and "StagedDataPath" in zi:
                out[-1] += (" Instructions executed in one run of each (callgrind): {:,} ÷ {:,} = "
                            "**{:.4f}**.".format(zi["Walk"], zi["StagedDataPath"],
                                                 zi["Walk"] / zi["StagedDataPath"]))
            out.append("")
    s = results["sizes"]
    prof = results["profile"]
    out.append("**Sizes, %s profile** (bytes):" % prof)
    out.append("")
    out.append("| form | bytes | ÷ zip -9 |")
    out.append("|---|---:|---:|")
    rows = [("payload", s["payload_bytes"]), ("zlib -9 raw streams, every file", s["zlib9_streams"]),
            ("package data (zlib -9, incompressible entry stored)", s["package_data"]),
            ("zip -9", s.get("zip9")), ("7z -tzip -mx=9", s.get("7z_tzip_mx9")),
            ("package data with zopfli streams", s.get("zopfli_package_data")),
            ("our setup file (kzsetup pack, launcher included)", s.get("setup_file"))]
    for label, v in rows:
        if v:
            out.append("| %s | %d | %.4f |" % (label, v, v / s["zip9"]))
    out.append("")
    zf = [(n, v) for n, v in s["files"].items() if "zopfli" in v]
    if zf:
        out.append("zopfli against zlib -9 per compressible file: " + "; ".join(
            "%s %d vs %d (%.1f %% smaller)" % (n, v["zopfli"], v["zlib9"],
                                              100.0 * (1 - v["zopfli"] / v["zlib9"])) for n, v in zf) + ".")
        out.append("")
    pk = results.get("packing")
    if pk:
        z = pk["zip -9 -r"]
        out.append("**Packing the %s payload** (medians of %d round-robin runs; setup files include the "
                   "launcher, %d bytes):" % (prof, results["params"]["pack_runs"],
                                            pk["kzsetup pack"]["launcher_bytes"]))
        out.append("")
        out.append("| packer | median s | ÷ zip -9 time | bytes | ÷ zip -9 size |")
        out.append("|---|---:|---:|---:|---:|")
        for k, v in pk.items():
            out.append("| %s | %.2f | %.3f | %d | %.4f |" % (k, v["median_ms"] / 1000.0,
                                                           v["median_ms"] / z["median_ms"], v["bytes"],
                                                           v["bytes"] / z["bytes"]))
        out.append("")
        d = pk["kzsetup pack"]
        out.append("Default packing is %.1f× as fast as `zip -9`; its entries' compressed bytes "
                   "(`kzsetup list --json`) are %d, %.4f of the zlib -9 raw streams (%d, the "
                   "incompressible entry stored)." % (z["median_ms"] / d["median_ms"], d["entry_bytes"],
                                                       d["entry_bytes"] / s["package_data"],
                                                       s["package_data"]))
        out.append("")
    wp = results["whole_process"]
    if wp["runs"]:
        # Ratios against our tool; without a setup file to extract from,
        # against the fastest peer.
        ref_name = "kzsetup extract"
        if ref_name not in wp["runs"]:
            ref_name = min(wp["runs"], key=lambda k: wp["runs"][k]["median_ms"])
        ref = wp["runs"][ref_name]["median_ms"]
        out.append("**Whole process, extraction of the %s payload** (medians of %d round-robin runs):" %
                   (prof, results["params"]["runs"]))
        out.append("")
        out.append("| tool | median ms | min–max ms | ÷ %s |" % ref_name)
        out.append("|---|---:|---:|---:|")
        for k, v in sorted(wp["runs"].items(), key=lambda kv: kv[1]["median_ms"]):
            out.append("| %s | %s | %s–%s | %.2f |" % (k, fmt_ms(v["median_ms"]), fmt_ms(v["min_ms"]),
                                                     fmt_ms(v["max_ms"]), v["median_ms"] / ref))
        out.append("")
    for sk in wp["skipped"]:
        out.append("Not measured: %s." % sk)
        out.append("")
    w = results["wine"]
    if w.get("runs"):
        ref = w["runs"].get("nsis job", {}).get("median_ms")
        out.append("**Under wine, whole runs, %s payload** (one prefix, `wineserver -p` running; "
                   "medians of %d round-robin runs):" % (prof, results["params"]["wine_runs"]))
        out.append("")
        out.append("| program | median ms | min–max ms | ÷ NSIS job |")
        out.append("|---|---:|---:|---:|")
        for k, v in w["runs"].items():
            out.append("| %s | %s | %s–%s | %s |" % (WINE_LABEL.get(k, k), fmt_ms(v["median_ms"]),
                                                    fmt_ms(v["min_ms"]), fmt_ms(v["max_ms"]),
                                                    "%.2f" % (v["median_ms"] / ref) if ref else "–"))
        out.append("")
        out.append("NSIS stubs: empty installer %d bytes, installer with the payload %d bytes." % (
            w["nsis_empty_bytes"], w["nsis_job_bytes"]))
        out.append("")
    for sk in w.get("skipped", []):
        out.append("Not measured: %s." % sk)
        out.append("")
    return "\n".join(out) + "\n"


def plot(results, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        log("matplotlib missing: no plot")
        return False
    panels = []
    for prof, ip in results["in_process"].items():
        med = ip["median_ms"]
        panels.append(("in process, %s profile" % prof,
                       [(IN_PROCESS_LABEL[k], med[k]) for k in IN_PROCESS_ORDER if k in med]))
    if results.get("packing"):
        panels.append(("packing (%s)" % results["profile"],
                       [(k, v["median_ms"]) for k, v in results["packing"].items()]))
    if results["whole_process"]["runs"]:
        panels.append(("whole process, extraction (%s)" % results["profile"],
                       sorted(((k, v["median_ms"]) for k, v in results["whole_process"]["runs"].items()),
                              key=lambda kv: kv[1])))
    if results["wine"].get("runs"):
        panels.append(("under wine, whole run (%s)" % results["profile"],
                       [(WINE_LABEL.get(k, k), v["median_ms"]) for k, v in results["wine"]["runs"].items()]))
    fig, axes = plt.subplots(len(panels), 1, figsize=(9, 1.2 + 1.0 * sum(len(p[1]) for p in panels) / 1.6),
                             squeeze=False)
    for ax, (title, rows) in zip(axes[:, 0], panels):
        labels = [r[0] for r in rows][::-1]
        values = [r[1] for r in rows][::-1]
        bars = ax.barh(labels, values, color="#4a7ab5")
        for b, v in zip(bars, values):
            ax.text(b.get_width(), b.get_y() + b.get_height() / 2, " %s ms" % fmt_ms(v),
                    va="center", fontsize=8)
        ax.set_title(title, fontsize=10, loc="left")
        ax.set_xlabel("median time, ms", fontsize=8)
        ax.tick_params(labelsize=8)
        ax.set_xlim(0, max(values) * 1.2)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    return True


def update_docs(md, png, results_md_path):
    docs = os.path.join(REPO, "docs")
    shutil.copyfile(png, os.path.join(docs, "performance.png"))
    doc = os.path.join(docs, "performance.md")
    text = open(doc, encoding="utf-8").read()
    begin, end = "<!-- results:begin -->", "<!-- results:end -->"
    i, j = text.index(begin), text.index(end)
    text = text[:i + len(begin)] + "\n" + md + text[j:]
    open(doc, "w", encoding="utf-8").write(text)
    log("updated docs/performance.md and docs/performance.png")
