"""gre against the Linux kernel's own GRE (ip_gre in a user-mode Linux
guest, kernelpeer.py): a peer that nobody here wrote, so a misreading of
the wire format that two gre would share shows here."""

import os

import pytest

from conftest import GRE, INNER6_A, TUN
from test_arm import QEMU_ARM

GRE_ARM = os.environ.get("GRE_ARM")
NBYTES = 3 << 20
FULL4 = 1476 - 20 - 8  # the largest echo payloads MTU 1476 carries whole
FULL6 = 1476 - 40 - 8

# a's gre: executable, prefix, the inner IP versions it is tried with
PEERS = [
    pytest.param(GRE, (), (4, 6), id="native"),
    pytest.param(GRE_ARM, QEMU_ARM, (4,), id="arm",
                 marks=pytest.mark.skipif(not GRE_ARM, reason="GRE_ARM names no ARM executable")),
]


def start(lab, kernel, exe=GRE, prefix=()):
    """a's gre towards the kernel peer, its interface with both inner
    addresses; gives the daemon."""
    started, daemon = lab.start(lab.a, TUN, kernel.under, lab.a.under, exe=exe, prefix=prefix)
    assert started.returncode == 0 and daemon, started
    lab.a.run("ip", "-6", "addr", "add", f"{INNER6_A}/64", "dev", TUN, "nodad")
    return daemon


@pytest.mark.parametrize("exe, prefix, versions", PEERS)
def test_traffic_both_ways(lab, kernel, exe, prefix, versions):
    daemon = start(lab, kernel, exe, prefix)
    kernel.tunnel()
    for src, dst in ((lab.a, kernel), (kernel, lab.a)):
        if 4 in versions:
            for size in (56, FULL4):
                assert lab.ping(src, dst.inner, size=size) == 3, (src, size)
        if 6 in versions:
            for size in (56, FULL6):
                assert lab.ping(src, f"{INNER6_A if dst is lab.a else kernel.inner6}%{TUN}",
                                size=size) == 3, (src, size)
        sent, got, n = lab.bulk(src, dst, NBYTES)
        assert (got, n) == (sent, NBYTES), src
    assert daemon.alive()
    assert (daemon.out(), daemon.err()) == ("", "")
