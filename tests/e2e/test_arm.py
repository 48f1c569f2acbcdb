"""The ARM executable, run under qemu-user, in a tunnel with a native one."""

import os
import pwd

import pytest

from conftest import GRE, assert_ids, stat_fields, wait_for
from test_hub import assert_junk_never_wakes

GRE_ARM = os.environ.get("GRE_ARM")
# -L gives a dynamically linked build the target's loader and libc; a static
# one needs neither and is not affected.
QEMU_ARM = ("qemu-arm-static", "-L", "/usr/arm-linux-gnueabihf")
NBYTES = 4 << 20
FULL = 1476 - 28  # the largest echo payload the inner MTU carries unfragmented

pytestmark = pytest.mark.skipif(not GRE_ARM, reason="GRE_ARM names no ARM executable")


def test_arm_and_native_carry_traffic_both_ways(lab):
    arm, _ = lab.tunnel(exe_a=GRE_ARM, prefix_a=QEMU_ARM, exe_b=GRE)
    for src, dst in ((lab.a, lab.b), (lab.b, lab.a)):
        for size in (56, FULL):
            assert lab.ping(src, dst.inner, size=size) == 3, (src.ns, size)
        sent, got, n = lab.bulk(src, dst, NBYTES)
        assert (got, n) == (sent, NBYTES), src.ns

    # TUN, the raw socket, the id change and the fork all worked under
    # emulation: the detached child leads its own session as nobody.
    nobody = pwd.getpwnam("nobody")
    assert_ids(arm, nobody.pw_uid, nobody.pw_gid)
    assert int(stat_fields(arm.pid)[3]) == arm.pid
    assert arm.alive() and arm.err() == ""


def test_arm_filter_keeps_junk_away(lab):
    """The socket filter attaches under emulation too: junk never wakes the
    ARM daemon."""
    arm, _ = lab.tunnel(exe_a=GRE_ARM, prefix_a=QEMU_ARM, exe_b=GRE)
    assert wait_for(lambda: lab.ping(lab.a, lab.b.inner, 1) == 1, timeout=10)
    assert_junk_never_wakes(lab, arm)
    assert (arm.out(), arm.err()) == ("", "")
