"""GRE in UDP through a real NAT: the lab with a router r between a and b,
whose nftables masquerade the traffic of b's side as it leaves towards a,
with the kernel's own connection tracking.  b, behind the NAT, runs
gre -u -k 1,3 towards a; a, in public, runs gre -u -r (or -R with a key)
towards the NAT's public address, r's address on a's link, which is where
b's datagrams appear to come from, on a port of the NAT's choosing.  The
masquerade takes one port alone (40001, then 40002), so that the mapping
certainly differs from gre's own port 4754 and, once changed, from the one
before; the change is a new rule and the connection tracking flushed
(conntrack -F in r).  a follows each mapping and says so in one line; a
datagram from a third address (r's second address on a's link, which the
NAT leaves as it is: from the public address itself any port is the
peer's, and followed) is dropped and never followed, and in any-address
mode neither is one without the right key.  The kernel here masquerades IPv6 as it does IPv4,
so every case runs over both underlays."""

import ipaddress
import socket

import pytest
from scapy.all import GRE, IP, UDP

from conftest import HOPS, TUN, Host, Lab, wait_for

PORT = 4754  # gre's port, bound and sent to
MAPPED = (40001, 40002)  # the NAT's public port for b's flow, first and after the change
THIRD = {4: "198.18.0.3", 6: "2001:db8:18::3"}  # on r's side of a's link, not masqueraded
UDP_MTU = {4: 1468, 6: 1448}  # 1500 less the outer header, the UDP header and GRE's
LISTEN = 7001  # a's inner port that the forged datagrams aim at


def version(lab):
    return 6 if lab.six else 4


def router(lab):
    """r, the NAT; ra is its interface on a's link, the public side."""
    return Host(lab.r, "ra", HOPS[version(lab)][0], None)


def masquerade(lab, port):
    """Puts in place of any rule before it, in one step, r's masquerade of
    the UDP that b's side sends out on a's link, from r's address there and
    port alone."""
    family = "ip6" if lab.six else "ip"
    inside = ipaddress.ip_interface(f"{lab.b.under}/{lab.prefix}").network
    ruleset = (f"table {family} nat\nflush table {family} nat\n"
               f"table {family} nat {{\n chain post {{\n"
               f"  type nat hook postrouting priority srcnat;\n"
               f"  oifname \"ra\" {family} saddr {inside} meta l4proto udp masquerade to :{port}\n"
               f" }}\n}}\n")
    router(lab).run("nft", "-f", "-", input=ruleset)


@pytest.fixture(params=[4, 6], ids=["ipv4", "ipv6"])
def nat(request, tmp_path):
    """The lab with r as b's NAT, masquerading to MAPPED[0], and r's second
    address on a's link."""
    lab = Lab(tmp_path, request.param, hop=1500)
    try:
        masquerade(lab, MAPPED[0])
        third = THIRD[request.param]
        if lab.six:
            # The masquerade's source is a preferred address of ra's, the
            # newest first: deprecated at once, the third is never taken.
            router(lab).run("ip", "addr", "add", f"{third}/{lab.prefix}", "dev", "ra",
                            "nodad", "preferred_lft", "0")
        else:
            # A second address of the subnet is a secondary one, which the
            # masquerade never takes.
            lab.address(router(lab), third, "ra")
        yield lab
    finally:
        lab.close()


def moved(lab, port):
    return f"peer moved: {router(lab).under} port {port}\n"


def start(lab, host, remote, options, keyed):
    """gre -u in host towards remote, its interface addressed and up."""
    started, daemon = lab.start(host, "-u", *options, TUN, remote, host.under, up=False)
    assert started.returncode == 0 and daemon, started
    mtu = UDP_MTU[version(lab)] - (4 if keyed else 0)
    host.run("ip", "addr", "add", f"{host.inner}/24", "dev", TUN)
    host.run("ip", "link", "set", TUN, "mtu", mtu, "up")
    return daemon


def tunnel(lab, follow, key):
    """a following b through the NAT, b sending keepalives; gives both
    daemons once a has followed b to the first mapping."""
    keys = ("-K", key) if key else ()
    far = start(lab, lab.a, router(lab).under, (*follow, *keys), bool(key))
    near = start(lab, lab.b, lab.a.under, ("-k", "1,3", *keys), bool(key))
    assert wait_for(lambda: moved(lab, MAPPED[0]) in far.err(), timeout=30), far.err()
    return far, near


def both_ways(lab):
    return lab.ping(lab.b, lab.a.inner), lab.ping(lab.a, lab.b.inner)


def drops(host, six, port=PORT):
    """How many datagrams the kernel dropped at host's UDP socket on port,
    by the socket's own count: those its filter refused among them."""
    table = "udp6" if six else "udp"
    for line in host.run("cat", f"/proc/net/{table}").stdout.splitlines()[1:]:
        fields = line.split()
        if int(fields[1].rsplit(":", 1)[1], 16) == port:
            return int(fields[-1])
    raise AssertionError(f"no UDP socket on port {port} in {host.ns}")


# How a follows: its options, the key both ends take (None: none)
FOLLOWS = [
    pytest.param(("-r",), None, id="port"),
    pytest.param(("-R",), "7", id="any-address"),
]


@pytest.mark.parametrize("follow, key", FOLLOWS)
def test_far_end_follows_the_mapping(nat, follow, key):
    """a follows b's first mapping and carries pings both ways through the
    NAT; the mapping changes (a new port, the connection tracking flushed)
    and a follows again, on the first of b's keepalives that comes by the
    new one, and says so once each time."""
    lab = nat
    far, near = tunnel(lab, follow, key)
    assert both_ways(lab) == (3, 3)

    masquerade(lab, MAPPED[1])
    router(lab).run("conntrack", "-F")
    assert wait_for(lambda: moved(lab, MAPPED[1]) in far.err(), timeout=30), far.err()
    assert both_ways(lab) == (3, 3)
    assert far.err() == moved(lab, MAPPED[0]) + moved(lab, MAPPED[1])
    assert far.alive() and near.alive()


# How a follows, the key both ends take, and the GRE fields of what the
# third address sends a: well-formed, with the right key where there is
# one, and in any-address mode with a wrong key or none
STRANGERS = [
    pytest.param(("-r",), None, [{}], id="port"),
    pytest.param(("-r",), "7", [dict(key_present=1, key=7)], id="port-right-key"),
    pytest.param(("-R",), "7", [dict(key_present=1, key=8), {}], id="any-address-wrong-key"),
]


@pytest.mark.parametrize("follow, key, forged", STRANGERS)
def test_third_address_never_followed(nat, follow, key, forged):
    """What a third address sends a, aimed at a listener behind a's
    interface, is dropped at a's socket: the listener's first datagram is
    one that b sends through the tunnel after it; a says nothing and still
    sends to the NAT's mapping, so pings cross both ways."""
    lab = nat
    far, _ = tunnel(lab, follow, key)
    six = lab.six
    family = socket.AF_INET6 if six else socket.AF_INET
    with lab.a.socket(socket.AF_INET, socket.SOCK_DGRAM) as listener, \
            router(lab).socket(family, socket.SOCK_DGRAM) as stranger, \
            lab.b.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
        listener.bind((lab.a.inner, LISTEN))
        stranger.bind((THIRD[version(lab)], PORT))
        inner = IP(src=lab.b.inner, dst=lab.a.inner) / UDP(sport=LISTEN, dport=LISTEN) / b"forged"
        before = drops(lab.a, six)
        for gre in forged:
            stranger.sendto(bytes(GRE(proto=0x0800, **gre) / inner), (lab.a.under, PORT))
        assert wait_for(lambda: drops(lab.a, six) >= before + len(forged), timeout=30), \
            "what the third address sent was not dropped at a's socket"
        assert drops(lab.a, six) == before + len(forged)

        sender.sendto(b"genuine", (lab.a.inner, LISTEN))
        listener.settimeout(30)
        assert listener.recv(100) == b"genuine"
    assert both_ways(lab) == (3, 3)
    assert far.err() == moved(lab, MAPPED[0])
    assert far.alive()
