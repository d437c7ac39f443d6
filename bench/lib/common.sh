# Shared by the benchmark scripts: a scratch folder, the reference server
# serving a folder as its files/ mirror, and best-of-RUNS timing with the
# peak resident memory. Source it after `set -euo pipefail`.
: "${BUILD:?}" "${ROOT:?}"
RUNS="${RUNS:-3}"

work="$(mktemp -d)"
out="$work/out"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Serves $work/served, or what the given server options name; sets $base to
# the server's base address. A large catalog takes longer to prepare, so the
# wait is START_SECONDS (60 unless set). With SERVER_LOG=1 the server keeps
# its request log in $work/server.err.
start_server() {
  local serve=(--files "$work/served") quiet=(--quiet)
  [ $# -eq 0 ] || serve=("$@")
  [ "${SERVER_LOG:-0}" != 1 ] || quiet=()
  "$ROOT/tools/demo-server/dlm-demo-server" --port 0 "${quiet[@]}" "${serve[@]}" \
    >"$work/server.out" 2>"$work/server.err" &
  server_pid=$!
  local deadline=$((SECONDS + ${START_SECONDS:-60}))
  until grep -q '^base=' "$work/server.out" 2>/dev/null; do
    if ! kill -0 "$server_pid" 2>/dev/null || [ $SECONDS -ge $deadline ]; then
      echo "reference server did not start:"; cat "$work/server.err"; exit 1
    fi
    sleep 0.1
  done
  base="$(sed -n 's/^base=//p' "$work/server.out" | head -1)"
}

# An empty $out, with the last run's data on disk before the next run starts.
fresh_out() { rm -rf "$out"; mkdir -p "$out"; sync; }

# Wall time in seconds of "$@" run in a fresh $out; peak RSS (KiB) in $work/rss.
timed() {
  fresh_out
  local start end
  start=$(date +%s.%N)
  /usr/bin/time -f '%M' -o "$work/rss" "$@" >/dev/null 2>"$work/run.err" || {
    echo "failed: $*" >&2; cat "$work/run.err" >&2; return 1; }
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

# Rounds of a benchmark that alternates its contenders and compares medians,
# so a burst of load elsewhere hurts all of them alike.
rounds=$(( RUNS < 3 ? 3 : RUNS ))
median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

# Prints "seconds peak-rss-kib" of the best of RUNS runs; a line for people on stderr.
best() {  # name, command...
  local name="$1"; shift
  local min="" t rss rss_best=0
  for _ in $(seq 1 "$RUNS"); do
    t=$(timed "$@")
    if [ -z "$min" ] || [ "$(echo "$t < $min" | bc -l)" = 1 ]; then min=$t; fi
    rss=$(tail -1 "$work/rss")
    [ "$rss" -gt "$rss_best" ] && rss_best=$rss
  done
  printf '%-36s best %.3f s  peak RSS %d KiB\n' "$name" "$min" "$rss_best" >&2
  echo "$min $rss_best"
}
