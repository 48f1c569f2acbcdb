#!/usr/bin/env bash
# Installs what the tests need, builds every configuration and runs ctest in
# each.  Run as root on Debian: the end-to-end tests build network namespaces.
set -euo pipefail
cd "$(dirname "$0")"

. tools/need.sh
need build-essential binutils cmake googletest \
  python3 python3-pytest python3-scapy \
  iproute2 iputils-ping procps systemd util-linux mount \
  clang libclang-rt-14-dev \
  g++-arm-linux-gnueabihf g++-s390x-linux-gnu qemu-user-static \
  user-mode-linux kmod

jobs=$(nproc)

# native: the unit tests and the end-to-end suite
cmake -S . -B build -DGRE_WERROR=ON -DBUILD_TESTING=ON >/dev/null
cmake --build build -j"$jobs"
(cd build && ctest --output-on-failure --no-tests=error)

# release: the deployed artefact, a static and stripped armhf gre, built by
# the command the README gives; the build fails if it has an interpreter
cmake -S . -B build-release-armhf --toolchain cmake/armhf.cmake -DGRE_STATIC=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build build-release-armhf -j"$jobs"

# armhf: the unit tests under qemu-user, and the ARM executable against a
# native one; both static, so that they also run without shared libraries
cmake -S . -B build-static -DGRE_WERROR=ON -DGRE_STATIC=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build build-static -j"$jobs"
cmake -S . -B build-armhf --toolchain cmake/armhf.cmake -DGRE_WERROR=ON -DGRE_STATIC=ON \
  -DGRE_NATIVE="$PWD/build-static/gre" >/dev/null
cmake --build build-armhf -j"$jobs"
(cd build-armhf && ctest --output-on-failure --no-tests=error)

# s390x: the framing unit tests on a big-endian target, under qemu-user
cmake -S . -B build-s390x --toolchain cmake/s390x.cmake -DGRE_WERROR=ON >/dev/null
cmake --build build-s390x -j"$jobs" --target frame_test
(cd build-s390x && ctest --output-on-failure --no-tests=error)

# sanitized: the same tests, the end-to-end suite included, against a
# daemon built with AddressSanitizer and UBSan; any report stops it
cmake -S . -B build-asan -DGRE_WERROR=ON -DGRE_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$jobs"
(cd build-asan && ctest --output-on-failure --no-tests=error)

# fuzz: a minute of libFuzzer on the framing, seeded from fuzz/corpus
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DGRE_WERROR=ON -DGRE_FUZZ=ON >/dev/null
cmake --build build-fuzz -j"$jobs" --target frame_fuzz
(cd build-fuzz && ctest --output-on-failure --no-tests=error -L fuzz)

# bench: one short round of the benchmark against OpenVPN; it fails only on
# breakage, never on a figure, and writes to build-bench/smoke, not over the
# committed results
bench/run --smoke
