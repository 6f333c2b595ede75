#!/usr/bin/env bash
# Tests scripts/check-sources on a small tree: files listed by name or by
# their stem pass, a file that no CMakeLists.txt names is reported.
# Usage: check_sources_test.sh PATH_TO_CHECK_SOURCES
set -uo pipefail
check=${1:?usage: check_sources_test.sh PATH_TO_CHECK_SOURCES}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $1"
  failures=$((failures + 1))
}

mkdir -p "$work/lib/posix" "$work/tests/lib" "$work/fuzz"
touch "$work/lib/a.cpp" "$work/lib/posix/b.cpp" "$work/tests/lib/a_test.cpp" "$work/fuzz/url_fuzz.cpp"
printf 'add_library(lib STATIC a.cpp posix/b.cpp)\n' >"$work/lib/CMakeLists.txt"
printf 'foreach(name a_test)\nendforeach()\n' >"$work/tests/lib/CMakeLists.txt"
printf 'selvora_add_fuzzer(url lib)\n' >"$work/fuzz/CMakeLists.txt"
if ! out=$("$check" "$work" 2>&1); then fail "a fully listed tree was refused: $out"; fi

touch "$work/tests/lib/ab_test.cpp"
if out=$("$check" "$work" 2>&1); then
  fail "an unlisted test passed"
elif ! grep -qF "tests/lib/ab_test.cpp" <<<"$out"; then
  fail "the unlisted test was not named: $out"
fi

[ "$failures" -eq 0 ] && echo "check-sources: all cases passed"
exit $((failures > 0))
