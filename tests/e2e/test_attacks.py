#!/usr/bin/env python3
"""What someone beside an elevated run can try, end to end on wine:
- a DLL that the installer module imports through its import table, planted
  in the setup file's folder (which is also the current directory): the
  copy extracted from the package is the one loaded, and when the package
  lacks it the module does not load at all (the notice) rather than take
  the planted one;
- entry names that climb out of the extraction directory, name devices,
  alias other names or make too long a path, in a package made here (the
  host tool refuses to write them): each is skipped, nothing is written
  outside the extraction directory, nothing reaches a device, the rest of
  the package reaches the module;
- the extraction directory swapped, while the module runs, for a link to a
  folder with precious files or for another directory, by a process that
  is not bound by the launcher's hold on it (a Unix process; on Windows the
  hold refuses the rename, see test_extraction_dir.py): the removal at the
  end of the run touches neither.

Planted extraction-directory names, files squatting them, the hold that
refuses a rename, a sibling DLL loaded by bare name at run time and a link
left inside the tree are in test_extraction_dir.py and test_handoff.py."""

import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rig  # noqa: E402
import setupfile  # noqa: E402
from e2e_common import check_one_notice, expected_files, listing, read_module_report, run_cases  # noqa: E402
from checks import check  # noqa: E402


def helper(ctx, name):
    with open(ctx.helper_path(name), "rb") as f:
        return f.read()


def read_hex_report(path):
    import json
    with open(path, encoding="utf-8") as f:
        raw = json.load(f)
    return {k[:-4]: rig.from_hex16(v) for k, v in raw.items() if k.endswith("_hex")}


def marks_in(directory):
    out = {}
    for name in sorted(os.listdir(directory)):
        with open(os.path.join(directory, name), encoding="utf-8") as f:
            out[name] = f.read()
    return out


def prepare(ctx, desc, setup_bytes=None, entries=None):
    work = ctx.case_dir(desc)
    temp = os.path.join(work, "temp")
    marks = os.path.join(work, "marks")
    os.makedirs(marks)
    setup = os.path.join(work, "setup.exe")
    if setup_bytes is not None:
        with open(setup, "wb") as f:
            f.write(setup_bytes)
    else:
        setupfile.write_setup(setup, ctx.launcher, entries, tool=ctx.tool, work_dir=work)
    return work, temp, marks, setup


def case_imported_dll(ctx, desc, in_package):
    entries = [("KZInstaller.dll", helper(ctx, "import_module.dll")), ("readme.txt", b"x")]
    if in_package:
        entries.append(("kzdep.dll", helper(ctx, "kzdep.dll")))
    # Packed here: the host tool would also pack the planted copy lying in
    # the folder it packs from.
    body = b"".join(setupfile.record(n, c) for n, c in entries)
    work, temp, marks, setup = prepare(
        ctx, desc, setup_bytes=setupfile.attach(open(ctx.launcher, "rb").read(), setupfile.package(body, len(entries))))
    planted = os.path.join(work, "kzdep.dll")
    shutil.copyfile(ctx.helper_path("kzdep.dll"), planted)
    report = os.path.join(work, "report.json")
    result = ctx.rig.run(setup, temp=temp, work_dir=work, cwd=work,
                         win_env={"KZ_REPORT_FILE": rig.win_path(report), "KZ_MARKER_DIR": rig.win_path(marks)})
    loaded = marks_in(marks)
    check(all(path.lower() != rig.win_path(planted).lower() for path in loaded.values()),
          f"the kzdep.dll planted beside the setup file was loaded: {loaded}")
    if in_package:
        check(result.exit_code == 0 and not result.notices, f"run {result!r}")
        check(os.path.exists(report), "the module was not called")
        got = read_hex_report(report)
        directory = got["self_file"].rsplit("\\", 1)[0]
        check(got["dep_file"].lower() == (directory + "\\kzdep.dll").lower(),
              f"kzdep.dll came from {got['dep_file']!r}, the module from {got['self_file']!r}")
        check(len(loaded) == 1, f"kzdep.dll loads: {loaded}")
        check(listing(temp) == [], f"left in TEMP: {listing(temp)}")
    else:
        check_one_notice(ctx, result)
        check(not os.path.exists(report), "the module was called without its dependency")
        check(loaded == {}, f"kzdep.dll loads: {loaded}")
        # wine 8 keeps the image of a DLL whose import could not be resolved
        # mapped after LoadLibraryExW has failed (Windows unmaps it), and
        # refuses to delete a mapped image: that one file, and so its
        # directory, stay. Everything else is removed.
        left = listing(temp)
        check(len(left) == 2 and left[1] == left[0] + "KZInstaller.dll",
              f"left in TEMP: {left}, expected only the module wine still maps")


# Names the launcher refuses; the content says which entry it was, so that
# it can be looked for wherever it might have gone.
REFUSED = ["../escape-up.txt", "..\\escape-back.txt", "sub/../../escape-nested.txt", "ok/..\\..\\escape-mixed.txt",
           "../../escape-two.txt", "CON", "nul.txt", "aux", "COM1.log", "lpt9", "ok/PRN", "stream:x.txt",
           "C:\\escape-drive.txt", "trailing-dot.", "trailing-space ", "dot./x.txt", "ctl\x01.txt",
           "long/" + "n" * 250 + ".txt"]
ACCEPTED = ["readme.txt", "ok/inner.txt", "./dot-first.txt", "ok/./inner-dot.txt"]


def case_names(ctx, desc, _):
    entries = [("KZInstaller.dll", helper(ctx, "report_module.dll"))]
    entries += [(name, f"refused entry {i} KZMARK".encode()) for i, name in enumerate(REFUSED)]
    entries += [(name, f"accepted entry {name}".encode()) for name in ACCEPTED]
    body = b"".join(setupfile.record(n, c, deflate=False) for n, c in entries)
    launcher = open(ctx.launcher, "rb").read()
    work, temp, marks, setup = prepare(ctx, desc, setup_bytes=setupfile.attach(
        launcher, setupfile.package(body, len(entries))))
    before = set(os.listdir(work))
    report = os.path.join(work, "report.json")
    result = ctx.rig.run(setup, temp=temp, work_dir=work, cwd=work, win_env={"KZ_REPORT_FILE": rig.win_path(report)})
    check(result.exit_code == 0 and not result.notices, f"run {result!r}")
    check(os.path.exists(report), "the module was not called")
    got = read_module_report(report)
    wanted = expected_files([("KZInstaller.dll", entries[0][1])] +
                            [(n.replace("./", ""), c) for n, c in entries if n in ACCEPTED])
    check(got["files"] == wanted, f"the module found {sorted(got['files'])}, expected {sorted(wanted)}")
    check(listing(temp) == [], f"left in TEMP: {listing(temp)}")
    new = sorted(set(os.listdir(work)) - before - rig.RUN_FILES - {"report.json"})
    check(new == [], f"made beside TEMP: {new}")
    for root, _, files in os.walk(os.path.dirname(work)):
        if not root.startswith(work):
            continue
        for name in files:
            if name.endswith(".out") or name.endswith(".log"):
                with open(os.path.join(root, name), "rb") as f:
                    check(b"KZMARK" not in f.read(), f"a refused entry's content reached {name}")


def case_swap(ctx, desc, into_link):
    holder = ctx.case_dir(desc + " precious")
    precious = os.path.join(holder, "precious")
    os.makedirs(os.path.join(precious, "inner"))
    for rel in ("keep.txt", "inner/keep-too.txt"):
        with open(os.path.join(precious, rel), "w") as f:
            f.write("keep me")
    precious_before = listing(precious)
    if into_link:
        command = f"mv \\\"$1\\\" \\\"$1.moved\\\" && ln -s '{precious}' \\\"$1\\\""
    else:
        command = "mv \\\"$1\\\" \\\"$1.moved\\\" && mkdir \\\"$1\\\" && echo keep > \\\"$1/replacement.txt\\\""
    entries = [("KZInstaller.dll", helper(ctx, "shell_module.dll")), ("readme.txt", b"x"), ("sub/a.txt", b"a")]
    work, temp, marks, setup = prepare(ctx, desc, entries=entries)
    report = os.path.join(work, "report.json")
    done = os.path.join(work, "swap-done")
    result = ctx.rig.run(setup, temp=temp, work_dir=work, cwd=work,
                         win_env={"KZ_REPORT_FILE": rig.win_path(report),
                                  "KZ_MODULE_SHELL": f"{command}; touch '{done}'",
                                  "KZ_MODULE_SHELL_DONE": rig.win_path(done)})
    check(os.path.exists(done), "the swap did not finish while the module waited")
    check(result.exit_code == 0 and not result.notices, f"run {result!r}")
    check(os.path.exists(report), "the module was not called")
    names = sorted(os.listdir(temp))
    check(len(names) == 2 and names[1] == names[0] + ".moved",
          f"TEMP holds {names}, expected the swapped-in name and the moved directory")
    swapped = os.path.join(temp, names[0])
    if into_link:
        check(os.path.islink(swapped), f"{names[0]} is no longer the link")
        check(listing(precious) == precious_before, f"the link's target lost files: {listing(precious)}")
    else:
        check(listing(swapped) == ["replacement.txt"], f"the replacement directory holds {listing(swapped)}")
    # The directory the run made, moved away under another name, is no
    # longer one the run can name: it stays as it was.
    check(listing(os.path.join(temp, names[1])) == ["KZInstaller.dll", "readme.txt", "sub/", "sub/a.txt"],
          f"the moved directory holds {listing(os.path.join(temp, names[1]))}")


CASES = [
    ("an imported DLL planted beside the setup file: the extracted one is loaded", (case_imported_dll, True)),
    ("an imported DLL missing from the package, planted beside the setup file: never loaded, the notice",
     (case_imported_dll, False)),
    ("names that climb out, name devices or alias others are skipped; the rest reaches the module",
     (case_names, None)),
    ("extraction directory swapped for a link during the hand-off: the target keeps its files",
     (case_swap, True)),
    ("extraction directory swapped for another directory during the hand-off: that one is left alone",
     (case_swap, False)),
]


def run_case(ctx, desc, row):
    fn, arg = row
    fn(ctx, desc, arg)


if __name__ == "__main__":
    sys.exit(run_cases(__doc__, CASES, run_case))
