#!/usr/bin/env python3
"""The hand-off to the installer module, end to end on wine: a complete
setup file reaches the module with every file byte for byte, the exact
directory text (the directory removed afterwards) and the exact command-line
tail, and with nothing of the setup file held; the run outcomes for a module
without the export, a package without the module, and modules that cannot
be loaded; a sibling DLL found by its bare name in the extraction directory
and never beside the setup file; what a module leaves behind removed except
a read-only file, with a link's outside target untouched; a short write
leaving no truncated file and calling no module; a setup file signed after
packing, and one that pack signed with its module, running like the
unsigned one."""

import os
import random
import shutil
import struct
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rig  # noqa: E402
import setupfile  # noqa: E402
import setup_format  # noqa: E402  (tests/python, on the path through setupfile)
import certificates  # noqa: E402
from e2e_common import (EXTRACTION_DIR_NAME, check_one_notice, expected_files, extraction_dirs, listing,  # noqa: E402
                        read_module_report, run_cases)
from checks import check  # noqa: E402

_payload_lock = threading.Lock()
_payload = {}


def payload():
    """Four files besides the module: a subdirectory, one entry above
    1 MiB (staged through a scratch file), one Chinese name."""
    with _payload_lock:
        if not _payload:
            rnd = random.Random(4)
            big = bytes(rnd.getrandbits(8) for _ in range(300_000)) + b"\0" * 1_400_000
            json_text = ("{" + ",".join(f'"k{i}": [{i}, "{i * 37 % 1000}"]' for i in range(900)) + "}").encode()
            _payload["files"] = [("readme.txt", b"Nivra setup\r\n" * 40), ("data/config.json", json_text),
                                 ("data/big.bin", big),
                                 ("\u8bf4\u660e\u6587\u6863.txt", "\u4e2d\u6587\u5185\u5bb9".encode("utf-8"))]
        return _payload["files"]


def module(ctx, name):
    with open(ctx.helper_path(name), "rb") as f:
        return f.read()


def make_setup(ctx, work, entries):
    path = os.path.join(work, "setup.exe")
    setupfile.write_setup(path, ctx.launcher, entries, tool=ctx.tool, work_dir=work)
    return path


def run_setup(ctx, desc, entries, cmdline_of=None, env=None, fsize_limit=None, before=None, temp_name="temp"):
    work = ctx.case_dir(desc)
    temp = os.path.join(work, temp_name)
    os.makedirs(temp, exist_ok=True)
    marks = os.path.join(work, "marks")
    os.makedirs(marks)
    setup = make_setup(ctx, work, entries)
    if before:
        before(work)
    report = os.path.join(work, "report.json")
    win_env = {"KZ_REPORT_FILE": rig.win_path(report), "KZ_MARKER_DIR": rig.win_path(marks)}
    win_env.update(env or {})
    cmdline = cmdline_of(rig.win_path(setup)) if cmdline_of else None
    temp_text = rig.win_path(temp) + ("\\" if temp_name.endswith("/") else "")
    result = ctx.rig.run(setup, cmdline=cmdline, temp=temp_text, work_dir=work, win_env=win_env, cwd=work,
                         fsize_limit=fsize_limit)
    got = read_module_report(report) if os.path.exists(report) else None
    marks_seen = {}
    for m in sorted(os.listdir(marks)):
        with open(os.path.join(marks, m), encoding="utf-8") as f:
            marks_seen[m] = f.read()
    return work, temp, setup, result, got, marks_seen


def check_clean_exit(result):
    check(result.created and not result.timed_out, f"the run did not end by itself: {result!r}")
    check(result.exit_code == 0, f"exit code {result.exit_code:#x}, expected 0")


# (description, command line from the setup file's Windows path, the tail
# the module must receive)
TAILS = [
    ("no arguments", lambda p: f'"{p}"', ""),
    ("blanks only after the name", lambda p: f'"{p}"   \t ', ""),
    ("quotes and blanks inside the first token", lambda p: 'se"tup x"y.exe  a "b c"', 'a "b c"'),
    ("tabs between the arguments", lambda p: f'"{p}"\targ\twith\t\ttabs', "arg\twith\t\ttabs"),
    ("quotes in the arguments kept as they are", lambda p: f'"{p}" /D="C:\\x y" "a""b" \\"c\\"',
     '/D="C:\\x y" "a""b" \\"c\\"'),
    ("the name goes on after its closing quote", lambda p: f'"{p}"x  "y z"', '"y z"'),
    ("a name with no closing quote takes the whole line", lambda p: f'"{p} a b', ""),
    ("a quoted stretch in the middle of the name", lambda p: 'C:\\a"b c"d.exe e', "e"),
    ("any code up to 32 ends the name and is skipped", lambda p: f'"{p}"\x01\x1f arg\x01', "arg\x01"),
]


def case_typical(ctx, desc, row):
    cmdline_of, tail, temp_name, env = row
    entries = [("KZInstaller.dll", module(ctx, "report_module.dll"))] + payload()
    work, temp, setup, result, got, _ = run_setup(ctx, desc, entries, cmdline_of=cmdline_of, temp_name=temp_name,
                                                  env=env)
    temp = temp.rstrip("/")
    check_clean_exit(result)
    check(result.notices == [], f"{len(result.notices)} notices for a complete setup file")
    check(got is not None, "the module was not called")
    name = got["dir"].rsplit("\\", 1)[-1]
    check(got["dir"] == rig.win_path(temp) + "\\" + name and EXTRACTION_DIR_NAME.match(name),
          f"directory text {got['dir']!r}, expected 12vo<hex> directly inside {rig.win_path(temp)!r}")
    check(got["files"] == expected_files(entries), f"the module found {got['files']}")
    check(got["tail"] == tail and not got["tail_null"], f"tail {got['tail']!r}, expected {tail!r}")
    check(got["instance_file"].lower() == rig.win_path(setup).lower(),
          f"the instance names {got['instance_file']!r}")
    check(got["self_file"].lower() == (got["dir"] + "\\KZInstaller.dll").lower(),
          f"module loaded from {got['self_file']!r}")
    check(got["setup_views"] == [], f"views of the setup file during the call: {got['setup_views']}")
    check(got["setup_exclusive_error"] == 0,
          f"a handle to the setup file is held during the call (error {got['setup_exclusive_error']})")
    check(got["temp"] == [name], f"TEMP during the call held {got['temp']} (a scratch file left?)")
    check(listing(temp) == [], f"left in TEMP: {listing(temp)}")


def case_outcome(ctx, desc, row):
    make_entries, expect_loaded_while_up, expect_files_while_up, expect_mark = row
    entries = make_entries(ctx)
    work, temp, setup, result, got, marks = run_setup(ctx, desc, entries)
    notice = check_one_notice(ctx, result)
    check(got is None, "an entry point was called")
    dirs = extraction_dirs(notice.temp_new)
    check(len(dirs) == 1, f"extraction directories while the notice was up: {[d['name'] for d in dirs]}")
    module_path = rig.win_path(temp) + "\\" + dirs[0]["name"] + "\\KZInstaller.dll"
    loaded = [rig.from_hex16(m).lower() for m in notice.raw["modules"] or []]
    check((module_path.lower() in loaded) == expect_loaded_while_up,
          f"module {'not ' if expect_loaded_while_up else ''}loaded while the notice was up: {loaded}")
    if expect_files_while_up:
        on_disk = {t["path"] for t in dirs[0]["tree"]}
        wanted = {k for k in expected_files(entries)}
        check(wanted <= on_disk, f"while the notice was up the directory held {sorted(on_disk)}")
    if expect_mark is not None:
        check(sorted(m.split("-")[0] for m in marks) == expect_mark, f"marks {sorted(marks)}")
    check(listing(temp) == [], f"left in TEMP: {listing(temp)}")


def case_sibling(ctx, desc, _):
    """The module loads "kzsibling.dll" by its bare name; one is in the
    package, another planted beside the setup file (the current directory
    too). Only the extracted one may load."""
    entries = [("KZInstaller.dll", module(ctx, "report_module.dll")),
               ("kzsibling.dll", module(ctx, "marker_module.dll")), ("readme.txt", b"x")]

    def plant(work):
        shutil.copyfile(ctx.helper_path("marker_module.dll"), os.path.join(work, "kzsibling.dll"))

    work, temp, setup, result, got, marks = run_setup(ctx, desc, entries, env={"KZ_MODULE_LOAD": "kzsibling.dll"},
                                                      before=plant)
    check_clean_exit(result)
    check(got is not None, "the module was not called")
    expected = got["dir"] + "\\kzsibling.dll"
    check(got["loaded"].lower() == expected.lower(), f"kzsibling.dll loaded from {got['loaded']!r}, "
                                                     f"expected {expected!r}")
    planted = rig.win_path(os.path.join(work, "kzsibling.dll")).lower()
    check(all(where.lower() != planted for where in marks.values()),
          f"the DLL planted beside the setup file was loaded: {marks}")
    check(listing(temp) == [], f"left in TEMP: {listing(temp)}")


def case_leftovers(ctx, desc, _):
    work_holder = {}

    def outside_dir(work):
        outside = os.path.join(work, "outside")
        os.makedirs(outside)
        with open(os.path.join(outside, "precious.txt"), "w") as f:
            f.write("keep me")
        work_holder["outside"] = outside

    entries = [("KZInstaller.dll", module(ctx, "report_module.dll")), ("readme.txt", b"x")]
    # The link's target must be known before the run; the work directory is
    # made by run_setup, so the target lives in a directory of its own.
    holder = ctx.case_dir(desc + " outside")
    outside_dir(holder)
    work, temp, setup, result, got, _ = run_setup(
        ctx, desc, entries, env={"KZ_MODULE_LEAVE": "1", "KZ_LINK_TARGET_UNIX": work_holder["outside"]})
    check_clean_exit(result)
    check(got is not None, "the module was not called")
    name = got["dir"].rsplit("\\", 1)[-1]
    # wine 8 offers no call that removes a Unix link to a directory that is
    # not empty (RemoveDirectoryW fails with 145, DeleteFileW with 5), so the
    # link itself stays here, as a link; its removal is proven natively.
    left = [p for p in listing(temp) if not p.startswith(f"{name}/link/") or p == f"{name}/link/"]
    check(left == [f"{name}/", f"{name}/keep/", f"{name}/keep/readonly.txt", f"{name}/link/"],
          f"left in TEMP: {left}, expected only the read-only file, its parents and the link")
    check(os.path.islink(os.path.join(temp, name, "link")), "the link was replaced by something else")
    check(os.listdir(work_holder["outside"]) == ["precious.txt"],
          f"the link's target lost files: {os.listdir(work_holder['outside'])}")


def case_short_write(ctx, desc, _):
    """Writes past 1.2 MB come back short: the 1.7 MB entry cannot be
    written whole, so no truncated file may stay and no module may run."""
    entries = [("KZInstaller.dll", module(ctx, "report_module.dll"))] + payload()
    big = dict(payload())["data/big.bin"]
    work, temp, setup, result, got, _ = run_setup(ctx, desc, entries, fsize_limit=1_200_000)
    notice = check_one_notice(ctx, result)
    check(got is None, "the module was called although an entry was lost")
    for d in extraction_dirs(notice.temp_new):
        for t in d["tree"]:
            if t["path"] == "data\\big.bin":
                check(t["size"] == len(big), f"a truncated data\\big.bin of {t['size']} bytes stayed")
    check(listing(temp) == [], f"left in TEMP: {listing(temp)}")


def no_module(ctx):
    return payload()[:2]


def sign_after_packing(work):
    """Signs work/setup.exe in place with a self-signed certificate made for
    the case, as a release engineer signs a packed setup file."""
    certificates.sign_in_place(work, os.path.join(work, "setup.exe"), "kzlauncher test signer")


def certificate_table(data):
    """(offset, size) of the PE security directory entry."""
    return struct.unpack_from("<II", data, setup_format.security_entry_offset(data))


def case_signed(ctx, desc, _):
    entries = [("KZInstaller.dll", module(ctx, "report_module.dll"))] + payload()
    work, temp, setup, result, got, _ = run_setup(ctx, desc, entries, before=sign_after_packing)
    with open(setup, "rb") as f:
        data = f.read()
    offset, size = certificate_table(data)
    check(size > 0 and offset + size == len(data), f"no certificate table at the end: ({offset}, {size})")
    check_clean_exit(result)
    check(result.notices == [], f"{len(result.notices)} notices for a signed complete setup file")
    check(got is not None, "the module was not called")
    check(got["files"] == expected_files(entries), f"the module found {got['files']}")
    check(listing(temp) == [], f"left in TEMP: {listing(temp)}")


def case_signed_while_packing(ctx, desc, _):
    """pack --sign-command signs the module, then the setup file; both pass
    osslsigncode verify, test --require-signed passes, and the launcher hands
    the signed module every file."""
    check(ctx.tool is not None, "the host tool is needed (--tool)")
    if ctx.tool is None:
        return
    entries = [("KZInstaller.dll", module(ctx, "report_module.dll"))] + payload()
    signed_entries = {}

    def repack_signed(work):
        setup = os.path.join(work, "setup.exe")
        key, cert = certificates.make_certificate(work, "kzlauncher test signer")
        names = sorted({name.split("/")[0] for name, _ in entries})
        p = subprocess.run([ctx.tool, "pack", "--quiet", "--launcher", ctx.launcher, "-o", setup,
                            "--sign-command", "osslsigncode sign -certs '%s' -key '%s' -n 'Nivra setup' "
                            "-in {} -out {out}" % (cert, key),
                            "-C", os.path.join(work, "payload"), "--"] + names,
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
        check(p.returncode == 0, f"pack --sign-command: exit {p.returncode} {p.stdout!r}")
        verify = subprocess.run(["osslsigncode", "verify", "-CAfile", cert, "-in", setup],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        check(verify.returncode == 0, f"osslsigncode verify of the setup file: {verify.stdout[-300:]!r}")
        out = os.path.join(work, "extracted")
        subprocess.run([ctx.tool, "extract", "--quiet", setup, "-d", out], check=True, stdin=subprocess.DEVNULL)
        dll = os.path.join(out, "KZInstaller.dll")
        verify = subprocess.run(["osslsigncode", "verify", "-CAfile", cert, "-in", dll],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        check(verify.returncode == 0, f"osslsigncode verify of the packed module: {verify.stdout[-300:]!r}")
        with open(dll, "rb") as f:
            signed_entries["KZInstaller.dll"] = f.read()
        test = subprocess.run([ctx.tool, "test", "--quiet", "--require-signed", setup],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        check(test.returncode == 0, f"test --require-signed: {test.stdout!r}")

    work, temp, setup, result, got, _ = run_setup(ctx, desc, entries, before=repack_signed)
    module_content = signed_entries.get("KZInstaller.dll", b"")
    check(module_content != entries[0][1], "the packed module is the unsigned one")
    check_clean_exit(result)
    check(result.notices == [], f"{len(result.notices)} notices for a signed complete setup file")
    check(got is not None, "the signed module was not called")
    wanted = expected_files([("KZInstaller.dll", module_content)] + entries[1:])
    check(got is not None and got["files"] == wanted, f"the module found {got and got['files']}")
    check(listing(temp) == [], f"left in TEMP: {listing(temp)}")


CASES = [(f"typical package, tail: {d}", (case_typical, (c, t, "temp", None))) for d, c, t in TAILS] + [
    ("TEMP given with a trailing backslash: one separator before the directory name",
     (case_typical, (None, "", "temp/", None))),
    ("TEMP with a name beyond ASCII reaches the module exactly",
     (case_typical, (None, "", "\u4e34\u65f6 temp", None))),
    ("the module's result is not the exit code", (case_typical, (None, "", "temp", {"KZ_MODULE_RETURN": "7"}))),
    ("module without the export: notice while it is loaded, unloaded after",
     (case_outcome, (lambda ctx: [("KZInstaller.dll", module(ctx, "noexport_module.dll"))] + payload()[:1],
                     True, True, ["loaded", "unloaded"]))),
    ("package without KZInstaller.dll: notice while its files are on disk",
     (case_outcome, (no_module, False, True, None))),
    ("KZInstaller.dll not a DLL: notice",
     (case_outcome, (lambda ctx: [("KZInstaller.dll", b"MZ but nothing more" * 20)], False, True, None))),
    ("KZInstaller.dll failing its initialisation: notice",
     (case_outcome, (lambda ctx: [("KZInstaller.dll", module(ctx, "failing_module.dll"))], False, True,
                     ["refused"]))),
    ("sibling DLL loaded by bare name from the extraction directory only", (case_sibling, None)),
    ("what the module leaves is removed but a read-only file; a link's target kept", (case_leftovers, None)),
    ("a short write leaves no truncated file and calls no module", (case_short_write, None)),
    ("signed with osslsigncode after packing: still reaches the module with every file", (case_signed, None)),
    ("module and setup file signed by pack --sign-command: the signed module gets every file",
     (case_signed_while_packing, None)),
]


def run_case(ctx, desc, row):
    fn, arg = row
    fn(ctx, desc, arg)


if __name__ == "__main__":
    sys.exit(run_cases(__doc__, CASES, run_case))
