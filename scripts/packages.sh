#!/bin/bash
# The Debian packages that scripts/test and scripts/run need, and the one
# step that installs those missing. The scripts source it; run on its own
# (scripts/packages.sh) it installs what is missing and says what it did.
# `scripts/packages.sh armhf` installs the board build's packages instead
# (below).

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

# The board build (cmake/armhf-toolchain.cmake, 32-bit ARM): the host's build
# tools, python3 for the placeholder chip images, Debian's cross compiler and
# OpenSSL of the armhf architecture. It runs nothing it builds, so it needs
# no emulator; scripts/test-armhf adds qemu-user and GoogleTest for armhf to
# run the tests.
gw_armhf_packages=(cmake ninja-build python3 crossbuild-essential-armhf libssl-dev:armhf)

gw_sudo=""
[ "$(id -u)" -ne 0 ] && gw_sudo=sudo
gw_apt_opts=(-o DPkg::Lock::Timeout=900)
gw_apt_updated=""

gw_installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

# The package lists, once per run, before the first install.
gw_apt_update() {
  [ -z "$gw_apt_updated" ] || return 0
  $gw_sudo apt-get update -qq "${gw_apt_opts[@]}"
  gw_apt_updated=1
}

gw_install_missing() {
  local missing=() p
  for p in "${gw_packages[@]}"; do
    gw_installed "$p" || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "installing: ${missing[*]}"
  gw_apt_update
  DEBIAN_FRONTEND=noninteractive $gw_sudo apt-get install -y -qq "${gw_apt_opts[@]}" "${missing[@]}"
}

# Installs the packages, after a dry run shows that nothing is removed;
# fails (status 1) without installing anything otherwise.
gw_install_clean() {
  local sim
  gw_apt_update
  sim=$($gw_sudo apt-get -s --no-install-recommends "${gw_apt_opts[@]}" install "$@" 2>&1) || {
    echo "$sim" | tail -5
    return 1
  }
  if echo "$sim" | grep -q '^Remv'; then
    echo "not installing $*: it would remove" $(echo "$sim" | awk '/^Remv/ {print $2}')
    return 1
  fi
  DEBIAN_FRONTEND=noninteractive $gw_sudo apt-get install -y -qq --no-install-recommends "${gw_apt_opts[@]}" "$@"
}

# The armhf architecture when it is missing, then what is missing of the
# board build's packages and of those named, installed only when that
# removes no package of this host (status 1 otherwise).
gw_install_armhf_missing() {
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    echo "adding the armhf architecture"
    $gw_sudo dpkg --add-architecture armhf
    gw_apt_updated=""
  fi
  local missing=() p
  for p in "${gw_armhf_packages[@]}" "$@"; do
    gw_installed "$p" || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "installing: ${missing[*]}"
  gw_install_clean "${missing[@]}"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  case "${1-}" in
    "")
      gw_install_missing || exit
      echo "every package of the list is installed"
      ;;
    armhf)
      [ $# -eq 1 ] || { echo "usage: scripts/packages.sh [armhf]" >&2; exit 2; }
      gw_install_armhf_missing || exit
      echo "every package of the board build is installed"
      ;;
    *)
      echo "usage: scripts/packages.sh [armhf]" >&2
      exit 2
      ;;
  esac
fi
