"""What one configuration under measure is: the bare veth path, a pair of
gre daemons, or a pair of OpenVPN daemons, each entered and left as a
context that starts and stops its processes."""
import os
import subprocess

from lab import UNDER_A, UNDER_B, Broken, run, stop, until

GRE_A, GRE_B = "198.19.0.1", "198.19.0.2"
OVPN_A, OVPN_B = "198.19.1.1", "198.19.1.2"
GRE_MTU = 1476   # 1500 less the outer IPv4 header and the GRE header
OVPN_MTU = 1472  # 1500 less the outer IPv4 and UDP headers
VETH_MTU = 1500
OVPN_PORT = 1194
GRE_PROTO = 47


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
    under = (UNDER_A, UNDER_B)  # the underlay addresses of a and b

    def __init__(self, lab, logdir, exe, name, options=()):
        super().__init__(lab, logdir)
        self.exe, self.name, self.options = exe, name, tuple(options)

    def __enter__(self):
        lab = self.lab
        pids = []
        under_a, under_b = self.under
        for ns, remote, local, inner, peer in (
                (lab.a, under_b, under_a, GRE_A, GRE_B),
                (lab.b, under_a, under_b, GRE_B, GRE_A)):
            # Started as a user starts it: the command returns once the
            # daemon has detached.
            with open(os.path.join(self.logdir, f"{self.name}-{lab.side[ns]}.log"), "w") as out:
                p = subprocess.run(lab.inside(ns, self.exe, *self.options, self.dev, remote, local),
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
