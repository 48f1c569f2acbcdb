"""Bulk TCP through gre with the kernel's offloads (on unless -O) against
the Linux kernel's own GRE in a guest of Debian's kernel (kernelpeer.py):
ip_gre or ip6_gre raw, gretap or ip6gretap in Ethernet mode (-e), and
GRE in UDP (-u) against fou's encapsulation of the same, keyed or not,
IPv4 and IPv6 inside, on the path of test_kernel_gro.py: the guest behind
a, which routes to gre's end in b over a veth pair in GRO mode both ways.

From gre to the kernel, b's TCP hands gre super-packets of up to 64 KB
through its interface (counted there: packets longer than its MTU that
leave by it), which gre cuts into segments; every datagram that leaves b
is one that the per-packet path could have sent: no longer than the
link's MTU, with the shape's headers, its inner packet no longer than
the tunnel's MTU with its lengths and checksums right, and with CWR only
on the first segment of a super-packet that carried it.  From the kernel to
gre, the trains that b's GRO merged (in UDP mode only for a socket that
asked for them) reach gre's interface whole, as trains longer than its
MTU (fou over IPv4 told to send UDP checksums, without which GRO merges
nothing).  Each way the transfer arrives byte for byte, with no checksum
error at the receiving TCP.  With -O none of the offloads is there and the
transfer still arrives whole.

gre's datagrams are seen as they leave b's veth, which is told to cut
UDP super-datagrams itself (tx-udp-segmentation off) before any packet
socket sees them, so that each one seen is one that goes on the wire.

gre itself in the guest, whose kernel is older than the host's, shows
the fallback: its TUN interface refuses UDP segmentation offload (USO,
which came with 6.2); against gre -u in b, transfers both ways arrive
byte for byte all the same, its datagrams as they arrive in a each one
that the per-packet path could have sent.

Each underlay's cases take a guest of their own, about a minute and a
half of a quiet machine's time."""

import socket
import struct
import threading
from collections import namedtuple

import pytest

from conftest import GRE, INNER6_A, INNER6_B, TUN, UNBUFFERED, snmp, wait_for
from kernelpeer import TAP
from test_kernel import FIRST_ECHO
from test_kernel_gro import (FOU_PORT, GRE_DEV, INNER, KINDS, LINK_MTU, MODES, End, Trains, Tunnel,
                             path, transfer)  # noqa: F401 (path is a fixture)

NBYTES = 16 << 20
KEY = "7"

# A case's shape: the mode, gre's key (the kernel tunnel's too), gre's
# options besides, the inner IP version, and whether the guest's
# underlay marks some of gre's datagrams CE, so that b's TCP, ECN-capable,
# sends CWR.
Shape = namedtuple("Shape", "mode key options inner ecn", defaults=(None, (), 4, False))
SHAPES = [
    pytest.param(Shape("ip"), id="raw-inner4"),
    pytest.param(Shape("ip", inner=6), id="raw-inner6"),
    pytest.param(Shape("ip", KEY), id="raw-keyed"),
    pytest.param(Shape("ip", ecn=True), id="raw-ecn"),
    pytest.param(Shape("udp"), id="udp-inner4"),
    pytest.param(Shape("udp", inner=6), id="udp-inner6"),
    pytest.param(Shape("udp", KEY, inner=6), id="udp-keyed"),
    pytest.param(Shape("ethernet"), id="ethernet-inner4"),
    pytest.param(Shape("ethernet", inner=6), id="ethernet-inner6"),
    pytest.param(Shape("udp", options=("-O",)), id="udp-no-offloads"),
]

# What the guest's underlay does with the datagrams that come from gre,
# when told to: every 50th one of ECT(0) gets CE, as a congested queue
# that marks would, and the kernel's tunnel puts CE in its inner packet.
MARKS = """table {ip} congested {{
 chain in {{
  type filter hook prerouting priority mangle
  {gre} {ip} ecn ect0 numgen inc mod 50 == 49 {ip} ecn set ce
 }}
}}
"""

ETH_P_ALL, ETH_P_IP, ETH_P_IPV6, ETH_P_TEB = 0x0003, 0x0800, 0x86DD, 0x6558
SOL_PACKET, PACKET_STATISTICS, PACKET_OUTGOING = 263, 6, 4
SO_RCVBUFFORCE = 33
ROOM = 64 << 20  # bytes held for the reader, should it fall behind
IPPROTO_TCP, IPPROTO_UDP, IPPROTO_GRE = 6, 17, 47
GRE_KEY = 0x2000
ETH_HLEN = 14
TCP_CWR = 0x80


def folded(data, start=0):
    """The ones' complement sum of data, 16 bits at a time, from start."""
    if len(data) % 2:
        data += b"\0"
    total = start + sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return total


def tcp_sum_right(ip, six, at):
    """Whether the TCP checksum of the segment at at in IP packet ip holds."""
    segment = ip[at:]
    pseudo = (ip[8:40] + struct.pack("!IxxxB", len(segment), IPPROTO_TCP) if six
              else ip[12:20] + struct.pack("!xBH", IPPROTO_TCP, len(segment)))
    return folded(pseudo + segment) == 0xFFFF


def inner_fault(ip, mtu):
    """What is wrong with an inner IP packet as the per-packet path would
    have sent it, or None; and its TCP flags if it is a TCP segment, else
    None."""
    if len(ip) > mtu:
        return f"inner packet of {len(ip)} bytes, over the MTU {mtu}", None
    if ip[0] >> 4 == 6:
        if struct.unpack_from("!H", ip, 4)[0] != len(ip) - 40:
            return "IPv6 payload length", None
        if ip[6] != IPPROTO_TCP:
            return None, None
        at = 40
    elif ip[0] >> 4 == 4:
        at = (ip[0] & 0xF) * 4
        if struct.unpack_from("!H", ip, 2)[0] != len(ip):
            return "IPv4 total length", None
        if folded(ip[:at]) != 0xFFFF:
            return "IPv4 header checksum", None
        if ip[9] != IPPROTO_TCP:
            return None, None
    else:
        return f"IP version {ip[0] >> 4}", None
    if not tcp_sum_right(ip, ip[0] >> 4 == 6, at):
        return "TCP checksum", None
    return None, ip[at + 13]


class Reader:
    """A packet socket on dev in host, of the network layer, read by a
    thread of its own while a transfer runs: each packet of EtherType kind
    that leaves by dev (or without outgoing, arrives) goes to take.  (A
    packet socket sees those that leave only when bound to every
    EtherType.)"""

    def __init__(self, host, dev, kind, outgoing=True):
        self.kind, self.outgoing = kind, outgoing
        self.sock = host.socket(socket.AF_PACKET, socket.SOCK_DGRAM, 0)
        self.sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, ROOM)
        # bound to a protocol only once its room is there
        self.sock.bind((dev, ETH_P_ALL))
        self.sock.settimeout(0.1)
        self.dropped = 0
        self.going = True
        self.thread = threading.Thread(target=self.read)
        self.thread.start()

    def read(self):
        while True:
            try:
                packet, addr = self.sock.recvfrom(1 << 16)
            except TimeoutError:
                if not self.going:
                    return
                continue
            if (addr[2] == PACKET_OUTGOING) == self.outgoing and addr[1] == self.kind:
                self.take(packet)

    def take(self, packet):
        raise NotImplementedError

    def close(self):
        """Reads what is left and stops."""
        self.going = False
        self.thread.join()
        # the kernel's count of those that did not fit
        self.dropped = struct.unpack("II", self.sock.getsockopt(SOL_PACKET, PACKET_STATISTICS, 8))[1]
        self.sock.close()


class Wire(Reader):
    """gre's datagrams to dst as they leave by dev in host (or without
    outgoing, arrive), each checked against the shape of tunnel (its mode,
    key and MTU): faults holds what is wrong with any (a few described,
    all counted), tcp how many carry a TCP segment whole, cwr how many of
    those carry CWR."""

    def __init__(self, host, dev, dst, tunnel, outgoing=True):
        self.six = ":" in dst
        self.dst = socket.inet_pton(socket.AF_INET6 if self.six else socket.AF_INET, dst)
        self.udp = tunnel.mode == "udp"
        self.port = getattr(tunnel, "port", FOU_PORT)
        self.ethernet = tunnel.mode == "ethernet"
        self.key = int(tunnel.key) if tunnel.key else None
        self.mtu = tunnel.mtu
        self.seen = self.tcp = self.cwr = self.faulty = 0
        self.faults = []
        super().__init__(host, dev, ETH_P_IPV6 if self.six else ETH_P_IP, outgoing)

    def take(self, packet):
        fault, flags = self.check(packet)
        if flags is not None:
            self.tcp += 1
            self.cwr += bool(flags & TCP_CWR)
        if fault:
            self.faulty += 1
            if len(self.faults) < 5:
                self.faults.append(fault)

    def check(self, p):
        """What is wrong with an outer datagram, or None (also for any that
        is not gre's); and its inner segment's TCP flags, or None."""
        if self.six:
            if p[24:40] != self.dst:
                return None, None
            proto, at = p[6], 40
        else:
            if p[16:20] != self.dst:
                return None, None
            proto, at = p[9], (p[0] & 0xF) * 4
        if proto != (IPPROTO_UDP if self.udp else IPPROTO_GRE):
            return None, None
        if self.udp:
            if struct.unpack_from("!H", p, at + 2)[0] != self.port:
                return None, None
            if struct.unpack_from("!H", p, at + 4)[0] != len(p) - at:
                return "UDP length", None
            at += 8
        self.seen += 1
        if len(p) > LINK_MTU:
            return f"datagram of {len(p)} bytes, over the link's MTU", None
        flags, kind = struct.unpack_from("!HH", p, at)
        if flags != (GRE_KEY if self.key is not None else 0):
            return f"GRE flags {flags:#06x}", None
        at += 4
        if self.key is not None:
            if struct.unpack_from("!I", p, at)[0] != self.key:
                return "GRE key", None
            at += 4
        if self.ethernet:
            if kind != ETH_P_TEB:
                return f"GRE protocol {kind:#06x}", None
            kind = struct.unpack_from("!H", p, at + 12)[0]
            at += ETH_HLEN
            if kind not in (ETH_P_IP, ETH_P_IPV6):
                return None, None
        ip = p[at:]
        if kind != (ETH_P_IPV6 if ip[0] >> 4 == 6 else ETH_P_IP):
            return f"GRE protocol {kind:#06x} for IPv{ip[0] >> 4}", None
        return inner_fault(ip, self.mtu)


class Handed(Reader):
    """The TCP segments and super-packets that b's TCP hands gre through
    its interface: how many carry CWR."""

    def __init__(self, host, version):
        self.cwr = 0
        super().__init__(host, TUN, ETH_P_IPV6 if version == 6 else ETH_P_IP)

    def take(self, ip):
        six = ip[0] >> 4 == 6
        at = 40 if six else (ip[0] & 0xF) * 4
        if (ip[6] if six else ip[9]) == IPPROTO_TCP:
            self.cwr += bool(ip[at + 13] & TCP_CWR)


@pytest.fixture(scope="module")
def plain_wire(path):
    """b's veth cuts UDP super-datagrams itself, before a packet socket
    sees them."""
    path.lab.b.run("ethtool", "-K", GRE_DEV, "tx-udp-segmentation", "off")
    return path


@pytest.fixture
def tunnel(plain_wire, shape):
    t = Tunnel(plain_wire, shape.mode, shape.key, shape.options)
    try:
        t.up()
        yield t
    finally:
        t.close()


def marking(path, shape, on):
    """The guest's underlay marks gre's datagrams, b's TCP asks for ECN;
    or neither, as by default."""
    ip = "ip6" if path.lab.six else "ip"
    b, kernel = path.lab.b, path.kernel
    if on:
        gre = f"udp dport {FOU_PORT}" if shape.mode == "udp" else "meta l4proto gre"
        rules = kernel.chan / "congested.nft"
        rules.write_text(MARKS.format(ip=ip, gre=gre))
        kernel.run("nft", "-f", rules)
        b.run("sysctl", "-qw", "net.ipv4.tcp_ecn=1")
    else:
        kernel.run("nft", "delete", "table", ip, "congested", check=False)
        b.run("sysctl", "-qw", "net.ipv4.tcp_ecn=2")


@pytest.mark.parametrize("shape", SHAPES)
def test_bulk_both_ways(path, tunnel, shape):
    """NBYTES each way, gre to the kernel and back, byte for byte, with the
    offloads seen at work (or with -O not at all) and every datagram of
    gre's as the per-packet path would have sent it."""
    lab, b = path.lab, path.lab.b
    near, far = tunnel.near, tunnel.far
    offloads = "-O" not in shape.options
    if shape.ecn:
        marking(path, shape, True)
    try:
        # gre to the kernel: super-packets handed to gre, cut by it
        handed = Trains(b, TUN, tunnel.mtu, outgoing=True)
        cwr = Handed(b, shape.inner) if shape.ecn else None
        wire = Wire(b, GRE_DEV, path.kernel.under, tunnel)
        try:
            sent, got, n = transfer(lab, near, far, shape.inner, nbytes=NBYTES)
        finally:
            supers = handed.count()
            handed.close()
            wire.close()
            if cwr:
                cwr.close()
    finally:
        if shape.ecn:
            marking(path, shape, False)
    assert (got, n) == (sent, NBYTES), "to the kernel"
    assert snmp(far.host, "Tcp", "InCsumErrors") == 0
    assert (supers > 0) == offloads, supers
    assert (wire.faults, wire.faulty, wire.dropped) == ([], 0, 0), wire.seen
    assert wire.tcp > NBYTES // tunnel.mtu, (wire.tcp, wire.seen)
    if cwr:
        assert cwr.dropped == 0
        # once each time b's TCP cut its window, on the first segment of
        # the super-packet that carried it (none, were that one lost)
        assert 0 < wire.cwr <= cwr.cwr, (wire.cwr, cwr.cwr)
    else:
        assert wire.cwr == 0

    # the kernel to gre: trains merged on the way into b, written whole
    trains = {where: Trains(b, *where) for where in ((GRE_DEV, LINK_MTU), (TUN, tunnel.mtu))}
    try:
        sent, got, n = transfer(lab, far, near, shape.inner, nbytes=NBYTES)
        counted = {where: t.count() for where, t in trains.items()}
    finally:
        for t in trains.values():
            t.close()
    assert (got, n) == (sent, NBYTES), "from the kernel"
    assert snmp(near.host, "Tcp", "InCsumErrors") == 0
    assert all(counted.values()) if offloads else not any(counted.values()), counted
    assert tunnel.daemon.alive()
    assert (tunnel.daemon.out(), tunnel.daemon.err()) == ("", "")


class InGuest:
    """gre -u in the guest, in the foreground, and gre -u in b, each with
    its inner addresses, both on a port of their own beside fou's; the
    ends of the inner path, near b's gre and far from it."""

    mode, key, port = "udp", None, FOU_PORT + 1

    def __init__(self, path):
        self.path = path
        self.mtu = KINDS["udp", path.version][2]
        self.near = End(path.lab.b, INNER, INNER6_A, TUN)
        self.far = End(path.kernel, path.kernel.inner, INNER6_B, TUN)
        self.daemon = self.guest = None

    def up(self):
        path = self.path
        lab, kernel, b = path.lab, path.kernel, path.lab.b
        kernel.modprobe("tun")
        port = ("-u", "-p", self.port)
        started, self.daemon = lab.start(b, *port, TUN, kernel.under, path.end, prefix=UNBUFFERED, up=False)
        assert started.returncode == 0 and self.daemon, started
        self.guest = kernel.popen(GRE, "-f", *port, TUN, path.end, kernel.under)
        assert wait_for(lambda: self.guest.poll() is not None
                        or kernel.run("ip", "link", "show", TUN, check=False).returncode == 0, timeout=30)
        assert self.guest.poll() is None, self.guest.communicate()
        for end, inner6 in ((self.near, INNER6_A), (self.far, INNER6_B)):
            end.host.run("ip", "addr", "add", f"{end.inner}/24", "dev", TUN)
            end.host.run("ip", "-6", "addr", "add", f"{inner6}/64", "dev", TUN, "nodad")
            end.host.run("ip", "link", "set", TUN, "mtu", self.mtu, "up")
        assert wait_for(lambda: lab.ping(b, self.far.inner, count=1) == 1, timeout=FIRST_ECHO)

    def close(self):
        """Stops both, whatever of them there is; gives what the guest's
        printed."""
        said = None, None
        if self.daemon:
            self.daemon.stop()
        if self.guest:
            self.guest.kill()
            said = self.guest.communicate(timeout=30)
        # the next one attaches an interface of the same name
        assert wait_for(lambda: self.path.lab.b.run("ip", "link", "show", TUN, check=False).returncode != 0)
        return said


def sizes(kernel, way):
    """The bytes and packets that the guest's interface has counted one
    way, tx or rx."""
    return [kernel.counter(f"{way}_{what}") for what in ("bytes", "packets")]


# The guest's kernel refuses gre USO on its TUN interface, which came with
# 6.2.  It would refuse UDP GSO too with its card told to compute no
# checksum (ethtool -K eth0 tx off), but that card then now and again
# stops taking packets from its ring for good (qemu's count of frames
# from the tap stands still with a hundred queued, with -O as well), so
# the lab cannot show that refusal here.


def test_gre_in_the_guest_falls_back(path):
    """gre -u in the guest's older kernel, to gre -u in b: its interface
    offers TSO without USO, and it is handed super-packets all the same.
    Each way the transfer arrives byte for byte; every datagram that the
    guest's gre sends is one that the per-packet path could have sent,
    and the trains that the guest's GRO merged from b's gre reach its
    interface whole."""
    lab, kernel = path.lab, path.kernel
    ends = InGuest(path)
    try:
        ends.up()
        features = kernel.run("ethtool", "-k", TUN).stdout
        assert "tcp-segmentation-offload: on" in features, features
        assert "tx-udp-segmentation: on" not in features, features
        # b to the guest: what the guest's gre writes, trains on average
        # far longer than the MTU
        before = sizes(kernel, "rx")
        sent, got, n = transfer(lab, ends.near, ends.far, 4, nbytes=NBYTES)
        written, packets = (now - then for now, then in zip(sizes(kernel, "rx"), before))
        assert (got, n) == (sent, NBYTES), "to the guest"
        assert snmp(kernel, "Tcp", "InCsumErrors") == 0
        assert written > packets * ends.mtu, (written, packets)

        # the guest to b: what the guest's TCP hands its gre, super-packets
        # on average far longer than the MTU, and gre's datagrams as they
        # arrive in a
        before = sizes(kernel, "tx")
        wire = Wire(lab.a, TAP, path.end, ends, outgoing=False)
        try:
            sent, got, n = transfer(lab, ends.far, ends.near, 4, nbytes=NBYTES)
        finally:
            wire.close()
        handed, packets = (now - then for now, then in zip(sizes(kernel, "tx"), before))
        assert (got, n) == (sent, NBYTES), "from the guest"
        assert snmp(lab.b, "Tcp", "InCsumErrors") == 0
        assert handed > packets * ends.mtu, (handed, packets)
        assert (wire.faults, wire.faulty, wire.dropped) == ([], 0, 0), wire.seen
        assert wire.tcp > NBYTES // ends.mtu, (wire.tcp, wire.seen)
        assert ends.daemon.alive()
        assert (ends.daemon.out(), ends.daemon.err()) == ("", "")
    finally:
        said = ends.close()
    assert said == ("", ""), said
