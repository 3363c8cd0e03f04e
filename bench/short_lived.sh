#!/usr/bin/env bash
# bench/short_lived.sh [PROCESSES [LINES [LIMIT]]]: what short-lived camera processes cost cameralogd
# below its folder limit and at it. For each of the two limits it starts a cameralogd of its
# own in a fresh device folder, runs PROCESSES bench_road processes (one thread, LINES lines
# each, 8 at a time) and prints the daemon's CPU per process and its anonymous memory
# (RssAnon: heap, arenas, stacks) after the first tenth of the processes and at the end.
# Defaults: 3000 processes of 20 lines (about 2 KiB each), and a limit "at" of 2 MiB, which
# about 1000 such processes fill: from then on every process's text makes room by removing
# the oldest finished process's piece. Needs build/bin/cameralogd and bench_road ($KESU_BUILD_DIR or build/).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin=${KESU_BUILD_DIR:-$root/build}/bin
processes=${1:-3000}
lines=${2:-20}
limit=${3:-$((2 << 20))}
for tool in cameralogd bench_road; do
  [[ -x $bin/$tool ]] || { echo "short_lived.sh: $bin/$tool is missing; build first" >&2; exit 1; }
done

ticks=$(getconf CLK_TCK)
cpuMs() { awk -v t="$ticks" '{ sub(/.*\) /, ""); split($0, f, " "); print (f[12] + f[13]) * 1000 / t }' "/proc/$1/stat"; }
anonKiB() { awk '/^RssAnon:/ { print $2 }' "/proc/$1/status"; }

# Runs `count` processes, 8 at a time.
runBatch() {
  seq "$1" | xargs -P 8 -I{} "$bin/bench_road" liblog 1 "$lines" >/dev/null
}

measure() {
  local label=$1 maxBytes=$2
  local dir
  dir=$(mktemp -d /tmp/kesu-short-XXXXXX)
  mkdir "$dir/device"
  export KESU_DEVICE_DIR=$dir/device KESU_MAIN_LOG=$dir/main.log
  "$bin/cameralogd" --max-bytes "$maxBytes" 2>"$dir/cameralogd.err" &
  local daemon=$!
  until grep -q 'cameralogd: ready' "$dir/cameralogd.err" 2>/dev/null; do
    kill -0 "$daemon" 2>/dev/null || { cat "$dir/cameralogd.err" >&2; exit 1; }
    sleep 0.05
  done
  local first=$((processes / 10))
  runBatch "$first"
  local cpu0 anon0
  cpu0=$(cpuMs "$daemon")
  anon0=$(anonKiB "$daemon")
  runBatch "$((processes - first))"
  sleep 0.5
  local cpu1 anon1
  cpu1=$(cpuMs "$daemon")
  anon1=$(anonKiB "$daemon")
  kill -TERM "$daemon"
  wait "$daemon" || true
  awk -v l="$label" -v n="$((processes - first))" -v c0="$cpu0" -v c1="$cpu1" -v a0="$anon0" \
      -v a1="$anon1" 'BEGIN { printf "%-16s %.2f ms CPU per process; RssAnon %d KiB after the first tenth, %d KiB at the end (%+.1f bytes per process)\n", l, (c1 - c0) / n, a0, a1, (a1 - a0) * 1024 / n }'
  { grep -c 'folder limit' "$dir/cameralogd.err" || true; } | awk '{ print "                 " $1 " removal report line(s)" }'
  rm -rf "$dir"
}

echo "short_lived.sh: $processes processes of $lines lines, 8 at a time"
measure "below the limit" 1099511627776
measure "at the limit" "$limit"
