"""gre under runit: runsv, in lab namespace a, runs the service directory
of contrib/runit, whose run script makes and sets up the interface and
becomes gre -f; a native gre in b is the peer.  runsv brings a killed
relay back, and "sv down" ends it by SIGTERM and leaves no interface."""

import os
import re
import shutil
import signal
import subprocess
from pathlib import Path

import pytest

from conftest import GRE, INNER6_A, INNER6_B, ROOT, TUN, wait_for
from proc import ended, pidfd
from test_ipv6 import carries_largest

pytestmark = pytest.mark.skipif(not shutil.which("runsv"), reason="runit is not installed")


def configure(default, **values):
    """The Debian package's default file with values set."""
    for name, value in values.items():
        default = re.sub(rf"^{name}=.*$", f"{name}={value}", default, count=1, flags=re.M)
    return default


class Service:
    """A runit service directory gre-<interface> and the runsv on it."""

    def __init__(self, lab, **values):
        self.lab = lab
        self.dir = lab.tmp / f"gre-{TUN}"
        self.dir.mkdir()
        for script in ("run", "finish"):
            shutil.copy(ROOT / "contrib" / "runit" / script, self.dir)
        (self.dir / "conf").write_text(configure(
            (ROOT / "contrib" / "debian" / "gre.default").read_text(),
            REMOTE=lab.b.under, LOCAL=lab.a.under, INNER=f"{lab.a.inner}/24",
            INNER6=f"{INNER6_A}/64", KEEPALIVE="1,3", **values))
        self.log = lab.tmp / "runsv.log"
        env = dict(os.environ, PATH=f"{Path(GRE).parent}:/usr/sbin:/usr/bin:/sbin:/bin")
        with open(self.log, "w") as log:
            lab.procs.append(lab.a.popen("runsv", self.dir, stdout=log, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL, env=env))

    def state(self):
        try:
            return (self.dir / "supervise" / "stat").read_text().strip()
        except FileNotFoundError:
            return None

    def relay(self, besides=None):
        """The relay runsv runs, as (process id, pidfd), if it is by now a
        running gre -f and the relay besides, if given, has ended; else
        None.  Not yet are: no pid file or half of one, the run script
        before its exec, an exec in progress (its cmdline still empty),
        and the killed relay, which runsv still names while it exits, as a
        zombie, or after its id has passed to another process."""
        try:
            pid = int((self.dir / "supervise" / "pid").read_text())
        except (FileNotFoundError, ValueError):
            return None
        fd = pidfd(pid)
        if fd is None:
            return None
        # held from here: what follows is read of this one process
        try:
            exe = os.readlink(f"/proc/{pid}/exe")
            argv = Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")
        except (FileNotFoundError, ProcessLookupError):
            exe, argv = None, []
        # a process that runs while besides has ended is another one
        ours = (exe == os.path.realpath(GRE) and argv[1:2] == [b"-f"] and not ended(fd)
                and (besides is None or ended(besides[1])))
        if ours:
            return pid, fd
        os.close(fd)
        return None

    def sv(self, *args):
        subprocess.run(["sv", *args, self.dir], check=True, capture_output=True, timeout=30)


def relays(lab):
    """Once the tunnel carries a ping, whether both families go both ways."""
    assert wait_for(lambda: lab.ping(lab.a, lab.b.inner, count=1) == 1, timeout=10)
    return carries_largest(lab)


def test_runsv_runs_restarts_and_stops_the_relay(lab):
    lab.start(lab.b)
    lab.b.run("ip", "-6", "addr", "add", f"{INNER6_B}/64", "dev", TUN, "nodad")
    service = Service(lab)
    first = wait_for(service.relay, timeout=10)
    assert first, service.log.read_text()
    assert relays(lab) is None
    # the conf's keepalives, which b's gre answers
    argv = Path(f"/proc/{first[0]}/cmdline").read_bytes().split(b"\0")
    assert argv[2:4] == [b"-k", b"1,3"], argv
    assert lab.a.run("cat", f"/sys/class/net/{TUN}/carrier").stdout.strip() == "1"

    signal.pidfd_send_signal(first[1], signal.SIGKILL)
    second = wait_for(lambda: service.relay(besides=first), timeout=10)
    assert second, service.log.read_text()
    assert relays(lab) is None

    service.sv("down")
    assert wait_for(lambda: service.state() == "down", timeout=10), service.state()
    assert ended(second[1])
    assert lab.a.run("ip", "link", "show", TUN, check=False).returncode != 0
    # finish saw the relay end twice: killed, then by its own SIGTERM handler
    assert service.log.read_text().splitlines() == [
        f"gre {TUN} ended: exit -1 signal 9", f"gre {TUN} ended: exit 0 signal 0"]


def test_conf_keys_reach_gre(lab):
    """The conf's KEY and OKEY reach gre -f as -K and -o, OKEY after KEY so
    that it overrides it, and the interface gets the MTU a key leaves:
    b's gre with the keys crossed carries the largest packets both ways."""
    lab.mtu = "1472"
    started, db = lab.start(lab.b, "-i", "8", "-o", "7", TUN, lab.a.under, lab.b.under, up=False)
    assert started.returncode == 0 and db
    lab.b.run("ip", "addr", "add", f"{lab.b.inner}/24", "dev", TUN)
    lab.b.run("ip", "link", "set", TUN, "mtu", lab.mtu, "up")
    lab.b.run("ip", "-6", "addr", "add", f"{INNER6_B}/64", "dev", TUN, "nodad")
    service = Service(lab, KEY="7", OKEY="8")
    relay = wait_for(service.relay, timeout=10)
    assert relay, service.log.read_text()
    argv = Path(f"/proc/{relay[0]}/cmdline").read_bytes().split(b"\0")
    assert argv[2:8] == [b"-k", b"1,3", b"-K", b"7", b"-o", b"8"], argv
    assert lab.a.run("cat", f"/sys/class/net/{TUN}/mtu").stdout.strip() == lab.mtu
    assert relays(lab) is None
    service.sv("down")
    assert wait_for(lambda: service.state() == "down", timeout=10), service.state()
