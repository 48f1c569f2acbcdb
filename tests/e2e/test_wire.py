"""GRE on the wire, with scapy as the independent peer in b and no gre there:
what a sends for packets routed into its TUN interface, and which crafted
datagrams it lets through to the interface."""

import contextlib
import os
import socket

import pytest
from scapy.all import GRE, ICMP, IP, UDP, ICMPv6EchoRequest, IPv6, Raw, fragment

from conftest import BIGMTU, TUN, UNBUFFERED, receive

ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4
INNER6_A = "fe80::c613:1"  # link-local, so IPv6 never leaves the tunnel's link
INNER6_B = "fe80::c613:2"
BUFSIZE = 65535            # the daemon's one packet buffer: the longest IP datagram
ROOM = BUFSIZE - 4         # the largest packet behind the GRE header
LARGEST4 = 65535 - 24      # the largest packet an IPv4 datagram carries behind it


def udp4(lab, ident, size):
    """An IPv4 packet of exactly size bytes from a's inner address to b's."""
    head = IP(src=lab.a.inner, dst=lab.b.inner, id=ident) / UDP(sport=ident, dport=9)
    return bytes(head / Raw(os.urandom(size - len(head))))


def udp6(ident, size):
    head = IPv6(src=INNER6_A, dst=INNER6_B) / UDP(sport=ident, dport=9)
    return bytes(head / Raw(os.urandom(size - len(head))))


# name, packet maker (lab -> bytes), GRE protocol type it must go out with
# (None: it must not be sent at all)
OUTBOUND = [
    ("ipv4", lambda lab: udp4(lab, 101, 200), b"\x08\x00"),
    ("ipv6", lambda lab: udp6(102, 200), b"\x86\xdd"),
    ("ipv4-filling-a-datagram", lambda lab: udp4(lab, 103, LARGEST4), b"\x08\x00"),
    ("ipv6-filling-a-datagram", lambda lab: udp6(104, LARGEST4), b"\x86\xdd"),
    ("jumbo", lambda lab: udp4(lab, 106, 9000), b"\x08\x00"),
    # the kernel refuses a datagram over its limit: lost, never cut
    ("one-byte-beyond-a-datagram", lambda lab: udp4(lab, 105, LARGEST4 + 1), None),
    ("one-byte-beyond-the-buffer", lambda lab: udp4(lab, 107, ROOM + 1), None),
]


@contextlib.contextmanager
def into_tun(lab):
    """A function that routes an exact IPv4 or IPv6 packet into a's
    interface, which must have INNER6_A for the IPv6 ones."""
    with lab.a.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW) as out4, \
            lab.a.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_RAW) as out6:
        index = lab.a.ifindex(TUN)

        def send(pkt):
            if pkt[0] >> 4 == 4:
                out4.sendto(pkt, (lab.b.inner, 0))
            else:
                out6.sendto(pkt, (INNER6_B, 0, 0, index))

        yield send


@pytest.fixture
def sender(lab):
    """a with its daemon, a TUN interface that takes packets longer than the
    daemon's buffer, and raw sockets that route exact packets into it; b
    with a raw GRE socket that sees every datagram a sends."""
    started, daemon = lab.start(lab.a)
    assert started.returncode == 0 and daemon
    lab.a.run("ip", "link", "set", TUN, "mtu", BIGMTU)
    lab.a.run("ip", "-6", "addr", "add", f"{INNER6_A}/64", "dev", TUN, "nodad")
    # An open socket keeps its namespace alive: all are closed, however
    # far this gets.
    with contextlib.ExitStack() as socks:
        cap = socks.enter_context(lab.b.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_GRE))
        send = socks.enter_context(into_tun(lab))
        yield daemon, cap, send


@pytest.mark.parametrize("make, gretype", [c[1:] for c in OUTBOUND], ids=[c[0] for c in OUTBOUND])
def test_outbound_frame(lab, sender, make, gretype):
    daemon, cap, send = sender
    pkt = make(lab)
    marker = udp4(lab, 999, 100)
    send(pkt)
    send(marker)
    # Frames leave in the order the packets entered the interface, so once
    # the marker is seen, pkt has been sent or dropped.
    frames = [d for d, _ in receive(cap, lambda d, _: d[24:] == marker)]
    # The kernel sends IPv6 housekeeping of its own through the tunnel too;
    # every frame must be well-formed, only those carrying pkt are counted.
    for f in frames:
        check_outer(lab, f)
    carried = [f for f in frames if f[24:] == pkt]
    cut = [f for f in frames if f[24:] != pkt and pkt.startswith(f[24:])]
    assert not cut, "a packet was sent cut short"
    if gretype is None:
        assert carried == []
    else:
        assert len(carried) == 1
        assert carried[0][20:24] == b"\x00\x00" + gretype
    assert daemon.alive()
    assert daemon.err() == ""


def check_outer(lab, frame):
    outer = IP(frame)
    assert (outer.src, outer.dst, outer.proto, outer.ihl) == (lab.a.under, lab.b.under, 47, 5)
    assert len(frame) == outer.len


def inner4(lab, ident, size=84):
    """An echo request of size bytes from b's inner address to a's."""
    head = IP(src=lab.b.inner, dst=lab.a.inner, id=ident) / ICMP(id=ident)
    return head / Raw(os.urandom(size - len(head)))


def inner6(ident):
    return IPv6(src=INNER6_B, dst=INNER6_A) / ICMPv6EchoRequest(id=ident, data=os.urandom(56))


def from_peer(lab, inner, src=None, proto=0x0800, **gre):
    """A whole outer datagram to a, by default from a's peer."""
    return IP(src=src or lab.b.under, dst=lab.a.under) / GRE(proto=proto, **gre) / inner


def short(lab, gre_bytes):
    return IP(src=lab.b.under, dst=lab.a.under, proto=47) / Raw(gre_bytes)


def sized(lab, total):
    """A GRE datagram from the peer of exactly total bytes, outer header
    included."""
    return from_peer(lab, inner4(lab, 1, total - 24))


# name, datagram maker (lab -> scapy packet), whether a must deliver its
# inner packet, whole and unchanged, on the TUN interface
INBOUND = [
    ("ipv4", lambda lab: from_peer(lab, inner4(lab, 1)), True),
    ("ipv6", lambda lab: from_peer(lab, inner6(1), proto=0x86DD), True),
    ("outer-options", lambda lab: IP(src=lab.b.under, dst=lab.a.under, options=b"\x01" * 4)
     / GRE(proto=0x0800) / inner4(lab, 1), True),
    ("outer-options-longest", lambda lab: IP(src=lab.b.under, dst=lab.a.under, options=b"\x01" * 40)
     / GRE(proto=0x0800) / inner4(lab, 1), True),
    ("filling-the-buffer", lambda lab: sized(lab, BUFSIZE), True),
    ("jumbo", lambda lab: sized(lab, 9000), True),
    ("not-the-peer", lambda lab: from_peer(lab, inner4(lab, 1), src=lab.other), False),
    ("checksum", lambda lab: from_peer(lab, inner4(lab, 1), chksum_present=1), False),
    ("key", lambda lab: from_peer(lab, inner4(lab, 1), key_present=1, key=7), False),
    ("sequence", lambda lab: from_peer(lab, inner4(lab, 1), seqnum_present=1, sequence_number=1), False),
    ("routing", lambda lab: from_peer(lab, inner4(lab, 1), routing_present=1), False),
    ("strict-source-route", lambda lab: from_peer(lab, inner4(lab, 1), strict_route_source=1), False),
    ("recursion", lambda lab: from_peer(lab, inner4(lab, 1), recursion_control=1), False),
    ("reserved-flag", lambda lab: from_peer(lab, inner4(lab, 1), flags=1), False),
    ("version-1", lambda lab: from_peer(lab, inner4(lab, 1), version=1), False),
    ("ethernet-type", lambda lab: from_peer(lab, inner4(lab, 1), proto=0x6558), False),
    ("arp-type", lambda lab: from_peer(lab, inner4(lab, 1), proto=0x0806), False),
    ("no-gre-header", lambda lab: short(lab, b""), False),
    ("gre-header-cut", lambda lab: short(lab, b"\x00\x00\x08"), False),
]


@pytest.fixture
def receiver(lab):
    """a with its daemon, whose standard output is unbuffered so that a
    message would show at once, and a capture of what the daemon writes to
    the TUN interface; b with a raw socket to send from and a raw GRE socket,
    so that b's kernel does not answer a's own frames with errors."""
    started, daemon = lab.start(lab.a, prefix=UNBUFFERED)
    assert started.returncode == 0 and daemon
    with contextlib.ExitStack() as socks:
        # opened for no protocol, so that it takes nothing from other
        # interfaces before it is bound to the TUN interface
        cap = socks.enter_context(lab.a.socket(socket.AF_PACKET, socket.SOCK_RAW, 0))
        cap.bind((TUN, ETH_P_ALL))
        out = socks.enter_context(lab.b.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW))
        socks.enter_context(lab.b.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_GRE))
        yield daemon, cap, out


@pytest.mark.parametrize("make, delivered", [c[1:] for c in INBOUND], ids=[c[0] for c in INBOUND])
def test_inbound_datagram(lab, receiver, make, delivered):
    daemon, cap, out = receiver
    dgram = make(lab)
    marker = bytes(inner4(lab, 999))
    # datagrams beyond the link's MTU arrive in fragments for a's kernel to
    # reassemble, as they would from any peer
    for frag in fragment(dgram, fragsize=1400):
        out.sendto(bytes(frag), (lab.a.under, 0))
    out.sendto(bytes(from_peer(lab, marker)), (lab.a.under, 0))
    # The daemon takes datagrams in order, so once the marker is written,
    # the datagram before it has been written or refused.
    got = [d for d, addr in receive(cap, lambda d, addr: d == marker)
           if addr[2] != PACKET_OUTGOING]
    assert got == ([bytes(dgram[GRE].payload)] if delivered else [])
    assert daemon.alive()
    assert (daemon.out(), daemon.err()) == ("", "")
