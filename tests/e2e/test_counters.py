"""The counters gre tells on SIGUSR1, in one line on standard error, and as
its relay ends: a known mix of datagrams from scapy in b, packets routed
into a's interface and sends that fail, each counter checked for its exact
value against what was sent and what the kernel counted itself."""

import contextlib
import os
import re
import signal
import socket
import threading

import pytest
from scapy.all import GRE, IP, TCP, UDP, Ether, IPv6, Raw

from conftest import BIGMTU, TUN, wait_for

TAP = "gtap"
PORT = 4754
LINE = re.compile(r"^rx_packets=.*$", re.M)
NAMES = ["rx_packets", "rx_bytes", "tx_packets", "tx_bytes", "rx_trains", "rx_train_segments",
         "rx_length_errors", "rx_refused", "rx_frame_errors", "rx_train_drops", "rx_dropped",
         "rx_over_errors", "tx_carrier_errors", "tx_dropped", "tx_msgsize_errors", "tx_errors",
         "keepalives_sent", "keepalive_answers", "peer_keepalives", "carrier_changes", "peer_moves",
         "peer_idle", "carrier", "peer"]
FAR = "198.19.0.99"  # an inner address behind a's interface that a's kernel drops, forwarding off
GOOD_LEN = 100       # an inner packet's bytes
NBYTES = 32 << 20  # the transfer under the signals
UNDERLAYS = dict(argvalues=[4, 6], indirect=True, ids=["ipv4", "ipv6"])


def lines(daemon):
    return LINE.findall(daemon.err())


def parse(line):
    pairs = [p.split("=", 1) for p in line.split(" ")]
    assert [k for k, _ in pairs][:len(NAMES)] == NAMES, line
    return {k: v if k in ("peer",) else int(v) for k, v in pairs}


def ask(daemon):
    """The counters a says on SIGUSR1, once its line is there."""
    n = len(lines(daemon))
    os.kill(daemon.pid, signal.SIGUSR1)
    assert wait_for(lambda: len(lines(daemon)) > n, timeout=10), daemon.err()
    return parse(lines(daemon)[n])


def counts(peer, **nonzero):
    """Every count zero but those given, the carrier on, the peer's address,
    and no time since the peer was heard from: that takes -k."""
    want = {k: 0 for k in NAMES}
    want.update({"carrier": 1, "peer": peer, "peer_idle": -1, **nonzero})
    return want


def alone(lab, *options, dev=TUN, remote=None):
    """a's gre, with scapy its peer in b: IPv6 off on its interface, so that
    a's kernel sends nothing of its own through it, and an IPv4 address on
    it for packets routed in."""
    remote = remote or lab.b.under
    started, daemon = lab.start(lab.a, *options, dev, remote, lab.a.under, up=False)
    assert started.returncode == 0 and daemon, started.stderr
    lab.a.run("sysctl", "-qw", f"net.ipv6.conf.{dev}.disable_ipv6=1")
    lab.a.run("ip", "addr", "add", f"{lab.a.inner}/24", "dev", dev)
    if dev == TUN:  # so that a packet filling a datagram gets to the daemon
        lab.a.run("ip", "link", "set", dev, "mtu", BIGMTU)
    lab.a.run("ip", "link", "set", dev, "up")
    return daemon


@contextlib.contextmanager
def peer(lab, udp=False, port=PORT, src=None):
    """b's socket that plays the peer, raw GRE or UDP from port, and a
    function that sends a's daemon a datagram of GRE and what follows."""
    family = socket.AF_INET6 if lab.six else socket.AF_INET
    kind = (socket.SOCK_DGRAM, socket.IPPROTO_UDP) if udp else (socket.SOCK_RAW, socket.IPPROTO_GRE)
    with lab.b.socket(family, *kind) as s:
        s.bind((src or lab.b.under, port if udp else 0))

        def send(pkt):
            s.sendto(bytes(pkt), (lab.a.under, PORT if udp else 0))
        yield s, send


def good(lab, n):
    """A GRE datagram's part of GOOD_LEN inner bytes, which a writes."""
    head = IP(src=lab.b.inner, dst=FAR, id=n) / UDP(sport=n, dport=9)
    return GRE(proto=0x0800) / head / Raw(bytes(GOOD_LEN - len(head)))


def frame(n):
    """An Ethernet frame for another host, which a's kernel drops."""
    head = Ether(src="02:00:00:00:00:02", dst="02:00:00:00:00:99") / IP(src="198.19.0.2", dst=FAR, id=n)
    return GRE(proto=0x6558) / head / Raw(bytes(GOOD_LEN - len(head)))


def router_keepalive(lab):
    """A keepalive as a router sends it, whose inner packet goes back to b:
    a answers it."""
    if lab.six:
        return GRE(proto=0x86DD) / IPv6(src=lab.a.under, dst=lab.b.under, nh=47) / GRE(proto=0x86DD)
    return GRE(proto=0x0800) / IP(src=lab.a.under, dst=lab.b.under, proto=47) / GRE(proto=0)


def written(lab, dev):
    return int(lab.a.run("cat", f"/sys/class/net/{dev}/statistics/rx_packets").stdout)


def route_in(lab, n, size=GOOD_LEN):
    """Routes n UDP packets of size bytes into a's interface, to b's inner address."""
    with lab.a.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        for _ in range(n):
            s.sendto(bytes(size - 28), (lab.b.inner, 9))


def heard(sock, n):
    """Waits for n datagrams from a at b's socket."""
    sock.settimeout(10)
    for _ in range(n):
        sock.recv(1 << 17)


# name, a's options, its device, what b sends (lab -> list of GRE parts),
# packets routed into a's interface, what b hears back, the counts
MIXES = [
    ("ip", (), TUN, lambda lab: [good(lab, n) for n in range(5)] + [router_keepalive(lab)] * 2 + [GRE()],
     3, 3 + 2, dict(rx_packets=5, rx_bytes=5 * GOOD_LEN, tx_packets=3, tx_bytes=3 * GOOD_LEN,
                    peer_keepalives=2, keepalive_answers=1)),
    # the filter lets an IP packet as short as a keepalive into a tunnel of
    # frames, for the inbound test to refuse
    ("ethernet-refused", ("-e",), TAP,
     lambda lab: [frame(n) for n in range(4)] + [GRE(proto=0x0800) / IP(src="198.19.0.2", dst=FAR) / Raw(bytes(8))] * 3,
     0, 0, dict(rx_packets=4, rx_bytes=4 * GOOD_LEN, rx_refused=3)),
    # a keyed tunnel; the key is the filter's to check, the count stays
    ("keyed", ("-K", "7"), TUN, lambda lab: [GRE(key_present=1, key=7) / good(lab, n).payload for n in range(3)],
     2, 2, dict(rx_packets=3, rx_bytes=3 * GOOD_LEN, tx_packets=2, tx_bytes=2 * GOOD_LEN)),
]


@pytest.mark.parametrize("lab", **UNDERLAYS)
@pytest.mark.parametrize("options, dev, make, routed, back, want", [m[1:] for m in MIXES], ids=[m[0] for m in MIXES])
def test_mix_counted(lab, options, dev, make, routed, back, want):
    daemon = alone(lab, *options, dev=dev)
    with peer(lab) as (sock, send):
        sent = make(lab)
        for pkt in sent:
            send(pkt)
        assert wait_for(lambda: written(lab, dev) == want["rx_packets"], timeout=10)
        route_in(lab, routed)
        heard(sock, back)
        # the refused ones came before the last one written: all taken
        assert ask(daemon) == counts(lab.b.under, **want)
    assert daemon.alive()


def train(lab, proto, payload):
    """A GRE datagram's part that holds what the kernel's GRO leaves of a
    train of payload bytes of TCP or UDP (proto 6 or 17): one packet whose
    transport checksum is the pseudo-header's sum, not its complement."""
    l4 = (TCP(sport=5001, dport=5002, flags="A", seq=1) if proto == 6 else UDP(sport=5001, dport=5002))
    pkt = IP(src=lab.b.inner, dst=FAR, flags="DF") / l4 / Raw(bytes(range(256)) * (payload // 256) +
                                                              bytes(payload % 256))
    raw = bytearray(bytes(pkt))
    seglen = len(raw) - 20
    words = [int.from_bytes(raw[i:i + 2], "big") for i in range(12, 20, 2)]
    total = sum(words) + proto + seglen
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    at = 20 + (16 if proto == 6 else 6)
    raw[at:at + 2] = total.to_bytes(2, "big")
    return GRE(proto=0x0800) / Raw(bytes(raw))


CUT_MTU = "1476"  # a's interface's, which cuts a train: 1424 bytes of TCP payload a segment
# name, the outer ECN field, a's interface down, what b sends (lab -> GRE
# part), the counts but for the keepalive that closes each case
TAKEN = [
    ("tcp-train-cut-to-the-mtu", 0, False, lambda lab: train(lab, 6, 4000),
     dict(rx_packets=1, rx_bytes=4040, rx_trains=1, rx_train_segments=3)),
    ("tcp-train-within-the-mtu", 0, False, lambda lab: train(lab, 6, 1000),
     dict(rx_packets=1, rx_bytes=1040, rx_trains=1, rx_train_segments=1)),
    ("udp-train", 0, False, lambda lab: train(lab, 17, 1000), dict(rx_train_drops=1)),
    ("congestion-on-a-not-ect-packet", 3, False, lambda lab: good(lab, 1), dict(rx_frame_errors=1)),
    ("interface-down", 0, True, lambda lab: good(lab, 1), dict(rx_dropped=1)),
]


@pytest.mark.parametrize("lab", **UNDERLAYS)
@pytest.mark.parametrize("ecn, down, make, want", [t[1:] for t in TAKEN], ids=[t[0] for t in TAKEN])
def test_datagram_taken_and_counted(lab, ecn, down, make, want):
    """One datagram from the peer, written whole, as a train or not at all
    for its reason; a keepalive after it, answered, shows it was taken."""
    daemon = alone(lab)
    lab.a.run("ip", "link", "set", TUN, "mtu", CUT_MTU, *(("down",) if down else ()))
    with peer(lab) as (sock, send):
        if ecn:
            sock.setsockopt(*((socket.IPPROTO_IPV6, socket.IPV6_TCLASS) if lab.six else
                              (socket.IPPROTO_IP, socket.IP_TOS)), ecn)
        send(make(lab))
        sock.setsockopt(*((socket.IPPROTO_IPV6, socket.IPV6_TCLASS) if lab.six else
                          (socket.IPPROTO_IP, socket.IP_TOS)), 0)
        send(router_keepalive(lab))
        heard(sock, 1)
        assert ask(daemon) == counts(lab.b.under, peer_keepalives=1, **want)
    assert written(lab, TUN) == want.get("rx_packets", 0)


@pytest.mark.parametrize("lab", **UNDERLAYS)
def test_full_queue_counted_as_the_kernel_counts_it(lab):
    """Datagrams that a stopped daemon's full socket queue dropped: the
    kernel's own count of them, and every other one written."""
    daemon = alone(lab)
    table = "/proc/net/raw6" if lab.six else "/proc/net/raw"
    socket_row = lambda: next(line.split() for line in lab.a.run("cat", table).stdout.splitlines()[1:]
                              if line.split()[1].endswith(":002F"))
    with peer(lab) as (sock, send):
        os.kill(daemon.pid, signal.SIGSTOP)
        try:
            assert wait_for(lambda: daemon.status()["State"].startswith("T"), timeout=10)
            pkt = bytes(good(lab, 1))
            # until the queue, of whatever size the daemon made it, drops
            for _ in range(200):
                for _ in range(1000):
                    send(pkt)
                if int(socket_row()[-1]) > 0:
                    break
        finally:
            os.kill(daemon.pid, signal.SIGCONT)
        # the queue empty, every datagram queued is read; then one that a
        # answers, taken after them all
        assert wait_for(lambda: socket_row()[4].split(":")[1] == "00000000", timeout=30)
        send(router_keepalive(lab))
        heard(sock, 1)
        got = ask(daemon)
    dropped, rx = int(socket_row()[-1]), written(lab, TUN)
    assert dropped > 0
    assert got == counts(lab.b.under, rx_packets=rx, rx_bytes=rx * GOOD_LEN, rx_over_errors=dropped,
                         peer_keepalives=1)


# name, a's peer, what a's route to it is, the count of its failed sends
UNREACHABLE = [
    ("no-route", {4: "198.18.7.7", 6: "2001:db8:77::7"}, None, "tx_carrier_errors"),
    ("unreachable-route", {4: "198.18.7.7", 6: "2001:db8:77::7"}, "unreachable", "tx_carrier_errors"),
    ("prohibited-route", {4: "198.18.7.7", 6: "2001:db8:77::7"}, "prohibit", "tx_errors"),
]


@pytest.mark.parametrize("lab", **UNDERLAYS)
@pytest.mark.parametrize("where, route, name", [u[1:] for u in UNREACHABLE], ids=[u[0] for u in UNREACHABLE])
def test_failed_sends_by_reason(lab, where, route, name):
    remote = where[6 if lab.six else 4]
    if route:
        lab.a.run("ip", "-6" if lab.six else "-4", "route", "add", route, remote)
    daemon = alone(lab, remote=remote)
    route_in(lab, 3)
    assert wait_for(lambda: ask(daemon)[name] == 3, timeout=10)
    assert ask(daemon) == counts(remote, **{name: 3})


def test_datagram_too_long_to_send(lab):
    """A packet that fills an IPv4 datagram but for one byte more than the
    GRE header leaves room for: the kernel refuses the send."""
    daemon = alone(lab)
    with peer(lab) as (sock, _):
        route_in(lab, 1, 65535 - 24 + 1)
        route_in(lab, 1)
        heard(sock, 1)
    assert ask(daemon) == counts(lab.b.under, tx_packets=1, tx_bytes=GOOD_LEN, tx_msgsize_errors=1)


@pytest.mark.parametrize("lab", **UNDERLAYS)
def test_keepalive_sent_and_answered(lab):
    """-k with an interval that sends one keepalive in the test's time: the
    first, at once; the peer's answer is taken, and it was heard from
    within the interval."""
    with peer(lab) as (sock, send):
        daemon = alone(lab, "-k", "32767")
        heard(sock, 1)
        assert ask(daemon) == counts(lab.b.under, keepalives_sent=1)
        send(GRE())
        assert wait_for(lambda: ask(daemon)["keepalive_answers"] == 1, timeout=10)
        assert ask(daemon) == counts(lab.b.under, keepalives_sent=1, keepalive_answers=1, peer_idle=0)


def test_idle_in_keepalive_intervals(lab):
    """The time since the peer was heard from grows by the interval with
    each keepalive sent while it is silent."""
    with peer(lab) as (sock, send):
        daemon = alone(lab, "-k", "1,255")
        send(GRE())
        assert wait_for(lambda: ask(daemon)["keepalive_answers"] == 1, timeout=10)
        first = ask(daemon)
        assert wait_for(lambda: ask(daemon)["keepalives_sent"] >= first["keepalives_sent"] + 2, timeout=20)
        last = ask(daemon)
    assert last["peer_idle"] - first["peer_idle"] == last["keepalives_sent"] - first["keepalives_sent"]


def test_carrier_off_and_on(lab):
    with peer(lab) as (_, send):
        daemon = alone(lab, "-k", "1,1")
        assert wait_for(lambda: "carrier off" in daemon.err(), timeout=20)
        got = ask(daemon)
        assert (got["carrier"], got["carrier_changes"], got["keepalive_answers"]) == (0, 1, 0)
        assert got["keepalives_sent"] >= 2
        send(GRE())
        assert wait_for(lambda: "carrier on" in daemon.err(), timeout=10)
        got = ask(daemon)
        assert (got["carrier"], got["carrier_changes"], got["keepalive_answers"]) == (1, 2, 1)


@pytest.mark.parametrize("lab", **UNDERLAYS)
def test_udp_peer_followed_and_strangers(lab):
    """-u -r: the peer where its datagrams came from and how often it moved;
    a stranger's datagrams are the socket filter's, which a UDP socket
    counts among its drops."""
    daemon = alone(lab, "-u", "-r")
    for n, port in enumerate((5555, 5556), 1):
        with peer(lab, udp=True, port=port) as (_, send):
            send(good(lab, n))
            assert wait_for(lambda: written(lab, TUN) == n, timeout=10)
    with peer(lab, udp=True, port=5557, src=lab.other) as (_, send):
        for n in range(2):
            send(good(lab, n))
    with peer(lab, udp=True, port=5556) as (_, send):
        send(good(lab, 3))
        assert wait_for(lambda: written(lab, TUN) == 3, timeout=10)
    got = ask(daemon)
    assert got == {**counts(lab.b.under, rx_packets=3, rx_bytes=3 * GOOD_LEN, peer_moves=2, rx_over_errors=2),
                   "peer_port": 5556}


def test_a_thousand_signals_during_a_transfer(lab):
    """SIGUSR1 over and over while TCP crosses, paced to take seconds, from
    its first MiB on: nothing lost, a line for each signal taken (signals
    that arrive together are one), and the relay goes on."""
    da, db = lab.tunnel()
    done = threading.Event()

    def under_way():
        return int(lab.a.run("cat", f"/sys/class/net/{TUN}/statistics/tx_bytes").stdout) > 1 << 20

    def signals():
        if wait_for(lambda: under_way() or done.is_set(), timeout=120):
            for _ in range(1000):
                os.kill(da.pid, signal.SIGUSR1)

    t = threading.Thread(target=signals)
    t.start()
    try:
        sent, got, n = lab.bulk(lab.a, lab.b, NBYTES, pace=NBYTES // 4)
    finally:
        done.set()
        t.join()
    assert (got, n) == (sent, NBYTES)
    assert da.alive()
    final = ask(da)
    assert final["tx_bytes"] > NBYTES and final["rx_packets"] > 0
    assert 1 <= len(lines(da)) <= 1001
    assert da.err().count("\n") == len(lines(da))
