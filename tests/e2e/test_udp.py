"""GRE in UDP (RFC 8086, -u) over both underlays.  Two gre carry pings up
to the largest packet and TCP byte for byte, on the default port and
another, keyed and in Ethernet mode.  On the wire each datagram goes from
local's port to the peer's, holds the GRE header and the packet, and has a
valid UDP checksum.  With sockets in b as the peer, a takes its peer's
datagrams from any source port, and a stranger's, a wrong key's or raw GRE
never wake it; congestion marks cross both ways; keepalives of UDP inside
keep two gre's carriers; tunnels on ports of their own share two addresses,
each waking its own daemon alone, and a port taken twice is refused."""

import contextlib
import ctypes
import fcntl
import socket
import struct
import time
from collections import namedtuple

import pytest
from scapy.all import GRE, ICMP, IP, UDP, IPv6, Raw

from conftest import TUN, receive, wait_for
from test_ecn import DECAP, NOT_ECT, SEQUENCE, outbound4, outbound6
from test_ethernet import TAP, UNDERLAYS, capture, ip4, ip6, received, set_outer
from test_hub import PACE, SLACK
from test_keepalive import KEYS, MARK, both_carriers_stay_on, carrier_follows_the_peer, rx_packets
from test_keys import KEYBIT, each_wakes_its_own
from test_wire import ETH_P_ALL, INNER6_A, PACKET_OUTGOING, into_tun, udp4, udp6

PORT = 4754  # GRE in UDP's own
# 1500 less the outer header, the UDP header and the GRE header; a key takes
# 4 more, the inner Ethernet header in Ethernet mode 14 more.
UDP_MTU = {4: 1468, 6: 1448}
IPV4, IPV6 = 0x0800, 0x86DD
NBYTES = 1 << 20
ROUND = 100  # refused datagrams a test sends

SIOCETHTOOL = 0x8946
ETHTOOL_STXCSUM = 0x17


def mtu_of(lab, options=()):
    keyed = any(o in options for o in ("-K", "-i", "-o"))
    return UDP_MTU[6 if lab.six else 4] - (4 if keyed else 0) - (14 if "-e" in options else 0)


def header(proto, options=()):
    """The GRE header in front of a packet of type proto, with the key of
    the options' -K if any."""
    if "-K" in options:
        return struct.pack(">HHI", KEYBIT, proto, int(options[options.index("-K") + 1]))
    return struct.pack(">HH", 0, proto)


def start(lab, host, *options, dev=TUN, inner=None, quiet=False):
    """host's gre -u with options towards the other host, its interface
    addressed (by default with host's inner address), with the MTU of the
    options, and up.  Quiet, the interface has no IPv6, so that host's
    kernel sends nothing through it of its own accord."""
    started, daemon = lab.start(host, "-u", *options, dev, lab.peer(host).under, host.under, up=False)
    assert started.returncode == 0 and daemon, (host.ns, started.stderr)
    if quiet:
        host.run("sysctl", "-qw", f"net.ipv6.conf.{dev}.disable_ipv6=1")
    host.run("ip", "addr", "add", f"{inner or host.inner}/24", "dev", dev)
    host.run("ip", "link", "set", dev, "mtu", mtu_of(lab, options), "up")
    return daemon


def family(lab):
    return socket.AF_INET6 if lab.six else socket.AF_INET


def udp_socket(lab, host, addr, port):
    """A UDP socket of host bound to addr and port: as a's peer it sends
    GRE in UDP from there, and it takes what a sends there, so that b's
    kernel answers none of it with an error."""
    sock = host.socket(family(lab), socket.SOCK_DGRAM)
    try:
        sock.bind((addr, port))
    except OSError:
        sock.close()
        raise
    return sock



def checksums_here(host):
    """Turns the checksum offload of host's veth off.  Over a veth pair the
    kernel leaves a UDP checksum for the device to fill in, which it never
    does: a capture at the other end sees the pseudo-header's sum alone.
    Without the offload the kernel computes it, as for a device without
    one, and the capture sees what a physical link would carry."""
    value = ctypes.create_string_buffer(struct.pack("=II", ETHTOOL_STXCSUM, 0))
    ifreq = struct.pack("16sP", host.veth.encode(), ctypes.addressof(value)).ljust(40, b"\0")
    with host.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        fcntl.ioctl(s.fileno(), SIOCETHTOOL, ifreq)


def ones_sum(data):
    """The ones' complement sum of data as 16-bit words (RFC 1071)."""
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f">{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return total


# A UDP datagram as the underlay carries it: its IP header's addresses,
# TOS or Traffic Class and TTL or hop limit, its UDP header's fields,
# whether its checksum is right, and its payload.
Datagram = namedtuple("Datagram", "src dst field ttl sport dport length csum summed payload")


def parse(six, pkt):
    """The Datagram that pkt, an IPv6 (six) or IPv4 packet, holds; None if
    it holds none (ARP, neighbour discovery, listener reports...)."""
    if six:
        if len(pkt) < 48 or pkt[0] >> 4 != 6 or pkt[6] != 17:
            return None
        field, ttl, h = (pkt[0] & 0x0F) << 4 | pkt[1] >> 4, pkt[7], 40
        src, dst = (socket.inet_ntop(socket.AF_INET6, pkt[at:at + 16]) for at in (8, 24))
        pseudo = pkt[8:40] + struct.pack(">IxxxB", len(pkt) - h, 17)
    else:
        if len(pkt) < 28 or pkt[0] >> 4 != 4 or pkt[9] != 17:
            return None
        field, ttl, h = pkt[1], pkt[8], (pkt[0] & 0x0F) * 4
        src, dst = socket.inet_ntoa(pkt[12:16]), socket.inet_ntoa(pkt[16:20])
        pseudo = pkt[12:20] + struct.pack(">xBH", 17, len(pkt) - h)
    sport, dport, length, csum = struct.unpack(">HHHH", pkt[h:h + 8])
    return Datagram(src, dst, field, ttl, sport, dport, length, csum,
                    ones_sum(pseudo + pkt[h:]) == 0xFFFF, pkt[h + 8:])


def underlay_capture(host):
    """A socket that sees every packet of host's underlay, from its IP
    header on; opened for no protocol, so that it takes nothing from
    another interface before it is bound."""
    sock = host.socket(socket.AF_PACKET, socket.SOCK_DGRAM, 0)
    sock.bind((host.veth, ETH_P_ALL))
    return sock


def arrived(lab, cap, last):
    """The UDP datagrams that cap's interface received before the first for
    which last(datagram) holds."""
    def parsed(data, addr):
        return None if addr[2] == PACKET_OUTGOING else parse(lab.six, data)
    got = receive(cap, lambda d, addr: (p := parsed(d, addr)) is not None and last(p))
    return [p for p in (parsed(d, addr) for d, addr in got) if p is not None]


def echo_reply(lab, n):
    """An echo reply from b's inner address to a's, which a's kernel takes
    without a word, so that it costs a's daemon no wake-up of its own."""
    return bytes(IP(src=lab.b.inner, dst=lab.a.inner, id=n) / ICMP(type=0, id=n) / Raw(b"udp%04d" % n))


# a's and b's options, and the interface they carry through
CARRIED = [
    pytest.param((), TUN, id="plain"),
    pytest.param(("-p", "5000"), TUN, id="port-5000"),
    pytest.param(("-K", "7"), TUN, id="keyed"),
    pytest.param(("-e",), TAP, id="ethernet"),
]


@pytest.mark.parametrize("lab", **UNDERLAYS)
@pytest.mark.parametrize("options, dev", CARRIED)
def test_two_gre_carry_pings_and_tcp(lab, options, dev):
    """Pings both ways up to the largest packet that the MTU lets through
    unfragmented, and a TCP transfer byte for byte; in Ethernet mode
    between TAP interfaces that hold the addresses themselves, so that ARP
    crosses too."""
    daemons = [start(lab, h, *options, dev=dev) for h in (lab.a, lab.b)]
    assert wait_for(lambda: lab.ping(lab.a, lab.b.inner, 1) == 1, timeout=10)
    largest = mtu_of(lab, options) - 28
    for src, dst in ((lab.a, lab.b), (lab.b, lab.a)):
        for size in (56, largest):
            assert lab.ping(src, dst.inner, size=size) == 3, (src.ns, size)
    sent, got, n = lab.bulk(lab.a, lab.b, NBYTES)
    assert (got, n) == (sent, NBYTES)
    for d in daemons:
        assert d.alive()
        assert (d.out(), d.err()) == ("", "")


# a's options and the port it must use at both ends
WIRE = [pytest.param((), PORT, id="default-port"),
        pytest.param(("-p", "5000", "-K", "7"), 5000, id="port-5000-keyed")]


@pytest.mark.parametrize("lab", **UNDERLAYS)
@pytest.mark.parametrize("options, port", WIRE)
def test_datagrams_on_the_wire(lab, options, port):
    """Every datagram a sends goes from its address and port to the peer's
    address and the same port; its payload is the GRE header and the
    packet, nothing else; its UDP checksum is computed (never zero) and
    right.  A packet of the MTU's size makes a datagram of the link's 1500
    bytes, unfragmented."""
    checksums_here(lab.a)
    daemon = start(lab, lab.a, *options)
    lab.a.run("ip", "-6", "addr", "add", f"{INNER6_A}/64", "dev", TUN, "nodad")
    packets = [udp4(lab, 101, 200), udp6(102, 200), udp4(lab, 103, mtu_of(lab, options))]
    marker = udp4(lab, 999, 100)
    with udp_socket(lab, lab.b, lab.b.under, port), underlay_capture(lab.b) as cap, into_tun(lab) as send:
        for pkt in packets + [marker]:
            send(pkt)
        # the datagrams leave in the order the packets entered
        got = arrived(lab, cap, lambda d: d.payload == header(IPV4, options) + marker)
    got = [d for d in got if d.src == lab.a.under]
    for d in got:
        assert (d.dst, d.sport, d.dport) == (lab.b.under, port, port), d
        assert d.length == len(d.payload) + 8, d
        assert d.csum != 0 and d.summed, d
    carried = [d.payload for d in got if d.payload[len(header(0, options)):] in packets]
    assert carried == [header(IPV4 if p[0] >> 4 == 4 else IPV6, options) + p for p in packets]
    outer = 40 if lab.six else 20
    assert [outer + d.length for d in got if d.payload == carried[-1]] == [1500]
    assert daemon.alive()
    assert (daemon.out(), daemon.err()) == ("", "")


# the source ports b's sockets send from: 0 is one the kernel picks
SOURCE_PORTS = [PORT, 1024, 40001, 65535, 0]


@pytest.mark.parametrize("lab", **UNDERLAYS)
def test_peer_heard_from_any_port_answered_on_its_own(lab):
    """Datagrams from the peer's address on any source port (as the
    kernel's FOU sends them, a port a flow) are written to a's interface,
    each once and in order; an answer still goes to the configured port,
    not to the one the request came from."""
    daemon = start(lab, lab.a, quiet=True)
    with contextlib.ExitStack() as stack:
        socks = [stack.enter_context(udp_socket(lab, lab.b, lab.b.under, p)) for p in SOURCE_PORTS]
        cap = stack.enter_context(capture(lab.a, TUN))
        sent = []
        for n, sock in enumerate(socks, 1):
            sent.append(echo_reply(lab, n))
            sock.sendto(header(IPV4) + sent[-1], (lab.a.under, PORT))
        marker = echo_reply(lab, 999)
        socks[0].sendto(header(IPV4) + marker, (lab.a.under, PORT))
        assert received(cap, lambda f: f == marker) == sent

        request = bytes(IP(src=lab.b.inner, dst=lab.a.inner) / ICMP(id=7) / Raw(b"from 40001"))
        socks[2].sendto(header(IPV4) + request, (lab.a.under, PORT))
        socks[0].settimeout(10)
        answer = IP(socks[0].recv(1 << 16)[4:])
        assert (answer[ICMP].type, answer[ICMP].id, answer.dst) == (0, 7, lab.b.inner)
        for sock in socks[1:]:
            with pytest.raises(BlockingIOError):
                sock.recv(1 << 16, socket.MSG_DONTWAIT)
    assert daemon.alive()
    assert (daemon.out(), daemon.err()) == ("", "")


def sender(lab, kind, where):
    """b's socket that sends the refused datagrams: UDP from port 40001, or
    raw GRE (protocol 47); from b's own address or its second one."""
    addr = lab.other if where == "other" else lab.b.under
    if kind == "udp":
        return udp_socket(lab, lab.b, addr, 40001), PORT
    sock = lab.b.socket(family(lab), socket.SOCK_RAW, socket.IPPROTO_GRE)
    sock.bind((addr, 0))
    return sock, 0


# name, a's options, the sender's kind and address, the refused GRE header's fields
REFUSED = [
    ("not-the-peer", (), "udp", "other", {}),
    ("wrong-key", ("-K", "7"), "udp", "under", dict(key_present=1, key=8)),
    ("no-key", ("-K", "7"), "udp", "under", {}),
    ("raw-gre", (), "raw", "under", {}),
]


@pytest.mark.parametrize("lab", **UNDERLAYS)
@pytest.mark.parametrize("options, kind, where, fields", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_refused_without_a_wakeup(lab, options, kind, where, fields):
    """A well-formed datagram from b's second address, one from the peer
    with a wrong key or none, and GRE of protocol 47 from the peer reach a
    but are not written to its interface, nor do they wake its daemon; the
    peer's good datagram after them is written."""
    daemon = start(lab, lab.a, *options, quiet=True)
    good = header(IPV4, options) + echo_reply(lab, 1)
    refused = bytes(GRE(proto=IPV4, **fields)) + echo_reply(lab, 2)
    out, port = sender(lab, kind, where)
    with out, udp_socket(lab, lab.b, lab.b.under, PORT) as peer:
        # one written first: the daemon is in its loop, asleep
        rx = rx_packets(lab.a)
        peer.sendto(good, (lab.a.under, PORT))
        assert wait_for(lambda: rx_packets(lab.a) > rx, timeout=10)
        rx, under, woken = rx_packets(lab.a), rx_packets(lab.a, lab.a.veth), daemon.wakeups()
        for _ in range(ROUND):
            out.sendto(refused, (lab.a.under, port))
            time.sleep(PACE)
        peer.sendto(good, (lab.a.under, PORT))
        # Datagrams are taken in the order sent: once the good one is
        # written, the refused ones before it have been seen.
        assert wait_for(lambda: rx_packets(lab.a) > rx, timeout=10)
        woken = daemon.wakeups() - woken
        assert rx_packets(lab.a) == rx + 1
        assert rx_packets(lab.a, lab.a.veth) - under >= ROUND + 1
    assert woken <= SLACK, woken
    assert daemon.alive()
    assert (daemon.out(), daemon.err()) == ("", "")


@pytest.mark.parametrize("lab", **UNDERLAYS)
def test_outer_field_follows_the_packet(lab):
    """IPv4 and IPv6 packets leave in UDP datagrams whose outer TOS or
    Traffic Class is their own ECN field, DSCP zero outside."""
    daemon = start(lab, lab.a)
    lab.a.run("ip", "-6", "addr", "add", f"{INNER6_A}/64", "dev", TUN, "nodad")
    packets = [outbound4(lab, n, e) if n % 2 else outbound6(n, e) for n, e in enumerate(SEQUENCE)]
    marker = outbound4(lab, 999, NOT_ECT)
    with udp_socket(lab, lab.b, lab.b.under, PORT), underlay_capture(lab.b) as cap, into_tun(lab) as send:
        for pkt in packets + [marker]:
            send(pkt)
        got = arrived(lab, cap, lambda d: d.payload == header(IPV4) + marker)
    got = [d for d in got if d.src == lab.a.under]
    # every datagram (the kernel's own IPv6 housekeeping's too) carries its
    # packet's field
    for d in got:
        inner = d.payload[4:]
        field = inner[1] & 3 if inner[0] >> 4 == 4 else (inner[1] >> 4) & 3
        assert d.field == field, d
    assert [d.field for d in got if d.payload[4:] in packets] == SEQUENCE
    assert daemon.alive()
    assert (daemon.out(), daemon.err()) == ("", "")


@pytest.mark.parametrize("lab", **UNDERLAYS)
def test_marks_reach_the_packet(lab):
    """Every outer field over every inner one, of IPv4 and IPv6 packets, as
    the peer's UDP socket sets it: a's interface gets the packet with the
    inner field RFC 6040 gives (an IPv4 header's checksum mended, so byte
    for byte the packet built with that field), or nothing where CE meets
    Not-ECT."""
    daemon = start(lab, lab.a, quiet=True)
    expected = []
    with udp_socket(lab, lab.b, lab.b.under, PORT) as peer, capture(lab.a, TUN) as cap:
        for proto, first, make in ((IPV4, 100, lambda n, e: ip4(lab, n, e)), (IPV6, 200, ip6)):
            for n, ((inner, outer), want) in enumerate(DECAP.items(), first):
                set_outer(lab, peer, outer)
                peer.sendto(header(proto) + bytes(make(n, inner)), (lab.a.under, PORT))
                if want is not None:
                    expected.append(bytes(make(n, want)))
        set_outer(lab, peer, NOT_ECT)
        marker = echo_reply(lab, 999)
        peer.sendto(header(IPV4) + marker, (lab.a.under, PORT))
        assert received(cap, lambda f: f == marker) == expected
    assert daemon.alive()
    assert (daemon.out(), daemon.err()) == ("", "")


@pytest.mark.parametrize("lab", **UNDERLAYS)
@pytest.mark.parametrize("keys_a, keys_b", KEYS)
def test_keepalives_keep_the_carrier(lab, keys_a, keys_b):
    """Two gre -u -k 1,3 answer each other's keepalives, so both carriers
    stay on; with b stopped, a's goes off, with one line, and on again
    once b goes on."""
    for h, keys in ((lab.a, keys_a), (lab.b, keys_b)):
        start(lab, h, "-k", "1,3", *keys, quiet=True)
    da, db = lab.daemons
    assert wait_for(lambda: lab.ping(lab.a, lab.b.inner, count=1), timeout=10)
    both_carriers_stay_on(lab)
    carrier_follows_the_peer(lab)
    assert lab.ping(lab.a, lab.b.inner) == 3
    assert (da.out(), db.out(), db.err()) == ("", "", "")


@pytest.mark.parametrize("lab", **UNDERLAYS)
def test_keepalive_shape_and_answer(lab):
    """What gre -u -k 2 -p 5000 sends: a GRE packet of the underlay's type
    carrying a packet from the peer back to a, protocol 17, TTL or hop
    limit 255, whose UDP datagram goes from port 5000 to port 5000 with a
    right checksum and holds a bare GRE header (type 0 over IPv4, 0x86DD
    over IPv6).  A keepalive of that shape from its peer a answers with
    the bare header inside, to the peer's port."""
    port = 5000
    proto = IPV6 if lab.six else IPV4
    with udp_socket(lab, lab.b, lab.b.under, port) as peer:
        daemon = start(lab, lab.a, "-k", "2", "-p", str(port), quiet=True)
        peer.settimeout(10)
        keepalive, addr = peer.recvfrom(1 << 16)
        assert addr[:2] == (lab.a.under, port)
        assert keepalive[:4] == header(proto)
        inner = parse(lab.six, keepalive[4:])
        assert inner == Datagram(lab.b.under, lab.a.under, 0, 255, port, port, 12, inner.csum, True,
                                 header(IPV6 if lab.six else 0)), inner
        assert inner.csum != 0
        if not lab.six:
            assert ones_sum(keepalive[4:24]) == 0xFFFF  # the inner IPv4 header's checksum

        ip = IPv6(src=lab.a.under, dst=lab.b.under, hlim=255) if lab.six else \
            IP(src=lab.a.under, dst=lab.b.under, ttl=255)
        bare = header(MARK)
        peer.sendto(header(proto) + bytes(ip / UDP(sport=port, dport=port) / Raw(bare)), (lab.a.under, port))
        # a's own keepalives may come first, nothing else
        got = receive(peer, lambda data, addr: data == bare and addr[:2] == (lab.a.under, port))
        assert all(data == keepalive for data, _ in got), got
    assert daemon.alive()
    assert (daemon.out(), daemon.err()) == ("", "")


HUB_PORTS = [4754, 4755, 4756]


@pytest.mark.parametrize("lab", **UNDERLAYS)
def test_tunnels_on_their_own_ports(lab):
    """Three tunnels between a's and b's one address each, each on a port
    of its own at both ends: each carries its own pings, and the other
    daemons of a sleep through them."""
    mine = []
    for k, port in enumerate(HUB_PORTS, 1):
        for h, side in ((lab.a, 1), (lab.b, 2)):
            d = start(lab, h, "-p", str(port), dev=f"{TUN}{k}", inner=f"198.19.{k}.{side}", quiet=True)
            if h is lab.a:
                mine.append(d)
    each_wakes_its_own(lab, mine)


# name, the second instance's local address (lab -> address) and port;
# whether it starts
SECOND = [
    ("same-address-same-port", lambda lab: lab.a.under, PORT, False),
    ("any-address-same-port", lambda lab: "::" if lab.six else "0.0.0.0", PORT, False),
    ("same-address-other-port", lambda lab: lab.a.under, PORT + 1, True),
]


@pytest.mark.parametrize("lab", **UNDERLAYS)
@pytest.mark.parametrize("local, port, starts", [c[1:] for c in SECOND], ids=[c[0] for c in SECOND])
def test_one_port_per_tunnel(lab, local, port, starts):
    """With one gre -u on a's address and port 4754, a second on the same
    port cannot bind it, on that address or on any, and says so; on
    another port it starts."""
    first = start(lab, lab.a)
    started, second = lab.start(lab.a, "-u", "-p", str(port), f"{TUN}2", lab.b.under, local(lab), up=False)
    if starts:
        assert (started.returncode, started.stdout, started.stderr) == (0, "", "")
        assert second and second.alive()
    else:
        assert (started.returncode, started.stdout, started.stderr) == (1, "", "bind: Address already in use\n")
        assert second is None
    assert first.alive()
    assert (first.out(), first.err()) == ("", "")
