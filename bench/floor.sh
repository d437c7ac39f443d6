#!/usr/bin/env bash
# A verifying download cannot beat the slower of receiving the bytes and
# hashing them. One 512 MiB plain file from the reference server on loopback:
# `dlmtool fetch --md5` against max(`curl -o`, `openssl md5`) of the same
# file. The three run in turn, RUNS rounds (at least 3), and the medians are
# compared, so a burst of load elsewhere hurts all of them alike.
# Goal: at most 1.10.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"
SIZE=$((512 * 1024 * 1024))

mkdir -p "$work/served"
head -c $SIZE /dev/urandom >"$work/served/big.bin"
digest="$(md5sum "$work/served/big.bin" | cut -c1-32)"
start_server
url="${base}files/big.bin"

fetch_times=() curl_times=() md5_times=()
for _ in $(seq 1 "$rounds"); do
  fetch_times+=("$(timed "$BUILD/dlmtool" fetch --dir "$out" --md5 "$digest" "$url")")
  cmp -s "$out/big.bin" "$work/served/big.bin" || { echo "dlmtool fetch: big.bin differs"; exit 1; }
  curl_times+=("$(timed curl -sf -o "$out/big.bin" "$url")")
  md5_times+=("$(timed openssl md5 "$work/served/big.bin")")
done
t_fetch=$(printf '%s\n' "${fetch_times[@]}" | median)
t_curl=$(printf '%s\n' "${curl_times[@]}" | median)
t_md5=$(printf '%s\n' "${md5_times[@]}" | median)
floor=$t_curl
[ "$(echo "$t_md5 > $floor" | bc -l)" = 1 ] && floor=$t_md5
printf 'median of %d: fetch --md5 %.3f s, curl -o %.3f s, openssl md5 %.3f s\n' "$rounds" "$t_fetch" "$t_curl" "$t_md5"
printf 'fetch --md5 / max(curl -o, openssl md5): %.2f (goal <= 1.10)\n' "$(echo "$t_fetch / $floor" | bc -l)"
