#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build and test the project (as root, or
# through sudo when it is there). Does nothing when everything is installed already.
set -euo pipefail

packages=(g++ cmake make binutils libgtest-dev libgmock-dev libbenchmark-dev pkg-config lnav libspdlog-dev gnuplot-nox)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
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
"${sudo[@]}" apt-get update
"${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
