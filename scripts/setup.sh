#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build and test the project (as root, or
# through sudo when it is there). Does nothing, and needs no root, when everything is
# installed already.
#
#   scripts/setup.sh [GROUP...]     default: build bench
#
# Groups:
#   build     compiler, CMake, GoogleTest, pkg-config, lnav: the library, cameralogd, the
#             tools and the test suite (its lnav and pkg-config checks)
#   bench     the benchmarks and their chart (Google Benchmark, spdlog, gnuplot)
#   tools     viewing camera logs with lnav
#   clang     the clang build and the fuzz targets (libFuzzer and the sanitizer runtimes)
#   aarch64   the cross build for AArch64 and qemu-user to run it
set -euo pipefail

declare -A group=(
  [build]="g++ cmake make binutils pkg-config libgtest-dev libgmock-dev lnav"
  [bench]="libbenchmark-dev libspdlog-dev gnuplot-nox"
  [tools]="lnav"
  [clang]="clang libclang-rt-14-dev"
  [aarch64]="g++-aarch64-linux-gnu qemu-user googletest"
)

wanted=("$@")
[ ${#wanted[@]} -eq 0 ] && wanted=(build bench)

arch=$(dpkg --print-architecture)
missing=()
for g in "${wanted[@]}"; do
  if [ -z "${group[$g]+set}" ]; then
    echo "setup.sh: unknown group '$g' (known: ${!group[*]})" >&2
    exit 2
  fi
  for p in ${group[$g]}; do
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
  sudo=()
elif command -v sudo >/dev/null 2>&1; then
  sudo=(sudo)
else
  echo "missing packages: ${missing[*]}; install them as root" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
# Update the package lists only when one of the packages is not known yet.
if ! "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"; then
  "${sudo[@]}" apt-get update
  "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
