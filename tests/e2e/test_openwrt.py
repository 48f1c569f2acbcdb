"""OpenWrt's scripts, read by BusyBox's ash as OpenWrt reads them, with the
helpers of procd, UCI and netifd stubbed to record their calls: the
service script contrib/openwrt/gre.init, the instances its start_service
asks procd for from a UCI file such as the example contrib/openwrt/gre.config;
and netifd's protocol handler contrib/openwrt/gretun.sh, what its set-up
asks netifd for from an interface's options."""

import re
import shlex
import shutil
import subprocess

import pytest

from conftest import ROOT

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
                        "start_service", "service_triggers"))
    r = subprocess.run([*SHELL, "-euc", script], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    assert matches(r.stdout.splitlines(), ["config_load gre", *instances, "reload_trigger gre"]), r.stdout
    # each refusal is said on standard error too, and nothing else is
    refusals = [line.split("daemon.err ", 1)[1] for line in r.stdout.splitlines()
                if line.startswith("logger ")]
    assert r.stderr.splitlines() == [f"gre: {m}" for m in refusals]
