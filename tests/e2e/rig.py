"""The wine test rig: runs the real Windows programs under wine and reports
what the user would have seen.

One rig serves a whole test run: a wine prefix made once (32-bit, no Mono or
Gecko, no crash dialog), its own persistent wineserver, and an Xvfb display,
all under one run directory whose state.json lets separate test processes
share them. Each run of a program gets its own work directory and, usually,
its own TEMP; the spawner starts the program with an exact command line and
that TEMP, the watcher finds its notices by caption, reads and closes them.
Wine's output always goes to files: its service processes outlive the call
and would hold a pipe open.

    rig = Rig.create(run_dir)      # or Rig.load(run_dir) in a test process
    result = rig.run(exe, cmdline, temp=some_unix_dir)
    result.exit_code, result.notices, result.window_ms
    rig.destroy()
"""

import json
import os
import resource
import shutil
import signal
import struct
import subprocess
import time
import uuid
import zlib

# The launcher's notice, as the user sees it.
NOTICE_CAPTION = "Nivra\u6d4f\u89c8\u5668" "8.0.2 \u5b89\u88c5"
NOTICE_TEXT = "\u60a8\u4e0b\u8f7d\u7684\u5b89\u88c5\u5305\u4e0d\u5b8c\u6574\uff0c\u8bf7\u91cd\u65b0\u4e0b\u8f7d\u3002"
# The launcher's exit code on the incomplete-package path, notice or not:
# ERROR_FILE_CORRUPT.
INCOMPLETE_EXIT_CODE = 1392

BASE_ENV = {
    "WINEARCH": "win32",
    "WINEDEBUG": "-all",
    "WINEDLLOVERRIDES": "mscoree,mshtml=",
    "LC_ALL": "C.UTF-8",
}


# The files a run leaves in its work directory: the requests, results and
# output of the spawner and the watcher.
RUN_FILES = frozenset({"spawn.req", "watch.req", "pid", "go", "spawn-result", "watch-report.json", "stop", "ready",
                       "spawner.out", "watcher.out"})

# How long one program may run before the spawner ends it. A launcher run
# takes well under a second; the limit is for a machine loaded far beyond
# that, and a run that reaches it is reported as timed out.
RUN_LIMIT_S = 120

# How long a helper program may take to start, to answer or to end.
HELPER_LIMIT_S = 120


class RigError(Exception):
    pass


def monotonic_ms():
    """wine's GetTickCount as Linux sees it: CLOCK_MONOTONIC_RAW in whole
    milliseconds (wineserver's clock; CLOCK_MONOTONIC drifts away from it
    under NTP slewing, by hundreds of milliseconds here)."""
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC_RAW) // 1_000_000


def to_hex16(text):
    """Text as UTF-16LE hex, the form the Windows helpers read (surrogate
    code points pass through unpaired)."""
    return text.encode("utf-16-le", "surrogatepass").hex()


def from_hex16(hex_text):
    return bytes.fromhex(hex_text).decode("utf-16-le", "surrogatepass")


def win_path(unix_path):
    """The Windows path of a Unix path through wine's Z: drive."""
    return "Z:" + os.path.abspath(unix_path).replace("/", "\\")


def _write_request(path, items):
    with open(path, "w", encoding="utf-8") as f:
        for key, value in items:
            f.write(f"{key}={value}\n")


def _read_keyvalues(path):
    out = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if "=" in line:
                key, value = line.split("=", 1)
                out[key] = value
    return out


def _wait_for(predicate, timeout_s, step_s=0.02):
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step_s)
    return predicate()


def _tail(path, size=2000):
    """The end of a program's output file, for a message."""
    try:
        with open(path, "rb") as f:
            f.seek(max(0, os.path.getsize(path) - size))
            return f.read().decode("utf-8", "replace")
    except OSError as e:
        return f"({e})"


def _start_daemon(argv, env, log_path, **kw):
    """A process that must outlive its starter without holding its pipes."""
    log = open(log_path, "ab")
    try:
        return subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                start_new_session=True, **kw)
    finally:
        log.close()


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except (ProcessLookupError, PermissionError):
        return False


def bmp_to_png(bmp_path, png_path):
    """Converts the watcher's pictures (uncompressed bottom-up 24-bit BMP)
    to PNG, with the standard library alone."""
    with open(bmp_path, "rb") as f:
        data = f.read()
    if data[:2] != b"BM":
        raise RigError(f"{bmp_path}: not a BMP file")
    offset = struct.unpack_from("<I", data, 10)[0]
    width, height, _planes, bits, compression = struct.unpack_from("<iiHHI", data, 18)
    if bits != 24 or compression != 0 or width <= 0 or height == 0:
        raise RigError(f"{bmp_path}: not an uncompressed 24-bit picture")
    stride = (width * 3 + 3) & ~3
    rows = range(abs(height) - 1, -1, -1) if height > 0 else range(-height)
    raw = bytearray()
    for y in rows:
        line = data[offset + y * stride: offset + y * stride + width * 3]
        rgb = bytearray(len(line))
        rgb[0::3], rgb[1::3], rgb[2::3] = line[2::3], line[1::3], line[0::3]
        raw += b"\0" + rgb

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, abs(height), 8, 2, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))
    with open(png_path, "wb") as f:
        f.write(png)


class Notice:
    """One message box the watcher found, closed and described."""

    def __init__(self, raw):
        self.raw = raw
        self.caption = from_hex16(raw["caption_hex"])
        self.text = from_hex16(raw["text_hex"])
        self.closed = raw["closed"]
        self.children = [dict(c, cls=from_hex16(c["class_hex"]), text=from_hex16(c["text_hex"]))
                         for c in raw["children"]]
        # Entries that appeared in TEMP since the run began, while this box was up.
        self.temp_new = []
        for e in raw.get("temp_new", []):
            entry = dict(e, name=from_hex16(e["name_hex"]))
            if "tree" in e:
                entry["tree"] = [dict(t, path=from_hex16(t["path_hex"])) for t in e["tree"]]
            self.temp_new.append(entry)

    def buttons(self):
        return [c for c in self.children if c["cls"].lower() == "button" and c["visible"]]

    def looks(self):
        """What tells one kind of box from another: window styles, owner,
        and each visible control's class, id, style, whether it holds an
        icon and, for an icon control, which of the system's icons it shows
        (read inside the box's process, never from the screen). The text is
        compared on its own."""
        return {
            "style": self.raw["style"],
            "exstyle": self.raw["exstyle"],
            "has_owner": self.raw["has_owner"],
            "controls": sorted((c["cls"].lower(), c["id"], c["style"], c["has_icon"], c.get("icon") or "",
                                c["text"] if c["cls"].lower() == "button" else None)
                               for c in self.children if c["visible"]),
        }

    def icons(self):
        """The kind of each visible icon control's picture, in no order."""
        return sorted(c["icon"] for c in self.children if c["visible"] and c.get("icon"))


class RunResult:
    def __init__(self):
        self.created = False
        self.create_error = None
        self.exit_code = None
        self.timed_out = False
        self.pid = None
        self.notices = []
        self.other_windows = []
        self.watcher_timed_out = False
        self.window_ms = (0, 0)   # CLOCK_MONOTONIC ms just before the start and just after the end
        self.elapsed_s = 0.0
        self.work_dir = None

    def __repr__(self):
        return (f"RunResult(exit={self.exit_code!r}, timed_out={self.timed_out}, "
                f"notices={len(self.notices)}, window={self.window_ms}, work={self.work_dir})")


def prefix_env(prefix, display=None, arch="win32"):
    """The environment of a wine program in the prefix at prefix: on the X
    display named, or, with display None, on none at all. arch "win32" is
    the rig's 32-bit prefix; "win64" one that runs 64-bit programs
    (kzsetup.exe) beside 32-bit ones."""
    env = dict(os.environ)
    env.update(BASE_ENV)
    env["WINEARCH"] = arch
    env["WINEPREFIX"] = prefix
    if display is None:
        env.pop("DISPLAY", None)
    else:
        env["DISPLAY"] = display
    return env


# wine loads a program into the process it starts only when it is handed the
# program's own file and is the loader of the program's architecture (wine
# for 32-bit, wine64 for 64-bit). Handed a bare name ("reg", "wineboot"),
# or a 64-bit program as wine, the process turns into start.exe, which
# starts the program a second time, through ShellExecuteEx, as a child, and
# a failure of that second start reaches the caller only as start.exe's
# message on stdout ("ShellExecuteEx failed: Internal error.") and exit
# code 1. The rig names every program by its path, to the loader of its
# architecture.
#
# Debian's wine has no preloader, so nothing reserves the addresses wine
# needs before Linux lays out the loader's process. The 64-bit loader sits
# at 0x7d000000 and the kernel starts its heap at a random point up to about
# 1 GiB above it; about one start in a few thousand the heap lands on
# 0x7ffe0000, where wine must map the shared user data, and the process
# ends at once with exit code 1 and "failed to map the shared user data"
# (an err line, which WINEDEBUG=-all hides). A 64-bit process therefore
# starts with address randomization off (setarch -R), so that its heap
# follows the loader; what it starts inherits that. The 32-bit loader's
# heap stays within 32 MiB of it, far below that page.
WINE64_LOADERS = ("wine64", "/usr/lib/wine/wine64")
IMAGE_FILE_MACHINE_AMD64 = 0x8664


def wine_loader(is_64bit):
    """The command that runs a 32-bit or a 64-bit program in wine's own
    process: the loader of its architecture (for 64-bit, with address
    randomization off)."""
    if not is_64bit:
        return ["wine"]
    for loader in WINE64_LOADERS:
        found = shutil.which(loader)
        if found:
            return ["setarch", "-R", found]
    raise RigError(f"wine's 64-bit loader is not here (looked for {', '.join(WINE64_LOADERS)})")


def wine_argv(exe):
    """The start of the command line that runs the program at exe (a Unix
    path) under wine: its own architecture's loader, then exe."""
    with open(exe, "rb") as f:
        head = f.read(4096)
    # The COFF header's Machine field follows the "PE\0\0" that e_lfanew points at.
    at = struct.unpack_from("<I", head, 0x3C)[0] if head[:2] == b"MZ" and len(head) >= 0x40 else None
    if at is None or head[at:at + 4] != b"PE\0\0" or len(head) < at + 6:
        raise RigError(f"{exe} is not a Windows program")
    return wine_loader(struct.unpack_from("<H", head, at + 4)[0] == IMAGE_FILE_MACHINE_AMD64) + [exe]


def wine_program_argv(env, name):
    """The start of the command line that runs wine's own program name
    (wineboot, reg) in the prefix env names: its file in the system
    directory of the prefix's architecture, to that architecture's loader."""
    return wine_loader(env["WINEARCH"] == "win64") + ["C:\\windows\\system32\\%s.exe" % name]


def make_prefix(env, logs):
    """Makes the prefix that env names (WINEPREFIX and WINEARCH, from prefix_env),
    which must not exist, and leaves its persistent wineserver running
    (stop_prefix ends it). A crash in it ends the program with its exception
    code instead of opening winedbg's dialog. wine's output goes to
    wineserver.log, wineboot.log and reg.log in the directory logs."""
    os.makedirs(env["WINEPREFIX"])
    server = _start_daemon(["wineserver", "-p"], env, os.path.join(logs, "wineserver.log"))
    server.wait(timeout=HELPER_LIMIT_S)   # it forks into the background and the starter returns
    boot = subprocess.run(wine_program_argv(env, "wineboot") + ["-i"], env=env, stdin=subprocess.DEVNULL,
                          stdout=open(os.path.join(logs, "wineboot.log"), "ab"),
                          stderr=subprocess.STDOUT, timeout=180)
    if boot.returncode != 0:
        raise RigError(f"wineboot -i failed with {boot.returncode} (see {logs}/wineboot.log)")
    reg = subprocess.run(wine_program_argv(env, "reg") + ["add", r"HKCU\Software\Wine\WineDbg", "/v", "ShowCrashDialog",
                          "/t", "REG_DWORD", "/d", "0", "/f"], env=env, stdin=subprocess.DEVNULL,
                         stdout=open(os.path.join(logs, "reg.log"), "ab"), stderr=subprocess.STDOUT,
                         timeout=HELPER_LIMIT_S)
    if reg.returncode != 0:
        raise RigError(f"could not turn off the crash dialog (see {logs}/reg.log)")


def stop_prefix(env):
    """Ends the wineserver of the prefix env names, and the processes it keeps."""
    try:
        subprocess.run(["wineserver", "-k"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
    except subprocess.TimeoutExpired:
        pass


class Rig:
    def __init__(self, run_dir, state):
        self.run_dir = os.path.abspath(run_dir)
        self.state = state
        # Where spawner.exe and watcher.exe are; set by the test's caller.
        self.helpers_dir = None
        self.prefix = state["prefix"]
        self.display = state["display"]

    # ---- lifetime -------------------------------------------------------

    @staticmethod
    def env_for(prefix, display):
        return prefix_env(prefix, display)

    @classmethod
    def create(cls, run_dir, helpers_dir, log=print):
        """Makes the prefix, starts Xvfb and the persistent wineserver.
        A rig left behind in run_dir by an interrupted run is stopped first."""
        run_dir = os.path.abspath(run_dir)
        if os.path.exists(os.path.join(run_dir, "state.json")):
            try:
                cls.load(run_dir).destroy(remove=False)
            except Exception as e:  # a broken leftover is simply replaced
                log(f"rig: stale state ignored: {e}")
        if os.path.lexists(run_dir):
            # Moved aside first: a process of the old rig that is still
            # ending may write into it while it is removed.
            aside = f"{run_dir}.old-{uuid.uuid4().hex[:10]}"
            os.rename(run_dir, aside)
            shutil.rmtree(aside, ignore_errors=True)
        os.makedirs(run_dir)
        logs = os.path.join(run_dir, "logs")
        os.makedirs(logs)
        prefix = os.path.join(run_dir, "prefix")
        started = time.monotonic()

        # Xvfb picks a free display itself and tells us its number.
        read_fd, write_fd = os.pipe()
        xvfb = _start_daemon(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "2048x1536x24",
                              "-nolisten", "tcp"], dict(os.environ), os.path.join(logs, "xvfb.log"),
                             pass_fds=(write_fd,))
        os.close(write_fd)
        number = b""
        deadline = time.monotonic() + 20
        os.set_blocking(read_fd, False)
        while time.monotonic() < deadline and not number.endswith(b"\n"):
            try:
                chunk = os.read(read_fd, 16)
                if chunk == b"":
                    break
                number += chunk
            except BlockingIOError:
                time.sleep(0.02)
        os.close(read_fd)
        if not number.strip().isdigit():
            xvfb.kill()
            raise RigError("Xvfb did not report a display (see logs/xvfb.log)")
        display = ":" + number.strip().decode()

        state = {"prefix": prefix, "display": display, "xvfb_pid": xvfb.pid}
        # Written at once, so that a setup that fails from here on still
        # leaves what it started to the clean-up.
        with open(os.path.join(run_dir, "state.json"), "w") as f:
            json.dump(state, f)
        try:
            return cls._create_wine(run_dir, helpers_dir, state, logs, started)
        except BaseException:
            cls(run_dir, state).destroy(remove=False)
            raise

    @classmethod
    def _create_wine(cls, run_dir, helpers_dir, state, logs, started):
        prefix, display = state["prefix"], state["display"]
        env = cls.env_for(prefix, display)
        make_prefix(env, logs)
        # A virtual desktop: without a window manager on Xvfb, wine waits two
        # seconds for every window it hides; inside its own desktop it does not.
        for key, name, value in ((r"HKCU\Software\Wine\Explorer", "Desktop", "Default"),
                                 (r"HKCU\Software\Wine\Explorer\Desktops", "Default", "2048x1536")):
            reg = subprocess.run(wine_program_argv(env, "reg") + ["add", key, "/v", name, "/d", value, "/f"], env=env,
                                 stdin=subprocess.DEVNULL, stdout=open(os.path.join(logs, "reg.log"), "ab"),
                                 stderr=subprocess.STDOUT, timeout=HELPER_LIMIT_S)
            if reg.returncode != 0:
                raise RigError("could not set the virtual desktop (see logs/reg.log)")
        # The desktop that wineboot brought up is the plain one: start again so
        # that the settings take effect.
        for argv in (["wineserver", "-k"], ["wineserver", "-w"]):
            subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=HELPER_LIMIT_S)
        server = _start_daemon(["wineserver", "-p"], env, os.path.join(logs, "wineserver.log"))
        server.wait(timeout=HELPER_LIMIT_S)
        rig = cls(run_dir, state)
        rig.helpers_dir = helpers_dir
        # wine ends its desktop and services once the last program has gone,
        # and bringing them back costs about ten seconds (a timed-out RPC
        # service start) in whichever program comes next. One idle program
        # with a hidden window keeps them up for the whole test run.
        keeper_env = rig.env({"KZ_PROBE_MODE": "idle"})
        _start_daemon(["wine", rig.helper("rig_probe.exe")], keeper_env, os.path.join(logs, "keeper.log"))
        # The first notice pays for starting the desktop; it also proves the
        # rig finds, reads and closes a notice before any test relies on it.
        warm = rig.run(os.path.join(helpers_dir, "rig_probe.exe"), win_env={"KZ_PROBE_MODE": "notice"},
                       work_dir=os.path.join(run_dir, "logs"))
        if warm.exit_code != 0 or len(warm.notices) != 1 or warm.notices[0].text != NOTICE_TEXT:
            raise RigError(f"the rig could not see a notice: {warm!r}")
        state["setup_s"] = round(time.monotonic() - started, 2)
        with open(os.path.join(run_dir, "state.json"), "w") as f:
            json.dump(state, f)
        return rig

    @classmethod
    def load(cls, run_dir):
        with open(os.path.join(run_dir, "state.json")) as f:
            return cls(run_dir, json.load(f))

    def destroy(self, remove=True):
        stop_prefix(self.env_for(self.prefix, self.display))
        pid = self.state.get("xvfb_pid")
        if pid and _pid_alive(pid):
            os.kill(pid, signal.SIGTERM)
            if not _wait_for(lambda: not _pid_alive(pid), 5):
                os.kill(pid, signal.SIGKILL)
        try:
            os.remove(os.path.join(self.run_dir, "state.json"))
        except FileNotFoundError:
            pass
        if remove:
            shutil.rmtree(self.prefix, ignore_errors=True)

    # ---- running programs -------------------------------------------------

    def env(self, extra=None):
        env = self.env_for(self.prefix, self.display)
        if extra:
            env.update(extra)
        return env

    def new_work_dir(self, name="run"):
        path = os.path.join(self.run_dir, "work", f"{name}-{uuid.uuid4().hex[:10]}")
        os.makedirs(path)
        return path

    def wine(self, argv, work_dir, name, timeout_s=60, extra_env=None, fsize_limit=None):
        """Runs a wine program to its end, output to files in work_dir.
        fsize_limit: RLIMIT_FSIZE in bytes for it and what it starts, with
        SIGXFSZ ignored, so that a write past the limit comes back short."""
        def limit():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (fsize_limit, fsize_limit))
        out = open(os.path.join(work_dir, f"{name}.out"), "ab")
        try:
            return subprocess.run(["wine"] + argv, env=self.env(extra_env), stdin=subprocess.DEVNULL,
                                  stdout=out, stderr=subprocess.STDOUT, timeout=timeout_s, cwd=work_dir,
                                  preexec_fn=limit if fsize_limit else None)
        finally:
            out.close()

    def run(self, exe, cmdline=None, temp=None, win_env=None, timeout_s=RUN_LIMIT_S, watch=True, work_dir=None,
            caption=NOTICE_CAPTION, cwd=None, fsize_limit=None, picture_dir=None, window_picture_ms=None,
            unix_env=None):
        """Starts exe (a Unix path) through the spawner and watches its notices.

        cmdline: the exact Windows command line (default: the quoted exe path).
        temp: a Unix directory (made Z:\\...) or a Windows path string starting
        with a drive letter; set as TEMP and TMP of the program. None keeps
        the prefix's default. win_env: further variables for the program.
        unix_env: further Unix variables for the spawner's wine process, whose
        locale (LC_ALL, LOCPATH) the program's process takes on.
        picture_dir: a Unix directory where the watcher saves each notice as
        it draws itself (box-1.bmp, box-2.bmp, ...; see bmp_to_png), and
        each other top-level window of the program's first thread as it is
        destroyed (last-window-1.bmp, ...); with window_picture_ms, also
        each other window that is still up that long after it appeared
        (window-1.bmp, ...).
        """
        work = work_dir or self.new_work_dir(os.path.splitext(os.path.basename(exe))[0])
        exe_win = win_path(exe)
        if cmdline is None:
            cmdline = f'"{exe_win}"'
        if temp is not None and not (len(temp) > 1 and temp[1] == ":"):
            temp = win_path(temp)
        result = RunResult()
        result.work_dir = work
        pid_file = os.path.join(work, "pid")
        spawn_result = os.path.join(work, "spawn-result")
        report = os.path.join(work, "watch-report.json")
        stop_file = os.path.join(work, "stop")
        ready_file = os.path.join(work, "ready")
        go_file = os.path.join(work, "go")

        items = [("exe", exe_win), ("cmdline_hex", to_hex16(cmdline)), ("result", win_path(spawn_result)),
                 ("pid_file", win_path(pid_file)), ("timeout_ms", str(int(timeout_s * 1000)))]
        if temp is not None:
            items.append(("temp", temp))
        if watch:
            # The program runs once the watcher knows it.
            items.append(("go_file", win_path(go_file)))
        if cwd is not None:
            items.append(("cwd", win_path(cwd)))
        for name, value in (win_env or {}).items():
            items.append(("env_hex", to_hex16(f"{name}={value}")))

        watcher = None
        if watch:
            witems = [("caption_hex", to_hex16(caption)), ("pid_file", win_path(pid_file)),
                      ("stop_file", win_path(stop_file)), ("ready_file", win_path(ready_file)),
                      ("go_file", win_path(go_file)),
                      ("report", win_path(report)), ("timeout_ms", str(int((timeout_s + 2 * HELPER_LIMIT_S) * 1000)))]
            if temp is not None:
                witems.append(("temp", temp))
            if picture_dir is not None:
                witems.append(("picture_dir", win_path(picture_dir)))
                if window_picture_ms:
                    witems.append(("window_picture_ms", str(int(window_picture_ms))))
            _write_request(os.path.join(work, "watch.req"), witems)
            wout = open(os.path.join(work, "watcher.out"), "ab")
            watcher = subprocess.Popen(["wine", self.helper("watcher.exe"), win_path(os.path.join(work, "watch.req"))],
                                       env=self.env(), stdin=subprocess.DEVNULL, stdout=wout,
                                       stderr=subprocess.STDOUT, cwd=work)
            wout.close()
            if not _wait_for(lambda: os.path.exists(ready_file) or watcher.poll() is not None, HELPER_LIMIT_S):
                watcher.kill()
                raise RigError(f"watcher did not start within {HELPER_LIMIT_S} s ({work})")
            if not os.path.exists(ready_file):
                raise RigError(f"watcher ended early with {watcher.returncode} ({work})")
            # The spawner waits for the go file while this process runs.
            items.append(("watcher_pid", _read_keyvalues(ready_file)["pid"]))
        _write_request(os.path.join(work, "spawn.req"), items)

        try:
            self._spawn_and_collect(result, work, watcher, timeout_s, fsize_limit, spawn_result, report, stop_file,
                                    unix_env)
        finally:
            if watcher is not None and watcher.poll() is None:
                watcher.kill()
                watcher.wait()
        return result

    def _spawn_and_collect(self, result, work, watcher, timeout_s, fsize_limit, spawn_result, report, stop_file,
                           unix_env=None):
        started = time.monotonic()
        t0 = monotonic_ms()
        try:
            self.wine([self.helper("spawner.exe"), win_path(os.path.join(work, "spawn.req"))], work, "spawner",
                      timeout_s=timeout_s + HELPER_LIMIT_S, fsize_limit=fsize_limit, extra_env=unix_env)
        except subprocess.TimeoutExpired:
            raise RigError(f"spawner did not end within {HELPER_LIMIT_S} s of its child's limit ({work})")
        t1 = monotonic_ms()
        result.window_ms = (t0, t1)
        result.elapsed_s = time.monotonic() - started
        if not os.path.exists(spawn_result):
            raise RigError(f"spawner wrote no result ({work})")
        spawned = _read_keyvalues(spawn_result)
        if "pid_error" in spawned:
            raise RigError(f"the spawner could not write the pid file (error {spawned['pid_error']}) ({work})")
        if spawned.get("go") == "0":
            if spawned.get("watcher_ended") == "1":
                code = watcher.wait() if watcher is not None else None
                raise RigError(f"the watcher ended with exit code {code} before it let the program go "
                               f"({work}; its output: {_tail(os.path.join(work, 'watcher.out'))!r})")
            raise RigError(f"the watcher did not let the program go within {HELPER_LIMIT_S} s ({work})")
        result.created = spawned.get("created") == "1"
        if not result.created:
            result.create_error = int(spawned.get("create_error", "0"))
        else:
            result.pid = int(spawned["pid"])
            result.exit_code = int(spawned["exit_code"])
            result.timed_out = spawned["timed_out"] == "1"

        if watcher is not None:
            open(stop_file, "w").close()
            try:
                watcher.wait(timeout=HELPER_LIMIT_S)
            except subprocess.TimeoutExpired:
                watcher.kill()
                raise RigError(f"watcher did not end within {HELPER_LIMIT_S} s of the run's end ({work})")
            if not os.path.exists(report):
                raise RigError(f"watcher wrote no report ({work})")
            with open(report, encoding="utf-8") as f:
                raw = json.load(f)
            if result.created and not raw.get("process_held"):
                # Its id alone could have named another program by the end.
                raise RigError(f"the watcher could not hold the program's process ({work})")
            result.notices = [Notice(n) for n in raw["notices"]]
            result.other_windows = [(from_hex16(w["class_hex"]), from_hex16(w["caption_hex"]))
                                    for w in raw["other_windows"]]
            result.watcher_timed_out = raw["timed_out"]

    def helper(self, name):
        """Windows path of one of the rig's helper programs."""
        if self.helpers_dir is None:
            raise RigError("the rig's helper directory is not set")
        return win_path(os.path.join(self.helpers_dir, name))


# ---- the prefix for shell scripts -------------------------------------------
#
#     eval "$(python3 tests/e2e/rig.py prefix DIR)"   # a fresh prefix at DIR, its
#                                                     # environment exported
#     python3 tests/e2e/rig.py stop DIR               # its wineserver ended
#
# The prefix is made by make_prefix, as for the rig, on the caller's
# DISPLAY (none when it is unset); wine's logs of the making stay in DIR.
# --win64 makes a 64-bit prefix (WINEARCH=win64), which kzsetup.exe needs.

def _main(argv):
    import argparse
    import shlex
    parser = argparse.ArgumentParser(prog="rig.py", description="a wine prefix for shell scripts")
    parser.add_argument("action", choices=["prefix", "stop"])
    parser.add_argument("dir")
    parser.add_argument("--win64", action="store_true", help="a 64-bit prefix")
    args = parser.parse_args(argv)
    prefix = os.path.abspath(args.dir)
    env = prefix_env(prefix, display=os.environ.get("DISPLAY"), arch="win64" if args.win64 else "win32")
    if args.action == "stop":
        stop_prefix(env)
        return 0
    if os.path.lexists(prefix):
        stop_prefix(env)
        shutil.rmtree(prefix)
    try:
        make_prefix(env, prefix)
    except (RigError, subprocess.TimeoutExpired) as e:
        stop_prefix(env)
        print(f"echo {shlex.quote(f'rig.py: no prefix at {prefix}: {e}')} >&2; false")
        return 1
    for key in ["WINEPREFIX"] + sorted(BASE_ENV):
        print(f"export {key}={shlex.quote(env[key])}")
    return 0


if __name__ == "__main__":
    import sys
    sys.exit(_main(sys.argv[1:]))
