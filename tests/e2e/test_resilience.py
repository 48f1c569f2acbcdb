"""The daemon under bad input and faults: a flood of malformed GRE, the peer
going away and coming back, its own interface going down and up, and a long
transfer.  After each, the daemons must still run, sit idle once the traffic
stops, and have said next to nothing."""

import subprocess
import time

import pytest

from conftest import PY, TUN, wait_for

# An idle daemon sleeps in select; a spinning one burns the whole second.
QUIET_TICKS = 3
# A daemon may say a thing or two; one line per packet is a flood.
MAX_LINES = 3
# Memory may not grow with the traffic carried; two pages of slack.  The
# daemon's own memory, not the pages of its code, which a path first taken
# late in a transfer (an error's, say) faults in,
# more of them in a sanitized build.
RSS_SLACK_KB = 8


def assert_calm(*daemons):
    """Each daemon runs, spends (almost) no CPU over a quiet second and has
    written at most a few lines.  Its stdout is a file and so block-buffered:
    a line per packet shows there only past a buffer's worth, which is why
    the floods below send thousands of each kind."""
    time.sleep(0.5)  # what is still queued drains first
    before = [d.cputicks() for d in daemons]
    time.sleep(1)
    for d, ticks in zip(daemons, before):
        assert d.alive(), (d.pid, d.out(), d.err())
        spent = d.cputicks() - ticks
        assert spent <= QUIET_TICKS, f"daemon {d.pid} used {spent} ticks while idle"
        lines = (d.out() + d.err()).splitlines()
        assert len(lines) <= MAX_LINES, lines[:10]


def pinging(host, dst, count):
    """Starts a background ping that keeps the tunnel busy."""
    return host.popen("ping", "-n", "-q", "-i", "0.2", "-W", "1", "-c", count, dst,
                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


# Sends bounded numbers of malformed and hostile protocol-47 datagrams to one
# address, from two sources (the first is the peer), paced over a few
# seconds.  Every datagram gets an outer header of random length (NOP
# options), so the parser sees every header size the kernel lets through.
# ICMP errors about the tunnel's own packets come along: a socket that took
# them in would fail its next receive.  Prints how many it sent.
FLOODER = r"""
import random, socket, struct, sys, time
dst, sources, count, seconds = sys.argv[1], sys.argv[2].split(","), int(sys.argv[3]), float(sys.argv[4])
rng = random.Random(47)
IP_MTU_DISCOVER, IP_PMTUDISC_DONT = 10, 0  # from <linux/in.h>; Python lacks them

def gre(flags, ptype, body):
    return 47, struct.pack("!HH", flags, ptype) + body

kinds = {
    "random": lambda: (47, rng.randbytes(rng.randrange(1500))),
    "truncated": lambda: (47, rng.randbytes(rng.randrange(4))),
    "flags or version": lambda: gre(rng.randrange(1, 1 << 16), 0x0800, rng.randbytes(rng.randrange(200))),
    "protocol type": lambda: gre(0, rng.choice([0, 0x0806, 0x6558, 0x88BE, rng.randrange(1 << 16)]),
                                 rng.randbytes(rng.randrange(200))),
    "random inner": lambda: gre(0, rng.choice([0x0800, 0x86DD]), rng.randbytes(rng.randrange(1400))),
    "oversized": lambda: gre(0, 0x0800, rng.randbytes(rng.randrange(4093, 9000))),
    "icmp error": lambda: (1, unreachable()),
}

def header(src, to, ihl, proto):
    return struct.pack("!BBHHHBBH4s4s", 0x40 | ihl, 0, 0, 0, 0, 64, proto, 0,
                       socket.inet_aton(src), socket.inet_aton(to)) + b"\x01" * (4 * ihl - 20)

def checksum(b):
    s = sum(struct.unpack(f"!{len(b) // 2}H", b))
    s = (s & 0xFFFF) + (s >> 16)
    return ~((s & 0xFFFF) + (s >> 16)) & 0xFFFF

def unreachable():
    # what a router or the peer would send back about our own GRE packet
    quoted = header(dst, sources[0], 5, 47) + gre(0, 0x0800, rng.randbytes(4))[1]
    msg = struct.pack("!BBHI", 3, rng.choice([0, 1, 2, 3, 4, 13]), 0, 0) + quoted
    return msg[:2] + struct.pack("!H", checksum(msg)) + msg[4:]

crafted = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
# datagrams past the link MTU go through the kernel, which fragments them
plain = {}
for src in sources:
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, 47)
    s.bind((src, 0))
    s.setsockopt(socket.IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DONT)
    plain[src] = s

names = list(kinds)
start = time.monotonic()
sent = 0
for i in range(count):
    if i % 50 == 0:
        ahead = start + i * seconds / count - time.monotonic()
        if ahead > 0:
            time.sleep(ahead)
        elif -ahead > seconds:
            break
    src = sources[i % len(sources)]
    proto, body = kinds[names[i // len(sources) % len(names)]]()
    ihl = rng.randrange(5, 16)
    if 4 * ihl + len(body) <= 1500:
        crafted.sendto(header(src, dst, ihl, proto) + body, (dst, 0))
    else:
        plain[src].sendto(body, (dst, 0))
    sent += 1
print(sent)
"""

FLOOD_COUNT = 24000
FLOOD_SECONDS = 3
PINGS = 15
# Seconds the pings during the flood have to come back: a loaded machine, or
# a build with AddressSanitizer, may answer late, but the tunnel must keep
# carrying traffic.
FLOOD_PING_DEADLINE = 20


def rx_packets(host, dev):
    return int(host.run("cat", f"/sys/class/net/{dev}/statistics/rx_packets").stdout)


def test_flood_of_bad_datagrams(lab):
    da, db = lab.tunnel()
    a, b = lab.a, lab.b
    assert wait_for(lambda: lab.ping(a, b.inner, 1) == 1, timeout=10)
    rx = rx_packets(a, a.veth)
    flood = b.popen(PY, "-c", FLOODER, a.under, f"{b.under},{lab.other}", FLOOD_COUNT, FLOOD_SECONDS,
                    stdout=subprocess.PIPE, text=True)
    lab.procs.append(flood)
    answered = lab.ping(a, b.inner, PINGS, deadline=FLOOD_PING_DEADLINE)
    out, _ = flood.communicate(timeout=60)
    assert flood.returncode == 0
    sent = int(out)
    # the flood really reached a (fragments count one each)
    assert sent > 0
    assert rx_packets(a, a.veth) - rx >= sent
    assert 2 * answered >= PINGS, f"{answered} of {PINGS} pings answered during the flood"
    assert lab.ping(a, b.inner, 3) == 3
    assert_calm(da, db)


def link_down(lab, db):
    lab.b.run("ip", "link", "set", lab.b.veth, "down")


def link_up(lab, db):
    lab.b.run("ip", "link", "set", lab.b.veth, "up")
    return db


def link_delete(lab, db):
    lab.b.run("ip", "link", "del", lab.b.veth)


def relink(lab, db):
    """The veth pair and its addresses as the lab first made them."""
    subprocess.run(["ip", "link", "add", lab.a.veth, "netns", lab.a.ns, "type", "veth",
                    "peer", "name", lab.b.veth, "netns", lab.b.ns], check=True)
    for h, addrs in ((lab.a, [lab.a.under]), (lab.b, [lab.b.under, lab.other])):
        for addr in addrs:
            h.run("ip", "addr", "add", f"{addr}/24", "dev", h.veth)
        h.run("ip", "link", "set", h.veth, "up")
    return db


def kill(lab, db):
    db.stop()


def restart(lab, db):
    _, new = lab.start(lab.b)
    assert new, lab.b.ns
    return new


def namespace_delete(lab, db):
    db.stop()
    subprocess.run(["ip", "netns", "del", lab.b.ns], check=True)


def namespace_rebuild(lab, db):
    # The kernel takes the old namespace down, and a's end of the veth pair
    # with it, some time after the command returns.
    assert wait_for(lambda: lab.a.run("ip", "link", "show", lab.a.veth, check=False).returncode != 0,
                    timeout=30), f"{lab.a.veth} outlived {lab.b.ns}"
    subprocess.run(["ip", "netns", "add", lab.b.ns], check=True)
    lab.b.run("ip", "link", "set", "lo", "up")
    relink(lab, db)
    return restart(lab, db)


# How b's side goes away and how it comes back; coming back gives b's daemon.
OUTAGES = {
    "link down": (link_down, link_up),
    "link deleted": (link_delete, relink),
    "daemon killed": (kill, restart),
    "namespace deleted": (namespace_delete, namespace_rebuild),
}


@pytest.mark.parametrize("outage", OUTAGES)
def test_peer_goes_away_and_comes_back(lab, outage):
    """a is neither restarted nor touched; only b's side fails and returns."""
    leave, come_back = OUTAGES[outage]
    da, db = lab.tunnel()
    a, b = lab.a, lab.b
    assert wait_for(lambda: lab.ping(a, b.inner, 1) == 1, timeout=10)
    traffic = pinging(a, b.inner, 15)
    lab.procs.append(traffic)
    time.sleep(0.5)
    leave(lab, db)
    time.sleep(1.5)  # a keeps sending into the void
    db = come_back(lab, db)
    assert wait_for(lambda: lab.ping(a, b.inner, 1) == 1, timeout=15), outage
    traffic.wait(timeout=30)
    assert lab.ping(a, b.inner, 3) == 3
    assert_calm(da, db)


def test_tun_down_and_up(lab):
    da, db = lab.tunnel()
    a, b = lab.a, lab.b
    assert wait_for(lambda: lab.ping(a, b.inner, 1) == 1, timeout=10)
    # b keeps sending to a's interface while it is down
    traffic = pinging(b, a.inner, 15)
    lab.procs.append(traffic)
    time.sleep(0.5)
    a.run("ip", "link", "set", TUN, "down")
    time.sleep(1.5)
    a.run("ip", "link", "set", TUN, "up")
    if a.inner not in a.run("ip", "-4", "addr", "show", "dev", TUN).stdout:
        a.run("ip", "addr", "add", f"{a.inner}/24", "dev", TUN)
    assert wait_for(lambda: lab.ping(a, b.inner, 1) == 1, timeout=15)
    traffic.wait(timeout=30)
    assert lab.ping(b, a.inner, 3) == 3
    assert_calm(da, db)


def test_bulk_transfer_is_exact_and_memory_stays_flat(lab):
    da, db = lab.tunnel()
    a, b = lab.a, lab.b
    assert wait_for(lambda: lab.ping(a, b.inner, 1) == 1, timeout=10)
    mb = 1 << 20
    sent, got, n = lab.bulk(a, b, mb, port=5101)
    assert (got, n) == (sent, mb)
    early = {d.pid: d.anon_kib() for d in (da, db)}
    total = 100 * mb
    sent, got, n = lab.bulk(a, b, total, port=5102)
    assert n == total
    assert got == sent
    late = {d.pid: d.anon_kib() for d in (da, db)}
    for pid in early:
        assert late[pid] - early[pid] <= RSS_SLACK_KB, (pid, early[pid], late[pid])
    assert_calm(da, db)
