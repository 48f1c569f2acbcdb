"""A device that takes nothing: a's veth behind tbf at 8 bit/s, so that gre's
send buffer fills and stays full.  A socket at a with UDP_SEGMENT writes
ROUNDS super-packets of SEGMENTS datagrams each, which the kernel hands
a's gre whole (USO); each is cut and sent in batches.  A raw socket
refuses a send at once (ENOBUFS); a UDP socket waits, at most a second,
and a send that waits it out loses the rest of its read, with UDP GSO
and without (refuse.py's filter refusing UDP's options, as a kernel
before 4.18 does).  Every segment is counted, sent or lost for want of
buffer space; more are lost than there were reads, so that a wait lost
many at once, not one a second; and once the device drains again the
tunnel carries as before."""

import socket
from pathlib import Path

import pytest

from conftest import PY, TUN, wait_for
from test_counters import ask
from test_offload import UDP_SEGMENT, ends, feature, mtu_of, shape, silent

REFUSE = Path(__file__).resolve().with_name("refuse.py")
SOL_UDP = 17
ROUNDS = 8
SEGMENTS = 40
STUCK = ("tbf", "rate", "8bit", "burst", "2000", "limit", "100000000")  # a datagram in half an hour

# name, the tunnel's shape, the calls refused
CASES = [
    ("raw", "ipv4-raw-inner4", ()),
    ("udp-gso", "ipv6-udp-inner4", ()),
    ("udp-without-gso", "ipv4-udp-inner4", (f"setsockopt:1={SOL_UDP}=ENOPROTOOPT",)),
]


@pytest.mark.parametrize("lab, s, rules", [pytest.param(6 if shape(c[1]).six else 4, shape(c[1]), c[2], id=c[0])
                                           for c in CASES], indirect=["lab"])
def test_a_full_queue_loses_the_rest_of_a_read(lab, s, rules, request):
    prefix = (PY, str(REFUSE), *rules, "--") if rules else ()
    daemons, x, y = ends(lab, s, request, quiet=True, prefix=prefix)
    assert feature(lab.a, TUN, "tx-udp-segmentation"), "the interface takes no UDP super-packets"
    before = ask(daemons[0])
    size = mtu_of(s) - 20 - 8
    lab.a.run("tc", "qdisc", "replace", "dev", lab.a.veth, "root", *STUCK)
    try:
        with x.socket(socket.AF_INET, socket.SOCK_DGRAM) as tx:
            tx.setsockopt(socket.IPPROTO_UDP, UDP_SEGMENT, size)
            tx.connect((y.inner, 5001))
            for r in range(ROUNDS):
                assert tx.send(bytes([r]) * size * SEGMENTS) == size * SEGMENTS
        total = ROUNDS * SEGMENTS

        def handled():
            now = ask(daemons[0])
            moved = {k: now[k] - before[k] for k in ("tx_packets", "tx_dropped", "tx_errors")}
            return moved if sum(moved.values()) >= total else None

        moved = wait_for(handled, timeout=ROUNDS * 5, step=0.2)
        assert moved, ask(daemons[0])
    finally:
        lab.a.run("tc", "qdisc", "del", "dev", lab.a.veth, "root")
    assert moved["tx_errors"] == 0 and moved["tx_packets"] + moved["tx_dropped"] == total, moved
    assert moved["tx_dropped"] > ROUNDS, moved
    assert wait_for(lambda: lab.ping(x, y.inner, 1) == 1, timeout=10)
    silent(daemons)
