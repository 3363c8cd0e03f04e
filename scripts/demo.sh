#!/usr/bin/env bash
# The camera log at work: builds what the demo needs, starts the host camera log service
# cameralogd in a device directory of its own, runs the demo camera process against it,
# stops the service and shows what each log got. The logs stay for camlogcat (usage below).
set -euo pipefail

usage() {
  cat <<'USAGE'
Usage: scripts/demo.sh [DIR]

Builds cameralogd, camlogcat and the demo camera process (in build-demo/), runs the demo
camera process against cameralogd and shows the camera log, the main log and both merged.

DIR is the device directory of the run (KESU_DEVICE_DIR): a new or empty folder. By
default a new folder under ${TMPDIR:-/tmp}. It keeps the logs after the run:
  DIR/cameralog/     the camera log files that cameralogd saved
  DIR/main.log       the main log of the demo camera process
  DIR/cameralogd.err cameralogd's own log
At the end the demo prints the camlogcat command that reads them merged.

Installs what is missing (a compiler, CMake, make) through scripts/setup.sh.
USAGE
}

device=
case ${1:-} in
  -h | --help) usage; exit 0 ;;
  -*) echo "demo.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  *) device=${1:-} ;;
esac
if [ $# -gt 1 ]; then
  echo "demo.sh: one folder at most (see --help)" >&2
  exit 2
fi

if [ -z "$device" ]; then
  device=$(mktemp -d "${TMPDIR:-/tmp}/kesu-demo-XXXXXX")
elif [ -e "$device" ] && [ -n "$(ls -A "$device" 2>/dev/null || echo unreadable)" ]; then
  # A folder of an earlier run would mix its logs into this one's.
  echo "demo.sh: $device is not an empty folder; name a new one" >&2
  exit 2
elif [ ! -e "$device" ]; then
  mkdir -p -- "$(dirname -- "$device")"
  mkdir -m 0700 -- "$device"
fi
device=$(cd "$device" && pwd)

caller=$PWD
cd "$(dirname "$0")/.."
root=$PWD
scripts/setup.sh demo

# A build folder of its own: without the tests and benchmarks (and what they need), and
# without changing how build/ is configured.
build="build-demo"
echo "== building (output in $build/demo-build.log)"
mkdir -p "$build"
if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESU_BUILD_TESTS=OFF \
  -DKESU_BUILD_BENCH=OFF &&
  cmake --build "$build" -j "${KESU_JOBS:-$(nproc)}" \
    --target cameralogd camlogcat demo_camera_process; } >"$build/demo-build.log" 2>&1; then
  cat "$build/demo-build.log" >&2
  exit 1
fi

daemon_pid=
stop_daemon() {
  if [ -n "$daemon_pid" ] && kill -0 "$daemon_pid" 2>/dev/null; then
    kill -TERM "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
  fi
}
trap stop_daemon EXIT

export KESU_DEVICE_DIR=$device
export KESU_MAIN_LOG=$device/main.log
: >"$KESU_MAIN_LOG"

echo "== starting cameralogd in $device"
"$build/bin/cameralogd" 2>"$device/cameralogd.err" &
daemon_pid=$!
for _ in $(seq 100); do
  grep -q '^cameralogd: ready$' "$device/cameralogd.err" && break
  kill -0 "$daemon_pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q '^cameralogd: ready$' "$device/cameralogd.err"; then
  echo "cameralogd did not start:" >&2
  cat "$device/cameralogd.err" >&2
  exit 1
fi

echo "== running the demo camera process"
"$build/bin/demo_camera_process"

echo "== stopping cameralogd"
kill -TERM "$daemon_pid"
status=0
wait "$daemon_pid" || status=$?
daemon_pid=
if [ "$status" -ne 0 ]; then
  echo "cameralogd exited with status $status" >&2
fi

echo
echo "== cameralogd's own log"
cat "$device/cameralogd.err"
shopt -s nullglob
files=("$device"/cameralog/cameralog-*.log)
if [ ${#files[@]} -eq 0 ]; then
  echo
  echo "== no camera log was collected"
fi
for f in "${files[@]}"; do
  echo
  echo "== camera log: cameralog/$(basename "$f")"
  cat "$f"
done
echo
echo "== main log"
cat "$KESU_MAIN_LOG"

# The command as the caller can type it where they are.
camlogcat=$build/bin/camlogcat
[ "$caller" = "$root" ] || camlogcat=$(printf '%q' "$root/$camlogcat")
read_cmd="$camlogcat --dir $(printf '%q' "$device/cameralog")"
read_cmd+=" --main-log $(printf '%q' "$KESU_MAIN_LOG")"
echo
echo "== both read as one log (a mirrored error shows once): $read_cmd"
"$build/bin/camlogcat" --color=never --dir "$device/cameralog" --main-log "$KESU_MAIN_LOG" ||
  status=$?
echo
echo "== the logs are kept in $device; read them again, merged, with"
echo "   $read_cmd"
exit "$status"
