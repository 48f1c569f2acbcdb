"""Congestion marks across the tunnel (RFC 6040, normal mode): the outer
header's ECN field copied from the inner packet's, and a mark set on the
underlay folded back into the inner packet, or the packet dropped when it
cannot carry the mark.  DSCP stays zero outside and untouched inside."""

import subprocess

import pytest
import underlay
from scapy.all import GRE, IP, IPv6, Raw

from conftest import receive, snmp
from test_wire import INNER6_A, INNER6_B, PACKET_OUTGOING, from_peer, inner4, inner6, receiver, sender  # noqa: F401

NOT_ECT, ECT1, ECT0, CE = 0, 1, 2, 3
NAMES = {NOT_ECT: "not-ect", ECT1: "ect1", ECT0: "ect0", CE: "ce"}
EF = 0xB8  # a DSCP (Expedited Forwarding) the inner packets carry through

# RFC 6040, figure 4: the inner field that leaves the tunnel for each
# arriving (inner, outer) pair; None where the packet is dropped.
DECAP = {
    (NOT_ECT, NOT_ECT): NOT_ECT, (NOT_ECT, ECT0): NOT_ECT, (NOT_ECT, ECT1): NOT_ECT, (NOT_ECT, CE): None,
    (ECT0, NOT_ECT): ECT0, (ECT0, ECT0): ECT0, (ECT0, ECT1): ECT1, (ECT0, CE): CE,
    (ECT1, NOT_ECT): ECT1, (ECT1, ECT0): ECT1, (ECT1, ECT1): ECT1, (ECT1, CE): CE,
    (CE, NOT_ECT): CE, (CE, ECT0): CE, (CE, ECT1): CE, (CE, CE): CE,
}

# The inner fields a sends in turn: each one after each other, repeats
# that must cost no system call, and back again.
SEQUENCE = [ECT0, ECT0, ECT0, NOT_ECT, CE, CE, ECT1, NOT_ECT, NOT_ECT, ECT0, CE, ECT1, ECT0, NOT_ECT]


def outbound4(lab, n, ecn):
    return bytes(IP(src=lab.a.inner, dst=lab.b.inner, tos=EF | ecn, id=n) / Raw(b"ecn%04d" % n))


def outbound6(n, ecn):
    return bytes(IPv6(src=INNER6_A, dst=INNER6_B, tc=EF | ecn, nh=59) / Raw(b"ecn%04d" % n))


def strace(lab, pid, out):
    """strace following pid's setsockopt calls into out; gives it once it
    has attached."""
    p = subprocess.Popen(["strace", "-e", "trace=setsockopt", "-o", str(out), "-p", str(pid)],
                         stderr=subprocess.PIPE, text=True)
    lab.procs.append(p)
    line = p.stderr.readline()
    assert "attached" in line, line
    return p


def test_outbound_outer_field(lab, sender, tmp_path):
    """IPv4 and IPv6 packets leave with their own ECN field as the outer
    one and DSCP zero outside, and the daemon changes its socket's field
    exactly as often as consecutive frames differ."""
    daemon, cap, send = sender
    trace = tmp_path / "setsockopt"
    tracer = strace(lab, daemon.pid, trace)
    packets = [outbound4(lab, n, e) if n % 2 else outbound6(n, e) for n, e in enumerate(SEQUENCE)]
    for pkt in packets:
        send(pkt)
    marker = outbound4(lab, 999, NOT_ECT)
    send(marker)
    frames = [d for d, _ in receive(cap, lambda d, _: d[24:] == marker)]
    tracer.terminate()
    tracer.wait(timeout=10)
    # every frame (the kernel's own IPv6 housekeeping included) carries
    # its inner packet's field and no DSCP
    for f in frames:
        inner = f[24:]
        field = inner[1] & 3 if inner[0] >> 4 == 4 else (inner[1] >> 4) & 3
        assert f[1] == field, f
    carried = [f[1] for f in frames if f[24:] in packets]
    assert carried == SEQUENCE
    fields = [0] + [f[1] for f in frames] + [NOT_ECT]  # the socket starts at 0; then the marker
    changes = sum(1 for x, y in zip(fields, fields[1:]) if x != y)
    calls = [line for line in trace.read_text().splitlines() if "IP_TOS" in line]
    assert len(calls) == changes, calls
    assert all(line.endswith("= 0") for line in calls), calls
    assert daemon.alive()


def craft(lab, version, inner, outer, n):
    """A datagram from a's peer with the given outer field over an inner
    packet of the given version and field; and that inner packet as it
    must leave the tunnel (None if it must not)."""
    def build(ecn):
        if version == 4:
            pkt = inner4(lab, n)
            pkt.tos = EF | ecn
            pkt[Raw].load = b"ecn%04d" % n
        else:
            pkt = IPv6(src=INNER6_B, dst=INNER6_A, tc=EF | ecn, nh=59) / Raw(b"ecn%04d" % n)
        return pkt
    dgram = from_peer(lab, build(inner), proto=0x0800 if version == 4 else 0x86DD)
    dgram[IP].tos = outer
    want = DECAP[inner, outer]
    return bytes(dgram), None if want is None else bytes(build(want))


@pytest.mark.parametrize("version", [4, 6], ids=["ipv4", "ipv6"])
def test_inbound_decapsulation_table(lab, receiver, version):
    """Every outer field over every inner one: a gets the inner packet with
    the field RFC 6040 gives (a valid IPv4 checksum, so byte for byte the
    packet built with that field), or nothing where CE meets Not-ECT."""
    daemon, cap, out = receiver
    expected = []
    for n, (inner, outer) in enumerate(DECAP, start=1):
        dgram, want = craft(lab, version, inner, outer, n)
        out.sendto(dgram, (lab.a.under, 0))
        if want is not None:
            expected.append(want)
    marker = bytes(inner4(lab, 999))
    out.sendto(bytes(from_peer(lab, marker)), (lab.a.under, 0))
    got = [d for d, addr in receive(cap, lambda d, addr: d == marker) if addr[2] != PACKET_OUTGOING]
    assert got == expected
    assert daemon.alive()
    assert (daemon.out(), daemon.err()) == ("", "")


NBYTES = 4 << 20
# Well below what the tunnel carries, so that it loses nothing itself and
# every retransmission is the queue's doing.
PACE = 100_000_000 // 8


def congest(lab, queue):
    """Puts the queue on b's underlay input."""
    lab.b.run("nft", "-f", "-", input=underlay.ruleset(queue, lab.b.veth, lab.six))


def congested(lab):
    """How many datagrams the queue has marked and how many it dropped."""
    return underlay.counted(lab.b.run("nft", "list", "table", *underlay.table()).stdout)


def transfer(lab, queue):
    """A TCP transfer from a to b, ECN on at both ends, through the
    congested queue; gives the marks and drops, a's retransmitted segments
    and segments delivered with an echoed CE, and the segments b had to
    hold out of order behind a hole, which only a lost segment makes.
    (A's retransmissions also count its loss probes, which a stall of the
    machine sets off without any loss.)"""
    congest(lab, queue)
    retrans = snmp(lab.a, "Tcp", "RetransSegs")
    echoed = snmp(lab.a, "TcpExt", "TCPDeliveredCE", "netstat")
    held = snmp(lab.b, "TcpExt", "TCPOFOQueue", "netstat")
    sent, got, n = lab.bulk(lab.a, lab.b, NBYTES, pace=PACE)
    assert (got, n) == (sent, NBYTES)
    return (*congested(lab), snmp(lab.a, "Tcp", "RetransSegs") - retrans,
            snmp(lab.a, "TcpExt", "TCPDeliveredCE", "netstat") - echoed,
            snmp(lab.b, "TcpExt", "TCPOFOQueue", "netstat") - held)


@pytest.mark.parametrize("lab", [4, 6], indirect=True, ids=["ipv4-underlay", "ipv6-underlay"])
def test_tcp_over_a_congested_underlay(lab):
    """Over either underlay, through a queue that marks, the sender sees the marks echoed and
    loses almost nothing: the receiver finds hardly a hole; through the
    same queue dropping instead, the sender retransmits what was dropped,
    the receiver finds the holes, and no mark is seen."""
    da, db = lab.tunnel()
    for h in (lab.a, lab.b):
        h.run("sysctl", "-qw", "net.ipv4.tcp_ecn=1")
    marked, dropped, _, echoed, holes = transfer(lab, "marking")
    assert marked > 0 and dropped == 0
    assert echoed > 0
    lost, resent, seen, dropped_holes = transfer(lab, "dropping")[1:]
    assert lost > 0 and seen == 0
    assert resent >= lost
    # a tail segment lost leaves no hole; any other does
    assert dropped_holes >= lost - 1, (dropped_holes, lost)
    assert holes * 4 <= dropped_holes, (holes, dropped_holes)
    for d in (da, db):
        assert d.alive()
        assert (d.out(), d.err()) == ("", "")
