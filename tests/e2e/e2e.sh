#!/usr/bin/env bash
# End-to-end tests of selvora-updater as a user meets it: a real nginx on a
# free loopback port, an application folder with a stand-in Selvora running,
# an archive signed with the minisign command, the console host and the GTK
# host under Xvfb. One case per run, in a temporary folder of its own:
#
#   e2e.sh CASE
#
# CTest passes the programs and the key through the environment:
#   E2E_UPDATER        the test build of the updater (server 127.0.0.1, the
#                      key below, port read from $E2E_PORT_VARIABLE)
#   E2E_PORT_VARIABLE  name of that port variable
#   E2E_STANDIN_V1/V2  the stand-in application, versions 1 and 2
#   E2E_KEY_DIR        key.pub and key.sec, the key built into E2E_UPDATER
# E2E_KEEP=1 keeps the temporary folder for a look afterwards; E2E_DEADLINE
# (seconds, default 170) is when a case that has not ended stops itself.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
. "$here/lib.sh"

: "${E2E_UPDATER:?}" "${E2E_PORT_VARIABLE:?}" "${E2E_STANDIN_V1:?}" "${E2E_STANDIN_V2:?}"
: "${E2E_KEY_DIR:?}"

# Not the updater's default name "Selvora": the run must take the name from
# data/system.ini.
name=SvPlayer
failures=0

work=$(mktemp -d "${TMPDIR:-/tmp}/selvora-e2e.XXXXXX")
E2E_ROOT=$work
app=$work/app
srv=$work/srv
www=$srv/www
out=$work/updater.out

finish() {
  e2e_cleanup
  if [ "${E2E_KEEP:-0}" = 1 ]; then
    e2e_log "kept $work"
  else
    rm -rf "$work"
  fi
}
trap finish EXIT
trap 'exit 130' INT TERM

# Its own deadline, ahead of CTest's time-out, which kills outright: the
# cleanup would not run, and what the updater started in a session of its own
# (the application, once its message box returns) would outlive the test.
# At E2E_DEADLINE seconds the script ends itself through the traps above.
(
  sleeper=""
  trap 'kill "$sleeper" 2>/dev/null; exit 0' TERM
  sleep "${E2E_DEADLINE:-170}" &
  sleeper=$!
  wait "$sleeper" && echo "FAILED: the case did not end within ${E2E_DEADLINE:-170} s" &&
    kill -TERM $$
) &
E2E_PIDS+=("$!")

check() {
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAILED: $what"
    failures=$((failures + 1))
  fi
}

die() {
  echo "FAILED: $*"
  [ -f "$out" ] && { echo "--- updater output"; cat "$out"; }
  failures=$((failures + 1))
  exit 1
}

# --- building blocks --------------------------------------------------------

# The application folder with version 1 running, and the signed update on the
# server folder (not yet served).
prepare() {
  app_layout "$app" "$name" "$E2E_STANDIN_V1" "$E2E_UPDATER"
  mkdir -p "$work/v2"
  pack_update "$www" "$name" "$E2E_STANDIN_V2" "$work/v2"
  sign_update "$www" "$E2E_KEY_DIR/key.sec" || die "minisign -S failed"
  start_app "$app" "$name" || die "version 1 did not start"
  v1_pid=$APP_PID
}

# A listing of every file of the application folder with its digest, to show
# that a refused update left it as it was, byte for byte. The updater's empty
# lock file is its own and stays once made.
snapshot() {
  (cd "$app" && find . -type f ! -name version.txt ! -name .selvora-updater.lock -print0 |
    sort -z | xargs -0 sha256sum)
}

# updater_start HOST: runs the updater from the application folder in the
# background, as the user starts it there; its exit code goes to updater.rc.
updater_start() {
  host=$1
  rm -f "$work/updater.rc"
  (
    cd "$app" || exit 1
    export SELVORA_HOST=$host
    export "$E2E_PORT_VARIABLE=$NGINX_PORT"
    ./selvora-updater </dev/null >"$out" 2>&1
    # Renamed into place: a waiter must never read the file still empty.
    echo $? >"$work/updater.rc.new" && mv "$work/updater.rc.new" "$work/updater.rc"
  ) &
  updater_pid=$!
  E2E_PIDS+=("$updater_pid")
}

# updater_wait SECONDS: waits for the updater to end; sets rc (124 when it
# had to be ended because it did not end by itself).
updater_wait() {
  if ! e2e_wait "$1" test -f "$work/updater.rc"; then
    echo "the updater did not end within $1 s; ending it"
    signal_updater KILL
    e2e_wait 10 test -f "$work/updater.rc"
    rc=124
    return 1
  fi
  rc=$(cat "$work/updater.rc")
}

# signal_updater SIGNAL: sends SIGNAL to the updater running from the
# application folder.
signal_updater() {
  local exe pid
  for exe in /proc/[0-9]*/exe; do
    if [ "$(readlink "$exe" 2>/dev/null)" = "$app/selvora-updater" ]; then
      pid=${exe#/proc/}
      kill "-$1" "${pid%/exe}" 2>/dev/null
    fi
  done
}

output_has() { grep -qF -- "$1" "$out"; }

version_is() { [ "$(cut -d' ' -f1 "$app/version.txt" 2>/dev/null)" = "$1" ]; }

# True when version 2 reports itself running from the application folder.
v2_running() {
  version_is 2 && runs_from "$(cut -d' ' -f2 "$app/version.txt")" "$app/$name"
}

# Every file of version 2's archive is in the application folder, byte for byte.
v2_installed() {
  local f
  while IFS= read -r -d '' f; do
    cmp -s "$work/v2/$f" "$app/$f" || { echo "  differs: $f"; return 1; }
  done < <(cd "$work/v2" && find . -type f -print0)
}

no_archive() { [ ! -e "$app/svvideo.zip" ] && [ ! -e "$app/svvideo.zip.minisig" ]; }

expect_installed() {
  check "exit code 0 (was $rc)" [ "$rc" = 0 ]
  check "version 1 was ended" e2e_wait 10 process_gone "$v1_pid"
  check "version 2 runs from the application folder" e2e_wait 20 v2_running
  check "every file of the archive is installed" v2_installed
  check "the application's own configuration is kept" \
    grep -q "文件名=$name" "$app/data/system.ini"
  check "archive and signature are gone" no_archive
  # The GTK host shows the message as a window, which its case checks.
  if [ "$host" = console ]; then
    check "the success message was shown" output_has "更新成功！确定后返回程序！"
  fi
}

# The folder's snapshot without a partial download and its record, which a
# stopped or broken-off download keeps for the next run to resume.
snapshot_without_download() {
  # The partial archive, its record of what is on disk, and that record's
  # temporary when the process ended while it was being saved (the next start
  # removes such temporaries).
  snapshot | grep -v -e ' ./svvideo.zip$' -e ' ./svvideo.zip.resume$' \
    -e ' ./\.selvora-[0-9a-f]\{12\}$'
}

refused_text="更新包不完整或校验失败，程序未作任何改动。请联系管理员获取最新版本软件包"
# A download given up for averaging under 1 KiB/s (or nothing at all).
too_slow_text="下载过慢或已中断（5 分钟内平均不足 1 KB/s），已停止下载，程序未作任何改动。已下载的部分已保留，下次运行时继续"

# expect_refused BEFORE [kept] [TEXT]: with "kept", a partial download and its
# record may stay in the folder; TEXT is the message (the refusal's).
expect_refused() {
  local before=$1 kept=${2:-} text=${3:-$refused_text}
  check "exit code 1 (was $rc)" [ "$rc" = 1 ]
  check "the failure message was shown" output_has "$text"
  check "no success message" not output_has "更新成功"
  check "version 1 still runs" runs_from "$v1_pid" "$app/$name"
  if [ "$kept" = kept ]; then
    check "the application folder is unchanged, byte for byte, but for the partial download" \
      diff <(echo "$before") <(snapshot_without_download)
  else
    check "the application folder is unchanged, byte for byte" \
      diff <(echo "$before") <(snapshot)
  fi
}

# --- console host -------------------------------------------------------------

case_console_good() {
  prepare
  # Left over from an earlier run: an old archive (version 1, properly
  # signed) and its signature. Only what this run downloads may be installed.
  mkdir -p "$work/stale/www" "$work/stale/content"
  pack_update "$work/stale/www" "$name" "$E2E_STANDIN_V1" "$work/stale/content"
  sign_update "$work/stale/www" "$E2E_KEY_DIR/key.sec" 1 || die "minisign -S failed"
  cp "$work/stale/www/svvideo.zip" "$work/stale/www/svvideo.zip.minisig" "$app/"
  nginx_start_free "$srv" || die "nginx did not start"
  updater_start console
  updater_wait 60
  expect_installed
}

# refused KIND: the signature is made with a key the updater does not trust,
# is garbage, is missing, or the archive was changed after signing.
case_console_refused() {
  local kind=$1
  prepare
  case "$kind" in
    wrong_key)
      make_key "$work/other-key" >/dev/null || die "minisign -G failed"
      sign_update "$www" "$work/other-key/key.sec" || die "minisign -S failed"
      ;;
    garbage_signature)
      printf 'untrusted comment: not a signature\nAAAA\n' >"$www/svvideo.zip.minisig"
      ;;
    missing_signature)
      rm -f "$www/svvideo.zip.minisig"
      ;;
    tampered_archive)
      # One byte of the archive changes after signing, the size stays. The
      # byte is flipped, not overwritten: it may already hold any value.
      local byte
      byte=$(od -An -tu1 -j100 -N1 "$www/svvideo.zip" | tr -d ' ')
      printf '%b' "\\0$(printf %03o $((byte ^ 255)))" |
        dd of="$www/svvideo.zip" bs=1 seek=100 conv=notrunc status=none
      ;;
    *) die "unknown kind $kind" ;;
  esac
  local before
  before=$(snapshot)
  nginx_start_free "$srv" || die "nginx did not start"
  updater_start console
  updater_wait 60
  expect_refused "$before"
  check "archive and signature are gone" no_archive
}

# True when a thread of the updater sleeps in clock_nanosleep: the engine
# sleeps there only in a retry wait (the console host and the engine's other
# threads wait on condition variables), so a connect has failed. The
# updater is the one child of the subshell updater_start ran it in.
updater_retrying() {
  local nr pid task
  case "$(uname -m)" in
    x86_64) nr=230 ;;
    aarch64) nr=115 ;;
    *) return 1 ;;
  esac
  # shellcheck disable=SC2013 # the files hold process ids separated by spaces
  for pid in $(cat /proc/"$updater_pid"/task/*/children 2>/dev/null); do
    for task in /proc/"$pid"/task/*/syscall; do
      [ "$(cut -d' ' -f1 "$task" 2>/dev/null)" = "$nr" ] && return 0
    done
  done
  return 1
}

# The server is down when the updater starts and comes up during the retry
# wait after the first, refused connect: the update goes through.
case_console_server_late() {
  prepare
  NGINX_PORT=$(e2e_pick_port 19000 1000) || die "no free port"
  updater_start console
  e2e_wait 30 output_has "正在更新中" || die "the update window did not appear"
  # A retry wait that is never seen (a kernel that hides the threads'
  # system calls) makes the case weaker, not wrong: the server comes up
  # anyway and the update must still go through.
  # shellcheck disable=SC2016 # expanded by eval at every try
  e2e_wait 20 eval 'updater_retrying || [ -f "$work/updater.rc" ]' ||
    e2e_log "no retry wait seen; starting the server anyway"
  nginx_start "$srv" "$NGINX_PORT" || die "nginx did not start on $NGINX_PORT"
  updater_wait 60
  expect_installed
  check "the server saw exactly one request for the archive" \
    [ "$(grep -c 'GET /svvideo.zip ' "$srv/nginx-access.log")" = 1 ]
}

# The server breaks off the transfer in the middle of the body: the task ends
# without the whole archive, and nothing is installed.
case_console_cut_short() {
  prepare
  local before
  before=$(snapshot)
  nginx_start_free "$srv" "limit_rate 16k;" || die "nginx did not start"
  # The cut connection is retried against a server that is gone; the
  # low-speed watch (its span shortened here) is what ends the download.
  SELVORA_TEST_STALL_SECONDS=3 updater_start console
  # The archive file appears once the response header has been read; the
  # body then takes many seconds at this rate.
  e2e_wait 30 test -e "$app/svvideo.zip" || die "the download did not begin"
  nginx_stop
  updater_wait 60
  expect_refused "$before" kept "$too_slow_text"
  check "the partial archive is kept with the record of its download" \
    test -e "$app/svvideo.zip" -a -e "$app/svvideo.zip.resume"
  check "the signature is gone" test ! -e "$app/svvideo.zip.minisig"
}

# No server at all: the signature, fetched first, never arrives; the
# low-speed watch (its span shortened here) ends the run, nothing changed.
case_console_no_server() {
  prepare
  local before
  before=$(snapshot)
  SELVORA_TEST_STALL_SECONDS=3 updater_start console
  updater_wait 60
  expect_refused "$before" "" "$too_slow_text"
}

# SIGTERM to the console updater during a slow download counts as the user
# closing every window: exit code 0, nothing installed.
case_console_terminated() {
  prepare
  local before
  before=$(snapshot)
  nginx_start_free "$srv" "limit_rate 8k;" || die "nginx did not start"
  updater_start console
  e2e_wait 30 test -e "$app/svvideo.zip" || die "the download did not begin"
  signal_updater TERM
  updater_wait 30
  check "exit code 0 (was $rc)" [ "$rc" = 0 ]
  check "version 1 still runs" runs_from "$v1_pid" "$app/$name"
  check "nothing was installed" \
    diff <(echo "$before") <(snapshot_without_download)
  check "no success message" not output_has "更新成功"
}

# Two copies of version 1 run from the application folder, and a program of
# the same name runs from another folder: both copies are ended and replaced,
# the other program is left alone.
case_console_running_replaced() {
  prepare
  start_app "$app" "$name" || die "a second version 1 did not start"
  local v1_second=$APP_PID
  mkdir -p "$work/elsewhere"
  cp "$E2E_STANDIN_V1" "$work/elsewhere/$name"
  start_app "$work/elsewhere" "$name" || die "the other program did not start"
  local other=$APP_PID
  nginx_start_free "$srv" || die "nginx did not start"
  updater_start console
  updater_wait 60
  expect_installed
  check "the second copy of version 1 was ended" e2e_wait 10 process_gone "$v1_second"
  check "the program of the same name elsewhere still runs" \
    runs_from "$other" "$work/elsewhere/$name"
}

# --- GTK host under Xvfb ----------------------------------------------------

x_has_window() { x_window "$1" >/dev/null; }

# True when the window is open or the updater has ended (a wait for a window
# need not go on then).
window_or_end() { x_has_window "$1" || [ -f "$work/updater.rc" ]; }

# gtk_wait TITLE: waits for the window; fails when it never came.
gtk_wait() {
  e2e_wait 30 window_or_end "$1" && x_has_window "$1"
}

# gtk_window TITLE: waits for the window and prints its id.
gtk_window() {
  gtk_wait "$1" && x_window "$1"
}

# The GTK host under ThreadSanitizer: the toolkit's libraries are not
# instrumented (see gtk_tsan.supp).
gtk_sanitizer_options() {
  if [ -n "${TSAN_OPTIONS:-}" ]; then
    export TSAN_OPTIONS="$TSAN_OPTIONS:suppressions=$here/gtk_tsan.supp"
  fi
}

case_gtk_update() {
  prepare
  xvfb_start "$work" || die "Xvfb did not start"
  gtk_sanitizer_options
  nginx_start_free "$srv" || die "nginx did not start"
  updater_start gtk
  check "window 升级程序 appears" gtk_wait "升级程序"
  check "window 正在更新中.... appears" gtk_wait "正在更新中...."
  local box
  box=$(gtk_window "恭喜") || die "no message box 恭喜"
  check "both windows stay open under the message box" \
    eval 'x_has_window "升级程序" && x_has_window "正在更新中...."'
  check "version 2 is not started before the message is answered" not version_is 2
  x_answer "$box"
  updater_wait 60
  expect_installed
}

# Closing both windows while the download runs ends the updater with exit
# code 0 and installs nothing.
case_gtk_close_windows() {
  prepare
  local before
  before=$(snapshot)
  xvfb_start "$work" || die "Xvfb did not start"
  gtk_sanitizer_options
  nginx_start_free "$srv" "limit_rate 8k;" || die "nginx did not start"
  updater_start gtk
  local main update
  main=$(gtk_window "升级程序") || die "no window 升级程序"
  update=$(gtk_window "正在更新中....") || die "no window 正在更新中...."
  e2e_wait 30 test -e "$app/svvideo.zip" || die "the download did not begin"
  "$here/x_close_window.py" "$update" || die "could not close 正在更新中...."
  # A bounded look for an end that must not come; a wrong end shows up here
  # or in the checks below.
  check "closing one window leaves the updater running" \
    not e2e_wait 2 test -f "$work/updater.rc"
  "$here/x_close_window.py" "$main" || die "could not close 升级程序"
  updater_wait 30
  check "exit code 0 (was $rc)" [ "$rc" = 0 ]
  check "version 1 still runs" runs_from "$v1_pid" "$app/$name"
  check "nothing was installed" \
    diff <(echo "$before") <(snapshot_without_download)
  check "no success message" not output_has "更新成功"
}

# outer_size WINDOW: the window's size with the frame a window manager added.
outer_size() {
  local info width height left=0 right=0 top=0 bottom=0 extents
  info=$(xwininfo -id "$1")
  width=$(sed -n 's/^ *Width: *//p' <<<"$info")
  height=$(sed -n 's/^ *Height: *//p' <<<"$info")
  extents=$(xprop -id "$1" _NET_FRAME_EXTENTS 2>/dev/null | sed -n 's/.*= //p')
  [ -n "$extents" ] && IFS=', ' read -r left right top bottom <<<"$extents"
  echo "$((width + left + right))x$((height + top + bottom))"
}

# Under a window manager the windows have their designed sizes frame
# included. No server: the updater keeps trying with both windows open.
case_gtk_frame_sizes() {
  prepare
  xvfb_start "$work" || die "Xvfb did not start"
  wm_start "$work" || die "the window manager did not start"
  gtk_sanitizer_options
  updater_start gtk
  local main update
  main=$(gtk_window "升级程序") || die "no window 升级程序"
  update=$(gtk_window "正在更新中....") || die "no window 正在更新中...."
  # shellcheck disable=SC2016 # expanded by eval
  check "the frame is there" eval 'xprop -id "$main" _NET_FRAME_EXTENTS | grep -q ='
  # The window manager frames the window, then the host fits it.
  # shellcheck disable=SC2016 # expanded by eval at every try
  check "升级程序 is 321x178 outside (was $(outer_size "$main"))" \
    e2e_wait 10 eval '[ "$(outer_size "$main")" = 321x178 ]'
  # shellcheck disable=SC2016 # expanded by eval at every try
  check "正在更新中.... is 333x80 outside (was $(outer_size "$update"))" \
    e2e_wait 10 eval '[ "$(outer_size "$update")" = 333x80 ]'
  signal_updater TERM
  updater_wait 30
}

# size_is WINDOW SIZE: true when the window's outer size is SIZE.
size_is() { [ "$(outer_size "$1")" = "$2" ]; }

# A download slow enough that the progress line runs long (the time left in
# minutes): under a window manager the update window keeps its designed size
# all along. Then a run that finds the release installed: its message box is
# wide enough for its caption (at 150 px the caption showed "升… 序").
case_gtk_long_line() {
  prepare
  xvfb_start "$work" || die "Xvfb did not start"
  wm_start "$work" || die "the window manager did not start"
  gtk_sanitizer_options
  nginx_start_free "$srv" "limit_rate 2k;" || die "nginx did not start"
  updater_start gtk
  local update
  update=$(gtk_window "正在更新中....") || die "no window 正在更新中...."
  e2e_wait 30 test -e "$app/svvideo.zip" || die "the download did not begin"
  # shellcheck disable=SC2016 # expanded by eval at every try
  check "正在更新中.... is 333x80 outside (was $(outer_size "$update"))" \
    e2e_wait 10 eval 'size_is "$update" 333x80'
  # A bounded look for a change that must not come, over several ticks of
  # the progress line.
  # shellcheck disable=SC2016 # expanded by eval at every try
  check "正在更新中.... keeps its size while the line runs long" \
    not e2e_wait 8 eval 'test -f "$work/updater.rc" || ! size_is "$update" 333x80'
  signal_updater TERM
  updater_wait 30

  printf 'version=2\n' >"$app/data/selvora-installed.txt"
  updater_start gtk
  # shellcheck disable=SC2317 # called by e2e_wait
  two_windows() { [ "$(xdotool search --onlyvisible --name '^升级程序$' 2>/dev/null | wc -l)" -ge 2 ]; }
  e2e_wait 30 two_windows || die "no message box 升级程序"
  local id box=""
  for id in $(xdotool search --onlyvisible --name '^升级程序$'); do
    size_is "$id" 321x178 || box=$id
  done
  [ -n "$box" ] || die "the message box is not told from the main window"
  local width
  width=$(outer_size "$box")
  width=${width%x*}
  check "the message box is wide enough for its caption (was $width px)" [ "$width" -ge 200 ]
  x_answer "$box"
  updater_wait 30
  check "exit code 0 (was $rc)" [ "$rc" = 0 ]
}

# x_answer WINDOW: the user presses Enter on the message box.
x_answer() {
  xdotool windowfocus --sync "$1" 2>/dev/null
  xdotool key --clearmodifiers Return
}

# --- main ---------------------------------------------------------------------

case "${1:-}" in
  console_good) case_console_good ;;
  console_wrong_key | console_garbage_signature | console_missing_signature | \
    console_tampered_archive) case_console_refused "${1#console_}" ;;
  console_server_late) case_console_server_late ;;
  console_cut_short) case_console_cut_short ;;
  console_running_replaced) case_console_running_replaced ;;
  console_terminated) case_console_terminated ;;
  console_no_server) case_console_no_server ;;
  gtk_update) case_gtk_update ;;
  gtk_close_windows) case_gtk_close_windows ;;
  gtk_frame_sizes) case_gtk_frame_sizes ;;
  gtk_long_line) case_gtk_long_line ;;
  *)
    echo "usage: $0 CASE" >&2
    exit 2
    ;;
esac

if [ "$failures" -ne 0 ]; then
  echo "--- updater output"
  cat "$out" 2>/dev/null
  exit 1
fi
echo "all checks passed"
