#!/usr/bin/env bash
# Tests scripts/check-includes on small trees: a clean tree passes, and each
# kind of breach is found with its file and line, while the exemptions hold.
# Usage: check_includes_test.sh PATH_TO_CHECK_INCLUDES
set -uo pipefail
check=${1:?usage: check_includes_test.sh PATH_TO_CHECK_INCLUDES}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL: $1"
  failures=$((failures + 1))
}

# put FILE TEXT: writes a file of the tree under test.
put() {
  mkdir -p "$work/tree/$(dirname "$1")"
  printf '%s\n' "$2" >"$work/tree/$1"
}

put downlib/include/downlib/download.h '#include <string>'
put downlib/task.h '#include <atomic>'
put downlib/task.cpp '#include "downlib/task.h"'
put host/posix/socket.cpp $'#include <sys/socket.h>\n#include <openssl/ssl.h>'
put host/win32/win32.h $'#include <winsock2.h>\n#include <windows.h>'
put host/win32/socket.cpp $'#include "host/win32/win32.h"\n#include <ws2tcpip.h>'
put updater/flow.cpp $'#include "downlib/download.h"\n#include "host/file.h"'
put tests/downlib/task_test.cpp '#include "downlib/task.h"'
put fuzz/url_fuzz.cpp '#include "downlib/http/url.h"'
put downlib/http/http.cpp $'#include "downlib/http/exchange.h"\n#include "downlib/events.h"'
if ! out=$("$check" "$work/tree" 2>&1); then fail "a clean tree was refused: $out"; fi

# Each breach: file, text, and the FILE:LINE the check must print.
while IFS='|' read -r file text expected; do
  rm -rf "$work/bad" && cp -r "$work/tree" "$work/bad"
  mkdir -p "$work/bad/$(dirname "$file")"
  printf '#include <string>\n%s\n' "$text" >"$work/bad/$file"
  if out=$("$check" "$work/bad" 2>&1); then
    fail "$file with '$text' passed"
  elif ! grep -qF "$expected" <<<"$out"; then
    fail "$file with '$text': expected $expected in: $out"
  fi
done <<'CASES'
updater/flow.cpp|#include "downlib/task.h"|updater/flow.cpp:2:
zip/reader.cpp|  #  include "downlib/http/http.h"|zip/reader.cpp:2:
downlib/tools/fetch.cpp|#include "downlib/worker.h"|downlib/tools/fetch.cpp:2:
downlib/include/downlib/download.h|#include "downlib/events.h"|downlib/include/downlib/download.h:2:
tests/updater/flow_test.cpp|#include "downlib/task.h"|tests/updater/flow_test.cpp:2:
downlib/worker.cpp|#include <unistd.h>|downlib/worker.cpp:2:
downlib/http/http.cpp|#include "downlib/task.h"|downlib/http/http.cpp:2:
downlib/http/socket.h|#include "downlib/worker.h"|downlib/http/socket.h:2:
host/file.h|#include <sys/stat.h>|host/file.h:2:
updater/main.cpp|#include <gtk/gtk.h>|updater/main.cpp:2:
tests/support/server.cpp|#include <netinet/in.h>|tests/support/server.cpp:2:
zip/extract.cpp|#include <openssl/evp.h>|zip/extract.cpp:2:
zip/extract.cpp|#include <windows.h>|zip/extract.cpp:2:
host/gui.cpp|#include "host/win32/win32.h"|host/gui.cpp:2:
host/posix/file.cpp|#include <windows.h>|host/posix/file.cpp:2:
host/win32/file.cpp|#include <unistd.h>|host/win32/file.cpp:2:
CASES

[ "$failures" -eq 0 ] && echo "check-includes: all cases passed"
exit $((failures > 0))
