#!/usr/bin/env bash
# The demo product from the reference server with every mirror on a port of
# its own and throttled per connection as `./dev demo` throttles them (1.25,
# 0.6 and 0.4 MB/s): the program, unattended, against aria2c fetching the
# same files from the same sources with the same limit per server (-x4; its
# ranges of 1 MiB, up to 12 connections a file) and against aria2c with its
# defaults (one connection a server). The program also unpacks the archive
# and sends its download log. Prints wall-time ratios (best of RUNS).
# Goal: at most 1.0 x aria2c -x4. Skips when aria2c is not installed.
# With DELAY_MS every answer comes that much later (latency.sh).
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"
if ! command -v aria2c >/dev/null; then
  echo "segments: aria2c is not installed (./dev setup installs it), skipped"
  exit 0
fi
RATES=(--fault rate:1250000:1 --fault rate:600000:2 --fault rate:400000:3)
[ -z "${DELAY_MS:-}" ] || RATES+=(--fault "delay:$DELAY_MS")

start_server --mirror-ports "${RATES[@]}"

# The files and their sources as the program sees them, for aria2c.
"$BUILD/dlmtool" order-info --server "$base" >"$work/order.txt"
sed -n 's/^File id=[0-9]* name="\([^"]*\)".* sources=\(.*\)$/\1 \2/p' "$work/order.txt" |
  while read -r name sources; do
    printf '%s\n  out=%s\n' "$(printf '%s\n' $sources | sed 's/^[0-9-]*@//' | paste -sd '\t')" "$name"
  done >"$work/aria2.txt"
[ -s "$work/aria2.txt" ] || { echo "segments: no files in the download list"; cat "$work/order.txt"; exit 1; }

# Each run on a copy (a finished run removes the program) with settings of its own.
cat >"$work/program.sh" <<SCRIPT
#!/usr/bin/env bash
set -eu
run="\$(mktemp -d "$work/run.XXXXXX")"
cp "$BUILD/downloadmanager" "\$run/downloadmanager"
export XDG_DATA_HOME="\$run/data" XDG_RUNTIME_DIR="\$run/runtime" HOME="\$run/home" QT_QPA_PLATFORM=offscreen
mkdir -p "\$XDG_RUNTIME_DIR" "\$HOME" && chmod 700 "\$XDG_RUNTIME_DIR"
exec "\$run/downloadmanager" --server "$base" --unattended --target "$out"
SCRIPT
chmod +x "$work/program.sh"

read -r t_program rss_program < <(best "program, unattended" "$work/program.sh")
for name in DemoStudio-Content.bin DemoStudio-Media.dat; do
  [ -f "$(find "$out" -name "$name" | head -1)" ] || { echo "program: $name missing"; exit 1; }
done
read -r t_x4 _ < <(best "aria2c -j5 -x4 -s12 -k1M" aria2c -q -j5 -x4 -s12 -k1M --file-allocation=none \
  --allow-overwrite=true -d "$out" -i "$work/aria2.txt")
read -r t_default _ < <(best "aria2c -j5 (one connection a server)" aria2c -q -j5 --file-allocation=none \
  --allow-overwrite=true -d "$out" -i "$work/aria2.txt")

printf 'program / aria2c -j5 -x4 -s12 -k1M: %.2f (goal <= 1.0)\n' "$(echo "$t_program / $t_x4" | bc -l)"
printf 'program / aria2c -j5:               %.2f\n' "$(echo "$t_program / $t_default" | bc -l)"
printf 'program peak RSS:                   %.1f MiB\n' "$(echo "$rss_program / 1024" | bc -l)"
