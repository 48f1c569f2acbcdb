"""gre over IPsec, proven with real components: the kernel's ESP in
transport mode (in a guest of Debian's kernel, ipsecguest.py) keyed by the
static keys of contrib/ipsec/gre-xfrm or by strongSwan's charon loaded with
contrib/ipsec/swanctl.conf, and the guard of gre-xfrm in place.  Over both
underlays: both inner families cross both ways inside ESP and nothing in
clear, up to the documented MTU without a fragment; a cleartext datagram
forged from the peer's address never reaches gre's interface; while there
are no keys, or no IKE daemon, nothing leaves at all; traffic survives
rekeys; keepalives are answered across ESP and turn the carrier off while
the keys are gone; and the kernel's own GRE is as good a peer."""

import pytest

from conftest import GRE, TUN, echoed
from ipsecguest import ESP, GRE_PROTO, IpsecGuest, forge
from kernelpeer import RootHost
from proc import wait_for

PINGS = 3
# Neighbor discovery's solicitations and advertisements, which must pass
# in clear between the two hosts (gre-xfrm's guard lets them).
NEIGHBOR_DISCOVERY = {135, 136}
REKEYS = 2  # to live through
# Keepalives a gre leaves unanswered before its carrier goes off: enough
# that the moments between the guard and the keys never reach them.
RETRIES = 10
ECHOES = 20  # that cross each SA, at least


@pytest.fixture(params=[4, 6], ids=["ipv4", "ipv6"])
def guest(request, tmp_path):
    g = IpsecGuest(tmp_path, request.param, RootHost())
    try:
        yield g
    finally:
        g.stop()
        print(f"console ({g.log}):\n{g.console_tail()}")
        for h in ("a", "b"):
            log = g.chan / h / "charon.log"
            if log.exists():
                print(f"charon of {h}:\n" + "\n".join(log.read_text().splitlines()[-40:]))


def sizes(guest):
    """Inner packet sizes up to the MTU: small, middling, and the last four,
    one for each length of ESP's padding."""
    return (84, 1000, *range(guest.mtu - 3, guest.mtu + 1))


def assert_encrypted(guest):
    """Both inner families, each size of the sweep, both ways: every echo
    comes back, the SA counters count them, and the wire holds ESP alone,
    unfragmented: no GRE in clear, and between the two hosts no ICMP but
    neighbour discovery (the kernel's errors about decrypted datagrams
    stay inside ESP)."""
    a, b = guest.a, guest.b
    sent_before = a.esp_packets()
    n = 0
    with guest.tap() as tap:
        for src, dst in ((a, b), (b, a)):
            for size in sizes(guest):
                assert guest.ping(src, dst.inner, count=1, size=size - 28) == 1, (src.ns, size)
                assert guest.ping(src, f"{dst.inner6}%{TUN}", count=1, size=size - 48) == 1, (src.ns, size)
                n += 2
    sent, got = (now - then for now, then in zip(a.esp_packets(), sent_before))
    # each echo and its reply once through each of a's SAs, and little else
    assert sent >= n and got >= n, (sent, got, n)
    assert tap.count(GRE_PROTO) == 0
    assert tap.count(ESP, frag=True) == 0
    assert tap.count(ESP) >= 2 * n
    assert tap.icmp_types() <= NEIGHBOR_DISCOVERY


def assert_forged_dropped(guest):
    """A cleartext GRE datagram forged from a's address: b's kernel drops
    it for lack of ESP, and the echo request in it never reaches b through
    gre's interface."""
    b = guest.b
    echoes, mismatch = b.snmp("Icmp", "InEchos"), b.xfrm_stat("XfrmInTmplMismatch")
    forge(guest, b)
    assert wait_for(lambda: b.xfrm_stat("XfrmInTmplMismatch") > mismatch, timeout=30)
    assert b.snmp("Icmp", "InEchos") == echoes


def assert_nothing_leaves(guest):
    """No echo crosses either way, and nothing of it in clear."""
    with guest.tap() as tap:
        for src, dst in ((guest.a, guest.b), (guest.b, guest.a)):
            assert guest.ping(src, dst.inner, count=PINGS) == 0
    assert tap.count(GRE_PROTO) == 0


def assert_both_ways(guest):
    for src, dst in ((guest.a, guest.b), (guest.b, guest.a)):
        assert wait_for(lambda: guest.ping(src, dst.inner, count=1) == 1, timeout=60), src.ns
        assert guest.ping(src, dst.inner, count=PINGS) == PINGS


def test_static_keys(guest):
    """gre first, then the guard and static keys under it, as gre-xfrm
    puts them; the largest packet one byte over the documented MTU leaves
    in fragments; with the keys gone nothing leaves, and fresh keys carry
    traffic again.  Both send keepalives (-k 1,10): answered across ESP,
    they keep the carriers on; with the keys gone they go unanswered and
    the carriers off, and fresh keys bring them back."""
    a, b = guest.a, guest.b

    def carriers(want):
        return wait_for(lambda: all(guest.carrier(h) == want for h in (a, b)), timeout=90)

    for h in (a, b):
        guest.start_gre(h, "-k", f"1,{RETRIES}")
        # the raw socket of protocol 47 that the policies' selectors match
        assert h.gre_socket_protocols() == {GRE_PROTO}
    # Without IPsec a forged datagram gets through: the forger works.
    echoes = b.snmp("Icmp", "InEchos")
    forge(guest, b)
    assert wait_for(lambda: b.snmp("Icmp", "InEchos") == echoes + 1, timeout=30)
    for h in (a, b):
        guest.xfrm(h, "guard")
    spis = guest.static_keys()
    # the keepalives, held back by the guard until the keys came, are
    # answered again
    assert carriers("1")
    assert_both_ways(guest)
    assert_encrypted(guest)
    assert_forged_dropped(guest)
    # one byte over: the same echo leaves a in two pieces
    for h in (a, b):
        h.run("ip", "link", "set", TUN, "mtu", guest.mtu + 1)
    with guest.tap() as tap:
        assert guest.ping(a, b.inner, count=1, size=guest.mtu + 1 - 28) == 1
    assert tap.count(ESP, frag=True) >= 2
    for h in (a, b):
        h.run("ip", "link", "set", TUN, "mtu", guest.mtu)
    # the keys and their policies go; the guard holds GRE back
    blocked = a.xfrm_stat("XfrmOutPolBlock")
    guest.xfrm(a, "down", *spis)
    guest.xfrm(b, "down", *reversed(spis))
    assert_nothing_leaves(guest)
    assert a.xfrm_stat("XfrmOutPolBlock") >= blocked + PINGS
    assert carriers("0")
    guest.static_keys()
    assert carriers("1")
    assert_both_ways(guest)
    assert all(guest.gre_alive(h) for h in (a, b))


@pytest.mark.parametrize("lab", [4, 6], ids=["ipv4", "ipv6"], indirect=True)
def test_socket_policies_match(lab):
    """The socket the policies match: raw, of protocol 47, the kernel
    writing the IP header (no IP_HDRINCL), so that the policy lookup sees
    protocol 47 and gre's own addresses.  strace shows the start-up's
    calls up to the system-call filter."""
    trace = lab.tmp / "strace"
    peer = lab.peer(lab.a)
    p = lab.a.popen("strace", "-f", "-qq", "-e", "trace=socket,setsockopt,prctl", "-o", trace,
                    GRE, "-f", TUN, peer.under, lab.a.under)
    lab.procs.append(p)
    assert wait_for(lambda: trace.exists() and "PR_SET_SECCOMP" in trace.read_text(), timeout=30), \
        trace.read_text() if trace.exists() else "no trace"
    calls = trace.read_text()
    family = "AF_INET6" if lab.six else "AF_INET"
    assert f"socket({family}, SOCK_RAW, IPPROTO_GRE)" in calls, calls
    assert "HDRINCL" not in calls, calls


def test_kernel_gre_peer(guest):
    """The kernel's GRE at b, gre at a, static keys: as above, and the
    kernel's ICMP errors about the decrypted datagrams (its GRE module
    answers gre's datagrams at a) stay inside ESP."""
    a, b = guest.a, guest.b
    guest.start_gre(a)
    guest.kernel_gre(b)
    for h in (a, b):
        guest.xfrm(h, "guard")
    guest.static_keys()
    assert_both_ways(guest)
    assert_encrypted(guest)
    assert_forged_dropped(guest)
    assert guest.gre_alive(a)


def lost_across_rekeys(guest):
    """Rekeys the CHILD_SA REKEYS times, from a, while a pings b without
    pause, each rekey seen as a new outbound SA that carries echoes; gives
    how many echoes were lost, one below the last that came back.  (The
    new SAs are not counted: both ends start the CHILD_SA, and in a slow
    guest the twin that the other end started may show only once the
    count has begun, one new SA more.)"""
    a, b = guest.a, guest.b
    pidfile = "/run/ping.pid"

    def carried(spi):
        return a.states().get((a.under, spi), 0) >= ECHOES

    ping = a.popen("sh", "-c", f"echo $$ > {pidfile} && exec ping -n -i 0.05 {b.inner}")
    spis = a.out_spis()
    assert wait_for(lambda: any(carried(s) for s in spis), timeout=60)
    for _ in range(REKEYS):
        a.swanctl("--rekey", "--child", "gre")
        assert wait_for(lambda: a.out_spis() - spis, timeout=60)
        new = a.out_spis() - spis
        spis |= new
        assert wait_for(lambda: all(carried(s) for s in new), timeout=60)
    guest.run("sh", "-c", f"kill -INT $(cat {pidfile})")
    out, _ = ping.communicate(timeout=60)
    replies = echoed(out)
    return max(replies) - len(replies)


ORDERS = [
    # charon's policies and SA first, then gre
    pytest.param(False, False, id="policies-first"),
    # gre first, as at boot, then charon; the daemon restarted under it;
    # rekeys
    pytest.param(True, False, id="daemon-first"),
    # gre first, and charon with the bypass-lan plugin, which lets the
    # connected subnets pass in clear unless the SA's policies go first
    pytest.param(True, True, id="daemon-first-bypass-lan"),
]


@pytest.mark.parametrize("daemon_first, bypass_lan", ORDERS)
def test_strongswan(guest, daemon_first, bypass_lan):
    """charon on each end with swanctl.conf and a key made for this run,
    the guard in place: encrypted whichever of gre and IKE comes first;
    with gre first, no echo lost across rekeys, and nothing while charon
    is stopped, until it is started again under the running gre."""
    a, b = guest.a, guest.b
    for h in (a, b):
        guest.xfrm(h, "guard")
    if daemon_first:
        for h in (a, b):
            guest.start_gre(h)
        # before IKE, nothing at all
        assert_nothing_leaves(guest)
    guest.strongswan(bypass_lan=bypass_lan)
    if bypass_lan:
        assert "dir out" in a.run("ip", "xfrm", "policy", "list", "action", "allow").stdout
    if not daemon_first:
        for h in (a, b):
            guest.start_gre(h)
    assert_both_ways(guest)
    assert_encrypted(guest)
    assert_forged_dropped(guest)
    if daemon_first and not bypass_lan:
        assert lost_across_rekeys(guest) == 0
        # charon stopped: its policies go, the guard holds
        a.stop_charon()
        assert_nothing_leaves(guest)
        a.start_charon()
        a.load(guest.swanctl_conf(a, guest.psk))
        guest.wait_settled()
        assert_both_ways(guest)
        with guest.tap() as tap:
            assert guest.ping(a, b.inner, count=PINGS) == PINGS
        assert tap.count(GRE_PROTO) == 0
    assert all(guest.gre_alive(h) for h in (a, b))
