#!/usr/bin/env python3
"""Writes the seed corpus of frame_fuzz into fuzz/corpus, one file a case.

Inbound seeds are 0x00 (the first peer, 198.18.0.1) followed by the
received datagram; over IPv6 0x04 (the first peer, 2001:db8:18::1), how
many bytes of extension headers come before the GRE header, and the whole
IPv6 datagram; outbound seeds are 0x01, the packet length in two bytes and
the frame buffer with the packet from byte 4 on.  With 0x08 added to the
first byte the tunnel is keyed (input key 7, output key 2), and an
outbound packet starts at byte 8; with 0x10 added it carries Ethernet
frames.  With 0x20 added it is GRE in UDP on port 4754: an inbound seed's
outer header is followed by a UDP header and the GRE header behind it;
with 0x40 added too it follows any address."""
import os
import struct

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")

# a long datagram and frame; the daemon takes up to 65535 bytes, but inputs
# this long keep the fuzzer fast
BUFSIZE = 4096
PEER = bytes([198, 18, 0, 1])
OTHER = bytes([198, 18, 0, 3])
IPV4 = bytes([0x45, 0, 0, 20, 0, 0, 0, 0, 64, 1, 0, 0, 198, 19, 0, 1, 198, 19, 0, 2])
IPV6 = bytes([0x60, 0, 0, 0, 0, 0, 59, 64]) + bytes(32)
PEER6 = bytes.fromhex("20010db8001800000000000000000001")
OTHER6 = bytes.fromhex("20010db8001800000000000000000003")
# the kernel's tunnel encapsulation limit, as ip6gre sends it by default
ENCAPLIMIT = bytes([47, 0, 0x04, 0x01, 0x04, 0x01, 0x01, 0x00])


def checksummed(header, tos):
    """header with its TOS byte set and its checksum made valid."""
    h = bytearray(header)
    h[1], h[10], h[11] = tos, 0, 0
    total = sum(struct.unpack(">10H", h))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    h[10:12] = struct.pack(">H", ~total & 0xFFFF)
    return bytes(h)


KEYED = 0x08  # the selector's bit for a keyed tunnel
KEY7 = struct.pack(">I", 7)  # its input key
KEYBIT = (0x20, 0)
ETHER = 0x10  # the selector's bit for a tunnel of Ethernet frames
MACS = bytes([2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1])
ETHER_IPV4 = MACS + b"\x08\x00" + IPV4
# An ECT(0) IPv4 packet behind an 802.1ad and an 802.1Q tag.
ETHER_QINQ = MACS + bytes([0x88, 0xA8, 0, 20, 0x81, 0, 0, 10, 0x08, 0]) + checksummed(IPV4, 0x02)
ETHER_ARP = MACS + b"\x08\x06" + bytes(28)


def datagram(ihl=5, src=PEER, flags=(0, 0), ptype=0x0800, payload=IPV4, tos=0, key=b"", sel=0x00):
    outer = bytearray(ihl * 4 if ihl >= 5 else 20)
    outer[0] = 0x40 | ihl
    outer[1] = tos
    outer[12:16] = src
    outer = outer[: ihl * 4]
    return bytes([sel]) + bytes(outer) + bytes(flags) + struct.pack(">H", ptype) + key + payload


def datagram6(src=PEER6, ext=b"", flags=(0, 0), ptype=0x0800, payload=IPV4, key=b"", sel=0x04):
    gre = bytes(flags) + struct.pack(">H", ptype) + key + payload
    nh = 60 if ext else 47
    outer = struct.pack(">IHBB", 0x60000000, len(ext) + len(gre), nh, 64) + src + bytes(15) + b"\x02"
    return bytes([sel, len(ext)]) + outer + ext + gre


# Keepalives as routers send them: an inner packet from the receiver back
# to the sender, protocol 47, holding only a bare GRE header (type 0 over
# IPv4, 0x86DD over IPv6); and the bare header that answers one.
KEEPALIVE = checksummed(bytes([0x45, 0, 0, 24, 0, 0, 0, 0, 255, 47, 0, 0, 198, 18, 0, 2]) + PEER, 0) + bytes(4)
KEEPALIVE6 = struct.pack(">IHBB", 0x60000000, 4, 47, 255) + bytes(15) + b"\x02" + PEER6 + b"\x00\x00\x86\xdd"
# A keyed peer's: its inner GRE header carries the key it expects back.
KEYED_KEEPALIVE = checksummed(bytes([0x45, 0, 0, 28, 0, 0, 0, 0, 255, 47, 0, 0, 198, 18, 0, 2]) + PEER, 0) + \
    bytes(KEYBIT) + b"\x00\x00" + struct.pack(">I", 2)
KEYED_KEEPALIVE6 = struct.pack(">IHBB", 0x60000000, 8, 47, 255) + bytes(15) + b"\x02" + PEER6 + \
    bytes(KEYBIT) + b"\x86\xdd" + struct.pack(">I", 2)


UDP = 0x20  # the selector's bit for GRE in UDP
ANY = 0x40  # and for following any address
PORT = 4754


def folded(data):
    """The ones' complement sum of data's 16-bit words."""
    if len(data) % 2:
        data += b"\x00"
    total = sum(struct.unpack(">%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return total


def udp(payload, src, dst, sport=PORT):
    """A UDP datagram to PORT holding payload, checksummed over the pseudo-header."""
    length = 8 + len(payload)
    pseudo = src + dst + struct.pack(">HH", 17, length)
    total = folded(pseudo + struct.pack(">HHHH", sport, PORT, length, 0) + payload)
    return struct.pack(">HHHH", sport, PORT, length, (~total & 0xFFFF) or 0xFFFF) + payload


def gre(flags=(0, 0), ptype=0x0800, key=b"", payload=IPV4):
    return bytes(flags) + struct.pack(">H", ptype) + key + payload


LOCAL = bytes([198, 18, 0, 2])
LOCAL6 = bytes(15) + b"\x02"


def udpdatagram(payload, src=PEER, sport=PORT, cut=None, sel=UDP):
    dgram = udp(payload, src, LOCAL, sport)[:cut]
    outer = bytearray(checksummed(struct.pack(">BBHHHBBH", 0x45, 0, 20 + len(dgram), 0, 0, 64, 17, 0) + src + LOCAL, 0))
    return bytes([sel]) + bytes(outer) + dgram


def udpdatagram6(payload, src=PEER6, ext=b"", sport=PORT, cut=None, sel=UDP | 0x04):
    dgram = udp(payload, src, LOCAL6, sport)[:cut]
    nh = 60 if ext else 17
    outer = struct.pack(">IHBB", 0x60000000, len(ext) + len(dgram), nh, 64) + src + LOCAL6
    return bytes([sel, len(ext)]) + outer + ext + dgram


# Keepalives in UDP: the inner packet, protocol 17, holds a UDP datagram
# from and to the port that holds the bare header.
def udpkeepalive(bare):
    dgram = udp(bare, LOCAL, PEER)
    return checksummed(struct.pack(">BBHHHBBH", 0x45, 0, 20 + len(dgram), 0, 0, 255, 17, 0) + LOCAL + PEER, 0) + dgram


def udpkeepalive6(bare):
    dgram = udp(bare, LOCAL6, PEER6)
    return struct.pack(">IHBB", 0x60000000, len(dgram), 17, 255) + LOCAL6 + PEER6 + dgram


UDP_KEEPALIVE = udpkeepalive(bytes(4))
UDP_KEEPALIVE6 = udpkeepalive6(b"\x00\x00\x86\xdd")
KEYED_UDP_KEEPALIVE = udpkeepalive(bytes(KEYBIT) + b"\x00\x00" + struct.pack(">I", 2))
# the destination option in front of the UDP header
UDP_ENCAPLIMIT = bytes([17]) + ENCAPLIMIT[1:]


def frame(packet, n=None, spare=0, sel=0x01):
    n = len(packet) if n is None else n
    hdr = 8 if sel & KEYED else 4
    return bytes([sel]) + struct.pack(">H", n) + bytes(hdr) + packet + bytes(spare)


seeds = {
    "in-ipv4": datagram(),
    "in-ipv6": datagram(ptype=0x86DD, payload=IPV6),
    # outer CE over an ECT(0) inner packet, and over a Not-ECT one
    "in-ecn-ce-ect0": datagram(tos=0x03, payload=checksummed(IPV4, 0x02)),
    "in-ecn-ce-notect": datagram(tos=0x03, payload=checksummed(IPV4, 0x00)),
    "in-ecn-ect1-ect0-ipv6": datagram(tos=0x01, ptype=0x86DD, payload=IPV6[:1] + b"\x20" + IPV6[2:]),
    "in-ipv4-full": datagram(payload=IPV4 + bytes(BUFSIZE - 44)),
    "in-options": datagram(ihl=6),
    "in-options-max": datagram(ihl=15),
    "in-other-sender": datagram(src=OTHER),
    "in-flag-checksum": datagram(flags=(0x80, 0)),
    "in-flag-routing": datagram(flags=(0x40, 0)),
    "in-flag-key": datagram(flags=(0x20, 0)),
    "in-flag-sequence": datagram(flags=(0x10, 0)),
    "in-flag-strictroute": datagram(flags=(0x08, 0)),
    "in-flag-recursion": datagram(flags=(0x01, 0)),
    "in-flag-reserved": datagram(flags=(0, 0x80)),
    "in-version1": datagram(flags=(0, 0x01)),
    "in-type-arp": datagram(ptype=0x0806),
    "in-type-ethernet": datagram(ptype=0x6558),
    "in-short-outer": datagram()[: 1 + 20],
    "in-short-gre": datagram()[: 1 + 23],
    "in-header-ihl4": datagram(ihl=4),
    "in-header-ihl0": bytes([0x00, 0x40, 0, 0, 0]),
    "in6-ipv4": datagram6(),
    "in6-ipv6": datagram6(ptype=0x86DD, payload=IPV6),
    "in6-encaplimit": datagram6(ext=ENCAPLIMIT),
    "in6-other-sender": datagram6(src=OTHER6),
    "in6-flag-key": datagram6(flags=(0x20, 0)),
    "in6-version1": datagram6(flags=(0, 0x01)),
    "in6-type-arp": datagram6(ptype=0x0806),
    "in6-short-gre": datagram6()[: 2 + 40 + 3],
    "in-keepalive": datagram(payload=KEEPALIVE),
    "in-keepalive-answer": datagram(ptype=0, payload=b""),
    "in6-keepalive": datagram6(ptype=0x86DD, payload=KEEPALIVE6),
    "in6-keepalive-answer": datagram6(ptype=0, payload=b""),
    "in-key": datagram(flags=KEYBIT, key=KEY7, sel=KEYED),
    "in-key-ipv6": datagram(flags=KEYBIT, ptype=0x86DD, key=KEY7, payload=IPV6, sel=KEYED),
    "in-key-wrong": datagram(flags=KEYBIT, key=struct.pack(">I", 8), sel=KEYED),
    "in-key-bit-missing": datagram(key=KEY7, sel=KEYED),
    "in-key-checksum": datagram(flags=(0xA0, 0), key=bytes(4) + KEY7, sel=KEYED),
    "in-key-sequence": datagram(flags=(0x30, 0), key=KEY7 + bytes(4), sel=KEYED),
    "in-key-cut": datagram(flags=KEYBIT, key=KEY7[:2], payload=b"", sel=KEYED),
    "in-key-keepalive": datagram(flags=KEYBIT, key=KEY7, payload=KEYED_KEEPALIVE, sel=KEYED),
    "in-key-keepalive-answer": datagram(flags=KEYBIT, ptype=0, key=KEY7, payload=b"", sel=KEYED),
    "in-inner-key-keepalive": datagram(payload=KEYED_KEEPALIVE),
    "in6-key": datagram6(flags=KEYBIT, key=KEY7, sel=0x04 | KEYED),
    "in6-key-encaplimit": datagram6(ext=ENCAPLIMIT, flags=KEYBIT, key=KEY7, sel=0x04 | KEYED),
    "in6-key-wrong": datagram6(flags=KEYBIT, key=struct.pack(">I", 8), sel=0x04 | KEYED),
    "in6-key-keepalive": datagram6(flags=KEYBIT, ptype=0x86DD, key=KEY7, payload=KEYED_KEEPALIVE6,
                                   sel=0x04 | KEYED),
    "out-key-ipv4": frame(IPV4, sel=0x01 | KEYED),
    "out-key-ipv6": frame(IPV6, sel=0x01 | KEYED),
    "out-key-beyond-frame": frame(IPV4, n=len(IPV4) + 1, sel=0x01 | KEYED),
    "out-ipv4": frame(IPV4),
    "out-ipv6": frame(IPV6),
    "out-ipv4-spare": frame(IPV4, spare=16),
    "out-ipv4-full": frame(IPV4 + bytes(BUFSIZE - 24)),
    "out-version5": frame(bytes([0x55]) + IPV4[1:]),
    "out-empty": frame(b"", n=0),
    "out-beyond-frame": frame(IPV4, n=len(IPV4) + 1),
    "out-short-frame": bytes([0x01, 0x00, 0x01, 0x00, 0x00, 0x00]),
    "in-ether": datagram(ptype=0x6558, payload=ETHER_IPV4, sel=ETHER),
    "in-ether-ecn-ce-qinq": datagram(tos=0x03, ptype=0x6558, payload=ETHER_QINQ, sel=ETHER),
    "in-ether-ecn-ce-arp": datagram(tos=0x03, ptype=0x6558, payload=ETHER_ARP, sel=ETHER),
    "in-ether-ipv4": datagram(sel=ETHER),
    "in-ether-keepalive": datagram(payload=KEEPALIVE, sel=ETHER),
    "in-ether-key": datagram(flags=KEYBIT, ptype=0x6558, key=KEY7, payload=ETHER_IPV4, sel=ETHER | KEYED),
    "in6-ether": datagram6(ptype=0x6558, payload=ETHER_QINQ, sel=0x04 | ETHER),
    "in6-ether-keepalive": datagram6(ptype=0x86DD, payload=KEEPALIVE6, sel=0x04 | ETHER),
    "out-ether": frame(ETHER_QINQ, sel=0x01 | ETHER),
    "out-ether-short": frame(MACS + b"\x08", sel=0x01 | ETHER),
    "in-udp": udpdatagram(gre()),
    "in-udp-ipv6": udpdatagram(gre(ptype=0x86DD, payload=IPV6)),
    "in-udp-source-port": udpdatagram(gre(), sport=40001),
    "in-udp-other-sender": udpdatagram(gre(), src=OTHER),
    "in-udp-any-other-sender": udpdatagram(gre(flags=KEYBIT, key=KEY7), src=OTHER, sel=UDP | ANY | KEYED),
    "in-udp-any-wrong-key": udpdatagram(gre(flags=KEYBIT, key=struct.pack(">I", 8)), src=OTHER,
                                        sel=UDP | ANY | KEYED),
    "in-udp-key": udpdatagram(gre(flags=KEYBIT, key=KEY7), sel=UDP | KEYED),
    "in-udp-key-bit-missing": udpdatagram(gre(key=KEY7), sel=UDP | KEYED),
    "in-udp-flag-checksum": udpdatagram(gre(flags=(0x80, 0), key=bytes(4))),
    "in-udp-type-arp": udpdatagram(gre(ptype=0x0806)),
    "in-udp-short-udp": udpdatagram(gre(), cut=5),
    "in-udp-udp-only": udpdatagram(gre(), cut=8),
    "in-udp-short-gre": udpdatagram(gre(), cut=11),
    "in-udp-key-cut": udpdatagram(gre(flags=KEYBIT, key=KEY7), cut=14, sel=UDP | KEYED),
    "in-udp-keepalive": udpdatagram(gre(payload=UDP_KEEPALIVE)),
    "in-udp-keepalive-47": udpdatagram(gre(payload=KEEPALIVE)),
    "in-udp-keepalive-answer": udpdatagram(gre(ptype=0, payload=b"")),
    "in-udp-key-keepalive": udpdatagram(gre(flags=KEYBIT, key=KEY7, payload=KEYED_UDP_KEEPALIVE), sel=UDP | KEYED),
    "in-keepalive-udp": datagram(payload=UDP_KEEPALIVE),
    "in-udp-ether": udpdatagram(gre(ptype=0x6558, payload=ETHER_QINQ), sel=UDP | ETHER),
    "in-udp-ether-keepalive": udpdatagram(gre(payload=UDP_KEEPALIVE), sel=UDP | ETHER),
    "in-udp-ether-keepalive-47": udpdatagram(gre(payload=KEEPALIVE), sel=UDP | ETHER),
    "in-udp-ether-any-key": udpdatagram(gre(flags=KEYBIT, ptype=0x6558, key=KEY7, payload=ETHER_IPV4), src=OTHER,
                                        sel=UDP | ANY | ETHER | KEYED),
    "in6-udp": udpdatagram6(gre()),
    "in6-udp-encaplimit": udpdatagram6(gre(), ext=UDP_ENCAPLIMIT),
    "in6-udp-other-sender": udpdatagram6(gre(), src=OTHER6),
    "in6-udp-any-key": udpdatagram6(gre(flags=KEYBIT, key=KEY7), src=OTHER6, sel=UDP | ANY | KEYED | 0x04),
    "in6-udp-keepalive": udpdatagram6(gre(ptype=0x86DD, payload=UDP_KEEPALIVE6)),
    "in6-udp-ether-keepalive": udpdatagram6(gre(ptype=0x86DD, payload=UDP_KEEPALIVE6), sel=UDP | ETHER | 0x04),
    "in6-udp-short-gre": udpdatagram6(gre(), cut=11),
}

os.makedirs(here, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)
