#!/usr/bin/env python3
"""Measures what carrying ECN across the tunnel costs, and what it brings.

cpu: 64-byte UDP packets from a to b at 50,000 a second, sent Not-ECT, ECT(0),
or alternating between the two packet by packet (the worst case: the
sending daemon changes its socket's outer field for every packet).  Figures:
CPU time per packet of the sending and of the receiving daemon, taken from
/proc/<pid>/schedstat in nanoseconds, since a 1.03 target is finer than the
scheduler tick; as a ratio to Not-ECT traffic, and to the build before
(--gre-before) in the same round.

marking: TCP from a to b, ECN on at both ends, through a queue on b's
underlay input that marks every 50th ECN-capable GRE datagram CE and drops
every 50th other one (tests/e2e/underlay.py), with this build and with the
one before, which sends every outer header Not-ECT: retransmitted segments
as a share of the segments, and the share the queue marked and dropped; at
full speed, where the tunnel's own socket loses segments too, and paced to
100 Mbit/s, where it does not.

Exits non-zero only when something is broken, never on a figure.
"""
import argparse
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lab import Broken, Lab, folders, machine, scenario  # noqa: E402
from measures import SMALL, FIXED_PPS, cpu_ns, dev_stats, rounds, tcp  # noqa: E402
from proc import snmp_counter  # noqa: E402  (on the path once lab is imported)
from report import medians, table, targets, write  # noqa: E402
from tunnels import Gre, GRE_B  # noqa: E402
import underlay  # noqa: E402

NOT_ECT, ECT0 = 0, 2
SINK_PORT = 9    # where the packets go in b: a socket that never reads them
BURSTS = 1000    # paced bursts a second, sleeps between them
PACE = "100M"    # the paced TCP transfer's rate, bits a second
NAMES = ["gre", "before"]
# The inner packets' TOS bytes, taken in turn packet by packet.
TRAFFIC = (("notect", (NOT_ECT,)), ("ect0", (ECT0,)), ("mixed", (ECT0, NOT_ECT)))

TARGETS = (
    ("CPU per packet, sender, ECT(0) <= 1.03x Not-ECT", "cpu_tx_ect0_vs_notect", "gre", "<=", 1.03),
    ("CPU per packet, receiver, ECT(0) <= 1.03x Not-ECT", "cpu_rx_ect0_vs_notect", "gre", "<=", 1.03),
    ("CPU per packet, sender, ECT(0) <= 1.03x the build before", "cpu_tx_ect0_us", "gre/before", "<=", 1.03),
    ("CPU per packet, receiver, ECT(0) <= 1.03x the build before", "cpu_rx_ect0_us", "gre/before", "<=", 1.03),
)

METRICS = (
    ("cpu_tx_notect_us", "CPU/packet sender, Not-ECT, us", True),
    ("cpu_tx_ect0_us", "CPU/packet sender, ECT(0), us", True),
    ("cpu_tx_mixed_us", "CPU/packet sender, alternating, us", True),
    ("cpu_rx_notect_us", "CPU/packet receiver, Not-ECT, us", True),
    ("cpu_rx_ect0_us", "CPU/packet receiver, ECT(0), us", True),
    ("cpu_rx_mixed_us", "CPU/packet receiver, alternating, us", True),
    ("cpu_tx_ect0_vs_notect", "sender, ECT(0) / Not-ECT", False),
    ("cpu_rx_ect0_vs_notect", "receiver, ECT(0) / Not-ECT", False),
    ("cpu_tx_mixed_vs_notect", "sender, alternating / Not-ECT", False),
    ("cpu_rx_mixed_vs_notect", "receiver, alternating / Not-ECT", False),
    ("loss_ect0_pct", "64 B UDP ECT(0) at 50k/s: loss, %", False),
    ("loss_mixed_pct", "64 B UDP alternating at 50k/s: loss, %", False),
    ("tcp_full_retrans_pct", "marking queue, TCP full speed: retransmits, %", False),
    ("tcp_full_marked_pct", "marking queue, TCP full speed: marked, %", False),
    ("tcp_full_dropped_pct", "marking queue, TCP full speed: dropped, %", False),
    ("tcp_full_mbps", "marking queue, TCP full speed: Mbit/s", True),
    ("tcp_paced_retrans_pct", "marking queue, TCP at 100 Mbit/s: retransmits, %", False),
    ("tcp_paced_marked_pct", "marking queue, TCP at 100 Mbit/s: marked, %", False),
    ("tcp_paced_dropped_pct", "marking queue, TCP at 100 Mbit/s: dropped, %", False),
)

NOTES = (
    "notes: before is the build of the commit before, which sends every outer header Not-ECT",
    "  and ignores the outer field it receives.  Shares of TCP segments are of the sender's",
    "  segments; the queue marks or drops every 50th GRE datagram it sees.",
)

# Sends pps packets of size bytes a second for secs seconds to dst's port,
# in bursts of one sendmmsg call each, sleeping to each burst's start; each
# message carries its TOS byte as ancillary data, taken in turn from the
# comma-separated list.  Prints how many it sent.
SENDER = r"""
import ctypes, random, socket, sys, time
dst, port, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
pps, secs, bursts = int(sys.argv[4]), float(sys.argv[5]), int(sys.argv[6])
pattern = [int(t) for t in sys.argv[7].split(",")]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.connect((dst, port))

class iovec(ctypes.Structure):
    _fields_ = [("base", ctypes.c_void_p), ("len", ctypes.c_size_t)]

class cmsg(ctypes.Structure):
    _fields_ = [("len", ctypes.c_size_t), ("level", ctypes.c_int), ("type", ctypes.c_int),
                ("tos", ctypes.c_int)]

class mmsghdr(ctypes.Structure):
    _fields_ = [("name", ctypes.c_void_p), ("namelen", ctypes.c_uint32), ("iov", ctypes.POINTER(iovec)),
                ("iovlen", ctypes.c_size_t), ("control", ctypes.c_void_p), ("controllen", ctypes.c_size_t),
                ("flags", ctypes.c_int), ("len", ctypes.c_uint)]

libc = ctypes.CDLL(None, use_errno=True)
data = ctypes.create_string_buffer(size)
iov = iovec(ctypes.cast(data, ctypes.c_void_p), size)
tos = [cmsg(socket.CMSG_LEN(ctypes.sizeof(ctypes.c_int)), socket.IPPROTO_IP, socket.IP_TOS, t)
       for t in pattern]
# a whole number of patterns a burst, so that the pattern runs on across bursts
per = max(len(pattern), pps // bursts // len(pattern) * len(pattern))
msgs = (mmsghdr * per)()
for i, m in enumerate(msgs):
    c = tos[i % len(tos)]
    m.iov, m.iovlen = ctypes.pointer(iov), 1
    m.control, m.controllen = ctypes.addressof(c), ctypes.sizeof(c)
total = int(pps * secs)
start = time.monotonic()
sent = 0
while sent < total:
    n = libc.sendmmsg(s.fileno(), msgs, min(per, total - sent), 0)
    if n < 0:
        err = ctypes.get_errno()
        raise OSError(err, "sendmmsg")
    sent += n
    ahead = start + (sent + random.random() * per) / pps - time.monotonic()
    if ahead > 0:
        time.sleep(ahead)
print(sent)
"""

SINK = r"""
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.bind(("", int(__import__("sys").argv[1])))
print("bound", flush=True)
time.sleep(3600)
"""


def netcounter(pid, table, group, name):
    with open(f"/proc/{pid}/net/{table}") as f:
        return snmp_counter(f.read(), group, name)


def cpu(lab, cfg, secs, out):
    """CPU per packet of each daemon, for each kind of traffic."""
    for kind, pattern in TRAFFIC:
        before = [(cpu_ns(p), dev_stats(p, cfg.dev)) for p in cfg.pids]
        sent = int(lab.sh(lab.a, sys.executable, "-c", SENDER, GRE_B, str(SINK_PORT), str(SMALL),
                          str(FIXED_PPS), str(secs), str(BURSTS), ",".join(map(str, pattern)),
                          timeout=secs + 30))
        after = [(cpu_ns(p), dev_stats(p, cfg.dev)) for p in cfg.pids]
        for side, (b, a) in zip(("tx", "rx"), zip(before, after)):
            pkts = sum(a[1][k] - b[1][k] for k in ("rx", "tx"))
            out[f"cpu_{side}_{kind}_us"] = (a[0] - b[0]) / 1e3 / pkts if pkts else float("nan")
        delivered = after[1][1]["rx"] - before[1][1]["rx"]
        out[f"loss_{kind}_pct"] = (sent - delivered) / sent * 100
    for side in ("tx", "rx"):
        for kind in ("ect0", "mixed"):
            out[f"cpu_{side}_{kind}_vs_notect"] = out[f"cpu_{side}_{kind}_us"] / out[f"cpu_{side}_notect_us"]


def marking(lab, cfg, secs, out, logdir):
    """TCP through the marking queue at full speed and paced."""
    rules = os.path.join(logdir, "underlay.nft")
    with open(rules, "w") as f:
        f.write(underlay.ruleset("marking", lab.vb, lab.six))
    a = cfg.pids[0]
    for kind, opts in (("full", ()), ("paced", ("--fq-rate", PACE))):
        lab.sh(lab.b, "nft", "-f", rules)
        segs = netcounter(a, "snmp", "Tcp", "OutSegs")
        fig = tcp(lab, cfg, secs, *opts)
        segs = netcounter(a, "snmp", "Tcp", "OutSegs") - segs
        marked, dropped = underlay.counted(lab.sh(lab.b, "nft", "list", "table", *underlay.table()))
        out[f"tcp_{kind}_retrans_pct"] = fig["tcp_retrans_pct"]
        out[f"tcp_{kind}_mbps"] = fig["tcp_mbps"]
        out[f"tcp_{kind}_marked_pct"] = marked / segs * 100
        out[f"tcp_{kind}_dropped_pct"] = dropped / segs * 100
    lab.sh(lab.b, "nft", "delete", "table", *underlay.table())


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--gre", required=True, help="the gre binary to measure")
    ap.add_argument("--gre-before", required=True, help="the build of the commit before, for reference")
    ap.add_argument("--smoke", action="store_true", help="one short round, for CI")
    args = ap.parse_args()
    outdir, logdir = folders(args.smoke)
    count, secs = (1, 1) if args.smoke else (5, 5)

    def measure(lab, cfg, secs, _pings):
        out = {}
        cpu(lab, cfg, secs, out)
        marking(lab, cfg, secs, out, logdir)
        return out

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    with Lab() as lab:
        for ns in (lab.a, lab.b):
            lab.sh(ns, "sysctl", "-qw", "net.ipv4.tcp_ecn=1")
        # bound to no address, so that it outlives each tunnel's interface;
        # the lab stops it with everything else in b
        sink = subprocess.Popen(lab.inside(lab.b, sys.executable, "-c", SINK, str(SINK_PORT)),
                                stdout=subprocess.PIPE, text=True)
        if sink.stdout.readline().strip() != "bound":
            raise Broken("the sink in b did not bind")
        raw = rounds(lab, (
            (lambda: Gre(lab, logdir, args.gre, "gre"), measure),
            (lambda: Gre(lab, logdir, args.gre_before, "before"), measure),
        ), count, secs, 0)
    sink.wait()

    med = medians(raw, NAMES, (("gre", "before"),), count, METRICS)
    kind = "smoke" if args.smoke else "benchmark"
    title = f"gre ECN {kind}: median of {count} round(s), {time.strftime('%Y-%m-%d')}"
    report = [title, f"machine: {machine()}", "ratios: the median of the ratios of each round", ""] + \
        table(med, list(med), METRICS) + ["", "targets:"] + targets(med, TARGETS) + ["", *NOTES]
    write(outdir, "ecn", raw, med, "\n".join(report) + "\n")


if __name__ == "__main__":
    scenario(main)
