"""The OpenWrt service script, contrib/openwrt/gre.init, read by a POSIX
shell as rc.common reads it, with procd's and UCI's shell helpers stubbed
to record their calls: the instances its start_service asks procd for,
from a UCI file such as the example contrib/openwrt/gre.config."""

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


def instance(name, ifname, remote, local):
    return [f"open {name}", f"param command /usr/sbin/gre -f {ifname} {remote} {local}",
            "param respawn 3600 5 0", "param stdout 1", "param stderr 1", "close"]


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

CASES = {
    # the shipped example: its IPv4 tunnel on, its IPv6 one off
    "example": ((OPENWRT / "gre.config").read_text(),
                instance("gtun", "gtun", "198.18.0.2", "198.18.0.1")),
    # enabled by default, named for its section unless ifname says; off,
    # incomplete and other sections give no instance
    "sections": (OTHERS, instance("plain", "plain", "198.18.0.2", "198.18.0.1")
                 + instance("named", "gre0", "2001:db8:18::2", "2001:db8:18::1")),
}


@pytest.mark.parametrize("config,instances", CASES.values(), ids=CASES.keys())
def test_start_service_asks_procd_for_enabled_tunnels(config, instances):
    script = "\n".join((STUBS, shell_state(uci(config)), f". {OPENWRT / 'gre.init'}",
                        "start_service", "service_triggers"))
    r = subprocess.run([*SHELL, "-euc", script], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["config_load gre", *instances, "reload_trigger gre"]
    # only the section without its local address is reported
    assert ("halfway" in r.stderr) == ("halfway" in config), r.stderr
