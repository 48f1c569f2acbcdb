"""Congestion marks between gre and the Linux kernel's own GRE (ip_gre in
a guest of Debian's kernel, kernelpeer.py), which propagates ECN too: a mark
set on the underlay between them reaches the inner receiver, both ways,
over an IPv4 underlay (ip_gre) and an IPv6 one (ip6gre)."""

import subprocess

import pytest
import underlay

from conftest import UNBUFFERED, wait_for
from test_kernel import kernel, start  # noqa: F401

PORT = 5003
COUNT = 20
NOT_ECT, ECT1, ECT0, CE = 0, 1, 2, 3

# The underlay between a and the guest, in the guest, as a congested queue
# that marks: every GRE datagram with the outer field ECT(0), sent by the
# kernel's tunnel or received for it, gets CE; the others pass as they are.
# In the guest, whose kernel is Debian's, since on some hosts' kernels (seen
# on 7.3) a rule of these hooks that sets an IPv6 ECN field leaves it as it
# was (underlay.py).
UNDERLAY = """table {ip} underlay {{
 chain out {{
  type filter hook output priority mangle
  {gre} {ip} ecn ect0 {ip} ecn set ce
 }}
 chain in {{
  type filter hook prerouting priority mangle
  {gre} {ip} ecn ect0 {ip} ecn set ce
 }}
}}
"""

# Prints each datagram's payload and the ECN field it arrived with, up to
# the one that says end.
RECEIVER = """
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, socket.IP_RECVTOS, 1)
s.bind((sys.argv[1], int(sys.argv[2])))
s.settimeout(60)
while True:
    data, anc, _, _ = s.recvmsg(2048, socket.CMSG_SPACE(1))
    tos = [c[2][0] for c in anc if (c[0], c[1]) == (socket.IPPROTO_IP, socket.IP_TOS)]
    print(data.decode(), tos[0] & 3, flush=True)
    if data == b"end":
        break
"""

# Each argument name:tos:count sends count datagrams saying name with that
# TOS byte.
SENDER = """
import socket, sys
for flow in sys.argv[3:]:
    name, tos, count = flow.split(":")
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_TOS, int(tos))
    for _ in range(int(count)):
        s.sendto(name.encode(), (sys.argv[1], int(sys.argv[2])))
"""


@pytest.mark.parametrize("lab", [pytest.param(4, id="ipv4"), pytest.param(6, id="ipv6")], indirect=True)
def test_marks_reach_the_inner_receiver(lab, kernel):
    """Both ways, gre to the kernel and back: ECT(0) datagrams leave the
    sending end with an ECT(0) outer field, are marked on the way and
    arrive with CE; Not-ECT and ECT(1) ones arrive as they were sent."""
    daemon = start(lab, kernel, prefix=UNBUFFERED)
    # ip6gre copies the inner ECN field to the outer header only when told
    # to inherit the traffic class; ip_gre does by default
    kernel.tunnel(*(("tclass", "inherit") if lab.six else ()))
    ways = (("gre-to-kernel", lab.a, kernel), ("kernel-to-gre", kernel, lab.a))
    # both underlay neighbours known before anything is marked, and the
    # guest's tunnel carrying, which on a busy machine takes a while
    for _, src, dst in ways:
        assert wait_for(lambda: lab.ping(src, dst.inner, count=1) == 1, timeout=30)
    ip = "ip6" if lab.six else "ip"
    rules = kernel.chan / "underlay.nft"
    rules.write_text(UNDERLAY.format(ip=ip, gre=underlay.GRE[ip]))
    kernel.run("nft", "-f", rules)
    py = "/usr/bin/python3"
    for way, src, dst in ways:
        receiver = dst.popen(py, "-c", RECEIVER, dst.inner, PORT, stdout=subprocess.PIPE, text=True)
        lab.procs.append(receiver)
        assert wait_for(lambda: f"{dst.inner}:{PORT} " in dst.run("ss", "-lunH").stdout, timeout=30), way
        src.run(py, "-c", SENDER, dst.inner, PORT, f"ect0:{ECT0}:{COUNT}", f"notect:{NOT_ECT}:{COUNT}",
                f"end:{ECT1}:1")
        out, _ = receiver.communicate(timeout=60)
        assert out.splitlines() == [f"ect0 {CE}"] * COUNT + [f"notect {NOT_ECT}"] * COUNT + [f"end {ECT1}"], \
            way
    assert daemon.alive()
    assert (daemon.out(), daemon.err()) == ("", "")
