#!/usr/bin/env bash
# The install path of scripts/install-deps, on any machine, without network or
# root: the script runs with a PATH of its own, where dpkg-query reports the
# chosen packages missing, apt-get and sudo record how they were called, and id
# says who runs it. Nothing outside a temporary folder is written.
#
#   install_deps_test.sh PATH_TO_INSTALL_DEPS
set -uo pipefail

script=${1:?usage: install_deps_test.sh PATH_TO_INSTALL_DEPS}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# stand_ins DIR UID WITH_SUDO: a bin folder with the real tools the script
# needs and stand-ins for the package tools. The stand-ins read their settings
# from files beside them, because sudo clears the environment.
stand_ins() {
  local bin=$1 uid=$2 with_sudo=$3 tool
  mkdir -p "$bin"
  for tool in bash env grep cat rm tee chmod mktemp dirname; do
    ln -s "$(command -v "$tool")" "$bin/$tool"
  done
  echo "$uid" >"$bin/uid"
  cat >"$bin/id" <<'EOF'
#!/usr/bin/env bash
[ "${1:-}" = -u ] && exec cat "$(dirname "$0")/uid"
echo "id stand-in: only -u" >&2; exit 1
EOF
  cat >"$bin/dpkg-query" <<'EOF'
#!/usr/bin/env bash
# dpkg-query -W -f='${Status}' PACKAGE
pkg=${!#}
if grep -qx -- "$pkg" "$(dirname "$0")/missing"; then
  echo "dpkg-query: no packages found matching $pkg" >&2; exit 1
fi
printf 'install ok installed'
EOF
  cat >"$bin/apt-get" <<'EOF'
#!/usr/bin/env bash
# One line per call: through sudo or not, the arguments, the debconf front
# end, and whether the policy file is in place.
here=$(dirname "$0")
policy=$(cat "$here/policy-path")
if [ -x "$policy" ]; then policy=in-place; else policy=none; fi
echo "${SUDO_USER:+sudo }apt-get $* [frontend=${DEBIAN_FRONTEND:-unset} policy=$policy]" >>"$here/calls"
if [ "$1" = install ] && [ -e "$here/fail-install" ]; then
  echo "E: Unable to locate package stand-in-failure" >&2
  exit 100
fi
EOF
  if [ "$with_sudo" != no ]; then
    # Like sudo: the caller's environment does not pass.
    cat >"$bin/sudo" <<'EOF'
#!/usr/bin/env bash
here=$(dirname "$0")
echo "sudo $*" >>"$here/sudo-calls"
if [ "$1" = -v ]; then
  [ -e "$here/sudo-refuses" ] && { echo "Sorry, user tester may not run sudo." >&2; exit 1; }
  exit 0
fi
exec env -i PATH="$PATH" SUDO_USER=tester "$@"
EOF
  fi
  chmod 755 "$bin"/id "$bin"/dpkg-query "$bin"/apt-get
  [ "$with_sudo" != no ] && chmod 755 "$bin/sudo"
  [ "$with_sudo" = refuses ] && touch "$bin/sudo-refuses"
  touch "$bin/missing" "$bin/calls" "$bin/sudo-calls"
}

failures=0
fail() {
  echo "FAIL [$name] $*"
  failures=$((failures + 1))
}

root_update="apt-get update -qq [frontend=noninteractive policy=in-place]"
root_install="apt-get install -y -qq --no-install-recommends tinyproxy [frontend=noninteractive policy=in-place]"

# name | uid | sudo (yes, no, refuses) | missing | policy before | apt-get install fails | purpose |
#   status | apt-get calls (';' between) | text expected in the output
cases="
root, one missing|0|yes|tinyproxy|no|no|test|0|$root_update;$root_install|Installing: tinyproxy
user with sudo|1000|yes|tinyproxy|no|no|test|0|sudo $root_update;sudo $root_install|Installing: tinyproxy
nothing missing|0|yes||no|no|test|0||
missing for another purpose only|0|yes|hyperfine|no|no|test demo|0||
the bench purpose takes it|0|yes|hyperfine|no|no|bench|0|${root_update};apt-get install -y -qq --no-install-recommends hyperfine [frontend=noninteractive policy=in-place]|Installing: hyperfine
unknown purpose|0|yes|tinyproxy|no|no|test nonsense|2||unknown purpose 'nonsense'
install fails, root|0|yes|tinyproxy|no|yes|test|1|$root_update;$root_install|E: Unable to locate package stand-in-failure
install fails, user|1000|yes|tinyproxy|no|yes|test|1|sudo $root_update;sudo $root_install|E: Unable to locate package stand-in-failure
user without sudo|1000|no|tinyproxy|no|no|test|1||  apt-get update && apt-get install -y --no-install-recommends tinyproxy
user whom sudo refuses|1000|refuses|tinyproxy|no|no|test|1||  apt-get update && apt-get install -y --no-install-recommends tinyproxy
policy file already there|0|yes|tinyproxy|yes|no|test|0|$root_update;$root_install|Installing: tinyproxy
"

n=0
while IFS='|' read -r name uid sudo missing policy_before fails purposes want_status want_calls want_text; do
  [ -z "$name" ] && continue
  failed_before=$failures
  dir=$work/case$((++n))
  bin=$dir/bin
  stand_ins "$bin" "$uid" "$sudo"
  policy=$dir/policy-rc.d
  echo "$policy" >"$bin/policy-path"
  [ -n "$missing" ] && echo "$missing" >"$bin/missing"
  [ "$fails" = yes ] && touch "$bin/fail-install"
  if [ "$policy_before" = yes ]; then
    printf '#!/bin/sh\nexit 0\n' >"$policy"
    chmod 755 "$policy"
  fi

  # shellcheck disable=SC2086 # the purposes are meant to split into words
  output=$(env -i PATH="$bin" SELVORA_POLICY_RC_FILE="$policy" bash "$script" $purposes 2>&1)
  status=$?

  [ "$status" = "$want_status" ] || fail "exit status $status, expected $want_status; output: $output"
  calls=$(cat "$bin/calls")
  expected=$(tr ';' '\n' <<<"$want_calls")
  [ "$calls" = "$expected" ] || fail "apt-get calls:
$calls
expected:
$expected"
  if [ "$uid" = 0 ] && [ -s "$bin/sudo-calls" ]; then
    fail "sudo used as root: $(cat "$bin/sudo-calls")"
  fi
  if [ -n "$want_text" ]; then
    grep -qF -- "$want_text" <<<"$output" || fail "output lacks '$want_text': $output"
  elif [ -n "$output" ]; then
    fail "expected no output, got: $output"
  fi
  if [ "$policy_before" = yes ]; then
    grep -q 'exit 0' "$policy" 2>/dev/null || fail "the policy file that was there before was changed or removed"
  elif [ -e "$policy" ]; then
    fail "policy file left behind"
  fi
  [ "$failures" -eq "$failed_before" ] && echo "ok   [$name]"
done <<<"$cases"

[ "$failures" -eq 0 ] || { echo "$failures failed checks"; exit 1; }
