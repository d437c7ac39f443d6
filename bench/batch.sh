#!/usr/bin/env bash
# A batch of ten 32 MiB files from the reference server on loopback, five at
# a time: dlmtool fetch against aria2c -j5 and against five parallel curl
# processes. Prints wall-time ratios (best of RUNS each) and dlmtool's peak
# resident memory. Goal: at most 1.1 x the faster peer, at most 32 MiB.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"
FILES=10
SIZE=$((32 * 1024 * 1024))

mkdir -p "$work/served"
for i in $(seq 1 $FILES); do
  head -c $SIZE /dev/urandom >"$work/served/file$i.bin"
done

start_server

urls=()
digests=()
for i in $(seq 1 $FILES); do
  urls+=("${base}files/file$i.bin")
  digests+=(--md5 "$(md5sum "$work/served/file$i.bin" | cut -c1-32)")
done
printf '%s\n' "${urls[@]}" >"$work/urls.txt"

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
printf 'dlmtool fetch peak RSS:          %.1f MiB (goal <= 32)\n' "$(echo "$rss_dlm / 1024" | bc -l)"
