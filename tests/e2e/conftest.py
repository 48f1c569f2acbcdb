"""The test lab: two network namespaces joined by a veth pair, and daemons
started in them as users start them (the command detaches) and followed by
process id.  Everything is removed again when a test ends, however it ends."""

import ctypes
import itertools
import math
import os
import re
import shutil
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

from proc import (anon_kib, ended, pidfd, rss_kib, snmp_counter, stat_fields, status,
                  stop_pidfd, wait_for)

ROOT = Path(__file__).resolve().parents[2]
GRE = os.environ.get("GRE", str(ROOT / "build" / "gre"))
PY = sys.executable
TUN = "gtun"
MTU = "1476"   # 1500 less the outer IPv4 header and the GRE header
MTU6 = "1456"  # 1500 less the outer IPv6 header and the GRE header
INNER6_A = "fe80::c613:1"  # link-local, so IPv6 never leaves the tunnel's link
INNER6_B = "fe80::c613:2"
BIGMTU = "65535"  # the interface's largest, above what the daemon's buffer holds, so longer packets reach it
UNBUFFERED = ("stdbuf", "-o0")  # so that a line on standard output shows at once
FILTER_REFUSED = "calls not filtered: prctl: Invalid argument\n"
# Seconds a ping waits for replies past its last request: a reply through
# a sanitized daemon, an emulator or a guest kernel on a busy machine may
# be late, and only a lost one counts as lost.
PING_GRACE = 5
# A line of ping's for an echo reply, as opposed to an error about a request.
REPLY = re.compile(r"^\d+ bytes from .*\bicmp_seq=(\d+)\b", re.M)

_serial = itertools.count()
_libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNET = 0x40000000


def receive(sock, last, timeout=10.0):
    """Reads datagrams from sock up to the first one for which last(data,
    address) is true; gives the (data, address) pairs read before it.
    Fails when that one does not come in time."""
    got = []
    end = time.monotonic() + timeout
    while True:
        sock.settimeout(max(end - time.monotonic(), 0.001))
        try:
            data, addr = sock.recvfrom(1 << 16)
        except TimeoutError:
            raise AssertionError(f"no closing datagram in {timeout} s; got {got}") from None
        if last(data, addr):
            return got
        got.append((data, addr))


def echoed(output):
    """The sequence numbers of the requests that ping's output shows
    replies to, duplicates once."""
    return {int(seq) for seq in REPLY.findall(output)}


def _setns(fd):
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err))


class Daemon:
    """A detached gre found by its process id; its streams go to files.  It
    is held by a pidfd (fd, or one taken here), so that neither alive nor
    stop can mistake another process that later gets its id for it."""

    def __init__(self, pid, outpath, errpath, fd=None):
        self.pid = pid
        self.outpath = outpath
        self.errpath = errpath
        self.fd = pidfd(pid) if fd is None else fd

    def __del__(self):
        if self.fd is not None:
            os.close(self.fd)

    def out(self):
        return self.outpath.read_text()

    def err(self):
        return self.errpath.read_text()

    def alive(self):
        return self.fd is not None and not ended(self.fd)

    def status(self):
        return status(self.pid)

    def cputicks(self):
        fields = stat_fields(self.pid)
        return int(fields[11]) + int(fields[12])  # utime + stime

    def rss_kib(self):
        return rss_kib(self.pid)

    def anon_kib(self):
        return anon_kib(self.pid)

    def wakeups(self):
        """How often it has gone to sleep and been woken: voluntary
        context switches, one each time select waits."""
        return int(self.status()["voluntary_ctxt_switches"])

    def stop(self):
        if self.fd is not None:
            stop_pidfd(self.fd)


class Build:
    """An executable under test, the C library it was linked with, and how it
    is started: directly, or under its target's qemu-user emulator."""

    def __init__(self, name, exe, libc, emulator=None, arch=None):
        self.name = name
        self.exe = exe
        self.libc = libc
        self.emulator = emulator and shutil.which(emulator)
        self.arch = arch  # Debian's name for its architecture

    def __repr__(self):
        return self.name

    def started_err(self):
        """What its daemon says on standard error once it runs: under
        qemu-user, which refuses the system-call filter, that it runs
        without one."""
        return FILTER_REFUSED if self.emulator else ""

    def prefix(self, outer=()):
        """What comes before the executable on the command line: outer (a
        change of rights, say), then the emulator if any."""
        return (*outer, self.emulator) if self.emulator else tuple(outer)


def release_targets(dist):
    """Every target of cmake/targets, as its release artefact in dist; an
    emulator named - is none: the machine runs that target itself."""
    rows = (line.split() for line in (ROOT / "cmake" / "targets").read_text().splitlines())
    return [Build(target, f"{dist}/gre-{target}", libc, None if qemu == "-" else qemu, arch)
            for target, arch, _triple, qemu, libc, _kib in
            (row for row in rows if row and not row[0].startswith("#"))]


NATIVE = Build("native", GRE, "glibc")
# With GRE_DIST, the release artefacts there, each under its emulator
# against the native GRE as peer.
TARGETS = release_targets(os.environ["GRE_DIST"]) if os.environ.get("GRE_DIST") else []
# What the cases that hold for every build run over.
BUILDS = TARGETS or [NATIVE]


class Host:
    """One namespace: its underlay and inner addresses and a way to run in it."""

    def __init__(self, ns, veth, under, inner, linklocal=None):
        self.ns = ns
        self.veth = veth
        self.under = under
        self.inner = inner
        self.linklocal = linklocal

    def cmd(self, *args):
        return ["ip", "netns", "exec", self.ns, *map(str, args)]

    def run(self, *args, check=True, timeout=60, **kw):
        return subprocess.run(self.cmd(*args), check=check, timeout=timeout,
                              capture_output=True, text=True, **kw)

    def popen(self, *args, **kw):
        return subprocess.Popen(self.cmd(*args), **kw)

    def pids(self):
        out = subprocess.run(["ip", "netns", "pids", self.ns], capture_output=True, text=True).stdout
        return {int(p) for p in out.split()}

    def socket(self, *args):
        """A socket of the test process itself that lives in this namespace,
        for crafting and capturing packets without a helper process."""
        with open(f"/run/netns/{self.ns}") as there, open("/proc/self/ns/net") as home:
            _setns(there.fileno())
            try:
                return socket.socket(*args)
            finally:
                _setns(home.fileno())

    def stop_all(self):
        """Stops every process in the namespace.  An id listed may pass to
        another process before its pidfd is taken: only one that is in the
        namespace once it is held is signalled."""
        try:
            mine = os.stat(f"/run/netns/{self.ns}").st_ino
        except FileNotFoundError:
            return
        for pid in self.pids():
            fd = pidfd(pid)
            if fd is None:
                continue
            try:
                if os.stat(f"/proc/{pid}/ns/net").st_ino == mine:
                    stop_pidfd(fd)
            except (FileNotFoundError, ProcessLookupError):
                pass
            finally:
                os.close(fd)

    def ifindex(self, name):
        return int(self.run("cat", f"/sys/class/net/{name}/ifindex").stdout)


# The underlay of each family: a's and b's addresses, b's second address
# (a sender that is not a's peer), the prefix length, and the TUN MTU that
# leaves room for the outer header and the GRE header on a 1500-byte link.
UNDERLAYS = {
    4: ("198.18.0.1", "198.18.0.2", "198.18.0.3", 24, MTU),
    6: ("2001:db8:18::1", "2001:db8:18::2", "2001:db8:18::3", 64, MTU6),
}
# With a hop between them, b and its second address sit behind the router r.
HOPS = {
    4: ("198.18.0.254", "198.18.2.254", "198.18.2.2", "198.18.2.3"),
    6: ("2001:db8:18::fe", "2001:db8:1a::fe", "2001:db8:1a::2", "2001:db8:1a::3"),
}
LINKLOCAL_A, LINKLOCAL_B = "fe80::18:1", "fe80::18:2"  # on the veth pair of an IPv6 underlay


class Lab:
    """Namespaces a and b, underlay 198.18.0.1 and .2, inner 198.19.0.1 and .2.
    b also owns 198.18.0.3, a sender that is not a's peer.  With version 6
    the underlay is IPv6 instead, 2001:db8:18::1, ::2 and ::3, and the veth
    pair has the link-local addresses fe80::18:1 and fe80::18:2.  With a hop
    MTU, a router r stands between a and b, and its link to b has that MTU."""

    def __init__(self, tmp, version=4, hop=None):
        self.tmp = tmp
        self.six = version == 6
        under_a, under_b, self.other, self.prefix, self.mtu = UNDERLAYS[version]
        tag = f"{os.getpid()}x{next(_serial)}"
        self.r = f"grer{tag}" if hop else None
        if hop:
            gw_a, gw_b, under_b, self.other = HOPS[version]
        self.a = Host(f"grea{tag}", "va", under_a, "198.19.0.1", LINKLOCAL_A if self.six else None)
        self.b = Host(f"greb{tag}", "vb", under_b, "198.19.0.2", LINKLOCAL_B if self.six else None)
        self.daemons = []
        self.procs = []
        try:
            for h in (self.a, self.b):
                subprocess.run(["ip", "netns", "add", h.ns], check=True)
            if hop:
                self.route(hop, gw_a, gw_b)
            else:
                subprocess.run(["ip", "link", "add", "va", "netns", self.a.ns, "type", "veth",
                                "peer", "name", "vb", "netns", self.b.ns], check=True)
            for h in (self.a, self.b):
                h.run("ip", "link", "set", "lo", "up")
                self.address(h, h.under)
                if h.linklocal:
                    h.run("ip", "addr", "add", f"{h.linklocal}/64", "dev", h.veth, "nodad")
                h.run("ip", "link", "set", h.veth, "up")
            self.address(self.b, self.other)
            if hop:
                for h, gw in ((self.a, gw_a), (self.b, gw_b)):
                    h.run("ip", "route", "add", "default", "via", gw)
        except BaseException:
            self.close()
            raise

    def address(self, h, addr, dev=None):
        # an IPv6 address is usable at once, without duplicate detection
        h.run("ip", "addr", "add", f"{addr}/{self.prefix}", "dev", dev or h.veth,
              *(("nodad",) if self.six else ()))

    def route(self, hop, gw_a, gw_b):
        """The router between a and b: ra to a, rb to b with the hop's MTU."""
        subprocess.run(["ip", "netns", "add", self.r], check=True)
        r = Host(self.r, None, None, None)
        for h, mine, gw, mtu in ((self.a, "ra", gw_a, "1500"), (self.b, "rb", gw_b, str(hop))):
            subprocess.run(["ip", "link", "add", mine, "netns", self.r, "type", "veth",
                            "peer", "name", h.veth, "netns", h.ns], check=True)
            self.address(r, gw, mine)
            r.run("ip", "link", "set", mine, "mtu", mtu, "up")
            h.run("ip", "link", "set", h.veth, "mtu", mtu)
        r.run("sysctl", "-qw", "net.ipv6.conf.all.forwarding=1" if self.six else "net.ipv4.ip_forward=1")

    def close(self):
        """Removes whatever of the lab exists, also a half-built one."""
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        for d in self.daemons:
            d.stop()
        for h in (self.a, self.b):
            h.stop_all()
            subprocess.run(["ip", "netns", "del", h.ns], capture_output=True)
        if self.r:
            subprocess.run(["ip", "netns", "del", self.r], capture_output=True)

    def peer(self, h):
        return self.b if h is self.a else self.a

    def start(self, host, *args, exe=GRE, prefix=(), up=True, stderr=None):
        """Runs the starting command in host's namespace, by default with the
        tunnel's usual arguments.  Gives the finished starting command, with
        what it printed as .stdout and .stderr, and the daemon it left
        running (None if none).  stderr, a descriptor, takes the place of
        the file that standard error goes to."""
        if not args:
            args = (TUN, self.peer(host).under, host.under)
        n = next(_serial)
        outpath = self.tmp / f"{host.ns}-{n}.out"
        errpath = self.tmp / f"{host.ns}-{n}.err"
        before = host.pids()
        with open(outpath, "w") as out, open(errpath, "w") as err:
            started = subprocess.run(host.cmd(*prefix, exe, *args), stdout=out,
                                     stderr=err if stderr is None else stderr,
                                     stdin=subprocess.DEVNULL, timeout=30)
        # what the starting command printed, for checks on failed starts
        started.stdout = outpath.read_text()
        started.stderr = errpath.read_text()
        daemon = None
        for pid in host.pids() - before:
            # held first, so that what is read next is of that process
            fd = pidfd(pid)
            if fd is None:
                continue
            try:
                argv = Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")
            except (FileNotFoundError, ProcessLookupError):
                argv = []
            if exe.encode() in argv and not ended(fd):
                daemon = Daemon(pid, outpath, errpath, fd)
                self.daemons.append(daemon)
            else:
                os.close(fd)
        if daemon and up and args[0]:
            tun = args[0]
            host.run("ip", "addr", "add", f"{host.inner}/24", "dev", tun)
            host.run("ip", "link", "set", tun, "mtu", self.mtu, "up")
        return started, daemon

    def tunnel(self, exe_a=GRE, exe_b=GRE, prefix_a=(), prefix_b=()):
        """Two daemons with swapped addresses, interfaces addressed and up."""
        sa, da = self.start(self.a, exe=exe_a, prefix=prefix_a)
        sb, db = self.start(self.b, exe=exe_b, prefix=prefix_b)
        assert sa.returncode == 0 and da, (sa, self.a.ns)
        assert sb.returncode == 0 and db, (sb, self.b.ns)
        return da, db

    def ping(self, src, dst, count=3, size=56, deadline=None, interval=0.2):
        """Gives how many of the first count echo requests came back by the
        deadline, in seconds: by default the time the requests take and
        PING_GRACE more.  ping stops at the deadline, or as soon as it has
        count replies; until then it goes on sending, but only replies to
        the first count requests are counted, each once, so that a lost
        request stays lost and a late reply is not taken for one.  (Without
        a deadline, ping gives up two round trips after its last request
        once one reply has come, however late the others are.)"""
        if deadline is None:
            deadline = math.ceil(count * interval) + PING_GRACE
        r = src.run("ping", "-n", "-c", count, "-i", interval, "-w", deadline, "-s", size,
                    "-M", "do", dst, check=False, timeout=deadline + 60)
        return len(echoed(r.stdout) & set(range(1, count + 1)))

    def unanswered(self, src, dst, count=3, interval=0.2):
        """Sends count echo requests, every one, and gives how many of them
        came back within a second of the last: for a path that must answer
        none, where the caller's counters, not a longer wait, show what
        became of the requests."""
        r = src.run("ping", "-n", "-c", count, "-i", interval, "-W", 1, "-M", "do", dst,
                    check=False, timeout=60)
        return len(echoed(r.stdout) & set(range(1, count + 1)))

    def bulk(self, src, dst, nbytes, port=5001, pace=0):
        """Sends nbytes of pseudo-random data over TCP from src to dst's
        inner address, paced to at most pace bytes a second if given;
        gives (sent digest, received digest, received length)."""
        srv = dst.popen(PY, "-c", RECEIVER, dst.inner, port, stdout=subprocess.PIPE, text=True)
        self.procs.append(srv)
        # the receiver is listening once it shows up in the socket table;
        # in an emulated guest on a busy machine python takes long
        # to start
        assert wait_for(lambda: f":{port} " in dst.run("ss", "-ltnH").stdout, timeout=30), \
            f"no listener on port {port} in {dst.ns}"
        sent = src.run(PY, "-c", SENDER, dst.inner, port, nbytes, pace, timeout=600).stdout.strip()
        out, _ = srv.communicate(timeout=60)
        got_digest, got_len = out.split()
        return sent, got_digest, int(got_len)


# The receiver takes an address of either family.
RECEIVER = """
import hashlib, socket, sys
family, kind, _, _, addr = socket.getaddrinfo(sys.argv[1], int(sys.argv[2]), type=socket.SOCK_STREAM)[0]
s = socket.socket(family, kind)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(addr)
s.listen(1)
s.settimeout(120)
c, _ = s.accept()
c.settimeout(120)
h, n = hashlib.sha256(), 0
while True:
    b = c.recv(1 << 16)
    if not b:
        break
    h.update(b)
    n += len(b)
print(h.hexdigest(), n)
"""

# Sends nbytes from a seeded generator and prints their digest, so that
# neither end holds the data, however much it is.  A pace is set as the
# socket's SO_MAX_PACING_RATE.
SENDER = """
import hashlib, random, socket, sys
SO_MAX_PACING_RATE = 47
n, pace = int(sys.argv[3]), int(sys.argv[4])
gen, h = random.Random(2784), hashlib.sha256()
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=120)
if pace:
    s.setsockopt(socket.SOL_SOCKET, SO_MAX_PACING_RATE, pace)
while n:
    chunk = gen.randbytes(min(n, 1 << 16))
    h.update(chunk)
    s.sendall(chunk)
    n -= len(chunk)
s.shutdown(socket.SHUT_WR)
s.recv(1)
print(h.hexdigest())
"""


def snmp(host, group, name, table="snmp"):
    """A counter of host's /proc/net/snmp, such as Icmp InDestUnreachs, or
    of another table there in its form, such as netstat's TcpExt."""
    return snmp_counter(host.run("cat", f"/proc/net/{table}").stdout, group, name)


def assert_ids(daemon, uid, gid):
    """The daemon holds uid and gid as its real, effective, saved and
    file-system ids, and no supplementary group."""
    st = daemon.status()
    assert st["Uid"].split() == [str(uid)] * 4, st["Uid"]
    assert st["Gid"].split() == [str(gid)] * 4, st["Gid"]
    assert st["Groups"].split() == [], st["Groups"]


@pytest.fixture
def lab(request, tmp_path):
    """The lab; parametrized indirectly with 6, its underlay is IPv6."""
    lab = Lab(tmp_path, getattr(request, "param", 4))
    try:
        yield lab
    finally:
        lab.close()


@pytest.fixture
def lab6(tmp_path):
    """The lab with an IPv6 underlay."""
    lab = Lab(tmp_path, 6)
    try:
        yield lab
    finally:
        lab.close()
