#!/usr/bin/env bash
# downlib-fetch.exe under Wine against nginx on the Linux side of the same
# machine, over http and https: whole files byte for byte (empty, 1 KiB,
# 100 MiB and a sparse 3 GiB one, with 1 and 8 connections), the refusals of
# servers whose certificate does not verify (with the texts of the Linux
# build), HTTP/1.1 agreed by ALPN, a missing file, and a download that goes on after the Wine process
# was killed with SIGKILL. The test authority is trusted the way a Windows
# user trusts one: in the current user's root store of the prefix, and only
# for the run.
#
# Usage: fetch_e2e.sh CASE   (http, https, refusals, resume)
# Environment: FETCH_EXE (downlib-fetch.exe), TRUST_EXE
# (selvora-trust-authority.exe), WINE_RUN (scripts/wine-run); the prefix's
# wineserver is the one scripts/test-windows started.
set -euo pipefail
case_name=${1:?usage: fetch_e2e.sh CASE}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../e2e/lib.sh
source "$here/../e2e/lib.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/selvora-wine-fetch.XXXXXX")
trusted=""
cleanup() {
  local status=$?
  if [ -n "$trusted" ]; then
    # The authority leaves the prefix's root store with the run.
    "$WINE_RUN" reg delete \
      "HKCU\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\$trusted" /f \
      >/dev/null 2>&1 || true
  fi
  nginx_stop
  e2e_cleanup
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

fail() {
  e2e_log "FAIL: $*"
  exit 1
}

# fetch ARGUMENTS...: downlib-fetch.exe with its standard error in
# $work/err and its exit status in $rc.
fetch() {
  rc=0
  "$WINE_RUN" "$FETCH_EXE" "$@" >"$work/out" 2>"$work/err" </dev/null || rc=$?
}

# same FILE SERVED: the download is the server's file byte for byte.
same() {
  cmp -s "$1" "$2" ||
    fail "$1 differs from $2 ($(stat -c %s "$1" 2>/dev/null || echo none) bytes): $(ls -a "$work") $(cat "$work/err")"
}

make_authority() {
  local key="-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
  (
    cd "$work"
    # shellcheck disable=SC2086 # the options are meant to split into words
    {
      openssl req -x509 $key -keyout ca.key -out ca.pem -days 2 \
        -subj '/CN=Selvora Test Authority' -addext basicConstraints=critical,CA:TRUE \
        -addext keyUsage=critical,keyCertSign,cRLSign
      printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >names.ext
      printf 'subjectAltName=DNS:other.test\n' >other.ext
      openssl req -new $key -keyout good.key -out good.csr -subj /CN=localhost
      openssl x509 -req -in good.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
        -extfile names.ext -out good.pem
      openssl x509 -req -in good.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days -1 \
        -extfile names.ext -out expired.pem
      openssl req -new $key -keyout other.key -out other.csr -subj /CN=other.test
      openssl x509 -req -in other.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
        -extfile other.ext -out other.pem
      openssl req -x509 $key -keyout self.key -out self.pem -days 2 -subj /CN=localhost \
        -addext subjectAltName=DNS:localhost,IP:127.0.0.1
    } >"$work/openssl.log" 2>&1
  ) || fail "openssl: $(cat "$work/openssl.log")"
}

trust_authority() {
  "$WINE_RUN" "$TRUST_EXE" add "$work/ca.pem" >/dev/null 2>&1 </dev/null ||
    fail "the prefix's root store refused the test authority"
  trusted=$(openssl x509 -in "$work/ca.pem" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g')
}

# serve [CERTIFICATE KEY]: nginx on a free port over $work/srv/www.
serve() {
  mkdir -p "$work/srv/www"
  nginx_start_free "$work/srv" "" "${1:-}" "${2:-}" || fail "nginx did not start"
}

# downloads SCHEME HOST: every size with 1 and 8 connections.
downloads() {
  local scheme=$1 host=$2 www="$work/srv/www"
  : >"$www/empty.bin"
  head -c 1024 /dev/urandom >"$www/kib.bin"
  head -c $((100 * 1024 * 1024)) /dev/urandom >"$www/large.bin"
  # A sparse file: three gibibytes of zeros with a few bytes among them.
  truncate -s $((3 * 1024 * 1024 * 1024 + 5)) "$www/huge.bin"
  printf 'middle' | dd of="$www/huge.bin" bs=1 seek=$((2 * 1024 * 1024 * 1024 + 7)) \
    conv=notrunc status=none
  printf 'end' | dd of="$www/huge.bin" bs=1 seek=$((3 * 1024 * 1024 * 1024 + 2)) \
    conv=notrunc status=none
  local name threads
  for name in empty.bin kib.bin large.bin huge.bin; do
    for threads in 1 8; do
      rm -f "$work/got.bin"
      fetch -n "$threads" "$scheme://$host:$NGINX_PORT/$name" "$work/got.bin"
      [ "$rc" -eq 0 ] || fail "$name, $threads connections: exit $rc: $(cat "$work/err")"
      same "$work/got.bin" "$www/$name"
    done
  done
  rm -f "$work/got.bin" "$www/huge.bin" "$www/large.bin"
}

# refused CERTIFICATE KEY HOST TEXT: the server is refused with TEXT and
# nothing is written.
refused() {
  nginx_stop
  serve "$work/$1" "$work/$2"
  printf 'x' >"$work/srv/www/f.bin"
  rm -f "$work/got.bin"
  fetch "https://$3:$NGINX_PORT/f.bin" "$work/got.bin"
  [ "$rc" -eq 1 ] || fail "$1: exit $rc, not 1"
  grep -qF "$4" "$work/err" || fail "$1: expected '$4' in: $(cat "$work/err")"
  [ ! -e "$work/got.bin" ] || fail "$1: a file was written"
}

case "$case_name" in
  http)
    serve
    downloads http 127.0.0.1
    # A missing file: the engine's text and the server's status.
    fetch "http://127.0.0.1:$NGINX_PORT/missing.bin" "$work/got.bin"
    [ "$rc" -eq 1 ] || fail "missing file: exit $rc"
    grep -qF '(HTTP 404 Not Found)' "$work/err" || fail "missing file: $(cat "$work/err")"
    ;;
  https)
    make_authority
    trust_authority
    serve "$work/good.pem" "$work/good.key"
    downloads https localhost
    # By address: the certificate's IP entry.
    printf 'by address' >"$work/srv/www/f.bin"
    fetch "https://127.0.0.1:$NGINX_PORT/f.bin" "$work/got.bin"
    [ "$rc" -eq 0 ] || fail "by address: exit $rc: $(cat "$work/err")"
    same "$work/got.bin" "$work/srv/www/f.bin"
    # Schannel offers HTTP/1.1 by ALPN, and nginx agrees to it.
    rm -f "$work/got.bin"
    fetch -v "https://localhost:$NGINX_PORT/f.bin" "$work/got.bin"
    [ "$rc" -eq 0 ] || fail "verbose: exit $rc: $(cat "$work/err")"
    grep -q '安全连接 \[localhost\]成功 (TLSv1\.[23], http/1\.1)' "$work/out" ||
      fail "no ALPN agreement in: $(grep -a '安全连接' "$work/out")"
    ;;
  refusals)
    make_authority
    # Not trusted yet: the authority is unknown to the prefix.
    refused good.pem good.key localhost \
      '服务器证书不受信任 [localhost] (unable to get local issuer certificate)'
    trust_authority
    refused self.pem self.key localhost '服务器证书不受信任 [localhost] (self-signed certificate)'
    refused expired.pem good.key localhost \
      '服务器证书已过期或尚未生效 [localhost] (certificate has expired)'
    refused other.pem other.key localhost '服务器证书与主机名不符 [localhost] (hostname mismatch)'
    refused other.pem other.key 127.0.0.1 '服务器证书与主机名不符 [127.0.0.1]'
    ;;
  resume)
    mkdir -p "$work/srv/www"
    head -c $((64 * 1024 * 1024)) /dev/urandom >"$work/srv/www/f.bin"
    nginx_stop
    nginx_start_free "$work/srv" "limit_rate 4m;" || fail "nginx did not start"
    "$WINE_RUN" "$FETCH_EXE" -n 4 "http://127.0.0.1:$NGINX_PORT/f.bin" "$work/got.bin" \
      >/dev/null 2>&1 </dev/null &
    runner=$!
    E2E_PIDS+=("$runner")
    # Killed once the record beside the file claims some bytes.
    claims() { [ -s "$work/got.bin.resume" ] && [ "$(stat -c %s "$work/got.bin.resume")" -gt 100 ]; }
    e2e_wait 60 claims || fail "no record of the partial download"
    sleep 1
    # wine-run execs Wine, whose process is the Windows program's.
    kill -KILL "$runner" || fail "no Wine process to kill"
    wait "$runner" 2>/dev/null || true
    [ -e "$work/got.bin.resume" ] || fail "the record went with the killed process"
    # The same URL, so the same port, without the limit.
    port=$NGINX_PORT
    nginx_stop
    nginx_start "$work/srv" "$port" || fail "nginx did not start again on $port"
    fetch -n 4 "http://127.0.0.1:$NGINX_PORT/f.bin" "$work/got.bin"
    [ "$rc" -eq 0 ] || fail "the resumed run: exit $rc: $(cat "$work/err")"
    same "$work/got.bin" "$work/srv/www/f.bin"
    [ ! -e "$work/got.bin.resume" ] || fail "the record stayed after the whole file arrived"
    grep -q '" 206 ' "$work/srv/nginx-access.log" || fail "the resumed run asked for no range"
    ;;
  *)
    fail "unknown case $case_name"
    ;;
esac
echo "fetch_e2e $case_name: passed"
