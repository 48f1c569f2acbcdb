# Sourced by the project's scripts: privateapt DIR ARCHS makes DIR an apt
# state of its own, with the machine's own sources (binary and source
# packages) for the Debian architectures ARCHS (comma-separated), and
# updates it once for each new set of architectures.  aptopts then gives
# the options that make apt-get and apt-cache use it, so that fetching a
# package through it changes nothing of the machine's apt or dpkg.
privateapt() {
  aptdir=$1 aptarchs=$2
  grep -qxF -- "$aptarchs" "$aptdir/updated" 2>/dev/null && return 0
  mkdir -p "$aptdir/lists/partial" "$aptdir/cache/archives/partial" "$aptdir/sources.list.d"
  : >"$aptdir/sources.list"
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    if [[ -f $f ]]; then
      sed -n 's/^deb \(.*\)/deb \1\ndeb-src \1/p' "$f" >>"$aptdir/sources.list"
    fi
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    if [[ -f $f ]]; then
      sed 's/^Types: *deb *$/Types: deb deb-src/' "$f" >"$aptdir/sources.list.d/${f##*/}"
    fi
  done
  apt-get -qq $(aptopts) update
  echo "$aptarchs" >"$aptdir/updated"
}

aptopts() {
  echo -o APT::Architectures="$aptarchs" -o Dir::State::Lists="$aptdir/lists" \
    -o Dir::Cache="$aptdir/cache" -o Dir::Etc::SourceList="$aptdir/sources.list" \
    -o Dir::Etc::SourceParts="$aptdir/sources.list.d" -o APT::Sandbox::User=root
}
