"""Holding the tool at a known point while a test changes its files.

Two ways, neither depending on timing:

run_held(): the tool's stdout or stderr is a pipe that is full before the
tool starts, so its first write there waits in the kernel. The test sees it
waiting in /proc/PID/syscall (of any process, for a program run by wine),
acts, then drains the pipe.

PermissionGate: a fanotify permission event (root only) holds the tool
inside its first open or read of a marked file, or of a file in a marked
directory, until the test has acted; every event after that is allowed.
"""

import ctypes
import fcntl
import os
import select
import struct
import subprocess
import threading

# write and writev, x86_64 and aarch64.
WRITE_SYSCALLS = {"1", "20", "64", "66"}

HOLD_TIMEOUT = 120  # a guard against a tool that never gets there or hangs


def ended(pid):
    """True once the process pid is gone or a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def main_thread_waits_in_write(pid, fd):
    try:
        with open("/proc/%d/syscall" % pid) as f:
            parts = f.read().split()
    except OSError:
        return False
    return len(parts) > 1 and parts[0] in WRITE_SYSCALLS and int(parts[1], 16) == fd


def pipe_writer_waiting(target):
    """True when a thread of some process waits in a write to an fd that is
    the pipe target (a readlink of /proc/PID/fd/N, "pipe:[INODE]")."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            tasks = os.listdir("/proc/%s/task" % pid)
        except OSError:
            continue
        for task in tasks:
            try:
                with open("/proc/%s/task/%s/syscall" % (pid, task)) as f:
                    parts = f.read().split()
                if (len(parts) > 1 and parts[0] in WRITE_SYSCALLS and
                        os.readlink("/proc/%s/fd/%d" % (pid, int(parts[1], 16))) == target):
                    return True
            except (OSError, ValueError):
                continue
    return False


def waiting_in_write(pid, fd, any_process=False):
    """True once the process waits in a write to fd; False if it ends first.
    any_process: once any process waits in a write to the pipe that fd of
    pid is, as a program that wine starts does (`wine` runs start.exe, which
    starts the program as a process of its own)."""
    if any_process:
        try:
            target = os.readlink("/proc/%d/fd/%d" % (pid, fd))
        except OSError:
            return False

        def waits():
            return pipe_writer_waiting(target)
    else:
        def waits():
            return main_thread_waits_in_write(pid, fd)
    poll = select.poll()
    for _ in range(HOLD_TIMEOUT * 100):
        if waits():
            return True
        if ended(pid):
            return False
        poll.poll(10)
    return False


def full_pipe():
    """A pipe whose buffer is full; returns (read end, write end, filler bytes)."""
    r, w = os.pipe()
    try:
        fcntl.fcntl(w, 1031, 4096)  # F_SETPIPE_SZ: the smallest buffer
    except OSError:
        pass
    os.set_blocking(w, False)
    filled = 0
    for size in (4096, 1):
        while True:
            try:
                filled += os.write(w, b"\0" * size)
            except BlockingIOError:
                break
    os.set_blocking(w, True)
    return r, w, filled


def run_gated(argv, path, mask, act, cwd, preexec_fn=None, holds=None):
    """Runs argv with a permission gate (PermissionGate) on path; act(process)
    runs while the tool is held in its first access there (the first whose
    path holds(path) accepts, when given). preexec_fn runs in the child
    before the tool starts. Returns (whether it was held, exit status or
    None if it hung, stderr as text)."""
    gate = PermissionGate(path, mask)
    p = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, preexec_fn=preexec_fn)
    held = gate.wait_first(p.pid, holds)
    if held:
        act(p)
    gate.release()
    try:
        _, err = p.communicate(timeout=HOLD_TIMEOUT)
        rc = p.returncode
    except subprocess.TimeoutExpired:
        p.kill()
        _, err = p.communicate()
        rc = None
    gate.close()
    return held, rc, err.decode("utf-8", "replace")


def run_held(argv, held_fd, act, cwd, env=None, under_wine=False):
    """Runs argv with held_fd (1 or 2) on a full pipe; act() runs while the
    tool waits in its first write there. under_wine: argv starts a program
    through wine, and the wait is looked for in any process. Returns (exit
    code or None if it hung, stdout, stderr, whether it was seen waiting)."""
    r, w, filled = full_pipe()
    p = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                         stdout=w if held_fd == 1 else subprocess.PIPE,
                         stderr=w if held_fd == 2 else subprocess.PIPE)
    os.close(w)
    waiting = waiting_in_write(p.pid, held_fd, any_process=under_wine)
    if waiting:
        act()
    held = []

    def drain():
        while True:
            chunk = os.read(r, 65536)
            if not chunk:
                break
            held.append(chunk)

    drainer = threading.Thread(target=drain)
    drainer.start()
    try:
        out, err = p.communicate(timeout=HOLD_TIMEOUT)
        rc = p.returncode
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
        rc = None
    drainer.join()
    os.close(r)
    held_text = b"".join(held)[filled:].decode("utf-8", "replace")
    other = ((out if held_fd == 2 else err) or b"").decode("utf-8", "replace")
    if held_fd == 1:
        return rc, held_text, other, waiting
    return rc, other, held_text, waiting


_libc = ctypes.CDLL(None, use_errno=True)
_libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64, ctypes.c_int,
                                ctypes.c_char_p]

FAN_CLASS_CONTENT = 0x04
FAN_CLOEXEC = 0x01
FAN_OPEN_PERM = 0x00010000
FAN_ACCESS_PERM = 0x00020000
FAN_EVENT_ON_CHILD = 0x08000000
FAN_ONDIR = 0x40000000
FAN_MARK_ADD = 0x01
FAN_ALLOW = 0x01
AT_FDCWD = -100
_EVENT = struct.Struct("<IBBHQii")


class PermissionGate:
    """Holds the first permission event on path until release(); answers
    every event after it. Needs root (CAP_SYS_ADMIN)."""

    def __init__(self, path, mask):
        self.fd = _libc.fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, os.O_RDONLY)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "fanotify_init")
        if _libc.fanotify_mark(self.fd, FAN_MARK_ADD, mask, AT_FDCWD, path.encode()) != 0:
            error = ctypes.get_errno()
            os.close(self.fd)
            raise OSError(error, "fanotify_mark")
        self.pending = []
        self.stop = False
        self.thread = None

    def _events(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return []
        data = os.read(self.fd, 4096)
        events = []
        at = 0
        while at + _EVENT.size <= len(data):
            length, _, _, _, mask, fd, pid = _EVENT.unpack_from(data, at)
            events.append((fd, pid))
            at += length
        return events

    def _allow(self, fd):
        if fd >= 0:
            os.write(self.fd, struct.pack("<iI", fd, FAN_ALLOW))
            os.close(fd)

    def wait_first(self, pid, holds=None):
        """Waits for the first event of the process pid (whose path holds
        accepts, when given) and holds it; every other event is allowed.
        False if none came."""
        for _ in range(HOLD_TIMEOUT):
            for fd, event_pid in self._events(1):
                if event_pid == pid and not self.pending and (
                        holds is None or holds(os.readlink("/proc/self/fd/%d" % fd))):
                    self.pending.append(fd)
                else:
                    self._allow(fd)
            if self.pending:
                return True
        return False

    def release(self):
        """Allows the held event and, from now on, every event."""
        for fd in self.pending:
            self._allow(fd)
        self.pending = []

        def answer():
            while not self.stop:
                for fd, _ in self._events(0.05):
                    self._allow(fd)

        self.thread = threading.Thread(target=answer)
        self.thread.start()

    def close(self):
        self.stop = True
        if self.thread is not None:
            self.thread.join()
        for fd in self.pending:
            self._allow(fd)
        os.close(self.fd)
