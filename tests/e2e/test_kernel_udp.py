"""gre -u against the Linux kernel's own GRE in UDP: ip_gre's tunnel with
fou's encapsulation in a guest of Debian's kernel (kernelpeer.py), over an
IPv6 underlay ip6_gre's with fou6's.  Pings and TCP cross both ways, the
kernel's datagrams coming from a source port of each flow's (encap-sport
auto), all of them taken; congestion marks set on the underlay reach the
inner receiver both ways; the kernel answers gre -k 1,3, and silenced
lets the carrier go off and on again; and behind a NAT, with its source
port fixed to the port it listens on, the kernel's end is followed by
gre -r to the port the NAT gives it.  One guest serves all of an
underlay's cases."""

import socket
import struct
import subprocess

import pytest

from conftest import INNER6_A, TUN, UNBUFFERED, Lab, snmp, wait_for
from kernelpeer import TAP, Guest
from test_kernel import FIRST_ECHO, PINGS
from test_kernel_ecn import CE, COUNT, ECT0, ECT1, NOT_ECT, RECEIVER, SENDER, UNDERLAY
from test_kernel_keepalive import ANSWERED, RETRIES, SECONDS, answering, forwarded, silenced_and_back, tunnel_down
from test_keepalive import carrier

PORT = 4754  # GRE in UDP's, which both ends listen on and send to
PY = "/usr/bin/python3"

# The underlay, the kernel tunnel's options beside its encapsulation, and
# the MTU of both ends: 1500 less the outer header, 8 bytes of UDP header
# and 4 of GRE header, which the kernel's tunnel takes by itself and gre's
# interface is given.  ip6gre goes without its encapsulation limit
# option, and copies the inner packet's ECN field to the outer header only
# when told to inherit the traffic class; ip_gre does by default.
UNDERLAYS = [
    pytest.param((4, (), "1468"), id="ipv4"),
    pytest.param((6, ("encaplimit", "none", "tclass", "inherit"), "1448"), id="ipv6"),
]

# What the kernel's fou puts in the UDP checksum field by ip's defaults:
# nothing over IPv4 (noencap-csum), which gre's socket takes; the sum over
# IPv6 (encap-csum6), where a datagram without one would not reach gre:
# with ip's noencap-udp6-csum the kernel sends none, and gre's host counts
# each datagram as a checksum error.
ZERO_SUM = {4: True, 6: False}

# TCP transfers from the kernel to gre, each its own flow and so its own
# source port, almost surely: the kernel hashes each flow into its range
# of local ports.
FLOWS = (5001, 5002, 5003, 5004)
NBYTES = 1 << 20


class Peer:
    """The lab and the guest, with fou's port open for GRE; the ends of a
    case's tunnel, made by up and removed by down."""

    def __init__(self, lab, kernel, options, mtu):
        self.lab, self.kernel = lab, kernel
        self.options, self.mtu = options, mtu
        self.daemon = None
        # fou's modules are loaded by hand, as its users do: nothing asks for them
        kernel.modprobe("-a", "fou", "fou6")
        self.fou(kernel.ip)

    def fou(self, ip):
        """Opens fou's port for GRE with ip, the guest's ip for one of its
        namespaces."""
        ip("fou", "add", "port", PORT, "ipproto", "47", *(("-6",) if self.kernel.six else ()))

    def up(self, *gre_options, sport="auto"):
        """The kernel's tunnel, its datagrams from sport, and gre -u with
        gre_options towards it, both interfaces addressed and up with the
        MTU; gives the daemon."""
        lab, kernel = self.lab, self.kernel
        kernel.tunnel(*self.options, "encap", "fou", "encap-sport", sport, "encap-dport", PORT, mtu=self.mtu)
        started, self.daemon = lab.start(lab.a, "-u", *gre_options, TUN, kernel.under, lab.a.under,
                                         prefix=UNBUFFERED, up=False)
        assert started.returncode == 0 and self.daemon, started
        lab.a.run("ip", "addr", "add", f"{lab.a.inner}/24", "dev", TUN)
        lab.a.run("ip", "-6", "addr", "add", f"{INNER6_A}/64", "dev", TUN, "nodad")
        lab.a.run("ip", "link", "set", TUN, "mtu", self.mtu, "up")
        return self.daemon

    def down(self):
        """Stops gre and removes the kernel's tunnel, whatever of them a
        case left."""
        if self.daemon:
            self.daemon.stop()
            self.daemon = None
            # the next case attaches an interface of the same name
            assert wait_for(lambda: self.lab.a.run("ip", "link", "show", TUN, check=False).returncode != 0)
        self.kernel.run("ip", *self.kernel.netns, "link", "del", TUN, check=False)

    def carries(self, src, dst):
        """Waits until an echo crosses from src to dst, an inner address."""
        assert wait_for(lambda: self.lab.ping(src, dst, count=1) == 1, timeout=FIRST_ECHO), dst

    def assert_quiet(self, err=""):
        assert self.daemon.alive()
        assert (self.daemon.out(), self.daemon.err()) == ("", err)


@pytest.fixture(scope="module", params=UNDERLAYS)
def peer(request, tmp_path_factory):
    """The kernel peer over the underlay of the parameter, on one guest for
    the whole file; its console log is shown at the end."""
    version, options, mtu = request.param
    lab = Lab(tmp_path_factory.mktemp("lab"), version)
    kernel = None
    try:
        kernel = Guest(lab)
        yield Peer(lab, kernel, options, mtu)
    finally:
        if kernel:
            kernel.stop()
            print(f"console of the kernel peer ({kernel.log}):\n{kernel.console_tail()}")
        lab.close()


# A packet socket that sees the network header, bound to one EtherType on
# one device; it skips the frames that leave, and holds every one that
# arrives until read.
ETH_P_IP, ETH_P_IPV6 = 0x0800, 0x86DD
SOL_PACKET, PACKET_STATISTICS, PACKET_IGNORE_OUTGOING = 263, 6, 23
SO_RCVBUFFORCE = 33
ROOM = 64 << 20  # bytes: all of the transfers' datagrams, however slowly read
IPPROTO_TCP, IPPROTO_UDP = 6, 17
UDP = struct.Struct("!HHHH")
GRE = struct.Struct("!HH")


class Capture:
    """The kernel's datagrams to gre's port as they arrive on a's tap
    device: the source ports they come from, whether each one's checksum
    was zero, and how many carry TCP."""

    def __init__(self, lab, kernel):
        self.six = lab.six
        self.src = socket.inet_pton(socket.AF_INET6 if lab.six else socket.AF_INET, kernel.under)
        self.ports, self.zero_sums = set(), set()
        self.tcp = self.dropped = 0
        self.sock = lab.a.socket(socket.AF_PACKET, socket.SOCK_DGRAM, 0)
        self.sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, ROOM)
        self.sock.setsockopt(SOL_PACKET, PACKET_IGNORE_OUTGOING, 1)
        # bound with its EtherType only now, so that it sees only the tap's
        self.sock.bind((TAP, ETH_P_IPV6 if lab.six else ETH_P_IP))

    def close(self):
        self.sock.close()

    def udp_at(self, packet):
        """Where the UDP header of one of the kernel's datagrams starts, or
        None for any other packet.  ip6gre without its encapsulation limit
        puts none of IPv6's extension headers before it."""
        if self.six:
            return 40 if packet[6] == IPPROTO_UDP and packet[8:24] == self.src else None
        return (packet[0] & 0xF) * 4 if packet[9] == IPPROTO_UDP and packet[12:16] == self.src else None

    def read(self):
        """Takes in what has arrived since the last read."""
        while True:
            try:
                packet = self.sock.recv(1 << 16, socket.MSG_DONTWAIT)
            except BlockingIOError:
                break
            at = self.udp_at(packet)
            if at is None:
                continue
            sport, dport, _, csum = UDP.unpack_from(packet, at)
            if dport != PORT:
                continue
            self.ports.add(sport)
            self.zero_sums.add(csum == 0)
            _, kind = GRE.unpack_from(packet, at + UDP.size)
            inner = packet[at + UDP.size + GRE.size:]
            proto = inner[6] if kind == ETH_P_IPV6 else inner[9]
            self.tcp += proto == IPPROTO_TCP
        # the kernel's count of what did not fit, reset as it is read
        self.dropped += struct.unpack("II", self.sock.getsockopt(SOL_PACKET, PACKET_STATISTICS, 8))[1]


def test_traffic_both_ways(peer):
    """Against the kernel's encap-sport auto: pings of the smallest usual
    and the largest whole size, IPv4 and IPv6 inside, both ways, and TCP
    transfers from the kernel to gre, byte for byte.  The kernel's
    datagrams come from more than one source port, and every one that
    carries TCP reaches a's TCP through gre."""
    lab, kernel, mtu = peer.lab, peer.kernel, int(peer.mtu)
    # -O: each datagram written on its own, so that a's TCP counts each
    # segment the wire carried (joined ones it counts once a train;
    # test_kernel_offload.py has those)
    peer.up("-O")
    capture = Capture(lab, kernel)
    try:
        peer.carries(lab.a, kernel.inner)
        ends = ((lab.a, INNER6_A), (kernel, kernel.inner6))
        for (src, _), (dst, dst6) in (ends, ends[::-1]):
            for to, size in ((dst.inner, 56), (dst.inner, mtu - 28),
                             (f"{dst6}%{TUN}", 56), (f"{dst6}%{TUN}", mtu - 48)):
                assert lab.ping(src, to, size=size) == PINGS, (to, size)
        # no TCP crosses before the transfers, so a's count of segments
        # received is theirs alone
        before = snmp(lab.a, "Tcp", "InSegs")
        for port in FLOWS:
            sent, got, n = lab.bulk(kernel, lab.a, NBYTES, port=port)
            assert (got, n) == (sent, NBYTES), port
            capture.read()

        def taken():
            capture.read()
            return capture.tcp == snmp(lab.a, "Tcp", "InSegs") - before

        assert wait_for(taken), (capture.tcp, snmp(lab.a, "Tcp", "InSegs") - before)
        assert capture.dropped == 0
        assert len(capture.ports) > 1, capture.ports
        assert capture.zero_sums == {ZERO_SUM[6 if lab.six else 4]}
        peer.assert_quiet()
    finally:
        capture.close()
        peer.down()


PORT_ECN = 5003


def test_marks_reach_the_inner_receiver(peer):
    """Both ways, gre to the kernel and back, with the guest's nftables
    marking its GRE in UDP datagrams of ECT(0) CE on the way out and in:
    ECT(0) datagrams arrive with CE; Not-ECT and ECT(1) ones arrive as they
    were sent."""
    lab, kernel = peer.lab, peer.kernel
    peer.up()
    ip = "ip6" if lab.six else "ip"
    try:
        ways = ((lab.a, kernel), (kernel, lab.a))
        # both underlay neighbours known before anything is marked
        for src, dst in ways:
            peer.carries(src, dst.inner)
        rules = kernel.chan / "underlay.nft"
        rules.write_text(UNDERLAY.format(ip=ip, gre=f"udp dport {PORT}"))
        kernel.run("nft", "-f", rules)
        for src, dst in ways:
            receiver = dst.popen(PY, "-c", RECEIVER, dst.inner, PORT_ECN, stdout=subprocess.PIPE, text=True)
            lab.procs.append(receiver)
            assert wait_for(lambda: f"{dst.inner}:{PORT_ECN} " in dst.run("ss", "-lunH").stdout, timeout=30)
            src.run(PY, "-c", SENDER, dst.inner, PORT_ECN, f"ect0:{ECT0}:{COUNT}",
                    f"notect:{NOT_ECT}:{COUNT}", f"end:{ECT1}:1")
            out, _ = receiver.communicate(timeout=60)
            assert out.splitlines() == ([f"ect0 {CE}"] * COUNT + [f"notect {NOT_ECT}"] * COUNT
                                        + [f"end {ECT1}"]), dst.inner
        peer.assert_quiet()
    finally:
        kernel.run("nft", "delete", "table", ip, "underlay", check=False)
        peer.down()


def firewall(kernel, on):
    """A rule in the guest that drops every datagram to fou's port."""
    kernel.run("ip6tables-legacy" if kernel.six else "iptables-legacy", "-A" if on else "-D", "INPUT",
               "-p", "udp", "--dport", str(PORT), "-j", "DROP")


SILENCERS = [("firewall", firewall), ("tunnel-down", tunnel_down)]


def test_kernel_answers_keepalives(peer):
    """The kernel, forwarding (over IPv4 also with accept_local), routes
    the inner datagram of each of gre -u -k 1,3's keepalives back to gre's
    port, so the carrier stays on; silenced by a firewall rule or with its
    tunnel down, it lets the carrier go off with the line, and once it
    answers again the carrier comes back with the line."""
    lab, kernel = peer.lab, peer.kernel
    answering(kernel)
    before = forwarded(kernel)
    daemon = peer.up("-k", f"{SECONDS},{RETRIES}")
    try:
        assert wait_for(lambda: forwarded(kernel) - before >= ANSWERED, timeout=15 * ANSWERED * SECONDS)
        assert (carrier(lab.a), daemon.err()) == ("1", "")
        peer.carries(lab.a, kernel.inner)
        assert lab.ping(kernel, lab.a.inner) == PINGS
        peer.assert_quiet(silenced_and_back(lab, kernel, daemon, SILENCERS))
    finally:
        peer.down()


# The NAT in the guest: a namespace of it behind a veth pair, whose
# datagrams to fou's port the guest masquerades as its own address and the
# port NAT_PORT as they leave towards a.  Its address towards that
# namespace, the far end's there, and their prefix length.
FAR = "far"
NAT_PORT = 40001
INSIDE = {4: ("198.18.1.1", "198.18.1.2", 24), 6: ("2001:db8:1b::1", "2001:db8:1b::2", 64)}
NAT = """table {ip} nat {{
 chain out {{
  type nat hook postrouting priority srcnat
  oifname "eth0" udp dport {port} masquerade to :{nat_port}
 }}
}}
"""


class Far:
    """The namespace of the guest behind the NAT, run in as a lab host
    is."""

    def __init__(self, kernel):
        self.kernel = kernel
        self.inner = kernel.inner

    def run(self, *args, check=True, timeout=60):
        return self.kernel.run("ip", "netns", "exec", FAR, *args, check=check, timeout=timeout)


def behind_nat(peer):
    """Moves the kernel's end, fou's port open, into FAR behind the NAT;
    gives FAR."""
    kernel = peer.kernel
    router, end, prefix = INSIDE[6 if kernel.six else 4]
    nodad = ("nodad",) if kernel.six else ()
    kernel.modprobe("veth")
    kernel.run("ip", "netns", "add", FAR)
    kernel.run("ip", "link", "add", "vfar", "type", "veth", "peer", "name", "vnear", "netns", FAR)
    kernel.run("ip", "addr", "add", f"{router}/{prefix}", "dev", "vfar", *nodad)
    kernel.run("ip", "link", "set", "vfar", "up")
    kernel.run("sysctl", "-qw", "net.ipv6.conf.all.forwarding=1" if kernel.six else "net.ipv4.ip_forward=1")
    ip = "ip6" if kernel.six else "ip"
    rules = kernel.chan / "nat.nft"
    rules.write_text(NAT.format(ip=ip, port=PORT, nat_port=NAT_PORT))
    kernel.run("nft", "-f", rules)
    kernel.netns = ("-n", FAR)
    kernel.ip("link", "set", "lo", "up")
    kernel.ip("addr", "add", f"{end}/{prefix}", "dev", "vnear", *nodad)
    kernel.ip("link", "set", "vnear", "up")
    kernel.ip("route", "add", "default", "via", router)
    peer.fou(kernel.ip)
    kernel.end = end
    return Far(kernel)


def in_front_again(peer):
    """Takes the NAT away and the kernel's end back to the guest's own
    address, whatever of them behind_nat made."""
    kernel = peer.kernel
    kernel.netns, kernel.end = (), kernel.under
    kernel.run("ip", "netns", "del", FAR, check=False)
    kernel.run("nft", "delete", "table", "ip6" if kernel.six else "ip", "nat", check=False)


def test_kernel_behind_nat_followed(peer):
    """The kernel's end behind a NAT, to gre -u -r towards the NAT's
    address: the kernel's datagrams come from the port the NAT gives them,
    gre says that the peer moved there and sends there, and pings of both
    inner families cross both ways.  The NAT hands gre's datagrams to the
    port the kernel's came from, which is fou's only with the kernel's
    source port fixed to it (encap-sport 4754)."""
    lab, kernel = peer.lab, peer.kernel
    try:
        far = behind_nat(peer)
        peer.up("-r", sport=PORT)
        peer.carries(far, lab.a.inner)
        moved = f"peer moved: {kernel.under} port {NAT_PORT}\n"
        assert wait_for(lambda: peer.daemon.err() == moved, timeout=5), peer.daemon.err()
        for src, dst, dst6 in ((lab.a, kernel.inner, kernel.inner6), (far, lab.a.inner, INNER6_A)):
            assert lab.ping(src, dst) == PINGS, dst
            assert lab.ping(src, f"{dst6}%{TUN}") == PINGS, dst6
        peer.assert_quiet(moved)
    finally:
        peer.down()
        in_front_again(peer)
