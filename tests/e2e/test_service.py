"""The Debian packages, and the service unit under a real systemd.

The systemd is a Debian root's own, run as the init of fresh pid, mount,
uts, ipc and cgroup namespaces inside lab namespace a, so that the service
it starts reaches lab namespace b over the lab's veth pair.  The root
stays untouched: it lies under an overlay whose upper layer is the test's.
GRE_DEBS names the folder with the packages, GRE_SYSTEMD_ROOT the root
(debootstrap --variant=minbase --include=systemd,systemd-sysv,iproute2,dbus)."""

import io
import os
import re
import signal
import struct
import subprocess
import tarfile
from pathlib import Path

import pytest

from conftest import INNER6_A, MTU, MTU6, TUN, Daemon, assert_ids, release_targets
from proc import kill_pid, pidfd, wait_for
from test_runit import BRIDGE, UDP_MTU, UDP_PORT, assert_bridged, bridge, relays, udp_peer
from test_seccomp import built_filter, installed_filter

DEBS = os.environ.get("GRE_DEBS")
ROOT = os.environ.get("GRE_SYSTEMD_ROOT")
NOBODY = 65534
# The rights the start-up needs: CAP_SETGID, CAP_SETUID, CAP_NET_ADMIN, CAP_NET_RAW.
STARTUP_CAPS = (1 << 6) | (1 << 7) | (1 << 12) | (1 << 13)
EXPOSURE_LIMIT = 2.5
# The release target whose artefact the amd64 package carries, and the
# call musl waits in there.
PACKAGED, PACKAGED_WAIT = "x86-64", "select"

# Runs in the new namespaces: the root is a mount of its own (without one,
# every sandboxed unit fails with 226/NAMESPACE), /sys/fs/cgroup shows the
# test's cgroup alone, and systemd takes over as init.
BOOT = """set -e
mount --make-rprivate /
mkdir -p "$2/upper" "$2/work" "$2/root"
mount -t overlay overlay -o "lowerdir=$1,upperdir=$2/upper,workdir=$2/work" "$2/root"
cd "$2/root"
mount -t proc proc proc
mount --rbind /sys sys
if mountpoint -q sys/fs/cgroup; then umount -R -l sys/fs/cgroup; fi
mount -t cgroup2 cgroup2 sys/fs/cgroup
mount --rbind /dev dev
mount -t tmpfs tmpfs run
exec chroot . /lib/systemd/systemd --system
"""

# Debian architecture: ELF machine of the executable in its package (e_machine)
MACHINES = {"amd64": 62, "armhf": 40, "armel": 40, "arm64": 183, "mipsel": 8, "mips": 8,
            "i386": 3, "riscv64": 243, "powerpc": 20}
FILES = {
    "usr/sbin/gre",
    "lib/systemd/system/gre@.service",
    "usr/share/man/man8/gre.8.gz",
    "usr/share/doc/gre/copyright",
    "usr/share/doc/gre/changelog.gz",
    "usr/share/doc/gre/examples/gre.default",
    "usr/share/lintian/overrides/gre",
}

needs_packages = pytest.mark.skipif(not DEBS, reason="GRE_DEBS not set")


def package(arch):
    debs = sorted(Path(DEBS).glob(f"gre_*_{arch}.deb"))
    assert len(debs) == 1, debs
    return debs[0]


def cgroup2_mount():
    for line in Path("/proc/self/mounts").read_text().splitlines():
        fields = line.split()
        if fields[2] == "cgroup2":
            return Path(fields[1])
    raise AssertionError("no cgroup2 file system mounted")


def own_cgroup():
    for line in Path("/proc/self/cgroup").read_text().splitlines():
        if line.startswith("0::"):
            return line[3:].lstrip("/")
    raise AssertionError("not in a cgroup2 hierarchy")


def cgroup_pids(path):
    """The host's ids of the processes in the cgroup at path and below."""
    if not path.is_dir():
        return set()
    return {int(p) for f in path.rglob("cgroup.procs") for p in f.read_text().split()}


def remove_cgroup(path):
    """Removes the cgroup tree at path once its processes are gone."""
    if not path.is_dir():
        return True
    if cgroup_pids(path):
        return False
    for d in sorted((p for p in path.rglob("*") if p.is_dir()), key=lambda p: -len(p.parts)):
        d.rmdir()
    path.rmdir()
    return True


class Systemd:
    """A systemd running as init in its own namespaces inside a lab host."""

    def __init__(self, host, pid, cgroup):
        self.host = host
        self.pid = pid
        self.cgroup = cgroup

    def run(self, *args, check=True, text=True, **kw):
        return subprocess.run(["nsenter", "-t", str(self.pid), "-a", "-r", "-w", *args],
                              check=check, capture_output=True, text=text, timeout=60, **kw)

    def show(self, unit, *props):
        args = [a for p in props for a in ("-p", p)]
        out = self.run("systemctl", "show", *args, unit).stdout
        return dict(line.split("=", 1) for line in out.splitlines())

    def state(self, unit):
        return self.show(unit, "ActiveState", "SubState", "Result", "NRestarts")

    def cgroup_of(self, unit):
        """Where the host sees the cgroup of a running unit."""
        where = self.show(unit, "ControlGroup")["ControlGroup"]
        assert where, f"{unit} has no cgroup"
        return self.cgroup / where.lstrip("/")


@pytest.fixture
def systemd(lab, tmp_path):
    """systemd with the amd64 package installed, in lab host a."""
    if not DEBS or not ROOT:
        pytest.skip("GRE_DEBS or GRE_SYSTEMD_ROOT not set")
    cgroup = cgroup2_mount() / own_cgroup() / f"gre-systemd-{os.getpid()}-{tmp_path.name}"
    cgroup.mkdir()
    boot = init = held = None
    try:
        # The cgroup is joined before the namespaces are made, so that the
        # new cgroup namespace has it for its root.
        procs = cgroup / "cgroup.procs"
        with open(tmp_path / "boot.log", "w") as log:
            boot = lab.a.popen("unshare", "--cgroup", "--pid", "--fork", "--kill-child", "--mount",
                               "--uts", "--ipc", "sh", "-c", BOOT, "sh", ROOT, tmp_path / "sd",
                               preexec_fn=lambda: procs.write_text("0"),
                               stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        children = Path(f"/proc/{boot.pid}/task/{boot.pid}/children")
        first = wait_for(lambda: children.exists() and children.read_text().split(), timeout=30)
        assert first, "unshare started no init"
        init = int(first[0])
        # held at once, so that the kill below reaches this init and no
        # other process that got its id once it ended
        held = pidfd(init)
        sd = Systemd(lab.a, init, cgroup)

        def booted():
            # Until the exec, nsenter would reach the host's root instead.
            if Path(f"/proc/{init}/comm").read_text().strip() != "systemd":
                return False
            r = sd.run("systemctl", "is-system-running", check=False)
            return r.stdout.strip() in ("running", "degraded")

        assert wait_for(booted, timeout=120, step=0.2), (tmp_path / "boot.log").read_text()
        sd.run("sh", "-c", "cat > /root/gre.deb", input=package("amd64").read_bytes(), text=False)
        sd.run("dpkg", "-i", "/root/gre.deb")
        yield sd
    finally:
        # Killing init takes its pid namespace with it, and the mounts go
        # with the last process in their mount namespace.
        if held is not None:
            try:
                signal.pidfd_send_signal(held, signal.SIGKILL)
            except ProcessLookupError:
                pass
            os.close(held)
        if boot:
            try:
                boot.wait(timeout=30)
            except subprocess.TimeoutExpired:
                boot.kill()  # and --kill-child takes init with it
                boot.wait()
        for pid in cgroup_pids(cgroup):
            kill_pid(pid)
        assert wait_for(lambda: remove_cgroup(cgroup), timeout=30), f"{cgroup} still in use"


def exposure(sd, unit):
    out = sd.run("systemd-analyze", "security", "--no-pager", unit).stdout
    return float(re.search(rf"Overall exposure level for {re.escape(unit)}: ([0-9.]+)", out)[1])


def link_mtu(host, dev):
    return host.run("cat", f"/sys/class/net/{dev}/mtu").stdout.strip()


def test_service_carries_the_tunnel_sandboxed_and_comes_back(lab, systemd):
    unit = f"gre@{TUN}.service"
    # The example's addresses are the lab's.
    systemd.run("cp", "/usr/share/doc/gre/examples/gre.default", f"/etc/default/gre-{TUN}")
    systemd.run("sed", "-i", "s/^KEEPALIVE=$/KEEPALIVE=1,3/", f"/etc/default/gre-{TUN}")
    systemd.run("systemctl", "start", unit)
    started, _ = lab.start(lab.b)
    assert started.returncode == 0

    def carries():
        return lab.ping(lab.a, lab.b.inner) == 3 and lab.ping(lab.b, lab.a.inner) == 3

    def daemon():
        pids = cgroup_pids(systemd.cgroup_of(unit))
        assert len(pids) == 1, pids
        return Daemon(pids.pop(), None, None)

    assert carries()
    assert link_mtu(lab.a, TUN) == MTU
    d = daemon()
    # the default file's keepalives, answered by b's gre
    assert Path(f"/proc/{d.pid}/cmdline").read_bytes().split(b"\0")[1:3] == [b"-k", b"1,3"]
    assert lab.a.run("cat", f"/sys/class/net/{TUN}/carrier").stdout.strip() == "1"
    assert_ids(d, NOBODY, NOBODY)
    st = d.status()
    assert int(st["CapBnd"], 16) == STARTUP_CAPS and int(st["CapEff"], 16) == 0, st
    assert st["NoNewPrivs"] == "1" and st["Seccomp"] == "2", st
    # gre's own filter lies over the unit's, the last installed, and the
    # daemon said nothing
    stacked = int(st["Seccomp_filters"])
    assert stacked >= 2 and installed_filter(d.pid, stacked - 1) == built_filter(PACKAGED), st
    assert "calls not filtered" not in systemd.run("journalctl", "-u", unit, "--no-pager").stdout
    assert os.readlink(f"/proc/{d.pid}/ns/mnt") != os.readlink(f"/proc/{systemd.pid}/ns/mnt")
    figure = exposure(systemd, unit)
    print(f"\nexposure of {unit} under systemd: {figure}")
    assert figure <= EXPOSURE_LIMIT
    # systemctl kill's SIGUSR1: the counters in the unit's journal, in the
    # sandbox and the filters, and the relay goes on
    systemd.run("systemctl", "kill", "-s", "USR1", unit)
    assert wait_for(lambda: "\nrx_packets=" in "\n" + systemd.run("journalctl", "-u", unit, "--no-pager",
                                                                  "-o", "cat").stdout, timeout=30)
    assert d.alive() and carries()

    # Deleting the interface ends the relay with 1; a signal ends it too,
    # and so does a call its filter forbids (strace makes its wait getpid).
    forbidden = ("strace", "-qq", "-o", "/dev/null", "-e", f"trace={PACKAGED_WAIT}",
                 "-e", f"inject={PACKAGED_WAIT}:error=EINTR:syscall=getpid:when=1", "-p")
    for restarts, end in enumerate((lambda: lab.a.run("ip", "link", "del", TUN),
                                    lambda: signal.pidfd_send_signal(d.fd, signal.SIGKILL),
                                    lambda: subprocess.run([*forbidden, str(d.pid)], timeout=60)), 1):
        end()
        assert wait_for(lambda: systemd.state(unit) == {
            "ActiveState": "active", "SubState": "running", "Result": "success",
            "NRestarts": str(restarts)}, timeout=30), systemd.state(unit)
        assert carries()
        d = daemon()

    where = systemd.cgroup_of(unit)
    systemd.run("systemctl", "stop", unit)
    assert systemd.state(unit)["ActiveState"] == "inactive"
    assert not d.alive() and not cgroup_pids(where)
    assert lab.a.run("ip", "link", "show", TUN, check=False).returncode != 0


# the default file's MTU line, and the MTU the interface then has
IPV6_MTUS = [pytest.param("", MTU6, id="mtu-of-the-underlay"), pytest.param("1448", "1448", id="mtu-given")]


@pytest.mark.parametrize("lab", [6], indirect=True)
@pytest.mark.parametrize("given, mtu", IPV6_MTUS)
def test_service_carries_the_tunnel_over_ipv6(lab, systemd, given, mtu):
    unit = f"gre@{TUN}.service"
    conf = f"REMOTE={lab.b.under}\nLOCAL={lab.a.under}\nINNER={lab.a.inner}/24\nMTU={given}\n"
    systemd.run("sh", "-c", f"printf '{conf}' > /etc/default/gre-{TUN}")
    systemd.run("systemctl", "start", unit)
    started, _ = lab.start(lab.b)
    assert started.returncode == 0
    assert wait_for(lambda: lab.ping(lab.a, lab.b.inner, 1) == 1, timeout=10)
    assert lab.ping(lab.a, lab.b.inner) == 3 and lab.ping(lab.b, lab.a.inner) == 3
    assert link_mtu(lab.a, TUN) == mtu
    assert systemd.state(unit)["SubState"] == "running"


def test_service_in_ethernet_mode_puts_the_tap_interface_in_the_bridge(lab, systemd):
    """The example with ETHERNET=yes, BRIDGE and INNER empty: gre -e, its
    TAP interface in the bridge with the Ethernet mode's MTU and no
    address, and frames carried to b's gre -e; the stop takes it away."""
    unit = f"gre@{TUN}.service"
    bridge(lab)
    default = f"/etc/default/gre-{TUN}"
    systemd.run("cp", "/usr/share/doc/gre/examples/gre.default", default)
    systemd.run("sed", "-i", "-e", "s/^INNER=.*$/INNER=/", "-e", "s/^ETHERNET=$/ETHERNET=yes/",
                "-e", f"s/^BRIDGE=$/BRIDGE={BRIDGE}/", default)
    systemd.run("systemctl", "start", unit)
    assert_bridged(lab)
    pids = cgroup_pids(systemd.cgroup_of(unit))
    assert len(pids) == 1, pids
    argv = Path(f"/proc/{pids.pop()}/cmdline").read_bytes().split(b"\0")[:-1]
    assert argv == [b"/usr/sbin/gre", b"-e", TUN.encode(), lab.b.under.encode(), lab.a.under.encode()]
    systemd.run("systemctl", "stop", unit)
    assert lab.a.run("ip", "link", "show", TUN, check=False).returncode != 0


def test_service_sends_gre_in_udp(lab, systemd):
    """The example with UDP=yes, PORT and FOLLOW=port: gre -u -p PORT -r
    in the sandbox, the interface 8 bytes under the usual MTU, and both
    families carried at their largest to b's gre -u on that port."""
    unit = f"gre@{TUN}.service"
    udp_peer(lab)
    default = f"/etc/default/gre-{TUN}"
    systemd.run("cp", "/usr/share/doc/gre/examples/gre.default", default)
    systemd.run("sed", "-i", "-e", f"s|^INNER6=$|INNER6={INNER6_A}/64|", "-e", "s/^UDP=$/UDP=yes/",
                "-e", f"s/^PORT=$/PORT={UDP_PORT}/", "-e", "s/^FOLLOW=$/FOLLOW=port/", default)
    systemd.run("systemctl", "start", unit)
    assert relays(lab) is None
    assert link_mtu(lab.a, TUN) == UDP_MTU
    pids = cgroup_pids(systemd.cgroup_of(unit))
    assert len(pids) == 1, pids
    argv = Path(f"/proc/{pids.pop()}/cmdline").read_bytes().split(b"\0")[:-1]
    assert argv == [b"/usr/sbin/gre", b"-u", b"-p", UDP_PORT.encode(), b"-r", TUN.encode(),
                    lab.b.under.encode(), lab.a.under.encode()]
    assert systemd.state(unit)["SubState"] == "running"


def test_configuration_that_cannot_start_gives_up(systemd):
    # No lab address is 198.18.0.9, so the bind fails at every start.
    unit = "gre@gbad.service"
    systemd.run("sh", "-c", "printf 'REMOTE=198.18.0.2\\nLOCAL=198.18.0.9\\nINNER=198.19.0.1/24\\n'"
                " > /etc/default/gre-gbad")
    assert systemd.run("systemctl", "start", unit, check=False).returncode != 0

    def journal():
        return systemd.run("journalctl", "-u", unit, "--no-pager").stdout

    # systemd keeps the first failure's result and says why it stopped.
    assert wait_for(lambda: "Start request repeated too quickly" in journal(), timeout=60), journal()
    state = systemd.state(unit)
    assert state["ActiveState"] == "failed" and state["NRestarts"] == "5", state
    # the words are musl's: the package carries the x86-64 release artefact
    assert journal().count("bind: Address not available") == 5, journal()
    assert systemd.host.run("ip", "link", "show", "gbad", check=False).returncode != 0


@needs_packages
@pytest.mark.parametrize("build", release_targets(DEBS), ids=repr)
def test_package_holds_the_files_for_its_architecture(build):
    """Each target's package, the amd64 one included, carries that target's
    release artefact, which tools/release put beside the packages."""
    arch = build.arch
    deb = package(arch)
    field = subprocess.run(["dpkg-deb", "-f", deb, "Architecture"], check=True,
                           capture_output=True, text=True).stdout.strip()
    assert field == arch
    data = subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], check=True, capture_output=True).stdout
    with tarfile.open(fileobj=io.BytesIO(data)) as tar:
        files = {m.name.removeprefix("./"): m for m in tar.getmembers() if m.isfile()}
        assert set(files) == FILES
        assert files["usr/sbin/gre"].mode == 0o755
        exe = tar.extractfile(files["usr/sbin/gre"]).read()
    assert exe == Path(build.exe).read_bytes()
    elf = exe[:20]
    assert elf[:4] == b"\x7fELF"
    order = "<" if elf[5] == 1 else ">"
    assert struct.unpack(order + "H", elf[18:20])[0] == MACHINES[arch]
