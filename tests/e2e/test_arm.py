"""The ARM executable, run under qemu-user, in a tunnel with a native one."""

import os
import pwd
from pathlib import Path

import pytest

from conftest import GRE

GRE_ARM = os.environ.get("GRE_ARM")
# -L gives a dynamically linked build the target's loader and libc; a static
# one needs neither and is not affected.
QEMU_ARM = ("qemu-arm-static", "-L", "/usr/arm-linux-gnueabihf")
NBYTES = 4 << 20
FULL = 1476 - 28  # the largest echo payload the inner MTU carries unfragmented

pytestmark = pytest.mark.skipif(not GRE_ARM, reason="GRE_ARM names no ARM executable")


def session(pid):
    return int(Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[3])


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
    status = arm.status()
    assert status["Uid"].split() == [str(nobody.pw_uid)] * 4
    assert status["Gid"].split() == [str(nobody.pw_gid)] * 4
    assert status["Groups"].strip() == ""
    assert session(arm.pid) == arm.pid
    assert arm.alive() and arm.err() == ""
