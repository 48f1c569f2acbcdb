#!/bin/sh
# netifd's protocol "gretun": a gre relay as one interface of
# /etc/config/network, brought up and down by ifup and ifdown, hotplug and
# LuCI like any other.  Installed as /lib/netifd/proto/gretun.sh, gre as
# /usr/sbin/gre.
#
#	config interface 'gtun'
#		option proto 'gretun'
#		option peeraddr 'peer.example.org'  # or its IPv4 or IPv6 address
#		option ipaddr '198.18.0.1'          # this router's; empty: any
#		option tunlink 'wan'                # the interface the tunnel rides on
#		option mtu '1476'                   # the default; 1456 over IPv6
#		option keepalive '10,3'             # gre -k; empty: none
#		list addresses '198.19.0.1/24'
#		list addresses '2001:db8:19::1/64'
#
# Set-up resolves the peer, runs gre -f on the device gre-<interface>
# (netifd holds the process and ends it at ifdown) and, once the device is
# there, gives it its MTU and addresses.  A relay that ends takes the
# interface down and netifd sets it up again, the addresses with it; the
# tunnel depends on the route to its peer, so it goes down and comes up
# with the underlay, the peer's name resolved afresh each time.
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
gretun_run=/var/run

# gretun_log CONFIG MESSAGE: to the system log, where ifup's caller and
# LuCI's apply never see standard error.
gretun_log() {
	logger -t gre -p daemon.err "$1: $2"
}

# gretun_refuse CONFIG CODE MESSAGE: a setting that cannot work, shown as
# the interface's error and not tried again until the setting changes.
gretun_refuse() {
	gretun_log "$1" "$3"
	proto_notify_error "$1" "$2"
	proto_block_restart "$1"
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

# gretun_backoff CONFIG: a relay set up again within a minute of its last
# start has failed early (a wrong ipaddr, say): it waits 5 s first, twice
# as long on each early end after that, up to 5 minutes, so that a setting
# that cannot work neither fills the log nor keeps the router busy.
gretun_backoff() {
	local file="$gretun_run/gretun-$1.start" now last=0 wait=0
	now=$(date +%s)
	[ -r "$file" ] && read -r last wait <"$file"
	if [ $((now - last)) -lt 60 ]; then
		wait=$((wait ? wait * 2 : 5))
		[ "$wait" -le 300 ] || wait=300
		gretun_log "$1" "set up again within a minute of its last start: gre starts in $wait s"
		sleep "$wait"
	else
		wait=0
	fi
	echo "$((now + wait)) $wait" >"$file"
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
	proto_config_add_array addresses
}

proto_gretun_setup() {
	local config="$1" dev="gre-$1"
	local peeraddr ipaddr tunlink mtu keepalive addresses
	local family peerfamily remote localaddr address tries=0
	json_get_vars peeraddr ipaddr tunlink mtu keepalive
	json_get_values addresses addresses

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
		# Not refused: the name may resolve on the next ifup or wan change.
		gretun_log "$config" "peeraddr $peeraddr does not resolve${family:+ to an IPv$family address}"
		proto_notify_error "$config" PEER_RESOLVE_FAIL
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
	if [ "$family" = 6 ]; then
		localaddr="${ipaddr:-::}"
		mtu="${mtu:-1456}"
	else
		localaddr="${ipaddr:-0.0.0.0}"
		mtu="${mtu:-1476}"
	fi

	proto_add_host_dependency "$config" "$remote" "$tunlink"
	gretun_backoff "$config"
	proto_run_command "$config" /usr/sbin/gre -f ${keepalive:+-k "$keepalive"} \
		"$dev" "$remote" "$localaddr"

	# gre makes its device at once; a relay that ends before that is
	# netifd's to see, which then stops this set-up.
	while [ ! -d "$gretun_sysnet/$dev" ]; do
		if [ "$tries" -ge 10 ]; then
			gretun_log "$config" "gre made no device $dev in 10 s"
			proto_notify_error "$config" NO_DEVICE
			proto_kill_command "$config"
			return 1
		fi
		tries=$((tries + 1))
		sleep 1
	done
	echo "$mtu" >"$gretun_sysnet/$dev/mtu"
	proto_init_update "$dev" 1
	for address in $addresses; do
		case "$address" in
		*:*/*) proto_add_ipv6_address "${address%/*}" "${address##*/}" ;;
		*:*) proto_add_ipv6_address "$address" 128 ;;
		*/*) proto_add_ipv4_address "${address%/*}" "${address##*/}" ;;
		*) proto_add_ipv4_address "$address" 32 ;;
		esac
	done
	proto_send_update "$config"
}

proto_gretun_teardown() {
	proto_kill_command "$1"
}

[ -n "$INCLUDE_ONLY" ] || add_protocol gretun
