#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build and test the project (usage below).
set -euo pipefail

usage() {
  cat <<'USAGE'
Usage: scripts/setup.sh [GROUP...]     (default: build bench)

Installs the packages of the groups named that are missing, with apt-get as root or
through sudo. Does nothing, and needs no root, when everything is installed already.
While another apt-get or dpkg holds the package manager's lock, it says so and waits (at
most KESU_APT_WAIT seconds, default 600) instead of failing.

Groups:
  build     compiler, CMake, GoogleTest, pkg-config, libzstd, lnav: the library,
            cameralogd, the tools and the test suite (its lnav and pkg-config checks)
  bench     the benchmarks and their chart (Google Benchmark, spdlog, gnuplot)
  tools     viewing camera logs with lnav
  demo      only what scripts/demo.sh needs: compiler, CMake, make
  clang     the clang build and the fuzz targets (libFuzzer and the sanitizer runtimes
            of the installed clang)
  libcxx    the build with clang and libc++, as on the device (GoogleTest's sources too)
  aarch64   the cross build for AArch64 and qemu-user to run it
USAGE
}

# The sanitizer and libFuzzer runtimes of the clang in use: Debian names them after
# clang's major version. With no clang yet, the clang group installs Debian's default one,
# whose runtimes libclang-rt-dev brings.
clang_runtimes() {
  local version
  if version=$(clang -dumpversion 2>/dev/null) &&
    apt-cache show "libclang-rt-${version%%.*}-dev" >/dev/null 2>&1; then
    echo "libclang-rt-${version%%.*}-dev"
  else
    echo libclang-rt-dev
  fi
}

declare -A group=(
  [build]="g++ cmake make binutils pkg-config libgtest-dev libgmock-dev libzstd-dev lnav zlib1g-dev libzip-dev libpcre2-dev"
  [bench]="libbenchmark-dev libspdlog-dev gnuplot-nox"
  [tools]="lnav"
  [demo]="g++ cmake make pkg-config zlib1g-dev libzip-dev libpcre2-dev"
  [clang]="clang"  # and clang_runtimes
  [libcxx]="clang libc++-dev libc++abi-dev googletest"
  [aarch64]="g++-aarch64-linux-gnu qemu-user googletest"
)

case ${1:-} in
  -h | --help) usage; exit 0 ;;
esac
wanted=("$@")
[ ${#wanted[@]} -eq 0 ] && wanted=(build bench)

arch=$(dpkg --print-architecture)
missing=()
for g in "${wanted[@]}"; do
  if [ -z "${group[$g]+set}" ]; then
    echo "setup.sh: unknown group '$g' (see --help)" >&2
    exit 2
  fi
  packages=${group[$g]}
  [ "$g" = clang ] && packages+=" $(clang_runtimes)"
  for p in $packages; do
    # Named with the host's architecture: once a package of another architecture is
    # installed too (e.g. libgtest-dev:arm64), the bare name is ambiguous to dpkg.
    # Architecture-independent packages answer to the bare name only.
    status=$(dpkg-query -W -f='${Status}' "$p:$arch" 2>/dev/null ||
      dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [ "$status" = "install ok installed" ] || missing+=("$p")
  done
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  as_root=(env)
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo env)
else
  echo "missing packages: ${missing[*]}; install them as root" >&2
  exit 1
fi

wait_limit=${KESU_APT_WAIT:-600}
if ! [[ $wait_limit =~ ^[0-9]+$ ]]; then
  echo "setup.sh: KESU_APT_WAIT must be a number of seconds, not '$wait_limit'" >&2
  exit 2
fi
err=$(mktemp)
trap 'rm -f "$err"' EXIT

# apt_get ARGS...: apt-get ARGS, tried again every 5 s while another apt-get or dpkg holds
# a lock of the package manager (apt-get itself fails at once then, or waits for the dpkg
# lock only and not for the package lists' lock), at most wait_limit seconds in all.
apt_get() {
  local waited=0 rc
  while :; do
    rc=0
    { "${as_root[@]}" DEBIAN_FRONTEND=noninteractive apt-get "$@" 2>&1 1>&3 |
      tee "$err" >&2; } 3>&1 || rc=$?
    [ "$rc" -eq 0 ] && return 0
    grep -q 'Could not get lock' "$err" || return "$rc"
    if [ "$waited" -ge "$wait_limit" ]; then
      echo "setup.sh: the package manager stayed busy for ${waited} s; giving up" \
        "(KESU_APT_WAIT sets how long to wait)" >&2
      return "$rc"
    fi
    [ $((waited % 30)) -eq 0 ] &&
      echo "setup.sh: another apt-get or dpkg holds the package manager's lock (above);" \
        "waiting for it (${waited} s of at most ${wait_limit} s)" >&2
    sleep 5
    waited=$((waited + 5))
  done
}

# Update the package lists only when one of the packages is not known yet.
if ! apt_get install -y --no-install-recommends "${missing[@]}"; then
  apt_get update
  apt_get install -y --no-install-recommends "${missing[@]}"
fi
