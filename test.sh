#!/usr/bin/env bash
# Installs what the tests need, builds every configuration and runs ctest in
# each.  Run as root on Debian: the end-to-end tests build network namespaces.
set -euo pipefail
cd "$(dirname "$0")"

# each stage says how long it took, so that the whole run's time stays in view
mark=0
took() {
  echo "test.sh: $1 took $((SECONDS - mark)) s" >&2
  mark=$SECONDS
}

. tools/need.sh
need build-essential binutils cmake googletest \
  python3 python3-pytest python3-scapy \
  iproute2 iputils-ping procps systemd util-linux mount \
  clang libclang-rt-14-dev \
  g++-arm-linux-gnueabihf g++-s390x-linux-gnu qemu-user-static \
  debootstrap lintian qemu-system-x86 cpio kmod nftables iptables conntrack gdb strace ethtool \
  shellcheck runit podman runc busybox-static strongswan-charon strongswan-swanctl
took installing

jobs=$(nproc)
# ctest runs this many tests side by side, the end-to-end files mostly
# waiting on packets, and at most three of them with a guest (the
# resources of tests/e2e/guests.json, which the build names to ctest)
tests=(-j"$((jobs * 3))")

# native: the unit tests and the end-to-end suite, the kernel peer's and
# the IPsec files in guests of Debian's kernel (tools/peerkernel)
cmake -S . -B build -DGRE_WERROR=ON -DBUILD_TESTING=ON >/dev/null
cmake --build build -j"$jobs"
(cd build && ctest "${tests[@]}" --output-on-failure --no-tests=error)
took native

# release: the deployed artefacts, static and stripped, one per target of
# cmake/targets, into dist/ by the command the README gives; a build fails
# if its result has an interpreter or is over its target's size limit;
# then the OpenWrt packages of them, one per package architecture,
# checked with the artefacts below (tests/e2e/test_ipk.py)
tools/release -DGRE_WERROR=ON
tools/ipk
took release

# cross: the unit tests under qemu-user on armhf, linked against glibc for
# GoogleTest; and every artefact in dist/ under its qemu-user (x86-64
# directly) against a static native gre: start-up failures, a tunnel, a
# start in an empty root, and the machine's own in the container image,
# with the BusyBox tools/busybox builds for it (once, into build-busybox)
cmake -S . -B build-static -DGRE_WERROR=ON -DGRE_STATIC=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build build-static -j"$jobs"
cmake -S . -B build-armhf --toolchain cmake/armhf.cmake -DGRE_LIBC=glibc -DGRE_WERROR=ON \
  -DGRE_NATIVE="$PWD/build-static/gre" -DGRE_DIST="$PWD/dist" >/dev/null
cmake --build build-armhf -j"$jobs"
(cd build-armhf && ctest "${tests[@]}" --output-on-failure --no-tests=error)
took cross

# vm: every artefact in dist/ whose processor Debian ships a kernel for,
# booted on that kernel under qemu-system with its system-call filter
# active (qemu-user refuses the filter), against the static native gre;
# the kernels of mips, riscv64 and powerpc are built from source, so they
# run apart: tools/vm mips riscv64 powerpc (docs/kernels.md)
tools/vm
took vm

# packages: the Debian packages, built by the command the README gives and
# checked by lintian, which fails on any warning or error but those that
# contrib/debian/lintian-overrides overrides, each with its reason; then a
# real systemd in a Debian root of its own (debootstrapped once from the
# machine's own archive, kept in build-systemd) installs the amd64 package
# and runs the service against a peer in a lab namespace
rm -f dist/gre_*.deb
tools/deb.sh
lintian --fail-on error,warning dist/gre_*.deb
if [[ ! -d build-systemd/root ]]; then
  rm -rf build-systemd/root.tmp
  mkdir -p build-systemd
  source=$(tools/mirror)
  read -r suite mirror <<<"$source"
  debootstrap --variant=minbase --include=systemd,systemd-sysv,iproute2,dbus \
    "$suite" "$PWD/build-systemd/root.tmp" "$mirror" >/dev/null
  mv build-systemd/root.tmp build-systemd/root
fi
GRE="$PWD/build-static/gre" GRE_DEBS="$PWD/dist" GRE_SYSTEMD_ROOT="$PWD/build-systemd/root" \
  /usr/bin/python3 -m pytest -q -s -p no:cacheprovider tests/e2e/test_service.py
took packages

# s390x: the framing unit tests on a big-endian target, under qemu-user,
# and every target's system-call filter built there
cmake -S . -B build-s390x --toolchain cmake/s390x.cmake -DGRE_WERROR=ON >/dev/null
cmake --build build-s390x -j"$jobs" --target frame_test seccomp_test
(cd build-s390x && ctest --output-on-failure --no-tests=error)
took s390x

# sanitized: the same tests, the end-to-end suite included (but the kernel
# peer's and the IPsec stages, which prove gre against the kernel's code),
# against a daemon built with AddressSanitizer and UBSan; any report stops
# it.  Their run-time makes calls of its own, so the daemon goes without its
# filter.
cmake -S . -B build-asan -DGRE_WERROR=ON -DGRE_SANITIZE=ON -DGRE_SECCOMP=OFF >/dev/null
cmake --build build-asan -j"$jobs"
(cd build-asan && ctest "${tests[@]}" --output-on-failure --no-tests=error)
took sanitized

# fuzz: a minute of libFuzzer on the framing, seeded from fuzz/corpus,
# half a minute on what becomes of a train, from fuzz/corpus-offload, and
# half a minute on the segmentation offloads, from fuzz/corpus-gso
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DGRE_WERROR=ON -DGRE_FUZZ=ON -DGRE_SECCOMP=OFF >/dev/null
cmake --build build-fuzz -j"$jobs" --target frame_fuzz offload_fuzz gso_fuzz
(cd build-fuzz && ctest --output-on-failure --no-tests=error -L fuzz)
took fuzz

# bench: one short round of the benchmark against OpenVPN; it fails only on
# breakage, never on a figure, and writes to build-bench/smoke, not over the
# committed results
bench/run --smoke
took bench
