#!/usr/bin/python3
"""The init of the guest that kernelpeer.py boots, once vm/peer-init has
mounted the host's root, read-only, as the guest's.

The kernel command line gives this process, as environment, chan (a host
folder that qemu shares writable as "chan"), moddir (where modprobe -d is
to find the guest's modules) and, for a guest with a network card, under
(its underlay address with prefix).  It has the kernel load the modules it
asks for from moddir too, brings up the network card and loads the
underlay's GRE module, if it has one, then
runs each command that appears in chan as <n>.cmd (n = 1, 2, ...; a JSON
list of arguments) in the background, leaving <n>.out and <n>.err, and <n>.rc
once it ends; <n>.kill kills it.  The file halt powers the guest off.

A loop that polls, rather than a shell, because each process the guest
starts costs it many host context switches."""

import json
import os
import subprocess
import time

POLL = 0.02  # seconds between looks at the folder, as often as the host looks

chan, moddir, under = os.environ["chan"], os.environ["moddir"], os.environ.get("under")
os.environ["PATH"] = "/usr/sbin:/usr/bin:/sbin:/bin"


def run(*args):
    subprocess.run(args, check=True)


run("mount", "-t", "proc", "proc", "/proc")
run("mount", "-t", "sysfs", "sys", "/sys")
run("mount", "-t", "devtmpfs", "dev", "/dev")
run("mount", "-t", "tmpfs", "run", "/run")
# The host writes commands here while the guest looks, so nothing of it
# is cached.
run("mount", "-t", "9p", "-o", "trans=virtio,version=9p2000.L,cache=none", "chan", chan)
# The modules the kernel asks for itself (an nftables expression, ESP's
# ciphers, a link type) come from moddir too.
with open("/run/modprobe", "w") as f:
    f.write(f'#!/bin/sh\nexec modprobe -d {moddir} "$@"\n')
os.chmod("/run/modprobe", 0o755)
with open("/proc/sys/kernel/modprobe", "w") as f:
    f.write("/run/modprobe\n")
# Every refused tunnel packet gets its ICMP error, so that tests can count
# them; by default the kernel sends only a few a second to one host.
run("sysctl", "-qw", "net.ipv4.icmp_ratelimit=0", "net.ipv6.icmp.ratelimit=0")
run("ip", "link", "set", "lo", "up")
if under:
    six = ":" in under
    # Only the underlay's GRE module: with both, removing ip_gre would leave
    # protocol 47 to the GRE demultiplexer ip6_gre holds, which drops in silence.
    run("modprobe", "-d", moddir, "virtio_net", "ip6_gre" if six else "ip_gre")
    # an IPv6 underlay address is usable at once, without duplicate detection
    run("ip", "addr", "add", under, "dev", "eth0", *(("nodad",) if six else ()))
    run("ip", "link", "set", "eth0", "up")

os.chdir(chan)


def put(name, text):
    """Writes a file that the host must see whole or not at all."""
    with open(name + ".new", "w") as f:
        f.write(text)
    os.rename(name + ".new", name)


put("ready", "")
running = {}
n = 1
while not os.path.exists("halt"):
    if os.path.exists(f"{n}.cmd"):
        with open(f"{n}.cmd") as f:
            argv = json.load(f)
        with open(f"{n}.out", "w") as out, open(f"{n}.err", "w") as err:
            try:
                running[n] = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
            except OSError as e:
                err.write(f"{e}\n")
                err.flush()
                put(f"{n}.rc", "127")
        n += 1
        continue
    for k, p in list(running.items()):
        if os.path.exists(f"{k}.kill"):
            p.kill()
        if p.poll() is not None:
            put(f"{k}.rc", str(p.returncode))
            del running[k]
    time.sleep(POLL)
# the chan share writes through to the host, so nothing is left to flush
run("poweroff", "-f")
