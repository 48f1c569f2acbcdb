"""The relay confined to its system calls: the filter the kernel holds is the
one the table gives, a call the relay never makes ends it with SIGSYS, and
every error path still says its line, on any kind of standard error, and
ends as documented."""

import contextlib
import ctypes
import os
import signal
import socket
import subprocess
from pathlib import Path

import pytest

from conftest import ROOT, TUN, stat_fields, wait_for
from test_daemon import EAGAIN_LINE, EBADFD_LINE, reaper  # noqa: F401 (a fixture)

pytestmark = pytest.mark.skipif(os.environ.get("GRE_SECCOMP") == "0",
                                reason="the daemon was built without its filter")
PRINT = os.environ.get("GRE_SECCOMP_PRINT", str(ROOT / "build" / "tests" / "e2e" / "seccomp_print"))

PTRACE_DETACH = 17
PTRACE_SEIZE = 0x4206
PTRACE_INTERRUPT = 0x4207
PTRACE_SECCOMP_GET_FILTER = 0x420C
WALL = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)
_libc.ptrace.restype = ctypes.c_long
_libc.ptrace.argtypes = (ctypes.c_long, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)


class SockFilter(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint16), ("jt", ctypes.c_uint8), ("jf", ctypes.c_uint8),
                ("k", ctypes.c_uint32)]


def _ptrace(request, pid, addr=None, data=None):
    r = _libc.ptrace(request, pid, addr, data)
    if r == -1:
        err = ctypes.get_errno()
        raise OSError(err, f"ptrace {request:#x}: {os.strerror(err)}")
    return r


def installed_filter(pid, index=0):
    """The instructions of the pid's filter at index (0: the first one
    installed), as the kernel holds them.  The process stops for the
    moment it takes."""
    _ptrace(PTRACE_SEIZE, pid)
    try:
        _ptrace(PTRACE_INTERRUPT, pid)
        os.waitpid(pid, WALL)
        n = _ptrace(PTRACE_SECCOMP_GET_FILTER, pid, index)
        prog = (SockFilter * n)()
        _ptrace(PTRACE_SECCOMP_GET_FILTER, pid, index, ctypes.addressof(prog))
    finally:
        _ptrace(PTRACE_DETACH, pid)
    return [(f.code, f.jt, f.jf, f.k) for f in prog]


def built_filter(target=None):
    """The filter gre_seccomp builds from target's row, by default the row
    of the daemon under test."""
    out = subprocess.run([PRINT, *([target] if target else [])], check=True,
                         capture_output=True, text=True).stdout
    return [tuple(map(int, line.split())) for line in out.splitlines()]


def test_daemon_holds_the_filter_the_table_gives(lab):
    da, _ = lab.tunnel()
    status = da.status()
    assert (status["NoNewPrivs"], status["Seccomp"], status["Seccomp_filters"]) == ("1", "2", "1")
    assert installed_filter(da.pid) == built_filter()
    # confined, it still relays both ways
    assert lab.ping(lab.a, lab.b.inner) == 3
    assert lab.ping(lab.b, lab.a.inner) == 3
    assert (da.out(), da.err()) == ("", "")


def test_a_call_the_relay_never_makes_ends_it_with_sigsys(lab, reaper):  # noqa: F811
    da, _ = lab.tunnel()
    # The wait the daemon sits in is made getpid, a call it never makes.
    wait = "pselect6"
    tracer = subprocess.Popen(["strace", "-qq", "-o", "/dev/null", "-p", str(da.pid),
                               "-e", f"trace={wait}",
                               "-e", f"inject={wait}:error=EINTR:syscall=getpid:when=1"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    lab.procs.append(tracer)
    status = reaper(da.pid, timeout=30)
    assert status is not None, "the daemon outlived a call it may not make"
    assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGSYS, status
    assert (da.out(), da.err()) == ("", "")


# --- error paths -----------------------------------------------------------

@contextlib.contextmanager
def error_stream(kind, tmp_path):
    """A standard error of kind for the daemon: gives the descriptor to
    start it with and a function that gives what it has written."""
    if kind == "file":
        path = tmp_path / "stderr"
        with open(path, "w") as f:
            yield f.fileno(), path.read_text
        return
    got = bytearray()
    if kind == "socket":  # as a service manager's journal takes it
        ours, theirs = socket.socketpair()
        ours.setblocking(False)
        mine, given, recv = ours.fileno(), theirs.fileno(), lambda: ours.recv(4096)
    else:  # a terminal
        mine, given = os.openpty()
        os.set_blocking(mine, False)
        recv = lambda: os.read(mine, 4096)  # noqa: E731

    def written():
        with contextlib.suppress(BlockingIOError):
            while chunk := recv():
                got.extend(chunk)
        # a terminal turns each newline into a carriage return and a newline
        return got.decode().replace("\r\n", "\n")

    try:
        yield given, written
    finally:
        if kind == "socket":
            ours.close()
            theirs.close()
        else:
            os.close(mine)
            os.close(given)


def tamper(lab, pid, call, change):
    """Has gdb stop the daemon at its next entry to call and change its
    arguments (gdb's assignments to registers), so that the call fails by
    itself: the daemon still makes only the calls it is allowed.  Gives
    gdb, which ends once it has let the daemon go on."""
    gdb = subprocess.Popen(["gdb", "-q", "-nx", "-batch", "-p", str(pid),
                            "-ex", f"catch syscall {call}", "-ex", "continue",
                            *(a for c in change for a in ("-ex", f"set {c}")), "-ex", "detach"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lab.procs.append(gdb)

    def waiting():
        # traced and let go on into its wait, so the catchpoint is set; or
        # gdb already done, when the call was the one the daemon waits in
        if gdb.poll() is not None:
            return True
        try:
            status = Path(f"/proc/{pid}/status").read_text()
            state = stat_fields(pid)[0]
        except (FileNotFoundError, ProcessLookupError):
            return False
        return "TracerPid:\t0\n" not in status and state == "S"

    assert wait_for(waiting, timeout=30), "gdb did not take hold of the daemon"
    return gdb


def signal_fd(pid):
    """The descriptor the daemon takes its signals from."""
    for fd in os.listdir(f"/proc/{pid}/fd"):
        if os.readlink(f"/proc/{pid}/fd/{fd}") == "anon_inode:[signalfd]":
            return int(fd)
    raise AssertionError("no signalfd")


BAD_ADDRESS = 1  # a pointer the kernel cannot copy from or to: EFAULT

# name, the call stopped, its arguments changed (x86-64's registers, given
# the daemon's pid), what makes the daemon make it, the line, and the exit
# status (None: the relay goes on; else its counters follow the line).
# No signal is pending, so a read from the signals' descriptor is a
# passing failure.
ERRORS = [
    ("recv", "recvmmsg", lambda pid: [f"$rsi = {BAD_ADDRESS}"],
     lambda lab: lab.ping(lab.b, lab.a.inner, count=1), "recv: Bad address\n", None),
    ("read-passing", "readv", lambda pid: [f"$rdi = {signal_fd(pid)}"],
     lambda lab: lab.ping(lab.a, lab.b.inner, count=1), EAGAIN_LINE + "\n", None),
    ("select", "pselect6", lambda pid: [f"$rsi = {BAD_ADDRESS}"],
     lambda lab: None, "select: Bad address\n", 0),
]
STREAMS = ["file", "socket", "terminal"]


@pytest.mark.parametrize("stream", STREAMS)
@pytest.mark.parametrize("case", ERRORS, ids=[e[0] for e in ERRORS])
def test_error_path_says_its_line_and_ends_as_documented(lab, tmp_path, reaper,  # noqa: F811
                                                         stream, case):
    _, call, change, make, line, status = case
    with error_stream(stream, tmp_path) as (fd, written):
        started, da = lab.start(lab.a, stderr=fd)
        assert started.returncode == 0 and da
        lab.start(lab.b)
        assert wait_for(lambda: lab.ping(lab.a, lab.b.inner, count=1) == 1, timeout=10)
        gdb = tamper(lab, da.pid, call, change(da.pid))
        make(lab)
        out, _ = gdb.communicate(timeout=60)
        assert gdb.returncode == 0, out
        if status is None:
            assert wait_for(lambda: written() == line, timeout=10), written()
            assert lab.ping(lab.a, lab.b.inner) == 3
            assert lab.ping(lab.b, lab.a.inner) == 3
            assert da.alive() and written() == line
        else:
            ended = reaper(da.pid, timeout=30)
            assert ended is not None and os.waitstatus_to_exitcode(ended) == status, ended
            said = written().splitlines(keepends=True)
            assert (len(said), said[0], said[-1].split("=")[0]) == (2, line, "rx_packets"), said
        assert da.out() == ""


@pytest.mark.parametrize("stream", STREAMS)
def test_deleted_interface_ends_it_with_1_not_sigsys(lab, tmp_path, reaper, stream):  # noqa: F811
    with error_stream(stream, tmp_path) as (fd, written):
        started, da = lab.start(lab.a, stderr=fd)
        assert started.returncode == 0 and da
        lab.a.run("ip", "link", "del", TUN)
        ended = reaper(da.pid, timeout=30)
        assert ended is not None and os.waitstatus_to_exitcode(ended) == 1, ended
        lines = written().splitlines()
        # as in test_daemon: a packet taken away between select and read
        # may leave a passing failure or two before the last line, which
        # its counters follow
        assert len(lines) >= 2 and lines[-1].startswith("rx_packets="), lines
        assert lines[-2] == EBADFD_LINE and set(lines[:-2]) <= {EAGAIN_LINE}, lines
