"""Many tunnels on one host, and what may wake a daemon: the kernel hands
each daemon only the datagrams its inbound test accepts, so neither another
tunnel's traffic nor junk from anyone costs it a wake-up.  Wake-ups are
counted as voluntary context switches, one each time the daemon sleeps in
select; every sender below is paced, so that a daemon that took a datagram
would have fallen asleep before the next one."""

import errno
import socket
import subprocess
import time

import pytest
from scapy.all import GRE, ICMP, IP, HBHOptUnknown, IPv6, IPv6ExtHdrDestOpt

from conftest import MTU, PING_GRACE, TUN, echoed, wait_for
from test_resilience import rx_packets

# The kernel's tunnel encapsulation limit, an IPv6 destination option.
ENCAPLIMIT = [HBHOptUnknown(otype=4, optdata=b"\x04")]

# The hub's spokes, all in b: the first is b's own address, the lab's
# non-peer 198.18.0.3 is left out.
SPOKES = ["198.18.0.2", "198.18.0.4", "198.18.0.5", "198.18.0.6"]
PINGS = 100
PING_INTERVAL = 0.01
PACE = 0.001     # seconds between two crafted datagrams
JUNK = 600       # junk datagrams per round
ERRORS = 20      # ICMP errors per case
# Wake-ups a daemon may have for reasons of its own (a stray signal, the
# scheduler); one per packet would be hundreds.
SLACK = 5


def tunnel_inner(k, side):
    return f"198.19.{k}.{side}"


def test_hub_wakes_only_the_busy_tunnels_daemon(lab):
    """A hub in a with one daemon per spoke, all on a's one address; each
    spoke in b has its own address and daemon.  Pings on one tunnel leave
    the hub's other daemons asleep, and every tunnel carries its own."""
    a, b = lab.a, lab.b
    hub = []
    for k, spoke in enumerate(SPOKES):
        if spoke != b.under:
            b.run("ip", "addr", "add", f"{spoke}/24", "dev", b.veth)
        for host, remote, local, side in ((a, spoke, a.under, 1), (b, a.under, spoke, 2)):
            dev = f"{TUN}{k}"
            started, daemon = lab.start(host, dev, remote, local, up=False)
            assert started.returncode == 0 and daemon, (host.ns, k, started.stderr)
            host.run("ip", "addr", "add", f"{tunnel_inner(k, side)}/24", "dev", dev)
            host.run("ip", "link", "set", dev, "mtu", MTU, "up")
            if host is a:
                hub.append(daemon)
    for k in range(len(hub)):
        dst = tunnel_inner(k, 2)
        assert wait_for(lambda: lab.ping(a, dst, 1) == 1, timeout=10), k
        before = [d.wakeups() for d in hub]
        assert lab.ping(a, dst, PINGS, interval=PING_INTERVAL) == PINGS, k
        woken = [d.wakeups() - w for d, w in zip(hub, before)]
        # the count is live: each request and reply finds the busy one asleep
        assert woken[k] >= PINGS, (k, woken)
        assert all(w <= SLACK for i, w in enumerate(woken) if i != k), (k, woken)
    for d in hub:
        assert (d.out(), d.err()) == ("", "")


def outer(lab, src, dst):
    """The outer header of the lab's underlay."""
    return IPv6(src=src, dst=dst) if lab.six else IP(src=src, dst=dst)


def junk(lab):
    """GRE datagrams to a that its daemon refuses: well-formed, from an
    address that is not its peer; and from its peer with a GRE flag or the
    version set.  Over IPv6 also with the destination option that the
    kernel's tunnels put before the GRE header."""
    a, b = lab.a, lab.b
    inner = IP(src=b.inner, dst=a.inner) / ICMP()
    cases = [(lab.other, {}),
             (b.under, {"key_present": 1, "key": 7}),
             (b.under, {"chksum_present": 1}),
             (b.under, {"version": 1})]
    dgrams = [bytes(outer(lab, src, a.under) / GRE(proto=0x0800, **gre) / inner) for src, gre in cases]
    if lab.six:
        dgrams += [bytes(outer(lab, src, a.under) / IPv6ExtHdrDestOpt(options=ENCAPLIMIT)
                         / GRE(proto=0x0800, **gre) / inner) for src, gre in cases]
    return dgrams


def raw_out(lab, host):
    """A socket of host that sends whole datagrams of the lab's underlay."""
    return host.socket(socket.AF_INET6 if lab.six else socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)


def send_paced(sock, dgrams, dst, count):
    for i in range(count):
        sock.sendto(dgrams[i % len(dgrams)], (dst, 0))
        time.sleep(PACE)


def assert_junk_never_wakes(lab, daemon):
    """a's daemon sleeps through a junk flood from b, and pings across the
    tunnel during another one all come back."""
    a, b = lab.a, lab.b
    dgrams = junk(lab)
    with raw_out(lab, b) as out:
        rx = rx_packets(a, a.veth)
        before = daemon.wakeups()
        send_paced(out, dgrams, a.under, JUNK)
        assert rx_packets(a, a.veth) - rx >= JUNK  # the junk reached a
        assert daemon.wakeups() - before <= SLACK

        # as Lab.ping counts: each of the requests answered once, by a
        # deadline rather than two round trips after the last request
        pings = 10
        pinger = a.popen("ping", "-n", "-c", pings, "-i", 0.05, "-w", 1 + PING_GRACE, b.inner,
                         stdout=subprocess.PIPE, text=True)
        lab.procs.append(pinger)
        send_paced(out, dgrams, a.under, JUNK)
        report, _ = pinger.communicate(timeout=30 + PING_GRACE)
    assert echoed(report) >= set(range(1, pings + 1)), report
    assert daemon.alive()


def test_junk_never_wakes_the_daemon(lab):
    da, _ = lab.tunnel()
    assert wait_for(lambda: lab.ping(lab.a, lab.b.inner, 1) == 1, timeout=10)
    assert_junk_never_wakes(lab, da)
    assert (da.out(), da.err()) == ("", "")


def crafted(icmptype, code):
    """b sends ICMP errors to a about a GRE datagram a sent it, as a router
    or a firewall on the way would, or anyone who knows both addresses."""
    def send(lab, db):
        a, b = lab.a, lab.b
        quoted = IP(src=a.under, dst=b.under) / GRE(proto=0x0800) / IP(src=a.inner, dst=b.inner) / ICMP()
        # the next hop's MTU counts only where fragmentation was needed
        err = bytes(IP(src=b.under, dst=a.under) / ICMP(type=icmptype, code=code, nexthopmtu=1400) / quoted)
        with b.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW) as out:
            for _ in range(ERRORS):
                out.sendto(err, (a.under, 0))
                time.sleep(PACE)
        return db
    return send


def peer_gre_down(lab, db):
    """b's host is up but nothing there takes GRE, so its kernel answers
    each of a's datagrams with an error; then b's daemon comes back."""
    db.stop()
    assert lab.ping(lab.a, lab.b.inner, 3) == 0
    _, db = lab.start(lab.b)
    assert db
    return db


# name, how the errors reach a (lab, b's daemon -> b's daemon)
ICMP_ERRORS = [
    ("protocol-unreachable", crafted(3, 2)),
    ("port-unreachable", crafted(3, 3)),
    ("administratively-prohibited", crafted(3, 13)),
    ("fragmentation-needed", crafted(3, 4)),
    ("parameter-problem", crafted(12, 0)),
    ("peer-gre-down", peer_gre_down),
]


@pytest.mark.parametrize("cause", [c[1] for c in ICMP_ERRORS], ids=[c[0] for c in ICMP_ERRORS])
def test_icmp_errors_pass_in_silence(lab, cause):
    da, db = lab.tunnel()
    a, b = lab.a, lab.b
    assert wait_for(lambda: lab.ping(a, b.inner, 1) == 1, timeout=10)
    # A socket like the daemon's, bound and connected to the same two
    # addresses, shows that the errors reached the daemon's socket too.
    with a.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_GRE) as probe:
        probe.bind((a.under, 0))
        probe.connect((b.under, 0))
        probe.setblocking(False)
        db = cause(lab, db)
        with pytest.raises(OSError) as failed:
            probe.recv(1 << 16)
        assert failed.value.errno != errno.EAGAIN, "no ICMP error reached the socket"
    assert lab.ping(a, b.inner, 3) == 3
    assert da.alive()
    assert (da.out(), da.err()) == ("", "")


def test_peer_without_route_is_said_once_and_the_relay_runs(lab):
    """Started before the route to its peer exists, as at boot, a's daemon
    cannot connect its socket; it says so once and relays once the route
    is there, its filter still keeping junk away."""
    a, b = lab.a, lab.b
    far = "198.18.1.2"
    started, da = lab.start(a, TUN, far, a.under)
    assert (started.returncode, started.stdout, started.stderr) == \
        (0, "", "connect: Network is unreachable\n")
    assert da
    b.run("ip", "addr", "add", f"{far}/24", "dev", b.veth)
    a.run("ip", "route", "add", f"{far}/32", "dev", a.veth)
    b.run("ip", "route", "add", f"{a.under}/32", "dev", b.veth, "src", far)
    started, db = lab.start(b, TUN, a.under, far)
    assert started.returncode == 0 and db
    assert wait_for(lambda: lab.ping(a, b.inner, 1) == 1, timeout=10)
    assert_junk_never_wakes(lab, da)
    assert (da.out(), da.err()) == ("", "connect: Network is unreachable\n")
