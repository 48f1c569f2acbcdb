#!/usr/bin/env python3
"""Measures gre against the bare veth path and OpenVPN.

Two network namespaces joined by a veth pair carry each configuration in
turn.  The machine is shared and small, so absolute figures are noisy: what
counts are the ratios taken in the same run and the per-packet costs.
Exits non-zero only when something is broken (a daemon that does not start,
a path that passes nothing, a tool that fails), never on a slow figure.
"""
import argparse
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from proc import kill_pid, pid_alive, rss_kib, stat_fields, wait_for  # noqa: E402

UNDER_A, UNDER_B = "198.18.0.1", "198.18.0.2"
PREFIX = 24
GRE_A, GRE_B = "198.19.0.1", "198.19.0.2"
OVPN_A, OVPN_B = "198.19.1.1", "198.19.1.2"
GRE_MTU = 1476   # 1500 less the outer IPv4 header and the GRE header
OVPN_MTU = 1472  # 1500 less the outer IPv4 and UDP headers
VETH_MTU = 1500
TCP_HEADERS = 52  # IPv4, TCP and its timestamp option: an MTU less this is a segment's data
OVPN_PORT = 1194
IPERF_PORT = 5201
SMALL = 64            # UDP payload bytes of the small-packet tests
FIXED_PPS = 50000     # offered rate of the fixed-rate test
STRACE_PPS = 2000     # strace slows the daemon; stay below what it then keeps up with
GRE_PROTO = 47
TCP_LISTEN = "0A"     # socket state in /proc/net/tcp
TICK = os.sysconf("SC_CLK_TCK")
# What the relay loop may call once it runs (glibc's select is pselect6).
EXPECTED_SYSCALLS = {"select", "pselect6", "recvfrom", "write", "readv", "sendto"}
PIN = len(os.sched_getaffinity(0)) >= 2

# What the figures must show; checked and printed, never a reason to fail.
TARGETS = (
    ("TCP throughput >= 1.25x OpenVPN's", "tcp_mbps", "gre/openvpn", ">=", 1.25),
    ("CPU per packet, sender <= 0.9x OpenVPN's", "cpu_tx_udp_us", "gre/openvpn", "<=", 0.9),
    ("CPU per packet, receiver <= 0.9x OpenVPN's", "cpu_rx_udp_us", "gre/openvpn", "<=", 0.9),
    ("CPU per packet on TCP, sender <= 0.9x OpenVPN's", "cpu_tx_tcp_us", "gre/openvpn", "<=", 0.9),
    ("CPU per packet on TCP, receiver <= 0.9x OpenVPN's", "cpu_rx_tcp_us", "gre/openvpn", "<=", 0.9),
    ("loss at 50,000 packets/s < 1%", "udp_fixed_loss_pct", "gre", "<", 1.0),
    ("RSS of the static build < 1 MiB", "rss_kib", "gre-static", "<", 1024),
)

# The figures in the order of the table, and whether gre's figure over the
# other's says something: a ratio of two loss rates near zero does not.
METRICS = (
    ("tcp_mbps", "TCP throughput, Mbit/s", True),
    ("tcp_retrans_pct", "TCP retransmits, % of segments", False),
    ("udp_fixed_pps", "64 B UDP at 50k/s: delivered, pkt/s", True),
    ("udp_fixed_loss_pct", "64 B UDP at 50k/s: loss, %", False),
    ("udp_max_pps", "64 B UDP unlimited: delivered, pkt/s", True),
    ("udp_max_loss_pct", "64 B UDP unlimited: loss, %", False),
    ("rtt_min_ms", "ping RTT min, ms", True),
    ("rtt_avg_ms", "ping RTT avg, ms", True),
    ("cpu_tx_tcp_us", "CPU/packet sender, TCP, us", True),
    ("cpu_rx_tcp_us", "CPU/packet receiver, TCP, us", True),
    ("cpu_tx_udp_us", "CPU/packet sender, 64 B at 50k/s, us", True),
    ("cpu_rx_udp_us", "CPU/packet receiver, 64 B at 50k/s, us", True),
    ("cpu_tx_max_us", "CPU/packet sender, 64 B unlimited, us", True),
    ("cpu_rx_max_us", "CPU/packet receiver, 64 B unlimited, us", True),
    ("usr_tx_udp_pct", "user share of CPU, sender, 64 B at 50k/s, %", False),
    ("usr_rx_udp_pct", "user share of CPU, receiver, 64 B at 50k/s, %", False),
    ("rss_kib", "RSS per process (larger), KiB", True),
    ("exe_kib", "executable size, KiB", True),
    ("sock_drops_tcp_pct", "underlay socket drops, TCP, % of segments", False),
    ("sock_drops_udp_pct", "underlay socket drops, 64 B at 50k/s, %", False),
    ("sock_drops_max_pct", "underlay socket drops, 64 B unlimited, %", False),
    ("tun_drops_max_pct", "TUN queue drops at sender, 64 B unlimited, %", False),
)

NOTES = (
    "notes: CPU/packet is the daemon's utime+stime over the packets through its TUN device.",
    "  On TCP the sender's figure also holds the TCP work of iperf3's connection: an ACK",
    "  the daemon writes to its TUN device is processed in its context, sending the next",
    "  segments.  The 64 B UDP figures are the relay's own cost.",
)

RATIOS = (("gre", "openvpn"), ("gre", "direct"), ("gre-static", "openvpn"))

# The ratios the chart shows: the figure, its label, and which build of gre.
CHART = (
    ("tcp_mbps", "TCP throughput", "gre"),
    ("udp_max_pps", "64 B UDP delivered, unlimited", "gre"),
    ("rtt_avg_ms", "ping RTT avg", "gre"),
    ("cpu_tx_tcp_us", "CPU/packet sender, TCP", "gre"),
    ("cpu_rx_tcp_us", "CPU/packet receiver, TCP", "gre"),
    ("cpu_tx_udp_us", "CPU/packet sender, 64 B at 50k/s", "gre"),
    ("cpu_rx_udp_us", "CPU/packet receiver, 64 B at 50k/s", "gre"),
    ("rss_kib", "RSS, static build", "gre-static"),
)


class Broken(Exception):
    pass


def log(*a):
    print(*a, file=sys.stderr, flush=True)


def run(*cmd, timeout=60, check=True):
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    if check and p.returncode != 0:
        raise Broken(f"{' '.join(cmd)}: exit {p.returncode}: {p.stderr.strip()}")
    return p.stdout


def until(what, test, limit=10.0):
    v = wait_for(test, limit, 0.05)
    if not v:
        raise Broken(f"timed out waiting for {what}")
    return v


def stop(pid):
    """Stops one process of ours by its id and waits until it is gone."""
    if not kill_pid(pid):
        raise Broken(f"pid {pid} outlived SIGKILL")


class Lab:
    """The two namespaces and the veth pair between them."""

    def __init__(self):
        tag = os.getpid()
        self.a, self.b = f"benchA{tag}", f"benchB{tag}"
        self.va, self.vb = f"bva{tag}", f"bvb{tag}"
        cpus = sorted(os.sched_getaffinity(0))
        self.cpu = {self.a: cpus[0], self.b: cpus[-1]}
        self.side = {self.a: "a", self.b: "b"}

    def __enter__(self):
        try:
            self.build()
        except BaseException:
            self.__exit__()
            raise
        return self

    def build(self):
        for ns in (self.a, self.b):
            run("ip", "netns", "add", ns)
            # No IPv6: router solicitations and the like would land in the counters.
            self.sh(ns, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1",
                    "net.ipv6.conf.default.disable_ipv6=1")
            run("ip", "-n", ns, "link", "set", "lo", "up")
        run("ip", "link", "add", self.va, "netns", self.a, "type", "veth",
            "peer", "name", self.vb, "netns", self.b)
        for ns, dev, addr in ((self.a, self.va, UNDER_A), (self.b, self.vb, UNDER_B)):
            run("ip", "-n", ns, "addr", "add", f"{addr}/{PREFIX}", "dev", dev)
            run("ip", "-n", ns, "link", "set", dev, "up")

    def __exit__(self, *exc):
        for ns in (self.a, self.b):
            # Only what this run started lives in its namespaces.
            for pid in self.pids(ns):
                stop(pid)
            run("ip", "netns", "del", ns, check=False)

    def inside(self, ns, *cmd):
        """cmd run in ns, on that namespace's core when there are two: each
        namespace stands for a host, and left to itself the scheduler
        places the four busy processes differently from run to run."""
        pin = ("taskset", "-c", str(self.cpu[ns])) if PIN else ()
        return ["ip", "netns", "exec", ns, *pin, *cmd]

    def sh(self, ns, *cmd, **kw):
        return run(*self.inside(ns, *cmd), **kw)

    def pids(self, ns):
        return [int(p) for p in run("ip", "netns", "pids", ns, check=False).split()]

    def daemon(self, ns, exe, besides=frozenset()):
        """The process in ns running exe, once there is one, other than those
        in besides."""
        exe = os.path.realpath(exe)

        def find():
            for pid in set(self.pids(ns)) - besides:
                try:
                    if os.readlink(f"/proc/{pid}/exe") == exe and pid_alive(pid):
                        return pid
                except OSError:
                    pass
            return None
        return until(f"{exe} in {ns}", find)


# --- what one configuration is --------------------------------------------

class Direct:
    name = "direct"
    target = UNDER_B
    mtu = VETH_MTU

    def __init__(self, lab):
        self.lab = lab
        self.pids = None
        self.dev = lab.va

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        pass


class Tunnel:
    """Two daemons, one per namespace, and their TUN devices."""

    def __init__(self, lab, logdir):
        self.lab = lab
        self.logdir = logdir
        self.pids = None

    def __exit__(self, *exc):
        if self.pids:
            for pid in self.pids:
                stop(pid)


class Gre(Tunnel):
    target = GRE_B
    mtu = GRE_MTU
    dev = "gtun0"  # not gre0: ip_gre, once loaded, puts a device of that name in every namespace
    sock = ("raw", GRE_PROTO)

    def __init__(self, lab, logdir, exe, name):
        super().__init__(lab, logdir)
        self.exe, self.name = exe, name

    def __enter__(self):
        lab = self.lab
        pids = []
        for ns, remote, local, inner, peer in (
                (lab.a, UNDER_B, UNDER_A, GRE_A, GRE_B),
                (lab.b, UNDER_A, UNDER_B, GRE_B, GRE_A)):
            # Started as a user starts it: the command returns once the
            # daemon has detached.
            with open(os.path.join(self.logdir, f"{self.name}-{lab.side[ns]}.log"), "w") as out:
                p = subprocess.run(lab.inside(ns, self.exe, self.dev, remote, local),
                                   stdout=out, stderr=out, timeout=10)
            if p.returncode != 0:
                raise Broken(f"{self.exe} exited {p.returncode} in {ns}")
            pids.append(lab.daemon(ns, self.exe))
            self.pids = pids
            run("ip", "-n", ns, "addr", "add", inner, "peer", peer, "dev", self.dev)
            run("ip", "-n", ns, "link", "set", self.dev, "mtu", str(self.mtu), "up")
        return self


class Openvpn(Tunnel):
    name = "openvpn"
    target = OVPN_B
    mtu = OVPN_MTU
    dev = "ovpn0"
    sock = ("udp", OVPN_PORT)
    exe = "/usr/sbin/openvpn"

    def __enter__(self):
        lab = self.lab
        pids = []
        for ns, remote, local, inner, peer in (
                (lab.a, UNDER_B, UNDER_A, OVPN_A, OVPN_B),
                (lab.b, UNDER_A, UNDER_B, OVPN_B, OVPN_A)):
            # Point to point over UDP with neither cipher nor auth nor the
            # kernel data channel: a userspace relay like gre.
            lab.sh(ns, self.exe, "--daemon", "--log", os.path.join(self.logdir, f"openvpn-{lab.side[ns]}.log"),
                   "--dev", self.dev, "--dev-type", "tun", "--tun-mtu", str(self.mtu),
                   "--proto", "udp", "--local", local, "--remote", remote,
                   "--port", str(OVPN_PORT), "--ifconfig", inner, peer,
                   "--cipher", "none", "--auth", "none", "--disable-dco", "--verb", "1")
            pids.append(lab.daemon(ns, self.exe))
            self.pids = pids
            until(f"{self.dev} up in {ns}",
                  lambda: inner in run("ip", "-n", ns, "-4", "addr", "show", "dev", self.dev, check=False))
        return self


# --- readings from /proc -----------------------------------------------------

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


# --- the tests ----------------------------------------------------------------

def ping(lab, cfg, count):
    out = lab.sh(lab.a, "ping", "-q", "-c", str(count), "-i", "0.01", "-W", "1", cfg.target,
                 check=False, timeout=30)
    m = re.search(r"(\d+) received", out)
    if not m or int(m.group(1)) == 0:
        raise Broken(f"{cfg.name}: no ping reply from {cfg.target}")
    rtt = re.search(r"= ([\d.]+)/([\d.]+)/", out)
    return {"rtt_min_ms": float(rtt.group(1)), "rtt_avg_ms": float(rtt.group(2))}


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


def tcp(lab, cfg, secs):
    end, before, after = iperf(lab, cfg, secs)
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


# --- the report -----------------------------------------------------------------

def fmt(v):
    if v is None or v != v:
        return "-"
    if abs(v) >= 100:
        return f"{v:,.0f}"
    if abs(v) >= 1:
        return f"{v:.2f}"
    return f"{v:.3f}"


def ratio(a, b):
    if a is None or b is None or b == 0 or a != a or b != b:
        return None
    return a / b


def table(med, cols):
    rows = []
    for key, label, _ in METRICS:
        vals = [med[c].get(key) for c in cols]
        if any(v is not None for v in vals):
            rows.append([label] + [fmt(v) for v in vals])
    head = ["figure (median)"] + cols
    width = [max(len(r[i]) for r in rows + [head]) for i in range(len(head))]

    def line(cells):
        return "  ".join(c.ljust(width[0]) if i == 0 else c.rjust(width[i])
                         for i, c in enumerate(cells))
    return [line(head), line(["-" * w for w in width])] + [line(r) for r in rows]


def targets(med):
    lines = []
    for text, key, where, op, bound in TARGETS:
        v = med[where].get(key)
        if v is None:
            lines.append(f"  {text}: not measured")
            continue
        ok = {">=": v >= bound, "<=": v <= bound, "<": v < bound}[op]
        lines.append(f"  {text}: {fmt(v)} -> {'met' if ok else 'NOT met'}")
    return lines


def chart(med, path, title):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(8, 4.5))
    y = range(len(CHART))
    for off, other, colour in ((-0.2, "openvpn", "tab:blue"), (0.2, "direct", "tab:gray")):
        vals = [med.get(f"{g}/{other}", {}).get(k) for k, _, g in CHART]
        ys = [i + off for i, v in zip(y, vals) if v]
        vs = [v for v in vals if v]
        ax.barh(ys, vs, height=0.38, color=colour, label=f"gre / {other}")
        for yy, v in zip(ys, vs):
            ax.text(v, yy, f" {v:.2f}", va="center", fontsize=8)
    ax.axvline(1, color="black", linewidth=0.8)
    ax.set_xscale("log")
    ax.set_yticks(list(y))
    ax.set_yticklabels([label for _, label, _ in CHART])
    ax.invert_yaxis()
    ax.set_xlabel("ratio, log scale (throughput: higher is better; RTT, CPU, RSS: lower)")
    ax.set_title(title, fontsize=10)
    ax.legend(loc="lower right", fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=100)


def machine():
    with open("/proc/cpuinfo") as f:
        cpu = re.search(r"^model name\s*:\s*(.*)$", f.read(), re.M).group(1)
    return f"{os.cpu_count()} cores, {cpu}, Linux {os.uname().release}"


def folders(smoke):
    """Where the results go, and the daemons' output and strace's: beside
    the builds, not into the results that are kept.  Both are made."""
    here = os.path.dirname(os.path.abspath(__file__))
    outdir = os.path.join(here, "..", "build-bench", "smoke") if smoke else os.path.join(here, "results")
    logdir = os.path.join(here, "..", "build-bench", "logs")
    for d in (outdir, logdir):
        os.makedirs(d, exist_ok=True)
    return outdir, logdir


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--gre", required=True, help="the gre binary to measure")
    ap.add_argument("--gre-static", required=True, help="its static stripped build")
    ap.add_argument("--smoke", action="store_true", help="one short round, for CI")
    args = ap.parse_args()
    outdir, logdir = folders(args.smoke)
    rounds, secs, pings = (1, 2, 20) if args.smoke else (5, 4, 50)

    # Stop cleanly, namespaces and daemons removed, when told to stop.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    raw = []
    strace_lines = []
    with Lab() as lab:
        configs = (
            (lambda: Direct(lab), full_round),
            (lambda: Gre(lab, logdir, args.gre, "gre"), full_round),
            (lambda: Openvpn(lab, logdir), full_round),
            (lambda: Gre(lab, logdir, args.gre_static, "gre-static"), static_round),
        )
        for r in range(1, rounds + 1):
            # Rounds go through every configuration in turn, so that a spell
            # of load from elsewhere hits all of them alike.
            for make, measure in configs:
                with make() as cfg:
                    log(f"round {r}/{rounds}: {cfg.name}")
                    ping(lab, cfg, 3)  # warms the neighbour tables
                    for k, v in measure(lab, cfg, secs, pings).items():
                        raw.append((cfg.name, r, k, v))
        with Gre(lab, logdir, args.gre, "gre") as cfg:
            log("strace on gre")
            strace_lines = strace_picture(lab, cfg, secs, logdir)

    names = ["direct", "gre", "openvpn", "gre-static"]
    med = {}
    for n in names:
        med[n] = {}
        for key in {k for c, _, k, _ in raw if c == n}:
            vals = [v for c, _, k, v in raw if c == n and k == key and v == v]
            if vals:
                med[n][key] = statistics.median(vals)
    # A ratio is the median of the ratios of each round, whose figures were
    # taken minutes apart at most, so slow changes in the load cancel out.
    by = {(c, r, k): v for c, r, k, v in raw}
    for num, den in RATIOS:
        q = f"{num}/{den}"
        med[q] = {}
        for key in med[num].keys() & {k for k, _, quotient in METRICS if quotient}:
            vals = [ratio(by.get((num, r, key)), by.get((den, r, key))) for r in range(1, rounds + 1)]
            vals = [v for v in vals if v is not None]
            if vals:
                med[q][key] = statistics.median(vals)

    with open(os.path.join(outdir, "latest.tsv"), "w") as f:
        f.write("config\tround\tfigure\tvalue\n")
        for c, r, k, v in raw:
            f.write(f"{c}\t{r}\t{k}\t{v:.6g}\n")
        for c in med:
            for k in sorted(med[c]):
                f.write(f"{c}\tmedian\t{k}\t{med[c][k]:.6g}\n")

    title = f"gre {'smoke' if args.smoke else 'benchmark'}: median of {rounds} round(s), {time.strftime('%Y-%m-%d')}"
    report = [title, f"machine: {machine()}", "ratios: the median of the ratios of each round", ""] + \
        table(med, list(med)) + \
        ["", "targets:"] + targets(med) + ["", *NOTES, ""] + strace_lines
    text = "\n".join(report) + "\n"
    print(text, end="")
    with open(os.path.join(outdir, "latest.txt"), "w") as f:
        f.write(text)
    chart(med, os.path.join(outdir, "latest.png"), f"{title}\n{machine()}")


if __name__ == "__main__":
    try:
        main()
    except Broken as e:
        log(f"bench: {e}")
        sys.exit(1)
