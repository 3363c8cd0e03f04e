#!/usr/bin/env bash
# The camera log at work: builds the project, starts the host camera log service
# cameralogd in a temporary device directory, runs the demo camera process against it,
# stops the service, and shows the camera log it collected and the main log.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

echo "== building (output in build/demo-build.log)"
mkdir -p build
if ! { cmake -S . -B build && cmake --build build -j "$(nproc)"; } >build/demo-build.log 2>&1; then
  cat build/demo-build.log >&2
  exit 1
fi

device=$(mktemp -d "${TMPDIR:-/tmp}/kesu-demo-XXXXXX")
daemon_pid=
cleanup() {
  if [ -n "$daemon_pid" ] && kill -0 "$daemon_pid" 2>/dev/null; then
    kill -TERM "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
  fi
  rm -rf "$device"
}
trap cleanup EXIT

export KESU_DEVICE_DIR=$device
export KESU_MAIN_LOG=$device/main.log
: >"$KESU_MAIN_LOG"

echo "== starting cameralogd in $device"
build/bin/cameralogd 2>"$device/cameralogd.err" &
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
build/bin/demo_camera_process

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
echo
echo "== both read as one log: build/bin/camlogcat (a mirrored error shows once)"
build/bin/camlogcat --color=never || status=$?
exit "$status"
