#!/usr/bin/env python3
"""Setup files run as deployment runs them, end to end on wine: the exit code
and whether a box appeared.

- Cut, damaged and module-less setup files exit with 1392
  (ERROR_FILE_CORRUPT). Their notice is shown, exactly as ever, unless the
  tail holds /S as an argument of its own by the module SDK's rule (either
  letter case, anywhere before /D=, quoted whole or not); /S inside another
  word, a quoted value or the /D= directory does not count.
- A module's result (kzm_set_result) becomes the exit code, whatever its
  value; a module without the result export exits with 0; the tail reaches
  the module as given, /S included.
- A module that ends the process itself exits with its own code and leaves
  its extraction directory, itself inside, in TEMP.
- On a window station that nobody sees (made by station_spawner.exe with
  CreateWindowStationW and CreateDesktopW, the way a service's or a task's
  window station is), no box appears and the exit code alone reports; on
  the spawner's own desktop the same file shows its notice there."""

import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rig  # noqa: E402
import setupfile  # noqa: E402
from e2e_common import check_no_marks, check_one_notice, extraction_dirs, listing, run_cases  # noqa: E402
from checks import check  # noqa: E402

_files_lock = threading.Lock()
_files = {}


def entries_with(ctx, module_name):
    with open(ctx.helper_path(module_name), "rb") as f:
        module = f.read()
    return [("KZInstaller.dll", module), ("readme.txt", b"deployment notes\r\n" * 40),
            ("data/blob.bin", bytes((i * 13 + i // 97) & 0xFF for i in range(40000)))]


def setup_bytes(ctx, kind):
    """The bytes of one kind of setup file, made once per run."""
    with _files_lock:
        if kind not in _files:
            work = ctx.case_dir("setup-" + kind)
            path = os.path.join(work, kind + ".exe")
            if kind == "module-less":
                entries = [e for e in entries_with(ctx, "marker_module.dll") if e[0] != "KZInstaller.dll"]
            elif kind in ("cut", "damaged"):
                entries = entries_with(ctx, "marker_module.dll")
            else:
                entries = entries_with(ctx, kind + ".dll")
            setupfile.write_setup(path, ctx.launcher, entries, tool=ctx.tool, work_dir=work)
            with open(path, "rb") as f:
                data = f.read()
            if kind == "cut":
                data = data[:setupfile.cut_points(data)["in the middle of the body"]]
            elif kind == "damaged":
                data = setupfile.with_body_byte_flipped(data, 1000)
            _files[kind] = data
        return _files[kind]


# Tails in which the SDK reads the silent switch.
SILENT_TAILS = ["/S", "/s", "/S /LANG=de", "a b /s", "x\t/S\ty", '"/S"', "/S /D=C:\\Program Files\\App"]
# Tails that hold "/S" but not as the silent switch.
NOT_SILENT_TAILS = ["", "/D=C:\\S /S", '"/Stuff"', "/Stuff", "/S=1", "--S", '/LOG="C:\\a /S"', "x/S"]

INCOMPLETE = [("incomplete", kind, tail, tail in SILENT_TAILS)
              for kind in ("cut", "damaged", "module-less") for tail in SILENT_TAILS + NOT_SILENT_TAILS]

# (module, KZ_MODULE_RESULT or None, tail, exit code)
MODULES = [("module", "result_module", str(value), tail, value)
           for value in (0, 1, 3010, 0xC0000005, 0xFFFFFFFF) for tail in ("", "/S /D=C:\\x y")] + [
    ("module", "result_module", None, "/s", 0),
    ("module", "marker_module", None, "/S", 0),
    ("module", "marker_module", None, "", 0),
]

# (where, setup file or "probe", exit code, boxes). The probe shows a box
# with the notice's caption whatever the window station: it shows that a box
# shown there would be seen.
STATIONS = [("station", "hidden", "cut", rig.INCOMPLETE_EXIT_CODE, 0),
            ("station", "hidden", "result_module", 3010, 0),
            ("station", "own", "cut", rig.INCOMPLETE_EXIT_CODE, 1),
            ("station", "hidden", "probe", 0, 1)]


def describe(row):
    if row[0] == "incomplete":
        return f"{row[1]} setup file, tail {row[2]!r}: " + ("no box" if row[3] else "the notice")
    if row[0] == "module":
        result = "no kzm_set_result" if row[2] is None else f"result {int(row[2]):#x}"
        return f"{row[1]}, {result}, tail {row[3]!r}: exit code {row[4]:#x}"
    if row[0] == "exit":
        return "a module calling ExitProcess(3): exit code 3, its directory left in TEMP"
    where = "a window station nobody sees" if row[1] == "hidden" else "the spawner's own desktop"
    what = "the rig's probe showing a box" if row[2] == "probe" else f"{row[2]} setup file"
    return f"{what} on {where}: exit code {row[3]}, {row[4]} box(es)"


CASES = [(describe(row), row) for row in INCOMPLETE + MODULES + [("exit",)] + STATIONS]


def prepare(ctx, desc, kind):
    work = ctx.case_dir(desc)
    temp = os.path.join(work, "temp")
    marks = os.path.join(work, "marks")
    os.makedirs(marks)
    setup = os.path.join(work, "setup.exe")
    with open(setup, "wb") as f:
        f.write(setup_bytes(ctx, kind))
    return work, temp, marks, setup


def run_incomplete(ctx, desc, kind, tail, silent):
    work, temp, marks, setup = prepare(ctx, desc, kind)
    cmdline = f'"{rig.win_path(setup)}" {tail}' if tail else None
    result = ctx.rig.run(setup, cmdline=cmdline, temp=temp, work_dir=work,
                         win_env={"KZ_MARKER_DIR": rig.win_path(marks)})
    if silent:
        check(result.created and not result.timed_out, f"the run did not end by itself: {result!r}")
        check(not result.notices, f"{len(result.notices)} notices in a silent run")
        check(not result.other_windows, f"other windows shown: {result.other_windows}")
        check(result.exit_code == rig.INCOMPLETE_EXIT_CODE,
              f"exit code {result.exit_code:#x}, expected {rig.INCOMPLETE_EXIT_CODE}")
    else:
        check_one_notice(ctx, result)
    check_no_marks(marks)
    check(listing(temp) == [], f"left in TEMP: {listing(temp)}")


def run_module(ctx, desc, module, value, tail, exit_code):
    work, temp, marks, setup = prepare(ctx, desc, module)
    env = {"KZ_MARKER_DIR": rig.win_path(marks)}
    if value is not None:
        env["KZ_MODULE_RESULT"] = value
    cmdline = f'"{rig.win_path(setup)}" {tail}' if tail else None
    result = ctx.rig.run(setup, cmdline=cmdline, temp=temp, work_dir=work, win_env=env)
    check(result.created and not result.timed_out, f"the run did not end by itself: {result!r}")
    check(result.exit_code == exit_code, f"exit code {result.exit_code:#x}, expected {exit_code:#x}")
    check(not result.notices and not result.other_windows, f"a box appeared: {result!r}")
    if module == "result_module":
        with open(os.path.join(marks, "tail"), encoding="utf-8") as f:
            got = rig.from_hex16(f.read().strip())
        check(got == tail, f"the module received {got!r}, expected {tail!r}")
    else:
        check(any(m.startswith("called-") for m in os.listdir(marks)), "the module was not called")
    check(listing(temp) == [], f"left in TEMP: {listing(temp)}")


def run_exit(ctx, desc):
    work, temp, marks, setup = prepare(ctx, desc, "exit_module")
    result = ctx.rig.run(setup, temp=temp, work_dir=work)
    check(result.created and not result.timed_out, f"the run did not end by itself: {result!r}")
    check(result.exit_code == 3, f"exit code {result.exit_code:#x}, expected 3")
    left = listing(temp)
    dirs = [e for e in left if e.endswith("/") and "/" not in e[:-1]]
    check(len(dirs) == 1 and extraction_dirs([{"name": dirs[0][:-1]}]),
          f"expected the extraction directory left in TEMP, found {left}")
    check(dirs[0] + "KZInstaller.dll" in left, f"the module is not among what was left: {left}")


def run_station(ctx, desc, where, kind, exit_code, boxes):
    if kind == "probe":
        work = ctx.case_dir(desc)
        temp = os.path.join(work, "temp")
        exe = rig.win_path(ctx.helper_path("rig_probe.exe"))
        env = ["KZ_PROBE_MODE=notice"]
    else:
        work, temp, marks, exe = prepare(ctx, desc, kind)
        exe = rig.win_path(exe)
        env = ["KZ_MODULE_RESULT=3010"]
    result_path = os.path.join(work, "station-result")
    request = os.path.join(work, "station.req")
    rig._write_request(request, [("exe", exe), ("cmdline_hex", rig.to_hex16(f'"{exe}"')),
                                 ("temp", rig.win_path(temp)), ("where", where),
                                 ("timeout_ms", str(rig.RUN_LIMIT_S * 1000)),
                                 ("result", rig.win_path(result_path))] +
                       [("env_hex", rig.to_hex16(e)) for e in env])
    done = ctx.rig.wine([ctx.rig.helper("station_spawner.exe"), rig.win_path(request)], work, "station_spawner",
                        timeout_s=rig.RUN_LIMIT_S + rig.HELPER_LIMIT_S)
    check(done.returncode == 0 and os.path.exists(result_path),
          f"station_spawner ended with {done.returncode} (work {work})")
    got = rig._read_keyvalues(result_path)
    check(got.get("created") == "1", f"the setup file was not started: {got}")
    check(got["station_visible"] == ("0" if where == "hidden" else "1"),
          f"the window station's WSF_VISIBLE read {got['station_visible']}")
    check(got["timed_out"] == "0", f"the run did not end by itself: {got}")
    check(int(got["boxes"]) == boxes, f"{got['boxes']} boxes, expected {boxes}")
    check(int(got["exit_code"]) == exit_code, f"exit code {int(got['exit_code']):#x}, expected {exit_code:#x}")
    if boxes:
        with open(result_path, encoding="utf-8") as f:
            captions = [rig.from_hex16(line.strip()[len("box_hex="):]) for line in f if line.startswith("box_hex=")]
        check(captions == [rig.NOTICE_CAPTION], f"boxes {captions}")
    check(listing(temp) == [], f"left in TEMP: {listing(temp)}")


def run_case(ctx, desc, row):
    if row[0] == "incomplete":
        run_incomplete(ctx, desc, *row[1:])
    elif row[0] == "module":
        run_module(ctx, desc, *row[1:])
    elif row[0] == "exit":
        run_exit(ctx, desc)
    else:
        run_station(ctx, desc, *row[1:])


if __name__ == "__main__":
    sys.exit(run_cases(__doc__, CASES, run_case))
