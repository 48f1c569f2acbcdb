"""gre under runit: runsv, in lab namespace a, runs the service directory
of contrib/runit, whose run script makes and sets up the interface and
becomes gre -f; a native gre in b is the peer.  runsv brings a killed
relay back, and "sv down" ends it by SIGTERM and leaves no interface.  In
Ethernet mode the interface is a TAP one that run puts in a bridge; the
bridge and assert_bridged serve the other deployments' files too, as
udp_peer does for GRE in UDP."""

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
BRIDGE = "br0"
# 1500 less the outer IPv4 header, GRE's 4 bytes and the frame's own
# Ethernet header, as the kernel's gretap has it
ETHERNET_MTU = "1462"
# GRE in UDP on a port other than 4754, so that the setting is seen to
# reach gre; 1500 less the outer IPv4 header, the UDP header and GRE's 4
UDP_PORT = "4755"
UDP_MTU = "1468"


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
            **dict(REMOTE=lab.b.under, LOCAL=lab.a.under, INNER=f"{lab.a.inner}/24",
                   INNER6=f"{INNER6_A}/64", KEEPALIVE="1,3") | values))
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


def bridge(lab):
    """For a TAP interface TUN in a to join: the bridge BRIDGE in a, with a's
    inner address; b's end is a gre -e whose TAP interface has b's inner
    address and the Ethernet mode's MTU."""
    lab.a.run("ip", "link", "add", BRIDGE, "type", "bridge")
    lab.a.run("ip", "addr", "add", f"{lab.a.inner}/24", "dev", BRIDGE)
    lab.a.run("ip", "link", "set", BRIDGE, "up")
    started, daemon = lab.start(lab.b, "-e", TUN, lab.a.under, lab.b.under, up=False)
    assert started.returncode == 0 and daemon, started.stderr
    lab.b.run("ip", "addr", "add", f"{lab.b.inner}/24", "dev", TUN)
    lab.b.run("ip", "link", "set", TUN, "mtu", ETHERNET_MTU, "up")


def assert_bridged(lab):
    """Once a ping crosses: a's TAP interface is a port of the bridge, with
    the Ethernet mode's MTU and no IPv4 address of its own, and pings of
    the usual and the largest size go both ways between the bridge's
    address and b's.  Until the interface joins, no ping crosses."""
    assert wait_for(lambda: lab.ping(lab.a, lab.b.inner, count=1) == 1, timeout=10)
    sysfs = f"/sys/class/net/{TUN}"
    assert lab.a.run("readlink", f"{sysfs}/master").stdout.strip().endswith(f"/{BRIDGE}")
    assert lab.a.run("cat", f"{sysfs}/mtu").stdout.strip() == ETHERNET_MTU
    assert lab.a.run("ip", "-4", "-o", "addr", "show", "dev", TUN).stdout == ""
    for src, dst in ((lab.a, lab.b), (lab.b, lab.a)):
        for size in (56, int(ETHERNET_MTU) - 28):
            assert lab.ping(src, dst.inner, size=size) == 3, (src.ns, size)


def udp_peer(lab):
    """b's end of GRE in UDP on UDP_PORT: a gre -u whose interface has
    b's inner addresses and the MTU UDP_MTU, which lab.mtu then is."""
    lab.mtu = UDP_MTU
    started, daemon = lab.start(lab.b, "-u", "-p", UDP_PORT, TUN, lab.a.under, lab.b.under, up=False)
    assert started.returncode == 0 and daemon, started.stderr
    lab.b.run("ip", "addr", "add", f"{lab.b.inner}/24", "dev", TUN)
    lab.b.run("ip", "-6", "addr", "add", f"{INNER6_B}/64", "dev", TUN, "nodad")
    lab.b.run("ip", "link", "set", TUN, "mtu", UDP_MTU, "up")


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
    # finish saw the relay end twice: killed, then by its own SIGTERM
    # handling, which leaves its counters in the log first
    lines = service.log.read_text().splitlines()
    assert [line.split("=")[0] for line in lines] == [
        f"gre {TUN} ended: exit -1 signal 9", "rx_packets", f"gre {TUN} ended: exit 0 signal 0"], lines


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


def test_conf_ethernet_puts_a_tap_interface_in_the_bridge(lab):
    """The conf's ETHERNET=yes and BRIDGE: run makes a TAP interface with
    the Ethernet mode's MTU, and no address for the empty INNER, puts it
    in the bridge and becomes gre -f -e; finish deletes it as a TAP one."""
    bridge(lab)
    service = Service(lab, ETHERNET="yes", BRIDGE=BRIDGE, INNER="", INNER6="")
    relay = wait_for(service.relay, timeout=10)
    assert relay, service.log.read_text()
    argv = Path(f"/proc/{relay[0]}/cmdline").read_bytes().split(b"\0")
    assert argv[1:5] == [b"-f", b"-e", b"-k", b"1,3"], argv
    assert_bridged(lab)
    service.sv("down")
    assert wait_for(lambda: service.state() == "down", timeout=10), service.state()
    assert lab.a.run("ip", "link", "show", TUN, check=False).returncode != 0
    lines = service.log.read_text().splitlines()
    assert [line.split("=")[0] for line in lines] == ["rx_packets", f"gre {TUN} ended: exit 0 signal 0"], lines


def test_conf_udp_reaches_gre(lab):
    """The conf's UDP=yes, PORT and FOLLOW=port: gre -f -u -p PORT -r after
    the keepalives, an interface 8 bytes under the usual MTU, and both
    families carried at their largest to b's gre -u on that port."""
    udp_peer(lab)
    service = Service(lab, UDP="yes", PORT=UDP_PORT, FOLLOW="port")
    relay = wait_for(service.relay, timeout=10)
    assert relay, service.log.read_text()
    argv = Path(f"/proc/{relay[0]}/cmdline").read_bytes().split(b"\0")[:-1]
    assert argv[1:] == [b"-f", b"-k", b"1,3", b"-u", b"-p", UDP_PORT.encode(), b"-r", TUN.encode(),
                        lab.b.under.encode(), lab.a.under.encode()], argv
    assert lab.a.run("cat", f"/sys/class/net/{TUN}/mtu").stdout.strip() == UDP_MTU
    assert relays(lab) is None
    service.sv("down")
    assert wait_for(lambda: service.state() == "down", timeout=10), service.state()
