"""The detached daemon: the process it becomes, the ids it keeps, how it
takes being stopped, and how it ends when its interface goes away."""

import ctypes
import os
import pwd
import signal
import socket
import sys
from pathlib import Path

import pytest

from conftest import TUN, UNBUFFERED, assert_ids, snmp, stat_fields, wait_for

PR_SET_CHILD_SUBREAPER = 36
NOCAPS = "0" * 16
EBADFD_LINE = "read: File descriptor in bad state"
EAGAIN_LINE = "read: Resource temporarily unavailable"


def descriptors(pid):
    """The daemon's descriptors by what they point to."""
    fds = {}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        fds.setdefault(os.readlink(f"/proc/{pid}/fd/{fd}"), []).append(fd)
    return fds


def fdflags(pid, fd):
    for line in Path(f"/proc/{pid}/fdinfo/{fd}").read_text().splitlines():
        if line.startswith("flags:"):
            return int(line.split()[1], 8)
    raise AssertionError(f"no flags for descriptor {fd}")


def raw_sockets(pid):
    """Inodes of the raw sockets in the daemon's namespace, with their local
    address and protocol as the kernel shows them."""
    lines = Path(f"/proc/{pid}/net/raw").read_text().splitlines()[1:]
    return {f"socket:[{cols[9]}]": cols[1] for cols in map(str.split, lines)}


def kernel_addr(ip, proto):
    return "%08X:%04X" % (int.from_bytes(socket.inet_aton(ip), sys.byteorder), proto)


def test_daemon_process(lab):
    da, db = lab.tunnel()
    nobody = pwd.getpwnam("nobody")
    # The starting command may return before its child has called setsid.
    assert wait_for(lambda: int(stat_fields(da.pid)[3]) == da.pid), stat_fields(da.pid)
    assert int(stat_fields(da.pid)[2]) == da.pid  # group and session leader
    status = da.status()
    assert status["Umask"] == "0000"
    assert_ids(da, nobody.pw_uid, nobody.pw_gid)
    assert (status["CapPrm"], status["CapEff"], status["CapAmb"]) == (NOCAPS,) * 3

    fds = descriptors(da.pid)
    raw = raw_sockets(da.pid)
    socks = {target: fd for target, fd in fds.items() if target in raw}
    assert [raw[t] for t in socks] == [kernel_addr(lab.a.under, 47)]
    (tun,) = fds["/dev/net/tun"]
    ((sock,),) = socks.values()
    # Reads never wait; the socket's sends do, while its buffer is full,
    # as a device's queue holds a sender back (its receives never wait).
    assert fdflags(da.pid, tun) & os.O_NONBLOCK
    assert not fdflags(da.pid, sock) & os.O_NONBLOCK
    assert (da.err(), db.err()) == ("", "")


def hide_nobody(tmp_path):
    passwd = tmp_path / "passwd"
    passwd.write_text("".join(line for line in open("/etc/passwd")
                              if not line.startswith("nobody:")))
    # the user database is the file alone: no module may make up an account
    nsswitch = tmp_path / "nsswitch.conf"
    nsswitch.write_text("passwd: files\ngroup: files\n")
    return ("unshare", "-m", "--propagation", "private", "sh", "-c",
            'mount --bind "$0" /etc/passwd && mount --bind "$1" /etc/nsswitch.conf'
            ' && shift && exec "$@"', passwd, nsswitch)


# name, what keeps the ids from changing, the one line that says so
KEPT = [
    ("no-nobody-account", hide_nobody, 'rights not dropped: no account "nobody"\n'),
    ("no-right-to-change-ids",
     lambda _: ("setpriv", "--inh-caps=-all", "--bounding-set=-setgid,-setuid"),
     "rights not dropped: setgroups: Operation not permitted\n"),
]


@pytest.mark.parametrize("name,prefix,line", KEPT, ids=[k[0] for k in KEPT])
def test_ids_kept_are_reported_and_relay_runs(lab, tmp_path, name, prefix, line):
    da, db = lab.tunnel(prefix_a=prefix(tmp_path))
    assert lab.ping(lab.a, lab.b.inner) == 3
    assert lab.ping(lab.b, lab.a.inner) == 3
    assert da.status()["Uid"].split() == ["0"] * 4
    assert da.status()["Gid"].split() == ["0"] * 4
    assert da.err() == line
    assert db.err() == ""


def test_stop_and_continue(lab):
    da, db = lab.tunnel(prefix_a=UNBUFFERED, prefix_b=UNBUFFERED)
    assert lab.ping(lab.a, lab.b.inner, count=1) == 1
    signal.pidfd_send_signal(da.fd, signal.SIGSTOP)
    assert wait_for(lambda: stat_fields(da.pid)[0] == "T", timeout=10)
    # a ping sent while a's daemon is stopped waits in the queues: the
    # daemon goes on only once the request has left ping
    sent = snmp(lab.a, "Icmp", "OutEchos")
    waiting = lab.a.popen("ping", "-n", "-q", "-c", "1", "-W", "60", lab.b.inner)
    lab.procs.append(waiting)
    assert wait_for(lambda: snmp(lab.a, "Icmp", "OutEchos") > sent, timeout=30)
    assert stat_fields(da.pid)[0] == "T"
    signal.pidfd_send_signal(da.fd, signal.SIGCONT)
    assert waiting.wait(timeout=90) == 0
    assert lab.ping(lab.a, lab.b.inner) == 3
    assert lab.ping(lab.b, lab.a.inner) == 3
    for d in (da, db):
        assert (d.out(), d.err()) == ("", "")


@pytest.fixture
def reaper(lab):
    """Makes this process the one that inherits the detached daemons, so
    that their exit status can be read.  Gives a function that waits for
    one to end and gives its wait status (None if it does not end)."""
    libc = ctypes.CDLL(None, use_errno=True)
    assert libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0

    def ended(pid, timeout):
        found = []

        def done():
            got, status = os.waitpid(pid, os.WNOHANG)
            if got == pid:
                found.append(status)
            return found

        wait_for(done, timeout=timeout)
        return found[0] if found else None

    try:
        yield ended
    finally:
        libc.prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)
        for d in lab.daemons:
            d.stop()
            try:
                os.waitpid(d.pid, os.WNOHANG)
            except ChildProcessError:
                pass


def test_interface_deleted_ends_daemon(lab, reaper):
    started, da = lab.start(lab.a)
    assert started.returncode == 0 and da
    lab.a.run("ip", "link", "del", TUN)
    status = reaper(da.pid, timeout=30)
    assert status is not None, "the daemon did not end"
    assert os.waitstatus_to_exitcode(status) == 1
    lines = da.err().splitlines()
    # It says why it ended, once, and then its counters.  A packet queued
    # on the interface as it went may have been taken away between select
    # and read: that read finds nothing and says so, but does not repeat.
    assert 2 <= len(lines) <= 4, lines
    assert lines[:-1] == [EAGAIN_LINE] * (len(lines) - 2) + [EBADFD_LINE]
    assert lines[-1].startswith("rx_packets="), lines
    assert da.out() == ""
