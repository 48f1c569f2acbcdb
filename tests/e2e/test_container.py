"""The container image of contrib/container, built by podman from the
release artefact for this machine and the BusyBox tools/busybox builds for
it, so that the image holds little more than the two; run with runc in lab
namespace a against a native gre in b: the tunnel carries both inner
families both ways, gre is the container's first process, and "podman
stop" ends it by its own SIGTERM handler; in Ethernet mode its TAP
interface joins a bridge, and GRE in UDP goes without NET_RAW.  podman
runs with a storage of the test's own, which goes when the tests end."""

import json
import os
import platform
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import INNER6_A, INNER6_B, ROOT, TUN, wait_for
from test_runit import BRIDGE, ETHERNET_MTU, UDP_MTU, UDP_PORT, assert_bridged, bridge, relays, udp_peer

DIST = os.environ.get("GRE_DIST")
TARGET = {"x86_64": "x86-64", "aarch64": "aarch64"}.get(platform.machine())
BUSYBOX = ROOT / "build-busybox" / str(TARGET) / "busybox"  # by tools/busybox
CONTEXT = ROOT / "contrib" / "container"
# a layer's bytes beyond its files: a tar archive's headers, padding and end
LAYER = 4096
IMAGE = "localhost/gre-test"
RUN = ("--cap-add", "NET_ADMIN", "--cap-add", "NET_RAW", "--device", "/dev/net/tun")
# podman's default resource limits need rights that root lacks here
CONF = "[containers]\ndefault_ulimits = []\n"

pytestmark = pytest.mark.skipif(not DIST or not shutil.which("podman"),
                                reason="GRE_DIST names no release artefacts, or no podman")


class Podman:
    """podman with its storage, run state and configuration under dir."""

    def __init__(self, dir):
        self.cmd = ("podman", "--root", dir / "root", "--runroot", dir / "run", "--runtime", "runc")
        (dir / "containers.conf").write_text(CONF)
        self.env = dict(os.environ, CONTAINERS_CONF=str(dir / "containers.conf"))

    def __call__(self, *args, check=True, timeout=120):
        return self.run(*args, check=check, timeout=timeout).stdout

    def run(self, *args, check=True, timeout=120):
        r = subprocess.run([*self.cmd, *args], capture_output=True, text=True, env=self.env,
                           stdin=subprocess.DEVNULL, timeout=timeout)
        assert not check or r.returncode == 0, (args, r.stderr)
        return r

    def logs(self, name):
        """What the container wrote to its standard output and error."""
        r = self.run("logs", name)
        return r.stdout, r.stderr


@pytest.fixture(scope="module")
def podman(tmp_path_factory):
    """podman with the image built from the project's Containerfile."""
    assert TARGET, f"no release target for {platform.machine()}"
    subprocess.run([ROOT / "tools" / "busybox", TARGET], check=True, timeout=1800)
    assert b"INTERP" not in subprocess.run(["readelf", "-l", BUSYBOX], capture_output=True).stdout
    p = Podman(tmp_path_factory.mktemp("podman"))
    try:
        p("build", "--build-arg", f"TARGET={TARGET}", "--build-context", f"dist={DIST}",
          "--build-context", f"busybox={BUSYBOX.parent}", "-t", IMAGE,
          CONTEXT, timeout=600)
        yield p
    finally:
        p("system", "reset", "--force", check=False)


@pytest.fixture
def container(lab, podman):
    """Starts a detached container of the image in lab namespace a, with
    the environment given; gives its name.  It is removed at the end."""
    names = []

    def run(*args, **env):
        names.append(f"gre-{lab.a.ns}-{len(names)}")
        podman("run", "-d", "--name", names[-1], "--network", f"ns:/run/netns/{lab.a.ns}", *args,
               *(f"--env={k}={v}" for k, v in env.items()), IMAGE)
        return names[-1]
    try:
        yield run
    finally:
        for name in names:
            podman("rm", "--force", name, check=False)


def inspect(podman, name, field):
    return podman("inspect", "--format", f"{{{{{field}}}}}", name).strip()


def running(podman, name):
    """The container's first process, once podman has it as running: its
    state may still say created for a moment after run -d has returned,
    with no pid (0), while the process already runs."""
    assert wait_for(lambda: inspect(podman, name, ".State.Pid") != "0", timeout=30), inspect(
        podman, name, ".State.Status")
    return inspect(podman, name, ".State.Pid")


@pytest.mark.parametrize("lab", [pytest.param(4, id="ipv4"), pytest.param(6, id="ipv6")],
                         indirect=True)
def test_container_relays_and_stops_by_sigterm(lab, podman, container):
    lab.start(lab.b)
    lab.b.run("ip", "-6", "addr", "add", f"{INNER6_B}/64", "dev", TUN, "nodad")
    inner, inner6 = f"{lab.a.inner}/24", f"{INNER6_A}/64"
    # keepalives asked for over one underlay, which b's gre answers
    keepalive = "1,3" if lab.six else ""
    name = container(*RUN, REMOTE=lab.b.under, LOCAL=lab.a.under, INNER=inner, INNER6=inner6,
                     KEEPALIVE=keepalive)
    # the default MTU for the underlay's family, or the largest pings fail
    assert relays(lab) is None

    # gre itself is the first process, so the stop's SIGTERM reaches it
    pid = running(podman, name)
    argv = Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")[:-1]
    asked = [b"-k", keepalive.encode()] if keepalive else []
    assert argv == [b"/usr/sbin/gre", b"-f", *asked, TUN.encode(), lab.b.under.encode(), lab.a.under.encode()]
    # its counters on SIGUSR1, in the container's logs
    podman("kill", "-s", "USR1", name)
    assert wait_for(lambda: podman.logs(name)[1].startswith("rx_packets="), timeout=30), podman.logs(name)
    podman("stop", "--time", "60", name)
    # 0 from gre's own exit; SIGKILL after the grace time would give 137
    assert inspect(podman, name, ".State.ExitCode") == "0"
    out, err = podman.logs(name)
    # the counters again, which the stop had it tell as it ended
    assert out == f"{TUN} up: mtu {lab.mtu} {inner} {inner6}\n", out
    assert [line.split("=")[0] for line in err.splitlines()] == ["rx_packets"] * 2, err
    assert lab.a.run("ip", "link", "show", TUN, check=False).returncode != 0


def test_container_in_ethernet_mode_puts_the_tap_interface_in_the_bridge(lab, podman, container):
    """ETHERNET=yes and BRIDGE, INNER unset: gre -f -e, its TAP interface in
    the bridge by BusyBox's ip with the Ethernet mode's MTU and no
    address, and frames carried to b's gre -e."""
    bridge(lab)
    name = container(*RUN, REMOTE=lab.b.under, LOCAL=lab.a.under, ETHERNET="yes", BRIDGE=BRIDGE)
    assert_bridged(lab)
    pid = running(podman, name)
    argv = Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")[:-1]
    assert argv == [b"/usr/sbin/gre", b"-f", b"-e", TUN.encode(), lab.b.under.encode(), lab.a.under.encode()]
    # the set-up's last line comes just after the join that the pings wait for
    said = (f"{TUN} up: mtu {ETHERNET_MTU}  \n{TUN} in bridge {BRIDGE}\n", "")
    assert wait_for(lambda: podman.logs(name) == said, timeout=30), podman.logs(name)
    podman("stop", "--time", "60", name)
    assert inspect(podman, name, ".State.ExitCode") == "0"
    assert lab.a.run("ip", "link", "show", TUN, check=False).returncode != 0


def test_container_sends_gre_in_udp_without_net_raw(lab, podman, container):
    """UDP=yes, PORT and FOLLOW=port, and LOCAL any address, as in a
    network of podman's whose address the container learns only once it
    runs: gre -f -u -p PORT -r with NET_RAW dropped, the interface 8 bytes
    under the usual MTU, both families carried at their largest to b's
    gre -u on that port.  The image exposes GRE in UDP's own port."""
    udp_peer(lab)
    inner, inner6 = f"{lab.a.inner}/24", f"{INNER6_A}/64"
    name = container(*RUN[0:2], *RUN[4:6], "--cap-drop", "NET_RAW", REMOTE=lab.b.under,
                     LOCAL="0.0.0.0", INNER=inner, INNER6=inner6, UDP="yes", PORT=UDP_PORT,
                     FOLLOW="port")
    assert relays(lab) is None
    pid = running(podman, name)
    argv = Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")[:-1]
    assert argv == [b"/usr/sbin/gre", b"-f", b"-u", b"-p", UDP_PORT.encode(), b"-r", TUN.encode(),
                    lab.b.under.encode(), b"0.0.0.0"]
    # the set-up's line comes just after the link is up, which the pings need
    said = (f"{TUN} up: mtu {UDP_MTU} {inner} {inner6}\n", "")
    assert wait_for(lambda: podman.logs(name) == said, timeout=30), podman.logs(name)
    podman("stop", "--time", "60", name)
    assert inspect(podman, name, ".State.ExitCode") == "0"
    exposed = podman("image", "inspect", "--format", "{{json .Config.ExposedPorts}}", IMAGE)
    assert set(json.loads(exposed)) == {"4754/udp"}


def test_image_holds_little_but_gre_and_busybox(podman):
    """The image's size is that of its files, a layer of each COPY, and
    no more: gre, the BusyBox, entry, passwd and group."""
    size = int(podman("image", "inspect", "--format", "{{.Size}}", IMAGE))
    files = [Path(DIST, f"gre-{TARGET}"), BUSYBOX, *(CONTEXT / f for f in ("entry", "passwd", "group"))]
    layers = (CONTEXT / "Containerfile").read_text().count("\nCOPY ")
    assert size <= sum(f.stat().st_size for f in files) + layers * LAYER, (size, BUSYBOX.stat().st_size)


# name, podman run's arguments, what gre says in the logs (among what the
# set-up may say of an interface that went with gre)
NET_ADMIN, NET_RAW, TUNDEV = RUN[0:2], RUN[2:4], RUN[4:6]
FAILURES = [
    ("local-address-not-here", RUN, "bind: Address not available\n"),
    ("no-tun-device", NET_ADMIN + NET_RAW, "failed to init tun device\n"),
    ("no-net-admin", NET_RAW + TUNDEV, "failed to init tun device\n"),
    ("no-net-raw", NET_ADMIN + TUNDEV + ("--cap-drop", "NET_RAW"), "socket: Operation not permitted\n"),
]


@pytest.mark.parametrize("args,says", [c[1:] for c in FAILURES], ids=[c[0] for c in FAILURES])
def test_container_start_failure(lab, podman, container, args, says):
    local = "198.18.0.9" if "bind" in says else lab.a.under
    name = container(*args, REMOTE=lab.b.under, LOCAL=local, INNER=f"{lab.a.inner}/24")
    assert podman("wait", name).strip() == "1"
    assert says in "".join(podman.logs(name))
