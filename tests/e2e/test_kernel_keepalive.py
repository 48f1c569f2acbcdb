"""gre's keepalives (-k) against the Linux kernel's own GRE (ip_gre in a
guest of Debian's kernel, kernelpeer.py, and over an IPv6 underlay ip6_gre).
The kernel has no keepalives of its own, but a kernel that forwards and
accepts packets from its own addresses on the tunnel answers them as
routers do: it takes the keepalive's inner packet out of the tunnel and
routes it back to gre, whose address it bears."""

import pytest

from conftest import INNER6_A, TUN, snmp, wait_for
from test_kernel import PINGS, kernel  # noqa: F401
from test_keepalive import OFF_LINE, ON_LINE, carrier

SECONDS, RETRIES = 1, 3
# Keepalives the kernel answers before the carrier is looked at: more than
# the RETRIES unanswered ones that would have turned it off.
ANSWERED = RETRIES + 3
# The bounds, for a loaded machine: RETRIES intervals and one more for the
# carrier to go off, one interval and a second for it to come on again.
OFF_TIMEOUT = 15 * (RETRIES + 1) * SECONDS
ON_TIMEOUT = 15 * (SECONDS + 1)

# Ways to silence the kernel, and to lift the silence: a firewall rule in
# the guest that drops every GRE datagram it receives (iptables' legacy
# tables, which every kernel with netfilter has), or its tunnel down.
def firewall(kernel, on):
    kernel.run("ip6tables-legacy" if kernel.six else "iptables-legacy", "-A" if on else "-D", "INPUT",
               "-p", "gre", "-j", "DROP")


def tunnel_down(kernel, on):
    kernel.ip("link", "set", TUN, "down" if on else "up")


SILENCERS = [("firewall", firewall), ("tunnel-down", tunnel_down)]


def silenced_and_back(lab, kernel, daemon, silencers=SILENCERS):
    """Each way of silencing the kernel in turn: a's carrier goes off, its
    routes linkdown, with one line; once the kernel answers again it comes
    back with another, and the tunnel carries both ways.  Gives all the
    lines said."""
    lines = ""
    for n, (name, silence) in enumerate(silencers):
        silence(kernel, True)
        try:
            assert wait_for(lambda: carrier(lab.a) == "0", timeout=OFF_TIMEOUT), name
            assert "linkdown" in lab.a.run("ip", "route", "show", "dev", TUN).stdout, name
            lines = (OFF_LINE + ON_LINE) * n + OFF_LINE
            assert wait_for(lambda: daemon.err() == lines, timeout=5), (name, daemon.err())
        finally:
            silence(kernel, False)
        assert wait_for(lambda: carrier(lab.a) == "1", timeout=ON_TIMEOUT), name
        lines = (OFF_LINE + ON_LINE) * (n + 1)
        assert wait_for(lambda: daemon.err() == lines, timeout=5), (name, daemon.err())
        assert lab.ping(lab.a, kernel.inner) == PINGS, name
        assert lab.ping(kernel, lab.a.inner) == PINGS, name
    return lines
# gre's key options and the kernel tunnel's that match them: none, or ikey
# and okey crossed, so that a keepalive's outer header carries the kernel's
# input key and its inner header, which comes back, gre's
KEYS = [pytest.param((), (), id="plain"),
        pytest.param(("-i", "1", "-o", "2"), ("ikey", "2", "okey", "1"), id="keyed")]


def forwarded(kernel):
    """How many packets the kernel has routed on, of its underlay's IP."""
    if not kernel.six:
        return snmp(kernel, "Ip", "ForwDatagrams")
    rows = dict(line.split() for line in kernel.run("cat", "/proc/net/snmp6").stdout.splitlines())
    return int(rows["Ip6OutForwDatagrams"])


def answering(kernel):
    """Has the kernel route packets that come out of its tunnel, from its
    own address, back out: over IPv4 it needs accept_local as well as
    forwarding, or it drops a packet from its own address as a martian;
    IPv6 has no such check.  (The guest's rp_filter is off, the kernel's
    default; Debian's loose mode would pass them too.)"""
    if kernel.six:
        kernel.run("sysctl", "-qw", "net.ipv6.conf.all.forwarding=1")
    else:
        kernel.run("sysctl", "-qw", "net.ipv4.ip_forward=1", "net.ipv4.conf.all.accept_local=1")
    kernel.modprobe("ip6table_filter" if kernel.six else "iptable_filter")


@pytest.mark.parametrize("lab", [pytest.param(4, id="ipv4"), pytest.param(6, id="ipv6")], indirect=True)
@pytest.mark.parametrize("gre_keys, kernel_keys", KEYS)
def test_kernel_answers_keepalives(lab, kernel, gre_keys, kernel_keys):
    """The kernel answers gre -k 1,3, so its carrier stays on and pings
    pass both ways; silenced, each way in turn, the kernel lets the
    carrier go off with the line, and once it answers again the carrier
    comes back with the line."""
    kernel.tunnel(*kernel_keys)
    answering(kernel)
    before = forwarded(kernel)
    started, daemon = lab.start(lab.a, "-k", f"{SECONDS},{RETRIES}", *gre_keys, TUN, kernel.under,
                                lab.a.under, up=False)
    assert started.returncode == 0 and daemon, started
    lab.a.run("ip", "addr", "add", f"{lab.a.inner}/24", "dev", TUN)
    lab.a.run("ip", "-6", "addr", "add", f"{INNER6_A}/64", "dev", TUN, "nodad")
    lab.a.run("ip", "link", "set", TUN, "mtu", lab.mtu, "up")
    # A keepalive is answered once the kernel has routed it back; after
    # more than RETRIES of them, the carrier is still on.
    assert wait_for(lambda: forwarded(kernel) - before >= ANSWERED, timeout=15 * ANSWERED * SECONDS)
    assert (carrier(lab.a), daemon.err()) == ("1", "")
    assert lab.ping(lab.a, kernel.inner) == PINGS
    assert lab.ping(kernel, lab.a.inner) == PINGS
    assert lab.ping(kernel, f"{INNER6_A}%{TUN}") == PINGS

    silenced_and_back(lab, kernel, daemon)
    assert daemon.alive()
    assert daemon.out() == ""
