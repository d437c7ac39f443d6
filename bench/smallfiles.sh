#!/usr/bin/env bash
# Fifty files of 20 kB from one server (the reference server's files/ mirror
# on loopback): dlmtool fetch against aria2c -j5 and curl's parallel mode,
# and how many connections each opened (the server's request log names the
# connection of every request). Prints wall-time ratios (best of RUNS).
# Goal: at most 1.5 x aria2c -j5, connections reused. Without aria2c only
# curl is compared.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"
FILES=50

mkdir -p "$work/served"
urls=()
for i in $(seq 1 $FILES); do
  head -c 20000 /dev/urandom >"$work/served/small$i.bin"
done

# The request log is wanted here.
SERVER_LOG=1 start_server
for i in $(seq 1 $FILES); do urls+=("${base}files/small$i.bin"); done
printf '%s\n' "${urls[@]}" >"$work/urls.txt"

# Connections that served the requests logged since the last call.
seen=0
connections() {
  local lines; lines=$(grep '"GET /files/small' "$work/server.err" | tail -n +$((seen + 1)))
  seen=$(grep -c '"GET /files/small' "$work/server.err")
  printf '%s\n' "$lines" | sed -n 's/.* conn=\([0-9]*\) .*/\1/p' | sort -u | wc -l
}

read -r t_dlm _ < <(best "dlmtool fetch" "$BUILD/dlmtool" fetch --dir "$out" "${urls[@]}")
echo "dlmtool fetch: $(connections) connections for $((RUNS * FILES)) files" >&2
read -r t_curl _ < <(best "curl --parallel" sh -c "cd '$out' && curl -sf --parallel --parallel-max 5 --remote-name-all \$(cat '$work/urls.txt')")
echo "curl --parallel: $(connections) connections for $((RUNS * FILES)) files" >&2
printf 'dlmtool fetch / curl --parallel: %.2f\n' "$(echo "$t_dlm / $t_curl" | bc -l)"
if command -v aria2c >/dev/null; then
  read -r t_aria _ < <(best "aria2c -j5" aria2c -q -j5 --allow-overwrite=true -d "$out" -i "$work/urls.txt")
  echo "aria2c -j5: $(connections) connections for $((RUNS * FILES)) files" >&2
  printf 'dlmtool fetch / aria2c -j5:      %.2f (goal <= 1.5)\n' "$(echo "$t_dlm / $t_aria" | bc -l)"
fi
