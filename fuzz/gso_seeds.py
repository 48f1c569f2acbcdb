#!/usr/bin/env python3
"""Writes the seed corpus of gso_fuzz into fuzz/corpus-gso, one file a
case (gso_fuzz.cpp describes the layout).  Cut seeds are super-packets as
the interface hands them over, TCP and UDP over both families, in IP and
Ethernet tunnels with up to two tags, behind their virtio-net header; train
seeds are a segment and the segments that follow it in its flow.  Most
carry their headers alone and have the payload made, so that mutations fall
on the headers."""
import os
import struct

from checksum import fold, words

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus-gso")

TCPV4, TCPV6, UDPL4, ECN = 1, 4, 5, 0x80
ACK, PSH, FIN, CWR = 0x10, 0x08, 0x01, 0x80


def packet(version=4, proto=6, payload=4000, flags=ACK, seq=1, ident=1, ipopts=0, hopbyhop=0, full=False):
    """An IP packet; its transport checksum the pseudo-header's sum, as a
    super-packet carries it, or the real one when full."""
    l4hdr = 32 if proto == 6 else 8
    data = bytes((i * 7 + i // 251) & 0xFF for i in range(payload))
    l4len = l4hdr + len(data)
    if version == 4:
        src, dst = bytes([198, 19, 0, 2]), bytes([198, 19, 0, 1])
        ihl = 5 + ipopts // 4
        ip = struct.pack(">BBHHHBBH4s4s", 0x40 | ihl, 0, ihl * 4 + l4len, ident, 0x4000, 64, proto, 0,
                         src, dst) + b"\x01" * ipopts
        ip = ip[:10] + struct.pack(">H", ~fold(words(ip)) & 0xFFFF) + ip[12:]
    else:
        src, dst = b"\x20\x01" + bytes(13) + b"\x02", b"\x20\x01" + bytes(13) + b"\x01"
        nxt = 0 if hopbyhop else proto
        ip = struct.pack(">IHBB16s16s", 0x60000000, hopbyhop + l4len, nxt, 64, src, dst)
        if hopbyhop:
            ip += bytes([proto, hopbyhop // 8 - 1]) + bytes(hopbyhop - 2)
    if proto == 6:
        l4 = struct.pack(">HHIIBBHHH", 5001, 80, seq, 1, 0x80, flags, 512, 0, 0)
        l4 += bytes([1, 1, 8, 10, 0, 0, 0x30, 0x39, 0, 0, 0x10, 0x92])
    else:
        l4 = struct.pack(">HHHH", 5001, 443, l4len, 0)
    pseudo = fold(words(src + dst) + proto + l4len)
    check = ~fold(pseudo + words(l4 + data)) & 0xFFFF if full else pseudo
    at = 16 if proto == 6 else 6
    l4 = l4[:at] + struct.pack(">H", check) + l4[at + 2:]
    return ip + l4 + data


def vnet(gsotype, gso, hdrlen, start, proto=6):
    return struct.pack("<BBHHHH", 1, gsotype, hdrlen, gso, start, 16 if proto == 6 else 6)


def cut(pkt, gsotype, gso, sel=0, tags=b"", headroom=8, room=0, start=0, ctl=0, rawtype=b"", made=True):
    """A cut seed: sel's tunnel, the header the kernel writes for pkt;
    pkt's payload made by the target when made."""
    ipoff = 14 + len(tags) // 2 * 4 if sel & 1 else 0
    version = pkt[0] >> 4
    if version == 4:
        l4 = (pkt[0] & 15) * 4
        proto = pkt[9]
    else:
        l4, proto = 40, pkt[6]
        if proto == 0:
            proto = pkt[40]
            l4 += (pkt[41] + 1) * 8
    hdrlen = ipoff + l4 + ((pkt[l4 + 12] >> 4) * 4 if proto == 6 else 8)
    gen = b""
    if made:
        gen = struct.pack(">H", len(pkt) - (hdrlen - ipoff))
        pkt = pkt[:hdrlen - ipoff]
        ctl |= 2
    return (bytes([sel]) + vnet(gsotype, gso, hdrlen, ipoff + l4, proto) +
            bytes([headroom, room, start, ctl]) + gen + tags + rawtype + pkt)


def trains(sel, first, follow, tags=b"", made=True):
    """A train seed: the first segment (its headers alone and its payload
    made, when made), then segments of follow's sizes that come after it,
    made, each with its lengths and sums made right."""
    out = bytes([0x80 | sel]) + tags
    if made:
        hlen = (first[0] & 15) * 4 + 32 if first[0] >> 4 == 4 else 72
        out += struct.pack(">HBH", hlen, 0x13, len(first) - hlen) + first[:hlen]
    else:
        out += struct.pack(">HB", len(first), 3) + first
    for n in follow:
        out += struct.pack(">HBH", 0, 0x17, n)
    return out


VLAN = b"\x00\x0a"                 # the TCI of one tag
seeds = {
    "cut-tcp4": cut(packet(), TCPV4, 1448),
    "cut-tcp4-read": cut(packet(), TCPV4, 1448, made=False),
    "cut-tcp4-exact": cut(packet(payload=2896), TCPV4, 1448),
    "cut-tcp4-one": cut(packet(payload=1000), TCPV4, 1448),
    "cut-tcp4-ecn-cwr": cut(packet(flags=ACK | CWR), TCPV4 | ECN, 1448),
    "cut-tcp4-psh-fin": cut(packet(flags=ACK | PSH | FIN), TCPV4, 1448),
    "cut-tcp4-wraps": cut(packet(seq=0xFFFFF800, ident=0xFFFE), TCPV4, 1000),
    "cut-tcp4-ipopts": cut(packet(ipopts=8), TCPV4, 1440),
    "cut-tcp6": cut(packet(6, payload=5000), TCPV6, 1428),
    "cut-tcp6-hopbyhop": cut(packet(6, hopbyhop=8), TCPV6, 1420),
    "cut-tcp6-headers-at-limit": cut(packet(6, hopbyhop=184), TCPV6, 1200),
    "cut-udp4": cut(packet(proto=17), UDPL4, 1472),
    "cut-udp6": cut(packet(6, 17), UDPL4, 1452),
    "cut-ether-tcp4": cut(packet(), TCPV4, 1448, sel=0x01),
    "cut-ether-vlan-tcp4": cut(packet(), TCPV4, 1448, sel=0x03, tags=VLAN),
    "cut-ether-qinq-tcp6": cut(packet(6), TCPV6, 1428, sel=0x0D, tags=b"\x00\x64" + VLAN),
    "cut-ether-vlan-udp6": cut(packet(6, 17), UDPL4, 1000, sel=0x03, tags=VLAN),
    "cut-ether-arp": cut(packet(), TCPV4, 1448, sel=0x11, rawtype=b"\x08\x06"),
    "cut-many-batches": cut(packet(payload=20000), TCPV4, 100),
    "cut-small-room": cut(packet(), TCPV4, 1000, room=5),
    "cut-from-later": cut(packet(), TCPV4, 1000, start=2),
    "cut-from-misaligned": cut(packet(), TCPV4, 1000, start=129),
    "cut-lengths-made": cut(packet(payload=3000)[:-500], TCPV4, 1000, ctl=1, made=False),
    "cut-longest": cut(packet(payload=65535 - 52), TCPV4, 1448),
    "cut-no-segmentation": cut(packet(), 0, 1448),
    "train-tcp4": trains(0, packet(payload=1000, full=True), [1000, 1000, 600]),
    "train-tcp4-read": trains(0, packet(payload=1000, full=True), [1000, 1000], made=False),
    "train-tcp4-short": trains(0, packet(payload=1000, full=True), [1000, 999, 1000]),
    "train-tcp4-longest": trains(0, packet(payload=5953, full=True), [5953] * 10 + [1]),
    "train-tcp6-longest": trains(0, packet(6, payload=5039, full=True), [5039] * 12 + [1]),
    # the second segment's TOS, its window, its timestamp edited
    "train-tcp4-edited": trains(0, packet(payload=1000, full=True), [1000]) +
        struct.pack(">HBH", 0, 0x57, 1000) + bytes([1, 3, 34, 1]) +
        struct.pack(">HBH", 0, 0x37, 1000) + bytes([47, 1]),
    "train-tcp6": trains(0, packet(6, payload=1200, full=True), [1200, 1200, 1200]),
    "train-ether-vlan-tcp4": trains(0x03, packet(payload=1448, full=True), [1448, 1448], tags=VLAN),
    "train-ether-qinq-tcp6": trains(0x0D, packet(6, payload=1428, full=True), [1428, 100], tags=b"\x00\x64" + VLAN),
    "train-psh-first": trains(0, packet(payload=1000, flags=ACK | PSH, full=True), [1000]),
    "train-udp": trains(0, packet(proto=17, payload=1000, full=True), [1000]),
    "train-long": trains(0, packet(payload=100, full=True), [100] * 70),
}

os.makedirs(here, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)
