"""A second Linux kernel as the tunnel's peer: Debian's linux-image-amd64,
booted under qemu-system-x86_64 (tools/peerkernel prepares it) in the
lab's namespace a, with the host's root shared read-only over 9p, a tap
device of a as its network card and its own ip_gre (over an IPv6 underlay
ip6_gre) as a GRE endpoint that nobody here wrote.  It runs on qemu's
emulated processor, so it boots alike whatever processor the host has.

The test talks to the guest through a folder both see: a command goes in as
<n>.cmd, its output and status come back as <n>.out, <n>.err and <n>.rc
(kernelpeer_init.py is the guest's side).  The guest answers to run and
popen as a lab host does, so the lab's ping and bulk work from and to it."""

import json
import re
import signal
import subprocess
from pathlib import Path

from conftest import INNER6_B, ROOT, TUN
from proc import kill_pid, wait_for

INIT = Path(__file__).resolve().with_name("kernelpeer_init.py")
PEER = ROOT / "build-vm" / "peer"  # what tools/peerkernel made
KERNEL = PEER / "kernel"
# Where the guest finds its modules, as modprobe -d wants the folder.
MODDIR = PEER / "modules"
TAP = "ktap"
# Enough for the guest's kernel, python and a TCP transfer; mostly untouched.
MEM = "256M"
FAR = "far"
ROUTER = "198.18.1.1"  # the guest's address towards FAR
BOOT_TIMEOUT = 180  # seconds; about 10 on an idle machine, without KVM
HALT_TIMEOUT = 30
LOG_TAIL = 60  # console lines shown when a test fails


class GuestProcess:
    """A command running in the guest, with the part of Popen that the lab
    uses."""

    def __init__(self, guest, n, args):
        self.guest = guest
        self.n = n
        self.args = args
        self.returncode = None

    def poll(self):
        if self.returncode is None:
            rc = self.guest.status(self.n)
            if rc is None and not self.guest.alive():
                rc = -signal.SIGKILL
            self.returncode = rc
        return self.returncode

    def wait(self, timeout=None):
        if not wait_for(lambda: self.poll() is not None, timeout=timeout or 1e9):
            raise subprocess.TimeoutExpired(self.args, timeout)
        return self.returncode

    def communicate(self, timeout=None):
        self.wait(timeout)
        return self.guest.output(self.n)

    def kill(self):
        (self.guest.chan / f"{self.n}.kill").touch()


class Vm:
    """A guest of Debian's kernel under qemu-system-x86_64, run in host's
    namespace, with the host's root shared read-only, its console in
    console.log in the folder tmp, and commands passed through the folder
    chan there, shared writable.  card holds qemu's options for a network
    card on a tap device of host, and under its address with prefix
    length; without them it has no network card and loads no GRE module.
    mem is the guest's memory."""

    def __init__(self, host, tmp, card=(), under=None, mem=MEM):
        self.host = host
        self.tmp = tmp
        self.chan = tmp / "guest"
        self.chan.mkdir()
        self.log = tmp / "console.log"
        self.proc = None
        self.serial = 0
        self.card = card
        self.under_arg = f" under={under}" if under else ""
        self.mem = mem

    def boot(self):
        assert KERNEL.exists(), f"no kernel peer in {PEER}: tools/peerkernel makes it"
        share = "local,security_model=none,multidevs=remap,"
        with open(self.log, "w") as log:
            # The console goes to the log and the guest reads nothing, so
            # that it never touches a terminal; it stops rather than
            # reboots, and a panic ends it at once.
            self.proc = self.host.popen(
                "qemu-system-x86_64", "-M", "pc", "-m", self.mem, "-nodefaults", "-no-reboot",
                "-display", "none", "-serial", "stdio", "-kernel", KERNEL, "-initrd", PEER / "initrd.cpio",
                "-append", f"console=ttyS0 loglevel=4 panic=-1 peerinit={INIT} chan={self.chan} "
                           f"moddir={MODDIR}{self.under_arg}",
                "-virtfs", share + "path=/,mount_tag=root,readonly=on",
                "-virtfs", share + f"path={self.chan},mount_tag=chan",
                "-device", "virtio-rng-pci", *self.card,
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                start_new_session=True)
        booted = wait_for(lambda: (self.chan / "ready").exists() or self.proc.poll() is not None,
                          timeout=BOOT_TIMEOUT)
        if not (booted and self.proc.poll() is None):
            print(self.console_tail())
            raise AssertionError(f"the kernel peer ({KERNEL}, {self.version()}) did not boot: "
                                 f"{self.cause()}")

    def version(self):
        return next(MODDIR.glob("lib/modules/*")).name

    def cause(self):
        """What the console says of why the guest stopped: the last line
        that is not the kernel's (the first process's complaint, an
        exception's last line) and the kernel's panic, if either."""
        lines = [line.strip() for line in self.log.read_text(errors="replace").splitlines() if line.strip()]
        panic = next((i for i, line in enumerate(lines) if "Kernel panic" in line), len(lines))
        own = [line for line in lines[:panic] if not line.startswith("[")]
        said = own[-1:] + [re.sub(r"^\[[ .0-9]*\] ", "", line) for line in lines[panic:panic + 1]]
        return "; ".join(said) or "nothing on its console"

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self):
        """Powers the guest off, or kills it when it does not go."""
        if not self.alive():
            return
        (self.chan / "halt").touch()
        try:
            self.proc.wait(timeout=HALT_TIMEOUT)
        except subprocess.TimeoutExpired:
            kill_pid(self.proc.pid)
            self.proc.wait()

    def console_tail(self):
        lines = self.log.read_text(errors="replace").splitlines()
        return "\n".join(lines[-LOG_TAIL:])

    # The command channel.

    def read(self, n, kind):
        try:
            return (self.chan / f"{n}.{kind}").read_text()
        except FileNotFoundError:
            return None

    def status(self, n):
        rc = self.read(n, "rc")
        return int(rc) if rc else None

    def output(self, n):
        return self.read(n, "out"), self.read(n, "err")

    def popen(self, *args, **_):
        """Starts args in the guest; its output is always kept as text."""
        args = [str(a) for a in args]
        self.serial += 1
        n = self.serial
        # renamed only once whole, so the guest never reads half a command
        (self.chan / f"{n}.new").write_text(json.dumps(args))
        (self.chan / f"{n}.new").rename(self.chan / f"{n}.cmd")
        return GuestProcess(self, n, args)

    def run(self, *args, check=True, timeout=60):
        p = self.popen(*args)
        out, err = p.communicate(timeout=timeout)
        done = subprocess.CompletedProcess(p.args, p.returncode, out, err)
        if check:
            done.check_returncode()
        return done

    def modprobe(self, *args):
        return self.run("modprobe", "-d", MODDIR, *args)


class RootHost:
    """Where a guest without a network card runs: the host's own
    namespace, whose network it never touches."""

    @staticmethod
    def popen(*args, **kw):
        return subprocess.Popen([str(a) for a in args], **kw)


class Guest(Vm):
    """The kernel peer in b's place: it has b's addresses, and a tap device
    in a, instead of the veth pair, as its network card; b stays empty."""

    def __init__(self, lab):
        host = lab.a
        super().__init__(host, lab.tmp, under=f"{lab.b.under}/{lab.prefix}",
                         card=("-netdev", f"tap,id=net,ifname={TAP},script=no,downscript=no",
                               "-device", "virtio-net-pci,netdev=net"))
        self.six = lab.six
        self.mtu = lab.mtu
        self.prefix = lab.prefix
        self.under = lab.b.under
        self.inner = lab.b.inner
        self.inner6 = INNER6_B
        self.end = self.under  # the local address of the guest's tunnel
        self.netns = ()   # ip's option for the namespace the tunnel is in
        host.run("ip", "link", "del", host.veth)
        host.run("ip", "tuntap", "add", "dev", TAP, "mode", "tap")
        lab.address(host, host.under, TAP)
        host.run("ip", "link", "set", TAP, "up")
        try:
            self.boot()
        except BaseException:
            self.stop()
            raise

    # The guest's tunnel.

    def ip(self, *args):
        """Runs ip on the tunnel's side of the guest."""
        return self.run("ip", *self.netns, *args)

    def tunnel(self, *options, mtu=None):
        """A kernel GRE tunnel to host with the given ip-link options (key,
        csum, seq; over IPv6 also encaplimit), addressed like the lab's,
        with the lab's MTU unless told another, up."""
        self.ip("link", "add", TUN, "type", "ip6gre" if self.six else "gre", "remote", self.host.under,
                "local", self.end, "ttl", "64", *options)
        self.ip("addr", "add", f"{self.inner}/24", "dev", TUN)
        self.ip("-6", "addr", "add", f"{self.inner6}/64", "dev", TUN, "nodad")
        self.ip("link", "set", TUN, "mtu", mtu or self.mtu, "up")

    def untunnel(self):
        self.ip("link", "del", TUN)

    def gre_module(self, *options):
        """Loads the underlay's GRE module, or with -r removes it."""
        self.modprobe(*options, "ip6_gre" if self.six else "ip_gre")

    def counter(self, name):
        return int(self.run("cat", f"/sys/class/net/{TUN}/statistics/{name}").stdout)

    def behind_router(self, end, mtu):
        """Moves the tunnel's end to address end in a namespace of the
        guest behind a veth pair, with the guest routing to it over a route
        of the given MTU: the kernel then answers a longer datagram with
        fragmentation needed, as a router on the path would."""
        self.modprobe("veth")
        self.run("ip", "netns", "add", FAR)
        self.run("ip", "link", "add", "vfar", "type", "veth", "peer", "name", "vnear", "netns", FAR)
        self.run("ip", "addr", "add", f"{ROUTER}/24", "dev", "vfar")
        self.run("ip", "link", "set", "vfar", "up")
        self.run("ip", "route", "add", end, "dev", "vfar", "mtu", mtu)
        self.run("sysctl", "-qw", "net.ipv4.ip_forward=1")
        self.netns = ("-n", FAR)
        self.ip("link", "set", "lo", "up")
        self.ip("addr", "add", f"{end}/24", "dev", "vnear")
        self.ip("link", "set", "vnear", "up")
        self.ip("route", "add", "default", "via", ROUTER)
        self.end = end
