# Sourced by the project's scripts, after privateapt (tools/apt.sh):
# busyboxsource FRAGMENT LOG [MAKE ARGUMENTS...] fetches Debian's busybox
# source into the current folder, configures it as allnoconfig with the
# options of FRAGMENT on top, builds it with the arguments given (the
# compiler), and leaves the executable in the current folder as busybox;
# the build's output goes to LOG, and its tail is shown if it fails.
busyboxsource() {
  local fragment=$1 log=$2
  shift 2
  apt-get -qq $(aptopts) source busybox >/dev/null 2>&1
  (
    cd busybox-*/
    make -s allnoconfig >/dev/null
    # the fragment's options in place of allnoconfig's "is not set"
    grep -o '^CONFIG_[A-Z0-9_]*' "$fragment" | sed 's/.*/# & is not set/' >unset
    grep -vxFf unset .config >config.new || true
    cat config.new "$fragment" >.config
    # yes ends by SIGPIPE when oldconfig is done, which is no failure
    { yes "" || true; } | make -s oldconfig >/dev/null 2>&1
    make -s -j"$(nproc)" "$@" busybox >"$log" 2>&1 || { tail -n 30 "$log"; exit 1; }
    cp busybox ..
  )
}
