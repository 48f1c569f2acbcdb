"""gre -e against the Linux kernel's own Ethernet over GRE (gretap in a
guest of Debian's kernel, kernelpeer.py, and over an IPv6 underlay
ip6gretap), each end's device in a Linux bridge with a veth to a
namespace of its host, the site, as such tunnels are used: ARP and pings
between the sites both ways, also in an 802.1Q VLAN; frames of lengths
up to the MTU's, broadcast ones among them, byte for byte;
congestion marks set on the underlay reaching the receivers of both inner
families both ways; and a keyed tunnel.  One guest serves all of an
underlay's cases."""

import json
import random
import socket
import struct
import subprocess
import time

import pytest
import underlay
from scapy.all import ARP, ICMP, IP, Dot1Q, Ether, Raw

from conftest import INNER6_A, INNER6_B, TUN, UNBUFFERED, Host, Lab, echoed, wait_for
from kernelpeer import Guest
from test_kernel import FIRST_ECHO, PINGS
# the queue on the underlay that marks, in the guest, as that file has it
from test_kernel_ecn import CE, COUNT, ECT0, ECT1, NOT_ECT, UNDERLAY

BRIDGE = "gbr"
PORT = "vbr"  # each bridge's veth
SITE = "vs"   # the veth's peer in the site
GUEST_SITE = "site"  # the namespace of the guest's site
SITE_A, SITE_K = "198.19.0.1", "198.19.0.2"  # the host's site, the guest's
VID = 5
VLAN = f"{SITE}.{VID}"
VLAN_A, VLAN_K = "198.19.5.1", "198.19.5.2"
PY = "/usr/bin/python3"

# The underlay, the kernel tunnel's type and options, and the MTU that
# leaves room for the outer header, the GRE header and the inner Ethernet
# header on a 1500-byte link: 1500 less 20 + 4 + 14 over IPv4, less
# 40 + 4 + 14 over IPv6, where ip6gretap goes without its encapsulation
# limit option; a key takes 4 more.  ip6gretap copies the inner packet's
# ECN field to the outer header only when told to inherit the traffic
# class; gretap does by default.
UNDERLAYS = [
    pytest.param((4, "gretap", (), 1462), id="ipv4"),
    pytest.param((6, "ip6gretap", ("encaplimit", "none", "tclass", "inherit"), 1442), id="ipv6"),
]
KEY = "7"
KEY_LEN = 4

# What a packet socket is bound to for every frame, and what the kernel
# tells it of a tag that it has taken off the frame (struct
# tpacket_auxdata: status, length, captured length, offsets of the MAC and
# network headers, the tag's control information and protocol).
ETH_P_ALL = 0x0003
SOL_PACKET, PACKET_AUXDATA = 263, 8
AUXDATA = struct.Struct("=IIIHHHH")
TP_STATUS_VLAN_VALID, TP_STATUS_VLAN_TPID_VALID = 0x10, 0x40
ETH_P_8021Q = 0x8100
# The frames of the sweep carry IEEE 802's EtherType for local
# experiments, which nothing else on either site sends.
ETHERTYPE = 0x88B5
ETH_HLEN = 14
BROADCAST = "ff:ff:ff:ff:ff:ff"


class GuestSite:
    """The guest's site, a namespace of the guest, run in as a lab host
    is."""

    def __init__(self, guest):
        self.guest = guest
        self.inner, self.inner6 = SITE_K, INNER6_B

    def run(self, *args, check=True, timeout=60):
        return self.guest.run("ip", "netns", "exec", GUEST_SITE, *args, check=check, timeout=timeout)

    def popen(self, *args, **_):
        return self.guest.popen("ip", "netns", "exec", GUEST_SITE, *args)


def bridged_sites(kernel, host, near, mtu):
    """A bridge at each end, host's and the guest's, each with a veth of
    mtu to its site: near, a lab namespace with inner and inner6 set, and
    a namespace of the guest's, which is given."""
    far = GuestSite(kernel)
    kernel.modprobe("veth")
    kernel.run("ip", "netns", "add", GUEST_SITE)
    far.run("ip", "link", "set", "lo", "up")
    for end, site, ns in ((host, near, near.ns), (kernel, far, GUEST_SITE)):
        end.run("ip", "link", "add", BRIDGE, "type", "bridge")
        end.run("ip", "link", "set", BRIDGE, "up")
        end.run("ip", "link", "add", PORT, "mtu", mtu, "type", "veth",
                "peer", "name", SITE, "mtu", mtu, "netns", ns)
        end.run("ip", "link", "set", PORT, "master", BRIDGE, "up")
        site.run("ip", "addr", "add", f"{site.inner}/24", "dev", SITE)
        site.run("ip", "addr", "add", f"{site.inner6}/64", "dev", SITE, "nodad")
        site.run("ip", "link", "set", SITE, "up")
    return far


class Ends:
    """a's gre -e and the guest's gretap, each in a bridge with a veth to
    its site: the lab's namespace b (near), a namespace of the guest
    (far)."""

    def __init__(self, lab, kernel, kind, options, mtu):
        self.lab, self.kernel = lab, kernel
        self.kind, self.options, self.mtu = kind, options, mtu
        self.daemon = None
        self.near = Host(lab.b.ns, SITE, None, SITE_A)
        self.near.inner6 = INNER6_A
        self.far = bridged_sites(kernel, lab.a, self.near, mtu)
        self.tunnel()

    def tunnel(self, key=None):
        """Both ends' tunnels, in place of any before, with key if given,
        each in its bridge with the MTU that leaves; once the far site
        answers the near one."""
        lab, kernel = self.lab, self.kernel
        if self.daemon:
            self.daemon.stop()
            kernel.run("ip", "link", "del", TUN)
            # the next one attaches an interface of the same name
            assert wait_for(lambda: lab.a.run("ip", "link", "show", TUN, check=False).returncode != 0)
        started, self.daemon = lab.start(lab.a, "-e", *(("-K", key) if key else ()), TUN, kernel.under,
                                         lab.a.under, prefix=UNBUFFERED, up=False)
        assert started.returncode == 0 and self.daemon, started
        kernel.run("ip", "link", "add", TUN, "type", self.kind, "remote", lab.a.under, "local", kernel.under,
                   "ttl", "64", *self.options, *(("key", key) if key else ()))
        for host in (lab.a, kernel):
            host.run("ip", "link", "set", TUN, "mtu", self.tap_mtu(key), "master", BRIDGE, "up")
        assert wait_for(lambda: lab.ping(self.near, self.far.inner, count=1) == 1, timeout=FIRST_ECHO)

    def tap_mtu(self, key=None):
        return self.mtu - KEY_LEN if key else self.mtu

    def ways(self):
        return ((self.near, self.far), (self.far, self.near))

    def assert_quiet(self):
        assert self.daemon.alive()
        assert (self.daemon.out(), self.daemon.err()) == ("", "")


@pytest.fixture(scope="module", params=UNDERLAYS)
def ends(request, tmp_path_factory):
    """Both ends over the underlay of the parameter, on one guest for the
    whole file; its console log is shown at the end."""
    version, kind, options, mtu = request.param
    lab = Lab(tmp_path_factory.mktemp("lab"), version)
    kernel = None
    try:
        kernel = Guest(lab)
        yield Ends(lab, kernel, kind, options, mtu)
    finally:
        if kernel:
            kernel.stop()
            print(f"console of the kernel peer ({kernel.log}):\n{kernel.console_tail()}")
        lab.close()


def mac(site, dev=SITE):
    return site.run("cat", f"/sys/class/net/{dev}/address").stdout.strip()


def neighbour(site, addr, dev=SITE):
    """The link-layer address that site's neighbour table holds for addr,
    or None."""
    rows = json.loads(site.run("ip", "-j", "neigh", "show", addr, "dev", dev).stdout or "[]")
    return rows[0].get("lladdr") if rows else None


def test_arp_and_pings_cross(ends):
    """Each way, with both neighbour tables empty: ARP resolves the far
    site's address, and the far site has learnt the asker's from the
    broadcast request; then pings of the smallest usual and the largest
    whole size, IPv4 and IPv6 inside, cross."""
    lab, mtu = ends.lab, ends.mtu
    for src, dst in ends.ways():
        for site in (src, dst):
            site.run("ip", "neigh", "flush", "dev", SITE)
        assert wait_for(lambda: lab.ping(src, dst.inner, count=1) == 1, timeout=FIRST_ECHO), dst.inner
        assert neighbour(src, dst.inner) == mac(dst), dst.inner
        assert neighbour(dst, src.inner) == mac(src), src.inner
        for to, size in ((dst.inner, 56), (dst.inner, mtu - 28),
                         (f"{dst.inner6}%{SITE}", 56), (f"{dst.inner6}%{SITE}", mtu - 48)):
            assert lab.ping(src, to, size=size) == PINGS, (to, size)
    ends.assert_quiet()


class VlanEnd:
    """The near site's end of the VLAN, played over a packet socket on
    the site's veth, since the host's kernel need not have 802.1Q: it
    answers ARP and echo requests for VLAN_A that come tagged with VID,
    and asks its own."""

    def __init__(self, site):
        self.mac = mac(site)
        self.sock = site.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
        self.sock.bind((SITE, ETH_P_ALL))
        self.sock.setsockopt(SOL_PACKET, PACKET_AUXDATA, 1)
        self.answered = 0

    def close(self):
        self.sock.close()

    def send(self, dst, packet):
        self.sock.send(bytes(Ether(dst=dst, src=self.mac) / Dot1Q(vlan=VID) / packet))

    def receive(self, timeout):
        """The next frame that arrives, with its tag in it again (the
        kernel takes it off into the packet's metadata before a packet
        socket sees it); None if none comes in time or it is one that
        leaves."""
        self.sock.settimeout(timeout)
        try:
            data, anc, _, addr = self.sock.recvmsg(1 << 16, socket.CMSG_SPACE(AUXDATA.size))
        except TimeoutError:
            return None
        if addr[2] == socket.PACKET_OUTGOING:
            return None
        for level, kind, value in anc:
            if (level, kind) == (SOL_PACKET, PACKET_AUXDATA):
                status, _, _, _, _, tci, tpid = AUXDATA.unpack(value)
                if status & TP_STATUS_VLAN_VALID:
                    tpid = tpid if status & TP_STATUS_VLAN_TPID_VALID else ETH_P_8021Q
                    data = data[:12] + struct.pack("!HH", tpid, tci) + data[12:]
        return Ether(data)

    def serve(self, wanted=lambda _: False, going=lambda: True, timeout=FIRST_ECHO):
        """Answers the requests that come while going() holds, up to a
        frame of which wanted holds; gives that frame, or None once going()
        stops holding or timeout seconds have passed."""
        end = time.monotonic() + timeout
        while going() and time.monotonic() < end:
            frame = self.receive(0.2)
            if frame is None or Dot1Q not in frame or frame[Dot1Q].vlan != VID:
                continue
            if wanted(frame):
                return frame
            if ARP in frame and frame[ARP].op == 1 and frame[ARP].pdst == VLAN_A:
                asked = frame[ARP]
                self.send(asked.hwsrc, ARP(op=2, hwsrc=self.mac, psrc=VLAN_A, hwdst=asked.hwsrc,
                                           pdst=asked.psrc))
                self.answered += 1
            elif ICMP in frame and frame[ICMP].type == 8 and frame[IP].dst == VLAN_A:
                echo = frame[ICMP]
                self.send(frame.src, IP(src=VLAN_A, dst=frame[IP].src) /
                          ICMP(type=0, id=echo.id, seq=echo.seq) / Raw(bytes(echo.payload)))
                self.answered += 1
        return None


def test_vlan_crosses(ends):
    """An 802.1Q VLAN over both bridges: the guest's site on a VLAN
    device of its veth, the host's as tagged frames.  The guest's site
    resolves and pings the host's; the host's resolves the guest's, which
    answers tagged with its veth's address, and every echo comes back
    tagged with the payload it went with."""
    lab, kernel, far = ends.lab, ends.kernel, ends.far
    kernel.modprobe("8021q")
    far.run("ip", "link", "add", "link", SITE, "name", VLAN, "type", "vlan", "id", VID)
    end = VlanEnd(ends.near)
    try:
        far.run("ip", "addr", "add", f"{VLAN_K}/24", "dev", VLAN)
        far.run("ip", "link", "set", VLAN, "up")
        ping = far.popen("ping", "-n", "-c", PINGS, "-i", "0.2", "-w", FIRST_ECHO, VLAN_A)
        end.serve(going=lambda: ping.poll() is None, timeout=FIRST_ECHO + 30)
        out, _ = ping.communicate(timeout=30)
        assert echoed(out) == set(range(1, PINGS + 1)), out
        assert neighbour(far, VLAN_A, VLAN) == end.mac

        far.run("ip", "neigh", "flush", "dev", VLAN)
        end.send(BROADCAST, ARP(op=1, hwsrc=end.mac, psrc=VLAN_A, pdst=VLAN_K))
        told = end.serve(lambda f: ARP in f and f[ARP].op == 2 and f[ARP].psrc == VLAN_K)
        assert told is not None and told[ARP].hwsrc == mac(far), told
        for seq in range(1, PINGS + 1):
            payload = random.Random(seq).randbytes(56)
            end.send(told[ARP].hwsrc, IP(src=VLAN_A, dst=VLAN_K) / ICMP(id=VID, seq=seq) / Raw(payload))
            reply = end.serve(lambda f: ICMP in f and f[ICMP].type == 0 and f[ICMP].seq == seq)
            assert reply is not None, seq
            assert (reply[IP].src, reply[ICMP].id, bytes(reply[ICMP].payload)) == (VLAN_K, VID, payload)
    finally:
        end.close()
        far.run("ip", "link", "del", VLAN, check=False)
    assert end.answered >= PINGS + 1  # the guest's ARP request and its echoes
    ends.assert_quiet()


# Prints each frame of EtherType argv[2] that arrives on device argv[1], in
# hex, up to argv[3] of them or a minute without one.
FRAME_RECEIVER = """
import socket, sys
dev, kind, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(kind))
s.bind((dev, kind))
s.settimeout(60)
try:
    for _ in range(count):
        print(s.recv(1 << 16).hex(), flush=True)
except TimeoutError:
    pass
"""

# Sends each frame given in hex out of device argv[1], as it is.
FRAME_SENDER = """
import socket, sys
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind((sys.argv[1], 0))
for frame in sys.argv[2:]:
    s.send(bytes.fromhex(frame))
"""


def frames(src, dst, mtu, seed):
    """The sweep from src's veth to dst's: the bare header, a byte more,
    the shortest frame that Ethernet sends, steps of 100 bytes, and the
    whole MTU's frame with the two before it; then broadcast ones of the
    shortest and the longest length.  Each holds bytes of its own."""
    full = ETH_HLEN + mtu
    lengths = [ETH_HLEN, ETH_HLEN + 1, 60, *range(100, full - 2, 100), full - 2, full - 1, full]
    gen = random.Random(seed)
    src_mac, dst_mac = (bytes.fromhex(mac(site).replace(":", "")) for site in (src, dst))
    everyone = bytes.fromhex(BROADCAST.replace(":", ""))
    return [struct.pack("!6s6sH", to, src_mac, ETHERTYPE) + gen.randbytes(n - ETH_HLEN)
            for to, n in [(dst_mac, n) for n in lengths] + [(everyone, 60), (everyone, full)]]


def listening(site, kind):
    """Whether a packet socket for EtherType kind is open in site."""
    rows = site.run("cat", "/proc/net/packet").stdout.splitlines()[1:]
    return any(row.split()[3] == f"{kind:04x}" for row in rows)


def test_frames_arrive_byte_for_byte(ends):
    """The sweep of frames from one site's veth to the other's, both
    ways: each arrives once, in order, as it was sent, byte for byte, the
    broadcast ones too."""
    near, far = ends.near, ends.far
    sent = frames(near, far, ends.mtu, "near")
    receiver = far.popen(PY, "-c", FRAME_RECEIVER, SITE, ETHERTYPE, len(sent))
    ends.lab.procs.append(receiver)
    assert wait_for(lambda: listening(far, ETHERTYPE), timeout=30)
    with near.socket(socket.AF_PACKET, socket.SOCK_RAW) as out:
        out.bind((SITE, 0))
        for frame in sent:
            out.send(frame)
    got, _ = receiver.communicate(timeout=120)
    assert [bytes.fromhex(line) for line in got.split()] == sent

    sent = frames(far, near, ends.mtu, "far")
    got = []
    with near.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETHERTYPE)) as cap:
        cap.bind((SITE, ETHERTYPE))
        far.run(PY, "-c", FRAME_SENDER, SITE, *(f.hex() for f in sent))
        cap.settimeout(60)
        try:
            while len(got) < len(sent):
                data, addr = cap.recvfrom(1 << 16)
                if addr[2] != socket.PACKET_OUTGOING:
                    got.append(data)
        except TimeoutError:
            pass
    assert got == sent
    ends.assert_quiet()


PORT_ECN = 5003

# Prints each datagram's payload and the ECN field it arrived with, up to
# the one that says end, for either inner family.
RECEIVER = """
import socket, sys
family, _, _, _, addr = socket.getaddrinfo(sys.argv[1], int(sys.argv[2]), type=socket.SOCK_DGRAM)[0]
s = socket.socket(family, socket.SOCK_DGRAM)
if family == socket.AF_INET6:
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_RECVTCLASS, 1)
else:
    s.setsockopt(socket.IPPROTO_IP, socket.IP_RECVTOS, 1)
s.bind(addr)
s.settimeout(60)
marks = {(socket.IPPROTO_IP, socket.IP_TOS), (socket.IPPROTO_IPV6, socket.IPV6_TCLASS)}
while True:
    data, anc, _, _ = s.recvmsg(2048, socket.CMSG_SPACE(4))
    tos = [int.from_bytes(c[2], sys.byteorder) for c in anc if (c[0], c[1]) in marks]
    print(data.decode(), tos[0] & 3, flush=True)
    if data == b"end":
        break
"""

# Each argument name:tos:count sends count datagrams saying name with that
# TOS byte (traffic class).
SENDER = """
import socket, sys
family, _, _, _, addr = socket.getaddrinfo(sys.argv[1], int(sys.argv[2]), type=socket.SOCK_DGRAM)[0]
for flow in sys.argv[3:]:
    name, tos, count = flow.split(":")
    s = socket.socket(family, socket.SOCK_DGRAM)
    if family == socket.AF_INET6:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_TCLASS, int(tos))
    else:
        s.setsockopt(socket.IPPROTO_IP, socket.IP_TOS, int(tos))
    for _ in range(int(count)):
        s.sendto(name.encode(), addr)
"""


def test_marks_reach_the_inner_receiver(ends):
    """Both ways, gre to the kernel and back, IPv4 and IPv6 inside: ECT(0)
    datagrams leave the sending end with an ECT(0) outer field, are marked
    on the way and arrive with CE; Not-ECT and ECT(1) ones arrive as they
    were sent."""
    lab = ends.lab
    # both inner families' neighbours known first, so that nothing waits
    # on a resolution while the datagrams come
    for src, dst in ends.ways():
        for to in (dst.inner, f"{dst.inner6}%{SITE}"):
            assert wait_for(lambda: lab.ping(src, to, count=1) == 1, timeout=FIRST_ECHO), to
    ip = "ip6" if lab.six else "ip"
    rules = ends.kernel.chan / "underlay.nft"
    rules.write_text(UNDERLAY.format(ip=ip, gre=underlay.GRE[ip]))
    ends.kernel.run("nft", "-f", rules)
    try:
        for src, dst in ends.ways():
            for to in (dst.inner, f"{dst.inner6}%{SITE}"):
                receiver = dst.popen(PY, "-c", RECEIVER, to, PORT_ECN, stdout=subprocess.PIPE, text=True)
                lab.procs.append(receiver)
                assert wait_for(lambda: f":{PORT_ECN} " in dst.run("ss", "-lunH").stdout, timeout=30), to
                src.run(PY, "-c", SENDER, to, PORT_ECN, f"ect0:{ECT0}:{COUNT}", f"notect:{NOT_ECT}:{COUNT}",
                        f"end:{ECT1}:1")
                out, _ = receiver.communicate(timeout=60)
                assert out.splitlines() == ([f"ect0 {CE}"] * COUNT + [f"notect {NOT_ECT}"] * COUNT
                                            + [f"end {ECT1}"]), to
    finally:
        ends.kernel.run("nft", "delete", "table", ip, "underlay")
    ends.assert_quiet()


def test_keyed_tunnel(ends):
    """gre -e -K 7 against a gretap of key 7, with the MTU the key
    leaves: pings of the smallest usual and the largest whole size cross
    both ways."""
    lab = ends.lab
    ends.tunnel(KEY)
    try:
        for src, dst in ends.ways():
            for size in (56, ends.tap_mtu(KEY) - 28):
                assert lab.ping(src, dst.inner, size=size) == PINGS, (dst.inner, size)
        ends.assert_quiet()
    finally:
        ends.tunnel()
