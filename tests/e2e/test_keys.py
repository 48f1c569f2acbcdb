"""Keyed tunnels (RFC 2890), with scapy as the peer in b: the key each
datagram a sends carries, which keyed datagrams a writes to its interface,
the keepalives of a keyed peer answered exactly, and several keyed tunnels
between the same two addresses, each daemon woken by its own traffic
alone."""

import contextlib
import socket
import struct

import pytest
from scapy.all import GRE, ICMP, IP, IPv6

from conftest import TUN, receive, wait_for
from test_hub import SLACK
from test_keepalive import rx_packets

KEYED_MTU = {4: "1472", 6: "1452"}  # 1500 less the outer header and a keyed GRE header
KEYBIT = 0x2000
MARK = 0xBEEF  # the inner type of the keepalive that closes a round


def key_of(text):
    """A key as ip-link takes it, as the integer scapy takes."""
    if "." in text:
        return struct.unpack(">I", socket.inet_aton(text))[0]
    return int(text)


@contextlib.contextmanager
def peer_socket(lab):
    """b's raw GRE socket, bound to b's address: it sees what a sends and
    sends GRE as b."""
    family = socket.AF_INET6 if lab.six else socket.AF_INET
    with lab.b.socket(family, socket.SOCK_RAW, socket.IPPROTO_GRE) as s:
        s.bind((lab.b.under, 0))
        yield s


def gre_of(lab, data):
    """The GRE header and what follows it, of what b's socket received: an
    IPv4 raw socket gives the outer header too."""
    return data if lab.six else data[20:]


def echo_request(lab, sock):
    """The GRE header and payload of the first IPv4 packet a sends b; a's
    own IPv6 housekeeping, of type 0x86DD, goes by."""
    sock.settimeout(10)
    while True:
        gre = gre_of(lab, sock.recv(1 << 16))
        if GRE(gre).proto == 0x0800:
            return gre


def start(lab, *options):
    started, daemon = lab.start(lab.a, *options, TUN, lab.b.under, lab.a.under, up=False)
    assert started.returncode == 0 and daemon, started
    lab.a.run("ip", "addr", "add", f"{lab.a.inner}/24", "dev", TUN)
    lab.a.run("ip", "link", "set", TUN, "mtu", KEYED_MTU[6 if lab.six else 4], "up")
    return daemon


def to_a(lab, ident, **gre):
    """A GRE datagram as b sends it to a: an echo request from b's inner
    address to a's, behind a GRE header with the given fields."""
    inner = IP(src=lab.b.inner, dst=lab.a.inner) / ICMP(id=ident)
    return bytes(GRE(proto=0x0800, **gre) / inner)


# a's options; the key it sends (None: none, a 4-byte header) and the one
# it takes (None: only datagrams without one)
OPTIONS = [
    pytest.param(("-K", "7"), 7, 7, id="key"),
    pytest.param(("-i", "1", "-o", "2"), 2, 1, id="ikey-okey"),
    pytest.param(("-K", "1", "-o", "2"), 2, 1, id="later-overrides"),
    pytest.param(("-o", "198.19.0.9"), key_of("198.19.0.9"), None, id="dotted-okey-alone"),
    pytest.param(("-i", "4294967295"), None, 0xFFFFFFFF, id="largest-ikey-alone"),
    pytest.param(("-K", "0"), 0, 0, id="key-0"),
]


@pytest.mark.parametrize("lab", [4, 6], indirect=True)
@pytest.mark.parametrize("options, okey, ikey", OPTIONS)
def test_keys_on_the_wire(lab, options, okey, ikey):
    """What a sends carries its output key, and a writes to its interface
    exactly what carries its input key: not a wrong key, a missing one, a
    key where it has none, or one beside a checksum or sequence number."""
    daemon = start(lab, *options)
    with peer_socket(lab) as sock:
        lab.a.run("ping", "-c", "1", "-W", "1", lab.b.inner, check=False)
        header = echo_request(lab, sock)
        if okey is None:
            assert header[:4] == b"\x00\x00\x08\x00"
            assert IP(header[4:]).dst == lab.b.inner
        else:
            assert header[:8] == struct.pack(">HHI", KEYBIT, 0x0800, okey)
            assert IP(header[8:]).dst == lab.b.inner

        key = 0 if ikey is None else ikey
        refused = [dict(key_present=1, key=key ^ 0x08),        # another key
                   dict(key_present=1, key=key ^ 0xFF000000),  # its first byte another
                   dict(chksum_present=1, key_present=1, key=key),
                   dict(seqnum_present=1, key_present=1, key=key, sequence_number=1),
                   # none where a has a key; any where it has none
                   {} if ikey is not None else dict(key_present=1, key=0)]
        good = {} if ikey is None else dict(key_present=1, key=ikey)
        before = rx_packets(lab.a)
        for ident, gre in enumerate(refused, 1):
            sock.sendto(to_a(lab, ident, **gre), (lab.a.under, 0))
        sock.sendto(to_a(lab, 99, **good), (lab.a.under, 0))
        # Datagrams are taken in the order sent: once the good one is
        # written, the refused ones before it have been seen.
        assert wait_for(lambda: rx_packets(lab.a) > before, timeout=10)
        assert rx_packets(lab.a) == before + 1
    assert daemon.alive()
    assert (daemon.out(), daemon.err()) == ("", "")


def keepalive(lab, outer_key, inner_key, inner_type=None):
    """The keepalive a keyed router in b sends a: its outer header keyed
    for a, its inner packet going from a back to b with a GRE header that
    carries the key b expects (or none)."""
    a, b = lab.a.under, lab.b.under
    inner_gre = GRE(proto=(0x86DD if lab.six else 0) if inner_type is None else inner_type,
                    **({} if inner_key is None else dict(key_present=1, key=inner_key)))
    ip = IPv6(src=a, dst=b, nh=47, hlim=255) if lab.six else IP(src=a, dst=b, proto=47, ttl=255)
    outer = GRE(proto=0x86DD if lab.six else 0x0800, key_present=1, key=outer_key)
    return bytes(outer / ip / inner_gre)


@pytest.mark.parametrize("lab", [4, 6], indirect=True)
def test_keyed_peers_keepalives_answered_exactly(lab):
    """a with ikey 7 okey 9 answers a keyed router's keepalive with its
    inner GRE header as it came, key and all, or without one as it came;
    a keepalive under a wrong outer key is not answered."""
    daemon = start(lab, "-i", "7", "-o", "9")
    skip = 0 if lab.six else 20
    with peer_socket(lab) as sock:
        sent = [keepalive(lab, 7, 9), keepalive(lab, 7, None), keepalive(lab, 8, 9),
                keepalive(lab, 7, 0x12345678)]
        for ka in sent:
            sock.sendto(ka, (lab.a.under, 0))
        sock.sendto(keepalive(lab, 7, 9, MARK), (lab.a.under, 0))
        mark = struct.pack(">HHI", KEYBIT, MARK, 9)
        got = receive(sock, lambda data, _: data[skip:] == mark)
    inner = 0x86DD if lab.six else 0
    # what a's own IPv6 housekeeping sends is longer than any bare header
    answers = [data[skip:] for data, _ in got if GRE(data[skip:]).proto in (0, 0x86DD)
               and len(data) - skip <= 8]
    assert answers == [struct.pack(">HHI", KEYBIT, inner, 9), struct.pack(">HH", 0, inner),
                       struct.pack(">HHI", KEYBIT, inner, 0x12345678)]
    assert daemon.alive()
    assert daemon.err() == ""


# the tunnels between the same two addresses: a's and b's options
PAIRS = [((), ()), (("-K", "1"), ("-K", "1")), (("-i", "2", "-o", "3"), ("-i", "3", "-o", "2"))]
PINGS = 100


def each_wakes_its_own(lab, mine):
    """Pings through the k-th of a's tunnels (inner 198.19.k.0/24) wake
    its daemon, mine[k - 1], and leave the others asleep, each in turn;
    no daemon says anything."""
    for k in range(len(mine)):
        dst = f"198.19.{k + 1}.2"
        assert wait_for(lambda: lab.ping(lab.a, dst, 1) == 1, timeout=10), k
        before = [d.wakeups() for d in mine]
        assert lab.ping(lab.a, dst, PINGS, interval=0.01) == PINGS, k
        woken = [d.wakeups() - w for d, w in zip(mine, before)]
        assert woken[k] >= PINGS, (k, woken)
        assert all(w <= SLACK for i, w in enumerate(woken) if i != k), (k, woken)
    for d in lab.daemons:
        assert d.alive()
        assert (d.out(), d.err()) == ("", "")


@pytest.mark.parametrize("lab", [4, 6], indirect=True)
def test_keyed_tunnels_share_two_addresses(lab):
    """Three tunnels between a's and b's one address each, one plain and
    two keyed: each carries its own pings, and the other daemons of a
    sleep through them."""
    a, b = lab.a, lab.b
    mine = []
    for k, options in enumerate(PAIRS, 1):
        for host, side in ((a, 1), (b, 2)):
            dev = f"{TUN}{k}"
            started, daemon = lab.start(host, *options[side - 1], dev, lab.peer(host).under, host.under, up=False)
            assert started.returncode == 0 and daemon, (host.ns, k, started.stderr)
            host.run("ip", "addr", "add", f"198.19.{k}.{side}/24", "dev", dev)
            host.run("ip", "link", "set", dev, "mtu", KEYED_MTU[6 if lab.six else 4], "up")
            if host is a:
                mine.append(daemon)
    each_wakes_its_own(lab, mine)


NOT_ECT, ECT0, CE = 0, 2, 3  # ECN codepoints


@pytest.mark.parametrize("lab", [4, 6], indirect=True)
def test_ecn_with_a_key(lab):
    """Congestion marks cross a keyed tunnel as a plain one: an ECT(0)
    packet leaves with ECT(0) in its outer header, and under an outer CE
    mark an ECT(0) packet is written while a Not-ECT one is dropped.  Each
    depends on the inner packet being found behind the key."""
    daemon = start(lab, "-K", "7")
    with peer_socket(lab) as sock:
        if lab.six:
            sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_RECVTCLASS, 1)
        lab.a.run("ping", "-c", "1", "-W", "1", "-Q", ECT0, lab.b.inner, check=False)
        sock.settimeout(10)
        while True:
            data, anc, _, _ = sock.recvmsg(1 << 16, socket.CMSG_SPACE(4))
            gre = gre_of(lab, data)
            if GRE(gre).proto == 0x0800:
                break
        outer = int.from_bytes(anc[0][2], "little") if lab.six else data[1]
        assert outer & 3 == ECT0

        if lab.six:
            sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_TCLASS, CE)
        else:
            sock.setsockopt(socket.IPPROTO_IP, socket.IP_TOS, CE)
        before = rx_packets(lab.a)
        for ident, inner in ((1, NOT_ECT), (2, ECT0)):
            pkt = IP(src=lab.b.inner, dst=lab.a.inner, tos=inner) / ICMP(id=ident)
            sock.sendto(bytes(GRE(proto=0x0800, key_present=1, key=7) / pkt), (lab.a.under, 0))
        assert wait_for(lambda: rx_packets(lab.a) > before, timeout=10)
        assert rx_packets(lab.a) == before + 1
    assert daemon.alive()
    assert (daemon.out(), daemon.err()) == ("", "")
