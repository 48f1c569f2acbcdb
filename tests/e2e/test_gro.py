"""Trains that the kernel's GRO merges, as a real NIC's GRO merges them:
the underlay's receiving veth in GRO mode (underlay.gro).  A burst of
in-sequence TCP segments, as a fast peer sends them, reaches gre as one
datagram, which gre writes to its interface whole, behind a virtio-net
header that has the kernel complete the checksum and cut the train to the
MTU: over both underlays, in IP and Ethernet mode, keyed and not, each
byte as sent, and without GRO the same burst packet for packet.  Bulk TCP
both ways between two gre, also between bridged sites; a train forwarded
on to a third host, cut to that link's MTU; a jumbo underlay; and a train
of UDP datagrams, which no header can cut back, dropped whole.

A train is counted where the kernel merged it: a capture on the
receiving veth sees each datagram as the stack gets it, after GRO, so a
frame longer than the link's MTU is a train; and where gre wrote it: a
capture on the interface sees each packet as written, so one longer than
the interface's MTU is a train written whole."""

import contextlib
import ctypes
import random
import socket
import struct
import subprocess

import pytest
import underlay
from scapy.all import GRE, ICMP, IP, TCP, UDP, Ether, IPv6, Raw
from scapy.utils import checksum

from conftest import INNER6_A, INNER6_B, TUN, Host, receive, snmp, wait_for
from test_ethernet import ETH_MTU, ETH_TEST, MAC_A, MAC_B, TAP, bridged, sites  # noqa: F401
from test_keys import peer_socket
from test_wire import ETH_P_ALL

MB = 1 << 20
LINK = 1500           # the veth pair's MTU
ETHER = 14            # an Ethernet header, before every frame's IP packet
SOL_PACKET = 263
PACKET_VNET_HDR = 15
PACKET_IGNORE_OUTGOING = 23
SO_ATTACH_FILTER = 26
SO_RCVBUFFORCE = 33
UDP_GRO = 104
VNET = struct.Struct("<BBHHHH")  # struct virtio_net_hdr, little-endian as gre sets it
NEEDS_CSUM = 1
GSO = {4: 1, 6: 4}    # VIRTIO_NET_HDR_GSO_TCPV4, _TCPV6

N = 20                # segments (or datagrams) of a burst
PAYLOAD = 1300        # bytes each, so that every one fits any shape's MTU
SPORT, DPORT = 40000, 5001
SEQ = 1000
# The options of a real sender's segments, the same in each of a burst,
# as GRO wants them: the train's TCP header is longer than the bare one.
TIMESTAMPS = [("NOP", None), ("NOP", None), ("Timestamp", (2784, 2890))]
KEYED = ("-K", "7")
UNDERLAYS = dict(argvalues=[4, 6], indirect=True, ids=["ipv4-underlay", "ipv6-underlay"])


def mtu_of(lab, ether=False, keys=()):
    """The interface's MTU on the 1500-byte link: less the outer header, the
    GRE header, a key and, with -e, the inner Ethernet header."""
    return LINK - (40 if lab.six else 20) - 4 - (4 if keys else 0) - (ETHER if ether else 0)


def gro_mode(lab, *receivers):
    """The underlay into each of receivers in GRO mode."""
    for h in receivers:
        peer = lab.peer(h)
        for ns, command in underlay.gro((h.ns, h.veth), (peer.ns, peer.veth)):
            subprocess.run(["ip", "netns", "exec", ns, *command], check=True, capture_output=True)


def attach(sock, prog):
    """Puts a classic BPF program, (code, jt, jf, k) each, on sock: the
    kernel copies it."""
    code = ctypes.create_string_buffer(b"".join(struct.pack("=HBBI", *op) for op in prog))
    sock.setsockopt(socket.SOL_SOCKET, SO_ATTACH_FILTER, struct.pack("HP", len(prog), ctypes.addressof(code)))


def longer(n):
    """A filter that takes only frames longer than n bytes."""
    return [(0x80, 0, 0, 0),           # ld len
            (0x25, 0, 1, n),           # jgt #n
            (0x06, 0, 0, 0xFFFF),      # ret all
            (0x06, 0, 0, 0)]           # ret none


def longer_or_fragment(n):
    """A filter that takes frames longer than n bytes, and IPv4 fragments."""
    return [(0x80, 0, 0, 0),           # ld len
            (0x25, 4, 0, n),           # jgt #n: take
            (0x28, 0, 0, 12),          # ldh [12], the Ethernet type
            (0x15, 0, 3, 0x0800),      # jeq IPv4, else drop
            (0x28, 0, 0, ETHER + 6),   # ldh [20], the flags and offset
            (0x45, 0, 1, 0x3FFF),      # jset MF or an offset: take
            (0x06, 0, 0, 0xFFFF),
            (0x06, 0, 0, 0)]


@contextlib.contextmanager
def capture(host, dev, prog=None, vnet=False):
    """A socket that sees the frames dev receives (not those it sends):
    with prog, only those prog takes; with vnet, each behind the
    virtio-net header of the packet as the kernel holds it.  Its queue
    holds a whole bulk transfer's."""
    # opened for no protocol, so that it takes nothing before it is bound
    with host.socket(socket.AF_PACKET, socket.SOCK_RAW, 0) as sock:
        sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 64 * MB)
        sock.setsockopt(SOL_PACKET, PACKET_IGNORE_OUTGOING, 1)
        if vnet:
            sock.setsockopt(SOL_PACKET, PACKET_VNET_HDR, 1)
        if prog:
            attach(sock, prog)
        sock.bind((dev, ETH_P_ALL))
        yield sock


def drain(sock):
    sock.setblocking(False)
    got = []
    try:
        while True:
            got.append(sock.recv(1 << 17))
    except BlockingIOError:
        return got


def mac(host, dev):
    return host.run("cat", f"/sys/class/net/{dev}/address").stdout.strip()


@contextlib.contextmanager
def wire(lab):
    """A function that sends whole frames from b's veth, as a fast peer's
    NIC puts them on the wire, each a GRE datagram to a of the given GRE
    header and inner bytes; b's raw GRE socket, so that b's kernel answers
    nothing a sends."""
    with lab.b.socket(socket.AF_PACKET, socket.SOCK_RAW, 0) as out, peer_socket(lab):
        out.bind((lab.b.veth, 0))
        eth = Ether(src=mac(lab.b, lab.b.veth), dst=mac(lab.a, lab.a.veth))
        ident = iter(range(1, 1 << 16))

        def send(gre, inners):
            # DF and ids in turn, as the kernel's GRE sends.  Each frame is
            # made before the first is sent: scapy takes longer to make one
            # than GRO waits for the next.
            frames = [bytes(eth / (IPv6(src=lab.b.under, dst=lab.a.under) if lab.six else
                                   IP(src=lab.b.under, dst=lab.a.under, flags="DF", id=next(ident)))
                            / gre / Raw(inner)) for inner in inners]
            for f in frames:
                out.send(f)

        yield send


def tcp_burst(src, dst, six, wrap=lambda p: p):
    """The data and the N in-sequence segments of one TCP flow that carry
    it, each of PAYLOAD bytes, as a fast sender sends them: DF and ids in
    turn, ACK alone, the same options; each wrapped (in a frame, say)."""
    data = random.Random(2784).randbytes(N * PAYLOAD)
    segs = []
    for i in range(N):
        ip = IPv6(src=src, dst=dst) if six else IP(src=src, dst=dst, flags="DF", id=100 + i)
        tcp = TCP(sport=SPORT, dport=DPORT, seq=SEQ + i * PAYLOAD, ack=1, flags="A", window=502,
                  options=TIMESTAMPS)
        segs.append(bytes(wrap(ip / tcp / Raw(data[i * PAYLOAD:(i + 1) * PAYLOAD]))))
    return data, segs


def carried(frame, flow):
    """How many bytes of the burst's payload (of flow, TCP or UDP) a captured
    frame carries: one segment's, a whole train's, or none."""
    l4 = Ether(frame).getlayer(flow)
    return len(bytes(l4.payload)) if l4 is not None and l4.sport == SPORT else 0


def gather(cap, flow, total, timeout=10.0):
    """The frames that cap sees until those of the burst have carried total
    bytes of its payload between them, each with how many it carried."""
    frames = []

    def enough():
        frames.extend((f, carried(f, flow)) for f in drain(cap))
        return sum(n for _, n in frames) >= total
    assert wait_for(enough, timeout=timeout), (sum(n for _, n in frames), total)
    return frames


def through(lab, send, gre, inners, flow=TCP):
    """Sends the burst inners behind gre and waits until a's veth has seen
    all of it, merged or not: each has gone on to gre's socket by then, in
    the order seen, ahead of anything sent after.  Gives the frames seen,
    each with how many bytes of the burst it carried."""
    with capture(lab.a, lab.a.veth) as cap:
        send(gre, inners)
        frames = gather(cap, flow, N * PAYLOAD)
    assert sum(n for _, n in frames) == N * PAYLOAD
    return frames


def trains(frames):
    """How many of the frames seen were trains: more than one segment's."""
    return sum(1 for _, n in frames if n > PAYLOAD)


def written(cap, marker):
    """The (virtio-net header, packet) pairs that a's daemon wrote to its
    interface before marker, which it writes in the order it took them."""
    return [(d[:VNET.size], d[VNET.size:])
            for d, _ in receive(cap, lambda d, _: d[VNET.size:] == marker)]


def completed(hdr, pkt):
    """pkt with the checksum its header asks for filled in, as a device (or
    the kernel for one) fills it in: the sum from csum_start, where the
    field holds the pseudo-header's sum, stored at csum_offset."""
    flags, _, _, _, start, offset = VNET.unpack(hdr)
    if not flags & NEEDS_CSUM:
        return pkt
    at = start + offset
    return pkt[:at] + struct.pack(">H", checksum(pkt[start:])) + pkt[at + 2:]


def resummed(raw, six):
    """An IP packet with its checksums and lengths as scapy computes them
    anew: equal to raw where raw's are right."""
    p = (IPv6 if six else IP)(raw)
    del p[TCP].chksum
    if six:
        del p.plen
    else:
        del p.chksum, p.len
    return bytes(p)


def flow_of(packets, six):
    """What a TCP flow's packets carry, however it was cut: the header
    fields each segment shares, and the data in order of sequence."""
    shared, data, seq = set(), b"", SEQ
    for raw in packets:
        p = (IPv6 if six else IP)(raw)
        t = p[TCP]
        assert t.seq == seq, (t.seq, seq)
        fields = (p.tc, p.hlim) if six else (p.tos, p.ttl, p.flags.DF)
        shared.add((p.src, p.dst, *fields, t.sport, t.dport, t.ack, str(t.flags), t.window, bytes(t)[20:t.dataofs * 4]))
        data += bytes(t.payload)
        seq += len(t.payload)
    return shared, data


SHAPES = [pytest.param(ether, keys, inner, id=f"{'ethernet' if ether else 'ip'}-{'keyed' if keys else 'plain'}-"
                       f"inner{inner}")
          for ether in (False, True) for keys in ((), KEYED) for inner in (4, 6)]


def joined(got, segs, ip, six):
    """Writes that gre may have joined of the segments segs (as many as
    were queued when it woke): each a train behind a header that cuts it
    back into segments of the size sent, or a segment as sent."""
    size = len((IPv6 if six else IP)(ip(segs[0]))[TCP].payload)
    assert len(got) <= len(segs), [len(p) for _, p in got]
    for hdr, pkt in got:
        _, gso, _, gso_size, _, _ = VNET.unpack(hdr)
        assert (gso, gso_size) in {(GSO[6 if six else 4], size), (0, 0)}, (gso, gso_size)
        assert gso or pkt in segs


# -O: a write for each datagram gre takes; by default consecutive
# segments that arrive together are joined into a train of their own.
OFFLOADS = {"argvalues": [("-O",), ()], "ids": ["per-datagram", "joined"]}


@pytest.mark.parametrize("lab", **UNDERLAYS)
@pytest.mark.parametrize("ether, keys, inner", SHAPES)
@pytest.mark.parametrize("offloads", **OFFLOADS)
def test_a_train_reaches_the_interface_whole(lab, ether, keys, inner, offloads):
    """A burst of N in-sequence segments of one TCP flow: with the underlay
    as it is, a's interface gets each segment as sent, or with offloads
    trains that gre joined of them; in GRO mode the kernel merges the
    burst into trains, and each train reaches the interface whole, in one
    write, behind a header with which the kernel completes the checksum
    (the result verifies) and cuts the train within the MTU; the
    segments' shared header fields and every byte of the data arrive as
    sent."""
    dev = TAP if ether else TUN
    mtu = mtu_of(lab, ether, keys)
    started, daemon = lab.start(lab.a, *offloads, *(("-e",) if ether else ()), *keys, dev, lab.b.under,
                                lab.a.under, up=False)
    assert started.returncode == 0 and daemon, started.stderr
    lab.a.run("ip", "addr", "add", f"{lab.a.inner}/24", "dev", dev)
    lab.a.run("ip", "link", "set", dev, "mtu", mtu, "up")
    six = inner == 6
    src, dst = (INNER6_B, INNER6_A) if six else (lab.b.inner, lab.a.inner)
    data, segs = tcp_burst(src, dst, six, (lambda p: Ether(src=MAC_B, dst=MAC_A) / p) if ether else (lambda p: p))
    gre = GRE(proto=0x6558 if ether else 0x86DD if six else 0x0800, **(dict(key_present=1, key=7) if keys else {}))
    marker = (bytes(Ether(src=MAC_B, dst=MAC_A, type=ETH_TEST) / Raw(b"end of the burst")) if ether else
              bytes(IP(src=lab.b.inner, dst=lab.a.inner) / ICMP(id=0xBEEF) / Raw(b"end of the burst")))
    mgre = GRE(proto=0x6558 if ether else 0x0800, **(dict(key_present=1, key=7) if keys else {}))
    ip = (lambda f: f[ETHER:]) if ether else (lambda p: p)

    with wire(lab) as send, capture(lab.a, dev, vnet=True) as cap:
        assert trains(through(lab, send, gre, segs)) == 0
        send(mgre, [marker])
        first = written(cap, marker)
        if offloads:
            assert first == [(bytes(VNET.size), s) for s in segs]
        else:
            joined(first, segs, ip, six)
            firsts = [ip(completed(hdr, pkt)) for hdr, pkt in first]
            assert flow_of(firsts, six) == flow_of([ip(s) for s in segs], six)

        gro_mode(lab, lab.a)
        seen = through(lab, send, gre, segs)
        merged = trains(seen)
        send(mgre, [marker])
        got = written(cap, marker)
    assert merged >= 1, [n for _, n in seen]
    # one write for each datagram gre took (or fewer, where it joined
    # some), a train's longer than the MTU
    took = sum(1 for _, n in seen if n)
    assert len(got) == took if offloads else 0 < len(got) <= took, ([n for _, n in seen], [len(p) for _, p in got])
    assert any(len(ip(p)) > mtu for _, p in got)
    packets = []
    for hdr, pkt in got:
        _, gso, _, size, _, _ = VNET.unpack(hdr)
        whole = completed(hdr, pkt)
        if ether:
            assert whole[:ETHER] == segs[0][:ETHER]
        packets.append(ip(whole))
        assert resummed(packets[-1], six) == packets[-1]
        if len(packets[-1]) > mtu:
            # cut into segments that each fit the interface
            headers = len(packets[-1]) - len((IPv6 if six else IP)(packets[-1])[TCP].payload)
            assert gso == GSO[inner] and 0 < size <= mtu - headers, (gso, size, headers)
    assert flow_of(packets, six) == flow_of([ip(s) for s in segs], six)
    assert flow_of(packets, six)[1] == data
    assert daemon.alive()
    assert (daemon.out(), daemon.err()) == ("", "")


@contextlib.contextmanager
def longer_frames(*where):
    """A function that gives how many frames longer than its bound each of
    where, (host, device, bound) triples, has received so far: on a veth,
    trains that the kernel merged; on the interface, trains that gre
    wrote whole."""
    with contextlib.ExitStack() as stack:
        caps = [stack.enter_context(capture(h, dev, longer(bound))) for h, dev, bound in where]
        counts = [0] * len(caps)

        def count():
            for i, cap in enumerate(caps):
                counts[i] += len(drain(cap))
            return list(counts)

        yield count


def trains_both_ways(lab, dev, mtu, link=LINK):
    """longer_frames for trains into each end of the lab: merged on its
    veth, written to its interface dev of MTU mtu."""
    frame = ETHER if dev == TAP else 0
    return longer_frames(*((h, h.veth, link + ETHER) for h in (lab.a, lab.b)),
                         *((h, dev, mtu + frame) for h in (lab.a, lab.b)))


def transfers(lab, src, dst, nbytes, port):
    """nbytes of TCP from src to dst, byte for byte."""
    sent, got, n = lab.bulk(src, dst, nbytes, port=port)
    assert (got, n) == (sent, nbytes), (src.ns, dst.ns)


def bulk_both_ways(lab, daemons, *link):
    """4 MB each way between a and b through trains, byte for byte: at
    least one train merged on each receiving veth and written whole to each
    interface, and the daemons silent.  link is the veths' MTU if not the
    usual one."""
    with trains_both_ways(lab, TUN, int(lab.mtu), *link) as counted:
        transfers(lab, lab.b, lab.a, 4 * MB, 5001)
        transfers(lab, lab.a, lab.b, 4 * MB, 5002)
        counts = counted()
    assert min(counts) >= 1, counts
    for d in daemons:
        assert d.alive()
        assert (d.out(), d.err()) == ("", "")


@pytest.mark.parametrize("lab", **UNDERLAYS)
def test_bulk_through_trains_both_ways(lab):
    """Two gre, the underlay in GRO mode both ways: TCP byte for byte each
    way, and the kernel merged the flow into trains at each receiver."""
    daemons = lab.tunnel()
    gro_mode(lab, lab.a, lab.b)
    bulk_both_ways(lab, daemons)


@pytest.mark.parametrize("lab", **UNDERLAYS)
def test_bulk_between_bridged_sites(lab, sites):
    """Two gre -e, each TAP in a bridge with a site host behind it, the
    underlay in GRO mode both ways: TCP byte for byte between the site
    hosts each way, through trains at each end."""
    daemons = bridged(lab, sites)
    gro_mode(lab, lab.a, lab.b)
    sa, sb = sites
    with trains_both_ways(lab, TAP, ETH_MTU[6 if lab.six else 4]) as counted:
        transfers(lab, sb, sa, 4 * MB, 5001)
        transfers(lab, sa, sb, 4 * MB, 5002)
        counts = counted()
    assert min(counts) >= 1, counts
    for d in daemons:
        assert d.alive()
        assert (d.out(), d.err()) == ("", "")


ONWARD = "198.19.1"  # the link from a to the third host c, which is .2 on it


@pytest.fixture
def onward(lab, request):
    """A third host c behind a, on a link of the MTU given (1500 by
    default), to which a routes what comes through the tunnel and b routes
    through it.  a's end of the link is a NIC without offloads: the kernel
    cuts every train into segments and sums each in software before it
    leaves, and c's kernel checks every sum.  Gives c."""
    mtu = getattr(request, "param", LINK)
    c = Host(f"{lab.a.ns}c", "eth0", None, f"{ONWARD}.2")
    subprocess.run(["ip", "netns", "add", c.ns], check=True)
    try:
        subprocess.run(["ip", "link", "add", "vc", "netns", lab.a.ns, "type", "veth",
                        "peer", "name", c.veth, "netns", c.ns], check=True)
        lab.a.run("ip", "addr", "add", f"{ONWARD}.1/24", "dev", "vc")
        lab.a.run("ip", "link", "set", "vc", "mtu", mtu, "up")
        lab.a.run("ethtool", "-K", "vc", "tx", "off", "tso", "off")
        lab.a.run("sysctl", "-qw", "net.ipv4.ip_forward=1")
        c.run("ip", "link", "set", "lo", "up")
        c.run("ip", "addr", "add", f"{c.inner}/24", "dev", c.veth)
        c.run("ip", "link", "set", c.veth, "mtu", mtu, "up")
        c.run("ip", "route", "add", "default", "via", f"{ONWARD}.1")
        c.mtu = mtu
        yield c
    finally:
        c.stop_all()
        subprocess.run(["ip", "netns", "del", c.ns], capture_output=True)


# The forwarding kernel cuts a train at the gso_size that gre wrote: from
# its interface's MTU, or narrower where the MSS that the flow's receiver
# offered in its SYN went by, since a raw socket hands over no sign of the
# original segments' size.  A burst crafted here had no handshake, so it
# is sent only where the onward link is as wide as the tunnel.
@pytest.mark.parametrize("lab, onward", [pytest.param(4, LINK, id="ipv4-underlay"),
                                         pytest.param(6, LINK, id="ipv6-underlay"),
                                         pytest.param(4, 1400, id="ipv4-underlay-narrower-link"),
                                         pytest.param(6, 1400, id="ipv6-underlay-narrower-link")],
                         indirect=True)
def test_a_forwarded_train_leaves_in_segments(lab, onward):
    """a routes the tunnel on to c.  A burst of segments from b to c, which
    the kernel merges into a train on a's underlay, and a bulk transfer
    through trains: c gets each byte in segments within its link's MTU,
    none fragmented, every checksum good, and a sends no ICMP
    "fragmentation needed" (its forwarding's FragFails counts each)."""
    c = onward
    daemons = lab.tunnel()
    lab.b.run("ip", "route", "add", f"{ONWARD}.0/24", "dev", TUN)
    gro_mode(lab, lab.a)
    fragfails = snmp(lab.a, "Ip", "FragFails")
    if c.mtu >= int(lab.mtu):
        data, segs = tcp_burst(lab.b.inner, c.inner, False)
        with wire(lab) as send, capture(c, c.veth) as cap:
            assert trains(through(lab, send, GRE(proto=0x0800), segs)) >= 1
            # c's kernel takes segments in any order; so does this
            ours = [f[ETHER:] for f, n in gather(cap, TCP, len(data)) if n]
        ours.sort(key=lambda p: IP(p)[TCP].seq)
        for p in ours:
            assert len(p) <= c.mtu and IP(p).flags.MF == 0 and IP(p).frag == 0
            assert resummed(p, False) == p
        assert flow_of(ours, False)[1] == data

    with longer_frames((lab.a, lab.a.veth, LINK + ETHER), (lab.a, TUN, int(lab.mtu))) as counted, \
            capture(c, c.veth, longer_or_fragment(c.mtu + ETHER)) as bad:
        transfers(lab, lab.b, c, 4 * MB, 5002)
        counts = counted()
        assert drain(bad) == []
    assert min(counts) >= 1, counts
    assert snmp(lab.a, "Ip", "FragFails") == fragfails
    assert snmp(c, "Tcp", "InCsumErrors") == 0
    for d in daemons:
        assert d.alive()
        assert (d.out(), d.err()) == ("", "")


JUMBO = 9000


@pytest.mark.parametrize("lab", **UNDERLAYS)
def test_jumbo_underlay(lab):
    """An MTU-9000 underlay in GRO mode both ways, the tunnel 9000 less the
    outer and GRE headers: pings of the largest packet both ways, and TCP
    byte for byte each way."""
    for h in (lab.a, lab.b):
        h.run("ip", "link", "set", h.veth, "mtu", JUMBO)
    lab.mtu = str(JUMBO - (40 if lab.six else 20) - 4)
    daemons = lab.tunnel()
    gro_mode(lab, lab.a, lab.b)
    largest = int(lab.mtu) - 28
    assert lab.ping(lab.a, lab.b.inner, size=largest) == 3
    assert lab.ping(lab.b, lab.a.inner, size=largest) == 3
    bulk_both_ways(lab, daemons, JUMBO)


def udp_burst(lab):
    """N equal datagrams of one UDP flow from b's inner address to a's."""
    gen = random.Random(8086)
    return [bytes(IP(src=lab.b.inner, dst=lab.a.inner, id=200 + i) / UDP(sport=SPORT, dport=DPORT)
                  / Raw(gen.randbytes(PAYLOAD))) for i in range(N)]


# name, whether a's socket on the port asks for UDP GRO, whether a's veth
# merges UDP for forwarding, whether the kernel merges the burst
UDP_CASES = [
    ("udp-gro-socket", True, False, True),
    ("gro-forwarding", None, True, True),
    ("plain-socket", False, False, False),
]


@pytest.mark.parametrize("sockopt, forwarding, merged", [c[1:] for c in UDP_CASES], ids=[c[0] for c in UDP_CASES])
def test_a_udp_train_is_dropped_whole(lab, sockopt, forwarding, merged):
    """A burst of equal UDP datagrams, the underlay in GRO mode.  Where the
    kernel merges them (a local socket on the port asks for UDP GRO, or
    the veth merges UDP for forwarding, with no socket on the port), no
    header can cut the train back into its datagrams, and gre writes
    nothing of it, neither merged nor cut: its interface gets exactly the
    datagrams that came alone, and the daemon says nothing.  With a plain
    socket on the port the same burst arrives datagram for datagram."""
    started, daemon = lab.start(lab.a)
    assert started.returncode == 0 and daemon
    gro_mode(lab, lab.a)
    if forwarding:
        lab.a.run("ethtool", "-K", lab.a.veth, "rx-udp-gro-forwarding", "on")
    burst = udp_burst(lab)
    marker = bytes(IP(src=lab.b.inner, dst=lab.a.inner) / ICMP(id=0xBEEF) / Raw(b"end of the burst"))
    with contextlib.ExitStack() as stack:
        if sockopt is not None:
            rx = stack.enter_context(lab.a.socket(socket.AF_INET, socket.SOCK_DGRAM))
            rx.setsockopt(socket.IPPROTO_UDP, UDP_GRO, int(sockopt))
            rx.bind((lab.a.inner, DPORT))
        send = stack.enter_context(wire(lab))
        cap = stack.enter_context(capture(lab.a, TUN, vnet=True))
        frames = through(lab, send, GRE(proto=0x0800), burst, UDP)
        send(GRE(proto=0x0800), [marker])
        got = written(cap, marker)
    # what came alone: a datagram's frame ends in it
    alone = [f[-len(burst[0]):] for f, n in frames if n == PAYLOAD]
    assert (len(alone) < N) == merged, len(alone)
    assert got == [(bytes(VNET.size), d) for d in alone]
    if not merged:
        assert got == [(bytes(VNET.size), d) for d in burst]
    assert daemon.alive()
    assert (daemon.out(), daemon.err()) == ("", "")
