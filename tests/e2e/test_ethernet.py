"""Ethernet frames over GRE (-e, type 0x6558).  Two gre, each with its TAP
interface in a Linux bridge that a veth joins to a site host in a namespace
of its own, carry ARP, pings up to the largest packet, a broadcast, and
crafted frames, untagged and 802.1Q-tagged, up to the MTU byte for byte;
with scapy as the peer in b, the other mode's datagrams are refused without
a wake-up, and congestion marks cross both ways behind up to two VLAN tags;
two gre -e keep each other's carrier with keepalives."""

import contextlib
import os
import socket
import struct
import subprocess

import pytest
from scapy.all import ARP, GRE, ICMP, IP, Dot1AD, Dot1Q, Ether, ICMPv6EchoRequest, IPv6, Raw

from conftest import INNER6_A, INNER6_B, TUN, Host, receive, wait_for
from test_ecn import CE, DECAP, ECT0, ECT1, EF, NOT_ECT
from test_hub import SLACK, send_paced
from test_keepalive import both_carriers_stay_on, carrier_follows_the_peer, rx_packets
from test_keys import KEYBIT, gre_of, peer_socket
from test_wire import ETH_P_ALL, PACKET_OUTGOING

TAP = "gtap"
BRIDGE = "br0"
PORT = "site"      # the bridge's port towards the site host
SITE_DEV = "eth0"  # the site host's end of that veth
VID = 10           # the 802.1Q VLAN of the tagged frames
# 1500 less the outer header, the GRE header and the inner Ethernet header,
# as the kernel's gretap has it; a key takes 4 more.
ETH_MTU = {4: 1462, 6: 1442}
KEYED = ("-K", "7")
KEYS = dict(argvalues=[(), KEYED], ids=["plain", "keyed"])
UNDERLAYS = dict(argvalues=[4, 6], indirect=True, ids=["ipv4-underlay", "ipv6-underlay"])
TEB = 0x6558       # GRE's type for an Ethernet frame
ETH_TEST = 0x88B5  # IEEE's local experimental type, which no stack on the way takes up
TEST_TYPE = struct.pack(">H", ETH_TEST)
VLAN_TAG = struct.pack(">H", 0x8100)
# The MAC addresses of the frames that scapy's peer exchanges with a.
MAC_A, MAC_B = "02:00:5e:13:00:01", "02:00:5e:13:00:02"

SOL_PACKET = 263
PACKET_AUXDATA = 8
TP_STATUS_VLAN_VALID = 1 << 4
TP_STATUS_VLAN_TPID_VALID = 1 << 6
AUXDATA = struct.Struct("=IIIHHHH")  # struct tpacket_auxdata


def mtu_of(lab, keys=()):
    return ETH_MTU[6 if lab.six else 4] - (4 if keys else 0)


def header(keys=()):
    """The GRE header in front of each frame, with KEYED's key 7."""
    return struct.pack(">HHI", KEYBIT, TEB, 7) if keys else struct.pack(">HH", 0, TEB)


@pytest.fixture
def sites(lab):
    """A site host behind each end of the lab: a namespace whose veth
    SITE_DEV is joined to a bridge in a (and in b), which the TAP interface
    joins too once it exists; gives the site hosts of a and of b, with the
    inner addresses 198.19.0.1 and .2."""
    made = []
    try:
        for h, side in ((lab.a, 1), (lab.b, 2)):
            site = Host(f"{h.ns}s", SITE_DEV, None, f"198.19.0.{side}")
            subprocess.run(["ip", "netns", "add", site.ns], check=True)
            made.append(site)
            subprocess.run(["ip", "link", "add", PORT, "netns", h.ns, "type", "veth",
                            "peer", "name", SITE_DEV, "netns", site.ns], check=True)
            site.run("ip", "link", "set", "lo", "up")
            h.run("ip", "link", "add", BRIDGE, "type", "bridge")
            h.run("ip", "link", "set", PORT, "master", BRIDGE)
        yield made
    finally:
        for site in made:
            site.stop_all()
            subprocess.run(["ip", "netns", "del", site.ns], capture_output=True)


def mac(host, dev=SITE_DEV):
    return host.run("cat", f"/sys/class/net/{dev}/address").stdout.strip()


def bridged(lab, sites, *keys):
    """gre -e at both ends, each TAP in its bridge; every link of the inner
    path with the TAP's MTU, each site host addressed on its veth.  Gives
    the daemons of a and b once the site hosts reach each other."""
    mtu = mtu_of(lab, keys)
    daemons = []
    for h, site in zip((lab.a, lab.b), sites):
        started, daemon = lab.start(h, "-e", *keys, TAP, lab.peer(h).under, h.under, up=False)
        assert started.returncode == 0 and daemon, (h.ns, started.stderr)
        daemons.append(daemon)
        for dev in (TAP, PORT, BRIDGE):
            h.run("ip", "link", "set", dev, "mtu", mtu)
        h.run("ip", "link", "set", TAP, "master", BRIDGE)
        for dev in (TAP, PORT, BRIDGE):
            h.run("ip", "link", "set", dev, "up")
        site.run("ip", "link", "set", SITE_DEV, "mtu", mtu, "up")
        site.run("ip", "addr", "add", f"{site.inner}/24", "brd", "+", "dev", SITE_DEV)
    sa, sb = sites
    assert wait_for(lambda: lab.ping(sa, sb.inner, 1) == 1, timeout=10)
    return daemons


def capture(host, dev):
    """A socket that sees every frame host's interface dev receives, with
    PACKET_AUXDATA, where the kernel puts a received frame's VLAN tag."""
    sock = host.socket(socket.AF_PACKET, socket.SOCK_RAW, 0)
    sock.setsockopt(SOL_PACKET, PACKET_AUXDATA, 1)
    sock.bind((dev, ETH_P_ALL))
    return sock


def received(sock, last, timeout=10.0):
    """The frames that sock's interface received (not sent) before the first
    one for which last(frame) holds, each whole again: the outer VLAN tag,
    which the kernel takes off a received frame, put back where it was."""
    got = []
    sock.settimeout(timeout)
    while True:
        try:
            data, anc, _, addr = sock.recvmsg(1 << 16, socket.CMSG_SPACE(AUXDATA.size))
        except TimeoutError:
            raise AssertionError(f"no closing frame in {timeout} s; got {got}") from None
        if addr[2] == PACKET_OUTGOING:
            continue
        for level, kind, aux in anc:
            if (level, kind) == (SOL_PACKET, PACKET_AUXDATA):
                status, _, _, _, _, tci, tpid = AUXDATA.unpack(aux[:AUXDATA.size])
                if status & TP_STATUS_VLAN_VALID:
                    tpid = tpid if status & TP_STATUS_VLAN_TPID_VALID else 0x8100
                    data = data[:12] + struct.pack(">HH", tpid, tci) + data[12:]
        if last(data):
            return got
        got.append(data)


@pytest.mark.parametrize("lab", **UNDERLAYS)
@pytest.mark.parametrize("keys", **KEYS)
def test_sites_talk_across_the_bridges(lab, sites, keys):
    """The site hosts find each other by ARP and ping each other both ways,
    up to the largest packet; a UDP broadcast from one reaches the other."""
    daemons = bridged(lab, sites, *keys)
    sa, sb = sites
    largest = mtu_of(lab, keys) - 28
    for src, dst in ((sa, sb), (sb, sa)):
        for size in (56, largest):
            assert lab.ping(src, dst.inner, size=size) == 3, (src.ns, size)
        # each learnt the other's own address from a broadcast request
        neigh = src.run("ip", "neigh", "show", dst.inner, "dev", SITE_DEV).stdout
        assert mac(dst) in neigh, neigh

    with sb.socket(socket.AF_INET, socket.SOCK_DGRAM) as rx, \
            sa.socket(socket.AF_INET, socket.SOCK_DGRAM) as tx:
        rx.bind(("", 5001))
        tx.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        tx.sendto(b"to every site", ("198.19.0.255", 5001))
        rx.settimeout(10)
        data, addr = rx.recvfrom(100)
    assert (data, addr[0]) == (b"to every site", sa.inner)
    for d in daemons:
        assert d.alive()
        assert (d.out(), d.err()) == ("", "")


def ours(frame):
    """Whether a frame is of the sweep, untagged or behind one tag, rather
    than the sites' and bridges' own traffic."""
    at = 16 if frame[12:14] == VLAN_TAG else 12
    return frame[at:at + 2] == TEST_TYPE


def sweep(src, dst, mtu):
    """Frames from MAC src to dst, of lengths from the shortest to the
    longest a link of that MTU takes, untagged and behind an 802.1Q tag,
    each of random bytes."""
    frames = []
    untagged = Ether(src=src, dst=dst, type=ETH_TEST)
    tagged = Ether(src=src, dst=dst) / Dot1Q(vlan=VID, type=ETH_TEST)
    for head, sizes in ((untagged, (14, 15, 60, 64, 1000, mtu + 13, mtu + 14)),
                        (tagged, (20, 64, 1000, mtu + 17, mtu + 18))):
        head = bytes(head)
        frames += [head + os.urandom(size - len(head)) for size in sizes]
    return frames


@pytest.mark.parametrize("lab", **UNDERLAYS)
@pytest.mark.parametrize("keys", **KEYS)
def test_frames_cross_byte_for_byte(lab, sites, keys):
    """Every frame of the sweep reaches b's site host as it left a's, and
    crosses the underlay as one datagram: the GRE header of type 0x6558
    (with the key) and the whole frame behind it."""
    daemons = bridged(lab, sites, *keys)
    sa, sb = sites
    frames = sweep(mac(sa), mac(sb), mtu_of(lab, keys))
    marker = bytes(Ether(src=mac(sa), dst=mac(sb), type=ETH_TEST) / Raw(b"end of the sweep"))
    hdr = header(keys)
    with contextlib.ExitStack() as socks:
        under = socks.enter_context(peer_socket(lab))
        cap = socks.enter_context(capture(sb, SITE_DEV))
        out = socks.enter_context(sa.socket(socket.AF_PACKET, socket.SOCK_RAW, 0))
        out.bind((SITE_DEV, 0))
        for f in frames + [marker]:
            out.send(f)
        # one path, one daemon at each end: the frames keep their order
        assert [f for f in received(cap, lambda f: f == marker) if ours(f)] == frames
        # the marker reached b's site, so every datagram is in the socket
        dgrams = [gre_of(lab, d) for d, _ in receive(under, lambda d, _: gre_of(lab, d) == hdr + marker)]
    assert [g for g in dgrams if ours(g[len(hdr):])] == [hdr + f for f in frames]
    for d in daemons:
        assert d.alive()
        assert (d.out(), d.err()) == ("", "")


def alone(lab, *options, dev=TAP):
    """a's gre, with scapy its peer in b: its interface up without an
    address or IPv6, so that a's kernel sends nothing of its own through
    it."""
    started, daemon = lab.start(lab.a, *options, dev, lab.b.under, lab.a.under, up=False)
    assert started.returncode == 0 and daemon, started.stderr
    lab.a.run("sysctl", "-qw", f"net.ipv6.conf.{dev}.disable_ipv6=1")
    lab.a.run("ip", "link", "set", dev, "up")
    return daemon


def echo4(lab, n, size=84):
    """An echo request of size bytes from b's inner address to a's."""
    head = IP(src=lab.b.inner, dst=lab.a.inner, id=n) / ICMP(id=n)
    return head / Raw(bytes(size - len(head)))


def arp(lab, n=0):
    """b's ARP request for a's inner address, padded to the shortest frame
    with bytes of its own."""
    return ARP(hwsrc=MAC_B, psrc=lab.b.inner, pdst=lab.a.inner) / Raw(b"arp%04d" % n + bytes(11))


def broadcast(lab):
    return Ether(src=MAC_B, dst="ff:ff:ff:ff:ff:ff")


def eth(lab):
    return Ether(src=MAC_B, dst=MAC_A)


# name, a's options, the refused datagram's GRE part (lab -> scapy packet),
# whether a's socket filter keeps it from the daemon: an IP type passes it
# in -e as short as a keepalive, for the inbound test to refuse
REFUSED = [
    ("ipv4-packet-to-ethernet", ("-e",), lambda lab: GRE(proto=0x0800) / echo4(lab, 1), True),
    ("ipv6-packet-to-ethernet", ("-e",), lambda lab: GRE(proto=0x86DD)
     / IPv6(src=INNER6_B, dst=INNER6_A) / ICMPv6EchoRequest(data=bytes(56)), True),
    ("short-ipv4-packet-to-ethernet", ("-e",), lambda lab: GRE(proto=0x0800) / echo4(lab, 1, 28), False),
    ("short-ipv6-packet-to-ethernet", ("-e",), lambda lab: GRE(proto=0x86DD)
     / IPv6(src=INNER6_B, dst=INNER6_A) / ICMPv6EchoRequest(), False),
    ("ethernet-frame-to-ip", (), lambda lab: GRE(proto=TEB) / eth(lab) / echo4(lab, 1), True),
]
# what each mode writes to its interface: an ARP request in -e, a ping in IP mode
GOOD = {True: lambda lab: GRE(proto=TEB) / broadcast(lab) / arp(lab),
        False: lambda lab: GRE(proto=0x0800) / echo4(lab, 2)}
ROUND = 50  # refused datagrams a test sends


@pytest.mark.parametrize("lab", **UNDERLAYS)
@pytest.mark.parametrize("options, make, filtered", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_the_other_modes_datagrams_refused(lab, options, make, filtered):
    """From the peer's own address, a datagram of the other mode's type is
    not written to the interface, and most never wake the daemon; the good
    datagram after them is written."""
    ether = "-e" in options
    dev = TAP if ether else TUN
    daemon = alone(lab, *options, dev=dev)
    good = bytes(GOOD[ether](lab))
    with peer_socket(lab) as sock:
        # one written first: the daemon is in its loop, asleep
        rx = rx_packets(lab.a, dev)
        sock.sendto(good, (lab.a.under, 0))
        assert wait_for(lambda: rx_packets(lab.a, dev) > rx, timeout=10)
        rx = rx_packets(lab.a, dev)
        woken = daemon.wakeups()
        send_paced(sock, [bytes(make(lab))], lab.a.under, ROUND)
        sock.sendto(good, (lab.a.under, 0))
        # Datagrams are taken in the order sent: once the good one is
        # written, the refused ones before it have been seen.
        assert wait_for(lambda: rx_packets(lab.a, dev) > rx, timeout=10)
        woken = daemon.wakeups() - woken
        assert rx_packets(lab.a, dev) == rx + 1
    if filtered:
        assert woken <= SLACK, woken
    assert daemon.alive()
    assert (daemon.out(), daemon.err()) == ("", "")


def ip4(lab, n, ecn):
    return IP(src=lab.b.inner, dst=lab.a.inner, tos=EF | ecn, id=n) / Raw(b"ecn%04d" % n)


def ip6(n, ecn):
    return IPv6(src=INNER6_B, dst=INNER6_A, tc=EF | ecn, nh=59) / Raw(b"ecn%04d" % n)


# name, a frame that holds an IP packet (lab, n, its ECN field -> scapy frame)
MARKED = [
    ("ipv4", lambda lab, n, ecn: eth(lab) / ip4(lab, n, ecn)),
    ("ipv6", lambda lab, n, ecn: eth(lab) / ip6(n, ecn)),
    ("vlan-ipv4", lambda lab, n, ecn: eth(lab) / Dot1Q(vlan=VID) / ip4(lab, n, ecn)),
    ("vlan-ipv6", lambda lab, n, ecn: eth(lab) / Dot1Q(vlan=VID) / ip6(n, ecn)),
    ("qinq-ipv4", lambda lab, n, ecn: eth(lab) / Dot1AD(vlan=5) / Dot1Q(vlan=VID) / ip4(lab, n, ecn)),
    ("qinq-ipv6", lambda lab, n, ecn: eth(lab) / Dot1AD(vlan=5) / Dot1Q(vlan=VID) / ip6(n, ecn)),
]
# name, a frame that holds no IP packet the tunnel looks for: none, or one
# behind three tags
UNMARKED = [
    ("arp", lambda lab, n, ecn: broadcast(lab) / arp(lab, n)),
    ("vlan-arp", lambda lab, n, ecn: broadcast(lab) / Dot1Q(vlan=VID) / arp(lab, n)),
    ("three-tags-ipv4", lambda lab, n, ecn: eth(lab) / Dot1Q(vlan=1) / Dot1Q(vlan=2) / Dot1Q(vlan=3)
     / ip4(lab, n, ecn)),
]


def marker(lab):
    return bytes(Ether(src=MAC_B, dst=MAC_A, type=ETH_TEST) / Raw(b"last of the round"))


def outer_fields(lab, sock, last, timeout=10.0):
    """The GRE part and outer TOS or Traffic Class of each datagram that b's
    socket (with IPV6_RECVTCLASS over IPv6) receives before the one whose
    GRE part last(gre) holds."""
    got = []
    sock.settimeout(timeout)
    while True:
        try:
            data, anc, _, _ = sock.recvmsg(1 << 16, socket.CMSG_SPACE(4))
        except TimeoutError:
            raise AssertionError(f"no closing datagram in {timeout} s; got {got}") from None
        if lab.six:
            field = next(int.from_bytes(d, "little") for level, kind, d in anc
                         if (level, kind) == (socket.IPPROTO_IPV6, socket.IPV6_TCLASS))
        else:
            field = data[1]
        gre = gre_of(lab, data)
        if last(gre):
            return got
        got.append((gre, field))


@pytest.mark.parametrize("lab", **UNDERLAYS)
def test_outer_field_follows_the_frame(lab):
    """A frame with an IP packet, plain or behind one or two tags, leaves
    with the packet's ECN field as the outer one and DSCP zero outside; a
    frame with none leaves Not-ECT, whatever field it carries."""
    daemon = alone(lab, "-e")
    sent = []
    for _, make in MARKED:
        for ecn in (ECT0, CE, ECT1, NOT_ECT, ECT0):
            sent.append((bytes(make(lab, len(sent), ecn)), ecn))
            # then frames without one, each of which brings the outer
            # field back to Not-ECT
            for _, other in UNMARKED:
                sent.append((bytes(other(lab, len(sent), ECT0)), NOT_ECT))
    with peer_socket(lab) as sock, lab.a.socket(socket.AF_PACKET, socket.SOCK_RAW, 0) as out:
        if lab.six:
            sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_RECVTCLASS, 1)
        out.bind((TAP, 0))
        for frame, _ in sent:
            out.send(frame)
        out.send(marker(lab))
        got = outer_fields(lab, sock, lambda gre: gre == header() + marker(lab))
    assert got == [(header() + frame, ecn) for frame, ecn in sent]
    assert daemon.alive()
    assert (daemon.out(), daemon.err()) == ("", "")


def set_outer(lab, sock, field):
    if lab.six:
        sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_TCLASS, field)
    else:
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_TOS, field)


@pytest.mark.parametrize("lab", **UNDERLAYS)
def test_marks_reach_the_frame(lab):
    """Every outer field over every inner one, of an IPv4 or IPv6 packet in
    a frame, plain or behind one or two tags: a's interface gets the frame
    with the inner field RFC 6040 gives (an IPv4 header's checksum mended,
    so byte for byte the frame built with that field), or nothing where CE
    meets Not-ECT.  Frames without such a packet cross untouched, also
    under CE over a Not-ECT packet behind three tags."""
    daemon = alone(lab, "-e")
    expected = []
    n = 0
    with peer_socket(lab) as sock, capture(lab.a, TAP) as cap:
        for _, make in MARKED:
            for (inner, outer), want in DECAP.items():
                n += 1
                set_outer(lab, sock, outer)
                sock.sendto(bytes(GRE(proto=TEB) / make(lab, n, inner)), (lab.a.under, 0))
                if want is not None:
                    expected.append(bytes(make(lab, n, want)))
        set_outer(lab, sock, CE)
        for _, make in UNMARKED:
            n += 1
            frame = bytes(make(lab, n, NOT_ECT))
            sock.sendto(header() + frame, (lab.a.under, 0))
            expected.append(frame)
        set_outer(lab, sock, NOT_ECT)
        sock.sendto(header() + marker(lab), (lab.a.under, 0))
        got = received(cap, lambda f: f == marker(lab))
    assert got == expected
    assert daemon.alive()
    assert (daemon.out(), daemon.err()) == ("", "")


# Over IPv6 the answer to gre's keepalive is a bare GRE header of type
# 0x86DD, which gre -e must take as an answer, not refuse as an IP packet.
@pytest.mark.parametrize("lab", **UNDERLAYS)
def test_keepalives_keep_the_carrier(lab):
    """Two gre -e -k 1,3 answer each other's keepalives, so both carriers
    stay on; with b stopped, a's goes off, with one line, and on again
    once b goes on."""
    for h in (lab.a, lab.b):
        started, daemon = lab.start(h, "-e", "-k", "1,3", TAP, lab.peer(h).under, h.under, up=False)
        assert started.returncode == 0 and daemon, started.stderr
        # no IPv6 of the kernel's own through the tunnel: the datagrams
        # counted below are the keepalives and their answers alone
        h.run("sysctl", "-qw", f"net.ipv6.conf.{TAP}.disable_ipv6=1")
        h.run("ip", "addr", "add", f"{h.inner}/24", "dev", TAP)
        h.run("ip", "link", "set", TAP, "mtu", mtu_of(lab), "up")
    da, db = lab.daemons
    assert wait_for(lambda: lab.ping(lab.a, lab.b.inner, count=1), timeout=10)
    both_carriers_stay_on(lab, TAP)
    carrier_follows_the_peer(lab, TAP)
    assert lab.ping(lab.a, lab.b.inner) == 3
    assert (da.out(), db.out()) == ("", "")
