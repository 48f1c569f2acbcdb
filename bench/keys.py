#!/usr/bin/env python3
"""Measures what GRE keys cost on the packet path: CPU per packet of gre
with a key (-K 7) against the same gre without, and against the builds
before (--before), in the same run.

Pairs of daemons carry 64-byte UDP packets at 50,000 a second in turn,
round after round, the order reversed each round.  The sender's daemon
reads each packet from its interface and sends it (one direction), the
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

KEYED_MTU = 1472  # 1500 less the outer IPv4 header and the keyed GRE header


def targets(befores):
    wanted = [("CPU per packet with -K 7, sender <= 1.03x without", "ns_tx", "keyed/plain", "<=", 1.03),
              ("CPU per packet with -K 7, receiver <= 1.03x without", "ns_rx", "keyed/plain", "<=", 1.03)]
    for name in befores:
        wanted += [(f"CPU per packet, sender <= 1.03x {name}'s", "ns_tx", f"plain/{name}", "<=", 1.03),
                   (f"CPU per packet, receiver <= 1.03x {name}'s", "ns_rx", f"plain/{name}", "<=", 1.03)]
    return tuple(wanted)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--gre", required=True, help="gre")
    ap.add_argument("--before", action="append", default=[], metavar="NAME=EXE",
                    help="a build to hold the plain gre against, under a name of its own")
    ap.add_argument("--smoke", action="store_true", help="one short round, for CI")
    args = ap.parse_args()
    outdir, logdir = folders(args.smoke)
    count, secs = (1, 2) if args.smoke else (15, 5)

    befores = dict(b.split("=", 1) for b in args.before)
    # name: executable and the options its daemons are started with
    configs = {"keyed": (args.gre, ("-K", "7")), "plain": (args.gre, ())}
    configs.update((name, (exe, ())) for name, exe in befores.items())

    def start(name):
        exe, options = configs[name]
        cfg = Gre(lab, logdir, exe, name, options)
        if options:
            cfg.mtu = KEYED_MTU
        return cfg

    with Lab() as lab:
        raw = paired_rounds(lab, count, list(configs), start, secs, PER_PACKET)

    ratios = (("keyed", "plain"),) + tuple(("plain", name) for name in befores)
    ratio_report(outdir, "keys", "gre keys", raw, list(configs), ratios, count, PER_PACKET, targets(befores),
                 args.smoke)


if __name__ == "__main__":
    scenario(main)
