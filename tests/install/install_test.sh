#!/usr/bin/env bash
# Installs the build into a temporary prefix, moves the prefix elsewhere, builds a small
# caller against it with the CMake package and with pkg-config, and runs the caller and
# the installed programs without any library path set.
# usage: install_test.sh BUILD_DIR CONSUMER_SOURCE_DIR CXX
set -euo pipefail
build=$1
source=$2
cxx=$3

work=$(mktemp -d "${TMPDIR:-/tmp}/kesu-install-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

cmake --install "$build" --prefix "$work/first" >"$work/install.log" ||
  { cat "$work/install.log"; fail "cmake --install"; }
# Relocatable: nothing may point back at the first prefix.
mv "$work/first" "$work/prefix"
prefix=$work/prefix
unset LD_LIBRARY_PATH
export KESU_DEVICE_DIR=$work/device
export KESU_MAIN_LOG=$work/main.log

check_run() {  # name program...
  local name=$1
  shift
  : >"$KESU_MAIN_LOG"
  "$@" >"$work/$name.out" 2>"$work/$name.err" ||
    { cat "$work/$name.err"; fail "$name exited $?"; }
  grep -q "consumer: camera log status" "$work/$name.out" || fail "$name printed nothing"
  # No service runs: the library says so in the main log and the caller goes on.
  grep -q "log redirect failed, use default log" "$KESU_MAIN_LOG" ||
    { cat "$KESU_MAIN_LOG"; fail "$name: no diagnostic line in the main log"; }
  grep -q "hello from an installed caller 1" "$KESU_MAIN_LOG" ||
    { cat "$KESU_MAIN_LOG"; fail "$name: its message is not in the main log"; }
  echo "ok: $name"
}

# 1. CMake package.
cmake -S "$source" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; fail "find_package(KesuCameraLog)"; }
cmake --build "$work/cmake-build" >"$work/build.log" 2>&1 ||
  { cat "$work/build.log"; fail "building with the CMake package"; }
check_run cmake-consumer "$work/cmake-build/consumer"

# 2. pkg-config and a plain compiler line.
if command -v pkg-config >/dev/null; then
  export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
  libdir=$(pkg-config --variable=libdir kesu-cameralog)
  # shellcheck disable=SC2046
  "$cxx" -std=c++17 -o "$work/pc-consumer" "$source/consumer.cpp" \
    $(pkg-config --cflags --libs kesu-cameralog) -Wl,-rpath,"$libdir" ||
    fail "building with pkg-config"
  check_run pkg-config-consumer "$work/pc-consumer"
else
  echo "skipped: pkg-config is not installed"
fi

# 3. The installed programs find their libraries through their RPATH.
"$prefix/bin/camlogcat" --version | grep -q '^camlogcat ' || fail "camlogcat --version"
"$prefix/bin/setprop" kesu.install.test yes || fail "setprop"
[ "$("$prefix/bin/getprop" kesu.install.test)" = yes ] || fail "getprop"
"$prefix/bin/cameralogd" --help >/dev/null 2>&1 || true
ldd "$prefix/bin/cameralogd" | grep -q 'not found' && fail "cameralogd: $(ldd "$prefix/bin/cameralogd")"
for lib in "$prefix"/lib/*.so; do
  ldd "$lib" | grep -q 'not found' && fail "$lib: $(ldd "$lib" | grep 'not found')"
done
[ -f "$prefix/share/kesu-cameralog/lnav/kesu_camera_log.json" ] || fail "lnav format"
echo "ok: installed programs and libraries"
