"""Two gre hosts, a and b, joined by ESP, in network namespaces of one
guest of Debian's kernel (kernelpeer.Vm): the host's own kernel may lack
ESP, the guest's has it as modules.  Each namespace gets an end of a veth
pair, the underlay's addresses, and on demand a gre, a kernel GRE tunnel,
static keys or a charon of its own with swanctl.  The wire between them is
watched from b's side with ipsec_wire.py."""

import base64
import json
import math
import os
import re
from pathlib import Path

from conftest import GRE, INNER6_A, INNER6_B, PING_GRACE, ROOT, TUN, echoed
from kernelpeer import Vm
from proc import snmp_counter, wait_for

WIRE = Path(__file__).resolve().with_name("ipsec_wire.py")
GRE_XFRM = ROOT / "contrib" / "ipsec" / "gre-xfrm"
SWANCTL = ROOT / "contrib" / "ipsec" / "swanctl.conf"
CHARON = "/usr/lib/ipsec/charon"
# Enough for the guest's kernel, two charons and a few pythons.
MEM = "256M"
# The modules ESP needs, and the rest of the lab; the kernel asks for its
# ciphers itself.
MODULES = ("veth", "tun", "xfrm_user", "esp4", "esp6")
ESP, GRE_PROTO = 50, 47
# The addresses of swanctl.conf and of the lab's IPv4 underlay.
EXAMPLE_A, EXAMPLE_B = "198.18.0.1", "198.18.0.2"
UNDERLAYS = {4: (EXAMPLE_A, EXAMPLE_B, 24), 6: ("2001:db8:18::1", "2001:db8:18::2", 64)}
# The largest inner packet that crosses a 1500-byte path whole over ESP in
# transport mode with AES-GCM, as docs/ipsec.md gives it: 1500 less the
# outer header, ESP's header and IV (16), the GRE header (4), the smallest
# trailer (2) and the ICV (16), the payload padded to 4 bytes.
MTU = {4: 1442, 6: 1422}
SECONDS_UP = 60  # for IKE to set an SA up in the guest on a busy machine


class Host:
    """A namespace of the guest, run in as a lab host is."""

    def __init__(self, guest, ns, veth, under, inner, inner6):
        self.guest = guest
        self.ns = ns
        self.veth = veth
        self.under = under
        self.inner = inner
        self.inner6 = inner6
        self.charon = None
        self.conf = guest.chan / ns
        self.conf.mkdir()
        self.run_dir = f"/run/ipsec-{ns}"  # charon's /run
        self.vici = f"unix://{self.run_dir}/charon.vici"

    def cmd(self, *args):
        return ("ip", "netns", "exec", self.ns, *args)

    def run(self, *args, check=True, timeout=60):
        return self.guest.run(*self.cmd(*args), check=check, timeout=timeout)

    def popen(self, *args, **_):
        return self.guest.popen(*self.cmd(*args))

    def snmp(self, group, name):
        return snmp_counter(self.run("cat", "/proc/net/snmp").stdout, group, name)

    def counter(self, name, dev=TUN):
        return int(self.run("cat", f"/sys/class/net/{dev}/statistics/{name}").stdout)

    def xfrm_stat(self, name):
        rows = dict(line.split() for line in self.run("cat", "/proc/net/xfrm_stat").stdout.splitlines())
        return int(rows[name])

    def states(self):
        """The ESP states: (source, spi) -> packets they have carried."""
        out = self.run("ip", "-s", "xfrm", "state").stdout
        found = {}
        for block in re.split(r"\n(?=src )", out):
            head = re.match(r"src (\S+) dst \S+\s+proto esp spi (0x[0-9a-f]+)", block)
            packets = re.search(r"lifetime current:\s+\d+\(bytes\), (\d+)\(packets\)", block)
            if head and packets:
                found[head.groups()] = int(packets.group(1))
        return found

    def esp_packets(self):
        """Packets through its ESP states: (sent, received)."""
        st = self.states()
        return (sum(n for (src, _), n in st.items() if src == self.under),
                sum(n for (src, _), n in st.items() if src != self.under))

    def out_spis(self):
        return {spi for src, spi in self.states() if src == self.under}

    def gre_socket_protocols(self):
        """The protocol of every raw socket of the namespace's underlay
        family, as /proc/net/raw shows it in the place of the port."""
        table = "raw6" if ":" in self.under else "raw"
        rows = self.run("cat", f"/proc/net/{table}").stdout.splitlines()[1:]
        return {int(row.split()[1].split(":")[1], 16) for row in rows}

    # strongSwan

    def start_charon(self, bypass_lan=False):
        """A charon of its own: Debian's strongswan.conf, logging to a file
        here, with a /run of its own for its pid file and socket; with
        bypass_lan, its plugin of that name loaded."""
        plugins = " plugins {\n  bypass-lan {\n   load = yes\n  }\n }\n" if bypass_lan else ""
        (self.conf / "strongswan.conf").write_text(
            "include /etc/strongswan.conf\n"
            f"charon {{\n filelog {{\n  log {{\n   path = {self.conf}/charon.log\n"
            "   default = 1\n   append = yes\n  }\n }\n" + plugins + "}\n")
        self.guest.run("mkdir", "-p", self.run_dir)
        self.charon = self.popen("env", f"STRONGSWAN_CONF={self.conf}/strongswan.conf", "sh", "-c",
                                 f"mount --bind {self.run_dir} /run && exec {CHARON}")
        # answering on its socket, not just a socket file left by one before
        assert wait_for(lambda: self.charon.poll() is not None
                        or self.run("swanctl", "--stats", "--uri", self.vici, check=False).returncode == 0,
                        timeout=SECONDS_UP), "charon did not start"
        assert self.charon.poll() is None, self.charon.communicate()

    def stop_charon(self):
        """Stops charon as a service manager does, by SIGTERM, and waits
        until it has gone."""
        self.guest.run("sh", "-c", f"kill -TERM $(cat {self.run_dir}/charon.pid)")
        self.charon.wait(timeout=60)
        self.charon = None

    def swanctl(self, *args):
        return self.run("swanctl", *args, "--uri", self.vici)

    def load(self, text):
        """Loads swanctl.conf text into its charon."""
        path = self.conf / "swanctl.conf"
        path.write_text(text)
        self.swanctl("--load-all", "--file", path)

    def sas(self):
        """The states of its IKE_SAs, those of their CHILD_SAs, and the
        SPIs in and out of the CHILD_SAs, as swanctl lists them."""
        ike, child, spi_in, spi_out = [], [], [], []
        for line in self.swanctl("--list-sas").stdout.splitlines():
            if m := re.match(r"\S+: #\d+, ([A-Z_]+),", line):
                ike.append(m[1])
            elif m := re.match(r"\s+\S+: #\d+, reqid \d+, ([A-Z_]+),", line):
                child.append(m[1])
            elif m := re.match(r"\s+(in|out)\s+([0-9a-f]{8})", line):
                (spi_in if m[1] == "in" else spi_out).append(m[2])
        return ike, child, spi_in, spi_out


class IpsecGuest(Vm):
    """The guest, with a and b up and addressed over the underlay of the
    given IP version; neither runs anything yet."""

    def __init__(self, tmp, version, host):
        super().__init__(host, tmp, mem=MEM)
        self.version = version
        under_a, under_b, self.prefix = UNDERLAYS[version]
        self.mtu = MTU[version]
        self.boot()
        self.modprobe("-a", *MODULES)
        self.a = Host(self, "a", "va", under_a, "198.19.0.1", INNER6_A)
        self.b = Host(self, "b", "vb", under_b, "198.19.0.2", INNER6_B)
        self.run("ip", "netns", "add", "a")
        self.run("ip", "netns", "add", "b")
        self.run("ip", "link", "add", "va", "netns", "a", "type", "veth", "peer", "name", "vb", "netns", "b")
        for h in (self.a, self.b):
            h.run("ip", "link", "set", "lo", "up")
            h.run("ip", "addr", "add", f"{h.under}/{self.prefix}", "dev", h.veth, "nodad")
            h.run("ip", "link", "set", h.veth, "up")
        self.gres = {}

    def peer(self, h):
        return self.b if h is self.a else self.a

    def start_gre(self, h, *options):
        """gre -f in h towards its peer, with options, its interface
        addressed and up with the documented MTU."""
        self.gres[h.ns] = h.popen(GRE, "-f", *options, TUN, self.peer(h).under, h.under)
        assert wait_for(lambda: h.run("ip", "link", "show", TUN, check=False).returncode == 0
                        or self.gres[h.ns].poll() is not None, timeout=30)
        self.up(h)

    def kernel_gre(self, h):
        """The kernel's GRE tunnel in h in the place of gre."""
        kind = ("ip6gre", "encaplimit", "none") if self.version == 6 else ("gre",)
        h.run("ip", "link", "add", TUN, "type", kind[0], "remote", self.peer(h).under, "local", h.under,
              "ttl", "64", *kind[1:])
        self.up(h)

    def up(self, h):
        h.run("ip", "addr", "add", f"{h.inner}/24", "dev", TUN)
        h.run("ip", "-6", "addr", "add", f"{h.inner6}/64", "dev", TUN, "nodad")
        h.run("ip", "link", "set", TUN, "mtu", self.mtu, "up")

    def carrier(self, h):
        return h.run("cat", f"/sys/class/net/{TUN}/carrier").stdout.strip()

    def gre_alive(self, h):
        return self.gres[h.ns].poll() is None

    def xfrm(self, h, *args):
        """contrib/ipsec/gre-xfrm in h, with its addresses in gre's order."""
        return h.run(GRE_XFRM, args[0], h.under, self.peer(h).under, *args[1:])

    def static_keys(self):
        """gre-xfrm up on both ends, with fresh keys and SPIs."""
        out, back = os.urandom(20).hex(), os.urandom(20).hex()
        spi_out, spi_in = (f"0x{int.from_bytes(os.urandom(3), 'big') + 0x1000:x}" for _ in range(2))
        self.xfrm(self.a, "up", spi_out, out, spi_in, back)
        self.xfrm(self.b, "up", spi_in, back, spi_out, out)
        return spi_out, spi_in

    def swanctl_conf(self, h, psk):
        """contrib/ipsec/swanctl.conf as h uses it: its addresses in the
        place of the example's, and the key after 0s."""
        text = SWANCTL.read_text()
        swap = {EXAMPLE_A: h.under, EXAMPLE_B: self.peer(h).under}
        text = re.sub("|".join(map(re.escape, swap)), lambda m: swap[m.group(0)], text)
        text, n = re.subn(r"(?m)^(\s*secret = 0s)$", rf"\g<1>{psk}", text)
        assert n == 1, "no key placeholder in swanctl.conf"
        return text

    def strongswan(self, bypass_lan=False):
        """A charon on each end, each loaded with its swanctl.conf and a
        key made for this run; waits for the SA."""
        self.psk = base64.b64encode(os.urandom(32)).decode()
        for h in (self.a, self.b):
            h.start_charon(bypass_lan)
        for h in (self.a, self.b):
            h.load(self.swanctl_conf(h, self.psk))
        self.wait_settled()

    def wait_settled(self):
        """Waits until the two charons agree.  Both ends start the SA, so
        each may set up an IKE_SA of its own, and a twin that one end then
        deletes takes the echoes sent through it meanwhile.  Agreed is: no
        SA connecting, rekeying or being deleted at either end, every
        CHILD_SA installed, and each end's SPIs out the other's in."""
        def settled():
            a, b = self.a.sas(), self.b.sas()
            return all(ike and set(ike) == {"ESTABLISHED"} and child and set(child) == {"INSTALLED"}
                       for ike, child, _, _ in (a, b)) \
                and set(a[2]) == set(b[3]) and set(a[3]) == set(b[2])
        assert wait_for(settled, timeout=SECONDS_UP), (self.a.sas(), self.b.sas())

    # traffic

    def ping(self, src, dst, count=3, size=56, interval=0.2):
        """How many of count echo requests came back, as Lab.ping counts."""
        deadline = math.ceil(count * interval) + PING_GRACE
        r = src.run("ping", "-n", "-c", count, "-i", interval, "-w", deadline, "-s", size, "-M", "do",
                    dst, check=False, timeout=deadline + 60)
        return len(echoed(r.stdout) & set(range(1, count + 1)))

    def tap(self):
        return Tap(self, self.b)


class Tap:
    """A capture on b's end of the veth pair, both ways: as a context, it
    runs while the block does; .seen is what it saw."""

    serial = 0

    def __init__(self, guest, h):
        Tap.serial += 1
        self.guest = guest
        self.h = h
        self.out = guest.chan / f"tap{Tap.serial}"
        self.seen = None

    def __enter__(self):
        self.proc = self.h.popen(WIRE, "tap", self.h.veth, self.out)
        assert wait_for(lambda: Path(f"{self.out}.ready").exists() or self.proc.poll() is not None,
                        timeout=60), "no capture"
        assert self.proc.poll() is None, self.proc.communicate()
        return self

    def __exit__(self, *exc):
        Path(f"{self.out}.stop").touch()
        self.proc.wait(timeout=60)
        self.seen = json.loads(self.out.read_text())
        return False

    def count(self, proto, frag=None):
        return sum(1 for _, _, p, f, _, _ in self.seen if p == proto and (frag is None or f == frag))

    def icmp_types(self):
        """The types of the ICMP and ICMPv6 messages it saw in clear
        between the two hosts' underlay addresses (not the link's own
        housekeeping, such as router solicitations)."""
        ends = {self.guest.a.under, self.guest.b.under}
        return {t for src, dst, *_, t in self.seen if t is not None and {src, dst} == ends}


def forge(guest, dst):
    """A cleartext GRE datagram carrying an echo request from the peer's
    inner address, sent from the peer's underlay address onto the wire."""
    src = guest.peer(dst)
    mac = dst.run("cat", f"/sys/class/net/{dst.veth}/address").stdout.strip()
    src.run(WIRE, "forge", src.veth, mac, src.under, dst.under, src.inner, dst.inner)

