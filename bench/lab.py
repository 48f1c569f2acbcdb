"""The benchmark's lab: two network namespaces joined by a veth pair, each
standing for a one-core host, and the helpers every scenario shares to run
commands in them and find the daemons it started."""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from proc import kill_pid, pid_alive, wait_for  # noqa: E402

UNDER_A, UNDER_B = "198.18.0.1", "198.18.0.2"
PREFIX = 24
UNDER6_A, UNDER6_B = "2001:db8:18::1", "2001:db8:18::2"  # the IPv6 underlay, when the lab has one
PREFIX6 = 64
TICK = os.sysconf("SC_CLK_TCK")
PIN = len(os.sched_getaffinity(0)) >= 2


class Broken(Exception):
    pass


def scenario(main):
    """Runs a scenario's main; a breakage ends it with one line and status 1."""
    try:
        main()
    except Broken as e:
        log(f"bench: {e}")
        sys.exit(1)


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


def spread(cpus, n):
    """n of cpus, each on a physical core of its own while there are
    enough: hyperthreads of one core share its pipeline, and a relay
    beside its iperf3 on one would be measured against it."""
    def core(c):
        try:
            with open(f"/sys/devices/system/cpu/cpu{c}/topology/thread_siblings_list") as f:
                return f.read().strip()
        except OSError:
            return str(c)
    seen, first, rest = set(), [], []
    for c in cpus:
        (rest if core(c) in seen else first).append(c)
        seen.add(core(c))
    return (first + rest)[:n]


class Lab:
    """The two namespaces and the veth pair between them; with six, an
    IPv6 underlay beside the IPv4 one.  With relays, and four processors
    or more, each namespace's daemons get a core of their own beside the
    one of everything else run there."""

    def __init__(self, six=False, relays=False):
        self.six = six
        tag = os.getpid()
        self.a, self.b = f"benchA{tag}", f"benchB{tag}"
        self.va, self.vb = f"bva{tag}", f"bvb{tag}"
        cpus = sorted(os.sched_getaffinity(0))
        self.cpu = {self.a: cpus[0], self.b: cpus[-1]}
        self.relay = {}
        if relays and len(cpus) >= 4:
            app_a, relay_a, relay_b, app_b = spread(cpus, 4)
            self.cpu = {self.a: app_a, self.b: app_b}
            self.relay = {self.a: relay_a, self.b: relay_b}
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
            # Router solicitations and the like would land in the counters:
            # no IPv6, or with an IPv6 underlay, none of its own chatter (no
            # link-local addresses, no solicitations, no duplicate checks).
            quiet = ("net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1")
            if self.six:
                quiet = tuple(f"net.ipv6.conf.{c}.{k}" for c in ("all", "default")
                              for k in ("addr_gen_mode=1", "router_solicitations=0", "accept_dad=0"))
            self.sh(ns, "sysctl", "-qw", *quiet)
            run("ip", "-n", ns, "link", "set", "lo", "up")
        run("ip", "link", "add", self.va, "netns", self.a, "type", "veth",
            "peer", "name", self.vb, "netns", self.b)
        for ns, dev, addr, addr6 in ((self.a, self.va, UNDER_A, UNDER6_A), (self.b, self.vb, UNDER_B, UNDER6_B)):
            run("ip", "-n", ns, "addr", "add", f"{addr}/{PREFIX}", "dev", dev)
            if self.six:
                run("ip", "-n", ns, "addr", "add", f"{addr6}/{PREFIX6}", "dev", dev, "nodad")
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

    def cores(self):
        """Every processor the lab pins anything to."""
        return set(self.cpu.values()) | set(self.relay.values())

    def sh(self, ns, *cmd, **kw):
        return run(*self.inside(ns, *cmd), **kw)

    def pids(self, ns):
        return [int(p) for p in run("ip", "netns", "pids", ns, check=False).split()]

    def daemon(self, ns, exe, besides=frozenset()):
        """The process in ns running exe, once there is one, other than those
        in besides; moved, every thread of it, to ns's relay core if it has
        one (it starts on ns's other one, as everything run there)."""
        exe = os.path.realpath(exe)

        def find():
            for pid in set(self.pids(ns)) - besides:
                try:
                    if os.readlink(f"/proc/{pid}/exe") == exe and pid_alive(pid):
                        return pid
                except OSError:
                    pass
            return None
        pid = until(f"{exe} in {ns}", find)
        if ns in self.relay:
            for task in os.listdir(f"/proc/{pid}/task"):
                os.sched_setaffinity(int(task), {self.relay[ns]})
        return pid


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
