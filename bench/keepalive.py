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

from lab import Lab, folders, scenario
from measures import PER_PACKET, paired_rounds
from report import ratio_report
from tunnels import Gre

# name, and the options its daemons are started with
BUILDS = (("keepalive", ("-k", "10")), ("plain", ()))
RATIOS = (("keepalive", "plain"),)
TARGETS = (
    ("CPU per packet with -k 10, sender <= 1.03x without", "ns_tx", "keepalive/plain", "<=", 1.03),
    ("CPU per packet with -k 10, receiver <= 1.03x without", "ns_rx", "keepalive/plain", "<=", 1.03),
    ("wake-ups per packet with -k 10, sender <= 1.03x without", "wake_tx", "keepalive/plain", "<=", 1.03),
)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--gre", required=True, help="gre")
    ap.add_argument("--smoke", action="store_true", help="one short round, for CI")
    args = ap.parse_args()
    outdir, logdir = folders(args.smoke)
    count, secs = (1, 2) if args.smoke else (15, 5)

    options = dict(BUILDS)
    with Lab() as lab:
        raw = paired_rounds(lab, count, list(options), lambda name: Gre(lab, logdir, args.gre, name, options[name]),
                            secs, PER_PACKET)

    ratio_report(outdir, "keepalive", "gre keepalives", raw, [b for b, _ in BUILDS], RATIOS, count, PER_PACKET,
                 TARGETS, args.smoke)


if __name__ == "__main__":
    scenario(main)
