"""GRE keepalives as routers send them, answered by gre alone with the
host's settings untouched, and gre's own keepalives (-k), which turn its
interface's carrier off while the peer is silent and on again when it
answers.  The peer is scapy in b, or a second gre."""

import contextlib
import ipaddress
import os
import signal
import socket

import pytest
from scapy.all import GRE, ICMP, IP, IPv6

from conftest import TUN, receive, wait_for

OFF_LINE = "peer stopped answering keepalives: carrier off\n"
ON_LINE = "peer answers keepalives again: carrier on\n"
BAD_KEEPALIVE = "bad keepalive: SECONDS[,RETRIES], SECONDS 1 to 32767, RETRIES 1 to 255\n"
MARK = 0xBEEF  # the inner GRE type of the keepalive that closes a round


def keepalive(lab, kind, inner_type=None):
    """The GRE packet that b, as a router, sends a: a keepalive whose inner
    packet goes from a back to b, as IOS builds it over IPv4 (inner GRE
    type 0) and RouterOS over IPv6 (inner GRE type 0x86DD), or one broken
    as kind says."""
    a, b = lab.a.under, lab.b.under
    if lab.six:
        proto = 0 if kind == "type0" else 0x86DD
        pkt = IPv6(src=a, dst=b, nh=47, hlim=255) / GRE(proto=proto if inner_type is None else inner_type)
        outer = 0x86DD
    else:
        pkt = IP(src=a, dst=b, proto=47, ttl=255) / GRE(proto=0 if inner_type is None else inner_type)
        outer = 0x0800
    raw = bytes(pkt)
    if kind == "truncated":
        raw = raw[:-1]
    elif kind == "longer-than-it-says":
        raw = raw + b"\0\0\0\0"
    elif kind == "length-lies":
        # the payload length (IPv6) or total length (IPv4) says 8 more
        at = 5 if lab.six else 3
        raw = raw[:at] + bytes([raw[at] + 8]) + raw[at + 1:]
    elif kind == "payload-behind":
        raw = bytes(pkt / ICMP()) if not lab.six else bytes(pkt / IPv6(src=a, dst=b))
    return bytes(GRE(proto=outer)) + raw


@contextlib.contextmanager
def router(lab):
    """b's raw GRE sockets: one from b's own address, one from its second
    address (a stranger to a)."""
    family = socket.AF_INET6 if lab.six else socket.AF_INET
    with lab.b.socket(family, socket.SOCK_RAW, socket.IPPROTO_GRE) as own, \
            lab.b.socket(family, socket.SOCK_RAW, socket.IPPROTO_GRE) as stranger:
        own.bind((lab.b.under, 0))
        stranger.bind((lab.other, 0))
        yield own, stranger


def housekeeping(payload):
    """Whether a GRE payload carries IPv6 housekeeping that a's kernel sends
    through the tunnel of its own accord, at times no test chooses: router
    solicitations and listener reports, from a link-local or the
    unspecified address."""
    if payload[2:4] != b"\x86\xdd" or len(payload) < 4 + 40:
        return False
    source = ipaddress.IPv6Address(payload[4 + 8:4 + 24])
    return source.is_link_local or source.is_unspecified


def answers(lab, sock, sent):
    """Sends each (socket, datagram) of sent to a, then one keepalive that
    carries MARK; gives the GRE payloads a sent back before that one's
    answer, with their outer source addresses, but the housekeeping."""
    for s, dgram in sent:
        s.sendto(dgram, (lab.a.under, 0))
    sock.sendto(keepalive(lab, "ok", MARK), (lab.a.under, 0))
    skip = 0 if lab.six else 20  # an IPv4 raw socket gives the outer header too
    mark = MARK.to_bytes(2, "big")
    got = receive(sock, lambda data, addr: data[skip:] == b"\0\0" + mark)
    return [(data[skip:], addr[0]) for data, addr in got if not housekeeping(data[skip:])]


def rx_packets(host, dev=TUN):
    return int(host.run("cat", f"/sys/class/net/{dev}/statistics/rx_packets").stdout)


def carrier(host, dev=TUN):
    return host.run("cat", f"/sys/class/net/{dev}/carrier").stdout.strip()


def both_carriers_stay_on(lab, dev=TUN):
    """Each end sends a keepalive and an answer to the other's every
    interval: once each has received ten datagrams more, five intervals
    have passed, more than the three unanswered that would turn a carrier
    off.  Both stay on, as each answers the other, without a word."""
    da, db = lab.daemons
    base = {h: rx_packets(h, h.veth) for h in (lab.a, lab.b)}
    assert wait_for(lambda: all(rx_packets(h, h.veth) - base[h] >= 10 for h in base), timeout=60)
    assert (carrier(lab.a, dev), carrier(lab.b, dev)) == ("1", "1")
    assert (da.err(), db.err()) == ("", "")


def carrier_follows_the_peer(lab, dev=TUN):
    """With b stopped, a's carrier goes off and its routes show linkdown,
    with one line; with b going on, it comes back, with one line."""
    da, db = lab.daemons
    os.kill(db.pid, signal.SIGSTOP)
    try:
        assert wait_for(lambda: carrier(lab.a, dev) == "0", timeout=15)
        assert "linkdown" in lab.a.run("ip", "route", "show", "dev", dev).stdout
        assert wait_for(lambda: da.err() == OFF_LINE, timeout=5), da.err()
    finally:
        os.kill(db.pid, signal.SIGCONT)
    assert wait_for(lambda: carrier(lab.a, dev) == "1", timeout=15)
    assert wait_for(lambda: da.err() == OFF_LINE + ON_LINE, timeout=5), da.err()
    assert "linkdown" not in lab.a.run("ip", "route", "show", "dev", dev).stdout


# kind of keepalive, whether a answers it
SHAPES = [
    ("ok", True),
    ("type0", True),
    ("truncated", False),
    ("longer-than-it-says", False),
    ("length-lies", False),
    ("payload-behind", False),
]


@pytest.mark.parametrize("lab", [4, 6], indirect=True)
def test_keepalives_answered_to_the_peer_alone(lab):
    started, daemon = lab.start(lab.a)
    assert started.returncode == 0 and daemon
    before = rx_packets(lab.a)
    with router(lab) as (own, stranger):
        for kind, answered in SHAPES:
            if kind == "type0" and not lab.six:
                continue
            ka = keepalive(lab, kind)
            got = answers(lab, own, [(own, ka), (stranger, ka)])
            inner = bytes(GRE(proto=0 if kind == "type0" or not lab.six else 0x86DD))
            want = [(inner, lab.a.under)] if answered else []
            assert got == want, kind
    assert daemon.alive()
    # the broken ones went to the interface as packets, the others did not
    broken = sum(1 for kind, answered in SHAPES if not answered)
    assert rx_packets(lab.a) == before + broken
    assert daemon.err() == ""


def test_gre_inside_the_tunnel_still_relays(lab):
    """A second tunnel between the first one's inner addresses: its GRE
    packets carry payloads, so they are traffic, not keepalives."""
    lab.tunnel()
    for h, inner in ((lab.a, "198.19.1.1"), (lab.b, "198.19.1.2")):
        started, daemon = lab.start(h, "gtun2", lab.peer(h).inner, h.inner, up=False)
        assert started.returncode == 0 and daemon
        h.run("ip", "addr", "add", f"{inner}/24", "dev", "gtun2")
        h.run("ip", "link", "set", "gtun2", "mtu", "1452", "up")
    assert wait_for(lambda: lab.ping(lab.a, "198.19.1.2", count=1), timeout=10)
    assert lab.ping(lab.a, "198.19.1.2", count=3, size=1452 - 28) == 3


# a's and b's key options: none, or ikey and okey crossed, so that each
# keepalive's outer header carries one key and its inner header the other
KEYS = [pytest.param((), (), id="plain"),
        pytest.param(("-i", "1", "-o", "2"), ("-i", "2", "-o", "1"), id="keyed")]


@pytest.mark.parametrize("lab", [4, 6], indirect=True)
@pytest.mark.parametrize("keys_a, keys_b", KEYS)
def test_carrier_follows_the_other_gre(lab, keys_a, keys_b):
    """Both ends with -k 1,3: each answers the other.  With b stopped, a's
    carrier goes off and its routes show linkdown, with one line; with b
    going on, it comes back, with one line."""
    for h, keys in ((lab.a, keys_a), (lab.b, keys_b)):
        started, daemon = lab.start(h, "-k", "1,3", *keys, TUN, lab.peer(h).under, h.under, up=False)
        assert started.returncode == 0 and daemon
        h.run("ip", "addr", "add", f"{h.inner}/24", "dev", TUN)
        # a keyed header is 4 bytes longer
        h.run("ip", "link", "set", TUN, "mtu", str(int(lab.mtu) - (4 if keys else 0)), "up")
    assert wait_for(lambda: lab.ping(lab.a, lab.b.inner, count=1), timeout=10)
    both_carriers_stay_on(lab)
    carrier_follows_the_peer(lab)
    assert lab.ping(lab.a, lab.b.inner) == 3


@pytest.mark.parametrize("lab", [4, 6], indirect=True)
@pytest.mark.parametrize("bound", ["address", "any"])
def test_keepalives_have_the_routers_shape(lab, bound):
    """What gre -k 2 sends: the keepalive IOS sends over IPv4 and RouterOS
    over IPv6, from the peer back to gre.  Bound to any address, gre
    addresses it to the one the route to the peer leaves from."""
    local = lab.a.under if bound == "address" else "::" if lab.six else "0.0.0.0"
    with router(lab) as (own, _stranger):
        started, daemon = lab.start(lab.a, "-k", "2", TUN, lab.b.under, local, up=False)
        assert started.returncode == 0 and daemon
        skip = 0 if lab.six else 20
        own.settimeout(10)
        data, addr = own.recvfrom(4096)
        assert addr[0] == lab.a.under
        gre = GRE(data[skip:])
        if lab.six:
            assert gre.proto == 0x86DD
            inner = IPv6(bytes(gre.payload))
            assert (inner.src, inner.dst, inner.nh, inner.hlim, inner.plen) == \
                (lab.b.under, lab.a.under, 47, 255, 4)
            assert bytes(inner.payload) == bytes(GRE(proto=0x86DD))
        else:
            assert gre.proto == 0x0800
            inner = IP(bytes(gre.payload))
            assert (inner.src, inner.dst, inner.proto, inner.ttl, inner.len) == \
                (lab.b.under, lab.a.under, 47, 255, 24)
            assert IP(bytes(IP(bytes(inner), chksum=None))).chksum == inner.chksum
            assert bytes(inner.payload) == bytes(GRE(proto=0))


# -k values refused, each with the message and status 1
@pytest.mark.parametrize("value", ["0", "32768", "10,0", "10,256", "x", "10,", "-1", "1,2,3"])
def test_bad_keepalive_refused(lab, value):
    started, daemon = lab.start(lab.a, "-k", value, TUN, lab.b.under, lab.a.under)
    assert (started.returncode, started.stderr, started.stdout, daemon) == (1, BAD_KEEPALIVE, "", None)
    assert lab.a.run("ip", "link", "show", TUN, check=False).returncode != 0


def test_keepalive_to_a_peer_without_route_refused(lab):
    """Bound to any address, gre addresses its keepalives by the route to
    the peer; with none, it says so and starts nothing."""
    started, daemon = lab.start(lab.a, "-k", "1", TUN, "198.18.5.5", "0.0.0.0")
    assert (started.returncode, started.stderr, daemon) == (1, "keepalive: Network is unreachable\n", None)
