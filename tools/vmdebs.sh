# Sourced by tools/vmkernel and tools/peerkernel, from the project's root:
# the private apt state of build-vm (tools/apt.sh), Debian's packages
# fetched through it once, and the modules a guest's kernel must load.
. tools/apt.sh
privateapt "$PWD/build-vm/apt" "$(awk '!/^#/ && NF { print $2 }' vm/kernels | sort -u | paste -sd,)"
vmdebs=$PWD/build-vm/debs

# fetch PACKAGE:ARCH echoes the path of its package file, downloaded once
# into build-vm/debs (armel's guest boots the kernel armhf's does).
fetch() {
  local pattern="$vmdebs/${1%:*}_*_${1#*:}.deb"
  if ! compgen -G "$pattern" >/dev/null; then
    mkdir -p "$vmdebs"
    (cd "$vmdebs" && apt-get -qq $(aptopts) download "$1")
  fi
  compgen -G "$pattern" | head -n1
}

# kernelimage KERNEL:ARCH DIR unpacks the image package that Debian's
# kernel metapackage KERNEL depends on into DIR, with its modules.dep
# made; echoes its version.
kernelimage() {
  local pkg mods
  pkg=$(apt-cache $(aptopts) depends "$1" | awk '/Depends: linux-image-/ { print $2; exit }')
  dpkg-deb -x "$(fetch "${pkg%:*}:${1#*:}")" "$2"
  mods=$(echo "$2"/lib/modules/*)
  depmod -b "$2" "${mods##*/}"
  echo "${mods##*/}"
}

# loadorder MODS MODULE... echoes the module files under the modules
# folder MODS that MODULE... need, each after the ones it needs (the order
# modules.dep gives, last needed first) and each once; a module the kernel
# has built in needs none.  Fails on a module the kernel has not at all.
loadorder() {
  local mods=$1 m line
  shift
  for m; do
    line=$(grep -E "(^|/)$m\.ko[^:]*:" "$mods/modules.dep" || true)
    if [[ ! $line ]]; then
      grep -qE "(^|/)$m\.ko$" "$mods/modules.builtin" || { echo "${0##*/}: no module $m" >&2; return 1; }
      continue
    fi
    tr -d : <<<"$line" | awk '{ for (i = NF; i > 1; i--) print $i; print $1 }'
  done | awk '!seen[$0]++'
}
