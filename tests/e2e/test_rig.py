#!/usr/bin/env python3
"""The rig proves itself on a probe program before the launcher's tests
trust it: the spawner hands over exact command lines and the test's TEMP,
reports exit codes, crashes and hangs; the watcher sees every notice of its
process and no other, reads caption and text exactly, tells the notice from
boxes with other buttons, another icon or none (reading which icon a box
shows inside its process), and sees a held directory refuse to be renamed;
the tick count falls in the window the harness measures."""

import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rig  # noqa: E402
from e2e_common import (EXTRACTION_DIR_NAME, check_one_notice, expected_files, listing, read_module_report,  # noqa: E402
                        run_cases)
from checks import CaseFailure, check  # noqa: E402

COMMAND_LINES = [
    ("quoted program path with a blank", '"C:\\setup dir\\setup.exe"'),
    ("bare program name", "setup.exe"),
    ("several blanks between arguments", "setup.exe   /S  /D=C:\\x"),
    ("quotes inside the first token", '"se"tup" x".exe" "a b"\t"c"'),
    ("tabs and trailing blanks", "setup.exe\t\targ  \t"),
    ("text beyond ASCII", "setup.exe \u4e2d\u6587 \uff02x\uff02"),
    ("an empty first token", '"" rest'),
]


def probe(ctx):
    return ctx.helper_path("rig_probe.exe")


def read_record(path):
    values = dict(line.split("=", 1) for line in open(path, encoding="utf-8").read().splitlines() if "=" in line)
    return {"cmdline": rig.from_hex16(values["cmdline_hex"]), "temp": rig.from_hex16(values["temp_hex"]),
            "tick": int(values["tick"]), "pid": int(values["pid"])}


def case_command_line(ctx, desc, cmdline):
    work = ctx.case_dir(desc)
    temp = os.path.join(work, "temp")
    record = os.path.join(work, "record")
    result = ctx.rig.run(probe(ctx), cmdline=cmdline, temp=temp, work_dir=work, watch=False,
                         win_env={"KZ_PROBE_OUT": rig.win_path(record)})
    check(result.exit_code == 0, f"exit code {result.exit_code}")
    seen = read_record(record)
    check(seen["cmdline"] == cmdline, f"command line {seen['cmdline']!r}, expected {cmdline!r}")
    check(seen["temp"] == rig.win_path(temp) + "\\", f"temporary path {seen['temp']!r}")
    check(seen["pid"] == result.pid, f"pid {seen['pid']} reported as {result.pid}")
    t0, t1 = result.window_ms
    check(t0 <= seen["tick"] <= t1, f"tick {seen['tick']} outside the measured window {t0}..{t1}")


def case_exit(ctx, desc, row):
    env, timeout_s, expected_code, expect_timeout = row
    work = ctx.case_dir(desc)
    result = ctx.rig.run(probe(ctx), temp=os.path.join(work, "temp"), work_dir=work, watch=False,
                         win_env=env, timeout_s=timeout_s)
    check(result.timed_out == expect_timeout, f"timed out: {result.timed_out}")
    check(result.exit_code == expected_code, f"exit code {result.exit_code:#x}, expected {expected_code:#x}")
    # Ended by the spawner at its limit, not by the harness's own, far later one.
    check(result.elapsed_s < timeout_s + rig.HELPER_LIMIT_S, f"took {result.elapsed_s:.1f} s")


def case_watch(ctx, desc, row):
    env, expected_count, expected_text, other_caption = row
    work = ctx.case_dir(desc)
    result = ctx.rig.run(probe(ctx), temp=os.path.join(work, "temp"), work_dir=work, win_env=env)
    check(result.exit_code == 0, f"exit code {result.exit_code}")
    check(len(result.notices) == expected_count, f"{len(result.notices)} notices, expected {expected_count}")
    for notice in result.notices:
        check(notice.caption == rig.NOTICE_CAPTION, f"caption {notice.caption!r}")
        check(notice.text == expected_text, f"text {notice.text!r}")
        check(notice.closed, "a box stayed up")
    if other_caption is not None:
        check(("#32770", other_caption) in result.other_windows, f"other windows {result.other_windows}")


def case_notice_check(ctx, desc, row):
    """The shared notice check accepts the real thing and rejects near
    misses; where a row names what the box shows instead (its icon read as
    that kind), the rejection must come from there."""
    env, should_pass, shown_instead = row
    work = ctx.case_dir(desc)
    result = ctx.rig.run(probe(ctx), temp=os.path.join(work, "temp"), work_dir=work, win_env=env)
    try:
        check_one_notice(ctx, result)
        passed, why = True, ""
    except CaseFailure as e:
        passed, why = False, str(e)
    check(passed == should_pass, f"the notice check {'failed' if not passed else 'passed'}: {why}")
    if shown_instead is not None:
        icons = [n.icons() for n in result.notices]
        check(icons == [[shown_instead]], f"the box's icon was read as {icons}, expected {shown_instead!r}")


def case_hold(ctx, desc, row):
    hold, expect_move_refused = row
    work = ctx.case_dir(desc)
    temp = os.path.join(work, "temp")
    env = {"KZ_PROBE_MODE": "hold"}
    if not hold:
        env["KZ_PROBE_MODE"] = "hold-released"
    result = ctx.rig.run(probe(ctx), temp=temp, work_dir=work, win_env=env)
    check(len(result.notices) == 1, f"{len(result.notices)} notices")
    new = result.notices[0].temp_new
    check(len(new) == 1, f"entries new in TEMP while the box was up: {new}")
    entry = new[0]
    check(EXTRACTION_DIR_NAME.match(entry["name"]), f"name {entry['name']!r}")
    tick = int(entry["name"][4:], 16)
    t0, t1 = result.window_ms
    check(t0 <= tick <= t1, f"directory tick {tick} outside the window {t0}..{t1}")
    if expect_move_refused:
        check(not entry["move_ok"] and entry["move_error"] == 32,
              f"rename: ok={entry['move_ok']} error={entry['move_error']}, expected error 32")
    else:
        check(entry["move_ok"] and entry["move_restored"], f"rename of an unheld directory: {entry}")
    check(os.listdir(temp) == [], f"left in TEMP: {os.listdir(temp)}")


REPORT_ENTRIES = [("a.txt", b"alpha\r\n"), ("sub/b.bin", bytes(range(256)) * 300), ("\u4e2d\u6587.txt", b"zh"),
                  ("sub/deeper/empty", b"")]


def case_report_module(ctx, desc, hold):
    """The reporting module, called by the probe's stand-in hand-off, reports
    exactly what it was given and what the directory holds, and sees a view
    or a handle of the calling program's file only when one is held."""
    work = ctx.case_dir(desc)
    target = os.path.join(work, "temp", "12voabc")
    for name, content in REPORT_ENTRIES:
        path = os.path.join(target, *name.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
    report = os.path.join(work, "report.json")
    # A copy of its own: the cases run side by side, and one of them holds
    # its program's file open.
    host = os.path.join(work, "host.exe")
    shutil.copyfile(probe(ctx), host)
    tail = ' "a b"\t\u4e2d  '
    env = {"KZ_PROBE_MODE": "host", "KZ_HOST_MODULE": rig.win_path(ctx.helper_path("report_module.dll")),
           "KZ_HOST_DIR_HEX": rig.to_hex16(rig.win_path(target)), "KZ_HOST_TAIL_HEX": rig.to_hex16(tail),
           "KZ_HOST_HOLD": hold, "KZ_REPORT_FILE": rig.win_path(report)}
    result = ctx.rig.run(host, temp=os.path.join(work, "temp"), work_dir=work, watch=False, win_env=env)
    check(result.exit_code == 0, f"exit code {result.exit_code:#x}")
    got = read_module_report(report)
    check(got["dir"] == rig.win_path(target), f"directory {got['dir']!r}")
    check(got["tail"] == tail and not got["tail_null"], f"tail {got['tail']!r}")
    check(got["instance_file"].lower() == rig.win_path(host).lower(), f"instance file {got['instance_file']!r}")
    check(got["self_file"].lower() == rig.win_path(ctx.helper_path("report_module.dll")).lower(),
          f"module file {got['self_file']!r}")
    check(got["files"] == expected_files(REPORT_ENTRIES), f"files {got['files']}")
    check(got["temp"] == ["12voabc"], f"temp {got['temp']}")
    check((len(got["setup_views"]) > 0) == (hold == "view"), f"views of the setup file: {got['setup_views']}")
    check(got["setup_exclusive_error"] == (32 if hold == "handle" else 0),
          f"exclusive open of the setup file: error {got['setup_exclusive_error']}")


def case_leaving_module(ctx, desc, _):
    """The module that leaves things behind leaves exactly them, the link
    included (a Unix symbolic link, which wine lists as a reparse point)."""
    work = ctx.case_dir(desc)
    target = os.path.join(work, "temp", "12vo1")
    os.makedirs(target)
    outside = os.path.join(work, "outside")
    os.makedirs(outside)
    with open(os.path.join(outside, "precious.txt"), "w") as f:
        f.write("keep me")
    report = os.path.join(work, "report.json")
    env = {"KZ_PROBE_MODE": "host", "KZ_HOST_MODULE": rig.win_path(ctx.helper_path("report_module.dll")),
           "KZ_HOST_DIR_HEX": rig.to_hex16(rig.win_path(target)), "KZ_MODULE_LEAVE": "1",
           "KZ_LINK_TARGET_UNIX": outside, "KZ_REPORT_FILE": rig.win_path(report)}
    result = ctx.rig.run(probe(ctx), temp=os.path.join(work, "temp"), work_dir=work, watch=False, win_env=env)
    check(result.exit_code == 0, f"exit code {result.exit_code:#x}")
    expected = ["hidden.txt", "keep/", "keep/readonly.txt", "link/", "nest/", "nest/a.txt", "nest/deeper/",
                "nest/deeper/b.txt", "nest/deeper/deepest/", "nest/deeper/deepest/c.txt",
                "nest/deeper/hidden-system.txt", "nest/empty/"]
    got = [p for p in listing(target) if not p.startswith("link/") or p == "link/"]
    check(got == expected, f"left behind: {got}")
    check(os.path.islink(os.path.join(target, "link")) and
          os.path.realpath(os.path.join(target, "link")) == os.path.realpath(outside), "no link to the outside")
    check(os.listdir(outside) == ["precious.txt"], f"outside: {os.listdir(outside)}")


def case_watcher_gone(ctx, desc, _):
    """The spawner holds the program for as long as its watcher runs, and a
    watcher that ends without the go file is reported at once, the program
    ended unrun. A hanging probe stands in for the watcher."""
    work = ctx.case_dir(desc)
    stand_in_record, child_record = os.path.join(work, "stand-in-record"), os.path.join(work, "child-record")
    pid_file, request = os.path.join(work, "pid"), os.path.join(work, "spawn.req")
    log = open(os.path.join(work, "stand-in.out"), "ab")
    stand_in_env = ctx.rig.env({"KZ_PROBE_MODE": "hang", "KZ_PROBE_OUT": rig.win_path(stand_in_record)})
    stand_in = subprocess.Popen(["wine", ctx.rig.helper("rig_probe.exe")], stdin=subprocess.DEVNULL, stdout=log,
                                stderr=subprocess.STDOUT, cwd=work, env=stand_in_env)
    log.close()
    try:
        rig._wait_for(lambda: os.path.exists(stand_in_record) or stand_in.poll() is not None, rig.HELPER_LIMIT_S)
        check(os.path.exists(stand_in_record), f"the stand-in did not start ({work})")
        result_path = os.path.join(work, "spawn-result")
        rig._write_request(request, [
            ("exe", rig.win_path(probe(ctx))), ("cmdline_hex", rig.to_hex16("probe")),
            ("result", rig.win_path(result_path)), ("pid_file", rig.win_path(pid_file)),
            ("go_file", rig.win_path(os.path.join(work, "go"))), ("watcher_pid", read_record(stand_in_record)["pid"]),
            ("env_hex", rig.to_hex16(f"KZ_PROBE_OUT={rig.win_path(child_record)}"))])
        out = open(os.path.join(work, "spawner.out"), "ab")
        spawner = subprocess.Popen(["wine", ctx.rig.helper("spawner.exe"), rig.win_path(request)],
                                   stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, cwd=work,
                                   env=ctx.rig.env())
        out.close()
        try:
            rig._wait_for(lambda: os.path.exists(pid_file) or spawner.poll() is not None, rig.HELPER_LIMIT_S)
            check(os.path.exists(pid_file), f"the spawner made no program ({work})")
            time.sleep(1)
            check(spawner.poll() is None, f"the spawner ended with {spawner.returncode} while its watcher ran")
            stand_in.kill()
            stand_in.wait()
            code = spawner.wait(timeout=rig.HELPER_LIMIT_S)
        finally:
            if spawner.poll() is None:
                spawner.kill()
                spawner.wait()
        got = rig._read_keyvalues(result_path)
        check(code == 5 and got.get("go") == "0" and got.get("watcher_ended") == "1",
              f"spawner exit {code}, result {got}")
        check(int(got["exit_code"]) == 0xDEAD, f"the program ended with {int(got['exit_code']):#x}")
        check(not os.path.exists(child_record), "the program ran without its watcher")
    finally:
        if stand_in.poll() is None:
            stand_in.kill()
            stand_in.wait()


NOTICE = {"KZ_PROBE_MODE": "notice"}
# A notice as the launcher ends it: with the incomplete package's exit code.
NOTICE_CHECK = dict(NOTICE, KZ_PROBE_EXIT=str(rig.INCOMPLETE_EXIT_CODE))
CASES = (
    [(f"command line: {d}", (case_command_line, c)) for d, c in COMMAND_LINES] +
    [
        ("exit code 0", (case_exit, ({}, rig.RUN_LIMIT_S, 0, False))),
        ("exit code passed on", (case_exit, ({"KZ_PROBE_MODE": "exit", "KZ_PROBE_EXIT": "0x1234"},
                                              rig.RUN_LIMIT_S, 0x1234, False))),
        ("a crash ends with its exception code, no dialog",
         (case_exit, ({"KZ_PROBE_MODE": "crash"}, rig.RUN_LIMIT_S, 0xC0000005, False))),
        ("a hung program is ended at the timeout", (case_exit, ({"KZ_PROBE_MODE": "hang"}, 3, 0xDEAD, True))),
        ("no box: none counted", (case_watch, ({}, 0, None, None))),
        ("one box read exactly", (case_watch, (NOTICE, 1, rig.NOTICE_TEXT, None))),
        ("three boxes one after another all counted",
         (case_watch, (dict(NOTICE, KZ_PROBE_COUNT="3"), 3, rig.NOTICE_TEXT, None))),
        ("another text is read as it is",
         (case_watch, (dict(NOTICE, KZ_PROBE_TEXT_HEX=rig.to_hex16("x\u4e2dy")), 1, "x\u4e2dy", None))),
        ("a box with another caption is no notice but is reported",
         (case_watch, (dict(NOTICE, KZ_PROBE_CAPTION_HEX=rig.to_hex16("Nivra 8.0.2")), 0, None, "Nivra 8.0.2"))),
        ("notice check: MB_OK | MB_ICONINFORMATION passes", (case_notice_check, (NOTICE_CHECK, True, "information"))),
        ("notice check: OK and Cancel fail",
         (case_notice_check, (dict(NOTICE_CHECK, KZ_PROBE_STYLE="0x41"), False, None))),
        ("notice check: no icon fails", (case_notice_check, (dict(NOTICE_CHECK, KZ_PROBE_STYLE="0x0"), False, "none"))),
        ("notice check: the warning icon fails",
         (case_notice_check, (dict(NOTICE_CHECK, KZ_PROBE_STYLE="0x30"), False, "warning"))),
        ("notice check: the question icon fails",
         (case_notice_check, (dict(NOTICE_CHECK, KZ_PROBE_STYLE="0x20"), False, "question"))),
        ("notice check: the error icon fails",
         (case_notice_check, (dict(NOTICE_CHECK, KZ_PROBE_STYLE="0x10"), False, "error"))),
        ("notice check: two notices fail", (case_notice_check, (dict(NOTICE_CHECK, KZ_PROBE_COUNT="2"), False, None))),
        ("notice check: another text fails",
         (case_notice_check, (dict(NOTICE_CHECK, KZ_PROBE_TEXT_HEX=rig.to_hex16(rig.NOTICE_TEXT + " ")), False, None))),
        ("notice check: exit code 0 after the notice fails", (case_notice_check, (NOTICE, False, None))),
        ("notice check: a crash after the notice fails",
         (case_notice_check, (dict(NOTICE_CHECK, KZ_PROBE_MODE="notice-crash"), False, None))),
        ("report module: nothing of the calling program's file held", (case_report_module, "")),
        ("report module: a view of the calling program's file seen", (case_report_module, "view")),
        ("report module: a handle to the calling program's file seen", (case_report_module, "handle")),
        ("leaving module: nested dirs, hidden and read-only files, a link", (case_leaving_module, None)),
        ("a held directory cannot be renamed while the box is up", (case_hold, (True, True))),
        ("an unheld directory can be renamed", (case_hold, (False, False))),
        ("a watcher that ends before the go file: reported at once, the program ended unrun",
         (case_watcher_gone, None)),
    ]
)


def run_case(ctx, desc, row):
    fn, arg = row
    fn(ctx, desc, arg)


if __name__ == "__main__":
    sys.exit(run_cases(__doc__, CASES, run_case))
