#!/usr/bin/env bash
# The launcher of the file a customer receives never starts the program from
# an unpacked folder it cannot trust: changed, half-written, a link, or
# another user's. Each case prepares the folder with a program that leaves a
# mark when it runs; the mark must never appear.
#
#   launcher_test.sh SOURCE-DIR
set -euo pipefail
ROOT="$(cd "$1" && pwd)"
PACKAGE="$ROOT/dist/downloadmanager"

fail() { echo "FAIL: $*" >&2; exit 1; }
if [ ! -x "$PACKAGE" ]; then
  [ -n "${CI:-}" ] && fail "no $PACKAGE: ./dev test makes it with ./dev package"
  echo "no $PACKAGE (./dev package makes it): skipped"; exit 77
fi

WORK="$(mktemp -d "${TMPDIR:-/tmp}/dlm-launcher.XXXXXX")"
chmod 755 "$WORK"
trap 'rm -rf "$WORK"' EXIT
cp "$PACKAGE" "$WORK/downloadmanager"
chmod 755 "$WORK/downloadmanager"
export HOME="$WORK/home"
unset XDG_CACHE_HOME
mkdir -p "$HOME"
CACHE="$HOME/.cache/DownloadManager"
MARK="$WORK/mark"

"$WORK/downloadmanager" --version >/dev/null || fail "first start"
FOLDER="$(echo "$CACHE"/*)"
[ -x "$FOLDER/downloadmanager" ] || fail "nothing unpacked"
cp -a "$FOLDER" "$WORK/good"

impostor() {  # file: a program that leaves the mark
  printf '#!/bin/sh\ntouch %s\necho 9.9.9\n' "$MARK" >"$1"
  chmod 700 "$1"
}
fresh() { rm -rf "$CACHE" "$MARK"; mkdir -p "$CACHE"; chmod 700 "$CACHE"; cp -a "$WORK/good" "$FOLDER"; }

# What each case does to the unpacked folder, and whether the launcher must
# then start the program from a fresh copy ("replaced") or refuse ("refused").
changed_program() { impostor "$FOLDER/downloadmanager"; }
changed_library() { impostor "$FOLDER/downloadmanager"; echo x >>"$FOLDER/lib/libQt6Core.so.6"; touch -r "$WORK/good/lib/libQt6Core.so.6" "$FOLDER/lib/libQt6Core.so.6"; }
extra_file()      { impostor "$FOLDER/plugins/platforms/libqextra.so"; }
half_written()    { rm "$FOLDER/lib/libQt6Widgets.so.6"; }
wider_mode()      { impostor "$FOLDER/downloadmanager"; chmod 755 "$FOLDER/lib"; }
link_to_copy()    { cp -a "$FOLDER" "$WORK/copy"; impostor "$WORK/copy/downloadmanager"; rm -rf "$FOLDER"; ln -s "$WORK/copy" "$FOLDER"; }
link_inside()     { impostor "$WORK/elsewhere"; rm "$FOLDER/downloadmanager"; ln -s "$WORK/elsewhere" "$FOLDER/downloadmanager"; }
other_owner()     { impostor "$FOLDER/downloadmanager"; chown -R 65534:65534 "$FOLDER"; }
other_owner_cache() { impostor "$FOLDER/downloadmanager"; chown -R 65534:65534 "$CACHE"; }

CASES=(
  "changed_program   replaced"
  "changed_library   replaced"
  "extra_file        replaced"
  "half_written      replaced"
  "wider_mode        replaced"
  "link_to_copy      replaced"
  "link_inside       replaced"
)
# Folders of another user need a second user, which only root can be here.
if [ "$(id -u)" -eq 0 ]; then
  CASES+=("other_owner refused" "other_owner_cache refused")
fi

for entry in "${CASES[@]}"; do
  read -r name expect <<<"$entry"
  fresh
  "$name"
  status=0
  "$WORK/downloadmanager" --version >"$WORK/out" 2>"$WORK/err" || status=$?
  [ ! -e "$MARK" ] || fail "$name: the program in the folder was started"
  case "$expect" in
    replaced)
      [ $status -eq 0 ] && grep -q '^1\.' "$WORK/out" || { cat "$WORK/out" "$WORK/err"; fail "$name: no fresh start"; }
      [ ! -L "$FOLDER" ] && diff -r "$WORK/good" "$FOLDER" >/dev/null || fail "$name: the folder was not replaced"
      [ -z "$(find "$CACHE" -mindepth 1 -maxdepth 1 ! -name "$(basename "$FOLDER")")" ] \
        || fail "$name: left over: $(ls -a "$CACHE")" ;;
    refused)
      [ $status -ne 0 ] && grep -q 'another user' "$WORK/err" || { cat "$WORK/out" "$WORK/err"; fail "$name: not refused"; } ;;
  esac
  [ "$name" != link_to_copy ] || [ -x "$WORK/copy/downloadmanager" ] || fail "$name: went through the link"
  chown -R 0:0 "$CACHE" 2>/dev/null || true
  rm -rf "$WORK/copy"
done

# A second user who starts the same file gets a folder of their own.
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
  fresh
  mkdir -p "$WORK/other"
  chown 65534:65534 "$WORK/other"
  HOME="$WORK/other" setpriv --reuid=65534 --regid=65534 --clear-groups "$WORK/downloadmanager" --version \
    >"$WORK/out" 2>"$WORK/err" || { cat "$WORK/err"; fail "second user: no start"; }
  [ "$(stat -c %U "$(echo "$WORK/other/.cache/DownloadManager"/*)")" != root ] || fail "second user: used root's folder"
fi
echo "launcher test passed"
