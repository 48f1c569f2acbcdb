"""The foreground mode, -f, as a supervisor or a container runtime uses it:
the process started is the relay, confined as the detached one is, and it
ends on SIGTERM or SIGINT, also as the first process of its own PID
namespace, where the kernel drops a signal that has no handler."""

import os
import pwd
import signal
import subprocess
from pathlib import Path

import pytest

from conftest import GRE, TUN, Daemon, assert_ids, stat_fields, wait_for

SECCOMP = os.environ.get("GRE_SECCOMP", "1") == "1"
EBADFD_LINE = "read: File descriptor in bad state"

# name, whether the relay is the first process of a PID namespace, what
# ends it (a signal, or None for its interface deleted), its exit status
ENDINGS = [
    ("sigterm", False, signal.SIGTERM, 0),
    ("sigint", False, signal.SIGINT, 0),
    ("sigterm-as-pid1", True, signal.SIGTERM, 0),
    ("interface-deleted", False, None, 1),
]


def children(pid):
    return [int(c) for c in Path(f"/proc/{pid}/task/{pid}/children").read_text().split()]


def start_in_front(lab, tmp_path, pid1):
    """gre -f in a, as a's end of a tunnel to a detached gre in b; gives the
    started process and the relay.  As pid1 the relay is the child of
    unshare, which ends with the relay's status."""
    host = lab.a
    outer = ("unshare", "--pid", "--fork", "--kill-child") if pid1 else ()
    outpath, errpath = tmp_path / "out", tmp_path / "err"
    with open(outpath, "w") as out, open(errpath, "w") as err:
        started = host.popen(*outer, GRE, "-f", TUN, lab.b.under, host.under,
                             stdout=out, stderr=err, stdin=subprocess.DEVNULL)
    lab.procs.append(started)
    assert wait_for(lambda: host.run("ip", "link", "show", TUN, check=False).returncode == 0,
                    timeout=10), "no interface"
    pid = started.pid
    if pid1:
        assert wait_for(lambda: children(started.pid), timeout=10)
        (pid,) = children(started.pid)
    host.run("ip", "addr", "add", f"{host.inner}/24", "dev", TUN)
    host.run("ip", "link", "set", TUN, "mtu", lab.mtu, "up")
    sb, db = lab.start(lab.b)
    assert sb.returncode == 0 and db
    return started, Daemon(pid, outpath, errpath)


@pytest.mark.parametrize("pid1, sig, code", [e[1:] for e in ENDINGS], ids=[e[0] for e in ENDINGS])
def test_foreground_relay(lab, tmp_path, pid1, sig, code):
    started, relay = start_in_front(lab, tmp_path, pid1)
    for src, dst in ((lab.a, lab.b), (lab.b, lab.a)):
        assert lab.ping(src, dst.inner) == 3, src.ns

    # The relay is the process started (or, as pid1, the namespace's first):
    # it never forked, leads no session of its own, and is as confined as
    # the detached one.
    st = relay.status()
    assert started.poll() is None
    assert relay.pid == started.pid or (pid1 and st["NSpid"].split()[-1] == "1")
    assert int(stat_fields(relay.pid)[3]) != relay.pid
    nobody = pwd.getpwnam("nobody")
    assert_ids(relay, nobody.pw_uid, nobody.pw_gid)
    if SECCOMP:
        assert (st["NoNewPrivs"], st["Seccomp"]) == ("1", "2")

    if sig is None:
        lab.a.run("ip", "link", "del", TUN)
    else:
        os.kill(relay.pid, sig)
    # ended by its own exit, not by the signal nor by SIGSYS from its filter
    assert started.wait(timeout=30) == code
    # its counters last, after the read's line of a failed interface
    lines = relay.err().splitlines()
    assert [line.split("=")[0] for line in lines[-2:]] == ([EBADFD_LINE, "rx_packets"] if sig is None
                                                            else ["rx_packets"]), relay.err()
    assert int(lines[-1].split()[0].split("=")[1]) >= 3, relay.err()
    assert relay.out() == ""
