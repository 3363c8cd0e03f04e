#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/, clang with AddressSanitizer and UBSan) and runs
# each for SECONDS (default 60), starting from its seed corpus in fuzz/corpus/<target>/.
# Fails on any finding (crash, failed check, leak, time-out, memory limit) and names the
# input that shows it (build-fuzz/findings/). New inputs found on the way are kept in
# build-fuzz/corpus/, outside the repository.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#   TARGET: a target that fuzz/CMakeLists.txt defines with kesu_add_fuzzer (default: all)
#   --jobs N (or KESU_JOBS=N)  build with N jobs and run N targets at once (default: cores)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=60
jobs=${KESU_JOBS:-}
targets=()
while [ $# -gt 0 ]; do
  case $1 in
    --jobs) jobs=${2:-}; shift ;;
    --jobs=*) jobs=${1#--jobs=} ;;
    -h | --help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; exit 0 ;;
    -*) echo "fuzz.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
    [0-9]*) seconds=$1 ;;
    *) targets+=("$1") ;;
  esac
  shift
done
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]] || { [ -n "$jobs" ] && ! [[ $jobs =~ ^[1-9][0-9]*$ ]]; }; then
  echo "fuzz.sh: SECONDS and --jobs take positive numbers" >&2
  exit 2
fi
jobs=${jobs:-$(nproc)}
# The targets are the ones fuzz/CMakeLists.txt defines with kesu_add_fuzzer.
mapfile -t known < <(sed -n 's/^kesu_add_fuzzer(\([A-Za-z0-9_]*\).*/\1/p' fuzz/CMakeLists.txt)
if [ ${#known[@]} -eq 0 ]; then
  echo "fuzz.sh: no kesu_add_fuzzer target found in fuzz/CMakeLists.txt" >&2
  exit 1
fi
for target in "${targets[@]}"; do
  if ! printf '%s\n' "${known[@]}" | grep -qx -- "$target"; then
    echo "fuzz.sh: no fuzz target $target (fuzz/CMakeLists.txt defines: ${known[*]})" >&2
    exit 2
  fi
done
[ ${#targets[@]} -eq 0 ] && targets=("${known[@]}")

scripts/setup.sh build clang
dir=build-fuzz
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DKESU_FUZZ=ON -DKESU_BUILD_TESTS=OFF -DKESU_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$jobs" --target "${targets[@]}"

mkdir -p "$dir/findings" "$dir/logs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# run TARGET: fuzzes it for $seconds; its output goes to $dir/logs/TARGET.log.
run() {
  local target=$1
  mkdir -p "$dir/corpus/$target"
  "$dir/bin/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
    -print_final_stats=1 -artifact_prefix="$dir/findings/$target-" \
    "$dir/corpus/$target" "fuzz/corpus/$target" >"$dir/logs/$target.log" 2>&1
}

failed=()
pids=()
names=()
wait_one() {
  local i=$1
  if wait "${pids[$i]}"; then
    echo "== ${names[$i]}: no finding ($(grep -o 'stat::number_of_executed_units: [0-9]*' \
      "$dir/logs/${names[$i]}.log" | grep -o '[0-9]*$') runs)"
  else
    echo "== ${names[$i]}: FINDING (log: $dir/logs/${names[$i]}.log)" >&2
    tail -n 40 "$dir/logs/${names[$i]}.log" >&2
    failed+=("${names[$i]}")
  fi
}
next=0
for target in "${targets[@]}"; do
  echo "== fuzzing $target for $seconds s"
  run "$target" &
  pids+=($!)
  names+=("$target")
  if [ $((${#pids[@]} - next)) -ge "$jobs" ]; then
    wait_one "$next"
    next=$((next + 1))
  fi
done
while [ "$next" -lt ${#pids[@]} ]; do
  wait_one "$next"
  next=$((next + 1))
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz.sh: findings in ${failed[*]}; inputs in $dir/findings/" >&2
  exit 1
fi
echo "== fuzzing passed: ${#targets[@]} targets, $seconds s each"
