"""Every release artefact, run under its target's qemu-user, in a tunnel
with a native gre, over IPv4 and over IPv6: the big-endian mips one shows
the wire format's byte order end to end."""

import pwd

import pytest

from conftest import GRE, TARGETS, assert_ids, stat_fields, wait_for
from test_hub import assert_junk_never_wakes

NBYTES = 4 << 20
UNDERLAYS = [pytest.param(4, id="ipv4"), pytest.param(6, id="ipv6")]

pytestmark = pytest.mark.skipif(not TARGETS, reason="GRE_DIST names no release artefacts")


@pytest.mark.parametrize("lab", UNDERLAYS, indirect=True)
@pytest.mark.parametrize("build", TARGETS, ids=repr)
def test_target_and_native_carry_traffic_both_ways(lab, build):
    emulated, _ = lab.tunnel(exe_a=build.exe, prefix_a=build.prefix(), exe_b=GRE)
    # the largest echo payload the inner MTU carries unfragmented
    full = int(lab.mtu) - 28
    for src, dst in ((lab.a, lab.b), (lab.b, lab.a)):
        for size in (56, full):
            assert lab.ping(src, dst.inner, size=size) == 3, (src.ns, size)
        sent, got, n = lab.bulk(src, dst, NBYTES)
        assert (got, n) == (sent, NBYTES), src.ns

    # TUN, the raw socket, the id change and the fork all worked under
    # emulation: the detached child leads its own session as nobody.
    nobody = pwd.getpwnam("nobody")
    assert_ids(emulated, nobody.pw_uid, nobody.pw_gid)
    assert int(stat_fields(emulated.pid)[3]) == emulated.pid
    assert emulated.alive() and emulated.err() == ""


@pytest.mark.parametrize("lab", UNDERLAYS, indirect=True)
@pytest.mark.parametrize("build", TARGETS, ids=repr)
def test_target_filter_keeps_junk_away(lab, build):
    """The socket filter attaches under emulation too, and names the peer in
    the right byte order: junk never wakes the emulated daemon."""
    emulated, _ = lab.tunnel(exe_a=build.exe, prefix_a=build.prefix(), exe_b=GRE)
    assert wait_for(lambda: lab.ping(lab.a, lab.b.inner, 1) == 1, timeout=10)
    assert_junk_never_wakes(lab, emulated)
    assert (emulated.out(), emulated.err()) == ("", "")
