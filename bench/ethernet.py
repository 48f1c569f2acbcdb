#!/usr/bin/env python3
"""Measures what carrying Ethernet frames costs: gre -e between TAP
interfaces against gre between TUN interfaces, CPU per packet and TCP
throughput, in the same run.

Pairs of daemons carry 64-byte UDP packets at 50,000 a second in turn,
round after round, the order reversed each round, as keys.py does; then
each pair carries a TCP stream, round after round.  In Ethernet mode each
packet is 14 bytes longer on the wire and goes through the kernel's
Ethernet code at both ends, ARP included.  Exits non-zero only when
something is broken.
"""
import argparse

from lab import Lab, folders, scenario
from measures import PER_PACKET, paired_rounds, rounds, tcp
from report import ratio_report
from tunnels import Gre

ETHER_MTU = 1462  # 1500 less the outer IPv4 header, the GRE header and the Ethernet header
TCP = (("tcp_mbps", "TCP throughput, Mbit/s", True),)
WANTED = (("CPU per packet in Ethernet mode, sender <= 1.10x IP mode", "ns_tx", "ether/ip", "<=", 1.10),
          ("CPU per packet in Ethernet mode, receiver <= 1.10x IP mode", "ns_rx", "ether/ip", "<=", 1.10),
          ("TCP in Ethernet mode >= 0.90x IP mode", "tcp_mbps", "ether/ip", ">=", 0.90))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--gre", required=True, help="gre")
    ap.add_argument("--smoke", action="store_true", help="one short round, for CI")
    args = ap.parse_args()
    outdir, logdir = folders(args.smoke)
    count, secs = (1, 2) if args.smoke else (9, 5)
    options = {"ether": ("-e",), "ip": ()}

    def start(name):
        cfg = Gre(lab, logdir, args.gre, name, options[name])
        if options[name]:
            cfg.mtu = ETHER_MTU
        return cfg

    def throughput(lab, cfg, secs, _pings):
        return {"tcp_mbps": tcp(lab, cfg, secs)["tcp_mbps"]}

    with Lab() as lab:
        raw = paired_rounds(lab, count, list(options), start, secs, PER_PACKET)
        raw += rounds(lab, [(lambda n=n: start(n), throughput) for n in options], count, secs, 0)

    ratio_report(outdir, "ethernet", "gre in Ethernet mode", raw, list(options), (("ether", "ip"),), count,
                 PER_PACKET + TCP, WANTED, args.smoke)


if __name__ == "__main__":
    scenario(main)
