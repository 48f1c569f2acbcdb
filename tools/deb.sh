#!/usr/bin/env bash
# Builds gre's Debian packages into dist/, one per architecture:
#   tools/deb.sh                      packages every release artefact in
#                                     dist/ (built by tools/release if
#                                     missing) under its Debian architecture
#   tools/deb.sh ARCH=EXECUTABLE...   packages static executables built
#                                     elsewhere, ARCH being Debian's name
# Each package holds the static executable, so it depends on no library.
set -euo pipefail
cd "$(dirname "$0")/.."
umask 022

maintainer="gre developers <gre@example.org>"
version=$(sed -n 's/^project(gre VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[[ $version ]] || { echo "no version in CMakeLists.txt" >&2; exit 1; }
# The changelog's date: the last commit's, so that a rebuild says the same.
stamp=$(git log -1 --format=%ct 2>/dev/null || date +%s)

changelog() {
  printf 'gre (%s) unstable; urgency=medium\n\n  * Release %s.\n\n -- %s  %s\n' \
    "$version" "$version" "$maintainer" "$(LC_ALL=C date -u -R -d "@$stamp")"
}

control() {
  local arch=$1 size=$2
  cat <<END
Package: gre
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $size
Depends: iproute2
Suggests: strongswan-swanctl, charon-systemd
Section: net
Priority: optional
Description: point-to-point GRE tunnel over a TUN interface
 gre joins a local TUN interface to a point-to-point GRE tunnel (RFC 2784)
 over IPv4 or IPv6 with one fixed peer: a router, a kernel GRE tunnel or
 another gre; or a TAP interface, carrying Ethernet frames as the kernel's
 gretap does, to join two bridges; raw, or in UDP (RFC 8086) across NAT,
 following a peer behind it. It is one small static executable that gives
 up root once it has opened the interface and its socket.
 .
 The service gre@INTERFACE runs one tunnel, sandboxed, with the addresses
 taken from /etc/default/gre-INTERFACE. GRE is plaintext: strongSwan's
 IPsec encrypts it (see the project's docs/ipsec.md).
END
}

# package ARCH EXECUTABLE: writes dist/gre_VERSION_ARCH.deb
package() {
  local arch=$1 exe=$2 root doc
  # The package declares no library, so a dynamic executable would break.
  if readelf -l "$exe" | grep -q INTERP; then
    echo "$exe is not static" >&2
    exit 1
  fi
  root=$(mktemp -d)
  doc=$root/usr/share/doc/gre
  chmod 0755 "$root"
  install -D -m 0755 "$exe" "$root/usr/sbin/gre"
  install -D -m 0644 contrib/debian/gre@.service "$root/lib/systemd/system/gre@.service"
  install -D -m 0644 contrib/debian/gre.default "$doc/examples/gre.default"
  install -m 0644 contrib/debian/copyright "$doc/copyright"
  install -D -m 0644 contrib/debian/lintian-overrides "$root/usr/share/lintian/overrides/gre"
  changelog | gzip -9n > "$doc/changelog.gz"
  install -d "$root/usr/share/man/man8"
  gzip -9n < man/gre.8 > "$root/usr/share/man/man8/gre.8.gz"
  install -d "$root/DEBIAN"
  (cd "$root" && find usr lib -type f -print0 | sort -z | xargs -0 md5sum) > "$root/DEBIAN/md5sums"
  control "$arch" "$(du -sk --exclude=DEBIAN "$root" | cut -f1)" > "$root/DEBIAN/control"
  chmod 0644 "$root"/DEBIAN/* "$doc/changelog.gz" "$root/usr/share/man/man8/gre.8.gz"
  mkdir -p dist
  dpkg-deb --root-owner-group --build "$root" "dist/gre_${version}_${arch}.deb"
  rm -rf "$root"
}

pairs=("$@")
# Without pairs: every artefact of tools/release under its target's
# architecture.
if ((!${#pairs[@]})); then
  [[ -e dist/SHA256SUMS ]] || tools/release
  while read -r target arch _; do
    pairs+=("$arch=dist/gre-$target")
  done < <(awk '!/^#/ && NF' cmake/targets)
fi
for p in "${pairs[@]}"; do
  package "${p%%=*}" "${p#*=}"
done
