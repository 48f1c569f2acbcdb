"""Keyed gre against the Linux kernel's keyed GRE (ip_gre in a guest of
Debian's kernel, kernelpeer.py, and over an IPv6 underlay ip6_gre): the key
both ways, input and output keys crossed, a wrong key, and two keyed
tunnels between the same two hosts.  Keepalives through a keyed tunnel
are in test_kernel_keepalive.py."""

import pytest

from conftest import INNER6_A, TUN, UNBUFFERED, wait_for
from test_hub import SLACK
from test_kernel import FIRST_ECHO, PINGS, assert_nothing_crosses, kernel, unreachables_sent  # noqa: F401

# The underlay, and the MTU a keyed header leaves on a 1500-byte link:
# 1500 less 20 + 8 over IPv4, less 40 + 8 over IPv6, where the kernel's
# tunnel goes without its encapsulation limit option.
UNDERLAYS = [
    pytest.param(4, (), "1472", id="ipv4"),
    pytest.param(6, ("encaplimit", "none"), "1452", id="ipv6"),
]
# The kernel tunnel's key options and gre's that match them.
KEYS = [
    ("key", ("key", "7"), ("-K", "7")),
    ("ikey-okey-crossed", ("ikey", "2", "okey", "1"), ("-i", "1", "-o", "2")),
]


def start(lab, kernel, *options, dev=TUN, inner=None):
    """a's gre towards the kernel peer with options, its interface up with
    the lab's inner addresses or inner; gives the daemon."""
    started, daemon = lab.start(lab.a, *options, dev, kernel.under, lab.a.under, prefix=UNBUFFERED,
                                up=False)
    assert started.returncode == 0 and daemon, started
    lab.a.run("ip", "addr", "add", f"{inner or lab.a.inner}/24", "dev", dev)
    if inner is None:
        lab.a.run("ip", "-6", "addr", "add", f"{INNER6_A}/64", "dev", dev, "nodad")
    return daemon


def up(lab, dev, mtu):
    lab.a.run("ip", "link", "set", dev, "mtu", mtu, "up")


def carries(lab, dst):
    return wait_for(lambda: lab.ping(lab.a, dst, count=1) == 1, timeout=FIRST_ECHO)


@pytest.mark.parametrize("lab, underlay, mtu", UNDERLAYS, indirect=["lab"])
def test_keyed_traffic_both_ways(lab, kernel, underlay, mtu):
    """For each way of keying in turn, on one guest: pings of the smallest
    usual and the largest whole size, IPv4 and IPv6 inside, from a to the
    kernel and back."""
    for name, kernel_keys, gre_keys in KEYS:
        daemon = start(lab, kernel, *gre_keys)
        up(lab, TUN, mtu)
        kernel.tunnel(*underlay, *kernel_keys, mtu=mtu)
        assert carries(lab, kernel.inner), name
        a, k = (lab.a, INNER6_A), (kernel, kernel.inner6)
        for (src, _), (dst, dst6) in ((a, k), (k, a)):
            for to, size in ((dst.inner, 56), (dst.inner, int(mtu) - 28),
                             (f"{dst6}%{TUN}", 56), (f"{dst6}%{TUN}", int(mtu) - 48)):
                assert lab.ping(src, to, size=size) == PINGS, (name, to, size)
        assert daemon.alive(), name
        assert (daemon.out(), daemon.err()) == ("", ""), name
        kernel.untunnel()
        # the next one attaches an interface of the same name
        daemon.stop()
        assert wait_for(lambda: lab.a.run("ip", "link", "show", TUN, check=False).returncode != 0), name


@pytest.mark.parametrize("lab", [pytest.param(4, id="ipv4"), pytest.param(6, id="ipv6")], indirect=True)
def test_wrong_key(lab, kernel):
    """gre -K 7 against a kernel tunnel of another key, then of none: gre
    writes none of the kernel's packets, and the kernel delivers none of
    gre's but answers each with an ICMP error, as for any packet that
    finds no tunnel."""
    daemon = start(lab, kernel, "-K", "7")
    up(lab, TUN, lab.mtu)
    for name, kernel_keys in (("other-key", ("key", "8")), ("no-key", ())):
        kernel.tunnel(*kernel_keys)
        assert_nothing_crosses(lab, kernel, unreachables_sent, name)
        kernel.untunnel()
    assert daemon.alive()
    assert (daemon.out(), daemon.err()) == ("", "")


SECOND = "gtun2"
SECOND_A, SECOND_K = "198.19.2.1", "198.19.2.2"
HUB_PINGS = 30


@pytest.mark.parametrize("lab, underlay, mtu", UNDERLAYS, indirect=["lab"])
def test_two_keyed_tunnels_to_one_host(lab, kernel, underlay, mtu):
    """Two kernel tunnels between the same two addresses, keys 1 and 2,
    and a gre for each: each pair carries its own pings both ways, and
    the idle gre is not woken by the other's."""
    first = start(lab, kernel, "-K", "1")
    second = start(lab, kernel, "-K", "2", dev=SECOND, inner=SECOND_A)
    for dev in (TUN, SECOND):
        up(lab, dev, mtu)
    kernel.tunnel(*underlay, "key", "1", mtu=mtu)
    kernel.ip("link", "add", SECOND, "type", "ip6gre" if kernel.six else "gre", "remote", lab.a.under,
              "local", kernel.end, "ttl", "64", *underlay, "key", "2")
    kernel.ip("addr", "add", f"{SECOND_K}/24", "dev", SECOND)
    kernel.ip("link", "set", SECOND, "mtu", mtu, "up")
    pairs = ((first, kernel.inner, lab.a.inner), (second, SECOND_K, SECOND_A))
    for _, far, _ in pairs:
        assert carries(lab, far), far
    for busy, far, near in pairs:
        idle = second if busy is first else first
        before = idle.wakeups(), busy.wakeups()
        assert lab.ping(lab.a, far, HUB_PINGS, interval=0.05) == HUB_PINGS, far
        assert lab.ping(kernel, near, HUB_PINGS, interval=0.05) == HUB_PINGS, near
        woken = idle.wakeups() - before[0], busy.wakeups() - before[1]
        assert woken[1] >= 2 * HUB_PINGS, (far, woken)
        assert woken[0] <= SLACK, (far, woken)
    for d in (first, second):
        assert d.alive()
        assert (d.out(), d.err()) == ("", "")
