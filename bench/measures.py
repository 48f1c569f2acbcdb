"""The measures a scenario takes of a configuration: readings from /proc,
ping, iperf3 over TCP and UDP, memory, strace's picture of the system
calls, and the rounds that take them in turn."""
import json
import os
import re
import signal
import statistics
import subprocess
import time

from lab import TICK, Broken, log, stop, until
from proc import rss_kib, stat_fields

TCP_HEADERS = 52  # IPv4, TCP and its timestamp option: an MTU less this is a segment's data
IPERF_PORT = 5201
SMALL = 64            # UDP payload bytes of the small-packet tests
FIXED_PPS = 50000     # offered rate of the fixed-rate test
STRACE_PPS = 2000     # strace slows the daemon; stay below what it then keeps up with
TCP_LISTEN = "0A"     # socket state in /proc/net/tcp
# What the relay loop may call once it runs (glibc's select is pselect6).
EXPECTED_SYSCALLS = {"select", "pselect6", "recvfrom", "write", "readv", "sendto"}


# --- readings from /proc -----------------------------------------------------

def cpu_ns(pid):
    """CPU time on the scheduler's clock, in nanoseconds: finer than the
    ticks of /proc/<pid>/stat, for small costs."""
    with open(f"/proc/{pid}/schedstat") as f:
        return int(f.read().split()[0])


def cpu_ticks(pid):
    """utime and stime."""
    fields = stat_fields(pid)
    return int(fields[11]), int(fields[12])


def dev_stats(pid, dev):
    """rx and tx packets and tx drops of dev in pid's namespace."""
    with open(f"/proc/{pid}/net/dev") as f:
        for line in f:
            name, _, rest = line.partition(":")
            if name.strip() == dev:
                v = [int(x) for x in rest.split()]
                return {"rx": v[1], "tx": v[9], "txdrop": v[11]}
    raise Broken(f"no {dev} in the namespace of pid {pid}")


def wakeups(pid):
    """How often the daemon has slept in its wait and been woken: its
    voluntary context switches."""
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("voluntary_ctxt_switches:"))


def sock_drops(pid, table, port):
    """Drops of the sockets in pid's namespace listed in /proc/net/<table>
    with the local port given (for a raw socket: its protocol)."""
    total = 0
    with open(f"/proc/{pid}/net/{table}") as f:
        next(f)
        for line in f:
            v = line.split()
            if int(v[1].split(":")[1], 16) == port:
                total += int(v[-1])
    return total


class Snapshot:
    """CPU time and counters of a configuration's daemons at one moment."""

    def __init__(self, cfg):
        self.cfg = cfg
        if cfg.pids:
            self.cpu = [cpu_ticks(p) for p in cfg.pids]
            self.dev = [dev_stats(p, cfg.dev) for p in cfg.pids]
            self.sock = [sock_drops(p, *cfg.sock) for p in cfg.pids]

    def since(self, before, out, suffix, sent):
        """Per-packet CPU of each side and the drops as a share of the sent
        packets, from before to now."""
        if not self.cfg.pids:
            return
        nan = float("nan")
        for side, i in (("tx", 0), ("rx", 1)):
            # Each daemon relays both ways: what it read from its TUN device
            # (the TUN's tx) and what it wrote to it (the TUN's rx).
            pkts = sum(self.dev[i][k] - before.dev[i][k] for k in ("rx", "tx"))
            usr, sys_ = (a - b for a, b in zip(self.cpu[i], before.cpu[i]))
            out[f"cpu_{side}_{suffix}_us"] = (usr + sys_) / TICK / pkts * 1e6 if pkts else nan
            out[f"usr_{side}_{suffix}_pct"] = usr / (usr + sys_) * 100 if usr + sys_ else nan
        tun = self.dev[0]["txdrop"] - before.dev[0]["txdrop"]
        sock = sum(self.sock) - sum(before.sock)
        out[f"tun_drops_{suffix}_pct"] = tun / sent * 100 if sent else nan
        out[f"sock_drops_{suffix}_pct"] = sock / sent * 100 if sent else nan


# --- the measures ----------------------------------------------------------------

def ping(lab, cfg, count):
    """The round trip's minimum and mean, and its median, which the odd
    reply that waited for a core to wake moves less than it moves the
    mean."""
    out = lab.sh(lab.a, "ping", "-c", str(count), "-i", "0.01", "-W", "1", cfg.target,
                 check=False, timeout=30)
    m = re.search(r"(\d+) received", out)
    if not m or int(m.group(1)) == 0:
        raise Broken(f"{cfg.name}: no ping reply from {cfg.target}")
    rtt = re.search(r"= ([\d.]+)/([\d.]+)/", out)
    times = [float(t) for t in re.findall(r"time=([\d.]+) ms", out)]
    return {"rtt_min_ms": float(rtt.group(1)), "rtt_avg_ms": float(rtt.group(2)),
            "rtt_med_ms": statistics.median(times)}


def iperf(lab, cfg, secs, *opts):
    server = subprocess.Popen(lab.inside(lab.b, "iperf3", "-s", "-1", "-B", cfg.target),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        def listening():
            with open(f"/proc/{server.pid}/net/tcp") as f:
                return any(l.split()[1].endswith(f":{IPERF_PORT:04X}") and l.split()[3] == TCP_LISTEN
                           for l in list(f)[1:])
        until("iperf3 server", listening)
        before = Snapshot(cfg)
        p = subprocess.run(lab.inside(lab.a, "iperf3", "-c", cfg.target, "-t", str(secs), "-J", *opts),
                           capture_output=True, text=True, timeout=secs + 30)
        after = Snapshot(cfg)
        server.wait(timeout=10)
    finally:
        if server.poll() is None:
            stop(server.pid)
            server.wait()
    res = json.loads(p.stdout)
    if "error" in res:
        raise Broken(f"{cfg.name}: iperf3 {' '.join(opts)}: {res['error']}")
    return res["end"], before, after


def tcp(lab, cfg, secs, *opts):
    end, before, after = iperf(lab, cfg, secs, *opts)
    sent = end["sum_sent"]
    segments = sent["bytes"] / (cfg.mtu - TCP_HEADERS)
    out = {"tcp_mbps": end["sum_received"]["bits_per_second"] / 1e6,
           "tcp_retrans_pct": sent["retransmits"] / segments * 100}
    after.since(before, out, "tcp", segments)
    return out


def udp(lab, cfg, secs, pps, suffix):
    rate = str(pps * SMALL * 8) if pps else "0"
    end, before, after = iperf(lab, cfg, secs, "-u", "-l", str(SMALL), "-b", rate)
    r = end["sum_received"]
    if r["packets"] == 0 or r["packets"] == r["lost_packets"]:
        raise Broken(f"{cfg.name}: no UDP packet delivered")
    out = {f"udp_{suffix}_pps": (r["packets"] - r["lost_packets"]) / r["seconds"],
           f"udp_{suffix}_loss_pct": r["lost_percent"]}
    after.since(before, out, "udp" if pps else "max", end["sum_sent"]["packets"])
    return out


def per_packet(lab, cfg, secs, metrics):
    """The UDP figures at FIXED_PPS, and each daemon's CPU nanoseconds
    (ns_tx, ns_rx) and wake-ups (wake_tx, wake_rx) per packet through its
    interface, the sender's and the receiver's; gives those that metrics
    name.  The daemons sit idle, at no cost, while iperf3 starts and stops
    around the stream."""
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
    return {k: v for k, v in fig.items() if k in {m for m, _, _ in metrics}}


# The figures of per_packet, as the scenarios that pit two configurations
# of the same relay against each other report them.
PER_PACKET = (
    ("ns_tx", f"CPU/packet sender, {SMALL} B at 50k/s, ns", True),
    ("ns_rx", f"CPU/packet receiver, {SMALL} B at 50k/s, ns", True),
    ("wake_tx", "wake-ups/packet sender", True),
    ("wake_rx", "wake-ups/packet receiver", True),
    ("udp_fixed_pps", f"{SMALL} B UDP at 50k/s: delivered, pkt/s", True),
    ("udp_fixed_loss_pct", f"{SMALL} B UDP at 50k/s: loss, %", False),
)


def paired_rounds(lab, count, names, start, secs, metrics):
    """count rounds of per_packet over each configuration of names, the
    order swapped each round; start(name) gives a started configuration
    as a context.  Gives (name, round, figure, value) rows."""
    raw = []
    for r in range(1, count + 1):
        for name in names if r % 2 else names[::-1]:
            with start(name) as cfg:
                log(f"round {r}/{count}: {name}")
                ping(lab, cfg, 3)  # warms the neighbour tables
                raw += [(name, r, k, v) for k, v in per_packet(lab, cfg, secs, metrics).items()]
    return raw


def memory(cfg):
    if not cfg.pids:
        return {}
    return {"rss_kib": max(rss_kib(p) for p in cfg.pids),
            "exe_kib": os.path.getsize(os.path.realpath(cfg.exe)) / 1024}


def full_round(lab, cfg, secs, pings):
    fig = ping(lab, cfg, pings)
    fig.update(tcp(lab, cfg, secs))
    fig.update(udp(lab, cfg, secs, FIXED_PPS, "fixed"))
    fig.update(udp(lab, cfg, secs, 0, "max"))
    fig.update(memory(cfg))
    return fig


def static_round(lab, cfg, secs, pings):
    """The static build: what it costs in memory and that it relays."""
    fig = ping(lab, cfg, pings)
    fig.update(udp(lab, cfg, secs, FIXED_PPS, "fixed"))
    fig.update(memory(cfg))
    return fig


def rounds(lab, configs, count, secs, pings, swap=False):
    """Every figure of every round as (config, round, figure, value).
    configs holds (make, measure) pairs: make gives the configuration as a
    context, measure takes its figures.  With swap, every other round goes
    through them backwards, so that of two neighbours neither is always
    the one that comes first."""
    raw = []
    for r in range(1, count + 1):
        # Rounds go through every configuration in turn, so that a spell
        # of load from elsewhere hits all of them alike.
        for make, measure in configs if r % 2 or not swap else configs[::-1]:
            with make() as cfg:
                log(f"round {r}/{count}: {cfg.name}")
                ping(lab, cfg, 3)  # warms the neighbour tables
                for k, v in measure(lab, cfg, secs, pings).items():
                    raw.append((cfg.name, r, k, v))
    return raw


def strace_picture(lab, cfg, secs, logdir):
    """System calls per packet of each gre daemon under a moderate load."""
    tracers = []
    for side, pid in zip(("sender", "receiver"), cfg.pids):
        path = os.path.join(logdir, f"strace-{side}.txt")
        tracers.append((side, path, subprocess.Popen(["strace", "-c", "-p", str(pid), "-o", path],
                                                     stdout=subprocess.DEVNULL,
                                                     stderr=subprocess.DEVNULL)))
    try:
        time.sleep(1)  # strace has attached by then
        before = Snapshot(cfg)
        out = udp(lab, cfg, secs, STRACE_PPS, "strace")
        after = Snapshot(cfg)
    finally:
        for _, _, t in tracers:
            t.send_signal(signal.SIGINT)
            t.wait(timeout=10)
    lines = [f"strace -c on each gre daemon during {secs} s of {SMALL} B UDP at {STRACE_PPS} packets/s"
             f" (delivered {out['udp_strace_pps']:.0f}/s, loss {out['udp_strace_loss_pct']:.2f} %)"]
    for i, (side, path, _) in enumerate(tracers):
        pkts = sum(after.dev[i][k] - before.dev[i][k] for k in ("rx", "tx"))
        calls = {}
        with open(path) as f:
            for line in f:
                v = line.split()
                if len(v) >= 5 and v[0][0].isdigit() and v[-1] != "total":
                    calls[v[-1]] = (int(v[3]), int(v[4]) if len(v) == 6 else 0)
        if not calls:
            raise Broken(f"strace saw no call of the {side}")
        lines.append(f"  {side}: {pkts} packets through its TUN device")
        lines.append(f"    {'syscall':<10} {'calls':>9} {'errors':>7} {'per packet':>10}")
        for name, (n, err) in sorted(calls.items(), key=lambda kv: -kv[1][0]):
            per = n / pkts if pkts else float("nan")
            lines.append(f"    {name:<10} {n:>9} {err:>7} {per:>10.3f}")
        n = {k: v[0] for k, v in calls.items()}
        passes = n.get("select", 0) + n.get("pselect6", 0)
        # Each wake-up moves at most one packet each way.
        bounded = all(n.get(rx, 0) <= passes and n.get(tx, 0) <= n.get(rx, 0)
                      for rx, tx in (("recvfrom", "write"), ("readv", "sendto")))
        others = sorted(set(n) - EXPECTED_SYSCALLS)
        lines.append(f"    other calls: {', '.join(others) or 'none'}; at most one receive and one"
                     f" send each way per pass: {'yes' if bounded else 'NO'}")
    return lines
