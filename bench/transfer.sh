#!/usr/bin/env bash
# One file through the transfer layer (dlmtool transfer) on loopback from the
# reference server's files/ mirror, against the usual tools:
#   - 256 MiB plain file against `curl -o`;
#   - 64 MiB encrypted file against curl piped through `openssl enc -d
#     -des-ede3-cbc -nopad`, one openssl per 512 KiB segment (each segment
#     starts from the IV).
# Prints wall-time ratios (best of RUNS) and the transfer's peak resident
# memory. Goal: at most 1.1 x the peer, under 64 MiB.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"
PLAIN_SIZE=$((256 * 1024 * 1024))
SECRET_SIZE=$((64 * 1024 * 1024))
SEGMENT=524288

settings="$BUILD/generated/BuildSettings.h"
[ -f "$settings" ] || settings="$(find "$BUILD" -name BuildSettings.h | head -1)"
setting() { sed -n "s/.*$1\[\] = \"\(.*\)\";/\1/p" "$settings"; }
key_hex="$(setting CodecPassword | base64 -d | xxd -p -c 256)"
iv_hex="$(setting CodecIv | base64 -d | xxd -p -c 256)"

mkdir -p "$work/served"
head -c $PLAIN_SIZE /dev/urandom >"$work/served/plain.bin"
head -c $SECRET_SIZE /dev/urandom >"$work/secret.bin"
# The served format: independent CBC segments of 512 KiB, each from the IV.
split -b $SEGMENT --filter="openssl enc -e -des-ede3-cbc -nopad -K $key_hex -iv $iv_hex" \
  "$work/secret.bin" >"$work/served/secret.bin"

start_server


plain_md5="$(md5sum "$work/served/plain.bin" | cut -c1-32)"
secret_md5="$(md5sum "$work/served/secret.bin" | cut -c1-32)"

read -r t_ours_plain rss_plain < <(best "dlmtool transfer (256 MiB plain)" \
  "$BUILD/dlmtool" transfer --dir "$out" --md5 "$plain_md5" "${base}files/plain.bin")
cmp -s "$out/plain.bin" "$work/served/plain.bin" || { echo "plain.bin differs"; exit 1; }
read -r t_curl_plain _ < <(best "curl -o (256 MiB plain)" \
  curl -sf -o "$out/plain.bin" "${base}files/plain.bin")

read -r t_ours_secret rss_secret < <(best "dlmtool transfer (64 MiB encrypted)" \
  "$BUILD/dlmtool" transfer --dir "$out" --decrypt --md5 "$secret_md5" "${base}files/secret.bin")
cmp -s "$out/secret.bin" "$work/secret.bin" || { echo "decrypted secret.bin differs"; exit 1; }
read -r t_peer_secret _ < <(best "curl | openssl (64 MiB encrypted)" sh -c \
  "curl -sf '${base}files/secret.bin' | split -b $SEGMENT --filter='openssl enc -d -des-ede3-cbc -nopad -K $key_hex -iv $iv_hex' >'$out/secret.bin'")

rss_max=$rss_plain
[ "$rss_secret" -gt "$rss_max" ] && rss_max=$rss_secret
printf 'transfer / curl -o (plain):           %.2f (goal <= 1.10)\n' "$(echo "$t_ours_plain / $t_curl_plain" | bc -l)"
printf 'transfer / curl | openssl (encrypted): %.2f (goal <= 1.10)\n' "$(echo "$t_ours_secret / $t_peer_secret" | bc -l)"
printf 'transfer peak RSS:                     %.1f MiB (goal < 64)\n' "$(echo "$rss_max / 1024" | bc -l)"
