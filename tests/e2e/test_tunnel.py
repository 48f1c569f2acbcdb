"""Two daemons as users run them, each detached in its own namespace,
carrying traffic between their TUN interfaces."""

import socket

from scapy.all import IP

from conftest import BIGMTU, TUN

MB = 1 << 20
LARGEST = 65535 - 24  # the largest packet an IPv4 datagram carries behind the GRE header
BIGPING = 65535 - 28  # ping's largest: a packet of 65535 bytes


def test_ping_both_ways_and_bulk_transfer(lab):
    da, db = lab.tunnel()
    assert lab.ping(lab.a, lab.b.inner) == 3
    assert lab.ping(lab.b, lab.a.inner) == 3
    sent, got, n = lab.bulk(lab.a, lab.b, 4 * MB)
    assert (got, n) == (sent, 4 * MB)
    sent, got, n = lab.bulk(lab.b, lab.a, 2 * MB, port=5002)
    assert (got, n) == (sent, 2 * MB)
    for d in (da, db):
        assert d.alive()
        assert d.err() == ""


def test_packet_beyond_the_buffer_is_dropped_not_cut(lab):
    """With an MTU above what the daemon's buffer holds, a longer packet is
    lost whole, while one that fits still makes the round trip."""
    lab.tunnel()
    for h in (lab.a, lab.b):
        h.run("ip", "link", "set", TUN, "mtu", BIGMTU)
    cap = lab.b.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_GRE)
    try:
        # 65535 bytes, beyond the 65531 behind the GRE header; 65511, what
        # an IPv4 datagram carries behind it
        assert lab.ping(lab.a, lab.b.inner, count=1, size=BIGPING) == 0
        assert lab.ping(lab.a, lab.b.inner, count=2, size=LARGEST - 28) == 2
        # the replies came back, so every frame a sent is in the socket
        frames = drain(cap)
    finally:
        cap.close()
    inner = [f[24:] for f in frames
             if IP(f).src == lab.a.under and f[20:24] == b"\x00\x00\x08\x00"]
    # every frame carries a whole packet, and the long one never left
    lengths = [IP(p).len for p in inner]
    assert lengths == [len(p) for p in inner]
    assert 65535 not in lengths
    assert lengths.count(LARGEST) == 2


def drain(sock):
    sock.setblocking(False)
    got = []
    try:
        while True:
            got.append(sock.recv(1 << 16))
    except BlockingIOError:
        return got
