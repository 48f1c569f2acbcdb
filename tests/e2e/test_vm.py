"""Every release artefact on a kernel of its own processor, booted under
qemu-system, with its system-call filter active: qemu-user, under which
test_targets.py runs them, refuses the filter, so only a real kernel shows
that a target's row allows every call its relay makes there, with a TUN
interface and, in Ethernet mode (-e), with a TAP one, over raw GRE and in
UDP (-u), with a train of TCP segments that the guest's GRO merged,
which gre writes behind a GSO header once it has asked the interface's
MTU, and with a TCP stream from the guest, whose super-packets gre cuts
and sends a batch a call.

The guest takes b's place in the lab: a tap device in a is its network
card, and a native gre in a is its peer.  It is the kernel and initramfs
that tools/vmkernel put in build-vm/<target> (vm/kernels says which), with
the artefact added as /gre; vm/init runs each line written to the serial
console as shell code and answers @rc and the status, so the relay is the
guest shell's child and wait gives its exit status."""

import os
import queue
import signal
import socket
import subprocess
import threading
from pathlib import Path

import pytest
from scapy.all import GRE, IP, TCP, Ether, Raw

from conftest import INNER6_A, INNER6_B, ROOT, TARGETS, TUN
from test_keepalive import OFF_LINE, ON_LINE
from proc import kill_pid, wait_for

VM = ROOT / "build-vm"
ROWS = {row[0]: row for row in (line.split() for line in
        (ROOT / "vm" / "kernels").read_text().splitlines()) if row and not row[0].startswith("#")}
TAP = "vtap"
MEM = "256M"  # the most the Malta board takes
BOOT_TIMEOUT = 300  # seconds; under 30 on an idle machine, without KVM
RUN_TIMEOUT = 300
LOG_TAIL = 60  # console lines shown when a test fails
# Seconds an echo from the host may take to come back from the guest's
# emulated processor; it ends at the reply, so only a lost one waits it out.
ECHO_DEADLINE = 20
SECCOMP_KILL = "type=1326"  # the kernel's log line for a call the filter kills
ETHER_MTU = "1462"  # 1500 less the outer IPv4 header, the GRE header and the Ethernet header
UDP_MTU = "1468"  # 1500 less the outer IPv4 header, the UDP header and the GRE header


class Guest:
    """The guest in b's place, booted with build's artefact as /gre."""

    def __init__(self, lab, build):
        _, _, _, self.machine, qemu, options, console, nic, _ = ROWS[build.name]
        host = self.host = lab.a
        self.lab = lab
        self.lines = queue.Queue()
        self.log = lab.tmp / "console.log"
        self.proc = None
        host.run("ip", "link", "del", host.veth)
        host.run("ip", "tuntap", "add", "dev", TAP, "mode", "tap")
        lab.address(host, host.under, TAP)
        host.run("ip", "link", "set", TAP, "up")
        # The artefact as a second archive after the cached one: the kernel
        # unpacks one after the other.
        (lab.tmp / "gre").write_bytes(Path(build.exe).read_bytes())
        (lab.tmp / "gre").chmod(0o755)
        extra = subprocess.run(["cpio", "-o", "-H", "newc", "-R", "0:0", "--quiet"], input=b"gre\n",
                               cwd=lab.tmp, capture_output=True, check=True).stdout
        initrd = lab.tmp / "initrd.cpio"
        initrd.write_bytes((VM / build.name / "base.cpio").read_bytes() + extra)
        self.proc = host.popen(
            qemu, *options.split(","), "-m", MEM, "-nodefaults", "-no-reboot", "-display", "none",
            "-serial", "stdio", "-kernel", VM / build.name / "kernel", "-initrd", initrd,
            "-append", f"console={console} loglevel=1 panic=-1 under={lab.b.under}/{lab.prefix}",
            "-netdev", f"tap,id=net,ifname={TAP},script=no,downscript=no",
            "-device", f"{nic},netdev=net",
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        threading.Thread(target=self.read, daemon=True).start()
        try:
            ready = self.expect("@ready", BOOT_TIMEOUT)
        except BaseException:
            self.stop()
            raise
        assert ready, f"the guest did not boot:\n{self.console_tail()}"

    def read(self):
        """Copies the console to the log and to the queue, line by line."""
        with open(self.log, "w") as log:
            for raw in self.proc.stdout:
                line = raw.decode(errors="replace").rstrip("\r\n")
                log.write(line + "\n")
                log.flush()
                self.lines.put(line)
        self.lines.put(None)

    def expect(self, prefix, timeout):
        """The lines up to the first that starts with prefix, and that one;
        None when the console ends first."""
        got = []
        while True:
            try:
                line = self.lines.get(timeout=timeout)
            except queue.Empty:
                raise AssertionError(f"no {prefix} in {timeout} s:\n{self.console_tail()}") from None
            if line is None:
                return None
            got.append(line)
            if line.startswith(prefix):
                return got

    def sh(self, line, timeout=RUN_TIMEOUT):
        """Runs line in the guest's shell: its status and output."""
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()
        got = self.expect("@rc ", timeout)
        assert got, f"the guest ended at {line!r}:\n{self.console_tail()}"
        return int(got[-1].split()[1]), "\n".join(got[:-1])

    def out(self, line):
        rc, out = self.sh(line)
        assert rc == 0, (line, rc, out)
        return out

    def stop(self):
        """Ends qemu: the guest keeps nothing worth a shutdown, and not
        every board it boots can power itself off."""
        if self.proc is not None and self.proc.poll() is None:
            kill_pid(self.proc.pid)
            self.proc.wait()

    def console_tail(self):
        lines = self.log.read_text(errors="replace").splitlines()
        return "\n".join(lines[-LOG_TAIL:])

    # The relay in the guest, as $pid of its shell.

    def start(self, *options, mtu=None):
        """Starts the relay in front, with options before its interface's
        name if given, waits for its interface, addresses it in both inner
        families and brings it up with mtu, by default the lab's."""
        lab = self.lab
        args = " ".join(("-f", *options, TUN, lab.a.under, lab.b.under))
        # appended to, so that a reader may empty them under the relay
        self.out(f": >/run/out; : >/run/err; /gre {args} >>/run/out 2>>/run/err & pid=$!")
        # The interface shows in /sys before IPv6 has its settings ready,
        # so the wait is for the settings that are written next.
        conf = f"/proc/sys/net/ipv6/conf/{TUN}"
        self.out(f"for i in $(seq 60); do [ -e {conf} ] && break; sleep 1; done; [ -e {conf} ]")
        self.out(f"echo 0 >/proc/sys/net/ipv6/conf/{TUN}/accept_dad && "
                 f"ip addr add {lab.b.inner}/24 dev {TUN} && ip addr add {INNER6_B}/64 dev {TUN} && "
                 f"ip link set {TUN} mtu {mtu or lab.mtu} up")

    def confinement(self):
        """The relay's NoNewPrivs and Seccomp lines, once it has set them."""
        self.out("for i in $(seq 60); do grep -q '^Seccomp:.2' /proc/$pid/status && break; sleep 1; done")
        fields = self.out("grep -E '^(NoNewPrivs|Seccomp):' /proc/$pid/status")
        return dict(line.split(":\t") for line in fields.splitlines())

    def until(self, cond, seconds=RUN_TIMEOUT // 5):
        """Waits, a second at a time, for the shell condition cond; gives
        whether it came true within seconds."""
        return self.sh(f"for i in $(seq {seconds}); do {cond} && break; sleep 1; done; {cond}")[0] == 0

    def kills(self):
        """The kernel's log lines of calls a filter killed."""
        return self.sh(f"dmesg | grep {SECCOMP_KILL}")[1]


def sizes(largest):
    """Echo payloads from none to the largest the inner MTU carries whole."""
    return sorted({0, 1, 56, 64, 255, 256, 512, 1000, 1024, largest - 1, largest})


def sweep(lab, guest, mtu):
    """Both inner families both ways, every size up to mtu, counted.  The
    path is up once the first echo comes back (the first may wait for
    neighbour discovery)."""
    assert wait_for(lambda: lab.ping(lab.a, lab.b.inner, 1) == 1, timeout=60), guest.kills()
    full = {4: int(mtu) - 28, 6: int(mtu) - 48}
    for family, mine, theirs in ((4, lab.a.inner, lab.b.inner), (6, f"{INNER6_A}%{TUN}", f"{INNER6_B}%{TUN}")):
        each = sizes(full[family])
        # busybox's ping fails a reply without its timestamp, so its count
        # of replies, not its status, tells
        got = guest.out(f"for s in {' '.join(map(str, each))}; do echo $s $(ping -{family} -q -c 1 -W 5 "
                        f"-s $s {mine} | sed -n 's/.* \\([0-9]*\\) packets received.*/\\1/p'); done")
        received = dict(line.split() for line in got.splitlines())
        assert received == {str(s): "1" for s in each}, ("guest to native", family, guest.kills())
        back = sum(lab.ping(lab.a, theirs, count=1, size=s, deadline=ECHO_DEADLINE) for s in each)
        assert back == len(each), ("native to guest", family, guest.kills())


# A burst: SEGMENTS in-sequence TCP segments of one flow from a's inner
# address to the guest's, each in a GRE datagram of its own, written back
# to back onto the tap as a fast peer sends them.  The guest's network
# card receives through GRO (vm/kernels), which merges the ones that one
# poll finds together into one datagram, a train: the first segment's
# headers and all their payloads.  gre asks its interface's MTU and
# writes the train as one packet longer than it, behind a GSO header.
# The interface counts each write once, with all its bytes, so a burst
# whose payloads all came, each write with one set of headers, in fewer
# writes than segments held a train.  How many frames one poll finds is
# up to the emulator's timing, so bursts go until one does, up to BURSTS
# of them.
SEGMENTS = 16
SEGMENT = 1400  # payload bytes; each segment's datagram fits the tunnel and the link
HEADERS = 20 + 20  # IPv4's and TCP's, without options
BURSTS = 20
BURST_WAIT = 10  # seconds for a burst's payloads; a lost segment's never come
TCP_PORT = 5001  # nothing listens: the guest answers each packet with a reset
STATS = f"/sys/class/net/{TUN}/statistics"


def counters(guest):
    """The packets and bytes the guest's interface has taken from gre;
    None once the interface has gone with its relay."""
    rc, out = guest.sh(f"cat {STATS}/rx_packets {STATS}/rx_bytes")
    return tuple(map(int, out.split())) if rc == 0 else None


def burst(lab, n, dst, src):
    """The frames of burst n, from the tap's address src to the guest's
    card at dst: IP identifications and sequence numbers that go up by
    one segment each, as GRO wants them, and a flow of its own."""
    return [bytes(Ether(dst=dst, src=src) /
                  IP(src=lab.a.under, dst=lab.b.under, id=n * SEGMENTS + i, flags="DF", ttl=64) / GRE() /
                  IP(src=lab.a.inner, dst=lab.b.inner, id=n * SEGMENTS + i, flags="DF", ttl=64) /
                  TCP(sport=40000 + n, dport=TCP_PORT, flags="A", seq=1 + i * SEGMENT, ack=1, window=502) /
                  Raw(bytes([n, i]) * (SEGMENT // 2)))
            for i in range(SEGMENTS)]


def train(lab, guest):
    """Sends bursts until the guest's interface has taken all of one's
    payloads in fewer writes than it has segments; gives how many bursts
    that took and the writes of the last, or None."""
    dst = guest.out("cat /sys/class/net/eth0/address")
    src = lab.a.run("cat", f"/sys/class/net/{TAP}/address").stdout.strip()
    payload = SEGMENTS * SEGMENT
    with lab.a.socket(socket.AF_PACKET, socket.SOCK_RAW, 0) as out:
        out.bind((TAP, 0))
        for n in range(1, BURSTS + 1):
            frames = burst(lab, n, dst, src)
            before = counters(guest)
            if before is None:
                return None
            packets, nbytes = before
            for frame in frames:
                out.send(frame)
            # what the writes since carried past their headers
            carried = (f"$(( $(cat {STATS}/rx_bytes) - {nbytes} - "
                       f"{HEADERS} * ($(cat {STATS}/rx_packets) - {packets}) ))")
            guest.until(f"[ {carried} -ge {payload} ]", BURST_WAIT)
            after = counters(guest)
            if after is None:
                return None
            writes, taken = after[0] - packets, after[1] - nbytes
            if taken == payload + HEADERS * writes and writes < SEGMENTS:
                return n, writes
    return None


STREAM_PORT = 5001


def stream(lab, guest, build):
    """The artefact itself, sent by the guest over TCP to a's inner
    address with busybox's nc: the guest's TCP hands its interface
    super-packets of many segments (the relay offered it segmentation),
    which the relay cuts and sends, a batch a call (sendmmsg; in UDP with
    UDP_SEGMENT), within the filter's bounds.  Every byte arrives, in
    order, and the relay sent more datagrams than it read packets: gives
    how many of each."""
    data = Path(build.exe).read_bytes()
    listener = lab.a.socket(socket.AF_INET, socket.SOCK_STREAM)
    got = bytearray()
    try:
        listener.bind((lab.a.inner, STREAM_PORT))
        listener.listen(1)
        listener.settimeout(RUN_TIMEOUT)
        reads = int(guest.out(f"cat /sys/class/net/{TUN}/statistics/tx_packets"))
        sent = told(guest, "tx_packets")
        guest.out(f"nc {lab.a.inner} {STREAM_PORT} </gre >/dev/null &")
        conn, _ = listener.accept()
        with conn:
            conn.settimeout(RUN_TIMEOUT)
            while chunk := conn.recv(1 << 16):
                got += chunk
    finally:
        listener.close()
    assert bytes(got) == data, (len(got), len(data), guest.kills())
    reads = int(guest.out(f"cat /sys/class/net/{TUN}/statistics/tx_packets")) - reads
    sent = told(guest, "tx_packets") - sent
    assert sent > reads, (sent, reads, guest.kills())
    return sent, reads


def told(guest, name):
    """The relay's counter name, asked for by SIGUSR1; its line is taken
    away again (no other comes meanwhile), so that /run/err holds what
    came before it alone."""
    before = guest.out("cat /run/err")
    guest.out("kill -USR1 $pid")
    assert guest.until("grep -q '^rx_packets=' /run/err"), guest.kills()
    line = guest.out("grep '^rx_packets=' /run/err")
    guest.out(": >/run/err" + "".join(f"; echo '{b}' >>/run/err" for b in before.splitlines()))
    return int(dict(f.split("=", 1) for f in line.split())[name])


@pytest.fixture
def guest(lab, build):
    if not (VM / build.name / "kernel").exists():
        pytest.skip(f"no kernel in build-vm/{build.name}: tools/vm {build.name} prepares and runs it")
    g = Guest(lab, build)
    try:
        yield g
    finally:
        g.stop()


@pytest.mark.parametrize("build", [t for t in TARGETS if t.name in ROWS], ids=repr)
def test_artefact_confined_on_its_own_kernel(lab, build, guest):
    # the artefact runs on a kernel of its own processor, not emulated
    assert guest.out("uname -m") == guest.machine
    _, native = lab.start(lab.a)
    assert native, "the native peer did not start"
    lab.a.run("ip", "-6", "addr", "add", f"{INNER6_A}/64", "dev", TUN, "nodad")
    guest.start()
    assert guest.confinement() == {"NoNewPrivs": "1", "Seccomp": "2"}, guest.kills()

    sweep(lab, guest, lab.mtu)
    # A train reaches it: the interface's MTU asked and the train written
    # behind its GSO header, both within the filter's bounds.
    assert train(lab, guest), ("no burst came as a train", guest.kills())
    assert guest.confinement() == {"NoNewPrivs": "1", "Seccomp": "2"}, guest.kills()
    stream(lab, guest, build)
    assert guest.confinement() == {"NoNewPrivs": "1", "Seccomp": "2"}, guest.kills()
    assert guest.out("cat /run/out /run/err") == ""

    # Asked for its counters, it tells them in one line and goes on, the
    # signal read in its wait within the filter's bounds.
    guest.out("kill -USR1 $pid")
    assert guest.until("grep -q '^rx_packets=' /run/err"), guest.kills()
    told = guest.out("cat /run/err")
    assert (told.count("\n"), told.split("=")[0], guest.kills()) == (0, "rx_packets", ""), told
    assert int(told.split()[0].split("=")[1]) > 0, told
    assert guest.sh("kill -0 $pid")[0] == 0

    # Told to stop, it ends by its own exit after its counters, not by the
    # filter (the shell's status would be 159, and the kernel would log the
    # call).
    rc, out = guest.sh("kill -TERM $pid; wait $pid")
    assert (rc, out, guest.kills()) == (0, "", "")
    assert guest.out("grep -c '^rx_packets=' /run/err") == "2"

    # Its interface deleted, it ends with 1 after its line and its
    # counters, again not by the filter.
    guest.start()
    assert guest.confinement() == {"NoNewPrivs": "1", "Seccomp": "2"}
    rc, out = guest.sh(f"ip link del {TUN}; wait $pid")
    assert (rc, guest.kills()) == (1, ""), out
    assert guest.out("sed -n '$p' /run/err").startswith("rx_packets="), guest.out("cat /run/err")

    # With keepalives, every second and off after two unanswered: the
    # native peer stopped, the carrier goes off with its line; the peer
    # going on, it comes back with the other, and the tunnel carries again,
    # all in the filter's bounds.
    guest.start("-k", "1,2")
    assert guest.confinement() == {"NoNewPrivs": "1", "Seccomp": "2"}, guest.kills()
    assert wait_for(lambda: lab.ping(lab.a, lab.b.inner, 1) == 1, timeout=60), guest.kills()
    carrier = f"/sys/class/net/{TUN}/carrier"
    os.kill(native.pid, signal.SIGSTOP)
    try:
        assert guest.until(f"grep -qx 0 {carrier}"), guest.kills()
        assert guest.until("grep -q carrier /run/err"), guest.kills()
        assert guest.out("cat /run/err") == OFF_LINE.strip()
    finally:
        os.kill(native.pid, signal.SIGCONT)
    assert guest.until(f"grep -qx 1 {carrier}"), guest.kills()
    assert guest.until("[ $(grep -c carrier /run/err) = 2 ]"), guest.kills()
    assert guest.out("cat /run/out /run/err") == OFF_LINE + ON_LINE.strip()
    assert wait_for(lambda: lab.ping(lab.a, lab.b.inner, 1) == 1, timeout=60), guest.kills()
    assert guest.confinement() == {"NoNewPrivs": "1", "Seccomp": "2"}
    rc, out = guest.sh("kill -TERM $pid; wait $pid")
    assert (rc, out, guest.kills()) == (0, "", "")

    # Ethernet frames through TAP interfaces at both ends, then GRE in UDP
    # with keepalives, in the same bounds: each time the native peer's
    # interface goes with it, and one of the same name takes its place.
    for options, mtu in ((("-e",), ETHER_MTU), (("-u", "-k", "1,3"), UDP_MTU)):
        native.stop()
        assert wait_for(lambda: lab.a.run("ip", "link", "show", TUN, check=False).returncode != 0, timeout=30)
        _, native = lab.start(lab.a, *options, TUN, lab.b.under, lab.a.under, up=False)
        assert native, f"the native peer did not start with {options}"
        lab.a.run("ip", "addr", "add", f"{lab.a.inner}/24", "dev", TUN)
        lab.a.run("ip", "-6", "addr", "add", f"{INNER6_A}/64", "dev", TUN, "nodad")
        lab.a.run("ip", "link", "set", TUN, "mtu", mtu, "up")
        guest.start(*options, mtu=mtu)
        assert guest.confinement() == {"NoNewPrivs": "1", "Seccomp": "2"}, guest.kills()
        sweep(lab, guest, mtu)
        stream(lab, guest, build)
        assert guest.out("cat /run/out /run/err") == "", options
        rc, out = guest.sh("kill -TERM $pid; wait $pid")
        assert (rc, out, guest.kills()) == (0, "", ""), options
