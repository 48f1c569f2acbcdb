#!/usr/bin/env python3
"""Measures what the relay's system-call filter costs: CPU per packet of a
gre with its filter against one built without it, in the same run.

Two pairs of daemons carry 64-byte UDP packets at 50,000 a second in turn,
round after round, the order swapped each round.  The sender's daemon reads
each packet from its interface and sends it (one direction), the
receiver's receives it and writes it to its interface (the other).  CPU
time is the kernel's count of nanoseconds on a processor
(/proc/<pid>/schedstat), not clock ticks, so that a difference of a few
per cent shows.  Exits non-zero only when something is broken.
"""
import argparse
import contextlib

from lab import Broken, Lab, folders, scenario
from measures import SMALL, paired_rounds
from report import ratio_report
from tunnels import Gre

# name, and what /proc/<pid>/status shows of a daemon of that build
BUILDS = (("filtered", "2"), ("unfiltered", "0"))
RATIOS = (("filtered", "unfiltered"),)
TARGETS = (
    ("CPU per packet with the filter, sender <= 1.03x without", "ns_tx", "filtered/unfiltered", "<=", 1.03),
    ("CPU per packet with the filter, receiver <= 1.03x without", "ns_rx", "filtered/unfiltered", "<=", 1.03),
)
METRICS = (
    ("ns_tx", f"CPU/packet sender, {SMALL} B at 50k/s, ns", True),
    ("ns_rx", f"CPU/packet receiver, {SMALL} B at 50k/s, ns", True),
    ("udp_fixed_pps", f"{SMALL} B UDP at 50k/s: delivered, pkt/s", True),
    ("udp_fixed_loss_pct", f"{SMALL} B UDP at 50k/s: loss, %", False),
)



def seccomp_mode(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(line.split()[1] for line in f if line.startswith("Seccomp:"))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--gre", required=True, help="gre built with its filter")
    ap.add_argument("--gre-unfiltered", required=True, help="gre built without it (GRE_SECCOMP=OFF)")
    ap.add_argument("--smoke", action="store_true", help="one short round, for CI")
    args = ap.parse_args()
    outdir, logdir = folders(args.smoke)
    count, secs = (1, 2) if args.smoke else (15, 5)
    exes = {"filtered": args.gre, "unfiltered": args.gre_unfiltered}

    modes = dict(BUILDS)

    @contextlib.contextmanager
    def start(name):
        with Gre(lab, logdir, exes[name], name) as cfg:
            got = [seccomp_mode(p) for p in cfg.pids]
            if got != [modes[name]] * 2:
                raise Broken(f"{name}: Seccomp {got} in /proc/<pid>/status, not {modes[name]}")
            yield cfg

    with Lab() as lab:
        raw = paired_rounds(lab, count, list(modes), start, secs, METRICS)

    ratio_report(outdir, "seccomp", "gre system-call filter", raw, [b for b, _ in BUILDS], RATIOS, count, METRICS,
                 TARGETS, args.smoke)


if __name__ == "__main__":
    scenario(main)
