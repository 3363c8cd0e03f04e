#!/usr/bin/env bash
# Builds the project and runs every test: the normal build, then the whole suite again
# under AddressSanitizer with UndefinedBehaviorSanitizer (and LeakSanitizer) and under
# ThreadSanitizer.
#
#   scripts/test.sh           everything (what CI runs)
#   scripts/test.sh --quick   the normal build only, without the tests labelled slow
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

quick=0
[ "${1:-}" = "--quick" ] && quick=1
jobs=$(nproc)
# The slow tests mostly wait on the lock's real 3 s and 60 s deadlines; run many at once.
test_jobs=$(( jobs < 8 ? 16 : jobs * 2 ))

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  local ctest_args=(--test-dir "$dir" -j "$test_jobs" --output-on-failure --timeout 300)
  [ "$quick" -eq 1 ] && ctest_args+=(-LE slow)
  ctest "${ctest_args[@]}"
}

run_suite build
[ "$quick" -eq 1 ] && exit 0
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DKESU_SANITIZER=address -DKESU_BUILD_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_suite build-tsan -DKESU_SANITIZER=thread -DKESU_BUILD_BENCH=OFF
