#!/usr/bin/env python3
"""Measures what taking the kernel's GRO trains whole saves: TCP through
gre with GRO on at the receiving end of the underlay against GRO off, over
an IPv4 and an IPv6 underlay, in the same run.

The veth pair is put in GRO mode towards b as tests/e2e/underlay.py puts
it (TSO off at a's end, b's end polled a little late), and GRO itself is
switched on or off at b's end before each tunnel starts, so that nothing
else differs between the two.  With GRO on, the kernel merges the GRE
datagrams of the stream into trains of up to 64 KB before gre's socket
sees them, and gre writes each train to its interface in one write.
Rounds alternate the four tunnels; each carries a single TCP stream from
a to b and gives its goodput, its retransmits, each daemon's CPU time
(/proc/<pid>/schedstat) per megabyte carried, the two namespaces' cores'
busy time per megabyte (/proc/stat), the bytes per write to b's interface,
which show the trains, and the packets per megabyte written to a's, which
are b's acknowledgements.  Every ratio is GRO on against off in the same
round.  --before NAME=EXE adds a build to measure over IPv4 with GRO on,
held against this build's GRO off.  Exits non-zero only when something is
broken, never on a figure.
"""
import argparse
import signal
import sys
import time

from ipv6 import Gre6
from lab import TICK, Broken, Lab, folders, machine, scenario
from measures import TCP_HEADERS, cpu_ns, iperf, rounds
from report import medians, table, targets, write
from tunnels import Gre
import underlay  # on the path once lab is imported

# name: the tunnel and whether b's end of the underlay has GRO on
SHAPES = {"off": (Gre, False), "on": (Gre, True), "off6": (Gre6, False), "on6": (Gre6, True)}
RATIOS = (("on", "off"), ("on6", "off6"))
METRICS = (
    ("tcp_mbps", "TCP goodput, Mbit/s", True),
    ("tcp_retrans_pct", "TCP retransmits, % of segments", False),
    ("ms_per_mb_tx", "CPU per MB, sender's daemon, ms", True),
    ("ms_per_mb_rx", "CPU per MB, receiver's daemon, ms", True),
    ("ms_per_mb_cores", "CPU per MB, the two cores in all, ms", True),
    ("bytes_per_write_rx", "bytes per write to the receiver's interface", True),
    ("acks_per_mb", "ACKs per MB written to the sender's interface", True),
)
WANTED = (
    ("CPU per MB at the receiver with GRO on, IPv4 underlay <= 0.9x off", "ms_per_mb_rx", "on/off", "<=", 0.9),
    ("CPU per MB at the receiver with GRO on, IPv6 underlay <= 0.9x off", "ms_per_mb_rx", "on6/off6", "<=", 0.9),
    ("TCP with GRO on, IPv4 underlay >= 0.95x off", "tcp_mbps", "on/off", ">=", 0.95),
    ("TCP with GRO on, IPv6 underlay >= 0.95x off", "tcp_mbps", "on6/off6", ">=", 0.95),
)


def counts(pid, dev):
    """Bytes and packets dev in pid's namespace has received and sent: for a
    TUN interface, what was written to it and read from it, one packet a
    write or a read."""
    with open(f"/proc/{pid}/net/dev") as f:
        for line in f:
            name, _, rest = line.partition(":")
            if name.strip() == dev:
                v = [int(x) for x in rest.split()]
                return v[0], v[1], v[8], v[9]
    raise Broken(f"no {dev} in the namespace of pid {pid}")


def busy(cpus):
    """Ticks the processors cpus spent busy, on whatever: every field of
    their lines in /proc/stat but idle and iowait."""
    total = 0
    with open("/proc/stat") as f:
        for line in f:
            v = line.split()
            if v[0].startswith("cpu") and v[0][3:] in cpus:
                user, nice, system, _idle, _iowait, irq, softirq, steal = map(int, v[1:9])
                total += user + nice + system + irq + softirq + steal
    return total


def stream(lab, cfg, secs, _pings, *opts):
    """One TCP stream from a to b (or as many as iperf3's opts ask for) and
    what it cost each daemon, and the lab's cores in all.  A daemon's time
    holds the kernel's work in its system calls, the inner TCP's that a
    write to its interface sets off among it; the kernel's GRO and some of
    its receive work run in softirq, charged to whichever process is on
    the core then, or to none, hence the cores' figure too.  The daemons
    sit idle, at no cost, while iperf3 starts and stops."""
    cpus = {str(c) for c in lab.cores()}
    cpu0 = [cpu_ns(p) for p in cfg.pids]
    dev0 = [counts(p, cfg.dev) for p in cfg.pids]
    busy0 = busy(cpus)
    end, _, _ = iperf(lab, cfg, secs, *opts)
    ticks = busy(cpus) - busy0
    cpu = [cpu_ns(p) - c for p, c in zip(cfg.pids, cpu0)]
    (_, acks, read, reads), (written, writes, _, _) = [[n - n0 for n, n0 in zip(counts(p, cfg.dev), c0)]
                                                       for p, c0 in zip(cfg.pids, dev0)]
    sent, got = end["sum_sent"], end["sum_received"]
    mb = got["bytes"] / 1e6
    nan = float("nan")
    return {"tcp_mbps": got["bits_per_second"] / 1e6,
            "tcp_retrans_pct": sent["retransmits"] / (sent["bytes"] / (cfg.mtu - TCP_HEADERS)) * 100,
            "ms_per_mb_tx": cpu[0] / 1e6 / mb if mb else nan,
            "ms_per_mb_rx": cpu[1] / 1e6 / mb if mb else nan,
            "ms_per_mb_cores": ticks / TICK * 1e3 / mb if mb else nan,
            "bytes_per_write_rx": written / writes if writes else nan,
            "bytes_per_read_tx": read / reads if reads else nan,
            "acks_per_mb": acks / mb if mb else nan}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--gre", required=True, help="the gre binary to measure")
    ap.add_argument("--before", action="append", default=[], metavar="NAME=EXE",
                    help="a build to measure with GRO on over IPv4, under a name of its own")
    ap.add_argument("--smoke", action="store_true", help="one short round, for CI")
    args = ap.parse_args()
    outdir, logdir = folders(args.smoke)
    count, secs = (1, 1) if args.smoke else (9, 5)
    # name: executable, tunnel, GRO at b
    configs = {name: (args.gre, *shape) for name, shape in SHAPES.items()}
    befores = dict(b.split("=", 1) for b in args.before)
    configs.update((name, (exe, Gre, True)) for name, exe in befores.items())

    def start(name):
        exe, tunnel, gro = configs[name]
        lab.sh(lab.b, "ethtool", "-K", lab.vb, "gro", "on" if gro else "off")
        return tunnel(lab, logdir, exe, name)

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    with Lab(six=True) as lab:
        for ns, cmd in underlay.gro((lab.b, lab.vb), (lab.a, lab.va)):
            lab.sh(ns, *cmd)
        raw = rounds(lab, [(lambda n=n: start(n), stream) for n in configs], count, secs, 0)

    ratios = RATIOS + tuple((name, "off") for name in befores)
    med = medians(raw, list(configs), ratios, count, METRICS)
    kind = "smoke" if args.smoke else "benchmark"
    title = f"gre with GRO at the receiver {kind}: median of {count} round(s), {time.strftime('%Y-%m-%d')}"
    shapes = [f"off, on: IPv4 underlay, MTU {Gre.mtu}; off6, on6: IPv6 underlay, MTU {Gre6.mtu}; inner IPv4",
              f"one veth pair, TSO off at a's end, gro_flush_timeout {underlay.GRO_FLUSH_NS} ns and",
              f"  napi_defer_hard_irqs {underlay.GRO_DEFER} at b's: only GRO at b's end differs"]
    shapes += [f"{name}: {exe}, IPv4 underlay, GRO on" for name, exe in befores.items()]
    report = [title, f"machine: {machine()}", *shapes, "ratios: the median of the ratios of each round", ""] + \
        table(med, list(med), METRICS) + ["", "targets:"] + targets(med, WANTED)
    write(outdir, "gro", raw, med, "\n".join(report) + "\n")


if __name__ == "__main__":
    scenario(main)
