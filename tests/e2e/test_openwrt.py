"""OpenWrt's scripts, read by BusyBox's ash as OpenWrt reads them, with the
helpers of procd, UCI and netifd stubbed to record their calls: the
service script contrib/openwrt/gre.init, the instances its start_service
asks procd for from a UCI file such as the example contrib/openwrt/gre.config;
netifd's protocol handler contrib/openwrt/gretun.sh, what the set-up,
teardown and carrier watch of its protocols gretun and gretuntap ask netifd
for from an interface's options, on a stand-in clock; and the package's
prerm, contrib/openwrt/gre.prerm, also against netifd.py, a stand-in of
netifd that follows what it does after each call step by step, for a
removal and what comes after it.

What netifd does with those calls is read from its source: a shell
handler's teardown gets ERROR only when its command ended unasked
(proto-shell.c, proto_shell_task_cb and proto_shell_handler); an interface
that proto_block_restart blocked stays down after a reload that changes
its options (interface.c, interface_change_config and
interface_handle_config_change), while a set-up still pending is torn down
and set up anew; link-up 0 takes an interface that is up down in netifd's
status (proto_shell_update_link, IFPEV_LINK_LOST in
interface_proto_event_cb); one handler's dump may add several protocols
(handler.c, netifd_parse_script_handler); an interface's add_device hands
the device to the hotplug add of its bridge, and fails for an interface
that netifd lacks or whose device takes no ports (ubus.c,
netifd_iface_handle_device; interface.c, interface_add_link)."""

import os
import re
import shlex
import shutil
import subprocess

import pytest

from conftest import ROOT
from netifd import Netifd, Shell, Static

OPENWRT = ROOT / "contrib" / "openwrt"
# BusyBox's ash is the shell of OpenWrt; dash stands in where it is missing.
SHELL = ("busybox", "sh") if shutil.which("busybox") else ("dash",)

# The helpers of /lib/functions.sh and /lib/functions/procd.sh that the
# script calls, as documented: UCI options are CONFIG_<section>_<option>,
# an empty or missing option gives the default, a boolean's spellings are
# UCI's.  The procd calls print themselves, one line each.
STUBS = r"""
config_load() { echo "config_load $*"; }
config_foreach() {
	for s in $CONFIG_SECTIONS; do
		eval "t=\$CONFIG_${s}_TYPE"
		if [ "$t" = "$2" ]; then "$1" "$s"; fi
	done
}
config_get() { eval "$1=\${CONFIG_${2}_${3}:-\${4-}}"; }
config_get_bool() {
	config_get _b "$2" "$3"
	case "$_b" in
	1|on|true|yes|enabled) _b=1 ;;
	0|off|false|no|disabled) _b=0 ;;
	*) _b=${4-} ;;
	esac
	eval "$1=\$_b"
}
procd_open_instance() { echo "open $*"; }
procd_set_param() { echo "param $*"; }
procd_close_instance() { echo close; }
procd_add_reload_trigger() { echo "reload_trigger $*"; }
logger() { echo "logger $*"; }
"""

LINE = re.compile(r"\s*(config|option)\s+(\S+)(?:\s+(.*))?$")


def uci(text):
    """The sections of a UCI file in order, as (type, name, options)."""
    sections = []
    for line in text.splitlines():
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        kind, key, value = LINE.match(line).groups()
        value = shlex.split(value)[0] if value else ""
        if kind == "config":
            sections.append((key, value, {}))
        else:
            sections[-1][2][key] = value
    return sections


def shell_state(sections):
    """The variables through which the helpers above answer."""
    lines = [f"CONFIG_SECTIONS={shlex.quote(' '.join(n for _, n, _ in sections))}"]
    for kind, name, options in sections:
        lines.append(f"CONFIG_{name}_TYPE={kind}")
        lines += [f"CONFIG_{name}_{k}={shlex.quote(v)}" for k, v in options.items()]
    return "\n".join(lines)


def instance(name, *args):
    return [f"open {name}", f"param command /usr/sbin/gre -f {' '.join(args)}",
            "param respawn 300 10 30", "param stdout 1", "param stderr 1", "close"]


def logged(who, reason):
    """The refusal of who for a reason, as the system log has it."""
    return re.compile(rf"logger -t gre -p daemon\.err {re.escape(who)}:? .*{re.escape(reason)}.*")


def matches(lines, expected):
    """Whether lines are the expected ones, each a string or a pattern."""
    return len(lines) == len(expected) and all(
        e.fullmatch(line) if isinstance(e, re.Pattern) else e == line
        for line, e in zip(lines, expected))


OTHERS = """
config tunnel 'plain'
	option remote '198.18.0.2'
	option local '198.18.0.1'
config tunnel 'named'
	option enabled 'yes'
	option ifname 'gre0'
	option remote "2001:db8:18::2"
	option local 2001:db8:18::1
config tunnel 'off'
	option enabled 'off'
	option remote '198.18.0.4'
	option local '198.18.0.1'
config tunnel 'halfway'
	option remote '198.18.0.5'
config defaults 'other'
	option remote '198.18.0.6'
	option local '198.18.0.1'
"""

KEEPALIVES = """
config tunnel 'ka'
	option remote '198.18.0.2'
	option local '198.18.0.1'
	option keepalive '10,3'
config tunnel 'ka1'
	option remote '198.18.0.3'
	option local '198.18.0.1'
	option keepalive '32767'
config tunnel 'nokeepalive'
	option remote '198.18.0.4'
	option local '198.18.0.1'
	option keepalive ''
"""

# what gre -k refuses, each refused by the script instead
BAD_KEEPALIVES = ("0", "32768", "10,0", "10,256", "x", "10,3,1", ",3", "10,", "-1")

KEYS = """
config tunnel 'keyed'
	option remote '198.18.0.2'
	option local '198.18.0.1'
	option keepalive '10'
	option ikey '1'
	option okey '198.19.0.1'
config tunnel 'okey'
	option remote '198.18.0.3'
	option local '198.18.0.1'
	option okey '4294967295'
""" + "".join(f"""
config tunnel 'badkey{i}'
	option remote '198.18.0.5'
	option local '198.18.0.1'
	option {("ikey", "okey")[i % 2]} '{k}'
""" for i, k in enumerate(("4294967296", "1.2.3.256")))

ETHERNET = """
config tunnel 'tap'
	option remote '198.18.0.2'
	option local '198.18.0.1'
	option ethernet '1'
	option keepalive '10'
	option okey '7'
config tunnel 'notap'
	option remote '198.18.0.3'
	option local '198.18.0.1'
	option ethernet 'off'
"""

# what gre -p refuses, and follows that are neither port nor any, each
# refused by the scripts instead
BAD_PORTS = ("0", "65536", "99999", "04754", "-1", "0x10", "port", " 1", "4754 ")
BAD_FOLLOWS = ("ports", "Port", "ANY", "yes", "-r")

UDP = """
config tunnel 'udp'
	option remote '198.18.0.2'
	option local '198.18.0.1'
	option keepalive '10'
	option udp '1'
	option port '4755'
	option follow 'port'
config tunnel 'udpany'
	option remote '198.18.0.3'
	option local '198.18.0.1'
	option ikey '7'
	option udp 'yes'
	option follow 'any'
config tunnel 'udptap'
	option remote '198.18.0.4'
	option local '198.18.0.1'
	option ethernet '1'
	option udp '1'
	option port '65535'
config tunnel 'noudp'
	option remote '198.18.0.5'
	option local '198.18.0.1'
	option udp '0'
	option port '0'
	option follow 'anywhere'
config tunnel 'anykeyless'
	option remote '198.18.0.6'
	option local '198.18.0.1'
	option okey '7'
	option udp '1'
	option follow 'any'
""" + "".join(f"""
config tunnel 'badport{i}'
	option remote '198.18.0.7'
	option local '198.18.0.1'
	option udp '1'
	option port '{p}'
""" for i, p in enumerate(BAD_PORTS)) + "".join(f"""
config tunnel 'badfollow{i}'
	option remote '198.18.0.8'
	option local '198.18.0.1'
	option udp '1'
	option follow '{f}'
""" for i, f in enumerate(BAD_FOLLOWS))

REFUSED = """
config tunnel 'longname'
	option ifname 'gre-abcdefghijkl'
	option remote '198.18.0.2'
	option local '198.18.0.1'
config tunnel 'section_over_15c'
	option remote '198.18.0.3'
	option local '198.18.0.1'
config tunnel 'fifteen_chars_1'
	option remote '198.18.0.4'
	option local '198.18.0.1'
""" + "".join(f"""
config tunnel 'bad{i}'
	option remote '198.18.0.5'
	option local '198.18.0.1'
	option keepalive '{k}'
""" for i, k in enumerate(BAD_KEEPALIVES))

CASES = {
    # the shipped example: its IPv4 tunnel on, its IPv6 one off
    "example": ((OPENWRT / "gre.config").read_text(),
                instance("gtun", "gtun", "198.18.0.2", "198.18.0.1")),
    # enabled by default, named for its section unless ifname says; off,
    # incomplete and other sections give no instance, the incomplete one
    # said in the log
    "sections": (OTHERS, instance("plain", "plain", "198.18.0.2", "198.18.0.1")
                 + instance("named", "gre0", "2001:db8:18::2", "2001:db8:18::1")
                 + [logged("tunnel halfway", "needs both remote and local")]),
    # keepalive passed as -k before the interface's name; empty is none
    "keepalive": (KEEPALIVES, instance("ka", "-k 10,3 ka", "198.18.0.2", "198.18.0.1")
                  + instance("ka1", "-k 32767 ka1", "198.18.0.3", "198.18.0.1")
                  + instance("nokeepalive", "nokeepalive", "198.18.0.4", "198.18.0.1")),
    # keys passed as -i and -o after -k; gre's refusals refused here
    "keys": (KEYS, instance("keyed", "-k 10 -i 1 -o 198.19.0.1 keyed", "198.18.0.2", "198.18.0.1")
             + instance("okey", "-o 4294967295 okey", "198.18.0.3", "198.18.0.1")
             + [logged("tunnel badkey0", "key '4294967296' is not a number"),
                logged("tunnel badkey1", "key '1.2.3.256' is not a number")]),
    # ethernet as gre -e, first; off, as by default, none
    "ethernet": (ETHERNET, instance("tap", "-e -k 10 -o 7 tap", "198.18.0.2", "198.18.0.1")
                 + instance("notap", "notap", "198.18.0.3", "198.18.0.1")),
    # udp as gre -u after the keys, then port as -p and follow as -r or -R;
    # without udp, port and follow count for nothing, not even when bad;
    # follow 'any' takes the peer by its input key, which an output key
    # is not
    "udp": (UDP, instance("udp", "-k 10 -u -p 4755 -r udp", "198.18.0.2", "198.18.0.1")
            + instance("udpany", "-i 7 -u -R udpany", "198.18.0.3", "198.18.0.1")
            + instance("udptap", "-e -u -p 65535 udptap", "198.18.0.4", "198.18.0.1")
            + instance("noudp", "noudp", "198.18.0.5", "198.18.0.1")
            + [logged("tunnel anykeyless", "follow 'any' needs ikey")]
            + [logged(f"tunnel badport{i}", f"port '{p}' is not a number 1..65535")
               for i, p in enumerate(BAD_PORTS)]
            + [logged(f"tunnel badfollow{i}", f"follow '{f}' is not port or any")
               for i, f in enumerate(BAD_FOLLOWS)]),
    # what gre could never start with, said in the log with its reason:
    # an interface name over 15 characters, given or the section's, and a
    # keepalive out of gre's ranges
    "refused": (REFUSED, [logged("tunnel longname", "gre-abcdefghijkl is over 15 characters"),
                          logged("tunnel section_over_15c", "section_over_15c is over 15 characters")]
                + instance("fifteen_chars_1", "fifteen_chars_1", "198.18.0.4", "198.18.0.1")
                + [logged(f"tunnel bad{i}", f"keepalive '{k}' is not SECONDS[,RETRIES]")
                   for i, k in enumerate(BAD_KEEPALIVES)]),
}


@pytest.mark.parametrize("config,instances", CASES.values(), ids=CASES.keys())
def test_start_service_asks_procd_for_enabled_tunnels(config, instances):
    script = "\n".join((STUBS, shell_state(uci(config)), f". {OPENWRT / 'gre.init'}",
                        f"handler={OPENWRT / 'gretun.sh'}", "start_service", "service_triggers"))
    r = subprocess.run([*SHELL, "-euc", script], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    assert matches(r.stdout.splitlines(), ["config_load gre", *instances, "reload_trigger gre"]), r.stdout
    # each refusal is said on standard error too, and nothing else is
    refusals = [line.split("daemon.err ", 1)[1] for line in r.stdout.splitlines()
                if line.startswith("logger ")]
    assert r.stderr.splitlines() == [f"gre: {m}" for m in refusals]


# netifd's helpers of /lib/netifd/netifd-proto.sh and jshn that the handler
# calls, each printing its call; the interface's options come as JSON_<name>.
# gre's part is played by proto_run_command, which makes the device's
# folders in sysfs and procfs as the relay makes the device (unless
# NO_DEVICE is set); ubus records its call and, with UBUS_FAILS set, fails
# as netifd's refusal does; a small DNS answers resolveip: peer.test has an IPv6
# and an IPv4 address, the IPv6 one first as getaddrinfo orders them,
# peer4.test and peer6.test one of a family.  The clock is the file CLOCK,
# which sleep moves on; gretun_watch, which would run in the background,
# only says what it was given.
RECORDED = ("proto_config_add_string", "proto_config_add_int", "proto_config_add_boolean",
            "proto_config_add_array",
            "proto_notify_error", "proto_block_restart", "proto_add_host_dependency",
            "proto_kill_command", "proto_init_update", "proto_add_ipv4_address",
            "proto_add_ipv6_address", "proto_send_update", "logger")
HANDLER_STUBS = "\n".join(f'{f}() {{ echo "{f} $*"; }}' for f in RECORDED) + r"""
json_get_vars() { for _v; do eval "$_v=\${JSON_$_v-}"; done; }
json_get_values() { eval "$1=\${JSON_$2-}"; }
proto_run_command() {
	echo "proto_run_command $*"
	[ "$2" = /usr/sbin/gre ] && [ -z "${NO_DEVICE-}" ] || return 0
	eval "_dev=\${$(($# - 2))}"
	mkdir -p "$gretun_sysnet/$_dev" "$gretun_sysctl/ipv4/conf/$_dev" "$gretun_sysctl/ipv6/conf/$_dev"
}
resolveip() {
	_family=
	while [ $# -gt 1 ]; do
		case "$1" in -4|-6) _family=$1 ;; -t) shift ;; esac
		shift
	done
	case "$_family $1" in
	"-6 peer.test"|" peer.test") echo 2001:db8:18::3 ;;
	"-6 peer6.test"|" peer6.test") echo 2001:db8:18::2 ;;
	esac
	case "$_family $1" in
	"-4 peer.test"|" peer.test") echo 198.18.0.3 ;;
	"-4 peer4.test"|" peer4.test") echo 198.18.0.2 ;;
	esac
}
ubus() {
	echo "ubus $*"
	[ -z "${UBUS_FAILS-}" ]
}
date() { cat "$CLOCK"; }
sleep() {
	echo "sleep $*"
	echo $(($(cat "$CLOCK") + $1)) >"$CLOCK"
}
"""
WATCH_STUB = 'gretun_watch() { echo "gretun_watch $*" >"$gretun_run/watch"; }'
NOW = 100000


def up(name, gre_args, remote, addresses=(), tunlink="", waits=(), network=None):
    """What a set-up that brings the relay up asks of netifd, in order; with
    a network, the device joins its bridge before the interface is up."""
    return [*waits, f"proto_add_host_dependency {name} {remote} {tunlink}".rstrip(),
            f"proto_run_command {name} /usr/sbin/gre -f {gre_args}",
            *([joins(name, network)] if network else []),
            f"proto_init_update gre-{name} 1", *addresses, f"proto_send_update {name}"]


def joins(name, network):
    return f'ubus call network.interface.{network} add_device {{ "name": "gre-{name}", "link-ext": false }}'


def refused(name, code, reason):
    """A setting that cannot work: said, shown, and the set-up held."""
    return [logged(name, reason), f"proto_notify_error {name} {code}",
            f"proto_run_command {name} /bin/sleep 2147483647"]


def waited(name, failures, seconds):
    return [logged(name, f"{failures} early failures in a row: gre starts in {seconds} s"),
            f"sleep {seconds}"]


V4, V6 = "198.18.0.2 198.18.0.1", "2001:db8:18::2 2001:db8:18::1"
INNER = "198.19.0.1/24 2001:db8:19::1/64"
INNER_UP = ["proto_add_ipv4_address 198.19.0.1 24", "proto_add_ipv6_address 2001:db8:19::1 64"]
KEYED = dict(peeraddr="198.18.0.2", ipaddr="198.18.0.1")
# what gre -i and -o refuse, each refused by the handler instead
BAD_KEYS = ("4294967296", "01", "-1", "0x10", "1.2.3", "1.2.3.4.5", "256.0.0.1", "1.02.3.4",
            "1..3.4", "1.2.3.", "key", " 1")

# id: (interface, options, what set-up asks, the device's MTU after it (None
# for no device), the back-off's record before and after)
HANDLER_CASES = {
    "ipv4": ("gtun", dict(peeraddr="198.18.0.2", ipaddr="198.18.0.1", addresses=INNER),
             up("gtun", f"gre-gtun {V4}", "198.18.0.2", INNER_UP), "1476", None, f"0 {NOW} running"),
    # prefixes default to one address; the MTU given is the MTU set
    "ipv6, bare addresses, mtu": (
        "gtun", dict(peeraddr="2001:db8:18::2", ipaddr="2001:db8:18::1", mtu="1400",
                     addresses="198.19.0.1 2001:db8:19::1"),
        up("gtun", f"gre-gtun {V6}", "2001:db8:18::2",
           ["proto_add_ipv4_address 198.19.0.1 32", "proto_add_ipv6_address 2001:db8:19::1 128"]),
        "1400", None, None),
    # no ipaddr: any address of the peer's family; tunlink is the
    # dependency's interface
    "ipv4 any, tunlink": ("gtun", dict(peeraddr="198.18.0.2", tunlink="wan"),
                          up("gtun", "gre-gtun 198.18.0.2 0.0.0.0", "198.18.0.2", tunlink="wan"),
                          "1476", None, None),
    "ipv6 any": ("gtun", dict(peeraddr="2001:db8:18::2"),
                 up("gtun", "gre-gtun 2001:db8:18::2 ::", "2001:db8:18::2"), "1456", None, None),
    # a host name resolved in the family of ipaddr, or without one the
    # family of its first address
    "name by ipaddr v4": ("gtun", dict(peeraddr="peer.test", ipaddr="198.18.0.1"),
                          up("gtun", "gre-gtun 198.18.0.3 198.18.0.1", "198.18.0.3"), "1476", None, None),
    "name by ipaddr v6": ("gtun", dict(peeraddr="peer.test", ipaddr="2001:db8:18::1"),
                          up("gtun", "gre-gtun 2001:db8:18::3 2001:db8:18::1", "2001:db8:18::3"),
                          "1456", None, None),
    "name by answer v6": ("gtun", dict(peeraddr="peer.test", tunlink="wan6"),
                          up("gtun", "gre-gtun 2001:db8:18::3 ::", "2001:db8:18::3", tunlink="wan6"),
                          "1456", None, None),
    "name by answer v4": ("gtun", dict(peeraddr="peer4.test"),
                          up("gtun", "gre-gtun 198.18.0.2 0.0.0.0", "198.18.0.2"), "1476", None, None),
    # a name that does not resolve, or not in ipaddr's family, is an early
    # failure, tried again after the back-off's wait
    "unresolved": ("gtun", dict(peeraddr="nowhere.test"),
                   [logged("gtun", "nowhere.test does not resolve"),
                    "proto_notify_error gtun PEER_RESOLVE_FAIL"], None, None, "1 0 failed"),
    "unresolved in family": ("gtun", dict(peeraddr="peer6.test", ipaddr="198.18.0.1"),
                             [*waited("gtun", 2, 10),
                              logged("gtun", "peer6.test does not resolve to an IPv4 address"),
                              "proto_notify_error gtun PEER_RESOLVE_FAIL"], None, "2 0 failed", "3 0 failed"),
    "missing peer": ("gtun", dict(ipaddr="198.18.0.1"),
                     refused("gtun", "MISSING_PEER_ADDRESS", "peeraddr"), None, None, "0 0 setup"),
    "families apart": ("gtun", dict(peeraddr="2001:db8:18::2", ipaddr="198.18.0.1"),
                       refused("gtun", "ADDRESS_FAMILY", "not of one family"), None, None, None),
    # gre-<interface> is 15 characters at most
    "longest name": ("abcdefghijk", dict(peeraddr="198.18.0.2", ipaddr="198.18.0.1"),
                     up("abcdefghijk", f"gre-abcdefghijk {V4}", "198.18.0.2"), "1476", None, None),
    "over-long name": ("abcdefghijkl", dict(peeraddr="198.18.0.2", ipaddr="198.18.0.1"),
                       refused("abcdefghijkl", "IFNAME_TOO_LONG", "gre-abcdefghijkl is over 15 characters"),
                       None, None, None),
    # keepalive as gre -k, before the interface's name
    "keepalive": ("gtun", dict(peeraddr="198.18.0.2", ipaddr="198.18.0.1", keepalive="10,3"),
                  up("gtun", f"-k 10,3 gre-gtun {V4}", "198.18.0.2"), "1476", None, None),
    "keepalive bounds": ("gtun", dict(peeraddr="198.18.0.2", ipaddr="198.18.0.1", keepalive="32767,255"),
                         up("gtun", f"-k 32767,255 gre-gtun {V4}", "198.18.0.2"), "1476", None, None),
    "keepalive seconds": ("gtun", dict(peeraddr="198.18.0.2", ipaddr="198.18.0.1", keepalive="1"),
                          up("gtun", f"-k 1 gre-gtun {V4}", "198.18.0.2"), "1476", None, None),
    **{f"keepalive {k!r}": ("gtun", dict(peeraddr="198.18.0.2", ipaddr="198.18.0.1", keepalive=k),
                            refused("gtun", "INVALID_KEEPALIVE", f"keepalive '{k}'"), None, None, None)
       for k in BAD_KEEPALIVES},
    # keys as gre -i and -o, after -k; an output key takes 4 bytes of the
    # MTU, an input key none
    "keys": ("gtun", dict(KEYED, keepalive="10", ikey="4294967295", okey="0"),
             up("gtun", f"-k 10 -i 4294967295 -o 0 gre-gtun {V4}", "198.18.0.2"), "1472", None, None),
    "input key": ("gtun", dict(KEYED, ikey="198.19.0.255"),
                  up("gtun", f"-i 198.19.0.255 gre-gtun {V4}", "198.18.0.2"), "1476", None, None),
    "output key v6": ("gtun", dict(peeraddr="2001:db8:18::2", okey="0.0.0.0"),
                      up("gtun", "-o 0.0.0.0 gre-gtun 2001:db8:18::2 ::", "2001:db8:18::2"),
                      "1452", None, None),
    "output key, mtu": ("gtun", dict(KEYED, okey="7", mtu="1400"),
                        up("gtun", f"-o 7 gre-gtun {V4}", "198.18.0.2"), "1400", None, None),
    **{f"{which} {k!r}": ("gtun", dict(KEYED, **{which: k}),
                          refused("gtun", "INVALID_KEY", f"key '{k}' is not a number"), None, None, None)
       for k in BAD_KEYS for which in ("ikey", "okey")},
    # udp as gre -u after the keys, then port as -p and follow as -r or -R;
    # the UDP header takes 8 bytes of the MTU
    "udp": ("gtun", dict(KEYED, udp="1"), up("gtun", f"-u gre-gtun {V4}", "198.18.0.2"), "1468", None, None),
    "udp v6": ("gtun", dict(peeraddr="2001:db8:18::2", udp="1"),
               up("gtun", "-u gre-gtun 2001:db8:18::2 ::", "2001:db8:18::2"), "1448", None, None),
    "udp, port, follow port, keys": (
        "gtun", dict(KEYED, keepalive="10", ikey="1", okey="2", udp="1", port="65535", follow="port"),
        up("gtun", f"-k 10 -i 1 -o 2 -u -p 65535 -r gre-gtun {V4}", "198.18.0.2"), "1464", None, None),
    "udp, follow any": ("gtun", dict(KEYED, ikey="7", udp="1", port="1", follow="any"),
                        up("gtun", f"-i 7 -u -p 1 -R gre-gtun {V4}", "198.18.0.2"), "1468", None, None),
    # without udp, port and follow count for nothing, not even when bad
    "no udp": ("gtun", dict(KEYED, udp="0", port="0", follow="anywhere"),
               up("gtun", f"gre-gtun {V4}", "198.18.0.2"), "1476", None, None),
    **{f"port {p!r}": ("gtun", dict(KEYED, udp="1", port=p),
                       refused("gtun", "INVALID_PORT", f"port '{p}' is not a number 1..65535"),
                       None, None, None)
       for p in BAD_PORTS},
    **{f"follow {f!r}": ("gtun", dict(KEYED, udp="1", follow=f),
                         refused("gtun", "INVALID_FOLLOW", f"follow '{f}' is not port or any"),
                         None, None, None)
       for f in BAD_FOLLOWS},
    # from any address the peer is known by its input key alone, which an
    # output key is not
    "follow any, no ikey": ("gtun", dict(KEYED, okey="7", udp="1", follow="any"),
                            refused("gtun", "MISSING_IKEY", "follow 'any' needs ikey"), None, None, None),
    # after early failures in a row, 5 s, doubling to 5 minutes; the
    # relay's start is the clock after the wait
    "after a failure": ("gtun", dict(KEYED), up("gtun", f"gre-gtun {V4}", "198.18.0.2",
                                                waits=waited("gtun", 1, 5)),
                        "1476", "1 0 failed", f"1 {NOW + 5} running"),
    "after 4 failures": ("gtun", dict(KEYED), up("gtun", f"gre-gtun {V4}", "198.18.0.2",
                                                 waits=waited("gtun", 4, 40)),
                         "1476", "4 0 failed", f"4 {NOW + 40} running"),
    "after 7 failures": ("gtun", dict(KEYED), up("gtun", f"gre-gtun {V4}", "198.18.0.2",
                                                 waits=waited("gtun", 7, 300)),
                         "1476", "7 0 failed", f"7 {NOW + 300} running"),
    "after 40 failures": ("gtun", dict(KEYED), up("gtun", f"gre-gtun {V4}", "198.18.0.2",
                                                  waits=waited("gtun", 40, 300)),
                          "1476", "40 0 failed", None),
    # a relay that makes no device is ended, an early failure
    "no device": ("gtun", dict(peeraddr="198.18.0.2", ipaddr="198.18.0.1", NO_DEVICE="1"),
                  up("gtun", f"gre-gtun {V4}", "198.18.0.2")[:2] + ["sleep 1"] * 10
                  + [logged("gtun", "made no device gre-gtun"), "proto_notify_error gtun NO_DEVICE",
                     "proto_kill_command gtun"], None, None, "1 0 failed"),
}


def run_handler(tmp_path, options, *calls, stubs=WATCH_STUB):
    """Runs calls with the handler's functions under the stand-ins, the
    options set, the clock at NOW unless it runs already; what they print."""
    net, run, clock = tmp_path / "net", tmp_path / "run", tmp_path / "clock"
    for folder in (net, run, tmp_path / "sysctl"):
        folder.mkdir(exist_ok=True)
    if not clock.exists():
        clock.write_text(f"{NOW}\n")
    script = "\n".join((HANDLER_STUBS, "INCLUDE_ONLY=1", f". {OPENWRT / 'gretun.sh'}", stubs,
                        f"gretun_sysnet={net}", f"gretun_run={run}", f"gretun_sysctl={tmp_path / 'sysctl'}",
                        f"CLOCK={clock}",
                        *(f"{'' if k.isupper() else 'JSON_'}{k}={shlex.quote(v)}"
                          for k, v in options.items()),
                        *calls, "status=$?", "wait", 'exit "$status"'))
    r = subprocess.run([*SHELL, "-c", script], capture_output=True, text=True, timeout=30)
    assert not r.stderr
    return r.returncode, r.stdout.splitlines(), net


def failures(tmp_path, name):
    record = tmp_path / "run" / f"gretun-{name}.failures"
    return record.read_text().strip() if record.exists() else None


@pytest.mark.parametrize("name,options,calls,mtu,before,after", HANDLER_CASES.values(),
                         ids=HANDLER_CASES.keys())
def test_handler_setup(tmp_path, name, options, calls, mtu, before, after):
    (tmp_path / "run").mkdir()
    if before:
        (tmp_path / "run" / f"gretun-{name}.failures").write_text(before + "\n")
    status, lines, net = run_handler(tmp_path, options, f"proto_gretun_setup {name}")
    assert matches([line.rstrip() for line in lines], calls), "\n".join(lines)
    # set-up fails exactly when the relay is not up
    assert (status == 0) == bool(mtu)
    device = net / f"gre-{name}"
    assert (device / "mtu").read_text().strip() == mtu if mtu else not (device / "mtu").exists()
    if after:
        assert failures(tmp_path, name) == after
    # with keepalives, routes through the device are unused while its
    # carrier is off, and the watch follows the carrier for netifd
    keepalive = mtu and options.get("keepalive")
    for family in ("ipv4", "ipv6"):
        linkdown = tmp_path / "sysctl" / family / "conf" / f"gre-{name}" / "ignore_routes_with_linkdown"
        assert linkdown.read_text() == "1\n" if keepalive else not linkdown.exists()
    watch = tmp_path / "run" / "watch"
    addresses = options.get("addresses", "")
    assert watch.read_text() == f"gretun_watch {name} gre-{name} {addresses}\n" if keepalive \
        else not watch.exists()


OPTIONS = ["proto_config_add_string peeraddr", "proto_config_add_string ipaddr",
           "proto_config_add_string tunlink", "proto_config_add_int mtu",
           "proto_config_add_string keepalive", "proto_config_add_string ikey",
           "proto_config_add_string okey", "proto_config_add_boolean udp",
           "proto_config_add_boolean offloads", "proto_config_add_string port", "proto_config_add_string follow",
           "proto_config_add_array addresses"]


def test_handler_options_and_teardown(tmp_path):
    """The options netifd is told of, the relay's lack of a device of its
    own until set-up, and ifdown's end of the relay."""
    _, lines, _ = run_handler(tmp_path, {}, "proto_gretun_init_config",
                              'echo "no_device=$no_device available=$available"',
                              "proto_gretun_teardown gtun")
    assert lines == [*OPTIONS, "no_device=1 available=1", "proto_kill_command gtun"]


def test_handler_adds_both_protocols(tmp_path):
    """Run as netifd runs it, the script adds gretun and gretuntap."""
    (tmp_path / "netifd-proto.sh").write_text(
        'init_proto() { :; }\nadd_protocol() { echo "add_protocol $1"; }\n')
    (tmp_path / "lib").mkdir()
    script = (OPENWRT / "gretun.sh").read_text().replace("/lib/functions.sh", "/dev/null")
    (tmp_path / "lib" / "gretun.sh").write_text(script)
    r = subprocess.run([*SHELL, "gretun.sh", "", "dump"], cwd=tmp_path / "lib",
                       capture_output=True, text=True, timeout=30)
    assert (r.returncode, r.stdout, r.stderr) == (0, "add_protocol gretun\nadd_protocol gretuntap\n", "")


TAP_V4 = f"-e gre-gtap {V4}"
# id: (options of an interface gtap of protocol gretuntap, what set-up asks,
# the device's MTU after it (None for no device), the back-off's record
# after it); the set-up fails unless the interface comes up
TAP_CASES = {
    # 1500 less the outer IPv4 header, GRE's 4 bytes and the frame's
    # Ethernet header; the device joins the bridge of lan, then is up
    "ipv4 in a bridge": (dict(KEYED, network="lan", addresses="198.19.0.1/24"),
                         up("gtap", TAP_V4, "198.18.0.2", ["proto_add_ipv4_address 198.19.0.1 24"],
                            network="lan"), "1462", f"0 {NOW} running"),
    "ipv6, no bridge": (dict(peeraddr="2001:db8:18::2", tunlink="wan6"),
                        up("gtap", "-e gre-gtap 2001:db8:18::2 ::", "2001:db8:18::2", tunlink="wan6"),
                        "1442", f"0 {NOW} running"),
    # an output key takes 4 bytes more; -e comes first
    "keys, keepalive": (dict(KEYED, network="lan", keepalive="10,3", ikey="1", okey="2"),
                        up("gtap", f"-e -k 10,3 -i 1 -o 2 gre-gtap {V4}", "198.18.0.2", network="lan"),
                        "1458", f"0 {NOW} running"),
    "ipv6 output key": (dict(peeraddr="2001:db8:18::2", ipaddr="2001:db8:18::1", okey="2"),
                        up("gtap", f"-e -o 2 gre-gtap {V6}", "2001:db8:18::2"), "1438", f"0 {NOW} running"),
    "mtu given": (dict(KEYED, mtu="1400", network="lan"),
                  up("gtap", TAP_V4, "198.18.0.2", network="lan"), "1400", f"0 {NOW} running"),
    # GRE in UDP: its UDP header takes 8 bytes more
    "udp, output key": (dict(KEYED, network="lan", okey="2", udp="1"),
                        up("gtap", f"-e -o 2 -u gre-gtap {V4}", "198.18.0.2", network="lan"),
                        "1450", f"0 {NOW} running"),
    "udp ipv6, follow port": (dict(peeraddr="2001:db8:18::2", udp="1", port="4755", follow="port"),
                              up("gtap", "-e -u -p 4755 -r gre-gtap 2001:db8:18::2 ::", "2001:db8:18::2"),
                              "1434", f"0 {NOW} running"),
    # the settings gretun refuses, refused alike
    "bad key": (dict(KEYED, okey="01"), refused("gtap", "INVALID_KEY", "key '01' is not a number"),
                None, "0 0 setup"),
    "bad keepalive": (dict(KEYED, keepalive="0"),
                      refused("gtap", "INVALID_KEEPALIVE", "keepalive '0'"), None, "0 0 setup"),
    "bad port": (dict(KEYED, udp="1", port="65536"),
                 refused("gtap", "INVALID_PORT", "port '65536'"), None, "0 0 setup"),
    "follow any, no ikey": (dict(KEYED, udp="1", follow="any"),
                            refused("gtap", "MISSING_IKEY", "follow 'any' needs ikey"), None, "0 0 setup"),
    # a network that netifd lacks, or whose device is no bridge: the relay
    # ended, an early failure
    "network refused": (dict(KEYED, network="wan", UBUS_FAILS="1"),
                        up("gtap", TAP_V4, "198.18.0.2")[:2]
                        + [joins("gtap", "wan"), logged("gtap", "network wan does not take gre-gtap"),
                           "proto_notify_error gtap NETWORK_REFUSED", "proto_kill_command gtap"],
                        "1462", "1 0 failed"),
}


@pytest.mark.parametrize("options,calls,mtu,after", TAP_CASES.values(), ids=TAP_CASES.keys())
def test_tap_handler_setup(tmp_path, options, calls, mtu, after):
    status, lines, net = run_handler(tmp_path, options, "proto_gretuntap_setup gtap")
    assert matches([line.rstrip() for line in lines], calls), "\n".join(lines)
    assert (status == 0) == (calls[-1] == "proto_send_update gtap")
    device = net / "gre-gtap"
    assert (device / "mtu").read_text().strip() == mtu if mtu else not (device / "mtu").exists()
    assert failures(tmp_path, "gtap") == after


# id: (the interface's network, what its teardown asks after the options)
TAP_TEARDOWNS = {
    # the bridge lets the device go, and the relay ends
    "bridged": ("lan", ['ubus call network.interface.lan remove_device { "name": "gre-gtap" }',
                        "proto_kill_command gtap"]),
    "alone": ("", ["proto_kill_command gtap"]),
}


@pytest.mark.parametrize("network,calls", TAP_TEARDOWNS.values(), ids=TAP_TEARDOWNS.keys())
def test_tap_handler_options_and_teardown(tmp_path, network, calls):
    """gretun's options and network; a teardown that lets the bridge's port
    go, also when netifd no longer has the network (UBUS_FAILS)."""
    _, lines, _ = run_handler(tmp_path, dict(network=network, UBUS_FAILS="1"),
                              "proto_gretuntap_init_config",
                              'echo "no_device=$no_device available=$available"',
                              "proto_gretuntap_teardown gtap")
    assert lines == [*OPTIONS, "proto_config_add_string network", "no_device=1 available=1", *calls]


def test_failing_name_sets_up_once_per_step(tmp_path):
    """netifd sets a failed interface up again at once: a name that fails
    at once gets one set-up per back-off step, 5, 10, 20, 40 s apart, four
    in the first minute instead of one every few milliseconds."""
    _, lines, _ = run_handler(
        tmp_path, dict(peeraddr="nowhere.test"),
        f"while [ $(date) -lt {NOW + 60} ]; do",
        'echo "set-up at $(date)"; proto_gretun_setup gtun; proto_gretun_teardown gtun',
        "done")
    assert [line for line in lines if line.startswith(("set-up", "sleep"))] == [
        f"set-up at {NOW}", f"set-up at {NOW}", "sleep 5", f"set-up at {NOW + 5}", "sleep 10",
        f"set-up at {NOW + 15}", "sleep 20", f"set-up at {NOW + 35}", "sleep 40"]
    assert lines.count("proto_notify_error gtun PEER_RESOLVE_FAIL") == 5


def test_refusal_mended_comes_up_at_once(tmp_path):
    """A refused setting holds its set-up (no relay, nothing restarted)
    until netifd tears it down for a changed setting, whose set-up then
    brings the relay up without a wait."""
    _, lines, _ = run_handler(tmp_path, dict(KEYED, keepalive="0"), "proto_gretun_setup gtun",
                              "proto_gretun_teardown gtun", "JSON_keepalive=10",
                              "proto_gretun_setup gtun")
    assert matches([line.rstrip() for line in lines],
                   refused("gtun", "INVALID_KEEPALIVE", "keepalive '0'")
                   + ["proto_kill_command gtun"]
                   + up("gtun", f"-k 10 gre-gtun {V4}", "198.18.0.2")), "\n".join(lines)


# id: (the record before the set-up, netifd's ERROR at teardown (None: not
# set), seconds the relay ran, the early failures the next set-up waits for)
RESTARTS = {
    # ifdown, ifup or a changed setting: netifd ended the relay itself
    "ifup soon after a start": (None, None, 10, 0),
    "ifup after early failures": ("3 0 failed", None, 10, 0),
    # the relay ended by itself
    "ended early": (None, "1", 59, 1),
    "ended early again": ("3 0 failed", "1", 0, 4),
    "ended after a minute": ("3 0 failed", "1", 60, 0),
}


@pytest.mark.parametrize("before,error,ran,early", RESTARTS.values(), ids=RESTARTS.keys())
def test_restart_waits_only_after_early_failures(tmp_path, before, error, ran, early):
    (tmp_path / "run").mkdir()
    if before:
        (tmp_path / "run" / "gretun-gtun.failures").write_text(before + "\n")
    run_handler(tmp_path, dict(KEYED), "proto_gretun_setup gtun", f"echo $(($(date) + {ran})) >$CLOCK",
                f"{f'ERROR={error} ' if error else ''}proto_gretun_teardown gtun")
    # a deliberate end leaves no record behind, ifdown included
    assert failures(tmp_path, "gtun") == (f"{early} 0 failed" if early else None)
    _, lines, _ = run_handler(tmp_path, dict(KEYED), "proto_gretun_setup gtun")
    waits = waited("gtun", early, 5 << (early - 1)) if early else ()
    assert matches([line.rstrip() for line in lines],
                   up("gtun", f"gre-gtun {V4}", "198.18.0.2", waits=waits)), "\n".join(lines)


def test_ifdown_during_the_wait_clears_it(tmp_path):
    """netifd ends a set-up under way with SIGTERM; one that waits ends at
    once, and the teardown after it clears the count."""
    (tmp_path / "run").mkdir()
    (tmp_path / "run" / "gretun-gtun.failures").write_text("2 0 failed\n")
    sleeping = tmp_path / "run" / "sleeping"
    _, lines, _ = run_handler(tmp_path, dict(KEYED), "proto_gretun_setup gtun & setup=$!",
                              f"until [ -e {sleeping} ]; do :; done",
                              'kill "$setup"; wait "$setup"; echo "set-up ended: $?"',
                              "proto_gretun_teardown gtun",
                              stubs=f"{WATCH_STUB}\nsleep() {{ : >{sleeping}; exec /bin/sleep 2147; }}")
    # the harness waits for every process it started: the sleep is gone too
    assert failures(tmp_path, "gtun") is None
    assert "set-up ended: 1" in lines


# id: (the device's carrier after each second as (carrier, carrier_up_count),
# None once the device is gone or "new" once another relay's replaced it;
# what the watch tells netifd)
LINK_DOWN = ["proto_init_update gre-gtun 0", "proto_send_update gtun"]
LINK_UP = ["proto_init_update gre-gtun 1", *INNER_UP, "proto_send_update gtun"]
WATCHES = {
    "carrier stays": ([(1, 0), (1, 0), None], []),
    # netifd sets the device down on link-up 0, and its carrier cannot be
    # read then: the carrier's return shows in carrier_up_count
    "peer gone and back": ([(1, 0), (0, 0), ("", 0), ("", 1), (1, 1), None], LINK_DOWN + LINK_UP),
    "gone twice": ([(0, 0), ("", 1), (0, 1), ("", 1), ("", 2), None],
                   LINK_DOWN + LINK_UP + LINK_DOWN + LINK_UP),
    # a watch outlived by its relay leaves the next relay's device alone
    "device replaced": ([(1, 0), "new"], []),
}


@pytest.mark.parametrize("carriers,told", WATCHES.values(), ids=WATCHES.keys())
def test_watch_tells_netifd_of_the_carrier(tmp_path, carriers, told):
    """With keepalives, netifd's status shows the interface down while the
    peer does not answer: the watch sends link-up 0 as the carrier goes
    and the interface again as it comes back."""
    device = tmp_path / "net" / "gre-gtun"
    device.mkdir(parents=True)
    (device / "ifindex").write_text("7\n")
    steps = tmp_path / "steps"
    steps.mkdir()
    for i, state in enumerate(carriers):
        if state is None:
            step = f"rm -r {device}"
        elif state == "new":
            step = f"echo 8 >{device}/ifindex"
        else:
            step = f"echo {state[0]} >{device}/carrier; echo {state[1]} >{device}/carrier_up_count"
        (steps / str(i)).write_text(step + "\n")
    # each second of the watch is the next step; the device read in
    # between, with the carrier unreadable where it is empty
    sleep = (f'sleep() {{ _n=$(ls {steps} | sort -n | head -n 1); . "{steps}/$_n"; rm "{steps}/$_n"; '
             f'[ -s {device}/carrier ] || rm -f {device}/carrier; }}')
    _, lines, _ = run_handler(tmp_path, {}, f'gretun_watch gtun gre-gtun "{INNER}"; echo "watch ended: $?"',
                              stubs=sleep)
    assert lines == told + ["watch ended: 0"]
    assert not any(steps.iterdir())


def prerm_root(tmp_path, network, stubs):
    """The root the prerm is run in, as IPKG_INSTROOT: /lib/functions.sh
    with the helpers and the interfaces of network, stubs added to it and
    to /lib/netifd/netifd-proto.sh, whose helpers they are, and the
    service's script, which says how it was called."""
    root = tmp_path / "root"
    (root / "lib" / "netifd").mkdir(parents=True)
    (root / "etc" / "init.d").mkdir(parents=True)
    (root / "lib" / "functions.sh").write_text(STUBS + shell_state(uci(network)) + "\n" + stubs)
    (root / "lib" / "netifd" / "netifd-proto.sh").write_text(stubs)
    init = root / "etc" / "init.d" / "gre"
    init.write_text('#!/bin/sh\necho "/etc/init.d/gre $*"\n')
    init.chmod(0o755)
    return root


def held(name):
    """What the prerm asks for an interface of the handler's protocols."""
    return [f"proto_add_host_dependency {name}  gre-removed", f"ifdown {name}",
            re.compile(rf"logger -t gre -p daemon\.notice {name}: gre is removed, .*NO_DEVICE.*")]


# id: (PKG_UPGRADE as opkg sets it, what the prerm does)
PRERMS = {
    "remove": ("", ["/etc/init.d/gre disable", "config_load network", *held("gtun"), *held("gtun6"),
                    *held("gtap"), "/etc/init.d/gre stop"]),
    # an upgrade keeps the service enabled and the interfaces up; the new
    # package's files take over
    "upgrade": ("1", ["/etc/init.d/gre stop"]),
}


@pytest.mark.parametrize("upgrade,calls", PRERMS.values(), ids=PRERMS.keys())
def test_prerm_stops_and_disables(tmp_path, upgrade, calls):
    """Removal leaves neither the service's relays nor its boot link, nor
    an interface whose handler is gone in netifd's hands; opkg itself keeps
    the conffile."""
    network = """
config interface 'lan'
	option proto 'static'
config interface 'gtun'
	option proto 'gretun'
config interface 'gtun6'
	option proto 'gretun'
config interface 'gtap'
	option proto 'gretuntap'
"""
    # netifd takes the dependency, which is not met: ubus's NOT_FOUND
    root = prerm_root(tmp_path, network, 'ifdown() { echo "ifdown $*"; }\n'
                      'proto_add_host_dependency() { echo "proto_add_host_dependency $*"; return 4; }\n')
    r = subprocess.run([*SHELL, OPENWRT / "gre.prerm", "remove"], capture_output=True, text=True,
                       timeout=30, env=dict(os.environ, IPKG_INSTROOT=str(root), PKG_UPGRADE=upgrade))
    assert (r.returncode, r.stderr) == (0, "")
    assert matches(r.stdout.splitlines(), calls), r.stdout


# A router for the removal: lan, the underlay wan and a tunnel of each of
# the handler's protocols, gtun's peer as each case has it, and the
# handler's script as netifd read it at its start.
REMOVAL_NETWORK = """
config interface 'lan'
	option proto 'static'
config interface 'wan'
	option proto 'static'
config interface 'gtun'
	option proto 'gretun'
	option peeraddr '{peeraddr}'
	option tunlink 'wan'
config interface 'gtap'
	option proto 'gretuntap'
	option peeraddr '198.18.0.3'
	option network 'lan'
"""
TUNNELS = ("gtun", "gtap")


def handler_asks(router, iface, action):
    """What gretun.sh asks of netifd, as the tests above check call by
    call: a set-up without peeraddr says why and holds an idle command; one
    whose peer does not resolve waits out the back-off; any other depends
    on the route to the peer, runs the relay and is up; a teardown ends the
    command."""
    def ask(*notification):
        return lambda: router.notify(iface.name, *notification)
    peer = iface.options.get("peeraddr", "")
    if action == "teardown":
        return [ask("kill")], False
    if not peer:
        return [ask("error", "MISSING_PEER_ADDRESS"), ask("run")], False
    if peer == "nowhere.test":
        return [], True
    return [ask("dependency", peer, iface.options.get("tunlink", "")), ask("run"), ask("link", True)], False


def removal_router(tmp_path, peeraddr):
    """netifd started on REMOVAL_NETWORK, settled; the prerm's root, whose
    helpers ask that netifd; the handler's script."""
    script = tmp_path / "proto" / "gretun.sh"
    script.parent.mkdir()
    shutil.copy(OPENWRT / "gretun.sh", script)
    network = REMOVAL_NETWORK.format(peeraddr=peeraddr)
    handler = Shell(script, handler_asks)
    router = Netifd([(name, o["proto"], o) for _, name, o in uci(network)],
                    {"static": Static(), "gretun": handler, "gretuntap": handler})
    assert router.settle()
    # each call a line on descriptor 3, its fields apart by tabs, and
    # ubus's status for it read from descriptor 4; the prerm's sleep is
    # a call too, so that what netifd started runs on meanwhile
    ask = """_netifd() { (IFS='	'; echo "$*") >&3; read -r _status <&4; return "$_status"; }
ifdown() { _netifd ifdown "$1"; }
sleep() { _netifd sleep "$1"; }
proto_add_host_dependency() { _netifd notify "$1" dependency "$2" "$3"; }
"""
    return router, prerm_root(tmp_path, network, ask), script


def remove(router, root, tmp_path):
    """Runs the prerm of a removal, each call of it answered by router as
    it comes, as netifd takes one call after another while the scripts it
    started run on; what it printed."""
    requests, asks = os.pipe()
    answers, replies = os.pipe()

    def descriptors():
        os.dup2(asks, 3)
        os.dup2(answers, 4)

    out, err = tmp_path / "prerm.out", tmp_path / "prerm.err"
    with open(out, "w") as o, open(err, "w") as e:
        p = subprocess.Popen([*SHELL, OPENWRT / "gre.prerm", "remove"], stdout=o, stderr=e, close_fds=False,
                             preexec_fn=descriptors, env=dict(os.environ, IPKG_INSTROOT=str(root), PKG_UPGRADE=""))
    os.close(asks)
    os.close(answers)
    try:
        with os.fdopen(requests) as calls, os.fdopen(replies, "w") as statuses:
            for line in calls:
                verb, *args = line.rstrip("\n").split("\t")
                status = 0
                if verb == "sleep":
                    router.settle()
                elif verb == "ifdown":
                    router.call(f"ifdown {args[0]}")
                else:
                    assert verb == "notify", line
                    status = router.notify(*args)
                statuses.write(f"{status}\n")
                statuses.flush()
        assert p.wait(timeout=30) == 0
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert err.read_text() == ""
    return out.read_text().splitlines()


def others(router):
    """netifd's lines of lan and wan: a restart of either adds to them."""
    return [line for line in router.log if "'lan'" in line or "'wan'" in line]


# id: (gtun's peeraddr, what it was asked just before the removal, whether
# netifd had done that by then)
AT_REMOVAL = {
    "up": ("198.18.0.2", [], True),
    "down": ("198.18.0.2", ["ifdown gtun"], True),
    "going down": ("198.18.0.2", ["ifdown gtun"], False),
    "refused, held": ("", [], True),
    "waiting out the back-off": ("nowhere.test", [], True),
}
# id: what happens between the removal and ifup of the tunnels
AFTER_REMOVAL = {
    "at once": [],
    # wan down and up again: the route to the peer comes back
    "underlay restarted": ["ifup wan"],
}


@pytest.mark.parametrize("after", AFTER_REMOVAL.values(), ids=AFTER_REMOVAL.keys())
@pytest.mark.parametrize("peeraddr,before,done", AT_REMOVAL.values(), ids=AT_REMOVAL.keys())
def test_ifup_after_removal_sets_nothing_up(tmp_path, peeraddr, before, done, after):
    """netifd keeps the handler it read at its start when the script goes:
    without the prerm's hold, each ifup of an interface of its protocols
    would start set-ups without end.  With it, the relays end, and ifup
    sets up nothing and says why, in ifstatus and once in the log, whatever
    the interface was doing at the removal and whatever came between; lan
    and wan are never restarted."""
    router, root, script = removal_router(tmp_path, peeraddr)
    for call in before:
        router.call(call)
    if done:
        assert router.settle()
    untouched = others(router)
    lines = remove(router, root, tmp_path)
    script.unlink()  # opkg takes the package's files away
    assert router.settle()
    assert matches([line for line in lines if line.startswith("logger")],
                   [held(name)[-1] for name in TUNNELS]), "\n".join(lines)
    assert not any(router.running(name) for name in TUNNELS)
    assert others(router) == untouched
    for call in after:
        router.call(call)
    assert router.settle()
    untouched, setups = others(router), [router.setups(name) for name in TUNNELS]
    for name in TUNNELS:
        router.call(f"ifup {name}")
    assert router.settle()
    for name, before in zip(TUNNELS, setups):
        assert router.setups(name) - before <= 1
        status = router.status(name)
        assert (status["up"], status["pending"], status["errors"]) == (False, False, [("interface", "NO_DEVICE")])
    assert others(router) == untouched


def test_stand_in_sets_up_without_end_as_netifd_did(tmp_path):
    """The stand-in does what the issue saw netifd do after a removal that
    only took the interface down: an ifup sets it up again and again."""
    router, _, script = removal_router(tmp_path, "198.18.0.2")
    router.call("ifdown gtun")
    assert router.settle()
    script.unlink()
    router.call("ifup gtun")
    assert not router.settle(limit=10000)
    assert router.setups("gtun") > 100 and router.status("gtun")["pending"]
