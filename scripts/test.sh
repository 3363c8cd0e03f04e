#!/usr/bin/env bash
# Builds the project and runs its tests, one build folder per stage (usage below).
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'USAGE'
Usage: scripts/test.sh [STAGE...] [--quick] [--jobs N]

Builds the project and runs its tests, one build folder per stage. What a stage lacks
is installed first through scripts/setup.sh (apt-get, as root or through sudo).

Stages (default: --gcc --asan --tsan --clang, what CI runs first):
  --gcc       the normal build, every test (build/)
  --asan      AddressSanitizer with UBSan and LeakSanitizer, every test (build-asan/)
  --tsan      ThreadSanitizer, every test (build-tsan/)
  --clang     clang, every test (build-clang/)
  --libcxx    clang with libc++, as the device builds: the product's exported symbols,
              then every test not labelled slow (build-libcxx/)
  --aarch64   cross-built for AArch64, every test under qemu-user (build-aarch64/)

Options:
  --quick     skip the tests labelled slow (they wait on the library's real 3 s and
              60 s deadlines); with no stage named, the normal build only
  --jobs N    build with N jobs and run at most N busy tests at once; KESU_JOBS=N does
              the same (default: every core for the build, at least 4 busy tests)
  -h, --help  this text

Output: one short line per test. A build's output is in DIR/build.log (its errors are
shown when it fails); each failed test's output is in DIR/test-output/<test>.log, named
on its line and shown again after the run, before CTest's summary; all of CTest's output
is in DIR/test-output.log.

Exit status: 0 when every stage passed, 1 when a build or a test failed, 2 on a bad
option. The tests labelled slow only sleep on real deadlines: they run beside the others
and take no CPU slot.
USAGE
}

quick=0
stages=()
jobs=${KESU_JOBS:-}
while [ $# -gt 0 ]; do
  case $1 in
    --quick) quick=1 ;;
    --gcc | --asan | --tsan | --clang | --libcxx | --aarch64) stages+=("${1#--}") ;;
    --jobs)
      [ $# -ge 2 ] || { echo "test.sh: --jobs needs a number (see --help)" >&2; exit 2; }
      jobs=$2
      shift ;;
    --jobs=*) jobs=${1#--jobs=} ;;
    -h | --help) usage; exit 0 ;;
    *) echo "test.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
if [ ${#stages[@]} -eq 0 ]; then
  if [ "$quick" -eq 1 ]; then stages=(gcc); else stages=(gcc asan tsan clang); fi
fi
if [ -n "$jobs" ] && ! [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
  echo "test.sh: jobs must be a positive number, not '$jobs'" >&2
  exit 2
fi

cores=$(nproc)
build_jobs=${jobs:-$cores}
cpu_slots=${jobs:-$((cores < 4 ? 4 : cores))}
# Room beside the busy tests for the ones that only wait.
test_jobs=$((cpu_slots + 16))

groups=(build)
for s in "${stages[@]}"; do
  case $s in
    gcc) groups+=(bench) ;;
    clang) groups+=(bench clang) ;;
    libcxx) groups+=(libcxx) ;;
    aarch64) groups+=(aarch64) ;;
  esac
done
scripts/setup.sh "${groups[@]}"

declare -a summary=()

# build_tree DIR [CMAKE ARGS...]: configures and builds DIR.
build_tree() {
  local dir=$1; shift
  # The "cpu" resource that every busy test takes one slot of (tests/CMakeLists.txt). The
  # build records the resources file for ctest, so a plain ctest in the build folder
  # schedules the same way.
  mkdir -p "$dir"
  printf '{"version": {"major": 1, "minor": 0}, "local": [{"cpu": [{"id": "0", "slots": %d}]}]}\n' \
    "$cpu_slots" >"$PWD/$dir/kesu-resources.json"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCTEST_RESOURCE_SPEC_FILE="$PWD/$dir/kesu-resources.json" "$@" >/dev/null
  echo "== building $dir (output in $dir/build.log)"
  if ! cmake --build "$dir" -j "$build_jobs" >"$dir/build.log" 2>&1; then
    grep -E -A3 ': (fatal )?error:|undefined reference|CMake Error|Error [0-9]+' \
      "$dir/build.log" | head -n 80 >&2 || true
    echo "test.sh: the build in $dir failed; its whole output is in $dir/build.log" >&2
    return 1
  fi
}

# short_ctest DIR NAME [CTEST ARGS...]: ctest on DIR with one short line per test
# (scripts/test_lines.sh); the output of each test that fails goes to DIR/NAME/, all of
# CTest's output to DIR/NAME.log.
short_ctest() {
  local dir=$1 name=$2; shift 2
  if ! ctest --test-dir "$dir" --output-on-failure "$@" 2>&1 | tee "$dir/$name.log" |
    scripts/test_lines.sh "$dir/$name"; then
    echo "test.sh: tests failed in $dir; each one's output is in $dir/$name/, all of" \
      "CTest's in $dir/$name.log" >&2
    return 1
  fi
}

# run_tests DIR [CTEST ARGS...]: runs the tests of DIR (without the slow ones for --quick).
run_tests() {
  local dir=$1; shift
  local ctest_args=(-j "$test_jobs" --timeout 300)
  [ "$quick" -eq 1 ] && ctest_args+=(-LE slow)
  short_ctest "$dir" test-output "${ctest_args[@]}" "$@"
}

# run_suite DIR [CMAKE ARGS...]: configures, builds and runs every test of DIR.
run_suite() {
  build_tree "$@"
  run_tests "$1"
}

# build_googletest DIR [CMAKE ARGS...]: GoogleTest from Debian's sources (package
# googletest), built with the stage's compiler and C++ library into DIR/install, once.
build_googletest() {
  local dir=$1; shift
  [ -f "$dir/install/lib/cmake/GTest/GTestConfig.cmake" ] && return 0
  echo "== building GoogleTest in $dir (output in $dir/build.log)"
  mkdir -p "$dir"
  if ! { cmake -S /usr/src/googletest -B "$dir/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_INSTALL_PREFIX="$PWD/$dir/install" "$@" &&
    cmake --build "$dir/build" -j "$build_jobs" &&
    cmake --install "$dir/build"; } >"$dir/build.log" 2>&1; then
    cat "$dir/build.log" >&2
    echo "test.sh: could not build GoogleTest in $dir" >&2
    return 1
  fi
}

# The device's build: clang with libc++. GoogleTest from source, since Debian's is built
# against libstdc++; the benchmarks are left out for the same reason (Google Benchmark,
# spdlog). The exported symbols are checked first: under libc++ some C++ names mangle
# differently, and the version script must still export every one of them.
run_libcxx() {
  local dir=build-libcxx gtest=build-libcxx-googletest
  local libcxx=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
    -DCMAKE_CXX_FLAGS=-stdlib=libc++)
  build_googletest "$gtest" "${libcxx[@]}"
  build_tree "$dir" "${libcxx[@]}" -DKESU_BUILD_BENCH=OFF \
    -DGTest_DIR="$PWD/$gtest/install/lib/cmake/GTest"
  local failed=0
  echo "== exported symbols of the libc++ build"
  short_ctest "$dir" exports-output -R '^product_exports$' || failed=1
  # The tests labelled slow wait on the same deadlines in every build; the other stages
  # run them.
  quick=1 run_tests "$dir" -E '^product_exports$' || failed=1
  return "$failed"
}

# The cross build: GoogleTest built for the target from Debian's sources, and qemu-user
# registered for AArch64 programs so that the tests can start target child programs.
# The target's C library root, the one for every target program (see the toolchain file),
# and the set-up that GoogleTest and the project are both built with.
aarch64_root=/usr/aarch64-linux-gnu
aarch64_cmake=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake"
  -DKESU_AARCH64_ROOT="$aarch64_root")
run_aarch64() {
  local dir=build-aarch64 gtest=build-aarch64-googletest
  build_googletest "$gtest" "${aarch64_cmake[@]}"
  if ! register_qemu; then
    echo "test.sh: cannot run AArch64 programs started by the tests: qemu-user is not" \
      "registered with binfmt_misc and this user cannot register it (needs root)." >&2
    echo "test.sh: as root, scripts/test.sh --aarch64 registers it itself." >&2
    return 1
  fi
  # One C library for every target program: the test programs that ctest starts through
  # the toolchain's emulator and the programs they start in turn through binfmt_misc.
  export QEMU_LD_PREFIX=$aarch64_root
  # Tests of the kernel's page residency and fault counts skip themselves: the emulator
  # shows its own, not the target's.
  export KESU_UNDER_EMULATOR=1
  run_suite "$dir" "${aarch64_cmake[@]}" -DKESU_BUILD_BENCH=OFF \
    -DGTest_DIR="$PWD/$gtest/install/lib/cmake/GTest"
}

# Succeeds when the kernel runs AArch64 ELF programs through qemu-aarch64: an enabled
# binfmt_misc entry for them exists, or can be made here.
aarch64_magic=7f454c460201010000000000000000000200b700
register_qemu() {
  local misc=/proc/sys/fs/binfmt_misc qemu
  qemu=$(command -v qemu-aarch64) || return 1
  if [ ! -e "$misc/register" ]; then
    [ "$(id -u)" -eq 0 ] || return 1
    mount -t binfmt_misc binfmt_misc "$misc" 2>/dev/null || return 1
  fi
  [ "$(cat "$misc/status" 2>/dev/null)" = enabled ] || return 1
  local entry
  for entry in "$misc"/*; do
    [ -f "$entry" ] && grep -qx "magic $aarch64_magic" "$entry" 2>/dev/null &&
      grep -qx enabled "$entry" && return 0
  done
  [ "$(id -u)" -eq 0 ] || return 1
  echo "== registering $qemu for AArch64 programs (binfmt_misc entry kesu-aarch64)"
  printf '%s' ":kesu-aarch64:M::\\x7fELF\\x02\\x01\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x02\\x00\\xb7\\x00:\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\x00\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xfe\\xff\\xff\\xff:$qemu:" \
    >"$misc/register" 2>/dev/null
}

stage=
name_failed_stage() {
  local rc=$?
  if [ "$rc" -ne 0 ] && [ -n "$stage" ]; then echo "== stage $stage failed (status $rc)" >&2; fi
}
trap name_failed_stage EXIT
for stage in "${stages[@]}"; do
  start=$SECONDS
  echo "== stage $stage"
  case $stage in
    gcc) run_suite build ;;
    asan)
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
      UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        run_suite build-asan -DKESU_SANITIZER=address -DKESU_BUILD_BENCH=OFF ;;
    tsan)
      TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
        run_suite build-tsan -DKESU_SANITIZER=thread -DKESU_BUILD_BENCH=OFF ;;
    clang)
      run_suite build-clang -DCMAKE_C_COMPILER=clang \
        -DCMAKE_CXX_COMPILER=clang++ ;;
    libcxx) run_libcxx ;;
    aarch64) run_aarch64 ;;
  esac
  summary+=("$stage: $((SECONDS - start)) s")
done
stage=
echo "== passed: ${summary[*]}"
