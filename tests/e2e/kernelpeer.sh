#!/bin/sh
# The first process of the user-mode Linux guest that kernelpeer.py boots.
# The guest sees the host's root read-only; the kernel command line gives
# it, as environment, chan (a host folder it may write), under (its
# underlay address) and moddir (where modprobe -d is to find its modules).
# It brings up its network card, loads its GRE module, then runs every file
# <n>.cmd that appears in chan, in the background, leaving <n>.out, <n>.err
# and, last, <n>.rc; the file halt powers it off.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin

mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t tmpfs run /run
mount -t hostfs -o "$chan" chan "$chan"

# modprobe -d wants <dir>/lib/modules/<version>; the package keeps the
# guest's modules in /usr/lib/uml/modules/<version>.
mkdir -p "$moddir/lib"
ln -s /usr/lib/uml/modules "$moddir/lib/modules"
modprobe -d "$moddir" ip_gre
modprobe -d "$moddir" ipv6

ip link set lo up
ip addr add "$under" dev vec0
ip link set vec0 up
echo booted >"$chan/ready"

cd "$chan"
while [ ! -e halt ]; do
	for f in *.cmd; do
		[ -e "$f" ] || continue
		n=${f%.cmd}
		mv "$f" "$n.run"
		(sh "$n.run" >"$n.out" 2>"$n.err"; echo $? >"$n.end"; mv "$n.end" "$n.rc") &
	done
	sleep 0.05
done
cd /
umount "$chan"
poweroff -f
