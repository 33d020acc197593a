#!/bin/bash
# The Debian packages that scripts/test and scripts/run need, and the one
# step that installs those missing. The scripts source it; run on its own
# (scripts/packages.sh) it installs what is missing and says what it did.

gw_packages=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev libssl-dev gzip tar iproute2 python3)
# The real transfer tools and their loopback servers, for the utility
# process's tests and the demo's log backup.
gw_packages+=(busybox expect python3-pyftpdlib openssh-server openssh-client wget openssl)
# The client the demo and the README suggest for tolv's console (nc).
gw_packages+=(netcat-openbsd)
# The compiler cache the builds use when it is there (scripts/test,
# scripts/test-armhf, scripts/run, scripts/bench): rebuilds of several work
# trees are then mostly cache hits.
gw_packages+=(ccache)
# The benchmarks' baselines (each benchmark runs once as a test).
gw_packages+=(pkg-config libzmq3-dev libevent-dev libspdlog-dev)
# The test builds' linker (scripts/test, scripts/test-armhf) and the
# benchmarks' syscall counts (scripts/bench).
gw_packages+=(lld strace)

gw_install_missing() {
  local missing=() p
  for p in "${gw_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "installing: ${missing[*]}"
  local SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq -o DPkg::Lock::Timeout=900
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq -o DPkg::Lock::Timeout=900 "${missing[@]}"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  gw_install_missing || exit
  echo "every package of the list is installed"
fi
