#!/usr/bin/env bash
# The download page under load, on loopback from the reference server:
#   - an unattended whole run of a 1 GiB product (16 files of 64 MiB) against
#     `dlmtool fetch` of the same files (goal: at most 1.15 x);
#   - the user-interface thread's CPU time during a run of 10 x 64 MiB, as a
#     share of one core over the run (goal: under 10 %);
#   - one refresh of a 200-file list (downloadlist_bench; goal: under 5 ms).
# BIG_FILES=N runs the whole-run comparison with N files of 64 MiB instead of
# 16, for a quicker look on a busy machine.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"
SIZE=$((64 * 1024 * 1024))
BIG_FILES="${BIG_FILES:-16}"
TOKEN="$(sed -n 's/.*BuiltinOrderToken\[\] = "\(.*\)";/\1/p' "$BUILD/generated/BuildSettings.h")"

# A catalog folder of `count` plain files on one mirror without load check.
make_catalog() {  # folder count
  local folder="$1" count="$2" files=""
  mkdir -p "$folder"
  for i in $(seq 1 "$count"); do
    [ -f "$work/blob$i.bin" ] || head -c $SIZE /dev/urandom >"$work/blob$i.bin"
    ln -f "$work/blob$i.bin" "$folder/part$i.bin"
    files="$files{\"source\": \"part$i.bin\"},"
  done
  echo '{"1": {}}' >"$folder/mirrors.json"
  # The program refuses a product without a reseller name.
  printf '{"orders": ["%s"], "name": "Bench Product", "reseller": {"name": "Bench Reseller"}, "files": [%s]}\n' \
    "$TOKEN" "${files%,}" >"$folder/bench.json"
}

serve_catalog() { START_SECONDS=120 start_server --catalog "$1"; }  # folder

stop_server() { kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; server_pid=""; }

# An unattended run into $out with fresh settings; prints "seconds ui-cpu-seconds".
unattended_run() {
  rm -rf "$out" "$work/home"; mkdir -p "$out" "$work/home/data" "$work/home/run"
  chmod 700 "$work/home/run"
  # A completed run removes the program: each run gets its own copy.
  cp "$BUILD/downloadmanager" "$work/home/downloadmanager"
  local start end pid ticks=0 hz
  hz=$(getconf CLK_TCK)
  start=$(date +%s.%N)
  XDG_DATA_HOME="$work/home/data" XDG_RUNTIME_DIR="$work/home/run" HOME="$work/home" \
    "$work/home/downloadmanager" --server "$base" --unattended --target "$out/" >"$work/run.out" 2>"$work/run.err" &
  pid=$!
  # The main thread's user and system ticks, read until the process ends.
  while kill -0 $pid 2>/dev/null; do
    t=$(awk '{print $14 + $15}' "/proc/$pid/task/$pid/stat" 2>/dev/null || echo "$ticks")
    ticks=${t:-$ticks}
    sleep 0.1
  done
  wait $pid || { echo "unattended run failed:" >&2; tail -n 5 "$work/run.out" "$work/run.err" >&2; return 1; }
  end=$(date +%s.%N)
  echo "$(echo "$end - $start" | bc -l) $(echo "$ticks / $hz" | bc -l)"
}

# 1 GiB product against dlmtool fetch of the same URLs.
big="$((BIG_FILES * 64)) MiB"
make_catalog "$work/big" "$BIG_FILES"
serve_catalog "$work/big"
best_run=""
for _ in $(seq 1 "$RUNS"); do
  result=$(unattended_run) || exit 1
  read -r t _ <<<"$result"
  if [ -z "$best_run" ] || [ "$(echo "$t < $best_run" | bc -l)" = 1 ]; then best_run=$t; fi
done
printf '%-36s best %.3f s\n' "unattended run ($big)" "$best_run" >&2
urls=(); digests=()
for i in $(seq 1 "$BIG_FILES"); do
  urls+=("${base}mirror1/bench/$((i - 1))/part$i.bin")
  digests+=(--md5 "$(md5sum "$work/blob$i.bin" | cut -c1-32)")
done
result=$(best "dlmtool fetch ($big)" "$BUILD/dlmtool" fetch --dir "$out" "${digests[@]}" "${urls[@]}") || exit 1
read -r t_fetch _ <<<"$result"
stop_server

# 10 x 64 MiB: the window's thread.
make_catalog "$work/ten" 10
serve_catalog "$work/ten"
result=$(unattended_run) || exit 1
read -r t_ten cpu_ten <<<"$result"
stop_server

printf 'unattended run / dlmtool fetch (%s): %.2f (goal <= 1.15)\n' "$big" "$(echo "$best_run / $t_fetch" | bc -l)"
printf 'UI thread CPU, 10 x 64 MiB:             %.1f %% of one core (%.2f s in %.2f s; goal < 10 %%)\n' \
  "$(echo "100 * $cpu_ten / $t_ten" | bc -l)" "$cpu_ten" "$t_ten"
"$BUILD/bench/downloadlist_bench"
