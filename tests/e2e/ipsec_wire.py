#!/usr/bin/python3
"""The wire between two hosts of the IPsec guest (ipsecguest.py), seen and
written from inside it, where there is no tcpdump or scapy to hand:

    ipsec_wire.py tap IFACE OUT
        captures the IP datagrams that cross IFACE, both ways.  It writes
        OUT.ready once it captures, and when OUT.stop appears it reads what
        is left in its queue and writes OUT: a JSON list of [source,
        destination, protocol, fragment, length] per datagram, the protocol
        being the one after the IP header (ESP, GRE, ICMP...), or for an
        IPv6 fragment the one after its fragment header; fragment is true
        for any piece of a fragmented datagram.  The kernel hands the
        socket each frame as it crosses, so whatever crossed before the
        stop is in its queue.
    ipsec_wire.py forge IFACE DSTMAC SRC DST INNERSRC INNERDST
        sends one cleartext GRE datagram from SRC to DST straight onto
        IFACE, past the sender's IPsec policies, carrying an ICMP echo
        request from INNERSRC to INNERDST (IPv4)."""

import ipaddress
import json
import os
import socket
import struct
import sys
import time

ETH_P_ALL = 0x0003
ICMP = {1, 58}
ETH_P_IP, ETH_P_IPV6 = 0x0800, 0x86DD
FRAGMENT6 = 44
GRE = 47
POLL = 0.05


def datagram(frame):
    """What the capture keeps of an Ethernet frame; None for one that is
    not IP."""
    kind = struct.unpack_from("!H", frame, 12)[0]
    ip = frame[14:]
    if kind == ETH_P_IP:
        flags = struct.unpack_from("!H", ip, 6)[0]
        frag = bool(flags & 0x3FFF)  # more fragments, or an offset
        proto, rest = ip[9], ip[(ip[0] & 15) * 4:]
        return [str(ipaddress.IPv4Address(ip[12:16])), str(ipaddress.IPv4Address(ip[16:20])),
                proto, frag, struct.unpack_from("!H", ip, 2)[0],
                rest[0] if proto in ICMP and not frag else None]
    if kind == ETH_P_IPV6:
        proto, frag = ip[6], False
        if proto == FRAGMENT6:
            proto, frag = ip[40], True
        return [str(ipaddress.IPv6Address(ip[8:24])), str(ipaddress.IPv6Address(ip[24:40])),
                proto, frag, 40 + struct.unpack_from("!H", ip, 4)[0],
                ip[40] if proto in ICMP and not frag else None]
    return None


def tap(iface, out):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
    s.bind((iface, 0))
    s.setblocking(False)
    seen = []
    with open(out + ".ready", "w"):
        pass
    while True:
        stopping = os.path.exists(out + ".stop")
        while True:
            try:
                frame = s.recv(1 << 16)
            except BlockingIOError:
                break
            d = datagram(frame)
            if d:
                seen.append(d)
        if stopping:
            break
        time.sleep(POLL)
    with open(out + ".new", "w") as f:
        json.dump(seen, f)
    os.rename(out + ".new", out)


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def ipv4(src, dst, proto, payload):
    hdr = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), 0, 0, 64, proto, 0,
                      ipaddress.IPv4Address(src).packed, ipaddress.IPv4Address(dst).packed)
    return hdr[:10] + struct.pack("!H", checksum(hdr)) + hdr[12:] + payload


def forge(iface, dstmac, src, dst, innersrc, innerdst):
    echo = struct.pack("!BBHHH", 8, 0, 0, 0x4752, 1) + b"forged"
    echo = echo[:2] + struct.pack("!H", checksum(echo)) + echo[4:]
    gre = struct.pack("!HH", 0, ETH_P_IP) + ipv4(innersrc, innerdst, 1, echo)
    if ":" in src:
        outer = struct.pack("!IHBB16s16s", 6 << 28, len(gre), GRE, 64,
                            ipaddress.IPv6Address(src).packed, ipaddress.IPv6Address(dst).packed) + gre
        kind = ETH_P_IPV6
    else:
        outer, kind = ipv4(src, dst, GRE, gre), ETH_P_IP
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    s.bind((iface, 0))
    mine = s.getsockname()[4]
    s.send(bytes.fromhex(dstmac.replace(":", "")) + mine + struct.pack("!H", kind) + outer)


if __name__ == "__main__":
    {"tap": tap, "forge": forge}[sys.argv[1]](*sys.argv[2:])
