"""Trains of TCP segments that the kernel's GRO merged, between gre and
the Linux kernel's own GRE (ip_gre in a guest of Debian's kernel,
kernelpeer.py, and over an IPv6 underlay ip6_gre; in Ethernet mode
gretap and ip6gretap, each end's device in a bridge with a veth to a
site), as a host's real NIC delivers them.

The guest's tap device stays in namespace a, which routes between it and
gre's end in b over a veth pair in GRO mode both ways (underlay.gro), so
that the kernel merges in-sequence segments into trains on the way into
b, before gre's socket sees them, and on the way back into a.  TCP
transfers both ways, IPv4 and IPv6 inside, arrive byte for byte with no
checksum error at the receiving TCP, and trains are counted where they
arrive: on the veth's receiving end, datagrams longer than the link's
MTU, which only a merge makes; on gre's interface, packets longer than
its MTU, which only a train that gre wrote whole makes.  One guest
serves all of an underlay's cases."""

import ctypes
import socket
import struct
import subprocess
from collections import namedtuple

import pytest
import underlay

from conftest import INNER6_A, INNER6_B, PY, RECEIVER, SENDER, TUN, UNBUFFERED, Host, Lab, snmp, wait_for
from kernelpeer import Guest
from test_kernel import FIRST_ECHO
from test_kernel_ethernet import BRIDGE, SITE, SITE_A, bridged_sites

NBYTES = 3 << 20
LINK_MTU = 1500
FOU_PORT = 4754  # GRE in UDP's, which both ends listen on and send to
KEY_LEN = 4
# a's end and gre's of the veth pair between them, on a subnet of their
# own; the guest and a's tap keep the lab's addresses.
ROUTER_DEV, GRE_DEV = "va", "vb"
ROUTED = {4: ("198.18.2.1", "198.18.2.2"), 6: ("2001:db8:18:2::1", "2001:db8:18:2::2")}
INNER = SITE_A  # gre's end of the tunnel in IP mode, and the near site in Ethernet mode

# The kernel tunnel's type, its options, and the MTU of both ends for each
# mode and underlay: 1500 less the outer header and the GRE header, in
# Ethernet mode less the Ethernet header too, in UDP mode (GRE in UDP,
# fou's encapsulation of the kernel's tunnel, from a source port of each
# flow's) less the UDP header too; ip6gre and ip6gretap go without their
# encapsulation limit.  A key takes KEY_LEN more.  fou over IPv4 sends
# UDP checksums only when told to, and the kernel's GRO merges no
# datagram without one.
FOU = ("encap", "fou", "encap-sport", "auto", "encap-dport", FOU_PORT)
KINDS = {
    ("ip", 4): ("gre", (), 1476),
    ("ip", 6): ("ip6gre", ("encaplimit", "none"), 1456),
    ("ethernet", 4): ("gretap", (), 1462),
    ("ethernet", 6): ("ip6gretap", ("encaplimit", "none"), 1442),
    ("udp", 4): ("gre", (*FOU, "encap-csum"), 1468),
    ("udp", 6): ("ip6gre", ("encaplimit", "none", *FOU), 1448),
}
# gre's options for each mode
MODES = {"ip": (), "ethernet": ("-e",), "udp": ("-u",)}

# One end of an inner path: where its processes run, its addresses, and
# the device that scopes its link-local IPv6 address.
End = namedtuple("End", "host inner inner6 dev")

# A packet socket of the network layer that keeps only what arrives
# longer than a length: a classic BPF program loads the packet's length
# and passes the packet, cut to a few bytes, only when it is greater.  The
# kernel counts every packet the program passes, kept or dropped for want
# of room, so nothing needs to be read while the transfer runs.
SOL_PACKET, PACKET_STATISTICS, PACKET_IGNORE_OUTGOING = 263, 6, 23
SO_ATTACH_FILTER = 26
ETH_P_ALL = 0x0003
BPF_LD_LEN, BPF_LD_ABS, BPF_JGT_K, BPF_JEQ_K, BPF_RET_K = 0x80, 0x20, 0x25, 0x15, 0x06
SKF_AD_PKTTYPE = 0xFFFFF000 + 4  # where a filter loads the packet's type from
PACKET_OUTGOING = 4
SNAP = 64


class Trains:
    """Counts the packets that arrive on dev in host longer than mtu, or
    with outgoing those that leave by it."""

    def __init__(self, host, dev, mtu, outgoing=False):
        self.where = f"{dev} in {host.ns}, {'out' if outgoing else 'in'}, over {mtu}"
        self.seen = 0
        self.sock = host.socket(socket.AF_PACKET, socket.SOCK_DGRAM, 0)
        try:
            # for those that leave, a second test: the packet's type, as
            # the kernel gives it to a filter, is outgoing
            rules = [(BPF_LD_LEN, 0, 0, 0), (BPF_JGT_K, 0, 3 if outgoing else 1, mtu)]
            if outgoing:
                rules += [(BPF_LD_ABS, 0, 0, SKF_AD_PKTTYPE), (BPF_JEQ_K, 0, 1, PACKET_OUTGOING)]
            rules += [(BPF_RET_K, 0, 0, SNAP), (BPF_RET_K, 0, 0, 0)]
            program = b"".join(struct.pack("HBBI", *rule) for rule in rules)
            code = ctypes.create_string_buffer(program, len(program))
            self.sock.setsockopt(socket.SOL_SOCKET, SO_ATTACH_FILTER,
                                 struct.pack("HP", len(rules), ctypes.addressof(code)))
            if not outgoing:
                self.sock.setsockopt(SOL_PACKET, PACKET_IGNORE_OUTGOING, 1)
            # bound to a protocol only once the program holds, so that
            # nothing else is counted
            self.sock.bind((dev, ETH_P_ALL))
        except BaseException:
            self.sock.close()
            raise

    def count(self):
        # the passed ones, the dropped among them, reset as it is read
        passed, _ = struct.unpack("II", self.sock.getsockopt(SOL_PACKET, PACKET_STATISTICS, 8))
        self.seen += passed
        return self.seen

    def close(self):
        self.sock.close()


class Path:
    """The lab made over for trains: the kernel peer behind its tap device
    in a, a routing between it and b over a new veth pair in GRO mode both
    ways, gre's end in b; and for the Ethernet mode a bridge at each end
    with a veth to a site, the near one a namespace of its own."""

    def __init__(self, lab, kernel):
        self.lab, self.kernel = lab, kernel
        self.version = 6 if lab.six else 4
        self.fou_open = False
        router, self.end = ROUTED[self.version]
        a, b = lab.a, lab.b
        subprocess.run(["ip", "link", "add", ROUTER_DEV, "netns", a.ns, "type", "veth",
                        "peer", "name", GRE_DEV, "netns", b.ns], check=True)
        for host, dev, addr in ((a, ROUTER_DEV, router), (b, GRE_DEV, self.end)):
            lab.address(host, addr, dev)
            host.run("ip", "link", "set", dev, "up")
        a.run("sysctl", "-qw", "net.ipv6.conf.all.forwarding=1" if lab.six else "net.ipv4.ip_forward=1")
        family = ("-6",) if lab.six else ()
        b.run("ip", *family, "route", "add", "default", "via", router)
        kernel.run("ip", *family, "route", "add", "default", "via", a.under)
        for rx, tx in (((b.ns, GRE_DEV), (a.ns, ROUTER_DEV)), ((a.ns, ROUTER_DEV), (b.ns, GRE_DEV))):
            for ns, cmd in underlay.gro(rx, tx):
                subprocess.run(["ip", "netns", "exec", ns, *cmd], check=True, capture_output=True)

        # The sites, each behind its bridge's veth with the tunnel's MTU.
        mtu = KINDS["ethernet", self.version][2]
        self.site = Host(f"gres{lab.a.ns[4:]}", SITE, None, SITE_A)
        self.site.inner6 = INNER6_A
        subprocess.run(["ip", "netns", "add", self.site.ns], check=True)
        self.site.run("ip", "link", "set", "lo", "up")
        self.far = bridged_sites(kernel, b, self.site, mtu)

    def fou(self):
        """fou's port open in the guest for GRE, once."""
        if not self.fou_open:
            # fou's modules are loaded by hand, as its users do: nothing asks for them
            self.kernel.modprobe("fou6" if self.lab.six else "fou")
            self.kernel.run("ip", "fou", "add", "port", FOU_PORT, "ipproto", "47",
                            *(("-6",) if self.lab.six else ()))
            self.fou_open = True

    def close(self):
        self.site.stop_all()
        subprocess.run(["ip", "netns", "del", self.site.ns], capture_output=True)


@pytest.fixture(scope="module", params=[pytest.param(4, id="ipv4"), pytest.param(6, id="ipv6")])
def path(request, tmp_path_factory):
    """The path over the underlay of the parameter, on one guest for the
    whole file; its console log is shown at the end."""
    lab = Lab(tmp_path_factory.mktemp("lab"), request.param)
    kernel = path = None
    try:
        kernel = Guest(lab)
        path = Path(lab, kernel)
        yield path
    finally:
        if path:
            path.close()
        if kernel:
            kernel.stop()
            print(f"console of the kernel peer ({kernel.log}):\n{kernel.console_tail()}")
        lab.close()


class Tunnel:
    """gre in b and the kernel's tunnel in the guest, in IP and UDP mode
    each with its inner addresses, in Ethernet mode each in its bridge,
    both with key if given and gre with options besides; the ends of the
    inner path, near gre and far from it."""

    def __init__(self, path, mode, key=None, options=()):
        self.path, self.mode, self.key, self.options = path, mode, key, options
        self.mtu = KINDS[mode, path.version][2] - (KEY_LEN if key else 0)
        self.daemon = self.near = self.far = None

    def up(self):
        path = self.path
        lab, kernel, b = path.lab, path.kernel, path.lab.b
        kind, options, _ = KINDS[self.mode, path.version]
        ethernet = self.mode == "ethernet"
        keyed = ("key", self.key) if self.key else ()
        if self.mode == "udp":
            path.fou()
        started, self.daemon = lab.start(b, *MODES[self.mode], *(("-K", self.key) if self.key else ()),
                                         *self.options, TUN, kernel.under, path.end,
                                         prefix=UNBUFFERED, up=False)
        assert started.returncode == 0 and self.daemon, started
        kernel.run("ip", "link", "add", TUN, "type", kind, "remote", path.end, "local", kernel.under,
                   "ttl", "64", *options, *keyed)
        for host, inner, inner6 in ((b, INNER, INNER6_A), (kernel, kernel.inner, INNER6_B)):
            if ethernet:
                host.run("ip", "link", "set", TUN, "mtu", self.mtu, "master", BRIDGE, "up")
            else:
                host.run("ip", "addr", "add", f"{inner}/24", "dev", TUN)
                host.run("ip", "-6", "addr", "add", f"{inner6}/64", "dev", TUN, "nodad")
                host.run("ip", "link", "set", TUN, "mtu", self.mtu, "up")
        if ethernet:
            self.near = End(path.site, SITE_A, INNER6_A, SITE)
            self.far = End(path.far, path.far.inner, INNER6_B, SITE)
        else:
            self.near = End(b, INNER, INNER6_A, TUN)
            self.far = End(kernel, kernel.inner, INNER6_B, TUN)
        # both inner families' neighbours known first
        for src, dst in ((self.near, self.far), (self.far, self.near)):
            for to in (dst.inner, f"{dst.inner6}%{src.dev}"):
                assert wait_for(lambda: lab.ping(src.host, to, count=1) == 1, timeout=FIRST_ECHO), to

    def close(self):
        """Takes down whatever of both ends exists."""
        lab, kernel = self.path.lab, self.path.kernel
        if self.daemon:
            self.daemon.stop()
        kernel.run("ip", "link", "del", TUN, check=False)
        # the next one attaches an interface of the same name
        assert wait_for(lambda: lab.b.run("ip", "link", "show", TUN, check=False).returncode != 0)


@pytest.fixture
def tunnel(path, mode):
    t = Tunnel(path, mode)
    try:
        t.up()
        yield t
    finally:
        t.close()


def transfer(lab, src, dst, inner, port=5001, nbytes=NBYTES):
    """nbytes over TCP from src to dst's inner address of version inner:
    (sent digest, received digest, received length)."""
    at, to = (dst.inner, dst.inner) if inner == 4 else \
        (f"{dst.inner6}%{dst.dev}", f"{dst.inner6}%{src.dev}")
    srv = dst.host.popen(PY, "-c", RECEIVER, at, port, stdout=subprocess.PIPE, text=True)
    lab.procs.append(srv)
    assert wait_for(lambda: f":{port} " in dst.host.run("ss", "-ltnH").stdout, timeout=30), \
        f"no listener on {at} port {port}"
    sent = src.host.run(PY, "-c", SENDER, to, port, nbytes, 0, timeout=600).stdout.strip()
    out, _ = srv.communicate(timeout=60)
    got, n = out.split()
    return sent, got, int(n)


@pytest.mark.parametrize("mode", ["ip", "ethernet"])
@pytest.mark.parametrize("inner", [4, 6], ids=["inner4", "inner6"])
def test_trains_cross_whole(path, tunnel, mode, inner):
    """From the kernel to gre, the datagrams merged on the way into b
    reach gre's interface as trains longer than its MTU; from gre to the
    kernel, they are merged on the way into a.  Each way the transfer
    arrives byte for byte, and the receiving TCP counts no checksum
    error."""
    lab, b = path.lab, path.lab.b
    near, far = tunnel.near, tunnel.far
    ways = [(far, near, [(b, GRE_DEV, LINK_MTU), (b, TUN, tunnel.mtu)]),
            (near, far, [(lab.a, ROUTER_DEV, LINK_MTU)])]
    for src, dst, points in ways:
        to = dst.inner if inner == 4 else dst.inner6
        trains = [Trains(*point) for point in points]
        try:
            sent, got, n = transfer(lab, src, dst, inner)
            counted = {t.where: t.count() for t in trains}
        finally:
            for t in trains:
                t.close()
        assert (got, n) == (sent, NBYTES), to
        assert all(counted.values()), (to, counted)
        assert snmp(dst.host, "Tcp", "InCsumErrors") == 0, to
    assert tunnel.daemon.alive()
    assert (tunnel.daemon.out(), tunnel.daemon.err()) == ("", "")
