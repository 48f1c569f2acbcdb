"""The tunnel over an IPv6 underlay: the start-up's address forms and
refusals, traffic of both inner families, junk and ICMPv6 errors that never
reach the daemon's output, and a path with a 1280-byte hop."""

import errno
import socket
import time

import pytest
from scapy.all import GRE, ICMP, IP, ICMPv6DestUnreach, ICMPv6PacketTooBig, ICMPv6ParamProblem, \
    ICMPv6TimeExceeded, IPv6

from conftest import BUILDS, INNER6_A, INNER6_B, LINKLOCAL_A, LINKLOCAL_B, TUN, UNBUFFERED, Lab, wait_for
from test_hub import assert_junk_never_wakes, raw_out
from test_startup import STRERROR

A6, B6 = "2001:db8:18::1", "2001:db8:18::2"
NBYTES = 4 << 20
PINGS = 3
ERRORS = 20      # ICMPv6 errors per case
PACE = 0.001     # seconds between two of them
HOP_MTU = 1280   # the least MTU an IPv6 link may have

# name, argument vector, what standard error says; every one ends the start
# with status 1 and nothing on standard output
FAILURES = [
    ("link-local-local-without-interface", (TUN, B6, "fe80::18:1"), "bad local address\n"),
    ("link-local-remote-without-interface", (TUN, "fe80::18:2", "fe80::18:1%va"), "bad remote address\n"),
    ("local-on-no-interface", (TUN, B6, "fe80::18:1%nosuch0"), "bad local address\n"),
    ("remote-on-no-interface", (TUN, "fe80::18:2%nosuch0", "fe80::18:1%va"), "bad remote address\n"),
    ("ipv4-mapped-local", (TUN, B6, "::ffff:198.18.0.1"), "bad local address\n"),
    ("ipv4-mapped-remote", (TUN, "::ffff:198.18.0.2", A6), "bad remote address\n"),
    ("ipv4-remote-ipv6-local", (TUN, "198.18.0.2", A6), "bad remote address\n"),
    ("ipv6-remote-ipv4-local", (TUN, B6, "0.0.0.0"), "bad remote address\n"),
    ("any-remote", (TUN, "::", A6), "bad remote address\n"),
    ("both-bad", (TUN, "::", "fe80::18:1"), "bad local address\n"),
    ("local-address-not-here", (TUN, B6, "2001:db8:18::9"), "bind: {EADDRNOTAVAIL}\n"),
]


@pytest.mark.parametrize("build", BUILDS, ids=repr)
@pytest.mark.parametrize("argv, err", [c[1:] for c in FAILURES], ids=[c[0] for c in FAILURES])
def test_startup_failure(lab6, build, argv, err):
    started, daemon = lab6.start(lab6.a, *argv, exe=build.exe, prefix=build.prefix())
    assert daemon is None
    err = err.format(**STRERROR[build.libc])
    assert (started.returncode, started.stdout, started.stderr) == (1, "", err)
    assert lab6.a.run("ip", "-o", "link", "show", "type", "tun").stdout == ""


# name, a's remote and local, b's remote and local (None: the lab's usual)
FORMS = [
    ("compressed", B6, A6, None),
    ("full", "2001:0db8:0018:0000:0000:0000:0000:0002", "2001:0DB8:0018:0000:0000:0000:0000:0001", None),
    ("any-local", B6, "::", None),
    ("link-local", f"{LINKLOCAL_B}%va", f"{LINKLOCAL_A}%va", (f"{LINKLOCAL_A}%vb", f"{LINKLOCAL_B}%vb")),
]


@pytest.mark.parametrize("remote, local, b_args", [c[1:] for c in FORMS], ids=[c[0] for c in FORMS])
def test_address_forms_start_a_working_tunnel(lab6, remote, local, b_args):
    started, daemon = lab6.start(lab6.a, TUN, remote, local)
    assert (started.returncode, started.stdout, started.stderr) == (0, "", "")
    assert daemon
    started, _ = lab6.start(lab6.b, *((TUN, *b_args) if b_args else ()))
    assert started.returncode == 0, started.stderr
    assert wait_for(lambda: lab6.ping(lab6.a, lab6.b.inner, count=1) == 1, timeout=10)
    assert lab6.ping(lab6.b, lab6.a.inner, count=2) == 2
    assert (daemon.out(), daemon.err()) == ("", "")


def inner6(lab):
    """Both interfaces with a link-local inner IPv6 address too."""
    for h, addr in ((lab.a, INNER6_A), (lab.b, INNER6_B)):
        h.run("ip", "-6", "addr", "add", f"{addr}/64", "dev", TUN, "nodad")


def carries_largest(lab):
    """Pings of both inner families, the smallest usual and the largest
    whole size, come back both ways."""
    full4, full6 = int(lab.mtu) - 28, int(lab.mtu) - 48
    for src, dst, dst6 in ((lab.a, lab.b, INNER6_B), (lab.b, lab.a, INNER6_A)):
        for to, size in ((dst.inner, 56), (dst.inner, full4), (f"{dst6}%{TUN}", 56), (f"{dst6}%{TUN}", full6)):
            if lab.ping(src, to, size=size) != PINGS:
                return (src.ns, to, size)
    return None


def test_traffic_both_ways(lab6):
    da, db = lab6.tunnel()
    inner6(lab6)
    assert wait_for(lambda: lab6.ping(lab6.a, lab6.b.inner, 1) == 1, timeout=10)
    assert carries_largest(lab6) is None
    for src, dst, port in ((lab6.a, lab6.b, 5001), (lab6.b, lab6.a, 5002)):
        sent, got, n = lab6.bulk(src, dst, NBYTES, port=port)
        assert (got, n) == (sent, NBYTES), src.ns
    for d in (da, db):
        assert d.alive()
        assert (d.out(), d.err()) == ("", "")


def test_junk_never_wakes_the_daemon(lab6):
    da, _ = lab6.tunnel()
    assert wait_for(lambda: lab6.ping(lab6.a, lab6.b.inner, 1) == 1, timeout=10)
    assert_junk_never_wakes(lab6, da)
    assert (da.out(), da.err()) == ("", "")


# name, ICMPv6 error about a GRE datagram that a sent b, and whether a
# connected socket fails a receive with it
ICMP6_ERRORS = [
    ("administratively-prohibited", ICMPv6DestUnreach(code=1), errno.EACCES),
    ("port-unreachable", ICMPv6DestUnreach(code=4), errno.ECONNREFUSED),
    ("policy-failure", ICMPv6DestUnreach(code=5), errno.EACCES),
    ("reject-route", ICMPv6DestUnreach(code=6), errno.EACCES),
    ("hop-limit-exceeded", ICMPv6TimeExceeded(code=0), None),
    ("erroneous-header", ICMPv6ParamProblem(code=0), errno.EPROTO),
    ("unknown-next-header", ICMPv6ParamProblem(code=1), errno.EPROTO),
    ("packet-too-big", ICMPv6PacketTooBig(mtu=HOP_MTU), None),
]


@pytest.mark.parametrize("error, fails", [c[1:] for c in ICMP6_ERRORS], ids=[c[0] for c in ICMP6_ERRORS])
def test_icmp6_errors_pass_in_silence(lab6, error, fails):
    """Crafted errors, as a router on the way or anyone who knows both
    addresses could send them: the daemon says nothing and carries on,
    its largest packets included (after packet-too-big, in fragments)."""
    da, db = lab6.start(lab6.a, prefix=UNBUFFERED)[1], lab6.start(lab6.b)[1]
    assert da and db
    inner6(lab6)
    a, b = lab6.a, lab6.b
    assert wait_for(lambda: lab6.ping(a, b.inner, 1) == 1, timeout=10)
    quoted = IPv6(src=a.under, dst=b.under) / GRE(proto=0x0800) / IP(src=a.inner, dst=b.inner) / ICMP()
    err = bytes(IPv6(src=b.under, dst=a.under) / error / quoted)
    # A socket like the daemon's, bound and connected to the same two
    # addresses, shows what the errors did to the daemon's socket.
    with a.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_GRE) as probe, raw_out(lab6, b) as out:
        probe.bind((a.under, 0))
        probe.connect((b.under, 0))
        probe.setblocking(False)
        for _ in range(ERRORS):
            out.sendto(err, (a.under, 0))
            time.sleep(PACE)
        # A pending error comes before any datagram; b's kernel sends
        # router solicitations through the tunnel when it likes, and one
        # of those read here says nothing about the errors.
        with pytest.raises(OSError) as failed:
            while True:
                probe.recv(1 << 16)
        assert failed.value.errno == (fails or errno.EAGAIN)
    if isinstance(error, ICMPv6PacketTooBig):
        assert path_mtu(a, b.under) == HOP_MTU
    assert carries_largest(lab6) is None
    assert da.alive()
    assert (da.out(), da.err()) == ("", "")


def path_mtu(host, dst):
    """The MTU host's kernel keeps for the path to dst."""
    words = host.run("ip", "-6", "route", "get", dst).stdout.split()
    return int(words[words.index("mtu") + 1]) if "mtu" in words else None


@pytest.fixture
def hop_lab(tmp_path):
    """The IPv6 lab with a router between a and b whose link to b has the
    least MTU IPv6 allows."""
    lab = Lab(tmp_path, 6, hop=HOP_MTU)
    try:
        yield lab
    finally:
        lab.close()


def test_path_with_a_1280_byte_hop(hop_lab):
    """The router answers a's first datagrams too big for its link to b
    with packet-too-big; a's kernel then fragments the outer datagrams, as
    b's does for its own 1280-byte link, so that the tunnel keeps its MTU,
    1456, across the hop."""
    lab = hop_lab
    da, db = lab.tunnel()
    inner6(lab)
    assert wait_for(lambda: lab.ping(lab.a, lab.b.inner, 1) == 1, timeout=10)
    for src, dst, port in ((lab.a, lab.b, 5001), (lab.b, lab.a, 5002)):
        sent, got, n = lab.bulk(src, dst, NBYTES, port=port)
        assert (got, n) == (sent, NBYTES), src.ns
    # a learnt the hop's MTU from the router; b's own link has it
    assert path_mtu(lab.a, lab.b.under) == HOP_MTU
    assert carries_largest(lab) is None
    for d in (da, db):
        assert d.alive()
        assert (d.out(), d.err()) == ("", "")
