#!/usr/bin/env python3
"""The launcher under wine, kzsetup test and kzsetup extract held to each
other on setup files generated from a grammar of hard cases
(tests/tool/hard_cases.py), entry by entry. Each file carries the reporting
module, which lists the extraction directory with the size and CRC-32 of
each file while it is called. For each file:

  - the files and directories extract writes are those the launcher leaves,
    with the same sizes and CRC-32s (sizes alone on the notice path, where
    the watcher lists the directory while the notice is up);
  - extract's written list names exactly the files on disk, and test calls
    each of them written, with the size and CRC-32 the launcher's file has
    when test finds no problem with it;
  - the entries test finds the launcher skipping are those extract reports;
  - the launcher shows its notice exactly when test says it would;
  - nothing is left in the launcher's TEMP.

The launcher runs with /S from one batch spawner per group of files, each
run with its own TEMP (one wine process starts many launchers); a file whose
run ends on the notice path (exit code 1392) runs again through the rig's
spawner and watcher, without /S, to see the notice and the directory. Each
TEMP is as long as makes the launcher's extraction directory
agreement.TOOL_DIR_UNITS units long, the length test assumes, and extract
writes into a directory as long, so that the length limit falls in the same
place for all three.

    test_differential.py --bin-dir BUILD/win32 --tool KZSETUP [--seed S]
                         [--count N] [--first I] [--jobs J]

runs files I to I+N-1 of seed S (CI: seed 1, 2,000 files). A failing file
prints its seed, index and records; --first I --count 1 runs it alone."""

import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import traceback
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tool"))
import agreement  # noqa: E402
import hard_cases  # noqa: E402
import rig  # noqa: E402
from e2e_common import Context, directory_name_units, extraction_dirs, listing, parse_args, read_module_report, rig_of  # noqa: E402

UNITS = agreement.TOOL_DIR_UNITS
# Files per batch spawner: enough that wine's start is paid rarely, few
# enough that the work spreads over the jobs.
BATCH = 20

# test's problems with an entry that the launcher writes all the same.
WRITTEN_ANYWAY = ("(the launcher writes it unchecked)", ": the later replaces the earlier",
                  "the launcher cannot run it and shows its incomplete-package notice")
REPLACES = re.compile(r"the same file on Windows as entry (\d+) ")


def more_options(parser):
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--count", type=int, default=2000)
    parser.add_argument("--first", type=int, default=0)
    parser.add_argument("--keep", action="store_true", help="keep the files of failing cases")


def padded_temp(directory, name_units):
    """A fresh TEMP below directory whose Windows path, a separator and a
    name of name_units make UNITS units."""
    windows_units = UNITS - 1 - name_units
    pad = windows_units - len(rig.win_path(directory)) - 1
    if pad < 1:
        raise RuntimeError(f"{directory} is too long for a TEMP of {windows_units} units")
    temp = os.path.join(directory, "t" * pad)
    os.makedirs(temp)
    return temp


def as_tree(files):
    """A listing {Windows relative path: (size, crc) or None} with '/'."""
    return {path.replace("\\", "/"): value for path, value in files.items()}


def disk_tree(directory, with_crc):
    return {path: None if content is None else (len(content), zlib.crc32(content) if with_crc else None)
            for path, content in agreement.tree_of(directory).items()}


def run_tool(tool, args):
    p = subprocess.run([tool] + args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=300)
    err = p.stderr.decode("utf-8", "replace")
    try:
        document = json.loads(p.stdout.decode("utf-8"))
    except ValueError:
        document = None
    return p.returncode, document, err


class Case:
    def __init__(self, generated, directory):
        self.generated = generated
        self.directory = directory
        self.setup = os.path.join(directory, "setup.exe")
        self.report = os.path.join(directory, "report.json")
        self.temp = None
        self.notice = None  # whether the launcher's run ended on the notice path
        os.makedirs(directory)
        with open(self.setup, "wb") as f:
            f.write(generated.data)
        generated.data = None  # on disk now; the results of every batch are held to the end


def launcher_on_notice_path(ctx, case, problems):
    """The file again without /S through the rig: the notice, and the
    directory as the watcher listed it while the notice was up."""
    work = os.path.join(case.directory, "notice")
    os.makedirs(work)
    temp = padded_temp(work, directory_name_units())
    result = ctx.rig.run(case.setup, temp=temp, work_dir=work, cwd=work)
    if not result.created or result.timed_out or result.exit_code != rig.INCOMPLETE_EXIT_CODE:
        problems.append(f"without /S the launcher ended otherwise: {result!r}")
        return None
    texts = [(n.caption, n.text) for n in result.notices]
    if texts != [(rig.NOTICE_CAPTION, rig.NOTICE_TEXT)] or not result.notices[0].closed:
        problems.append(f"without /S: notices {texts}, expected the one notice")
        return None
    if listing(temp):
        problems.append(f"left in TEMP on the notice path: {listing(temp)}")
    dirs = extraction_dirs(result.notices[0].temp_new)
    if not dirs:
        return "", {}
    if len(dirs) > 1:
        problems.append(f"extraction directories while the notice was up: {[d['name'] for d in dirs]}")
        return None
    tree = as_tree({t["path"]: None if t["attributes"] & 0x10 else (t["size"], None) for t in dirs[0]["tree"]})
    return rig.win_path(temp) + "\\" + dirs[0]["name"], tree


def compare(ctx, case, run):
    """The disagreements of the three on one file, as lines."""
    problems = []
    # The launcher.
    if run.get("created") != "1" or run.get("timed_out") != "0":
        return [f"the launcher's run: {run}"]
    exit_code = int(run["exit_code"])
    notice = case.notice = exit_code == rig.INCOMPLETE_EXIT_CODE
    if listing(case.temp):
        problems.append(f"left in TEMP: {listing(case.temp)}")
    if exit_code == 0:
        if not os.path.exists(case.report):
            return problems + ["exit code 0 but the module was not called"]
        got = read_module_report(case.report)
        directory, seen = got["dir"], as_tree(got["files"])
    elif notice:
        if os.path.exists(case.report):
            problems.append("the module was called, and the launcher ended on the notice path")
        outcome = launcher_on_notice_path(ctx, case, problems)
        if outcome is None:
            return problems
        directory, seen = outcome
    else:
        return problems + [f"the launcher's exit code {exit_code:#x}"]
    if directory and len(directory) != UNITS:
        return problems + [f"the extraction directory {directory!r} is not {UNITS} units long"]
    with_crc = not notice

    # test.
    _, tested, test_err = run_tool(ctx.tool, ["test", case.setup, "--json", "-q"])
    if tested is None:
        return problems + [f"test wrote no document: {test_err!r}"]
    module = tested.get("module")
    test_notice = module is None or module["index"] is None or not module["runnable"]
    if test_notice != notice:
        problems.append(f"the launcher {'shows' if notice else 'does not show'} the notice, test says it "
                        f"{'would' if test_notice else 'would not'} ({tested['problems']})")

    # extract, into a directory as long as the launcher's.
    out = agreement.directory_of_length(os.path.join(case.directory, "o"), UNITS)
    _, extracted, extract_err = run_tool(ctx.tool, ["extract", case.setup, "-d", out, "--json", "-q"])
    if extracted is None:
        return problems + [f"extract wrote no document: {extract_err!r}"]
    wrote = disk_tree(out, with_crc) if os.path.isdir(out) else {}
    if wrote != seen:
        only_l = sorted((p, v) for p, v in seen.items() if wrote.get(p, 0) != v)
        only_e = sorted((p, v) for p, v in wrote.items() if seen.get(p, 0) != v)
        problems.append(f"the launcher left {only_l} where extract wrote {only_e}")
    written = {w["index"] - 1: w for w in extracted.get("written", [])}
    prefix = extracted.get("directory", out)
    on_disk = sorted(p for p, v in wrote.items() if v is not None)
    paths = sorted(os.path.relpath(w["path"], prefix) for w in written.values())
    if paths != on_disk:
        problems.append(f"extract says it wrote {paths}, the directory holds {on_disk}")

    # Entry by entry: test's verdicts, extract's lines and what was written.
    entries = tested.get("entries", [])
    replaced = set()
    for e in entries:
        for p in e["problems"]:
            m = REPLACES.search(p)
            if m:
                replaced.add(int(m.group(1)) - 1)
    reported_by_extract = set()
    for line in extract_err.splitlines():
        m = re.search(r'entry (\d+) "', line)
        if m:
            reported_by_extract.add(int(m.group(1)) - 1)
    extracts_nothing = any("extracts nothing" in p for p in tested.get("package_problems", []))
    for i, e in enumerate(entries if not extracts_nothing else []):
        test_skips = any(not p.endswith(WRITTEN_ANYWAY) for p in e["problems"])
        label = f"entry {i + 1} {e['name']!r}"
        if test_skips != (i in reported_by_extract):
            problems.append(f"{label}: test {'finds the launcher skipping it' if test_skips else 'passes it'}"
                            f" ({e['problems']}), extract {'reports' if i in reported_by_extract else 'passes'} it"
                            f" {[line for line in extract_err.splitlines() if f'entry {i + 1} ' in line]}")
        if i in written and test_skips:
            problems.append(f"{label}: extract wrote it, test finds the launcher skipping it ({e['problems']})")
        if e["verdict"] == "ok" and i not in replaced and e["size"]:
            # A file with its content must be there (an empty entry may make a directory only).
            want = (e["size"], int(e["crc32"], 16) if with_crc else None)
            if want not in seen.values():
                problems.append(f"{label}: test passes it, the launcher left no file of {want}")
        if i in written and e["verdict"] == "ok":
            path = os.path.relpath(written[i]["path"], prefix)
            want = (e["size"], int(e["crc32"], 16) if with_crc else None)
            if seen.get(path) != want:
                problems.append(f"{label}: test finds {want}, the launcher's {path!r} is {seen.get(path)}")
    return problems


def run_batch(ctx, generator, seed, indices, keep):
    """(case, disagreements) of each file of indices."""
    base = tempfile.mkdtemp(prefix="kz-diff-")
    failed = False
    try:
        name_units = directory_name_units()
        cases = []
        items = [("result", rig.win_path(os.path.join(base, "runs"))), ("timeout_ms", str(rig.RUN_LIMIT_S * 1000))]
        for k, index in enumerate(indices):
            case = Case(generator.make(seed, index), os.path.join(base, str(k)))
            case.temp = padded_temp(case.directory, name_units)
            cases.append(case)
            items += [("exe", rig.win_path(case.setup)), ("cmdline_hex", rig.to_hex16(f'"{rig.win_path(case.setup)}" /S')),
                      ("temp", rig.win_path(case.temp)),
                      ("env_hex", rig.to_hex16("KZ_REPORT_FILE=" + rig.win_path(case.report)))]
        request = os.path.join(base, "runs.req")
        rig._write_request(request, items)
        spawned = ctx.rig.wine([ctx.rig.helper("batch_spawner.exe"), rig.win_path(request)], base, "batch_spawner",
                               timeout_s=rig.RUN_LIMIT_S * len(cases) + rig.HELPER_LIMIT_S)
        runs = {}
        if os.path.exists(os.path.join(base, "runs")):
            with open(os.path.join(base, "runs"), encoding="utf-8") as f:
                for line in f:
                    fields = dict(field.split("=", 1) for field in line.split())
                    runs[int(fields["run"])] = fields
        out = []
        for k, case in enumerate(cases):
            if k not in runs:
                found = [f"the batch spawner ended with {spawned.returncode} before this run"]
            else:
                try:
                    found = compare(ctx, case, runs[k])
                except Exception:
                    found = [traceback.format_exc()]
            failed = failed or bool(found)
            out.append((case, found))
        return out
    finally:
        if keep and failed:
            print(f"files kept in {base}", flush=True)
        else:
            shutil.rmtree(base, ignore_errors=True)


def main():
    args = parse_args(__doc__, more_options)
    if not args.tool or not os.path.exists(args.tool):
        print("the host tool is needed (--tool)")
        return 1
    with rig_of(args) as the_rig:
        ctx = Context(args, the_rig)
        ctx.tool = os.path.abspath(args.tool)
        with open(ctx.launcher, "rb") as f, open(ctx.helper_path("report_module.dll"), "rb") as g:
            generator = hard_cases.Generator(f.read(), g.read())
        indices = list(range(args.first, args.first + args.count))
        batches = [indices[i:i + BATCH] for i in range(0, len(indices), BATCH)]
        started = time.monotonic()
        failures = notices = entries = 0
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
            for results in pool.map(lambda b: run_batch(ctx, generator, args.seed, b, args.keep), batches):
                for case, found in results:
                    notices += bool(case.notice)
                    entries += len(case.generated.records)
                    if found:
                        failures += 1
                        print(f"FAIL seed {args.seed} file {case.generated.index}: {case.generated.describe()}",
                              flush=True)
                        for line in found:
                            print(f"    {line}", flush=True)
    print(f"{len(indices) - failures} of {len(indices)} generated files (seed {args.seed}, from {args.first}; "
          f"{entries} records, {notices} files on the notice path) agree, in {time.monotonic() - started:.1f} s")
    return 1 if failures or not indices else 0


if __name__ == "__main__":
    sys.exit(main())
