#!/usr/bin/env python3
"""Measures what counting costs the relay: CPU per packet of this gre,
which counts every datagram and receives by recvmsg for the socket's drop
count, against the build before counters, in the same run.

Two pairs of daemons carry 64-byte UDP packets at 50,000 a second in turn,
round after round, the order swapped each round, both confined by their
filters.  The sender's daemon reads each packet from its interface and
sends it (one direction), the receiver's receives it and writes it to its
interface (the other).  CPU time is the kernel's count of nanoseconds on a
processor (/proc/<pid>/schedstat), not clock ticks, so that a difference
of a few per cent shows.  Before the comparison each daemon of this build
is asked for its counters with SIGUSR1, and they must show the packets.
Exits non-zero only when something is broken.
"""
import argparse
import contextlib
import os
import signal
import time

from lab import Broken, Lab, folders, scenario
from measures import PER_PACKET, paired_rounds
from report import ratio_report
from tunnels import Gre

BUILDS = ("counting", "before")
RATIOS = (("counting", "before"),)
TARGETS = (
    ("CPU per packet counting, sender <= 1.02x the build before", "ns_tx", "counting/before", "<=", 1.02),
    ("CPU per packet counting, receiver <= 1.02x the build before", "ns_rx", "counting/before", "<=", 1.02),
)


def told(logdir, name):
    """The counters' lines of the last daemons of name, a's and b's."""
    lines = []
    for side in ("a", "b"):
        with open(os.path.join(logdir, f"{name}-{side}.log")) as f:
            lines += [line for line in f if line.startswith("rx_packets=")]
    return lines


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--gre", required=True, help="gre as built now")
    ap.add_argument("--gre-before", required=True, help="gre of the revision before counters")
    ap.add_argument("--smoke", action="store_true", help="one short round, for CI")
    args = ap.parse_args()
    outdir, logdir = folders(args.smoke)
    count, secs = (1, 2) if args.smoke else (15, 5)
    exes = {"counting": args.gre, "before": args.gre_before}

    @contextlib.contextmanager
    def start(name):
        with Gre(lab, logdir, exes[name], name) as cfg:
            yield cfg
            if name == "counting":
                for pid in cfg.pids:
                    os.kill(pid, signal.SIGUSR1)
                deadline = time.monotonic() + 10
                while len(told(logdir, name)) < 2 and time.monotonic() < deadline:
                    time.sleep(0.05)
                got = told(logdir, name)
                if len(got) != 2 or any(line.startswith("rx_packets=0 ") for line in got):
                    raise Broken(f"counters not told or empty: {got}")

    with Lab() as lab:
        raw = paired_rounds(lab, count, list(BUILDS), start, secs, PER_PACKET)

    ratio_report(outdir, "counters", "gre counters", raw, list(BUILDS), RATIOS, count, PER_PACKET, TARGETS,
                 args.smoke)


if __name__ == "__main__":
    scenario(main)
