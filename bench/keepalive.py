#!/usr/bin/env python3
"""Measures what keepalives cost on the packet path: CPU per packet of a
gre sending them (-k 10) against the same gre without, in the same run.

Two pairs of daemons carry 64-byte UDP packets at 50,000 a second in turn,
round after round, the order swapped each round.  The sender's daemon reads
each packet from its interface and sends it (one direction), the
receiver's receives it and writes it to its interface (the other).  CPU
time is the kernel's count of nanoseconds on a processor
(/proc/<pid>/schedstat), not clock ticks, so that a difference of a few
per cent shows.  Exits non-zero only when something is broken.
"""
import argparse
import time

from lab import Broken, Lab, folders, log, machine, scenario
from measures import FIXED_PPS, SMALL, cpu_ns, dev_stats, ping, udp
from report import medians, table, targets, write
from tunnels import Gre

# name, and the options its daemons are started with
BUILDS = (("keepalive", ("-k", "10")), ("plain", ()))
RATIOS = (("keepalive", "plain"),)
TARGETS = (
    ("CPU per packet with -k 10, sender <= 1.03x without", "ns_tx", "keepalive/plain", "<=", 1.03),
    ("CPU per packet with -k 10, receiver <= 1.03x without", "ns_rx", "keepalive/plain", "<=", 1.03),
    ("wake-ups per packet with -k 10, sender <= 1.03x without", "wake_tx", "keepalive/plain", "<=", 1.03),
)
METRICS = (
    ("ns_tx", f"CPU/packet sender, {SMALL} B at 50k/s, ns", True),
    ("ns_rx", f"CPU/packet receiver, {SMALL} B at 50k/s, ns", True),
    ("wake_tx", "wake-ups/packet sender", True),
    ("wake_rx", "wake-ups/packet receiver", True),
    ("udp_fixed_pps", f"{SMALL} B UDP at 50k/s: delivered, pkt/s", True),
    ("udp_fixed_loss_pct", f"{SMALL} B UDP at 50k/s: loss, %", False),
)


def wakeups(pid):
    """How often the daemon has slept and been woken: once per wait."""
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("voluntary_ctxt_switches:"))


def per_packet(lab, cfg, secs):
    """The UDP figures, and each daemon's CPU nanoseconds per packet through
    its interface.  The daemons sit idle, at no cost, while iperf3 starts
    and stops around the stream."""
    cpu0 = [cpu_ns(p) for p in cfg.pids]
    wake0 = [wakeups(p) for p in cfg.pids]
    dev0 = [dev_stats(p, cfg.dev) for p in cfg.pids]
    fig = udp(lab, cfg, secs, FIXED_PPS, "fixed")
    for side, i in (("tx", 0), ("rx", 1)):
        now = dev_stats(cfg.pids[i], cfg.dev)
        pkts = sum(now[k] - dev0[i][k] for k in ("rx", "tx"))
        if not pkts:
            raise Broken(f"{cfg.name}: no packet through the {side} daemon's interface")
        fig[f"ns_{side}"] = (cpu_ns(cfg.pids[i]) - cpu0[i]) / pkts
        fig[f"wake_{side}"] = (wakeups(cfg.pids[i]) - wake0[i]) / pkts
    return {k: v for k, v in fig.items() if k in {m for m, _, _ in METRICS}}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--gre", required=True, help="gre")
    ap.add_argument("--smoke", action="store_true", help="one short round, for CI")
    args = ap.parse_args()
    outdir, logdir = folders(args.smoke)
    count, secs = (1, 2) if args.smoke else (15, 5)

    raw = []
    with Lab() as lab:
        for r in range(1, count + 1):
            order = BUILDS if r % 2 else BUILDS[::-1]
            for name, options in order:
                with Gre(lab, logdir, args.gre, name, options) as cfg:
                    log(f"round {r}/{count}: {name}")
                    ping(lab, cfg, 3)  # warms the neighbour tables
                    for k, v in per_packet(lab, cfg, secs).items():
                        raw.append((name, r, k, v))

    med = medians(raw, [b for b, _ in BUILDS], RATIOS, count, METRICS)
    title = (f"gre keepalives {'smoke' if args.smoke else 'benchmark'}: median of {count}"
             f" round(s), {time.strftime('%Y-%m-%d')}")
    report = [title, f"machine: {machine()}", "ratios: the median of the ratios of each round", ""] + \
        table(med, list(med), METRICS) + ["", "targets:"] + targets(med, TARGETS)
    write(outdir, "keepalive", raw, med, "\n".join(report) + "\n")


if __name__ == "__main__":
    scenario(main)
