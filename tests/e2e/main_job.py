#!/usr/bin/env python3
"""The main job's run: makes a small demo payload, packs it with the demo
installer module into a setup file, runs that under wine (the rig: its own
prefix, wineserver and Xvfb display, so no display is needed) and prints
what was installed where, what the launcher did in TEMP and how long each
stage took. Then the same setup file cut short, as an interrupted download:
the incomplete-package notice.

    main_job.py --bin-dir BUILD/win32 --tool KZSETUP [--run-dir DIR]
                [--timing NAME=SECONDS ...] [--pictures DIR]

--timing adds stages measured before this script (scripts/main-job passes
the package installation and the build); --pictures saves the boxes the
run showed as PNG files there (demo-done.png, notice.png).
"""
import argparse
import ctypes
import os
import re
import select
import shutil
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rig  # noqa: E402
import setupfile  # noqa: E402

DEMO_CAPTION = "Nivra Demo Setup"
DONE_TEXT = re.compile(r"^Nivra Demo is installed in (.+)\.$")
MODULE_NAME = "KZInstaller.dll"


def demo_payload():
    """The payload's files as [(relative name, bytes)]: text, a Chinese file
    name, a subdirectory two levels deep, a compressible and an
    incompressible binary file."""
    noise = bytearray()
    state = 0x2545F491
    while len(noise) < 48 * 1024:
        state = (state * 1103515245 + 12345) & 0xFFFFFFFF
        noise.append(state >> 24)
    return [
        ("readme.txt", b"Nivra Demo\r\n\r\nA small payload that the demo installer module copies into its target.\r\n"),
        ("\u8bf4\u660e.txt", "Nivra \u6d4f\u89c8\u5668\u6f14\u793a\u5b89\u88c5\u5305\u3002\r\n".encode("utf-8") * 8),
        ("config/settings.ini", b"[general]\r\nlanguage=zh-CN\r\nupdates=off\r\n"),
        ("data/tables/lookup.bin", bytes(range(256)) * 256),
        ("data/tables/noise.bin", bytes(noise)),
    ]


def write_payload(root, files, module_path):
    shutil.rmtree(root, ignore_errors=True)
    for name, content in files:
        path = os.path.join(root, *name.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
    shutil.copyfile(module_path, os.path.join(root, MODULE_NAME))


def installable(payload):
    """What the demo module copies: every file but the module at the top."""
    return {n: c for n, c in payload.items() if n != MODULE_NAME}


def set_up_fonts(the_rig, log=print):
    """Fonts for pictures that look like Windows: wine's own Tahoma and
    Marlett (fonts-wine; this wine build does not load them from where the
    package puts them, so boxes fall back to other faces and the close
    button shows a letter), put into the prefix's Fonts folder, and Tahoma
    linked to a font with both Latin and CJK glyphs (fonts-wqy-microhei) for
    the Chinese texts, which otherwise show as empty squares. What the rig
    reads through the API is the same either way."""
    fonts = os.path.join(the_rig.prefix, "drive_c", "windows", "Fonts")
    wine_fonts = "/usr/share/wine/fonts"
    if os.path.isdir(wine_fonts) and os.path.isdir(fonts):
        for name in sorted(os.listdir(wine_fonts)):
            if name.endswith(".ttf"):
                shutil.copyfile(os.path.join(wine_fonts, name), os.path.join(fonts, name))
    if not os.path.exists("/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"):
        log("  (fonts-wqy-microhei is not installed: Chinese text is drawn as squares in pictures)")
        return
    key = r"HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink"
    with open(os.path.join(the_rig.run_dir, "logs", "fontlink.log"), "ab") as log_file:
        # The bold face, used for captions, is linked under its own name.
        for face in ("Tahoma", "Tahoma Bold"):
            subprocess.run(rig.wine_program_argv(the_rig.env(), "reg") + ["add", key, "/v", face, "/t", "REG_MULTI_SZ",
                            "/d", "wqy-microhei.ttc,WenQuanYi Micro Hei", "/f"], env=the_rig.env(),
                           stdin=subprocess.DEVNULL, stdout=log_file, stderr=subprocess.STDOUT, timeout=60,
                           check=True)


def tree(root):
    """Every file below root: {relative name with '/': bytes}."""
    out = {}
    for directory, subdirs, names in os.walk(root):
        subdirs.sort()
        for name in sorted(names):
            path = os.path.join(directory, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, root).replace(os.sep, "/")] = f.read()
    return out


def unix_path_in_prefix(prefix, windows_path):
    """Where a drive path inside the wine prefix is on the Unix side: the
    drive's link in dosdevices, then each component matched without regard
    to letter case, as wine looks names up."""
    drive, _, rest = windows_path.partition(":")
    path = os.path.realpath(os.path.join(prefix, "dosdevices", drive.lower() + ":"))
    for part in [p for p in rest.split("\\") if p]:
        candidates = [n for n in os.listdir(path) if n.lower() == part.lower()] if os.path.isdir(path) else []
        path = os.path.join(path, candidates[0] if candidates else part)
    return path


class TempWatch:
    """Follows TEMP from outside wine: when the extraction directory appears
    and goes (inotify on TEMP), and when each file in it is written and
    closed. Times are CLOCK_MONOTONIC_RAW milliseconds, the rig's clock for
    the start of a run.

    Files are followed by fanotify on TEMP's mount, which sees every file
    closed after writing from the start, wherever it is: an inotify watch
    on the new directory, added once its creation has been read, would
    miss what the launcher writes into it before then. Without the right
    to use fanotify (it needs root), the watch on the new directory is the
    fallback, and files written before it was set are not seen."""

    IN_CLOSE_WRITE, IN_CREATE, IN_DELETE, IN_ISDIR = 0x8, 0x100, 0x200, 0x40000000
    FAN_CLOSE_WRITE, FAN_CLASS_NOTIF, FAN_CLOEXEC, FAN_NONBLOCK = 0x8, 0x0, 0x1, 0x2
    FAN_MARK_ADD, FAN_MARK_MOUNT, AT_FDCWD = 0x1, 0x10, -100
    FAN_EVENT = struct.Struct("=IBBHQii")   # struct fanotify_event_metadata

    def __init__(self, temp):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64, ctypes.c_int,
                                            ctypes.c_char_p]
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        self.temp = os.path.realpath(temp)
        self.fan_fd = self._fanotify(self.temp)
        self.dirs = {}          # watch descriptor -> directory path relative to TEMP ("" for TEMP)
        self.events = []        # (ms, what, relative path)
        self.stop = threading.Event()
        self._watch(self.temp, "", self.IN_CREATE | self.IN_DELETE)
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def _fanotify(self, temp):
        fd = self.libc.fanotify_init(self.FAN_CLASS_NOTIF | self.FAN_CLOEXEC | self.FAN_NONBLOCK,
                                     os.O_RDONLY | os.O_LARGEFILE)
        if fd < 0:
            return None
        if self.libc.fanotify_mark(fd, self.FAN_MARK_ADD | self.FAN_MARK_MOUNT, self.FAN_CLOSE_WRITE,
                                   self.AT_FDCWD, os.fsencode(temp)) != 0:
            os.close(fd)
            return None
        return fd

    @staticmethod
    def now_ms():
        return time.clock_gettime_ns(time.CLOCK_MONOTONIC_RAW) / 1e6

    def _watch(self, path, relative, mask):
        wd = self.libc.inotify_add_watch(self.fd, os.fsencode(path), mask)
        if wd >= 0:
            self.dirs[wd] = relative
        return wd >= 0

    def _loop(self):
        fds = [self.fd] + ([self.fan_fd] if self.fan_fd is not None else [])
        while not self.stop.is_set():
            ready, _, _ = select.select(fds, [], [], 0.05)
            if ready:
                self._read_pending()

    def _batches(self, fd):
        """What the non-blocking fd holds now, read by read, each with the
        time it was read."""
        while True:
            try:
                data = os.read(fd, 65536)
            except BlockingIOError:
                return
            yield self.now_ms(), data

    def _read_pending(self):
        """Takes in every event the kernel holds for us now."""
        if self.fan_fd is not None:
            self._read_fanotify()
        for at, data in self._batches(self.fd):
            offset = 0
            while offset + 16 <= len(data):
                wd, mask, _cookie, length = struct.unpack_from("iIII", data, offset)
                name = os.fsdecode(data[offset + 16: offset + 16 + length].rstrip(b"\0"))
                offset += 16 + length
                base = self.dirs.get(wd)
                if base is None:
                    continue
                relative = f"{base}/{name}" if base else name
                if mask & self.IN_CREATE and mask & self.IN_ISDIR:
                    self.events.append((at, "directory made", relative))
                    if self.fan_fd is None:
                        self._watch(os.path.join(self.temp, *relative.split("/")), relative,
                                    self.IN_CREATE | self.IN_CLOSE_WRITE)
                elif mask & self.IN_CLOSE_WRITE:
                    self.events.append((at, "file written", relative))
                elif mask & self.IN_DELETE and mask & self.IN_ISDIR and not base:
                    self.events.append((at, "directory removed", relative))

    def _read_fanotify(self):
        """Files closed after writing anywhere below TEMP's directories (the
        mount's other files are passed over)."""
        prefix = self.temp + "/"
        for at, data in self._batches(self.fan_fd):
            offset = 0
            while offset + self.FAN_EVENT.size <= len(data):
                length, _vers, _reserved, _meta, _mask, fd, _pid = self.FAN_EVENT.unpack_from(data, offset)
                offset += length
                if fd < 0:
                    continue
                try:
                    path = os.readlink(f"/proc/self/fd/{fd}")
                finally:
                    os.close(fd)
                if path.endswith(" (deleted)"):
                    path = path[:-len(" (deleted)")]
                # Only files in a directory below TEMP: the extraction directory's.
                if path.startswith(prefix) and "/" in path[len(prefix):]:
                    self.events.append((at, "file written", path[len(prefix):]))

    def close(self):
        """Stops following TEMP. The events of a run that has ended are all
        queued by then: whatever the thread had not read yet is read here."""
        self.stop.set()
        self.thread.join()
        self._read_pending()
        os.close(self.fd)
        if self.fan_fd is not None:
            os.close(self.fan_fd)


def pack(tool, launcher, payload_root, setup):
    subprocess.run([tool, "pack", "--quiet", "--launcher", launcher, "-o", setup, "-C", payload_root, "."],
                   check=True, stdin=subprocess.DEVNULL, timeout=120)
    listing = subprocess.run([tool, "list", setup], check=True, stdin=subprocess.DEVNULL, capture_output=True,
                             text=True, timeout=60).stdout
    return listing


def run_setup(the_rig, setup, work, target=None, picture_dir=None, window_picture_ms=None):
    """Runs the packed demo setup file; returns the rig's result, the
    directory events seen in TEMP and the TEMP directory."""
    temp = os.path.join(work, "temp")
    os.makedirs(temp, exist_ok=True)
    cmdline = f'"{rig.win_path(setup)}"' + (f" /D={target}" if target else "")
    watch = TempWatch(temp)
    try:
        result = the_rig.run(setup, cmdline, temp=temp, work_dir=work, caption=DEMO_CAPTION,
                             picture_dir=picture_dir, window_picture_ms=window_picture_ms)
    finally:
        watch.close()
    return result, watch.events, temp


def take_progress_picture(the_rig, bin_dir, tool, work, pictures, out=print, files=4000, after_ms=2000):
    """The demo module's progress window, saved while it copies a payload of
    many small files (the per-file work, not the bytes, makes the copy last
    long enough to see the bar move) as demo-module.png."""
    module = os.path.join(bin_dir, "examples", "demo_module", MODULE_NAME)
    groups = ("assets", "data", "locales", "plugins")
    payload = [(f"{groups[i % 4]}/{groups[i % 4]}_part_{i // 4 + 1:04}.bin", bytes([i % 251]) * (512 + i % 997))
               for i in range(files)]
    root = os.path.join(work, "payload")
    write_payload(root, payload, module)
    setup = os.path.join(work, "nivra-demo-setup-large.exe")
    pack(tool, os.path.join(bin_dir, "kzlauncher.exe"), root, setup)
    run_work = os.path.join(work, "run")
    shots = os.path.join(work, "pictures")
    os.makedirs(shots)
    result, _events, _temp = run_setup(the_rig, setup, run_work, r"C:\Program Files\Nivra Demo", shots,
                                       window_picture_ms=after_ms)
    # The picture taken that long into the copy; without after_ms, or when
    # the copy ended sooner, the window as it was destroyed, bar full.
    source = os.path.join(shots, "window-1.bmp")
    if not os.path.exists(source):
        source = os.path.join(shots, "last-window-1.bmp")
    if result.exit_code != 0 or not os.path.exists(source):
        out(f"picture: demo-module.png not taken (exit code {result.exit_code}, "
            f"windows {result.other_windows})")
        return None
    os.makedirs(pictures, exist_ok=True)
    target = os.path.join(pictures, "demo-module.png")
    rig.bmp_to_png(source, target)
    moment = f"{after_ms} ms into the copy" if source.endswith("/window-1.bmp") else "as the window closed"
    out(f"picture: {target} ({files} files, {moment})")
    return source, target


def run_main_job(the_rig, bin_dir, tool, work, target=None, pictures=None, out=print):
    """The whole job on a rig that is up. Returns what a test checks:
    {"payload", "installed", "result", "target", "target_unix", "left_in_temp",
     "extraction_dir", "module_written", "cut_result", "cut_left_in_temp",
     "pictures": {png name: (bmp path, png path)}, "timings"}."""
    timings = []
    launcher = os.path.join(bin_dir, "kzlauncher.exe")
    module = os.path.join(bin_dir, "examples", "demo_module", MODULE_NAME)
    payload_root = os.path.join(work, "payload")
    write_payload(payload_root, demo_payload(), module)
    payload = tree(payload_root)
    setup = os.path.join(work, "nivra-demo-setup.exe")

    started = time.monotonic()
    listing = pack(tool, launcher, payload_root, setup)
    timings.append(("pack (kzsetup pack, then list)", time.monotonic() - started))
    out(f"setup file: {setup}")
    out(f"  {os.path.getsize(setup):,} bytes: the launcher {os.path.getsize(launcher):,} bytes "
        f"and a package of {len(payload)} entries from {payload_root}")
    for line in listing.rstrip("\n").splitlines():
        out(f"  {line}")

    pictures_work = os.path.join(work, "pictures")
    os.makedirs(pictures_work, exist_ok=True)
    run_work = os.path.join(work, "run")
    os.makedirs(run_work, exist_ok=True)
    out(f"running it under wine: {rig.win_path(setup)}{' /D=' + target if target else ''}")
    out(f"  TEMP={rig.win_path(os.path.join(run_work, 'temp'))}, display {the_rig.display} (Xvfb)")
    done_pictures = os.path.join(pictures_work, "done")
    os.makedirs(done_pictures, exist_ok=True)
    result, events, temp = run_setup(the_rig, setup, run_work, target, done_pictures if pictures else None)
    timings.append(("the run (wine starts the setup file until it exits)", result.elapsed_s))
    out(f"  exit code {result.exit_code}{' (timed out)' if result.timed_out else ''}, {result.elapsed_s:.2f} s")
    for cls, caption in result.other_windows:
        out(f"  window seen: \"{caption}\" (class {cls})")
    installed_at = None
    for i, box in enumerate(result.notices, 1):
        out(f"  message box {i}: \"{box.caption}\": \"{box.text}\" (closed by the rig)")
        match = DONE_TEXT.match(box.text)
        if match:
            installed_at = match.group(1)

    summary = {"payload": payload, "result": result, "target": installed_at, "installed": {},
               "target_unix": None, "timings": timings, "extraction_dir": None, "pictures": {}}
    # Milliseconds from the moment the rig started the spawner.
    phases = [(at - result.window_ms[0], what, name) for at, what, name in events]
    made = [p for p in phases if p[1] == "directory made" and "/" not in p[2]]
    written = [p for p in phases if p[1] == "file written"]
    module_written = [p for p in written if p[2].endswith("/" + MODULE_NAME)]
    removed = [p for p in phases if p[1] == "directory removed"]
    if phases:
        out("  in TEMP, seen from outside (inotify and fanotify), from the start of the run:")
        shown = made[:1] + module_written[:1] + written[-1:] + removed[:1]
        for ms, what, name in sorted(set(shown)):
            label = "module written" if (ms, what, name) in module_written[:1] else what
            if written and (ms, what, name) == written[-1] and label == what:
                label = "last file written"
            out(f"    +{ms:7.1f} ms  {label}: {name}")
        out(f"    ({len(written)} files written in the extraction directory)")
    if made:
        timings.append(("  start until the extraction directory exists", made[0][0] / 1000))
    if made and written:
        timings.append(("  extraction: the directory made until its last file written",
                        (written[-1][0] - made[0][0]) / 1000))
    if written and removed:
        timings.append(("  the installer module (window, copy, closing box) and the removal",
                        (removed[0][0] - written[-1][0]) / 1000))
    if removed:
        timings.append(("  the removal until the process has ended", result.elapsed_s - removed[0][0] / 1000))

    summary["extraction_dir"] = made[0][2] if made else None
    summary["module_written"] = bool(module_written)
    left = sorted(os.listdir(temp))
    summary["left_in_temp"] = left
    out(f"  left in TEMP afterwards: {', '.join(left) if left else 'nothing'}"
        + (f" (the extraction directory {made[0][2]} is gone)" if made and made[0][2] not in left else ""))

    if installed_at:
        target_unix = unix_path_in_prefix(the_rig.prefix, installed_at)
        summary["target_unix"] = target_unix
        installed = tree(target_unix) if os.path.isdir(target_unix) else {}
        summary["installed"] = installed
        out(f"installed into {installed_at}")
        out(f"  on this machine: {target_unix}")
        for name, content in sorted(installed.items()):
            out(f"  {len(content):10,}  {name}")
        expected = installable(payload)
        same = [n for n in expected if installed.get(n) == expected[n]]
        out(f"  {len(same)} of the payload's {len(expected)} files installed byte for byte"
            + (f" ({MODULE_NAME}, the installer itself, is not one of them)" if len(same) == len(expected) else
               f"; differing or missing: {', '.join(sorted(set(expected) - set(same)))}"))
        log = installed.get("install.log")
        if log is not None:
            out("  install.log:")
            for line in log.decode("utf-8-sig", "replace").splitlines():
                out(f"    {line}")
    else:
        out("the demo module did not say where it installed (see the boxes above)")

    # The same file cut in the middle of its package.
    with open(setup, "rb") as f:
        data = f.read()
    cut = os.path.join(work, "nivra-demo-setup-cut.exe")
    cut_data = data[:setupfile.cut_points(data)["in the middle of the body"]]
    with open(cut, "wb") as f:
        f.write(cut_data)
    cut_work = os.path.join(work, "cut")
    cut_temp = os.path.join(cut_work, "temp")
    os.makedirs(cut_temp, exist_ok=True)
    notice_pictures = os.path.join(pictures_work, "notice")
    os.makedirs(notice_pictures, exist_ok=True)
    out(f"the same setup file cut short, as an interrupted download: {cut} ({len(cut_data):,} of {len(data):,} bytes)")
    started = time.monotonic()
    cut_result = the_rig.run(cut, temp=cut_temp, work_dir=cut_work,
                             picture_dir=notice_pictures if pictures else None)
    timings.append(("the cut setup file's run, notice included", time.monotonic() - started))
    out(f"  exit code {cut_result.exit_code}, {cut_result.elapsed_s:.2f} s")
    for box in cut_result.notices:
        out(f"  notice: \"{box.caption}\": \"{box.text}\" (closed by the rig)")
    for cls, caption in cut_result.other_windows:
        out(f"  another window: \"{caption}\" (class {cls})")
    summary["cut_result"] = cut_result
    summary["cut_left_in_temp"] = sorted(os.listdir(cut_temp))
    out(f"  left in TEMP afterwards: {', '.join(summary['cut_left_in_temp']) or 'nothing'}")

    if pictures:
        os.makedirs(pictures, exist_ok=True)
        for source, name in ((os.path.join(pictures_work, "done", "box-1.bmp"), "demo-done.png"),
                             (os.path.join(notice_pictures, "box-1.bmp"), "notice.png")):
            if os.path.exists(source):
                rig.bmp_to_png(source, os.path.join(pictures, name))
                summary["pictures"][name] = (source, os.path.join(pictures, name))
                out(f"picture: {os.path.join(pictures, name)}")
            else:
                out(f"picture: {name} not taken (the box was not seen)")
    return summary


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin-dir", required=True, help="the Windows build's output directory")
    parser.add_argument("--tool", required=True, help="kzsetup")
    parser.add_argument("--run-dir", help="where the rig and the files of this run go "
                                          "(default: BIN_DIR/../main-job)")
    parser.add_argument("--timing", action="append", default=[], metavar="NAME=SECONDS")
    parser.add_argument("--pictures", help="save the boxes shown as PNG files in this directory")
    args = parser.parse_args()
    bin_dir = os.path.abspath(args.bin_dir)
    run_dir = os.path.abspath(args.run_dir or os.path.join(bin_dir, "..", "main-job"))
    timings = []
    for item in args.timing:
        name, _, seconds = item.rpartition("=")
        timings.append((name, float(seconds)))

    print("starting wine: a fresh 32-bit prefix, its wineserver, an Xvfb display ...", flush=True)
    started = time.monotonic()
    the_rig = rig.Rig.create(os.path.join(run_dir, "rig"), os.path.join(bin_dir, "tests", "win32"))
    timings.append(("wine start (prefix, wineserver, Xvfb, first program)", time.monotonic() - started))
    print(f"  prefix {the_rig.prefix}")
    try:
        set_up_fonts(the_rig)
        work = os.path.join(run_dir, "files")
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        summary = run_main_job(the_rig, bin_dir, os.path.abspath(args.tool), work,
                               pictures=os.path.abspath(args.pictures) if args.pictures else None)
        if args.pictures:
            large = os.path.join(run_dir, "files-progress")
            shutil.rmtree(large, ignore_errors=True)
            os.makedirs(large)
            take_progress_picture(the_rig, bin_dir, os.path.abspath(args.tool), large, os.path.abspath(args.pictures))
    finally:
        # The prefix stays, so that the installed files can be looked at.
        the_rig.destroy(remove=False)
    timings += summary["timings"]
    print("how long each stage took:")
    for name, seconds in timings:
        print(f"  {seconds:8.2f} s  {name}")
    ok = (summary["result"].exit_code == 0 and summary["target"] is not None
          and all(summary["installed"].get(n) == c for n, c in installable(summary["payload"]).items())
          and not summary["left_in_temp"] and len(summary["cut_result"].notices) == 1
          and summary["cut_result"].notices[0].text == rig.NOTICE_TEXT and not summary["cut_left_in_temp"])
    print("done: the payload is installed and TEMP is clean; the cut file gave the notice"
          if ok else "FAILED: see above")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
