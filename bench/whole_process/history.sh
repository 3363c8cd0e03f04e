#!/usr/bin/env bash
# bench/compare --history BUILD [bench_history options]: builds bench_history and camlogcat in
# BUILD and prints the history the folder limit keeps with compressed pieces, as Markdown.
set -euo pipefail
build=$1
shift
if ! cmake --build "$build" -j5 --target bench_history camlogcat >/dev/null; then
  echo "bench/compare --history: build failed (libzstd-dev installed? see scripts/setup.sh)" >&2
  exit 1
fi
exec "$build/bin/bench_history" --bin "$build/bin" "$@" 2>/dev/null
