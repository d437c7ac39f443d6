#!/usr/bin/env bash
# A batch of ten 32 MiB files from the reference server on loopback, five at
# a time: dlmtool fetch against aria2c -j5 and against five parallel curl
# processes. Prints wall-time ratios (best of RUNS each) and dlmtool's peak
# resident memory. Goal: at most 1.1 x the faster peer, under 64 MiB.
set -euo pipefail
: "${BUILD:?}" "${ROOT:?}"
RUNS="${RUNS:-3}"
FILES=10
SIZE=$((32 * 1024 * 1024))

work="$(mktemp -d)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/served"
for i in $(seq 1 $FILES); do
  head -c $SIZE /dev/urandom >"$work/served/file$i.bin"
done

"$ROOT/tools/demo-server/dlm-demo-server" --port 0 --quiet --files "$work/served" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
deadline=$((SECONDS + 60))
until grep -q '^base=' "$work/server.out" 2>/dev/null; do
  if ! kill -0 "$server_pid" 2>/dev/null || [ $SECONDS -ge $deadline ]; then
    echo "reference server did not start:"; cat "$work/server.err"; exit 1
  fi
  sleep 0.1
done
base="$(sed -n 's/^base=//p' "$work/server.out" | head -1)"

urls=()
digests=()
for i in $(seq 1 $FILES); do
  urls+=("${base}files/file$i.bin")
  digests+=(--md5 "$(md5sum "$work/served/file$i.bin" | cut -c1-32)")
done
printf '%s\n' "${urls[@]}" >"$work/urls.txt"

# Runs "$@" in a fresh output folder $out; prints the wall time in seconds and
# leaves the peak resident set (KiB) of the process tree's largest member in
# $work/rss.
timed() {
  rm -rf "$out"; mkdir -p "$out"
  local start end
  start=$(date +%s.%N)
  /usr/bin/time -f '%M' -o "$work/rss" "$@" >/dev/null 2>"$work/run.err" || {
    echo "failed: $*" >&2; cat "$work/run.err" >&2; return 1; }
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

best() {  # name, command...
  local name="$1"; shift
  local min="" t rss_best=0
  for _ in $(seq 1 "$RUNS"); do
    t=$(timed "$@")
    if [ -z "$min" ] || [ "$(echo "$t < $min" | bc -l)" = 1 ]; then min=$t; fi
    rss=$(cat "$work/rss")
    [ "$rss" -gt "$rss_best" ] && rss_best=$rss
  done
  printf '%-28s best %.3f s  peak RSS %d KiB\n' "$name" "$min" "$rss_best" >&2
  echo "$min $rss_best"
}

out="$work/out"
read -r t_dlm rss_dlm < <(best "dlmtool fetch" "$BUILD/dlmtool" fetch --dir "$out" "${digests[@]}" "${urls[@]}")
for f in $(seq 1 $FILES); do
  cmp -s "$out/file$f.bin" "$work/served/file$f.bin" || { echo "dlmtool fetch: file$f.bin differs"; exit 1; }
done
read -r t_aria _ < <(best "aria2c -j5" aria2c -q -j5 -x1 -s1 --file-allocation=none \
  --allow-overwrite=true -d "$out" -i "$work/urls.txt")
read -r t_curl _ < <(best "5 parallel curl" sh -c \
  "cd '$out' && xargs -P5 -n1 curl -sf -O <'$work/urls.txt'")

faster=$t_aria
[ "$(echo "$t_curl < $faster" | bc -l)" = 1 ] && faster=$t_curl
printf 'dlmtool fetch / aria2c -j5:      %.2f\n' "$(echo "$t_dlm / $t_aria" | bc -l)"
printf 'dlmtool fetch / 5 parallel curl: %.2f\n' "$(echo "$t_dlm / $t_curl" | bc -l)"
printf 'dlmtool fetch / faster peer:     %.2f (goal <= 1.10)\n' "$(echo "$t_dlm / $faster" | bc -l)"
printf 'dlmtool fetch peak RSS:          %.1f MiB (goal < 64)\n' "$(echo "$rss_dlm / 1024" | bc -l)"
