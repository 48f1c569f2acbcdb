#!/usr/bin/env python3
"""Measures gre as the hub of many tunnels, and under a junk flood.

hub: 1, 8, 32 and 128 daemons in namespace a, all bound to a's one
address, each with its own remote; only one of them has a peer, in b, into
whose tunnel a sender in b puts 20,000 small UDP packets a second, paced in
bursts with sleeps between them (a sender that spins would hide the cost in
its own busy core).  Figures: the share of the packets the busy daemon
delivers to its TUN device, and the whole host's CPU (/proc/stat, softirq
included) per delivered packet, as a ratio to 1 daemon in the same round.

flood: TCP goodput from a to b through one tunnel while well-formed GRE
from an address that is not a's comes to b's address, as a ratio to the
goodput without it.

Exits non-zero only when something is broken, never on a figure.
"""
import argparse
import ipaddress
import os
import signal
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lab import PREFIX, TICK, UNDER_B, Broken, Lab, folders, log, machine, scenario, run, stop  # noqa: E402
from measures import dev_stats, tcp  # noqa: E402
from proc import stat_fields  # noqa: E402  (on the path once lab is imported)
from report import fmt  # noqa: E402
from tunnels import GRE_A, Gre  # noqa: E402

OTHER = "198.18.0.3"       # an address that is not a's peer, the flood's source
IDLE_REMOTES = ipaddress.ip_address("198.18.0.10")  # the first idle daemon's remote; the next ones follow
SINK_PORT = 9              # discard, where the paced sender sends
PPS = 20000                # the busy tunnel's offered rate
SMALL = 64                 # UDP payload bytes
FLOOD_PPS = 20000          # junk datagrams a second
BURSTS = 1000              # paced bursts a second, sleeps between them
FLOOD_BURSTS = 100         # the flood's: fewer, so that the flooder's own wake-ups cost little

# What the figures must show; checked and printed, never a reason to fail.
TARGETS = (
    ("delivered at 128 instances >= 99 %", "delivered_pct", 128, ">=", 99.0),
    ("host CPU per packet at 128 instances <= 1.6x of 1", "cpu_ratio", 128, "<=", 1.6),
)
FLOOD_TARGET = ("TCP goodput under the flood >= 0.9 of that without", ">=", 0.9)

# Sends pps packets a second for secs seconds in bursts, one sendmmsg call
# each, sleeping to each burst's start, so that the sender's own CPU time
# stays small next to what it measures: "udp" sends size-byte UDP payloads
# to dst's port through a plain socket; "gre" sends well-formed GRE
# datagrams with an inner IPv4 header from src to dst through a raw socket.
PACED = r"""
import ctypes, random, socket, struct, sys, time
kind, dst, port, arg = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
pps, secs, bursts = int(sys.argv[5]), float(sys.argv[6]), int(sys.argv[7])

def ip(src, dst, proto, body):
    return struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(body), 0, 0, 64, proto, 0,
                       socket.inet_aton(src), socket.inet_aton(dst)) + body

if kind == "udp":
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.connect((dst, port))
    payload = bytes(int(arg))
else:
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    s.connect((dst, port))
    inner = ip("198.19.0.9", "198.19.0.2", 17, bytes(8 + 36))
    payload = ip(arg, dst, 47, struct.pack("!HH", 0, 0x0800) + inner)

class iovec(ctypes.Structure):
    _fields_ = [("base", ctypes.c_void_p), ("len", ctypes.c_size_t)]

class mmsghdr(ctypes.Structure):
    _fields_ = [("name", ctypes.c_void_p), ("namelen", ctypes.c_uint32), ("iov", ctypes.POINTER(iovec)),
                ("iovlen", ctypes.c_size_t), ("control", ctypes.c_void_p), ("controllen", ctypes.c_size_t),
                ("flags", ctypes.c_int), ("len", ctypes.c_uint)]

libc = ctypes.CDLL(None, use_errno=True)
data = ctypes.create_string_buffer(payload, len(payload))
iov = iovec(ctypes.cast(data, ctypes.c_void_p), len(payload))
per = max(1, pps // bursts)
msgs = (mmsghdr * per)()
for m in msgs:
    m.iov, m.iovlen = ctypes.pointer(iov), 1
total = int(pps * secs)
start = time.monotonic()
sent = 0
while sent < total:
    n = libc.sendmmsg(s.fileno(), msgs, min(per, total - sent), 0)
    if n < 0:
        err = ctypes.get_errno()
        raise OSError(err, "sendmmsg")
    sent += n
    # A random delay of up to one burst keeps the bursts from keeping step
    # with the scheduler tick, by which /proc/stat samples CPU time: in step,
    # every tick would fall inside a burst, or none would.
    ahead = start + (sent + random.random() * per) / pps - time.monotonic()
    if ahead > 0:
        time.sleep(ahead)
print(sent)
"""

SINK = r"""
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.bind((sys.argv[1], int(sys.argv[2])))
print("bound", flush=True)
time.sleep(3600)
"""


def host_ticks():
    """CPU ticks the whole host spent busy: every field of /proc/stat's
    cpu line but idle and iowait (guest time is already in user)."""
    with open("/proc/stat") as f:
        v = [int(x) for x in f.readline().split()[1:9]]
    user, nice, system, idle, iowait, irq, softirq, steal = v
    return user + nice + system + irq + softirq + steal


def daemon_ticks(pids):
    """utime and stime of the daemons, in all."""
    return sum(int(f[11]) + int(f[12]) for f in map(stat_fields, pids))


def start_idle(lab, exe, logdir, n, have, local, remotes, options):
    """Starts idle daemons in a, bound to local, until it holds n - 1, the
    busy one aside; each has its own remote, from remotes on, which nobody
    answers, and the options that options(i) gives the i-th.  Gives their
    pids."""
    pids = list(have)
    for i in range(len(pids), n - 1):
        before = set(lab.pids(lab.a))
        with open(os.path.join(logdir, "hub-idle.log"), "a") as out:
            p = subprocess.run(lab.inside(lab.a, exe, *options(i), f"hub{i}", str(remotes + i), local),
                               stdout=out, stderr=out, timeout=10)
        if p.returncode != 0:
            raise Broken(f"{exe} exited {p.returncode} as idle daemon {i}")
        pids.append(lab.daemon(lab.a, exe, besides=before))
    return pids


def hub_round(lab, cfg, idle, secs):
    """One measurement at the current number of daemons in a."""
    busy_a = cfg.pids[0]
    before_dev = dev_stats(busy_a, cfg.dev)
    before_idle = daemon_ticks(idle)
    before_host = host_ticks()
    p = subprocess.run(lab.inside(lab.b, sys.executable, "-c", PACED, "udp", GRE_A, str(SINK_PORT),
                                  str(SMALL), str(PPS), str(secs), str(BURSTS)),
                       capture_output=True, text=True, timeout=secs + 30)
    if p.returncode != 0:
        raise Broken(f"paced sender: {p.stderr.strip()}")
    sent = int(p.stdout)
    time.sleep(0.2)  # the last bursts drain
    host = host_ticks() - before_host
    delivered = dev_stats(busy_a, cfg.dev)["rx"] - before_dev["rx"]
    if delivered == 0:
        raise Broken("the busy tunnel delivered nothing")
    return {"delivered_pct": delivered / sent * 100,
            "cpu_us": host / TICK / delivered * 1e6,
            "idle_ticks": daemon_ticks(idle) - before_idle}


def hub(lab, exe, logdir, counts, rounds, secs, tunnel=Gre, remotes=IDLE_REMOTES, options=lambda i: ()):
    """Every figure of every round at each count of daemons in a, all on
    the address tunnel gives a; the idle ones' remotes are from remotes on,
    the i-th started with options(i)."""
    raw = []  # (round, instances, figure, value)
    with tunnel(lab, logdir, exe, "hub") as cfg:
        sink = subprocess.Popen(lab.inside(lab.a, sys.executable, "-c", SINK, GRE_A, str(SINK_PORT)),
                                stdout=subprocess.PIPE, text=True)
        try:
            if sink.stdout.readline().strip() != "bound":
                raise Broken("no UDP sink in a")
            for r in range(1, rounds + 1):
                idle = []
                try:
                    for n in counts:
                        idle = start_idle(lab, exe, logdir, n, idle, cfg.under[0], remotes, options)
                        log(f"hub round {r}/{rounds}: {n} instance(s)")
                        for k, v in hub_round(lab, cfg, idle, secs).items():
                            raw.append((r, n, k, v))
                finally:
                    for pid in idle:
                        os.kill(pid, signal.SIGTERM)
                    for pid in idle:
                        stop(pid)
        finally:
            stop(sink.pid)
            sink.wait()
    return raw


def flood(lab, exe, logdir, rounds, secs):
    """Per round: TCP goodput without and with the flood."""
    raw = []
    run("ip", "-n", lab.a, "addr", "add", f"{OTHER}/{PREFIX}", "dev", lab.va)
    with Gre(lab, logdir, exe, "flood") as cfg:
        for r in range(1, rounds + 1):
            log(f"flood round {r}/{rounds}")
            raw.append((r, "tcp_mbps", tcp(lab, cfg, secs)["tcp_mbps"]))
            # runs well past the transfer and is stopped once it is done
            flooder = subprocess.Popen(lab.inside(lab.a, sys.executable, "-c", PACED, "gre", UNDER_B, "0", OTHER,
                                                  str(FLOOD_PPS), str(secs + 60), str(FLOOD_BURSTS)),
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            try:
                time.sleep(1)  # the flood is under way
                raw.append((r, "tcp_flood_mbps", tcp(lab, cfg, secs)["tcp_mbps"]))
                if flooder.poll() is not None:
                    raise Broken(f"flooder ended early: {flooder.stderr.read().strip()}")
            finally:
                if flooder.poll() is None:
                    stop(flooder.pid)
                flooder.wait()
    return raw


def median(vals):
    vals = [v for v in vals if v == v]
    return statistics.median(vals) if vals else float("nan")


def hub_rows(hubraw, counts, rounds):
    """The medians of each count of daemons."""
    rows = {}
    for n in counts:
        rows[n] = {k: median(v for r, m, kk, v in hubraw if m == n and kk == k)
                   for k in ("delivered_pct", "cpu_us", "idle_ticks")}
        # the median of the ratios of each round, taken minutes apart at most
        by = {(r, m): v for r, m, k, v in hubraw if k == "cpu_us"}
        rows[n]["cpu_ratio"] = median(by[(r, n)] / by[(r, counts[0])] for r in range(1, rounds + 1)
                                      if (r, n) in by and (r, counts[0]) in by)
    return rows


def hub_table(rows, counts):
    head = ["instances", "delivered, %", "host CPU/packet, us", "host CPU/packet vs 1",
            "idle daemons' CPU, ticks"]
    body = [[str(n), f"{rows[n]['delivered_pct']:.2f}", fmt(rows[n]["cpu_us"]), fmt(rows[n]["cpu_ratio"]),
             fmt(rows[n]["idle_ticks"])] for n in counts]
    width = [max(len(x[i]) for x in [head] + body) for i in range(len(head))]

    def line(cells):
        return "  ".join(c.rjust(w) for c, w in zip(cells, width))
    return [f"hub: {PPS:,} packets/s of {SMALL} B UDP into one tunnel, the other daemons idle",
            line(head), line(["-" * w for w in width])] + [line(b) for b in body]


def hub_targets(rows, wanted=TARGETS):
    lines = []
    for text, key, n, op, bound in wanted:
        v = rows.get(n, {}).get(key)
        lines.append(f"  {text}: " + ("not measured" if v is None else
                                      f"{fmt(v)} -> {'met' if check(v, op, bound) else 'NOT met'}"))
    return lines


def report(hubraw, floodraw, counts, rounds):
    rows = hub_rows(hubraw, counts, rounds)
    lines = hub_table(rows, counts)
    good = {r: v for r, k, v in floodraw if k == "tcp_mbps"}
    bad = {r: v for r, k, v in floodraw if k == "tcp_flood_mbps"}
    flood_ratio = median(bad[r] / good[r] for r in good if r in bad and good[r])
    lines += ["", f"flood: {FLOOD_PPS:,} well-formed GRE datagrams/s from {OTHER}, not the peer",
              f"  TCP goodput without {fmt(median(good.values()))} Mbit/s, during {fmt(median(bad.values()))}"
              f" Mbit/s: {fmt(flood_ratio)} of it", "", "targets:"] + hub_targets(rows)
    text, op, bound = FLOOD_TARGET
    lines.append(f"  {text}: {fmt(flood_ratio)} -> {'met' if check(flood_ratio, op, bound) else 'NOT met'}")
    return rows, flood_ratio, lines


def check(v, op, bound):
    return {">=": v >= bound, "<=": v <= bound}[op]


def chart(rows, flood_ratio, counts, path, title):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (left, mid, right) = plt.subplots(1, 3, figsize=(9, 3.2), gridspec_kw={"width_ratios": [3, 3, 1]})
    x = [str(n) for n in counts]
    for ax, key, label, target in ((left, "cpu_ratio", "host CPU per packet, vs 1 instance", 1.6),
                                   (mid, "delivered_pct", "delivered on the busy tunnel, %", 99)):
        vals = [rows[n][key] for n in counts]
        ax.bar(x, vals, color="tab:blue")
        for xx, v in zip(x, vals):
            ax.text(xx, v, f"{v:.2f}", ha="center", va="bottom", fontsize=8)
        ax.axhline(target, color="tab:red", linewidth=0.8, linestyle="--")
        ax.set_xlabel("instances on one address")
        ax.set_title(label, fontsize=9)
    mid.set_ylim(0, 105)
    right.bar(["TCP"], [flood_ratio], color="tab:gray")
    right.text(0, flood_ratio, f"{flood_ratio:.2f}", ha="center", va="bottom", fontsize=8)
    right.axhline(0.9, color="tab:red", linewidth=0.8, linestyle="--")
    right.set_ylim(0, max(1.15, flood_ratio * 1.15))
    right.set_title("goodput under\njunk flood, vs none", fontsize=9)
    fig.suptitle(f"{title}\ndashed: the targets", fontsize=9)
    fig.tight_layout()
    fig.savefig(path, dpi=100)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--gre", required=True, help="the gre binary to measure")
    ap.add_argument("--smoke", action="store_true", help="one short round, for CI")
    args = ap.parse_args()
    outdir, logdir = folders(args.smoke)
    counts, rounds, secs = ((1, 8), 1, 1) if args.smoke else ((1, 8, 32, 128), 3, 8)

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    with Lab() as lab:
        hubraw = hub(lab, args.gre, logdir, counts, rounds, secs)
        floodraw = flood(lab, args.gre, logdir, rounds, secs)

    rows, flood_ratio, lines = report(hubraw, floodraw, counts, rounds)
    kind = "smoke" if args.smoke else "benchmark"
    title = f"gre hub {kind}: median of {rounds} round(s), {time.strftime('%Y-%m-%d')}"
    text = "\n".join([title, f"machine: {machine()}", ""] + lines) + "\n"
    print(text, end="")
    with open(os.path.join(outdir, "hub.txt"), "w") as f:
        f.write(text)
    with open(os.path.join(outdir, "hub.tsv"), "w") as f:
        f.write("round\tinstances\tfigure\tvalue\n")
        for r, n, k, v in hubraw:
            f.write(f"{r}\t{n}\t{k}\t{v:.6g}\n")
        for r, k, v in floodraw:
            f.write(f"{r}\t-\t{k}\t{v:.6g}\n")
    chart(rows, flood_ratio, counts, os.path.join(outdir, "hub.png"), f"{title}\n{machine()}")


if __name__ == "__main__":
    scenario(main)
