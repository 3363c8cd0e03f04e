#!/usr/bin/env bash
# camlogcat against `LC_ALL=C sort -m -s -k1,2` on the same camera log files: both merge
# them into one time order, written to /dev/null. Checks first that both give the same
# bytes, then times each (best of RUNS, page cache warm).
#
# usage: bench/camlogcat_compare.sh [TOTAL_MIB [FILES [RUNS]]]
#   TOTAL_MIB  size of all files together (default 256; the goal is stated for 8192)
#   FILES      number of files (default 8)
#   RUNS       timed runs of each (default 3)
# Environment: CAMLOGCAT (default build/bin/camlogcat), CXX (default c++), TMPDIR.
set -euo pipefail
cd "$(dirname "$0")/.."
total_mib=${1:-256}
files=${2:-8}
runs=${3:-3}
camlogcat=${CAMLOGCAT:-build/bin/camlogcat}
[ -x "$camlogcat" ] || { echo "no $camlogcat: build first (cmake --build build)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/camlogcat-compare.XXXXXX")
trap 'rm -rf "$work"' EXIT
"${CXX:-c++}" -O2 -std=c++17 -Iplatform/host_device/include -o "$work/generate_logs" \
  bench/camlogcat_compare/generate_logs.cpp platform/host_device/src/camera_log_files.cpp \
  platform/host_device/src/device_dir.cpp
mkdir "$work/logs"
per_file=$((total_mib * 1024 * 1024 / files))
echo "generating $files files of $per_file bytes in $work/logs"
"$work/generate_logs" "$work/logs" "$files" "$per_file"
# sort takes the files in camlogcat's order (by pid), so that equal times agree too.
mapfile -t list < <(ls "$work/logs"/cameralog-*.log | sort -t- -k2,2n)

echo "checking that both give the same output"
a=$(LC_ALL=C sort -m -s -k1,2 "${list[@]}" | md5sum)
b=$("$camlogcat" --dir "$work/logs" --no-main-log | md5sum)
[ "$a" = "$b" ] || { echo "outputs differ: sort $a, camlogcat $b" >&2; exit 1; }

best() {  # runs a command RUNS times; prints the best wall time in seconds
  local best_time=""
  for _ in $(seq "$runs"); do
    local start end t
    start=$(date +%s.%N)
    "$@" >/dev/null
    end=$(date +%s.%N)
    t=$(echo "$end - $start" | bc)
    if [ -z "$best_time" ] || [ "$(echo "$t < $best_time" | bc)" = 1 ]; then best_time=$t; fi
  done
  echo "$best_time"
}
sort_time=$(best env LC_ALL=C sort -m -s -k1,2 "${list[@]}")
cat_time=$(best "$camlogcat" --dir "$work/logs" --no-main-log)
bytes=$(cat "${list[@]}" | wc -c)
lines=$(cat "${list[@]}" | wc -l)
printf '%-28s %10s %12s\n' "" "seconds" "MiB/s"
printf '%-28s %10.3f %12.0f\n' "LC_ALL=C sort -m -s -k1,2" "$sort_time" \
  "$(echo "$bytes / 1048576 / $sort_time" | bc -l)"
printf '%-28s %10.3f %12.0f\n' "camlogcat" "$cat_time" \
  "$(echo "$bytes / 1048576 / $cat_time" | bc -l)"
printf '%d files, %d bytes, %d lines; camlogcat is %.2fx as fast as sort -m\n' "$files" "$bytes" \
  "$lines" "$(echo "$sort_time / $cat_time" | bc -l)"
