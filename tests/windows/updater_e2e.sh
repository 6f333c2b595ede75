#!/usr/bin/env bash
# selvora-updater.exe (the console host) under Wine against nginx on the
# Linux side: a signed update of a running stand-in Windows application is
# downloaded, verified, the application ended, the new version installed and
# started again; an unsigned or an older archive is refused and leaves the
# folder as it was (an older one after version 2 was installed); a second
# updater on the same folder is refused.
#
# Usage: updater_e2e.sh CASE   (install, refused, older, second)
# Environment: UPDATER_EXE (the test copy, built for UPDATE_PORT and the
# fixture key), STANDIN_EXE, UPDATE_PORT, FIXTURES (the key pair),
# WINE_RUN (scripts/wine-run).
set -euo pipefail
case_name=${1:?usage: updater_e2e.sh CASE}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../e2e/lib.sh
source "$here/../e2e/lib.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/selvora-wine-update.XXXXXX")
app=$work/app
www=$work/srv/www
cleanup() {
  local status=$?
  rm -f "$app/standin.stay"
  nginx_stop
  e2e_cleanup
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

fail() {
  e2e_log "FAIL: $*"
  [ -f "$work/updater.out" ] && cat "$work/updater.out" >&2
  exit 1
}

# standin VERSION FILE: the stand-in application of that version.
standin() {
  cp "$STANDIN_EXE" "$2"
  printf 'version=%s\n' "$1" >>"$2"
}

# archive VERSION [SIGNED]: www/svvideo.zip with version VERSION of the
# application, signed with the fixture key unless SIGNED is "unsigned".
archive() {
  local content=$work/content
  rm -rf "$content" "$www/svvideo.zip" "$www/svvideo.zip.minisig"
  mkdir -p "$content/data" "$www"
  standin "$1" "$content/Selvora.exe"
  printf 'settings of version %s\n' "$1" >"$content/data/settings.txt"
  (cd "$content" && zip -q -r -X "$www/svvideo.zip" .)
  if [ "${2:-signed}" = signed ]; then
    minisign -S -s "$FIXTURES/publisher.key" -m "$www/svvideo.zip" -x "$www/svvideo.zip.minisig" \
      -t "version=$1 timestamp:$(date +%s)" >/dev/null </dev/null || fail "minisign -S failed"
  fi
}

# The folder of version 1, its application running.
prepare() {
  mkdir -p "$app/data"
  standin 1 "$app/Selvora.exe"
  cp "$UPDATER_EXE" "$app/selvora-updater.exe"
  printf '[软件名称]\n文件名=Selvora\n' >"$app/data/system.ini"
  printf 'settings of version 1\n' >"$app/data/settings.txt"
  touch "$app/standin.stay"
  "$WINE_RUN" "$app/Selvora.exe" >/dev/null 2>&1 </dev/null &
  app_pid=$!
  E2E_PIDS+=("$app_pid")
  app_started() { grep -q 'started 1' "$app/standin.log" 2>/dev/null; }
  e2e_wait 60 app_started || fail "version 1 did not start"
}

# update: runs the updater in the folder; its exit status in $rc.
update() {
  rc=0
  (cd "$app" && SELVORA_HOST=console timeout 180 "$WINE_RUN" "$app/selvora-updater.exe") \
    >"$work/updater.out" 2>&1 </dev/null || rc=$?
}

# Every file of the folder with its hash, but the stand-in's log and the lock
# file (which the updater makes and leaves, empty).
folder_state() {
  (cd "$app" && find . \( -path ./standin.log -o -path ./.selvora-updater.lock \) -prune -o \
    -type f -print0 | sort -z | xargs -0 sha256sum)
}

version_in_folder() { grep -ao 'version=[0-9]*' "$app/Selvora.exe" | tail -n 1 | cut -d= -f2; }

serve() {
  nginx_start "$work/srv" "$UPDATE_PORT" || fail "nginx did not start on $UPDATE_PORT"
}

case "$case_name" in
  install)
    prepare
    archive 2
    serve
    update
    [ "$rc" -eq 0 ] || fail "the updater ended with $rc"
    # wine-run execs Wine, whose process is the application's own.
    ! kill -0 "$app_pid" 2>/dev/null || fail "version 1 still runs"
    [ "$(version_in_folder)" = 2 ] || fail "the folder holds version $(version_in_folder)"
    grep -qx 'settings of version 2' "$app/data/settings.txt" || fail "data/settings.txt is old"
    relaunched() { grep -q 'started 2' "$app/standin.log"; }
    e2e_wait 60 relaunched || fail "version 2 was not started"
    [ ! -e "$app/svvideo.zip" ] || fail "the archive was left in the folder"
    ;;
  refused | older)
    prepare
    if [ "$case_name" = older ]; then
      # Version 2 installed first, so that the folder records it.
      archive 2
      serve
      update
      [ "$rc" -eq 0 ] || fail "version 2 was not installed ($rc)"
      nginx_stop
      archive 1
    else
      archive 2 unsigned
    fi
    before=$(folder_state)
    serve
    update
    [ "$rc" -eq 1 ] || fail "the updater ended with $rc, not 1"
    [ "$before" = "$(folder_state)" ] || fail "the folder changed"
    [ "$case_name" = older ] || ! grep -q 'started 2' "$app/standin.log" ||
      fail "another version was started"
    ;;
  second)
    prepare
    archive 2
    # The first updater holds the folder while its download is slowed down.
    nginx_start "$work/srv" "$UPDATE_PORT" "limit_rate 1k;" || fail "nginx did not start"
    (cd "$app" && SELVORA_HOST=console "$WINE_RUN" "$app/selvora-updater.exe") \
      >"$work/first.out" 2>&1 </dev/null &
    first=$!
    E2E_PIDS+=("$first")
    locked() { grep -q '正在更新中' "$work/first.out" 2>/dev/null; }
    e2e_wait 60 locked || fail "the first updater did not get going"
    update
    [ "$rc" -eq 1 ] || fail "the second updater ended with $rc, not 1"
    [ "$(version_in_folder)" = 1 ] || fail "the folder changed under the first updater"
    kill -KILL "$first" 2>/dev/null || true
    ;;
  *) fail "unknown case $case_name" ;;
esac
echo "updater_e2e $case_name: passed"
