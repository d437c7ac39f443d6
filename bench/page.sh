#!/usr/bin/env bash
# The download page under load, on loopback from the reference server:
#   - an unattended whole run of a 1 GiB product (16 files of 64 MiB) against
#     `dlmtool fetch` of the same files, alternating, medians (goal: at most
#     1.15 x);
#   - the user-interface thread's CPU time while 10 x 64 MiB download, as a
#     share of one core from Next to the end of the run (goal: under 10 %);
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

# Runs a command until it ends; with `watch`, reads its main thread's CPU
# ticks every 50 ms meanwhile. One process does it all, started before the
# command: a shell loop would start programs for every sample, and a watcher
# started later would itself wait for a core, both slowing down or missing
# the run they measure. Prints "seconds cpu-seconds download-seconds": the
# command's wall time, then the thread's CPU time and the wall time from the
# moment the progress file shows Next pressed (start-up is no download).
run_watched() {  # watch|time progress-file error-file command...
  python3 - "$@" <<'PY'
import os, subprocess, sys, time
watch, progress, errors, command = sys.argv[1] == "watch", sys.argv[2], sys.argv[3], sys.argv[4:]
with open(progress, "w") as out, open(errors, "w") as err:
    start = time.monotonic()
    child = subprocess.Popen(command, stdout=out, stderr=err)
    stat_path = f"/proc/{child.pid}/task/{child.pid}/stat"
    ticks, next_ticks, next_at = 0, 0, None
    if not watch:
        child.wait()
    while child.poll() is None:
        try:
            with open(stat_path) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            ticks = int(fields[11]) + int(fields[12])  # utime, stime
        except (OSError, IndexError):
            pass
        if next_at is None:
            with open(progress) as lines:
                if any(line.startswith("next:") for line in lines):
                    next_ticks, next_at = ticks, time.monotonic()
        time.sleep(0.05)
    end = time.monotonic()
if child.returncode != 0:
    sys.exit(f"exit code {child.returncode}")
print(end - start, (ticks - next_ticks) / os.sysconf("SC_CLK_TCK"), end - (next_at or start))
PY
}

# An unattended run into $out with fresh settings; prints what run_watched
# prints.
unattended_run() {  # watch|time
  fresh_out
  rm -rf "$work/home"; mkdir -p "$work/home/data" "$work/home/run"
  chmod 700 "$work/home/run"
  # A completed run removes the program: each run gets its own copy.
  cp "$BUILD/downloadmanager" "$work/home/downloadmanager"
  XDG_DATA_HOME="$work/home/data" XDG_RUNTIME_DIR="$work/home/run" HOME="$work/home" \
    run_watched "$1" "$work/run.out" "$work/run.err" \
    "$work/home/downloadmanager" --server "$base" --unattended --target "$out/" || {
    echo "unattended run failed:" >&2; tail -n 5 "$work/run.out" "$work/run.err" >&2; return 1; }
}

# 1 GiB product against dlmtool fetch of the same URLs.
big="$((BIG_FILES * 64)) MiB"
make_catalog "$work/big" "$BIG_FILES"
serve_catalog "$work/big"
urls=(); digests=()
for i in $(seq 1 "$BIG_FILES"); do
  urls+=("${base}mirror1/bench/$((i - 1))/part$i.bin")
  digests+=(--md5 "$(md5sum "$work/blob$i.bin" | cut -c1-32)")
done
# Not counted: the first run after the server starts is slower for reasons
# of neither contender.
unattended_run time >/dev/null || exit 1
run_times=() fetch_times=()
for _ in $(seq 1 "$rounds"); do
  result=$(unattended_run time) || exit 1
  read -r t _ <<<"$result"
  run_times+=("$t")
  fetch_times+=("$(timed "$BUILD/dlmtool" fetch --dir "$out" "${digests[@]}" "${urls[@]}")") || exit 1
done
t_run=$(printf '%s\n' "${run_times[@]}" | median)
t_fetch=$(printf '%s\n' "${fetch_times[@]}" | median)
echo "unattended runs: ${run_times[*]}; dlmtool fetch: ${fetch_times[*]}" >&2
printf 'median of %d: unattended run %.3f s, dlmtool fetch %.3f s\n' "$rounds" "$t_run" "$t_fetch"
stop_server

# 10 x 64 MiB: the window's thread.
make_catalog "$work/ten" 10
serve_catalog "$work/ten"
result=$(unattended_run watch) || exit 1
read -r _ cpu_ten t_ten <<<"$result"
stop_server

printf 'unattended run / dlmtool fetch (%s): %.2f (goal <= 1.15)\n' "$big" "$(echo "$t_run / $t_fetch" | bc -l)"
printf 'UI thread CPU, 10 x 64 MiB download:    %.1f %% of one core (%.2f s in %.2f s; goal < 10 %%)\n' \
  "$(echo "100 * $cpu_ten / $t_ten" | bc -l)" "$cpu_ten" "$t_ten"
"$BUILD/bench/downloadlist_bench"
