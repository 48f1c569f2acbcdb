#!/usr/bin/env python3
"""Measures what the kernel's offloads bring the relay: TCP through this
gre, whose TUN interface hands it segments of up to 64 KB and takes trains
of them, and whose socket sends a train in one call and receives merged
ones in GRE in UDP, against the build before offloads and against OpenVPN,
in the same run.

Four tunnels of each build, GRE in UDP and raw GRE, each over an IPv4 and
an IPv6 underlay (inner IPv4 in all, at the MTU each leaves on a 1500-byte
link), and OpenVPN over IPv4, on one veth pair in two modes, switched
before each pair of daemons starts: plain, as a veth pair is made, which
carries a train of UDP segments whole from one socket to the other; and
nic, set up as a card without segmentation offloads and with GRO (TSO and
UDP segmentation off at a's end, so that the kernel segments in software
there; GRO, and a poll held back a little, at b's end, as
tests/e2e/underlay.py holds it; UDP GRO for forwarding off, as cards come).  Each namespace's daemon runs
on a core of its own, beside the one of its iperf3 and ping.

Rounds go through every configuration in turn; each gives ping's round
trip on the idle tunnel, one TCP stream from a to b and then four, with
each daemon's CPU time (/proc/<pid>/schedstat) per megabyte carried and
the bytes per read from a's interface and per write to b's, which show
the trains; 64-byte UDP packets as fast as iperf3 sends them, delivered a
second; and the larger daemon's resident memory.  Every ratio is this
build against the build before, or against OpenVPN, in the same round.
Exits non-zero only when something is broken, never on a figure.
"""
import argparse
import signal
import sys
import time

from gro import stream
from ipv6 import Gre6
from lab import UNDER6_A, UNDER6_B, Lab, folders, machine, scenario
from measures import memory, ping, rounds, udp
from report import medians, table, targets, write
from tunnels import Gre, Openvpn
from udp import UDP_PORT, GreUdp
import underlay  # on the path once lab is imported

UDP6_MTU = 1448  # 1500 less the outer IPv6 header, the UDP header and the GRE header
STREAMS = 4


class GreUdp6(GreUdp):
    mtu = UDP6_MTU
    sock = ("udp6", UDP_PORT)
    under = (UNDER6_A, UNDER6_B)


class OpenvpnIn(Openvpn):
    """OpenVPN under a name of the lab's mode."""

    def __init__(self, lab, logdir, name):
        super().__init__(lab, logdir)
        self.name = name


TUNNELS = {"udp4": GreUdp, "udp6": GreUdp6, "raw4": Gre, "raw6": Gre6}
MODES = ("plain", "nic")
BUILDS = ("offload", "before")
# what --smoke runs: each tunnel kind, underlay and mode once, OpenVPN once
SMOKE = {("udp4", "plain"), ("raw6", "nic")}
SMOKE_OPENVPN = "nic"

METRICS = (
    ("tcp_mbps", "TCP, 1 stream, Mbit/s", True),
    ("tcp_retrans_pct", "TCP, 1 stream: retransmits, % of segments", False),
    ("ms_per_mb_tx", "CPU per MB, 1 stream, sender's daemon, ms", True),
    ("ms_per_mb_rx", "CPU per MB, 1 stream, receiver's daemon, ms", True),
    ("ms_per_mb_cores", "CPU per MB, 1 stream, the lab's cores, ms", True),
    ("bytes_per_read_tx", "bytes per read from the sender's interface", True),
    ("bytes_per_write_rx", "bytes per write to the receiver's interface", True),
    ("tcp_mbps_4", f"TCP, {STREAMS} streams, Mbit/s", True),
    ("tcp_retrans_pct_4", f"TCP, {STREAMS} streams: retransmits, %", False),
    ("ms_per_mb_tx_4", f"CPU per MB, {STREAMS} streams, sender's daemon, ms", True),
    ("ms_per_mb_rx_4", f"CPU per MB, {STREAMS} streams, receiver's daemon, ms", True),
    ("udp_max_pps", "64 B UDP unlimited: delivered, pkt/s", True),
    ("udp_max_loss_pct", "64 B UDP unlimited: loss, %", False),
    ("rtt_min_ms", "ping RTT min, ms", True),
    ("rtt_med_ms", "ping RTT median, ms", True),
    ("rtt_avg_ms", "ping RTT avg, ms", True),
    ("rss_kib", "RSS, the larger daemon's, KiB", True),
)
RSS_BOUND = 4096  # KiB
FAMILY = {"4": "IPv4", "6": "IPv6"}


def wanted():
    """The targets, as (text, figure, ratio, operator, bound): what the
    offloads must bring each tunnel in each mode, and what they must not
    cost."""
    out = []
    for mode, udp_bound in (("plain", 10), ("nic", 5)):
        for tunnel in TUNNELS:
            q = f"offload-{tunnel}-{mode}/before-{tunnel}-{mode}"
            kind = "GRE in UDP" if tunnel.startswith("udp") else "raw GRE"
            what = f"{kind} over {FAMILY[tunnel[-1]]}, {mode}"
            tcp_bound, cpu_bound = (udp_bound, 0.2) if tunnel.startswith("udp") else (1.5, 0.65)
            out += [(f"{what}: TCP, 1 stream >= {tcp_bound}x before's", "tcp_mbps", q, ">=", tcp_bound),
                    (f"{what}: CPU per MB, sender <= {cpu_bound}x before's", "ms_per_mb_tx", q, "<=", cpu_bound),
                    (f"{what}: CPU per MB, receiver <= {cpu_bound}x before's", "ms_per_mb_rx", q, "<=", cpu_bound),
                    (f"{what}: 64 B packet rate >= 0.95x before's", "udp_max_pps", q, ">=", 0.95),
                    (f"{what}: ping RTT median <= 1.05x before's", "rtt_med_ms", q, "<=", 1.05)]
    return out + [(f"RSS of this build's daemons, the largest median < {RSS_BOUND} KiB",
                   "rss_kib", "offload", "<", RSS_BOUND)]


def mode_commands(lab, mode):
    """The (namespace, command) pairs that put the veth pair from a to b in
    mode, whichever mode it was in."""
    if mode == "nic":
        # a card without UDP segmentation: the kernel cuts a train of UDP
        # segments in software before the veth sees it.  UDP GRO for
        # forwarding stays off, as on every card by default: with it on, the
        # kernel merges the inner datagrams of raw GRE too, which no raw
        # socket can take apart again.
        return underlay.gro((lab.b, lab.vb), (lab.a, lab.va)) + [
            (lab.a, ("ethtool", "-K", lab.va, "gso", "on", "tx-udp-segmentation", "off"))]
    sysfs = f"/sys/class/net/{lab.vb}"
    return [(lab.a, ("ethtool", "-K", lab.va, "tso", "on", "tx-udp-segmentation", "on")),
            (lab.b, ("ethtool", "-K", lab.vb, "gro", "off", "rx-udp-gro-forwarding", "off")),
            (lab.b, ("sh", "-c", f"echo 0 > {sysfs}/gro_flush_timeout")),
            (lab.b, ("sh", "-c", f"echo 0 > {sysfs}/napi_defer_hard_irqs"))]


def offload_round(lab, cfg, secs, pings):
    fig = ping(lab, cfg, pings)  # idle, before any stream has filled a queue
    fig.update(stream(lab, cfg, secs, pings))
    fig.update({f"{k}_4": v for k, v in stream(lab, cfg, secs, pings, "-P", str(STREAMS)).items()})
    fig.update(udp(lab, cfg, secs, 0, "max"))
    fig.update(memory(cfg))  # after the streams, which are what the buffers are for
    return fig


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--gre", required=True, help="the gre binary to measure, with offloads")
    ap.add_argument("--gre-before", required=True, help="gre of the revision before offloads")
    ap.add_argument("--smoke", action="store_true", help="one short round, for CI")
    args = ap.parse_args()
    outdir, logdir = folders(args.smoke)
    count, secs, pings = (1, 1, 10) if args.smoke else (5, 5, 200)
    exes = {"offload": args.gre, "before": args.gre_before}

    # name: (build, tunnel, mode); a build's pair of one tunnel in one mode
    # next to each other, so that the two are taken moments apart
    configs = {}
    for mode in MODES:
        for tunnel in TUNNELS:
            if not args.smoke or (tunnel, mode) in SMOKE:
                configs.update((f"{build}-{tunnel}-{mode}", (build, tunnel, mode)) for build in BUILDS)
        if not args.smoke or mode == SMOKE_OPENVPN:
            configs[f"openvpn-{mode}"] = ("openvpn", None, mode)

    def start(name):
        build, tunnel, mode = configs[name]
        for ns, cmd in mode_commands(lab, mode):
            lab.sh(ns, *cmd)
        if build == "openvpn":
            return OpenvpnIn(lab, logdir, name)
        return TUNNELS[tunnel](lab, logdir, exes[build], name)

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    with Lab(six=True, relays=True) as lab:
        cores = (f"cores: a's iperf3 and ping on {lab.cpu[lab.a]}, its daemon on {lab.relay.get(lab.a, '-')};"
                 f" b's daemon on {lab.relay.get(lab.b, '-')}, its iperf3 on {lab.cpu[lab.b]}")
        raw = rounds(lab, [(lambda n=n: start(n), offload_round) for n in configs], count, secs, pings,
                     swap=True)

    ratios = [(f"offload-{t}-{m}", f"before-{t}-{m}") for m in MODES for t in TUNNELS]
    ratios += [(f"offload-udp4-{m}", f"openvpn-{m}") for m in MODES]
    ratios = [(n, d) for n, d in ratios if n in configs and d in configs]
    med = medians(raw, list(configs), ratios, count, METRICS)
    largest = [med[n]["rss_kib"] for n in configs if n.startswith("offload-") and "rss_kib" in med[n]]
    goals = dict(med, offload={"rss_kib": max(largest)} if largest else {})

    kind = "smoke" if args.smoke else "benchmark"
    report = [f"gre offloads {kind}: median of {count} round(s), {time.strftime('%Y-%m-%d')}",
              f"machine: {machine()}",
              f"offload: {args.gre}; before: {args.gre_before}; openvpn: OpenVPN over IPv4, UDP",
              f"udp4, udp6: gre -u, MTU {GreUdp.mtu} and {GreUdp6.mtu}; raw4, raw6: MTU {Gre.mtu} and {Gre6.mtu};"
              " inner IPv4 in all",
              "plain: the veth pair as made; nic: TSO and UDP segmentation off at a's end, GRO",
              f"  on, gro_flush_timeout {underlay.GRO_FLUSH_NS} ns and"
              f" napi_defer_hard_irqs {underlay.GRO_DEFER} at b's",
              cores,
              "ratios: the median of the ratios of each round"]
    for mode in MODES:
        view = {t: med[f"offload-{t}-{mode}/before-{t}-{mode}"] for t in TUNNELS
                if f"offload-{t}-{mode}/before-{t}-{mode}" in med}
        if f"offload-udp4-{mode}/openvpn-{mode}" in med:
            view["udp4/openvpn"] = med[f"offload-udp4-{mode}/openvpn-{mode}"]
        if view:
            report += ["", f"{mode}: offload/before, and udp4's offload/openvpn"] + table(view, list(view), METRICS)
    for mode in MODES:
        view = {n.removesuffix(f"-{mode}"): med[n] for n in configs if configs[n][2] == mode}
        if view:
            report += ["", f"{mode}: medians"] + table(view, list(view), METRICS)
    report += ["", "targets:"] + targets(goals, [w for w in wanted() if w[2] in goals])
    write(outdir, "offload", raw, med, "\n".join(report) + "\n")


if __name__ == "__main__":
    scenario(main)
