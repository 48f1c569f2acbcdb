"""Where the kernel lacks or refuses what the offloads need, gre falls
back on its own and moves every byte all the same: the interface's
segmentation refused (before Linux 2.6.27, or a kernel that takes no
such offload), UDP GSO and GRO unknown (before 4.18 and 5.0), sendmmsg
and recvmmsg missing (before 3.0, on i386 before 4.3), all refused
through refuse.py's filter as such a kernel refuses them; and UDP GSO
through a device without checksum offload, where the kernel sums each
datagram itself.  Each
shape carries a TCP stream both ways byte-exact, with no send counted as
failed, and no datagram on the wire longer than the path's MTU."""

import os
import signal
from pathlib import Path

import pytest

from conftest import PY, TUN, snmp
from proc import wait_for

REFUSE = Path(__file__).resolve().with_name("refuse.py")
TUNSETOFFLOAD = 0x400454D0
SOL_UDP = 17
NBYTES = 4 << 20
UDP_MTU = "1468"  # 1500 less the outer IPv4 header, the UDP header and the GRE header

# name, gre's options, the calls refused (refuse.py's rules), how a's
# underlay is set up: without checksum offload, or a link narrower than
# the tunnel's datagrams, for which the kernel refuses every UDP GSO
# message (EINVAL) and fragments the datagrams sent one at a time.
SHAPES = [
    ("no-offload-ioctl", (), (f"ioctl:1={TUNSETOFFLOAD}=EINVAL",), None),
    ("no-mmsg-raw", (), ("sendmmsg=ENOSYS", "recvmmsg=ENOSYS"), None),
    ("no-mmsg-udp", ("-u",), ("sendmmsg=ENOSYS", "recvmmsg=ENOSYS"), None),
    ("no-udp-offloads", ("-u",), (f"setsockopt:1={SOL_UDP}=ENOPROTOOPT",), None),
    ("gso-without-checksum-offload", ("-u",), (), "nocsum"),
    ("gso-longer-than-the-link", ("-u",), (), "narrow"),
]
NARROW = "1400"


def counters(daemon):
    """The daemon's counters, asked for by SIGUSR1."""
    lines = len(daemon.err().splitlines())
    os.kill(daemon.pid, signal.SIGUSR1)
    assert wait_for(lambda: len(daemon.err().splitlines()) > lines, timeout=10)
    last = daemon.err().splitlines()[-1]
    return dict(f.split("=", 1) for f in last.split())


@pytest.mark.parametrize("options, rules, link", [s[1:] for s in SHAPES], ids=[s[0] for s in SHAPES])
def test_falls_back_and_moves_every_byte(lab, options, rules, link):
    if link == "nocsum":
        lab.a.run("ethtool", "-K", lab.a.veth, "tx", "off")
    if link == "narrow":
        for h in (lab.a, lab.b):
            h.run("ip", "link", "set", h.veth, "mtu", NARROW)
    prefix = (PY, str(REFUSE), *rules, "--") if rules else ()
    daemons = []
    for h in (lab.a, lab.b):
        started, d = lab.start(h, *options, TUN, lab.peer(h).under, h.under, prefix=prefix, up=False)
        assert started.returncode == 0 and d, started.stderr
        h.run("ip", "addr", "add", f"{h.inner}/24", "dev", TUN)
        h.run("ip", "link", "set", TUN, "mtu", UDP_MTU if "-u" in options else lab.mtu, "up")
        daemons.append(d)
    assert wait_for(lambda: lab.ping(lab.a, lab.b.inner, count=1) == 1, timeout=10)
    # the interface segments what it was offered, and nothing when refused
    offered = "on" if not any(r.startswith("ioctl") for r in rules) else "off"
    assert f"tcp-segmentation-offload: {offered}" in lab.a.run("ethtool", "-k", TUN).stdout
    before = snmp(lab.b, "Ip", "ReasmReqds")
    for src, dst in ((lab.a, lab.b), (lab.b, lab.a)):
        sent, got, n = lab.bulk(src, dst, NBYTES)
        assert (got, n) == (sent, NBYTES)
    # nothing cut into fragments on the way, so no datagram was too long,
    # but where the link is narrower than the tunnel
    fragments = snmp(lab.b, "Ip", "ReasmReqds") - before
    assert fragments > 0 if link == "narrow" else fragments == 0
    for d in daemons:
        c = counters(d)
        assert (c["tx_errors"], c["tx_msgsize_errors"], c["tx_dropped"]) == ("0", "0", "0"), c
        assert d.alive()
