#!/usr/bin/env python3
"""Measures gre against the bare veth path and OpenVPN.

Two network namespaces joined by a veth pair carry each configuration in
turn.  The machine is shared and small, so absolute figures are noisy: what
counts are the ratios taken in the same run and the per-packet costs.
Exits non-zero only when something is broken (a daemon that does not start,
a path that passes nothing, a tool that fails), never on a slow figure.
"""
import argparse
import os
import signal
import sys
import time

from lab import Lab, folders, log, machine, scenario
from measures import full_round, rounds, static_round, strace_picture
from report import chart, medians, table, targets, write
from tunnels import Direct, Gre, Openvpn

# What the figures must show; checked and printed, never a reason to fail.
TARGETS = (
    ("TCP throughput >= 1.25x OpenVPN's", "tcp_mbps", "gre/openvpn", ">=", 1.25),
    ("CPU per packet, sender <= 0.9x OpenVPN's", "cpu_tx_udp_us", "gre/openvpn", "<=", 0.9),
    ("CPU per packet, receiver <= 0.9x OpenVPN's", "cpu_rx_udp_us", "gre/openvpn", "<=", 0.9),
    ("CPU per packet on TCP, sender <= 0.9x OpenVPN's", "cpu_tx_tcp_us", "gre/openvpn", "<=", 0.9),
    ("CPU per packet on TCP, receiver <= 0.9x OpenVPN's", "cpu_rx_tcp_us", "gre/openvpn", "<=", 0.9),
    ("loss at 50,000 packets/s < 1%", "udp_fixed_loss_pct", "gre", "<", 1.0),
    ("RSS of the static build < 1 MiB", "rss_kib", "gre-static", "<", 1024),
)

# The figures in the order of the table, and whether gre's figure over the
# other's says something: a ratio of two loss rates near zero does not.
METRICS = (
    ("tcp_mbps", "TCP throughput, Mbit/s", True),
    ("tcp_retrans_pct", "TCP retransmits, % of segments", False),
    ("udp_fixed_pps", "64 B UDP at 50k/s: delivered, pkt/s", True),
    ("udp_fixed_loss_pct", "64 B UDP at 50k/s: loss, %", False),
    ("udp_max_pps", "64 B UDP unlimited: delivered, pkt/s", True),
    ("udp_max_loss_pct", "64 B UDP unlimited: loss, %", False),
    ("rtt_min_ms", "ping RTT min, ms", True),
    ("rtt_avg_ms", "ping RTT avg, ms", True),
    ("cpu_tx_tcp_us", "CPU/packet sender, TCP, us", True),
    ("cpu_rx_tcp_us", "CPU/packet receiver, TCP, us", True),
    ("cpu_tx_udp_us", "CPU/packet sender, 64 B at 50k/s, us", True),
    ("cpu_rx_udp_us", "CPU/packet receiver, 64 B at 50k/s, us", True),
    ("cpu_tx_max_us", "CPU/packet sender, 64 B unlimited, us", True),
    ("cpu_rx_max_us", "CPU/packet receiver, 64 B unlimited, us", True),
    ("usr_tx_udp_pct", "user share of CPU, sender, 64 B at 50k/s, %", False),
    ("usr_rx_udp_pct", "user share of CPU, receiver, 64 B at 50k/s, %", False),
    ("rss_kib", "RSS per process (larger), KiB", True),
    ("exe_kib", "executable size, KiB", True),
    ("sock_drops_tcp_pct", "underlay socket drops, TCP, % of segments", False),
    ("sock_drops_udp_pct", "underlay socket drops, 64 B at 50k/s, %", False),
    ("sock_drops_max_pct", "underlay socket drops, 64 B unlimited, %", False),
    ("tun_drops_max_pct", "TUN queue drops at sender, 64 B unlimited, %", False),
)

NOTES = (
    "notes: CPU/packet is the daemon's utime+stime over the packets through its TUN device.",
    "  On TCP the sender's figure also holds the TCP work of iperf3's connection: an ACK",
    "  the daemon writes to its TUN device is processed in its context, sending the next",
    "  segments.  The 64 B UDP figures are the relay's own cost.",
)

NAMES = ["direct", "gre", "openvpn", "gre-static"]
RATIOS = (("gre", "openvpn"), ("gre", "direct"), ("gre-static", "openvpn"))

# The ratios the chart shows: the figure, its label, and which build of gre.
CHART = (
    ("tcp_mbps", "TCP throughput", "gre"),
    ("udp_max_pps", "64 B UDP delivered, unlimited", "gre"),
    ("rtt_avg_ms", "ping RTT avg", "gre"),
    ("cpu_tx_tcp_us", "CPU/packet sender, TCP", "gre"),
    ("cpu_rx_tcp_us", "CPU/packet receiver, TCP", "gre"),
    ("cpu_tx_udp_us", "CPU/packet sender, 64 B at 50k/s", "gre"),
    ("cpu_rx_udp_us", "CPU/packet receiver, 64 B at 50k/s", "gre"),
    ("rss_kib", "RSS, static build", "gre-static"),
)
BARS = ((-0.2, "openvpn", "tab:blue", "gre / openvpn"), (0.2, "direct", "tab:gray", "gre / direct"))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--gre", required=True, help="the gre binary to measure")
    ap.add_argument("--gre-static", required=True, help="its static stripped build")
    ap.add_argument("--smoke", action="store_true", help="one short round, for CI")
    args = ap.parse_args()
    outdir, logdir = folders(args.smoke)
    count, secs, pings = (1, 2, 20) if args.smoke else (5, 4, 50)

    # Stop cleanly, namespaces and daemons removed, when told to stop.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    with Lab() as lab:
        raw = rounds(lab, (
            (lambda: Direct(lab), full_round),
            (lambda: Gre(lab, logdir, args.gre, "gre"), full_round),
            (lambda: Openvpn(lab, logdir), full_round),
            (lambda: Gre(lab, logdir, args.gre_static, "gre-static"), static_round),
        ), count, secs, pings)
        with Gre(lab, logdir, args.gre, "gre") as cfg:
            log("strace on gre")
            strace_lines = strace_picture(lab, cfg, secs, logdir)

    med = medians(raw, NAMES, RATIOS, count, METRICS)
    title = f"gre {'smoke' if args.smoke else 'benchmark'}: median of {count} round(s), {time.strftime('%Y-%m-%d')}"
    report = [title, f"machine: {machine()}", "ratios: the median of the ratios of each round", ""] + \
        table(med, list(med), METRICS) + \
        ["", "targets:"] + targets(med, TARGETS) + ["", *NOTES, ""] + strace_lines
    write(outdir, "latest", raw, med, "\n".join(report) + "\n")
    chart(med, os.path.join(outdir, "latest.png"), f"{title}\n{machine()}", CHART, BARS)


if __name__ == "__main__":
    scenario(main)
