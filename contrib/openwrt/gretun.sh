#!/bin/sh
# netifd's protocols "gretun" and "gretuntap": a gre relay as one
# interface of /etc/config/network, brought up and down by ifup and ifdown,
# hotplug and LuCI like any other.  Installed as
# /lib/netifd/proto/gretun.sh, gre as /usr/sbin/gre.
#
#	config interface 'gtun'
#		option proto 'gretun'
#		option peeraddr 'peer.example.org'  # or its IPv4 or IPv6 address
#		option ipaddr '198.18.0.1'          # this router's; empty: any
#		option tunlink 'wan'                # the interface the tunnel rides on
#		option mtu '1476'                   # the default; 1456 over IPv6, 4 less with okey
#		option keepalive '10,3'             # gre -k; empty: none
#		option ikey '1'                     # gre -i, the key expected; empty: none
#		option okey '1'                     # gre -o, the key sent; empty: none
#		option offloads '0'                 # gre -O; the default, '1': on
#		list addresses '198.19.0.1/24'
#		list addresses '2001:db8:19::1/64'
#
# gretuntap carries Ethernet frames (gre -e) through a TAP device instead,
# as OpenWrt's own gretap does through the kernel's: the same options but
# for the MTU, which a frame's header makes 14 bytes less, and network, the
# interface whose bridge the device joins, as in gretap.
#
#	config interface 'gtap'
#		option proto 'gretuntap'
#		option peeraddr '198.18.0.2'
#		option tunlink 'wan'
#		option mtu '1462'                   # the default; 1442 over IPv6, 4 less with okey
#		option network 'lan'                # the bridge of lan takes the device; empty: none
#
# Either protocol sends GRE in UDP (gre -u) with udp '1', which NAT passes
# where GRE itself gets no further: from port to the peer's port, 4754
# unless port says, and after a peer behind NAT whose port changes
# (follow 'port', gre -r) or its address too (follow 'any', gre -R, which
# takes a peer by its input key and so needs ikey).  The UDP header makes
# the MTU 8 bytes less; port and follow count in UDP mode alone.
#
#	config interface 'gudp'
#		option proto 'gretun'
#		option peeraddr '198.18.0.2'
#		option udp '1'
#		option port '4754'                  # gre -p; the default
#		option follow 'any'                 # gre -R; 'port': gre -r; empty: neither
#		option ikey '7'                     # which follow 'any' needs
#		option mtu '1468'                   # the default; 1448 over IPv6, 4 less with okey
#		list addresses '198.19.0.1/24'
#
# Set-up resolves the peer, runs gre -f on the device gre-<interface>
# (netifd holds the process and ends it at ifdown) and, once the device is
# there, gives it its MTU, bridge and addresses.  A relay that ends takes
# the interface down and netifd sets it up again, the addresses with it; the
# tunnel depends on the route to its peer, so it goes down and comes up
# with the underlay, the peer's name resolved afresh each time.  With
# keepalives, the interface is down in netifd's status while the peer does
# not answer, and its routes unused (gretun_watch, gretun_linkdown).
# ash has local, as dash has.
# shellcheck shell=dash

[ -n "$INCLUDE_ONLY" ] || {
	# shellcheck source=/dev/null
	. /lib/functions.sh
	# shellcheck source=/dev/null
	. ../netifd-proto.sh
	init_proto "$@"
}

gretun_sysnet=/sys/class/net
gretun_sysctl=/proc/sys/net
gretun_run=/var/run

# gretun_log CONFIG MESSAGE: to the system log, where ifup's caller and
# LuCI's apply never see standard error.
gretun_log() {
	logger -t gre -p daemon.err "$1: $2"
}

# gretun_refuse CONFIG CODE MESSAGE: a setting that cannot work, shown as
# the interface's error and not tried again until the setting changes.
# netifd's proto_block_restart would keep it down even then: a reload
# that changes the options reloads a blocked interface but leaves it down
# (interface_change_config restores autostart only when "auto" changes).
# So the set-up is held instead, with an idle command in the relay's
# place: netifd starts nothing new while it waits, and ends it (and so
# tries afresh) at ifdown, ifup or a reload that changes the options.
gretun_refuse() {
	gretun_log "$1" "$3"
	proto_notify_error "$1" "$2"
	proto_run_command "$1" /bin/sleep 2147483647
}

# gretun_keepalive SECONDS[,RETRIES]: true if gre -k takes it.
gretun_keepalive() {
	local seconds="${1%%,*}" retries="${1#*,}"
	case "$1" in *,*) ;; *) retries=3 ;; esac
	case "$seconds" in '' | *[!0-9]*) return 1 ;; esac
	case "$retries" in '' | *[!0-9]*) return 1 ;; esac
	[ ${#seconds} -le 5 ] && [ ${#retries} -le 3 ] &&
		[ "$seconds" -ge 1 ] && [ "$seconds" -le 32767 ] &&
		[ "$retries" -ge 1 ] && [ "$retries" -le 255 ]
}

# gretun_key KEY: true if gre -i and -o take it: a number 0..4294967295
# without leading zeros, or a dotted quad, four numbers 0..255 likewise.
gretun_key() {
	case "$1" in
	*.*.*.*.* | *..* | .* | *.) return 1 ;;
	*.*.*.*) ;;
	*) gretun_key_number "$1" 4294967295 ; return ;;
	esac
	local part rest="$1."
	while [ -n "$rest" ]; do
		part="${rest%%.*}"
		rest="${rest#*.}"
		gretun_key_number "$part" 255 || return 1
	done
}

# gretun_port PORT: true if gre -p takes it: a number 1..65535 without
# leading zeros.
gretun_port() {
	[ "$1" != 0 ] && gretun_key_number "$1" 65535
}

# gretun_key_number TEXT MOST: true if TEXT is a number 0..MOST without
# leading zeros; compared as text of equal length, since a 32-bit shell
# cannot count to MOST.
gretun_key_number() {
	case "$1" in '' | *[!0-9]* | 0?*) return 1 ;; esac
	[ ${#1} -lt ${#2} ] || { [ ${#1} -eq ${#2} ] && ! expr "x$1" \> "x$2" >/dev/null; }
}

# The back-off, in gretun-<interface>.failures: how many early failures in
# a row, when the relay last started, and the phase ("setup" while a
# set-up is under way, "failed" from a failed one to the next, "running"
# once the relay runs).  An early failure is a set-up that fails (a name
# that does not resolve, no device) or a relay that ends within a minute
# of its start; each one doubles the wait before the next set-up, from
# 5 s to 5 minutes, so that a setting that keeps failing neither fills the
# log nor keeps the router busy.  A teardown that follows no failure is
# someone's ifdown, ifup or changed configuration: it clears the count,
# and the next set-up starts at once.

# gretun_backoff CONFIG: marks the set-up under way and, after early
# failures, waits its turn.
gretun_backoff() {
	local file="$gretun_run/gretun-$1.failures" failures=0 started phase wait=5 n=1
	[ -r "$file" ] && read -r failures started phase <"$file"
	echo "$failures 0 setup" >"$file"
	[ "$failures" -gt 0 ] || return 0
	while [ "$n" -lt "$failures" ] && [ "$wait" -lt 300 ]; do
		wait=$((wait * 2))
		n=$((n + 1))
	done
	[ "$wait" -le 300 ] || wait=300
	gretun_log "$1" "$failures early failures in a row: gre starts in $wait s"
	# In the background, so that netifd's SIGTERM at ifdown ends the wait
	# and the set-up at once and leaves no sleep behind.
	trap 'kill $!; exit 1' TERM
	sleep "$wait" &
	wait $!
	trap - TERM
}

# gretun_failed CONFIG: a set-up failed; its teardown keeps the count.
gretun_failed() {
	local file="$gretun_run/gretun-$1.failures" failures=0 started phase
	[ -r "$file" ] && read -r failures started phase <"$file"
	echo "$((failures + 1)) 0 failed" >"$file"
}

# gretun_started CONFIG: the relay starts now.
gretun_started() {
	local file="$gretun_run/gretun-$1.failures" failures=0 started phase
	[ -r "$file" ] && read -r failures started phase <"$file"
	echo "$failures $(date +%s) running" >"$file"
}

# gretun_ended CONFIG: at teardown, with netifd's ERROR set when the relay
# ended by itself: an early end counts, anything else clears the count.
gretun_ended() {
	local file="$gretun_run/gretun-$1.failures" failures=0 started=0 phase
	[ -r "$file" ] && read -r failures started phase <"$file"
	[ "$phase" = failed ] && return
	if [ "$phase" = running ] && [ -n "${ERROR-}" ] && [ $(($(date +%s) - started)) -lt 60 ]; then
		echo "$((failures + 1)) 0 failed" >"$file"
	else
		rm -f "$file"
	fi
}

# gretun_update CONFIG DEVICE ADDRESSES: tells netifd the interface is up
# on DEVICE with ADDRESSES (each with its prefix length or alone).
gretun_update() {
	local address
	proto_init_update "$2" 1
	for address in $3; do
		case "$address" in
		*:*/*) proto_add_ipv6_address "${address%/*}" "${address##*/}" ;;
		*:*) proto_add_ipv6_address "$address" 128 ;;
		*/*) proto_add_ipv4_address "${address%/*}" "${address##*/}" ;;
		*) proto_add_ipv4_address "$address" 32 ;;
		esac
	done
	proto_send_update "$1"
}

# gretun_watch CONFIG DEVICE ADDRESSES: with keepalives, gre turns the
# carrier off while the peer does not answer.  netifd does not follow a
# no-device protocol's carrier, so this tells it, once a second: link-up 0
# when the carrier goes (netifd's "lost the connection": the interface is
# down in its status and hotplug, its addresses and routes taken out, the
# device set down), and the interface again when it comes back.  While
# the device is down its carrier cannot be read, so its return shows as
# a new carrier_up_count.  The watch ends with its device (a new relay
# makes a new one, with another ifindex).
gretun_watch() {
	local net="$gretun_sysnet/$2" index now carrier ups count up=1
	read -r index 2>/dev/null <"$net/ifindex" || return 0
	while sleep 1; do
		read -r now 2>/dev/null <"$net/ifindex" || return 0
		[ "$now" = "$index" ] || return 0
		if [ "$up" = 1 ]; then
			read -r carrier 2>/dev/null <"$net/carrier" || continue
			[ "$carrier" = 0 ] || continue
			read -r ups 2>/dev/null <"$net/carrier_up_count" || return 0
			proto_init_update "$2" 0
			proto_send_update "$1"
			up=0
		else
			read -r count 2>/dev/null <"$net/carrier_up_count" || return 0
			[ "$count" != "$ups" ] || continue
			gretun_update "$1" "$2" "$3"
			up=1
		fi
	done
}

# gretun_linkdown DEVICE: the kernel leaves routes through a device
# without carrier in use unless told to skip them, as failover needs.
gretun_linkdown() {
	local family
	for family in ipv4 ipv6; do
		[ ! -d "$gretun_sysctl/$family/conf/$1" ] ||
			echo 1 >"$gretun_sysctl/$family/conf/$1/ignore_routes_with_linkdown"
	done
}

proto_gretun_init_config() {
	# netifd reads these after this function.
	# shellcheck disable=SC2034
	no_device=1
	# shellcheck disable=SC2034
	available=1
	# shellcheck disable=SC2034
	lasterror=1
	proto_config_add_string peeraddr
	proto_config_add_string ipaddr
	proto_config_add_string tunlink
	proto_config_add_int mtu
	proto_config_add_string keepalive
	proto_config_add_string ikey
	proto_config_add_string okey
	proto_config_add_boolean udp
	proto_config_add_boolean offloads
	proto_config_add_string port
	proto_config_add_string follow
	proto_config_add_array addresses
}

# gretun_setup CONFIG [-e]: the set-up of both protocols, with -e that of
# gretuntap, which alone has the option network.
gretun_setup() {
	local config="$1" ethernet="$2" dev="gre-$1"
	local peeraddr ipaddr tunlink mtu keepalive ikey okey udp port follow network offloads addresses
	local family peerfamily remote localaddr headers key follows tries=0
	json_get_vars peeraddr ipaddr tunlink mtu keepalive ikey okey udp port follow network offloads
	json_get_values addresses addresses
	# port and follow count for GRE in UDP alone.
	[ "$udp" = 1 ] || udp='' port='' follow=''
	# offloads '0' is gre -O: a packet per read, send and write.
	[ "$offloads" = 0 ] && offloads=-O || offloads=''

	gretun_backoff "$config"
	if [ ${#dev} -gt 15 ]; then
		gretun_refuse "$config" IFNAME_TOO_LONG \
			"device $dev is over 15 characters: name the interface with at most 11"
		return 1
	fi
	if [ -z "$peeraddr" ]; then
		gretun_refuse "$config" MISSING_PEER_ADDRESS "peeraddr is not set"
		return 1
	fi
	if [ -n "$keepalive" ] && ! gretun_keepalive "$keepalive"; then
		gretun_refuse "$config" INVALID_KEEPALIVE \
			"keepalive '$keepalive' is not SECONDS[,RETRIES], 1..32767 and 1..255"
		return 1
	fi
	for key in "$ikey" "$okey"; do
		if [ -n "$key" ] && ! gretun_key "$key"; then
			gretun_refuse "$config" INVALID_KEY \
				"key '$key' is not a number 0..4294967295 or a dotted quad"
			return 1
		fi
	done
	if [ -n "$port" ] && ! gretun_port "$port"; then
		gretun_refuse "$config" INVALID_PORT "port '$port' is not a number 1..65535"
		return 1
	fi
	case "$follow" in
	'') follows= ;;
	port) follows=-r ;;
	any) follows=-R ;;
	*)
		gretun_refuse "$config" INVALID_FOLLOW "follow '$follow' is not port or any"
		return 1
		;;
	esac
	# Datagrams from anywhere are told from the peer's by the key alone.
	if [ "$follow" = any ] && [ -z "$ikey" ]; then
		gretun_refuse "$config" MISSING_IKEY "follow 'any' needs ikey, the key the peer is known by"
		return 1
	fi

	# The local address decides the family; without one, the peer does.
	case "$ipaddr" in
	'') family= ;;
	*:*) family=6 ;;
	*) family=4 ;;
	esac
	remote="$peeraddr"
	case "$peeraddr" in
	*:*) ;;
	*[!0-9.]*) remote=$(resolveip ${family:+"-$family"} -t 10 "$peeraddr" | head -n 1) ;;
	esac
	if [ -z "$remote" ]; then
		# Not refused: the name may resolve later, so it is tried again
		# after the back-off's wait.
		gretun_log "$config" "peeraddr $peeraddr does not resolve${family:+ to an IPv$family address}"
		proto_notify_error "$config" PEER_RESOLVE_FAIL
		gretun_failed "$config"
		return 1
	fi
	case "$remote" in
	*:*) peerfamily=6 ;;
	*) peerfamily=4 ;;
	esac
	if [ "${family:=$peerfamily}" != "$peerfamily" ]; then
		gretun_refuse "$config" ADDRESS_FAMILY \
			"peeraddr $remote and ipaddr $ipaddr are not of one family"
		return 1
	fi
	# The MTU leaves room for the outer header and GRE's 4 bytes.
	if [ "$family" = 6 ]; then
		localaddr="${ipaddr:-::}"
		headers=44
	else
		localaddr="${ipaddr:-0.0.0.0}"
		headers=24
	fi
	# An output key makes every GRE header sent 4 bytes longer.
	[ -z "$okey" ] || headers=$((headers + 4))
	# GRE in UDP puts a UDP header of 8 bytes before it.
	[ -z "$udp" ] || headers=$((headers + 8))
	# A frame brings its own Ethernet header, 14 bytes.
	[ -z "$ethernet" ] || headers=$((headers + 14))
	mtu="${mtu:-$((1500 - headers))}"

	proto_add_host_dependency "$config" "$remote" "$tunlink"
	gretun_started "$config"
	proto_run_command "$config" /usr/sbin/gre -f ${ethernet:+"$ethernet"} \
		${keepalive:+-k "$keepalive"} ${ikey:+-i "$ikey"} ${okey:+-o "$okey"} \
		${offloads:+"$offloads"} ${udp:+-u} ${port:+-p "$port"} ${follows:+"$follows"} "$dev" "$remote" "$localaddr"

	# gre makes its device at once; a relay that ends before that is
	# netifd's to see, which then stops this set-up.
	while [ ! -d "$gretun_sysnet/$dev" ]; do
		if [ "$tries" -ge 10 ]; then
			gretun_log "$config" "gre made no device $dev in 10 s"
			proto_notify_error "$config" NO_DEVICE
			gretun_failed "$config"
			proto_kill_command "$config"
			return 1
		fi
		tries=$((tries + 1))
		sleep 1
	done
	echo "$mtu" >"$gretun_sysnet/$dev/mtu"
	# The bridge of network takes the device as a port of netifd's own
	# (link-ext false), whose presence it follows as it does that of the
	# ports of its configuration (ubus.c's add_device, interface.c's
	# interface_handle_link).  netifd refuses it for a network it lacks
	# and for one whose device takes no ports: an early failure, tried
	# again after the back-off's wait, since mending the other network
	# changes nothing of this one's.
	if [ -n "$network" ] && ! ubus call "network.interface.$network" add_device \
		"{ \"name\": \"$dev\", \"link-ext\": false }" 2>/dev/null; then
		gretun_log "$config" "network $network does not take $dev: no such interface, or no bridge"
		proto_notify_error "$config" NETWORK_REFUSED
		gretun_failed "$config"
		proto_kill_command "$config"
		return 1
	fi
	[ -z "$keepalive" ] || gretun_linkdown "$dev"
	gretun_update "$config" "$dev" "$addresses"
	[ -z "$keepalive" ] || gretun_watch "$config" "$dev" "$addresses" </dev/null >/dev/null 2>&1 &
}

proto_gretun_setup() {
	gretun_setup "$1"
}

proto_gretun_teardown() {
	gretun_ended "$1"
	proto_kill_command "$1"
}

proto_gretuntap_init_config() {
	proto_gretun_init_config
	proto_config_add_string network
}

proto_gretuntap_setup() {
	gretun_setup "$1" -e
}

# The bridge lets the device go before the relay ends; the next set-up
# adds it anew.  A network removed or renamed since has nothing to let go.
proto_gretuntap_teardown() {
	local network
	json_get_vars network
	[ -z "$network" ] || ubus call "network.interface.$network" remove_device \
		"{ \"name\": \"gre-$1\" }" 2>/dev/null
	proto_gretun_teardown "$1"
}

# netifd asks each handler for its protocols: one script may add several.
[ -n "$INCLUDE_ONLY" ] || {
	add_protocol gretun
	add_protocol gretuntap
}
