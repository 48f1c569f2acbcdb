#!/usr/bin/env python3
"""Measures GRE in UDP (gre -u) beside raw GRE, in the same run.

Rounds alternate the two tunnels, each carrying inner IPv4 at the MTU it
leaves on a 1500-byte link (1476 raw, 1468 in UDP): ping, TCP goodput and
64-byte UDP at 50,000 packets a second with each daemon's CPU per packet,
every figure a ratio to raw GRE's in the same round.  Then the hub of
many daemons on a's one address, as hub.py runs it, raw and in UDP (each
idle daemon on a port of its own): every raw socket of protocol 47 is
handed a copy of every GRE datagram, so a raw hub costs more as it grows,
while the kernel finds a UDP socket by its port.  Exits non-zero only when
something is broken, never on a figure.
"""
import argparse
import signal
import sys
import time

from hub import TARGETS as HUB_TARGETS
from hub import hub, hub_rows, hub_table, hub_targets
from ipv6 import METRICS, six_round
from lab import Lab, folders, machine, scenario
from measures import rounds
from report import medians, table, targets, write
from tunnels import Gre

UDP_MTU = 1468  # 1500 less the outer IPv4 header, the UDP header and the GRE header
UDP_PORT = 4754


class GreUdp(Gre):
    mtu = UDP_MTU
    sock = ("udp", UDP_PORT)

    def __init__(self, lab, logdir, exe, name, options=()):
        super().__init__(lab, logdir, exe, name, ("-u", *options))


def idle_port(i):
    """The options of the hub's i-th idle daemon in UDP: a port of its own."""
    return ("-u", "-p", str(UDP_PORT + 1 + i))


TARGETS = (
    ("CPU per packet in UDP, sender <= 1.1x raw's", "cpu_tx_udp_us", "udp/raw", "<=", 1.1),
    ("CPU per packet in UDP, receiver <= 1.1x raw's", "cpu_rx_udp_us", "udp/raw", "<=", 1.1),
    ("TCP goodput in UDP >= 0.95x raw's", "tcp_mbps", "udp/raw", ">=", 0.95),
)
HUB_UDP_TARGETS = HUB_TARGETS + (("host CPU per packet at 128 instances <= 1.1x of 1", "cpu_ratio", 128, "<=", 1.1),)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--gre", required=True, help="the gre binary to measure")
    ap.add_argument("--smoke", action="store_true", help="one short round, for CI")
    args = ap.parse_args()
    outdir, logdir = folders(args.smoke)
    count, secs, pings = (1, 2, 20) if args.smoke else (5, 4, 50)
    counts, hub_rounds, hub_secs = ((1, 8), 1, 1) if args.smoke else ((1, 8, 32, 128), 3, 8)

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    with Lab() as lab:
        raw = rounds(lab, (
            (lambda: Gre(lab, logdir, args.gre, "raw"), six_round),
            (lambda: GreUdp(lab, logdir, args.gre, "udp"), six_round),
        ), count, secs, pings)
        hubraw = hub(lab, args.gre, logdir, counts, hub_rounds, hub_secs)
        hubudp = hub(lab, args.gre, logdir, counts, hub_rounds, hub_secs, tunnel=GreUdp, options=idle_port)

    med = medians(raw, ["raw", "udp"], (("udp", "raw"),), count, METRICS)
    rows_raw = hub_rows(hubraw, counts, hub_rounds)
    rows_udp = hub_rows(hubudp, counts, hub_rounds)
    kind = "smoke" if args.smoke else "benchmark"
    title = f"gre in UDP {kind}: median of {count} round(s), the hubs {hub_rounds}, {time.strftime('%Y-%m-%d')}"
    report = [title, f"machine: {machine()}",
              f"raw: protocol 47, MTU 1476; udp: gre -u, port {UDP_PORT}, MTU {UDP_MTU}; inner IPv4 in both",
              "ratios: the median of the ratios of each round", ""] + \
        table(med, list(med), METRICS) + \
        ["", "raw GRE, on one address:"] + hub_table(rows_raw, counts) + \
        ["", "in UDP, on one address, a port each:"] + hub_table(rows_udp, counts) + \
        ["", "targets:"] + targets(med, TARGETS) + \
        [line.replace("  ", "  hub in UDP: ", 1) for line in hub_targets(rows_udp, HUB_UDP_TARGETS)]
    raw += [(f"hub-{n}", r, k, v) for r, n, k, v in hubraw]
    raw += [(f"hubudp-{n}", r, k, v) for r, n, k, v in hubudp]
    write(outdir, "udp", raw, med, "\n".join(report) + "\n")


if __name__ == "__main__":
    scenario(main)
