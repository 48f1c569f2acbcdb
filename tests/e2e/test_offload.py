"""The kernel's offloads on gre's data path, on unless -O: the interface
hands gre TCP and UDP super-packets, which gre cuts to the MTU and sends
in one call (sendmmsg, or UDP GSO in -u); a merged GRE-in-UDP datagram is
split and its TCP segments coalesced into one write.  Between two gre,
over both underlays, raw and in UDP, of both inner families, keyed, in
Ethernet mode between bridged sites, over a plain veth and one in GRO
mode, and with -O: TCP byte for byte both ways; UDP super-packets of a
socket's UDP_SEGMENT, every datagram intact; a lossy and a reordering
underlay; congestion marks set on the underlay reaching exactly the inner
segments whose outer header carried them, and the sender's CWR.

On the wire nothing changed: a capture of the receiving veth (its sender
computing checksums in software, so that the capture sees what a link
carries) holds no datagram longer than the link's MTU, no fragment, every
checksum right, and exactly the segments the kernel's own segmentation
makes of the super-packets that the sender's interface handed gre (a
capture there sees each behind its virtio-net header): sequence numbers,
IPv4 ids, lengths, checksums, CWR on the first and PSH or FIN on the last
segment only, byte for byte, a TCP checksum that comes to zero written
0 as the kernel writes it (a burst whose every checksum comes to zero,
merged by GRO where a forwards it into the tunnel).

Counted, not timed: strace attached to the sending daemon counts its send
calls for a transfer, far fewer with offloads than with -O, where each
call sends one datagram; the counters line's tx_packets is the datagrams
on the wire either way.  strace on the start shows what gre asks for:
TUNSETOFFLOAD and UDP_GRO, or with -O neither."""

import collections
import contextlib
import os
import random
import re
import select
import socket
import struct
import subprocess
import threading
from collections import namedtuple

import pytest
import underlay

from conftest import GRE, TUN, Daemon, Host, snmp, wait_for
from test_counters import ask
from test_ethernet import BRIDGE, SITE_DEV, TAP, sites  # noqa: F401
from test_ethernet import PORT as SITE_PORT
from test_gro import gro_mode, onward  # noqa: F401
from test_udp import checksums_here, ones_sum
from test_wire import ETH_P_ALL, PACKET_OUTGOING

MB = 1 << 20
NBYTES = 32 * MB      # a bulk transfer each way
CAPTURED = 8 * MB     # a transfer captured or traced
LINK = 1500           # the veth pair's MTU
PORT = 4754           # GRE in UDP's
KEY = 7
INNER6 = ("2001:db8:19::1", "2001:db8:19::2")  # a's and b's inner IPv6 addresses

SOL_PACKET = 263
PACKET_STATISTICS = 6
PACKET_VNET_HDR = 15
PACKET_IGNORE_OUTGOING = 23
SO_RCVBUFFORCE = 33
UDP_SEGMENT = 103
VNET = struct.Struct("<BBHHHH")  # struct virtio_net_hdr
GSO_NONE, GSO_UDP_L4, GSO_ECN = 0, 5, 0x80
CWR, PSH, FIN = 0x80, 0x08, 0x01
NOT_ECT, ECT0, CE = 0, 2, 3
TUN_F = {"TUN_F_CSUM": 0x01, "TUN_F_TSO4": 0x02, "TUN_F_TSO6": 0x04, "TUN_F_TSO_ECN": 0x08,
         "TUN_F_UFO": 0x10, "TUN_F_USO4": 0x20, "TUN_F_USO6": 0x40}
TCP_OFFLOADS = 0x0F   # CSUM, TSO4, TSO6, TSO_ECN
UDP_OFFLOADS = 0x60   # USO4, USO6, which a kernel takes from 6.2 on

# A tunnel's shape, from its name: the underlay (ipv4, ipv6), raw or udp,
# the inner family (inner4, inner6), and any of keyed, ethernet (bridged
# sites behind TAP interfaces), gro (the underlay in GRO mode both ways)
# and O (gre -O).
Shape = namedtuple("Shape", "six udp inner6 keyed ether gro off")


def shape(name):
    words = name.split("-")
    return Shape("ipv6" in words, "udp" in words, "inner6" in words, "keyed" in words, "ethernet" in words,
                 "gro" in words, "O" in words)


def cases(*names):
    """pytest parameters (the lab's underlay, the shape) of shapes by name."""
    return [pytest.param(6 if shape(n).six else 4, shape(n), id=n) for n in names]


def options(s):
    return (*(("-e",) if s.ether else ()), *(("-u",) if s.udp else ()),
            *(("-K", str(KEY)) if s.keyed else ()), *(("-O",) if s.off else ()))


def mtu_of(s):
    """The largest packet (frame in -e) behind a datagram of the link's MTU."""
    return LINK - (40 if s.six else 20) - (8 if s.udp else 0) - 4 - (4 if s.keyed else 0) - (14 if s.ether else 0)


def ends(lab, s, request, quiet=False, prefix=()):
    """gre at a and b in shape s, each interface (in -e each site host's
    link, the TAP in a bridge as test_ethernet has it) of its MTU and
    addressed in the inner family; quiet, no IPv6 there, so that the
    kernel sends nothing through the tunnel of its own accord; each run
    behind prefix (refuse.py's filter, say).  Gives the
    daemons, and the hosts at a's end and at b's between which traffic
    crosses, each with its inner address of the family."""
    dev = TAP if s.ether else TUN
    mtu = mtu_of(s)
    where = request.getfixturevalue("sites") if s.ether else (lab.a, lab.b)
    daemons, hosts = [], []
    for i, (h, end) in enumerate(zip((lab.a, lab.b), where)):
        started, daemon = lab.start(h, *options(s), dev, lab.peer(h).under, h.under, prefix=prefix, up=False)
        assert started.returncode == 0 and daemon, (h.ns, started.stderr)
        daemons.append(daemon)
        link = SITE_DEV if s.ether else TUN
        if s.ether:
            for d in (TAP, SITE_PORT, BRIDGE):
                h.run("ip", "link", "set", d, "mtu", mtu)
            h.run("ip", "link", "set", TAP, "master", BRIDGE)
            for d in (TAP, SITE_PORT, BRIDGE):
                h.run("ip", "link", "set", d, "up")
        if quiet:
            end.run("sysctl", "-qw", f"net.ipv6.conf.{link}.disable_ipv6=1")
        end.run("ip", "addr", "add", f"{end.inner}/24", "dev", link)
        if s.inner6:
            end.run("ip", "-6", "addr", "add", f"{INNER6[i]}/64", "dev", link, "nodad")
        end.run("ip", "link", "set", link, "mtu", mtu, "up")
        hosts.append(Host(end.ns, end.veth, end.under, INNER6[i] if s.inner6 else end.inner))
    x, y = hosts
    assert wait_for(lambda: lab.ping(x, y.inner, 1) == 1, timeout=10), (x.ns, y.inner)
    return daemons, x, y


def settled(host, port):
    """Waits until host holds no socket of port: the last packet of a
    transfer to it (the sender's acknowledgement of its FIN) has arrived."""
    assert wait_for(lambda: host.run("ss", "-tanH", f"( sport = :{port} )").stdout.strip() == "", timeout=30), \
        host.run("ss", "-tan").stdout


def transfer(lab, src, dst, nbytes, port):
    """nbytes of TCP from src to dst, byte for byte, to its last packet."""
    sent, got, n = lab.bulk(src, dst, nbytes, port=port)
    assert (got, n) == (sent, nbytes), (src.ns, dst.ns, n)
    settled(dst, port)


def silent(daemons):
    """Each daemon runs, and has said nothing but its counters lines."""
    for d in daemons:
        assert d.alive()
        assert (d.out(), quiet_err(d)) == ("", ""), d.err()


def stat(host, dev, name):
    return int(host.run("cat", f"/sys/class/net/{dev}/statistics/{name}").stdout)


def quiet_err(daemon):
    """The daemon's standard error but for its counters lines."""
    return "".join(line for line in daemon.err().splitlines(True) if not line.startswith("rx_packets="))


# --- packets, as the wire and the interfaces carry them --------------------

def l3(ip):
    """(IP version, header length, transport protocol) of a packet without
    extension headers or options beyond IPv4's header length."""
    if ip[0] >> 4 == 4:
        return 4, (ip[0] & 0x0F) * 4, ip[9]
    return 6, 40, ip[6]


def pseudo(ip, v, proto, l4len):
    if v == 4:
        return bytes(ip[12:20]) + struct.pack(">xBH", proto, l4len)
    return bytes(ip[8:40]) + struct.pack(">IxxxB", l4len, proto)


def finished(ip):
    """ip with its length fields as long as it is and its checksums (IPv4
    header, TCP or UDP) computed anew: equal to ip where ip's are right."""
    b = bytearray(ip)
    v, hl, proto = l3(b)
    if v == 4:
        b[2:4] = struct.pack(">H", len(b))
        b[10:12] = b"\0\0"
        b[10:12] = struct.pack(">H", 0xFFFF - ones_sum(bytes(b[:hl])))
    else:
        b[4:6] = struct.pack(">H", len(b) - 40)
    if proto == 6:
        at = hl + 16
    elif proto == 17:
        b[hl + 4:hl + 6] = struct.pack(">H", len(b) - hl)
        at = hl + 6
    else:
        return bytes(b)
    b[at:at + 2] = b"\0\0"
    c = 0xFFFF - ones_sum(pseudo(b, v, proto, len(b) - hl) + bytes(b[hl:]))
    b[at:at + 2] = struct.pack(">H", c or (0xFFFF if proto == 17 else 0))
    return bytes(b)


def canonical(ip):
    """ip with a TCP checksum of 0xFFFF written 0, as the kernel writes it:
    the same number in ones' complement, which a receiver takes alike.
    test_a_zero_checksum_written_as_the_kernel_writes_it holds gre to the
    kernel's bit pattern; the other cases compare checksums as numbers."""
    v, hl, proto = l3(ip)
    if proto != 6 or len(ip) < hl + 18 or ip[hl + 16:hl + 18] != b"\xff\xff":
        return ip
    return ip[:hl + 16] + b"\0\0" + ip[hl + 18:]


def canonical_frame(frame, ether):
    ip = ip_of(frame, ether)
    return frame if ip is None else frame[:len(frame) - len(ip)] + canonical(ip)


def ip_of(frame, ether):
    """The IP packet of a packet or (in -e) frame; None for a frame of
    another type (ARP, say)."""
    if not ether:
        return frame
    return frame[14:] if frame[12:14] in (b"\x08\x00", b"\x86\xdd") else None


def cut(hdr, frame, ether):
    """The segments that the kernel's own GSO makes of a packet (frame)
    that it handed the interface behind virtio-net header hdr, each with
    its checksums complete, as a device without offloads would send them:
    the payload cut at the header's size, sequence numbers on, IPv4 ids
    counting up from the packet's, CWR kept on the first segment alone,
    PSH and FIN on the last alone.  A packet without GSO is one segment."""
    ip = ip_of(frame, ether)
    if ip is None:
        return [frame]
    eth = frame[:len(frame) - len(ip)]
    _, gso, _, size, _, _ = VNET.unpack(hdr)
    v, hl, proto = l3(ip)
    if proto not in (6, 17):
        return [frame]
    th = (ip[hl + 12] >> 4) * 4 if proto == 6 else 8
    head, data = ip[:hl + th], ip[hl + th:]
    if gso & ~GSO_ECN == GSO_NONE or len(data) <= size:
        pieces = [data]
    else:
        pieces = [data[i:i + size] for i in range(0, len(data), size)]
    ident = struct.unpack(">H", ip[4:6])[0] if v == 4 else 0
    seq = struct.unpack(">I", ip[hl + 4:hl + 8])[0] if proto == 6 else 0
    out = []
    for k, piece in enumerate(pieces):
        b = bytearray(head + piece)
        if v == 4:
            b[4:6] = struct.pack(">H", (ident + k) & 0xFFFF)
        if proto == 6:
            b[hl + 4:hl + 8] = struct.pack(">I", (seq + k * size) & 0xFFFFFFFF)
            if k:
                b[hl + 13] &= ~CWR
            if k < len(pieces) - 1:
                b[hl + 13] &= ~(PSH | FIN)
        out.append(eth + finished(b))
    return out


def flow(frame, ether, proto, port):
    """Whether a packet or frame is one of the flow of protocol proto (6 or
    17) to port."""
    ip = ip_of(frame, ether)
    if ip is None or len(ip) < 20:
        return False
    v, hl, p = l3(ip)
    return p == proto and len(ip) >= hl + 4 and struct.unpack(">H", ip[hl + 2:hl + 4])[0] == port


def described(frame, ether):
    """A short account of a packet, for a failure's message."""
    ip = ip_of(frame, ether)
    if ip is None:
        return frame[:14].hex()
    v, hl, proto = l3(ip)
    fields = dict(v=v, len=len(ip), ecn=(ip[1] & 3) if v == 4 else (ip[1] >> 4) & 3)
    if v == 4:
        fields["id"] = struct.unpack(">H", ip[4:6])[0]
    if proto == 6:
        fields.update(seq=struct.unpack(">I", ip[hl + 4:hl + 8])[0], flags=hex(ip[hl + 13]),
                      csum=hex(struct.unpack(">H", ip[hl + 16:hl + 18])[0]))
    fields["right"] = finished(ip) == ip
    return fields


# A datagram of the underlay: its length, whether it is a fragment, its
# outer ECN field, whether its UDP checksum is right (None for raw GRE),
# its GRE header and what that carries.
Outer = namedtuple("Outer", "length fragment ecn udp_ok gre inner")


def outer(six, udp, pkt):
    """The Outer of a packet of the underlay, from its IP header on; None
    if it is not the tunnel's."""
    if not pkt or pkt[0] >> 4 != (6 if six else 4):
        return None
    if six:
        hl, nh, total, ecn = 40, pkt[6], 40 + struct.unpack(">H", pkt[4:6])[0], (pkt[1] >> 4) & 3
        fragment = nh == 44
    else:
        hl, nh, total, ecn = (pkt[0] & 0x0F) * 4, pkt[9], struct.unpack(">H", pkt[2:4])[0], pkt[1] & 3
        fragment = bool(struct.unpack(">H", pkt[6:8])[0] & 0x3FFF)
    pkt = pkt[:total]
    if fragment:
        return Outer(len(pkt), True, ecn, None, b"", b"")
    udp_ok = None
    if udp:
        if nh != 17 or struct.unpack(">H", pkt[hl + 2:hl + 4])[0] != PORT:
            return None
        csum = struct.unpack(">H", pkt[hl + 6:hl + 8])[0]
        udp_ok = csum != 0 and ones_sum(pseudo(pkt, 4 if not six else 6, 17, len(pkt) - hl) + pkt[hl:]) == 0xFFFF
        at = hl + 8
    elif nh == 47:
        at = hl
    else:
        return None
    flags = struct.unpack(">H", pkt[at:at + 2])[0]
    glen = 4 + 4 * sum(bool(flags & bit) for bit in (0x8000, 0x2000, 0x1000))
    return Outer(len(pkt), False, ecn, udp_ok, pkt[at:at + glen], pkt[at + glen:])


def gre_header(s, inner):
    proto = 0x6558 if s.ether else 0x0800 if inner[0] >> 4 == 4 else 0x86DD
    return struct.pack(">HH", 0x2000 if s.keyed else 0, proto) + (struct.pack(">I", KEY) if s.keyed else b"")


def tunnelled(lab, s, frames):
    """The tunnel's datagrams among frames (of a capture of the receiving
    veth), each checked as the per-packet path sends it: at most the
    link's MTU long, no fragment, its UDP checksum right, the GRE header of
    the shape, and the IP packet inside (in -e behind a frame's header)
    with its lengths and checksums right.  Gives the Outer of each."""
    got = []
    for data, _ in frames:
        o = outer(lab.six, s.udp, data)
        if o is None:
            continue
        assert o.length <= LINK and not o.fragment, (o.length, o.fragment)
        assert o.udp_ok in (None, True), described(o.inner, s.ether)
        assert o.gre == gre_header(s, o.inner), (o.gre.hex(), s)
        ip = ip_of(o.inner, s.ether)
        if ip is not None:
            assert finished(canonical(ip)) == canonical(ip), described(o.inner, s.ether)
        got.append(o)
    return got


def as_the_kernel_cuts(sent, wire, ether, proto, port, lost, exact=False):
    """The flow's packets that the sender's interface handed gre (sent,
    (virtio-net header, frame) pairs) are on the wire (wire, the inner
    frames) exactly as the kernel's own segmentation cuts them: nothing on
    the wire that is not one of those segments, and, where nothing was
    lost on the way (lost: packets dropped by the interface, the veth
    pair or the daemon), every one of them.  Checksums compared as
    numbers (canonical), or exactly as the kernel writes them."""
    want = collections.Counter(seg for hdr, f in sent if flow(f, ether, proto, port) for seg in cut(hdr, f, ether))
    got = collections.Counter(f if exact else canonical_frame(f, ether) for f in wire if flow(f, ether, proto, port))
    extra, missing = got - want, want - got
    assert not extra, ([described(f, ether) for f in list(extra)[:5]],
                       [described(f, ether) for f in list(missing)[:5]])
    assert not missing or lost, [described(f, ether) for f in list(missing)[:5]]
    assert got, "no segment of the flow on the wire"


@contextlib.contextmanager
def capture(host, dev, kind=socket.SOCK_RAW, vnet=False, incoming=False):
    """A socket that sees the frames dev sends and receives (only those it
    receives if incoming), from the link's header on (SOCK_RAW) or the IP
    header (SOCK_DGRAM), with vnet each behind its virtio-net header; its
    queue holds a captured transfer whole."""
    with host.socket(socket.AF_PACKET, kind, 0) as sock:
        sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 256 * MB)
        if vnet:
            sock.setsockopt(SOL_PACKET, PACKET_VNET_HDR, 1)
        if incoming:
            sock.setsockopt(SOL_PACKET, PACKET_IGNORE_OUTGOING, 1)
        sock.bind((dev, ETH_P_ALL))
        yield sock


def collected(sock):
    """What sock holds, (frame, packet type) pairs, all of it: the kernel
    dropped none for a full queue."""
    got = []
    sock.setblocking(False)
    while True:
        try:
            data, addr = sock.recvfrom(1 << 17)
        except BlockingIOError:
            break
        got.append((data, addr[2]))
    _, drops = struct.unpack("=II", sock.getsockopt(SOL_PACKET, PACKET_STATISTICS, 8))
    assert drops == 0, f"the capture dropped {drops}"
    return got


def gathered(sock, enough, timeout=10.0):
    """What sock holds, as collected gives it, once enough(what) holds."""
    got = []
    assert wait_for(lambda: got.extend(collected(sock)) or enough(got), timeout=timeout), len(got)
    return got


def handed(frames):
    """The (virtio-net header, packet) pairs of what the kernel sent to gre,
    of a vnet capture of the interface."""
    return [(d[:VNET.size], d[VNET.size:]) for d, kind in frames if kind == PACKET_OUTGOING]


def written(frames):
    """The (virtio-net header, packet) pairs of what gre wrote to the
    interface, of a vnet capture of it."""
    return [(d[:VNET.size], d[VNET.size:]) for d, kind in frames if kind != PACKET_OUTGOING]


class Losses:
    """The packets lost between the sender's interface and the receiving
    daemon since it was made: dropped by the interface (whose capture saw
    them), by either end of the veth pair, or counted by the daemons."""

    COUNTED = ("tx_dropped", "tx_errors", "tx_carrier_errors", "tx_msgsize_errors", "rx_over_errors",
               "rx_dropped")

    def __init__(self, lab, sender, dev, daemons):
        self.lab, self.sender, self.dev, self.daemons = lab, sender, dev, daemons
        self.before = self.now()

    def now(self):
        lab = self.lab
        n = stat(self.sender, self.dev, "tx_dropped")
        n += sum(stat(h, h.veth, name) for h in (lab.a, lab.b) for name in ("tx_dropped", "rx_dropped"))
        n += sum(ask(d)[name] for d in self.daemons for name in self.COUNTED)
        return n

    def since(self):
        return self.now() - self.before


# --- the underlay's impairments ---------------------------------------------

def match(lab, s):
    """nftables' words, on an ingress hook, for a datagram of the tunnel."""
    ip = "ip6" if lab.six else "ip"
    return f"meta protocol {ip} " + (f"udp dport {PORT}" if s.udp else
                                     "meta l4proto gre" if lab.six else "ip protocol gre")


def ingress(host, *rules):
    """Rules on the ingress of host's underlay interface, in place of any
    before them; the counter of each counts into the table's one named
    counter."""
    text = (f"table netdev impair\nflush table netdev impair\ntable netdev impair {{\n counter taken {{ }}\n"
            f" chain underlay {{\n  type filter hook ingress device \"{host.veth}\" priority 0\n"
            + "".join(f"  {r.replace('counter', 'counter name taken')}\n" for r in rules) + " }\n}\n")
    subprocess.run(host.cmd("nft", "-f", "-"), input=text, text=True, check=True, capture_output=True)


def counted(host):
    """What the counters of host's ingress rules have counted together."""
    listing = host.run("nft", "list", "counter", "netdev", "impair", "taken").stdout
    return int(re.search(r"packets (\d+)", listing).group(1))


def segments_on_the_wire(*hosts):
    """The veths of hosts hand on UDP datagrams, not GSO trains: a train
    of gre's is cut before it leaves, as a card cuts it, so that the
    other end sees (and its rules count) each datagram."""
    for h in hosts:
        h.run("ethtool", "-K", h.veth, "tx-udp-segmentation", "off")


def hold(sock, stop, failed):
    """Sends each frame that sock receives back out once the next one has
    come (or none has for 50 ms): each overtaken by the traffic between."""
    held = None
    try:
        while not stop.is_set():
            ready, _, _ = select.select([sock], [], [], 0.05)
            if ready:
                frame = sock.recv(1 << 16)
                if held is not None:
                    sock.send(held)
                held = frame
            elif held is not None:
                sock.send(held)
                held = None
    except OSError as e:
        failed.append(e)


@contextlib.contextmanager
def reordering(lab, s, every=16):
    """Every 16th datagram of the tunnel into a and into b comes late: the
    ingress rule of each end's veth forwards it to a veth pair of that
    namespace (rq0, of the veth's address, so that the namespace takes
    what comes back on it as its own), on whose far end rq1 a thread of
    this process holds it until the next one comes, then sends it back in.
    No netem: the machine's kernel has none."""
    stop, failed, threads, socks = threading.Event(), [], [], []
    try:
        for h in (lab.a, lab.b):
            h.run("ip", "link", "add", "rq0", "type", "veth", "peer", "name", "rq1")
            mac = h.run("cat", f"/sys/class/net/{h.veth}/address").stdout.strip()
            h.run("ip", "link", "set", "rq0", "address", mac)
            for d in ("rq0", "rq1"):
                h.run("sysctl", "-qw", f"net.ipv6.conf.{d}.disable_ipv6=1")
                h.run("ip", "link", "set", d, "up")
            for conf in ("all", "rq0"):
                h.run("sysctl", "-qw", f"net.ipv4.conf.{conf}.rp_filter=0")
            sock = h.socket(socket.AF_PACKET, socket.SOCK_RAW, 0)
            socks.append(sock)
            sock.setsockopt(SOL_PACKET, PACKET_IGNORE_OUTGOING, 1)
            sock.bind(("rq1", ETH_P_ALL))
            ingress(h, f"{match(lab, s)} numgen inc mod {every} == 0 counter fwd to \"rq0\"")
            threads.append(threading.Thread(target=hold, args=(sock, stop, failed), daemon=True))
            threads[-1].start()
        yield
    finally:
        stop.set()
        for t in threads:
            t.join(timeout=10)
        for sock in socks:
            sock.close()
    assert not failed, failed


# --- 1. byte for byte --------------------------------------------------------

BULK = cases(
    "ipv4-raw-inner4", "ipv4-udp-inner4", "ipv6-raw-inner6", "ipv6-udp-inner6",
    "ipv4-raw-inner6-keyed-gro", "ipv4-udp-inner6-gro", "ipv6-raw-inner4-gro", "ipv6-udp-inner4-keyed-gro",
    "ipv4-raw-inner4-keyed-ethernet", "ipv6-udp-inner6-ethernet-gro", "ipv4-udp-inner4-ethernet-gro",
    "ipv4-raw-inner4-O", "ipv6-udp-inner6-gro-O", "ipv6-raw-inner6-keyed-ethernet-O",
)


@pytest.mark.parametrize("lab, s", BULK, indirect=["lab"])
def test_bulk_both_ways(lab, s, request):
    """NBYTES of TCP each way, byte for byte.  With offloads the kernel
    handed each sender super-packets: its daemon sent more datagrams than
    its interface gave it packets; with -O one datagram each."""
    daemons, x, y = ends(lab, s, request)
    if s.gro:
        gro_mode(lab, lab.a, lab.b)
    transfer(lab, x, y, NBYTES, 5001)
    transfer(lab, y, x, NBYTES, 5002)
    dev = TAP if s.ether else TUN
    for h, d in zip((lab.a, lab.b), daemons):
        datagrams, packets = ask(d)["tx_packets"], stat(h, dev, "tx_packets")
        if s.off:
            assert datagrams <= packets, (h.ns, datagrams, packets)
        else:
            assert datagrams > packets, (h.ns, datagrams, packets)
    silent(daemons)


# --- 2. UDP super-packets ------------------------------------------------------

USO = cases("ipv4-raw-inner4", "ipv4-udp-inner6", "ipv6-raw-inner6-keyed", "ipv6-udp-inner4")
ROUNDS = 20   # sends of a UDP_SEGMENT socket
SEGMENTS = 40  # datagrams each, the last half as long


@pytest.mark.parametrize("lab, s", USO, indirect=["lab"])
def test_udp_super_packets(lab, s, request):
    """A socket with UDP_SEGMENT at a sends ROUNDS super-packets of
    SEGMENTS datagrams each, as long as the interface takes: where the
    interface takes UDP segmentation the kernel hands them to gre whole
    (USO), else cut; b's socket gets every datagram intact, and on the
    wire each is the kernel's own cut, checksummed."""
    if s.udp:
        checksums_here(lab.a)
    daemons, x, y = ends(lab, s, request)
    family = socket.AF_INET6 if s.inner6 else socket.AF_INET
    size = mtu_of(s) - (40 if s.inner6 else 20) - 8
    gen = random.Random(8086)
    with contextlib.ExitStack() as stack:
        rx = stack.enter_context(y.socket(family, socket.SOCK_DGRAM))
        rx.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 16 * MB)
        rx.bind((y.inner, 5001))
        rx.settimeout(10)
        tx = stack.enter_context(x.socket(family, socket.SOCK_DGRAM))
        tx.setsockopt(socket.IPPROTO_UDP, UDP_SEGMENT, size)
        tx.connect((y.inner, 5001))
        sent_cap = stack.enter_context(capture(lab.a, TUN, vnet=True))
        wire_cap = stack.enter_context(capture(lab.b, lab.b.veth, socket.SOCK_DGRAM, incoming=True))
        losses = Losses(lab, lab.a, TUN, daemons)
        for r in range(ROUNDS):
            data = [struct.pack(">HH", r, i) + gen.randbytes((size if i < SEGMENTS - 1 else size // 2) - 4)
                    for i in range(SEGMENTS)]
            assert tx.send(b"".join(data)) == sum(map(len, data))
            got = [rx.recv(1 << 16) for _ in data]
            assert sorted(got) == sorted(data), r
        sent = handed(collected(sent_cap))
        wire = tunnelled(lab, s, collected(wire_cap))
        lost = losses.since()
    if feature(lab.a, TUN, "tx-udp-segmentation"):
        assert any(VNET.unpack(h)[1] == GSO_UDP_L4 for h, _ in sent), "no UDP super-packet reached gre"
    as_the_kernel_cuts(sent, [o.inner for o in wire], s.ether, 17, 5001, lost)
    silent(daemons)


# --- 3. loss and reordering ---------------------------------------------------

IMPAIRED = [pytest.param(4, shape("ipv4-raw-inner4"), "loss", id="loss-ipv4-raw-inner4"),
            pytest.param(6, shape("ipv6-udp-inner6-keyed"), "loss", id="loss-ipv6-udp-inner6-keyed"),
            pytest.param(4, shape("ipv4-udp-inner4-gro"), "loss", id="loss-ipv4-udp-inner4-gro"),
            pytest.param(4, shape("ipv4-udp-inner4"), "reorder", id="reorder-ipv4-udp-inner4"),
            pytest.param(6, shape("ipv6-raw-inner6"), "reorder", id="reorder-ipv6-raw-inner6")]


@pytest.mark.parametrize("lab, s, impairment", IMPAIRED, indirect=["lab"])
def test_impaired_underlay(lab, s, impairment, request):
    """Every 50th datagram of the tunnel dropped on its way into either end,
    or every 16th held back behind the next ones: NBYTES each way, byte for
    byte; the rules took datagrams, and with reordering each receiving
    TCP queued segments out of order."""
    segments_on_the_wire(lab.a, lab.b)
    daemons, x, y = ends(lab, s, request)
    if s.gro:
        gro_mode(lab, lab.a, lab.b)
    ofo = [snmp(h, "TcpExt", "TCPOFOQueue", "netstat") for h in (x, y)]
    with contextlib.ExitStack() as stack:
        if impairment == "loss":
            for h in (lab.a, lab.b):
                ingress(h, f"{match(lab, s)} numgen inc mod 50 == 0 counter drop")
        else:
            stack.enter_context(reordering(lab, s))
        transfer(lab, x, y, NBYTES, 5001)
        transfer(lab, y, x, NBYTES, 5002)
        taken = [counted(h) for h in (lab.a, lab.b)]
    assert min(taken) > 0, taken
    if impairment == "reorder":
        grown = [snmp(h, "TcpExt", "TCPOFOQueue", "netstat") - n for h, n in zip((x, y), ofo)]
        assert min(grown) > 0, grown
    silent(daemons)


# --- 4. congestion marks -------------------------------------------------------

ECN = cases("ipv4-raw-inner4", "ipv6-udp-inner6", "ipv4-udp-inner4-keyed", "ipv6-raw-inner4")


def marked_where(s):
    """The bit offset, from the outer IP header (@nh: one from the
    transport header aborts nft's listing), of the byte of the inner TCP
    sequence number whose low six bits, all zero, have the rule mark a
    datagram: one segment in 64, by content, whatever the order."""
    return 8 * ((40 if s.six else 20) + (8 if s.udp else 0) + 4 + (4 if s.keyed else 0) + (40 if s.inner6 else 20)
                + 4 + 2)


def seq_of(ip):
    _, hl, _ = l3(ip)
    return struct.unpack(">I", ip[hl + 4:hl + 8])[0]


def marked_by_the_rule(ip):
    return (seq_of(ip) >> 8) & 0x3F == 0


def ecn_of(ip):
    return ip[1] & 3 if ip[0] >> 4 == 4 else (ip[1] >> 4) & 3


@pytest.mark.parametrize("lab, s", ECN, indirect=["lab"])
def test_marks_across_trains(lab, s, request):
    """An ECN-capable TCP flow from a to b; b's ingress rule marks CE on
    the outer header of the ECT(0) datagrams whose inner segment's sequence
    number has the rule's bits clear.  b's interface gets CE on exactly
    those segments, whichever gre coalesced (a segment counted by the
    virtio-net header's size), and on no other; the sender answers the
    echoed marks with CWR; the flow arrives byte for byte, and the wire
    holds the kernel's own cut of a's super-packets, CWR on first
    segments alone."""
    for h in (lab.a, lab.b):
        h.run("sysctl", "-qw", "net.ipv4.tcp_ecn=1")
    if s.udp:
        checksums_here(lab.a)
    daemons, x, y = ends(lab, s, request)
    ip = "ip6" if lab.six else "ip"
    ingress(lab.b, f"{match(lab, s)} {ip} ecn ect0 @nh,{marked_where(s)},8 & 0x3f == 0 counter {ip} ecn set ce")
    with capture(lab.a, TUN, vnet=True) as sent_cap, capture(lab.b, TUN, vnet=True) as got_cap, \
            capture(lab.b, lab.b.veth, socket.SOCK_DGRAM, incoming=True) as wire_cap:
        losses = Losses(lab, lab.a, TUN, daemons)
        transfer(lab, x, y, CAPTURED, 5001)
        sent = handed(collected(sent_cap))
        arrived = written(collected(got_cap))
        wire = tunnelled(lab, s, collected(wire_cap))
        lost = losses.since()
    marks = counted(lab.b)
    # what the rule marked, of what the capture saw before the rule
    ours = [o for o in wire if flow(o.inner, False, 6, 5001)]
    expected = collections.Counter(seq_of(o.inner) for o in ours
                                   if o.ecn == ECT0 and ecn_of(o.inner) == ECT0 and marked_by_the_rule(o.inner))
    assert marks == sum(expected.values()) > 0, (marks, expected)
    ce = collections.Counter()
    for hdr, p in arrived:
        if flow(p, False, 6, 5001) and ecn_of(p) == CE:
            ce.update(seq_of(seg) for seg in cut(hdr, p, False))
    assert ce == expected or (lost and ce <= expected), (sorted(ce - expected), sorted(expected - ce))
    as_the_kernel_cuts(sent, [o.inner for o in ours], False, 6, 5001, lost)
    # CWR on super-packets that the cut spread over segments: on the first alone
    assert any(p[l3(p)[1] + 13] & CWR and len(cut(h, p, False)) > 1 for h, p in sent), "no CWR on a super-packet"
    silent(daemons)


# --- 5. the wire as it was -----------------------------------------------------

WIRE = cases("ipv4-raw-inner4", "ipv4-udp-inner6-keyed", "ipv6-raw-inner6", "ipv6-udp-inner4",
             "ipv4-udp-inner4-keyed-ethernet", "ipv6-raw-inner6-ethernet")


@pytest.mark.parametrize("lab, s", WIRE, indirect=["lab"])
def test_the_wire_as_it_was(lab, s, request):
    """A transfer from a to b with offloads on: every datagram on b's veth
    at most the link's MTU, unfragmented, its checksums right, and the
    flow's segments exactly the kernel's cut of the super-packets that a's
    interface handed gre, of which there were some."""
    if s.udp:
        checksums_here(lab.a)
    daemons, x, y = ends(lab, s, request)
    dev = TAP if s.ether else TUN
    with capture(lab.a, dev, vnet=True) as sent_cap, \
            capture(lab.b, lab.b.veth, socket.SOCK_DGRAM, incoming=True) as wire_cap:
        losses = Losses(lab, lab.a, dev, daemons)
        transfer(lab, x, y, CAPTURED, 5001)
        sent = handed(collected(sent_cap))
        frames = collected(wire_cap)
        lost = losses.since()
    # no fragment of anything, the tunnel's or not
    for data, _ in frames:
        o = outer(lab.six, s.udp, data)
        assert o is None or not o.fragment, data[:40].hex()
    wire = tunnelled(lab, s, frames)
    assert any(len(ip_of(f, s.ether) or b"") > mtu_of(s) for _, f in sent), "no super-packet reached gre"
    as_the_kernel_cuts(sent, [o.inner for o in wire], s.ether, 6, 5001, lost)
    silent(daemons)


def zero_sum_burst(src, dst, n=20, payload=1300):
    """n in-sequence TCP segments from src to dst, as a fast sender sends
    them (DF, ids in turn, ACK alone), each of whose last two bytes of
    data make its checksum come to 0: the kernel writes such a checksum 0,
    in ones' complement the same as 0xFFFF."""
    gen, segs = random.Random(2784), []
    for i in range(n):
        data = gen.randbytes(payload - 2) + b"\0\0"
        ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 40 + payload, 100 + i, 0x4000, 64, 6, 0,
                         socket.inet_aton(src), socket.inet_aton(dst))
        tcp = struct.pack(">HHIIBBHHH", 40000, 5001, 1000 + i * payload, 1, 5 << 4, 0x10, 502, 0, 0) + data
        word = 0xFFFF - ones_sum(pseudo(ip, 4, 6, len(tcp)) + tcp)
        seg = finished(ip + tcp[:-2] + struct.pack(">H", word))
        assert seg[36:38] == b"\0\0"
        segs.append(seg)
    return segs


@pytest.mark.parametrize("lab, s", cases("ipv4-raw-inner4", "ipv6-udp-inner4"), indirect=["lab"])
def test_a_zero_checksum_written_as_the_kernel_writes_it(lab, s, request, onward):
    """A burst of segments whose every checksum comes to 0 from c, behind
    a, to b: GRO on a's link from c merges it into super-packets that a
    forwards into the tunnel, and gre's cut of them is the kernel's bit for
    bit, each checksum 0 as the kernel writes it."""
    c = onward
    if s.udp:
        checksums_here(lab.a)
    daemons, _, _ = ends(lab, s, request)
    for ns, command in underlay.gro((lab.a.ns, "vc"), (c.ns, c.veth)):
        subprocess.run(["ip", "netns", "exec", ns, *command], check=True, capture_output=True)
    segs = zero_sum_burst(c.inner, lab.b.inner)
    a_mac = lab.a.run("cat", "/sys/class/net/vc/address").stdout.strip()
    c_mac = c.run("cat", f"/sys/class/net/{c.veth}/address").stdout.strip()
    eth = bytes.fromhex(a_mac.replace(":", "") + c_mac.replace(":", "")) + b"\x08\x00"
    with capture(lab.a, TUN, vnet=True) as sent_cap, \
            capture(lab.b, lab.b.veth, socket.SOCK_DGRAM, incoming=True) as wire_cap, \
            c.socket(socket.AF_PACKET, socket.SOCK_RAW, 0) as out:
        out.bind((c.veth, 0))
        losses = Losses(lab, lab.a, TUN, daemons)
        for seg in segs:
            out.send(eth + seg)
        # the burst's bytes, as many as were sent, have crossed
        seen = gathered(wire_cap, lambda got: sum(len(o.inner) - 40 for o in tunnelled(lab, s, got)
                                                  if flow(o.inner, False, 6, 5001)) >= len(segs) * 1300)
        sent = handed(collected(sent_cap))
        wire = tunnelled(lab, s, seen)
        lost = losses.since()
    assert any(len(p) > mtu_of(s) for _, p in sent), "GRO merged no super-packet"
    as_the_kernel_cuts(sent, [o.inner for o in wire], False, 6, 5001, lost, exact=True)
    silent(daemons)


# --- 6, 7. send calls, counted -------------------------------------------------

SEND = re.compile(r"^(?:\d+ +)?(sendto|sendmsg|sendmmsg)\((.*)\) += (-?\d+)", re.M)
SEND_START = re.compile(r"^(?:\d+ +)?(?:sendto|sendmsg|sendmmsg)\(", re.M)


@contextlib.contextmanager
def traced(lab, daemon, out):
    """strace attached to daemon, writing its send calls to out, until it
    detaches as the block ends."""
    p = subprocess.Popen(["strace", "-f", "-I", "1", "-e", "trace=sendto,sendmsg,sendmmsg", "-o", str(out),
                          "-p", str(daemon.pid)], stderr=subprocess.PIPE, text=True)
    lab.procs.append(p)
    line = p.stderr.readline()
    assert "attached" in line, line
    try:
        yield
    finally:
        p.terminate()
        p.wait(timeout=30)


def one_datagram_each(call):
    """Whether a traced send call sent one datagram: sendto, sendmsg
    without UDP_SEGMENT, sendmmsg of one message."""
    name, args, ret = call
    if name == "sendmmsg":
        return ret == 1
    return ret >= 0 and "UDP_SEGMENT" not in args and "cmsg_type=0x67" not in args


@pytest.mark.parametrize("lab, s", cases("ipv4-raw-inner4", "ipv4-udp-inner4", "ipv6-raw-inner4",
                                         "ipv6-udp-inner4"), indirect=["lab"])
def test_sends_per_megabyte(lab, s, request, tmp_path):
    """CAPTURED bytes from a to b, strace on a's daemon: with offloads it
    makes at most a quarter of the send calls that gre -O makes for the
    same bytes, where each call sends one datagram.  Either way the
    counters line's tx_packets grows by the datagrams that b's veth
    received, each segment one, no fewer than the bytes take."""
    if s.udp:
        segments_on_the_wire(lab.a)
    ingress(lab.b, f"{match(lab, s)} counter")
    least = CAPTURED // (mtu_of(s) - 40)
    calls = {}
    for off in (False, True):
        daemons, x, y = ends(lab, s._replace(off=off), request, quiet=True)
        trace = tmp_path / f"sends-{off}"
        with traced(lab, daemons[0], trace):
            before, wire = ask(daemons[0])["tx_packets"], counted(lab.b)
            transfer(lab, x, y, CAPTURED, 5001)
            datagrams, wire = ask(daemons[0])["tx_packets"] - before, counted(lab.b) - wire
        text = trace.read_text()
        made = [(name, args, int(ret)) for name, args, ret in SEND.findall(text)]
        assert len(made) == len(SEND_START.findall(text)), "a call traced unfinished"
        assert datagrams == wire >= least, (off, datagrams, wire, least)
        if off:
            assert all(one_datagram_each(c) for c in made), [c for c in made if not one_datagram_each(c)][:3]
            assert len(made) == datagrams, (len(made), datagrams)
        calls[off] = len(made)
        silent(daemons)
        for d in daemons:
            d.stop()
        for h in (lab.a, lab.b):
            assert wait_for(lambda: TUN not in h.run("ip", "-o", "link").stdout, timeout=10)
    assert calls[False] * 4 <= calls[True], calls


def offloads_asked(text):
    """Each TUNSETOFFLOAD of strace's lines: the offloads asked for (from
    a number, or flags by name) and whether the kernel took them."""
    asked = []
    for value, ret in re.findall(r"ioctl\(\d+, TUNSETOFFLOAD, ([^)]*)\) += (-?\d+)", text):
        bits = 0
        for word in value.split("|"):
            word = word.strip()
            bits |= TUN_F[word] if word in TUN_F else int(word, 0)
        asked.append((bits, ret == "0"))
    return asked


def feature(host, dev, name):
    """Whether ethtool -k shows feature name on for dev."""
    out = host.run("ethtool", "-k", dev).stdout
    line = re.search(rf"^\s*{name}: (\w+)", out, re.M)
    return line is not None and line.group(1) == "on"


@pytest.mark.parametrize("off", [False, True], ids=["offloads", "O"])
@pytest.mark.parametrize("lab, s", cases("ipv4-raw-inner4", "ipv6-udp-inner4", "ipv4-udp-inner4-ethernet"),
                         indirect=["lab"])
def test_what_the_start_asks_for(lab, s, off, tmp_path):
    """strace follows the start: by default gre asks for TUNSETOFFLOAD with
    checksums, TSO and USO first (a kernel before 6.2 refuses USO), and in
    -u for UDP_GRO; the interface shows TCP segmentation on, and UDP's
    where the kernel took USO.  With -O it asks for neither, and the
    interface segments nothing."""
    s = s._replace(off=off)
    dev = TAP if s.ether else TUN
    trace = tmp_path / "start"
    # a sanitized build's leak check at the starting process's exit cannot
    # run under ptrace, and would make it exit 1
    env = dict(os.environ, ASAN_OPTIONS=":".join(filter(None, (os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"))))
    before = lab.a.pids()
    p = subprocess.Popen(lab.a.cmd("strace", "-f", "-I", "1", "-o", trace, "-e", "trace=ioctl,setsockopt", GRE,
                                   *options(s), dev, lab.b.under, lab.a.under),
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                         env=env)
    lab.procs.append(p)
    # the starting process exits once the daemon is set up
    assert wait_for(lambda: "+++ exited with 0 +++" in trace.read_text() if trace.exists() else False,
                    timeout=30), trace.read_text() if trace.exists() else p.stderr
    p.terminate()
    p.wait(timeout=30)
    pids = [pid for pid in lab.a.pids() - before
            if open(f"/proc/{pid}/cmdline", "rb").read().split(b"\0")[0] == GRE.encode()]
    assert len(pids) == 1, pids
    daemon = Daemon(pids[0], tmp_path / "none", tmp_path / "none")
    lab.daemons.append(daemon)
    text = trace.read_text()
    asked = offloads_asked(text)
    gro = re.findall(r"setsockopt\(\d+, SOL_UDP, UDP_GRO, \[1\], 4\) += 0", text)
    lab.a.run("ip", "link", "set", dev, "up")
    taken = [bits for bits, ok in asked if ok]
    if off:
        assert asked == [] and gro == [], text
    else:
        assert asked[0][0] == TCP_OFFLOADS | UDP_OFFLOADS, text
        assert len(taken) == 1 and taken[0] & TCP_OFFLOADS == TCP_OFFLOADS, text
        assert bool(gro) == s.udp, text
    for name in ("tx-tcp-segmentation", "tx-tcp6-segmentation", "tx-tcp-ecn-segmentation"):
        assert feature(lab.a, dev, name) != off, name
    assert feature(lab.a, dev, "tx-udp-segmentation") == bool(taken and taken[0] & UDP_OFFLOADS)
    assert daemon.alive()
