# shellcheck shell=bash
# Shell helpers shared by scripts/demo and the end-to-end tests: a temporary
# nginx on a loopback port, the application folder with a stand-in Selvora,
# a signed update archive, Xvfb, and bounded waits. Source it; it defines
# functions and a few variables and starts nothing by itself.
#
# Every process started here is recorded, and e2e_cleanup ends them by process
# id; it also ends any process whose executable lies under $E2E_ROOT (the
# stand-in applications the updater started), and nothing else.

E2E_PIDS=()          # processes started by these helpers, ended by e2e_cleanup
E2E_ROOT=""          # the folder whose programs e2e_cleanup may end
NGINX_PID=""
NGINX_PORT=""
XVFB_PID=""

e2e_log() { printf '%s\n' "$*" >&2; }

# not COMMAND...: succeeds when COMMAND fails (for checks that take a command).
not() { ! "$@"; }

# e2e_wait SECONDS COMMAND...: runs COMMAND every 50 ms until it succeeds;
# fails when SECONDS (whole seconds, so up to one less) have passed. Bounds
# are generous: they end a wait that went wrong.
e2e_wait() {
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  while ! "$@"; do
    [ "$SECONDS" -ge "$end" ] && return 1
    sleep 0.05
  done
}

# True when something accepts connections on 127.0.0.1:PORT.
e2e_port_open() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# e2e_serves PORT TOKEN [TLS]: true when the server on 127.0.0.1:PORT answers
# /.e2e-token with TOKEN, that is, when it is the one started with it; with
# TLS not empty, over https (the certificate not checked: the token is).
e2e_serves() {
  local answer
  if [ -n "${3:-}" ]; then
    answer=$(printf 'GET /.e2e-token HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' |
      timeout 5 openssl s_client -quiet -connect "127.0.0.1:$1" 2>/dev/null) || true
    [[ $answer == *"$2"* ]]
    return
  fi
  answer=$( (exec 3<>"/dev/tcp/127.0.0.1/$1" &&
    printf 'GET /.e2e-token HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3 &&
    timeout 5 cat <&3) 2>/dev/null) || return 1
  [[ $answer == *"$2"* ]]
}

# e2e_pick_port [FIRST COUNT]: a port nothing listens on now, from
# FIRST..FIRST+COUNT-1 (default 10000-18999): below the kernel's ephemeral
# range (so it is not handed out to a client) and below the 20000-29999 from
# which the updater's own whole-run tests take their compiled-in port. A port
# held free for a while (a server that comes up late) is taken from
# 19000-19999, which no other test picks from.
# shellcheck disable=SC2120 # e2e.sh passes a range; the default is for the rest
e2e_pick_port() {
  local port first=${1:-10000} count=${2:-9000}
  for _ in $(seq 1 50); do
    port=$((first + RANDOM % count))
    if ! e2e_port_open "$port"; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

# nginx_start PREFIX PORT [DIRECTIVES [CERTIFICATE KEY]]: serves PREFIX/www on
# 127.0.0.1:PORT with its configuration, logs and temporary files under
# PREFIX. DIRECTIVES are added to the location that serves the files
# (limit_rate, for example). With a certificate and its key (PEM files) it
# speaks https.
# Fails, leaving nothing running, when nginx cannot listen there. Waits until
# the port answers with a token of this server: another test's server taking
# the port first must not be mistaken for this one.
nginx_start() {
  local prefix=$1 port=$2 directives=${3:-} certificate=${4:-} key=${5:-}
  # Someone else's server there would answer in place of ours.
  e2e_port_open "$port" && return 1
  local listen="listen 127.0.0.1:$port;"
  if [ -n "$certificate" ]; then
    listen="listen 127.0.0.1:$port ssl; ssl_certificate $certificate; ssl_certificate_key $key;"
  fi
  mkdir -p "$prefix/www" "$prefix/nginx-tmp"
  local token="$$-$RANDOM-$RANDOM-$RANDOM"
  printf '%s\n' "$token" >"$prefix/www/.e2e-token"
  local user_line=""
  # Workers of a root master run as nobody, who could not read a private
  # temporary folder; stay as the caller instead.
  [ "$(id -u)" -eq 0 ] && user_line="user root root;"
  cat >"$prefix/nginx.conf" <<EOF
$user_line
daemon off;
worker_processes 1;
pid $prefix/nginx.pid;
error_log $prefix/nginx-error.log info;
events { worker_connections 64; }
http {
  access_log $prefix/nginx-access.log;
  client_body_temp_path $prefix/nginx-tmp/body;
  proxy_temp_path $prefix/nginx-tmp/proxy;
  fastcgi_temp_path $prefix/nginx-tmp/fastcgi;
  uwsgi_temp_path $prefix/nginx-tmp/uwsgi;
  scgi_temp_path $prefix/nginx-tmp/scgi;
  default_type application/octet-stream;
  server {
    $listen
    root $prefix/www;
    location / {
      $directives
    }
  }
}
EOF
  # /usr/sbin is not on an ordinary user's PATH on Debian.
  local nginx
  nginx=$(PATH="$PATH:/usr/sbin:/sbin" command -v nginx) || {
    e2e_log "nginx is not installed"
    return 1
  }
  "$nginx" -p "$prefix" -c "$prefix/nginx.conf" -e "$prefix/nginx-error.log" \
    >>"$prefix/nginx-output.log" 2>&1 &
  NGINX_PID=$!
  E2E_PIDS+=("$NGINX_PID")
  # shellcheck disable=SC2034 # read by the scripts that source this file
  NGINX_PORT=$port
  local end=$((SECONDS + 20))
  while ! e2e_serves "$port" "$token" "$certificate"; do
    if ! kill -0 "$NGINX_PID" 2>/dev/null || [ "$SECONDS" -ge "$end" ]; then
      kill "$NGINX_PID" 2>/dev/null || true
      wait "$NGINX_PID" 2>/dev/null || true
      NGINX_PID=""
      return 1
    fi
    sleep 0.05
  done
}

# nginx_start_free PREFIX [DIRECTIVES [CERTIFICATE KEY]]: nginx_start on a
# free port, trying a few in case another program takes the chosen one
# first. Sets NGINX_PORT.
nginx_start_free() {
  local port
  for _ in 1 2 3 4 5; do
    port=$(e2e_pick_port) || return 1
    nginx_start "$1" "$port" "${2:-}" "${3:-}" "${4:-}" && return 0
  done
  return 1
}

nginx_stop() {
  [ -n "$NGINX_PID" ] || return 0
  kill -TERM "$NGINX_PID" 2>/dev/null || true
  wait "$NGINX_PID" 2>/dev/null || true
  NGINX_PID=""
}

# xvfb_start LOGDIR: a virtual screen on a display number Xvfb picks itself;
# exports DISPLAY.
xvfb_start() {
  local logdir=$1
  local fifo="$logdir/xvfb-display"
  rm -f "$fifo"
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset \
    3>"$fifo" >"$logdir/xvfb.log" 2>&1 &
  XVFB_PID=$!
  E2E_PIDS+=("$XVFB_PID")
  local display=""
  # Xvfb writes the display number once it accepts clients; the read ends
  # empty if Xvfb dies first (the writer side closes).
  read -r -t 30 display <"$fifo" || true
  rm -f "$fifo"
  if [ -z "$display" ]; then
    e2e_log "Xvfb did not start; its log:"
    cat "$logdir/xvfb.log" >&2
    return 1
  fi
  export DISPLAY=":$display"
  # GTK on this screen: no Wayland even when the caller has one, and no
  # accessibility bus (there is no session bus to reach it).
  unset WAYLAND_DISPLAY
  export GDK_BACKEND=x11 NO_AT_BRIDGE=1
}

# True when a window whose title is exactly TITLE is mapped; prints its id.
x_window() {
  local ids
  ids=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null) || return 1
  [ -n "$ids" ] || return 1
  printf '%s\n' "$ids" | head -n 1
}

# wm_start LOGDIR: a window manager on the virtual screen, so that windows
# get frames with their captions (for pictures); waits until it manages.
wm_start() {
  openbox --sm-disable >"$1/openbox.log" 2>&1 &
  E2E_PIDS+=("$!")
  e2e_wait 20 eval 'xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"'
}

# x_screenshot WINDOW FILE: a picture of the window with its frame (the
# caption bar a window manager adds), cut from the screen.
x_screenshot() {
  local window=$1 file=$2 info x y width height left=0 right=0 top=0 bottom=0 extents
  # xwininfo, not xdotool: xdotool counts a reparented window's offset twice.
  info=$(xwininfo -id "$window")
  x=$(sed -n 's/.*Absolute upper-left X: *//p' <<<"$info")
  y=$(sed -n 's/.*Absolute upper-left Y: *//p' <<<"$info")
  width=$(sed -n 's/^ *Width: *//p' <<<"$info")
  height=$(sed -n 's/^ *Height: *//p' <<<"$info")
  extents=$(xprop -id "$window" _NET_FRAME_EXTENTS 2>/dev/null | sed -n 's/.*= //p')
  if [ -n "$extents" ]; then
    IFS=', ' read -r left right top bottom <<<"$extents"
  fi
  import -window root -crop \
    "$((width + left + right))x$((height + top + bottom))+$((x - left))+$((y - top))" \
    +repage "$file"
}

# app_layout DIR NAME STANDIN UPDATER: an application folder as the user has
# it: the application's executable DIR/NAME, data/system.ini naming it, the
# updater beside it, and some data of the application's own.
app_layout() {
  local dir=$1 name=$2 standin=$3 updater=$4
  mkdir -p "$dir/data"
  cp "$standin" "$dir/$name"
  cp "$updater" "$dir/selvora-updater"
  chmod 755 "$dir/$name" "$dir/selvora-updater"
  printf '[软件名称]\n文件名=%s\n' "$name" >"$dir/data/system.ini"
  printf 'settings of version 1\n' >"$dir/data/settings.txt"
}

# pack_update WWW NAME STANDIN CONTENT: WWW/svvideo.zip holding version 2 of
# the application under NAME and a few files in folders, as a publisher ships
# it; CONTENT (an empty or new folder) keeps what went into the archive.
pack_update() {
  local www=$1 name=$2 standin=$3 staging=$4
  mkdir -p "$staging/data" "$staging/res/images" "$staging/docs"
  cp "$standin" "$staging/$name"
  chmod 755 "$staging/$name"
  printf 'settings of version 2\n' >"$staging/data/settings.txt"
  printf 'new in version 2\n' >"$staging/data/changes.txt"
  # Large enough that a rate-limited server needs several seconds for it.
  head -c 262144 /dev/urandom >"$staging/res/images/banner.bin"
  printf '版本 2 的说明\n' >"$staging/docs/说明.txt"
  mkdir -p "$www"
  rm -f "$www/svvideo.zip"
  (cd "$staging" && zip -q -r -X "$(realpath "$www")/svvideo.zip" .)
}

# sign_update WWW SECRETKEY [VERSION]: WWW/svvideo.zip.minisig, made as the
# README tells publishers to sign, with the release's version (2 unless
# given) and the signing time (the key has no password: made with
# minisign -G -W).
sign_update() {
  local www=$1 key=$2 version=${3:-2}
  minisign -S -s "$key" -m "$www/svvideo.zip" -x "$www/svvideo.zip.minisig" \
    -t "version=$version timestamp:$(date +%s)" >/dev/null </dev/null
}

# make_key DIR: DIR/key.pub and DIR/key.sec, a key pair without a password;
# prints the public key's base64 line.
make_key() {
  local dir=$1
  mkdir -p "$dir"
  if [ ! -f "$dir/key.sec" ]; then
    minisign -G -W -p "$dir/key.pub" -s "$dir/key.sec" >/dev/null </dev/null || return 1
  fi
  sed -n 2p "$dir/key.pub"
}

# start_app DIR NAME: runs DIR/NAME (as the user started the application
# earlier) and waits until it has reported itself in DIR/version.txt; sets
# APP_PID to its process id.
start_app() {
  local dir=$1 name=$2
  rm -f "$dir/version.txt"
  (cd "$dir" && exec "./$name") </dev/null >/dev/null 2>&1 &
  APP_PID=$!
  # The shell still reaps it, but does not announce its end (the updater
  # kills it by design).
  disown "$APP_PID"
  E2E_PIDS+=("$APP_PID")
  e2e_wait 20 app_reported "$dir" "$APP_PID"
}

# True when DIR/version.txt was written by process PID.
app_reported() {
  [ -f "$1/version.txt" ] && [ "$(cut -d' ' -f2 "$1/version.txt")" = "$2" ]
}

# True when process PID is alive and runs the executable PATH.
runs_from() {
  [ "$(readlink "/proc/$1/exe" 2>/dev/null)" = "$2" ]
}

# True when process PID has ended (or is a zombie waiting for its parent).
process_gone() {
  [ ! -e "/proc/$1" ] || [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" = Z ]
}

# e2e_cleanup: ends every process these helpers started and every process
# running an executable under $E2E_ROOT, then waits for them.
e2e_cleanup() {
  local pid exe
  for pid in "${E2E_PIDS[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  if [ -n "$E2E_ROOT" ]; then
    for exe in /proc/[0-9]*/exe; do
      case "$(readlink "$exe" 2>/dev/null)" in
        "$E2E_ROOT"/*)
          pid=${exe#/proc/}
          kill -KILL "${pid%/exe}" 2>/dev/null || true
          ;;
      esac
    done
  fi
  for pid in "${E2E_PIDS[@]}"; do
    e2e_wait 10 process_gone "$pid" || kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  E2E_PIDS=()
  NGINX_PID=""
  XVFB_PID=""
}
