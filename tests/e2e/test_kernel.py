"""gre against the Linux kernel's own GRE (ip_gre in a guest of Debian's
kernel, kernelpeer.py, and over an IPv6 underlay ip6_gre): a peer that
nobody here wrote, so a misreading of the wire format that two gre would
share shows here."""

import pytest

from conftest import GRE, INNER6_A, MTU, MTU6, TARGETS, TUN, UNBUFFERED, snmp, wait_for
from kernelpeer import MODDIR, TAP, Guest, RootHost, Vm
from test_resilience import rx_packets

NBYTES = 3 << 20
# Seconds for the first echo through the guest's tunnel once it is up: the
# guest is slow to answer on a busy machine.
FIRST_ECHO = 30
FULL4 = 1476 - 20 - 8  # the largest echo payloads MTU 1476 carries whole
PINGS = 3

# The lab's underlay (indirectly, by IP version), the kernel tunnel's
# options, and the MTU of both ends.  ip6gre puts an 8-byte destination
# option, the tunnel encapsulation limit, before each GRE header unless
# told not to, which leaves 1448 bytes for the inner packet.
UNDERLAYS = [
    pytest.param(4, (), MTU, id="ipv4"),
    pytest.param(6, (), "1448", id="ipv6"),
    pytest.param(6, ("encaplimit", "none"), MTU6, id="ipv6-encaplimit-none"),
]

# a's gre: name, executable, prefix, the inner IP versions it is tried
# with, what it prints on standard error; the native build, or with
# GRE_DIST each release artefact under its emulator, one after the other
# against the same guest
PEERS = ([(t.name, t.exe, t.prefix(), (4,), t.started_err()) for t in TARGETS]
         or [("native", GRE, UNBUFFERED, (4, 6), "")])


@pytest.fixture
def kernel(lab):
    """The kernel peer in b's place; its console log is shown when the test
    fails."""
    guest = Guest(lab)
    try:
        yield guest
    finally:
        guest.stop()
        print(f"console of the kernel peer ({guest.log}):\n{guest.console_tail()}")


def carries(lab, kernel, size=56):
    """Waits until an echo of size from a comes back from the kernel's
    end, and gives whether it did: the first traffic after the guest's
    tunnel comes up, before any that is counted."""
    return wait_for(lambda: lab.ping(lab.a, kernel.inner, count=1, size=size) == 1,
                    timeout=FIRST_ECHO)


def start(lab, kernel, exe=GRE, prefix=()):
    """a's gre towards the kernel peer, its interface with both inner
    addresses; gives the daemon."""
    started, daemon = lab.start(lab.a, TUN, kernel.under, lab.a.under, exe=exe, prefix=prefix)
    assert started.returncode == 0 and daemon, started
    lab.a.run("ip", "-6", "addr", "add", f"{INNER6_A}/64", "dev", TUN, "nodad")
    return daemon


@pytest.mark.parametrize("lab, options, mtu", UNDERLAYS, indirect=["lab"])
def test_traffic_both_ways(lab, kernel, options, mtu):
    """Pings of the smallest usual and the largest whole size, and a
    byte-exact TCP transfer, from a to the kernel and back, by each of
    a's gre in turn."""
    kernel.tunnel(*options, mtu=mtu)
    full4, full6 = int(mtu) - 28, int(mtu) - 48
    a, k = (lab.a, INNER6_A), (kernel, kernel.inner6)
    for name, exe, prefix, versions, err in PEERS:
        daemon = start(lab, kernel, exe, prefix)
        lab.a.run("ip", "link", "set", TUN, "mtu", mtu)
        assert carries(lab, kernel), name
        for (src, _), (dst, dst6) in ((a, k), (k, a)):
            for version, to, size in ((4, dst.inner, 56), (4, dst.inner, full4),
                                      (6, f"{dst6}%{TUN}", 56), (6, f"{dst6}%{TUN}", full6)):
                if version in versions:
                    assert lab.ping(src, to, size=size) == PINGS, (name, to, size)
            sent, got, n = lab.bulk(src, dst, NBYTES)
            assert (got, n) == (sent, NBYTES), (name, dst.inner)
        assert daemon.alive(), name
        assert (daemon.out(), daemon.err()) == ("", err), name
        # the next one attaches an interface of the same name
        daemon.stop()
        assert wait_for(lambda: lab.a.run("ip", "link", "show", TUN, check=False).returncode != 0), name


def unreachables_sent(kernel):
    """How many destination-unreachable errors the kernel has sent, of
    its underlay's ICMP."""
    if not kernel.six:
        return snmp(kernel, "Icmp", "OutDestUnreachs")
    rows = dict(line.split() for line in kernel.run("cat", "/proc/net/snmp6").stdout.splitlines())
    return int(rows["Icmp6OutDestUnreachs"])


def unreachables(lab, kernel):
    """How many destination-unreachable errors the kernel has sent and a
    has received."""
    return snmp(kernel, "Icmp", "OutDestUnreachs"), snmp(lab.a, "Icmp", "InDestUnreachs")


def assert_answered(lab, kernel, before, n):
    """The kernel has sent a at least n more of them since before."""
    assert wait_for(lambda: all(b + n <= c for b, c in zip(before, unreachables(lab, kernel)))), \
        (before, unreachables(lab, kernel))


def assert_relay_goes_on(lab, kernel, daemon):
    assert carries(lab, kernel)
    assert lab.ping(lab.a, kernel.inner) == PINGS
    assert lab.ping(kernel, lab.a.inner) == PINGS
    assert daemon.alive()
    assert (daemon.out(), daemon.err()) == ("", "")


def assert_nothing_crosses(lab, kernel, refused, what=""):
    """Pings either way get no answer: the kernel's packets reach a and
    gre writes none of them; gre's reach the kernel, which delivers none
    and counts each as refused says.  what names the case."""
    arrived, written = rx_packets(lab.a, TAP), rx_packets(lab.a, TUN)
    assert lab.unanswered(kernel, lab.a.inner, PINGS) == 0, what
    assert wait_for(lambda: rx_packets(lab.a, TAP) - arrived >= PINGS), what
    assert rx_packets(lab.a, TUN) == written, what
    before, delivered = refused(kernel), kernel.counter("rx_packets")
    assert lab.unanswered(lab.a, kernel.inner, PINGS) == 0, what
    assert wait_for(lambda: refused(kernel) - before >= PINGS), what
    assert kernel.counter("rx_packets") == delivered, what


# ip-link options of a kernel tunnel whose packets gre must refuse, and
# how the kernel counts the plain packets it refuses from gre: a keyed
# tunnel answers them with an ICMP error, the others count them as errors.
FOREIGN = [
    ("key", ("key", "7"), unreachables_sent),
    ("checksums", ("csum",), lambda k: k.counter("rx_crc_errors")),
    ("sequence-numbers", ("seq",), lambda k: k.counter("rx_fifo_errors")),
]


@pytest.mark.parametrize("lab", [pytest.param(4, id="ipv4"), pytest.param(6, id="ipv6")], indirect=True)
def test_tunnel_options_gre_does_not_speak(lab, kernel):
    """For each option in turn, on one guest: gre drops every packet of the
    kernel's tunnel without a word, and the kernel refuses every plain
    packet of gre's; once the kernel's tunnel is plain again the relay
    carries on."""
    daemon = start(lab, kernel, prefix=UNBUFFERED)
    for name, options, refused in FOREIGN:
        kernel.tunnel(*options)
        assert_nothing_crosses(lab, kernel, refused, name)
        kernel.untunnel()
    kernel.tunnel()
    assert_relay_goes_on(lab, kernel, daemon)


def test_gre_module_removed(lab, kernel):
    """The kernel without GRE answers every tunnel packet with protocol
    unreachable; gre takes no notice and carries on once GRE is back."""
    daemon = start(lab, kernel, prefix=UNBUFFERED)
    kernel.tunnel()
    assert carries(lab, kernel)
    assert lab.ping(lab.a, kernel.inner) == PINGS
    kernel.untunnel()
    kernel.gre_module("-r")
    before = unreachables(lab, kernel)
    assert lab.unanswered(lab.a, kernel.inner, PINGS) == 0
    assert_answered(lab, kernel, before, PINGS)
    kernel.gre_module()
    kernel.tunnel()
    assert_relay_goes_on(lab, kernel, daemon)


FAR = "198.18.1.2"
PATH_MTU = 1400
FITTING = str(PATH_MTU - 24)


def test_path_too_small(lab, kernel):
    """The kernel routes to the tunnel's end over a path narrower than the
    tunnel and answers gre's largest packets with fragmentation needed;
    with both interfaces' MTUs made to fit the path, the largest packet
    gets through."""
    kernel.behind_router(FAR, PATH_MTU)
    lab.a.run("ip", "route", "add", FAR, "via", kernel.under)
    started, daemon = lab.start(lab.a, TUN, FAR, lab.a.under, prefix=UNBUFFERED)
    assert started.returncode == 0 and daemon, started
    kernel.tunnel()
    assert carries(lab, kernel)
    assert lab.ping(lab.a, kernel.inner) == PINGS
    before = unreachables(lab, kernel)
    # how many replies come back depends on what a's kernel makes of the
    # error; that it came is what counts
    lab.ping(lab.a, kernel.inner, size=FULL4)
    assert_answered(lab, kernel, before, 1)
    lab.a.run("ip", "link", "set", TUN, "mtu", FITTING)
    kernel.ip("link", "set", TUN, "mtu", FITTING)
    assert lab.ping(lab.a, kernel.inner, size=int(FITTING) - 28) == PINGS
    assert daemon.alive()
    assert (daemon.out(), daemon.err()) == ("", "")


# What the kernel peer must have for every kind of tunnel gre speaks or
# is to speak, each a command that fails in the guest without it: keys,
# Ethernet over GRE in a bridge, GRE in UDP (fou) and NAT with conntrack,
# over both underlays.  The guest has no network card, and nothing is up.
V4 = ("remote", "198.18.0.1", "local", "198.18.0.2")
V6 = ("remote", "2001:db8:18::1", "local", "2001:db8:18::2")
FOU = ("encap", "fou", "encap-sport", "auto", "encap-dport", "4754")
NEEDS = [
    ("ip", "link", "add", "gk", "type", "gre", *V4, "key", "7"),
    ("ip", "link", "add", "gk6", "type", "ip6gre", *V6, "ikey", "1", "okey", "2"),
    ("ip", "link", "add", "br0", "type", "bridge"),
    ("ip", "link", "add", "gt", "type", "gretap", *V4, "key", "7"),
    ("ip", "link", "set", "gt", "master", "br0"),
    ("ip", "link", "add", "gt6", "type", "ip6gretap", *V6),
    ("ip", "link", "set", "gt6", "master", "br0"),
    # fou's modules are loaded by hand, as its users do: nothing asks for them
    ("modprobe", "-d", MODDIR, "-a", "fou", "fou6"),
    ("ip", "fou", "add", "port", "4754", "ipproto", "47"),
    ("ip", "-6", "fou", "add", "port", "4754", "ipproto", "47"),
    ("ip", "link", "add", "gu", "type", "gre", *V4, *FOU),
    ("ip", "link", "add", "gu6", "type", "ip6gre", *V6, *FOU),
    *(cmd for family in ("ip", "ip6") for cmd in (
        ("nft", "add", "table", family, "nat"),
        ("nft", "add", "chain", family, "nat", "out", "{ type nat hook postrouting priority 100 ; }"),
        ("nft", "add", "rule", family, "nat", "out", "ct", "state", "new", "masquerade"))),
]


def test_kernel_has_what_the_tunnels_need(tmp_path):
    guest = Vm(RootHost(), tmp_path)
    try:
        guest.boot()
        failed = [(" ".join(map(str, cmd)), r.stderr) for cmd in NEEDS
                  if (r := guest.run(*cmd, check=False)).returncode != 0]
        assert failed == []
    finally:
        guest.stop()
