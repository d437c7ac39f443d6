#!/usr/bin/env bash
# Start-up of the file a customer receives (dist/downloadmanager, made by
# ./dev package) against the plain build, on a virtual display: seconds from
# the start to the program's first window on the screen, best of RUNS.
#   - first start: an empty cache, so the payload is unpacked (goal: at most 3 s);
#   - warm start: unpacked already, checked against its digest (goal: at most
#     0.3 s more than the plain build);
#   - the plain build, build/downloadmanager, with the system's libraries.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"
PACKAGE="$ROOT/dist/downloadmanager"
DLMTOOL="$ROOT/build-release/dlmtool"
[ -x "$PACKAGE" ] || "$ROOT/dev" package >/dev/null
TOKEN="$(sed -n 's/.*BuiltinOrderToken\[\] = "\(.*\)";/\1/p' "$BUILD/generated/BuildSettings.h")"
"$DLMTOOL" stamp-order --token "$TOKEN" "$PACKAGE" "$work/packaged"
start_server --order "$TOKEN"

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb_pid=$!
trap 'kill $xvfb_pid 2>/dev/null || true; cleanup' EXIT
until [ -s "$work/display" ]; do sleep 0.05; done
export DISPLAY=":$(cat "$work/display")" QT_QPA_PLATFORM=xcb LANGUAGE=en LC_ALL=C.UTF-8

# Seconds from the start of `program` to its first mapped top-level window.
first_window() {  # program
  rm -rf "$work/data"; mkdir -p "$work/data"
  local start end pid
  start=$(date +%s.%N)
  XDG_DATA_HOME="$work/data" "$1" --server "$base" >/dev/null 2>"$work/run.err" &
  pid=$!
  until xwininfo -root -children 2>/dev/null | grep -q '"Download Manager'; do
    kill -0 $pid 2>/dev/null || { echo "the program ended without a window:" >&2; cat "$work/run.err" >&2; return 1; }
    sleep 0.01
  done
  end=$(date +%s.%N)
  kill $pid 2>/dev/null || true
  wait $pid 2>/dev/null || true
  echo "$end - $start" | bc -l
}

best_of() {  # name, prepare-command, program
  local name="$1" prepare="$2" program="$3" min="" t
  for _ in $(seq 1 "$RUNS"); do
    $prepare
    t=$(first_window "$program")
    if [ -z "$min" ] || [ "$(echo "$t < $min" | bc -l)" = 1 ]; then min=$t; fi
  done
  printf '%-40s best %.3f s\n' "$name" "$min" >&2
  echo "$min"
}

export XDG_CACHE_HOME="$work/cache"
cold() { rm -rf "$XDG_CACHE_HOME"; }
warm() { :; }
cp "$BUILD/downloadmanager" "$work/plain"
plain=$(best_of "plain build" warm "$work/plain")
first=$(best_of "packaged, first start (unpacks)" cold "$work/packaged")
"$work/packaged" --version >/dev/null
again=$(best_of "packaged, warm start (checks digest)" warm "$work/packaged")
printf 'first start %.3f s (goal <= 3 s); warm start %+.3f s against the plain build (goal <= +0.3 s)\n' \
  "$first" "$(echo "$again - $plain" | bc -l)"
