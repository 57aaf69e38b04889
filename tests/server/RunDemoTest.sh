#!/usr/bin/env bash
# The README's run command as a newcomer meets it: scripts/run's
# demonstration with the programs of this build, once to its end, once
# interrupted at each of two points by a signal, and once with a server that
# cannot start. Every run must leave no
# process, mount or network namespace behind: whatever it started carries its
# tag in VESK_DEMO_TAG, and its mounts and namespaces carry the tag in their
# names.
#
#   RunDemoTest.sh SOURCE_DIR BUILD_DIR     (as root, inside scripts/isolated)
set -uo pipefail
root=$1
build=$2
failures=0
out=$(mktemp)
broken=$(mktemp -d)
trap 'rm -rf "$out" "$broken"' EXIT

fail() {
  echo "FAIL: $*"
  sed 's/^/    | /' "$out"
  failures=$((failures + 1))
}

# What a run with tag $1 left: processes with the tag, mounts and network
# namespaces with it in their names, seen from every process of the machine.
leftovers() {
  local tag=$1 p
  for p in /proc/[0-9]*; do
    if tr '\0' '\n' 2>/dev/null <"$p/environ" | grep -qx "VESK_DEMO_TAG=$tag"; then
      echo "process ${p#/proc/}: $(tr '\0' ' ' 2>/dev/null <"$p/cmdline")"
    fi
    grep -h -- "vesk-demo-$tag-" "$p/mountinfo" 2>/dev/null | sed "s|^|mount seen by ${p#/proc/}: |"
  done | sort -u
  ip netns list 2>/dev/null | grep -- "vesk-demo-$tag-" | sed 's/^/network namespace: /'
}

# Polls until file $1 holds text $2, at most $3 seconds.
await_text() {
  local end=$((SECONDS + $3))
  until grep -qF -- "$2" "$1"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.1
  done
}

check_clean() {  # tag, what
  local left
  left=$(leftovers "$1")
  [ -z "$left" ] || fail "$2 left behind:
$left"
}

# --- a whole run -------------------------------------------------------------
tag=t$$a
VESK_DEMO_TAG=$tag timeout -s KILL 120 "$root/scripts/run" --build-dir "$build" >"$out" 2>&1
rc=$?
if [ "$rc" -ne 0 ]; then
  fail "the demonstration ended with status $rc"
else
  for line in \
    'device A 10.231.7.1: server started' \
    'device B 10.231.7.2: server started' \
    "A found B's app: app 1 \"demo-B\" at 10.231.7.2" \
    "B's app printed it: \"hello B, this is A\" from [app 2 type 7 \"sender-A\" 10.231.7.1], via tcp" \
    'A -> B holiday-photos.bin: 100% sent, complete (4096 KiB)' \
    'B <- A holiday-photos.bin: 100% received, complete (4096 KiB)' \
    'the same bytes as A'"'"'s' \
    "B found A's app: app 1 \"demo-A\" at 10.231.7.1" \
    "A's app printed it: \"thank you A, the file arrived\" from [app 2 type 7 \"sender-B\" 10.231.7.2], via tcp" \
    'device A: server stopped cleanly' \
    'device B: server stopped cleanly' \
    'everything was seen' \
    'done: nothing is left behind'; do
    grep -qF -- "$line" "$out" || fail "the demonstration did not print: $line"
  done
fi
check_clean "$tag" "the whole run"

# --- interrupted runs ----------------------------------------------------------
# Signal, the line after which it comes, the exit status it gives.
while read -r sig after status; do
  tag=t$$${sig}
  after=${after//_/ }
  # Job control: the run gets its own process group, and SIGINT is not
  # ignored in it as it is in a background job of a script.
  set -m
  VESK_DEMO_TAG=$tag "$root/scripts/run" --build-dir "$build" >"$out" 2>&1 &
  run=$!
  set +m
  if ! await_text "$out" "$after" 60; then
    fail "SIG$sig: the demonstration never printed \"$after\""
    kill -KILL "$run" 2>/dev/null
  else
    kill -s "$sig" "$run"
  fi
  end=$((SECONDS + 60))
  while kill -0 "$run" 2>/dev/null && [ "$SECONDS" -lt "$end" ]; do sleep 0.1; done
  if kill -0 "$run" 2>/dev/null; then
    fail "SIG$sig: the demonstration did not end within 60 s of the signal"
    kill -KILL "$run" 2>/dev/null
  fi
  wait "$run"
  rc=$?
  [ "$rc" -eq "$status" ] || fail "SIG$sig: the demonstration ended with status $rc, not $status"
  grep -qF "interrupted by SIG$sig" "$out" || fail "SIG$sig: no word of the interruption"
  grep -qF "interrupted: nothing is left behind" "$out" || fail "SIG$sig: no word of the cleanup"
  check_clean "$tag" "the run interrupted by SIG$sig"
done <<'CASES'
INT watching_for_messages 130
TERM A_found_B's_app 143
CASES

# --- a step that fails ---------------------------------------------------------
# A server that cannot start: the run names the step, shows the server's
# words and ends with 1.
printf '#!/bin/sh\necho "vesk-server: 127.0.0.1:20014 is taken (another server runs?)" >&2\nexit 1\n' \
  >"$broken/vesk-server"
chmod +x "$broken/vesk-server"
mkdir "$broken/bin" && mv "$broken/vesk-server" "$broken/bin/" && ln -s "$build/bin/vesk-app" "$broken/bin/vesk-app"
tag=t$$f
VESK_DEMO_TAG=$tag timeout -s KILL 120 "$root/scripts/run" --build-dir "$broken" >"$out" 2>&1
rc=$?
[ "$rc" -eq 1 ] || fail "with a broken server: status $rc, not 1"
grep -qF "demonstration failed: the server of device A ended at its start" "$out" ||
  fail "with a broken server: no word of the step that failed"
grep -qF "20014 is taken" "$out" || fail "with a broken server: its output is not shown"
check_clean "$tag" "the failed run"

[ "$failures" -eq 0 ] && echo "the demonstration ran, was interrupted twice and failed once, leaving nothing behind"
[ "$failures" -eq 0 ]
