"""Every release artefact, run under its target's qemu-user (x86-64 by the
machine itself), in a tunnel with a native gre, over IPv4 and over IPv6:
the big-endian mips and powerpc ones show the wire format's byte order end
to end."""

import pwd
import re
import subprocess

import pytest

from conftest import GRE, ROOT, TARGETS, assert_ids, stat_fields, wait_for
from test_hub import assert_junk_never_wakes
from test_startup import usage as usage_line

NBYTES = 4 << 20
UNDERLAYS = [pytest.param(4, id="ipv4"), pytest.param(6, id="ipv6")]
FULL = 1476 - 28  # the largest echo payload the inner MTU carries unfragmented
# The least processor a target serves where its emulator's default is more:
# the Pentium MMX has no cmov, the e500 of OpenWrt's mpc85xx no classic
# floating-point unit; either stops the program on an instruction it lacks.
OLDEST = {"i386": "pentium", "powerpc": "e500v2"}
# A MIPS router's kernel without FPU emulation (OpenWrt's, since 21.02)
# ends a process with SIGILL at its first floating-point instruction: one
# that names a floating-point register or moves to or from coprocessor 1.
FPU = re.compile(r"\$f\d|\b(?:[cm][ft]c1|[ls][wd]c1|[ls][wd]xc1)\b")
TRIPLES = {row[0]: row[2] for row in (line.split() for line in
           (ROOT / "cmake" / "targets").read_text().splitlines()) if row and not row[0].startswith("#")}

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
    # qemu-user refuses the system-call filter: one line says so
    assert emulated.alive() and emulated.err() == build.started_err()


@pytest.mark.parametrize("lab", UNDERLAYS, indirect=True)
@pytest.mark.parametrize("build", TARGETS, ids=repr)
def test_target_filter_keeps_junk_away(lab, build):
    """The socket filter attaches under emulation too, and names the peer in
    the right byte order: junk never wakes the emulated daemon."""
    emulated, _ = lab.tunnel(exe_a=build.exe, prefix_a=build.prefix(), exe_b=GRE)
    assert wait_for(lambda: lab.ping(lab.a, lab.b.inner, 1) == 1, timeout=10)
    assert_junk_never_wakes(lab, emulated)
    assert (emulated.out(), emulated.err()) == ("", build.started_err())


@pytest.mark.parametrize("build", [t for t in TARGETS if t.name in OLDEST], ids=repr)
def test_target_runs_on_its_oldest_processor(lab, build):
    """The usage line, then a tunnel, under the emulator told to be
    the oldest processor of the target."""
    prefix = (build.emulator, "-cpu", OLDEST[build.name])
    usage = lab.a.run(*prefix, build.exe, check=False)
    assert (usage.returncode, usage.stdout) == (1, usage_line(build.exe))
    lab.tunnel(exe_a=build.exe, prefix_a=prefix, exe_b=GRE)
    for src, dst in ((lab.a, lab.b), (lab.b, lab.a)):
        assert lab.ping(src, dst.inner, size=FULL) == 3, src.ns


@pytest.mark.parametrize("build", [t for t in TARGETS if t.name.startswith("mips")], ids=repr)
def test_mips_artefact_holds_no_floating_point_instruction(build):
    dump = subprocess.run([f"{TRIPLES[build.name]}-objdump", "-d", build.exe], capture_output=True,
                          text=True, check=True).stdout
    assert "<.text>:" in dump or ">:" in dump, "nothing disassembled"
    used = [line for line in dump.splitlines() if FPU.search(line)]
    assert used == [], used[:5]
