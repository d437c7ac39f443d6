#!/usr/bin/env bash
# The file a customer receives (dist/downloadmanager, made by ./dev package),
# run where the system's Qt 6, ICU, libcurl, libzip and OpenSSL are hidden:
# an overlay over the library folder whites them out in a mount namespace of
# this test's own. Needs root (for the namespace) and the reference server.
#
#   package_test.sh SOURCE-DIR
set -euo pipefail
ROOT="$(cd "$1" && pwd)"
PACKAGE="$ROOT/dist/downloadmanager"
DLMTOOL="$ROOT/build-release/dlmtool"
LIBDIR=/usr/lib/x86_64-linux-gnu

fail() { echo "FAIL: $*" >&2; exit 1; }
# Polls `condition` until it holds or `seconds` have passed.
wait_for() {
  local seconds="$1"; shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}

if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then
  echo "needs root for a mount namespace: skipped"; exit 77
fi
if [ ! -x "$PACKAGE" ] || [ ! -x "$DLMTOOL" ]; then
  [ -n "${CI:-}" ] && fail "no $PACKAGE: ./dev test makes it with ./dev package"
  echo "no $PACKAGE (./dev package makes it): skipped"; exit 77
fi

# --- inside the namespace ----------------------------------------------------
if [ -n "${DLM_PACKAGE_TEST_INSIDE:-}" ]; then
  WORK="$DLM_PACKAGE_TEST_INSIDE"
  # The system's copies of what the file carries are whited out.
  upper="$WORK/overlay/upper" lower_work="$WORK/overlay/work"
  mkdir -p "$upper" "$lower_work"
  for path in "$LIBDIR"/libQt6* "$LIBDIR"/libicu* "$LIBDIR"/libcurl* "$LIBDIR"/libzip* \
              "$LIBDIR"/libssl* "$LIBDIR"/libcrypto* "$LIBDIR"/qt6; do
    [ -e "$path" ] && mknod "$upper/$(basename "$path")" c 0 0
  done
  mount -t overlay overlay -o "lowerdir=$LIBDIR,upperdir=$upper,workdir=$lower_work" "$LIBDIR"
  # The test is only worth its name when the plain build cannot start here.
  if "$ROOT/build-release/dlmtool" --help >/dev/null 2>&1; then fail "the system's Qt 6 is still visible"; fi
  [ ! -e "$LIBDIR/libQt6Core.so.6" ] || fail "libQt6Core.so.6 still visible"

  export HOME="$WORK/home" XDG_DATA_HOME="$WORK/data" XDG_RUNTIME_DIR="$WORK/runtime" LANGUAGE=en LC_ALL=C.UTF-8
  unset XDG_CACHE_HOME QT_QPA_PLATFORM
  mkdir -p "$HOME" "$XDG_DATA_HOME" && mkdir -m 0700 -p "$XDG_RUNTIME_DIR"

  "$WORK/a/downloadmanager" --help >"$WORK/help.out" 2>&1 || { cat "$WORK/help.out"; fail "--help"; }
  grep -q -- '--unattended' "$WORK/help.out" || { cat "$WORK/help.out"; fail "--help says nothing of --unattended"; }
  "$WORK/a/downloadmanager" --version >"$WORK/version.out" 2>&1 || { cat "$WORK/version.out"; fail "--version"; }
  grep -q '[0-9]\+\.[0-9]\+\.[0-9]\+' "$WORK/version.out" || { cat "$WORK/version.out"; fail "--version shows no version"; }
  folder="$(echo "$HOME"/.cache/DownloadManager/*)"
  [ -d "$folder" ] && [ "$(stat -c %a "$folder")" = 700 ] || fail "no payload folder of mode 0700 in the cache"

  # One instance per order: a second start of the same order hands its
  # arguments to the first and ends; the first runs on.
  QT_QPA_PLATFORM=offscreen "$WORK/a/downloadmanager" --server "$(cat "$WORK/base-a")" >"$WORK/first.out" 2>&1 &
  first=$!
  listening() { [ -n "$(find "$XDG_RUNTIME_DIR" -type s -name 'ZumiDownloadManager_*' 2>/dev/null)" ]; }
  wait_for 60 listening || { cat "$WORK/first.out"; fail "the first instance does not listen"; }
  status=0
  QT_QPA_PLATFORM=offscreen timeout 60 "$WORK/a/downloadmanager" --server "$(cat "$WORK/base-a")" \
    >"$WORK/second.out" 2>&1 || status=$?
  [ $status -eq 0 ] || { cat "$WORK/second.out"; fail "a second start of the same order ended with $status"; }
  kill -0 $first 2>/dev/null || { cat "$WORK/first.out"; fail "the first instance ended"; }
  kill $first
  wait $first || true
  [ -e "$WORK/a/downloadmanager" ] || fail "an interrupted run removed the file"

  # Two orders at once from one unpacked folder, each against the server of its own order.
  run_order() {  # name: sets pid_NAME
    local name="$1"
    mkdir -p "$WORK/$name/data"
    XDG_DATA_HOME="$WORK/$name/data" "$WORK/$name/downloadmanager" --server "$(cat "$WORK/base-$name")" \
      --unattended --target "$WORK/$name/target" >"$WORK/$name/out" 2>"$WORK/$name/err" &
    printf -v "pid_$name" %s $!
  }
  run_order a
  run_order b
  # What the running programs have mapped, gathered until they end.
  : >"$WORK/maps"
  while kill -0 "$pid_a" 2>/dev/null || kill -0 "$pid_b" 2>/dev/null; do
    for pid in "$pid_a" "$pid_b"; do
      # Only once the launcher has started the program (before, the id is the shell's, then the launcher's).
      [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$folder/downloadmanager" ] || continue
      awk '$6 ~ /\.so(\.[0-9]+)*$/ {print $6}' "/proc/$pid/maps" >>"$WORK/maps" 2>/dev/null || true
    done
    sleep 0.2
  done
  status=0
  wait "$pid_a" || status=$?
  [ $status -eq 0 ] || { cat "$WORK/a/out" "$WORK/a/err"; fail "order a ended with $status"; }
  wait "$pid_b" || status=$?
  [ $status -eq 0 ] || { cat "$WORK/b/out" "$WORK/b/err"; fail "order b ended with $status"; }
  sort -u "$WORK/maps" >"$WORK/maps.sorted"
  grep -q "^$folder/lib/libQt6Core.so.6$" "$WORK/maps.sorted" || { cat "$WORK/maps.sorted"; fail "Qt 6 not from the package"; }
  patterns=()
  while read -r pattern _; do
    case "$pattern" in ''|'#'*) continue ;; esac
    patterns+=("$pattern")
  done <"$ROOT/tools/package/left-out.txt"
  while read -r library; do
    case "$library" in "$folder"/*) continue ;; esac
    name="$(basename "$library")" allowed=0
    # The list names libraries by their link names, the maps by their files.
    for pattern in "${patterns[@]}"; do
      # shellcheck disable=SC2053
      [[ "$name" == $pattern || "$name" == $pattern.* ]] && { allowed=1; break; }
    done
    # gconv modules belong to the C library.
    case "$library" in "$LIBDIR"/gconv/*) allowed=1 ;; esac
    [ $allowed -eq 1 ] || fail "$library is neither in the package nor on the left-out list"
  done <"$WORK/maps.sorted"

  # Self-removal: both files the customer started, then the unpacked folder
  # once neither program holds it, and the cache folder of the program.
  gone() { [ ! -e "$WORK/a/downloadmanager" ] && [ ! -e "$WORK/b/downloadmanager" ] \
           && [ ! -e "$HOME/.cache/DownloadManager" ]; }
  wait_for 30 gone || { ls -la "$WORK/a" "$WORK/b" "$HOME/.cache/DownloadManager" 2>&1; fail "not removed"; }
  [ -e "$HOME/.cache" ] || fail "the user's cache folder itself was removed"
  exit 0
fi

# --- outside: servers, stamped files, then the namespace ---------------------
WORK="$(mktemp -d "${TMPDIR:-/tmp}/dlm-package.XXXXXX")"
SERVERS=()
cleanup() {
  for pid in "${SERVERS[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
for order in a b; do
  token="PKGTEST$(echo "$order" | tr a-z A-Z)$(date +%s%N | tail -c 12)"
  echo "$token" >"$WORK/token-$order"
  mkdir -p "$WORK/$order"
  "$DLMTOOL" stamp-order --token "$token" "$PACKAGE" "$WORK/$order/downloadmanager" >/dev/null
  [ "$("$DLMTOOL" read-order "$WORK/$order/downloadmanager")" = "$token" ] || fail "read-order of the stamped file"
  "$ROOT/tools/demo-server/dlm-demo-server" --port 0 --quiet --order "$token" --db "$WORK/logs-$order.sqlite" \
    >"$WORK/server-$order.out" 2>"$WORK/server-$order.err" &
  SERVERS+=($!)
done
for order in a b; do
  wait_for 60 grep -q '^base=' "$WORK/server-$order.out" || { cat "$WORK/server-$order.err"; fail "server $order"; }
  sed -n 's/^base=//p' "$WORK/server-$order.out" >"$WORK/base-$order"
done

DLM_PACKAGE_TEST_INSIDE="$WORK" unshare -m --propagation private bash "$0" "$ROOT"

# Each order's run reported its files to its own server: the tokens reached the programs.
for order in a b; do
  logs="$("$ROOT/tools/demo-server/dlm-demo-server" logs --db "$WORK/logs-$order.sqlite")"
  grep -q "$(cat "$WORK/token-$order")" <<<"$logs" || { echo "$logs"; fail "no download log of order $order"; }
  [ -n "$(find "$WORK/$order/target" -type f)" ] || fail "order $order downloaded nothing"
done
echo "package test passed"
