#!/usr/bin/env bash
# Shows the tunnel working: two network namespaces joined by a veth pair
# stand for two hosts, one gre in each, and ping crosses the tunnel both
# ways.  Run as root.  Everything is removed again at the end, also on
# Ctrl-C or failure.
set -euo pipefail
cd "$(dirname "$0")"

. tools/need.sh
need build-essential cmake iproute2 iputils-ping

echo "building gre"
cmake -S . -B build-demo -DBUILD_TESTING=OFF >/dev/null
cmake --build build-demo -j"$(nproc)" --target gre >/dev/null
gre=$PWD/build-demo/gre

a=gredemo-a$$ b=gredemo-b$$
cleanup() {
  echo "removing the namespaces and stopping gre"
  for ns in "$a" "$b"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say() { printf '+ %s\n' "$*"; }
on() { local ns=$1; shift; say "[${ns%$$}] $*"; ip netns exec "$ns" "$@"; }

ip netns add "$a"
ip netns add "$b"
ip link add va netns "$a" type veth peer name vb netns "$b"
on "$a" ip addr add 198.18.0.1/24 dev va
on "$a" ip link set va up
on "$b" ip addr add 198.18.0.2/24 dev vb
on "$b" ip link set vb up

on "$a" "$gre" gtun 198.18.0.2 198.18.0.1
on "$b" "$gre" gtun 198.18.0.1 198.18.0.2
for ns in "$a" "$b"; do
  echo "  gre running in ${ns%$$} as pid $(ip netns pids "$ns")"
done

on "$a" ip addr add 198.19.0.1/24 dev gtun
on "$a" ip link set gtun mtu 1476 up
on "$b" ip addr add 198.19.0.2/24 dev gtun
on "$b" ip link set gtun mtu 1476 up

ok=0
on "$a" ping -c 3 -i 0.2 -W 2 198.19.0.2 || ok=1
on "$b" ping -c 3 -i 0.2 -W 2 198.19.0.1 || ok=1
if ((ok == 0)); then
  echo "ping across the tunnel works both ways"
else
  echo "ping across the tunnel FAILED"
fi
exit "$ok"
