#!/usr/bin/env bash
# Tests suite-reaper: a step that leaves nothing keeps its exit status and
# silence; a process left running, in a session of its own or an orphan of
# the step's own, is named, ended, and fails the step.
# Usage: reaper_test.sh SUITE_REAPER LEAKY_CHILD
set -uo pipefail
reaper=${1:?usage: reaper_test.sh SUITE_REAPER LEAKY_CHILD}
leaky=${2:?usage: reaper_test.sh SUITE_REAPER LEAKY_CHILD}
work=$(mktemp -d)
failures=0
fail() {
  echo "FAIL: $1"
  failures=$((failures + 1))
}

# Should the reaper miss one, this test ends what it made itself.
# shellcheck disable=SC2317 # called by the trap
cleanup() {
  local file pid
  for file in "$work"/pid*; do
    [ -f "$file" ] || continue
    pid=$(cat "$file")
    case "$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)" in
      *"--stay $work/"* | "sleep 100 ") kill -KILL "$pid" 2>/dev/null ;;
    esac
  done
  rm -rf "$work"
}
trap cleanup EXIT

gone() { [ ! -e "/proc/$1" ]; }

# reap EXPECTED COMMAND...: runs COMMAND under the reaper; fails unless it
# ends with EXPECTED. Its standard error is left in $work/err.
reap() {
  local expected=$1 code=0
  shift
  "$reaper" "$@" 2>"$work/err" || code=$?
  [ "$code" = "$expected" ] || fail "$* ended with $code, not $expected: $(cat "$work/err")"
}

reap 0 true
[ -s "$work/err" ] && fail "a clean step was reported: $(cat "$work/err")"
reap 3 sh -c 'exit 3'
[ -s "$work/err" ] && fail "a failed clean step was reported: $(cat "$work/err")"

# A copy of the leaky program in a session of its own; the step itself
# succeeds.
reap 1 "$leaky" "$work/pid-session"
pid=$(cat "$work/pid-session" 2>/dev/null)
if [ -z "$pid" ]; then
  fail "the leaky program wrote no process id"
else
  grep -qE "^  $pid  .*--stay " "$work/err" || fail "the copy in its own session was not named: $(cat "$work/err")"
  gone "$pid" || fail "the copy in its own session still runs"
fi

# An orphan of a step that fails: the step's own status stays.
reap 5 sh -c "sleep 100 & echo \$! >'$work/pid-orphan'; exit 5"
pid=$(cat "$work/pid-orphan" 2>/dev/null)
grep -qE "^  $pid  sleep 100$" "$work/err" || fail "the orphan was not named: $(cat "$work/err")"
gone "$pid" || fail "the orphan still runs"
grep -q "^suite-reaper: 1 process left running by \"sh -c" "$work/err" ||
  fail "no count in the report: $(cat "$work/err")"

[ "$failures" -eq 0 ] && echo "suite-reaper: all cases passed"
exit $((failures > 0))
