#!/usr/bin/env bash
# Reads CTest's output (ctest --output-on-failure) on standard input and writes one short
# line per test. A test that did not pass gets a line that names the file holding its
# output, LOGS/<test>.log; after the run each such output is shown (its last 60 lines),
# then CTest's closing summary (`100% tests passed, 0 tests failed out of N`, which CI
# reads), so that the failures and the summary come last.
#
#   ctest ... --output-on-failure | scripts/test_lines.sh LOGS
#
# Lines are cut to COLUMNS, or to the terminal's width, or to 100 columns; a failure's
# output, the names of the files that hold it and CTest's own messages (its errors) are
# shown as they stand. Test names lose GoogleTest's parameter comment
# ("  # GetParam() = ..."). LOGS is emptied first.
set -euo pipefail

if [ $# -ne 1 ] || [[ $1 == -* ]]; then
  echo "usage: ctest ... --output-on-failure | scripts/test_lines.sh LOGS" >&2
  exit 2
fi
logs=$1
rm -rf "$logs"
mkdir -p "$logs"

width=${COLUMNS:-}
if ! [[ $width =~ ^[0-9]+$ ]] && [ -t 1 ]; then
  width=$(stty size </dev/tty 2>/dev/null | cut -d' ' -f2 || true)
fi
[[ $width =~ ^[0-9]+$ ]] && [ "$width" -ge 40 ] || width=100
shown_lines=60

# fit TEXT: TEXT, cut to the width.
fit() {
  local text=$1
  if [ ${#text} -gt "$width" ]; then text="${text:0:width-3}..."; fi
  printf '%s\n' "$text"
}

plain_name() {
  local name=${1%%  # GetParam()*}
  printf '%s' "${name% }"
}

failed_names=()
failed_logs=()
failed_states=()
summary=()
log=
count_width=0
result='^ *([0-9]+)/([0-9]+) +Test +#[0-9]+: (.*[^ ]) +([0-9.]+) sec$'
while IFS= read -r line || [ -n "$line" ]; do
  if [ ${#summary[@]} -gt 0 ] || [[ $line =~ ^[0-9]+%\ tests\ passed ]]; then
    # The summary: its FAILED list names tests too.
    if [[ $line =~ ^([[:space:]]*)([0-9]+ - )(.*)( \([^()]*\))$ ]]; then
      # "<tab>N - NAME (Failed)": the name is cut, never what happened to it.
      name=$(plain_name "${BASH_REMATCH[3]}")
      room=$((width - 8 - ${#BASH_REMATCH[2]} - ${#BASH_REMATCH[4]}))
      if [ ${#name} -gt "$room" ] && [ "$room" -gt 3 ]; then name="${name:0:room-3}..."; fi
      line="${BASH_REMATCH[1]}${BASH_REMATCH[2]}$name${BASH_REMATCH[4]}"
    fi
    summary+=("$line")
    continue
  fi
  if [[ $line =~ $result ]]; then
    total=${BASH_REMATCH[2]}
    count="${BASH_REMATCH[1]}/$total"
    head=${BASH_REMATCH[3]}
    seconds=${BASH_REMATCH[4]}
    [ "$count_width" -eq 0 ] && count_width=$((2 * ${#total} + 1))
    if [[ $head =~ ^(.*)\ \.+\ *(\*\*\*)?([A-Z].*)$ ]]; then
      name=$(plain_name "${BASH_REMATCH[1]}")
      state=${BASH_REMATCH[3]}
    else
      name=$(plain_name "$head")
      state=unknown
    fi
    log=
    case $state in
      Passed) word=ok ;;
      Skipped* | *Disabled*) word=skipped ;;
      Timeout) word=TIMEOUT ;;
      *) word=FAILED ;;
    esac
    fit "$(printf '%*s %-7s %7s s  %s' "$count_width" "$count" "$word" "$seconds" "$name")"
    if [ "$word" != ok ] && [ "$word" != skipped ]; then
      file=${name//[^A-Za-z0-9._-]/_}
      log=$logs/${file:0:150}.log
      printf '%s: %s after %s s\n' "$name" "$state" "$seconds" >"$log"
      failed_names+=("$name")
      failed_logs+=("$log")
      failed_states+=("$state")
      printf '%*s output in %s\n' "$((count_width + 1))" "" "$log"
    fi
    continue
  fi
  # A test's start ends the output of the failure before it.
  if [[ $line =~ ^\ +Start\ +[0-9]+: ]]; then
    log=
    continue
  fi
  [[ $line == "Internal ctest changing into directory"* ]] && continue
  if [ -n "$log" ]; then
    printf '%s\n' "$line" >>"$log"
  elif [ -n "$line" ]; then
    # Anything else CTest says (its errors) stands as it is.
    printf '%s\n' "$line"
  fi
done

for i in "${!failed_names[@]}"; do
  log=${failed_logs[$i]}
  lines=$(wc -l <"$log")
  echo
  fit "== ${failed_names[$i]}: ${failed_states[$i]}"
  echo "   output in $log"
  if [ "$lines" -gt $((shown_lines + 1)) ]; then
    echo "   ... its last $shown_lines of $((lines - 1)) lines:"
  fi
  tail -n +2 "$log" | tail -n "$shown_lines"
done
if [ ${#summary[@]} -gt 0 ]; then
  echo
  for line in "${summary[@]}"; do printf '%s\n' "$line"; done
fi
