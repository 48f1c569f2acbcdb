#!/usr/bin/env python3
"""Writes the seed corpus of offload_fuzz into fuzz/corpus-offload, one
file a case: inbound seeds are 0x00 (0x02 for a tunnel of Ethernet
frames), the interface's MTU in two bytes and an inner packet: TCP trains
as the kernel's GRO leaves them, their checksum field holding the
pseudo-header's sum, over both families, and a UDP train; outbound seeds
are 0x01, a virtio-net header and a packet."""
import os
import struct

from checksum import fold, words

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus-offload")


def train(version=4, proto=6, payload=3000, partial=True):
    l4hdr = 32 if proto == 6 else 8
    data = bytes((i * 7 + 3) & 0xFF for i in range(payload))
    l4len = l4hdr + len(data)
    if version == 4:
        src, dst = bytes([198, 19, 0, 2]), bytes([198, 19, 0, 1])
        ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + l4len, 1, 0x4000, 64, proto, 0, src, dst)
    else:
        src, dst = bytes(15) + b"\x02", bytes(15) + b"\x01"
        ip = struct.pack(">IHBB16s16s", 0x60000000, l4len, proto, 64, src, dst)
    if proto == 6:
        l4 = struct.pack(">HHIIBBHHH", 5001, 80, 1, 1, 0x80, 0x10, 512, 0, 0) + bytes(12)
    else:
        l4 = struct.pack(">HHHH", 5001, 443, l4len, 0)
    pseudo = fold(words(src + dst) + proto + l4len)
    check = pseudo if partial else ~fold(pseudo + words(l4 + data)) & 0xFFFF
    at = 16 if proto == 6 else 6
    l4 = l4[:at] + struct.pack(">H", check) + l4[at + 2:]
    return ip + l4 + data


def inbound(pkt, mtu=1476, ether=False):
    return bytes([0x02 if ether else 0x00]) + struct.pack(">H", mtu) + pkt


ETHER = bytes([2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1])
seeds = {
    "in-train4": inbound(train()),
    "in-train6": inbound(train(6), 1456),
    "in-train-fits": inbound(train(payload=500)),
    "in-sent-whole": inbound(train(partial=False)),
    "in-udp-train": inbound(train(proto=17)),
    "in-ether-train": inbound(ETHER + b"\x08\x00" + train(), 1462, ether=True),
    "in-ether-vlan-train": inbound(ETHER + b"\x81\x00\x00\x0a\x86\xdd" + train(6), 1462, ether=True),
    "out-plain": b"\x01" + bytes(10) + train(partial=False, payload=100),
    "out-needs-csum": b"\x01" + struct.pack("<BBHHHH", 1, 0, 52, 0, 20, 16) + train(payload=100),
}

os.makedirs(here, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)
