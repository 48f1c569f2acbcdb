#!/usr/bin/env python3
"""Measures gre over an IPv6 underlay beside the same daemons over IPv4.

One lab whose veth pair carries both underlays; rounds alternate the two
tunnels, each carrying inner IPv4 at the MTU its underlay leaves (1476 over
IPv4, 1456 over IPv6), and every figure is a ratio to IPv4's in the same
round.  Then the hub of many daemons on one IPv6 address, as hub.py runs
it over IPv4.  Exits non-zero only when something is broken, never on a
figure.
"""
import argparse
import ipaddress
import signal
import sys
import time

from hub import TARGETS as HUB_TARGETS
from hub import hub, hub_rows, hub_table, hub_targets
from lab import UNDER6_A, UNDER6_B, Lab, folders, machine, scenario
from measures import FIXED_PPS, ping, rounds, tcp, udp
from report import medians, table, targets, write
from tunnels import GRE_PROTO, Gre

GRE6_MTU = 1456  # 1500 less the outer IPv6 header and the GRE header
IDLE_REMOTES = ipaddress.ip_address("2001:db8:18::100")  # the hub's idle daemons' remotes, on


class Gre6(Gre):
    mtu = GRE6_MTU
    sock = ("raw6", GRE_PROTO)
    under = (UNDER6_A, UNDER6_B)


METRICS = (
    ("tcp_mbps", "TCP goodput, Mbit/s", True),
    ("tcp_retrans_pct", "TCP retransmits, % of segments", False),
    ("udp_fixed_pps", "64 B UDP at 50k/s: delivered, pkt/s", True),
    ("udp_fixed_loss_pct", "64 B UDP at 50k/s: loss, %", False),
    ("rtt_avg_ms", "ping RTT avg, ms", True),
    ("cpu_tx_udp_us", "CPU/packet sender, 64 B at 50k/s, us", True),
    ("cpu_rx_udp_us", "CPU/packet receiver, 64 B at 50k/s, us", True),
    ("cpu_tx_tcp_us", "CPU/packet sender, TCP, us", True),
    ("cpu_rx_tcp_us", "CPU/packet receiver, TCP, us", True),
    ("sock_drops_udp_pct", "underlay socket drops, 64 B at 50k/s, %", False),
)

# What the figures must show; checked and printed, never a reason to fail.
TARGETS = (
    ("CPU per packet over IPv6, sender <= 1.1x IPv4's", "cpu_tx_udp_us", "gre6/gre", "<=", 1.1),
    ("CPU per packet over IPv6, receiver <= 1.1x IPv4's", "cpu_rx_udp_us", "gre6/gre", "<=", 1.1),
    ("TCP goodput over IPv6 >= 0.95x IPv4's", "tcp_mbps", "gre6/gre", ">=", 0.95),
)
# The hub's, as over IPv4, and its idle daemons asleep.
HUB6_TARGETS = HUB_TARGETS + (("idle daemons' CPU at 128 instances <= 1 tick", "idle_ticks", 128, "<=", 1),)


def six_round(lab, cfg, secs, pings):
    fig = ping(lab, cfg, pings)
    fig.update(tcp(lab, cfg, secs))
    fig.update(udp(lab, cfg, secs, FIXED_PPS, "fixed"))
    return fig


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--gre", required=True, help="the gre binary to measure")
    ap.add_argument("--smoke", action="store_true", help="one short round, for CI")
    args = ap.parse_args()
    outdir, logdir = folders(args.smoke)
    count, secs, pings = (1, 2, 20) if args.smoke else (5, 4, 50)
    counts, hub_rounds, hub_secs = ((1, 8), 1, 1) if args.smoke else ((1, 8, 32, 128), 3, 8)

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    with Lab(six=True) as lab:
        raw = rounds(lab, (
            (lambda: Gre(lab, logdir, args.gre, "gre"), six_round),
            (lambda: Gre6(lab, logdir, args.gre, "gre6"), six_round),
        ), count, secs, pings)
        hubraw = hub(lab, args.gre, logdir, counts, hub_rounds, hub_secs, tunnel=Gre6, remotes=IDLE_REMOTES)

    med = medians(raw, ["gre", "gre6"], (("gre6", "gre"),), count, METRICS)
    rows = hub_rows(hubraw, counts, hub_rounds)
    kind = "smoke" if args.smoke else "benchmark"
    title = f"gre over IPv6 {kind}: median of {count} round(s), the hub {hub_rounds}, {time.strftime('%Y-%m-%d')}"
    report = [title, f"machine: {machine()}",
              "gre: IPv4 underlay, MTU 1476; gre6: IPv6 underlay, MTU 1456; inner IPv4 in both",
              "ratios: the median of the ratios of each round", ""] + \
        table(med, list(med), METRICS) + ["", "on one IPv6 address:"] + hub_table(rows, counts) + \
        ["", "targets:"] + targets(med, TARGETS) + \
        [line.replace("  ", "  hub: ", 1) for line in hub_targets(rows, HUB6_TARGETS)]
    # the hub's figures join the others, its instances in the configuration's name
    raw += [(f"hub6-{n}", r, k, v) for r, n, k, v in hubraw]
    write(outdir, "ipv6", raw, med, "\n".join(report) + "\n")


if __name__ == "__main__":
    scenario(main)
