#!/usr/bin/env bash
# The demonstration that scripts/run gives: two simulated devices, A and B, on
# a private network of their own, each with its own server (vesk-server) and
# its own /sdcard. An app on each device watches for messages and files; A
# finds B's app, sends it a message and a file (with its progress), B answers
# with a message of its own, and every step is printed as it happens. Then
# everything is taken down again.
#
#   scripts/lib/demo.sh BIN_DIR     (BIN_DIR holds vesk-server and vesk-app)
#
# Needs root. The devices are network namespaces named
# vesk-demo-<tag>-a/-b, joined by veth pairs to a bridge in a third one
# (vesk-demo-<tag>-br), with addresses from 10.231.7.0/24 only; nothing is
# added to the network namespace that the script is started in, and no
# traffic leaves the three. The whole run happens in a mount and process
# namespace of its own: a trap stops every process and deletes the namespaces
# on every way out (also Ctrl-C and SIGTERM), and should even that be killed,
# the kernel ends whatever is left. The tag is VESK_DEMO_TAG, by default the
# script's process id. Exit 0 when every step was seen, 1 when one failed, 2
# for a bad call, 128 + the signal when interrupted.
set -uo pipefail

bin=${1:-}
if [ -z "$bin" ] || [ ! -x "$bin/vesk-server" ] || [ ! -x "$bin/vesk-app" ]; then
  echo "usage: $0 BIN_DIR (the directory with vesk-server and vesk-app; not found in \"$bin\")" >&2
  exit 2
fi
bin=$(cd "$bin" && pwd)

# ---------------------------------------------------------------------------
# The outer part: the demonstration proper runs in a mount and process
# namespace of its own (see above). It gets a process group of its own too, so
# that a Ctrl-C reaches it once, passed on from here, and never its servers
# directly.
if [ "${VESK_DEMO_INNER:-}" != 1 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "the demonstration needs root: it makes network and mount namespaces" >&2
    exit 2
  fi
  for tool in ip unshare nsenter mount sha256sum; do
    command -v "$tool" >/dev/null || { echo "the demonstration needs $tool" >&2; exit 2; }
  done
  export VESK_DEMO_TAG=${VESK_DEMO_TAG:-$$}
  case "$VESK_DEMO_TAG" in
    *[!A-Za-z0-9]* | "" ) echo "VESK_DEMO_TAG must be letters and digits" >&2; exit 2 ;;
  esac
  [ ${#VESK_DEMO_TAG} -le 20 ] || { echo "VESK_DEMO_TAG is too long (20 at most)" >&2; exit 2; }
  set -m
  VESK_DEMO_INNER=1 unshare --mount --propagation private --pid --fork --mount-proc --kill-child -- \
    "$0" "$bin" </dev/null &
  runner=$!
  set +m
  pass_on() {  # signal: to the demonstration, the child of unshare
    local inner
    inner=$(cat "/proc/$runner/task/$runner/children" 2>/dev/null)
    if [ -n "$inner" ]; then
      kill -s "$1" $inner 2>/dev/null
    else
      kill -KILL "$runner" 2>/dev/null  # not started yet: its end takes everything along
    fi
  }
  trap 'pass_on INT' INT
  trap 'pass_on TERM' TERM
  trap 'pass_on HUP' HUP
  while :; do
    wait "$runner"
    rc=$?
    kill -0 "$runner" 2>/dev/null || break
  done
  exit "$rc"
fi

# ---------------------------------------------------------------------------
# The demonstration, in its own mount and process namespace.
tag=$VESK_DEMO_TAG
type=7                      # the interaction type of the demonstration's apps
net=10.231.7
names=(A B)
declare -A ns ip mac server app_id watcher
ns[A]=vesk-demo-$tag-a ns[B]=vesk-demo-$tag-b
bridge=vesk-demo-$tag-br
ip[A]=$net.1 ip[B]=$net.2
mac[A]=02:00:0a:e7:07:01 mac[B]=02:00:0a:e7:07:02
work=""                     # logs of the run, removed at the end
current=""                  # a short-lived vesk-app in progress
made_sdcard=0 made_netns_dir=0 netns_mounted=0
failed=0
declare -A seen             # lines of each log already looked at

say() { printf '%s\n' "$*"; }

die() {
  failed=1
  printf 'demonstration failed: %s\n' "$*" >&2
  exit 1
}

alive() { [ -n "${1:-}" ] && kill -0 "$1" 2>/dev/null; }

# Waits at most $1 seconds for process $2 to end after signal $3, then kills it.
stop_pid() {
  local secs=$1 pid=$2 sig=$3 end
  alive "$pid" || return 0
  kill -s "$sig" "$pid" 2>/dev/null
  end=$((SECONDS + secs))
  while alive "$pid" && [ "$SECONDS" -lt "$end" ]; do sleep 0.1; done
  if alive "$pid"; then
    say "  (process $pid did not end within $secs s of SIG$sig: killed)"
    kill -KILL "$pid" 2>/dev/null
  fi
  wait "$pid" 2>/dev/null
}

# Prints the last lines of every log, after a failure.
show_logs() {
  local f
  [ -n "$work" ] && [ -d "$work" ] || return 0
  for f in "$work"/*.log; do
    [ -s "$f" ] || continue
    printf -- '--- last lines of %s:\n' "$(basename "$f" .log)" >&2
    tail -n 15 "$f" | sed 's/^/    /' >&2
  done
}

cleanup() {
  local rc=$? d
  trap '' INT TERM HUP  # a second Ctrl-C does not cut the cleanup short
  [ "$failed" = 1 ] && show_logs
  say "cleaning up: stopping the apps and servers, deleting the simulated devices"
  stop_pid 5 "$current" TERM
  for d in "${names[@]}"; do stop_pid 5 "${watcher[$d]:-}" TERM; done
  for d in "${names[@]}"; do stop_pid 10 "${server[$d]:-}" TERM; done
  for d in "${names[@]}"; do [ -e "/run/netns/${ns[$d]}" ] && ip netns delete "${ns[$d]}"; done
  [ -e "/run/netns/$bridge" ] && ip netns delete "$bridge"
  [ "$netns_mounted" = 1 ] && umount /run/netns
  [ "$made_netns_dir" = 1 ] && rmdir /run/netns 2>/dev/null
  [ "$made_sdcard" = 1 ] && rmdir /sdcard 2>/dev/null
  [ -n "$work" ] && rm -rf "$work"
  if [ "$rc" -eq 0 ]; then
    say "done: nothing is left behind"
  elif [ "$rc" -gt 128 ]; then
    say "interrupted: nothing is left behind"
  fi
  exit "$rc"
}

interrupted() {  # signal name, exit status
  say "interrupted by SIG$1"
  exit "$2"
}

trap cleanup EXIT
trap 'interrupted INT 130' INT
trap 'interrupted TERM 143' TERM
trap 'interrupted HUP 129' HUP

# Polls the command every tenth of a second for at most $1 seconds; dies with
# "$2 within $1 s" when it never succeeded.
wait_until() {
  local secs=$1 what=$2 end
  shift 2
  end=$((SECONDS + secs))
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || die "$what within $secs s"
    sleep 0.1
  done
}

# Sets NEW to the complete lines of log $1 not looked at before.
take_new() {
  local f=$1 total from
  NEW=""
  [ -f "$f" ] || return 0
  total=$(wc -l <"$f")
  from=${seen[$f]:-0}
  if [ "$total" -gt "$from" ]; then
    NEW=$(sed -n "$((from + 1)),${total}p" "$f")
    seen[$f]=$total
  fi
}

# The value of key $2 in a vesk-app line $1 (an unquoted value only).
field() { sed -n "s/.* $2=\([^ ]*\).*/\1/p" <<<"$1"; }

on_device() {  # device letter, command...: runs it in the device's network and mount namespaces
  local d=$1
  shift
  nsenter -t "${server[$d]}" -n -m "$@"
}

# Runs a vesk-app command on device $1, output to log $2, within $3 seconds;
# returns its exit status (124 when it was stopped at the time limit).
app_run() {
  local d=$1 log=$2 secs=$3 end rc
  shift 3
  on_device "$d" "$bin/vesk-app" "$@" </dev/null >"$log" 2>&1 &
  current=$!
  end=$((SECONDS + secs))
  while alive "$current"; do
    if [ "$SECONDS" -ge "$end" ]; then
      stop_pid 5 "$current" TERM
      current=""
      return 124
    fi
    sleep 0.1
  done
  wait "$current"
  rc=$?
  current=""
  return "$rc"
}

kib() { echo "$(( ($1 + 512) / 1024 )) KiB"; }

# --- the private network ----------------------------------------------------
work=$(mktemp -d "/tmp/vesk-demo-$tag.XXXXXX") || die "cannot make a directory for the logs"
if [ ! -d /sdcard ]; then mkdir /sdcard && made_sdcard=1 || die "cannot make /sdcard"; fi
if [ ! -d /run/netns ]; then mkdir -p /run/netns && made_netns_dir=1 || die "cannot make /run/netns"; fi
# The namespaces' names live in this run's own /run/netns.
mount -t tmpfs -o size=1m,mode=0755 "vesk-demo-$tag-netns" /run/netns && netns_mounted=1 ||
  die "cannot mount a tmpfs on /run/netns"

say "VESK demonstration: two simulated devices, A and B, on a private network"
sh_ok() { "$@" >"$work/ip.log" 2>&1 || die "setting up the network: $* failed ($(cat "$work/ip.log"))"; }
sh_ok ip netns add "$bridge"
sh_ok ip -n "$bridge" link set lo up
sh_ok ip -n "$bridge" link add br0 type bridge mcast_snooping 0
sh_ok ip -n "$bridge" link set br0 up
i=0
for d in "${names[@]}"; do
  i=$((i + 1))
  sh_ok ip netns add "${ns[$d]}"
  sh_ok ip -n "${ns[$d]}" link set lo up
  sh_ok ip -n "$bridge" link add "port$i" type veth peer name eth0 netns "${ns[$d]}"
  sh_ok ip -n "$bridge" link set "port$i" master br0 up
  sh_ok ip -n "${ns[$d]}" link set eth0 address "${mac[$d]}"
  sh_ok ip -n "${ns[$d]}" addr add "${ip[$d]}/24" broadcast "$net.255" dev eth0
  sh_ok ip -n "${ns[$d]}" link set eth0 up
  sh_ok ip -n "${ns[$d]}" route add default dev eth0
  # A device has nothing but its loopback and its one link to the bridge.
  links=$(ip -n "${ns[$d]}" -o link show | awk -F': ' '{sub(/@.*/, "", $2); print $2}' | sort | tr '\n' ' ')
  [ "$links" = "eth0 lo " ] || die "device $d has unexpected interfaces: $links"
done
say "  (network namespaces ${ns[A]} and ${ns[B]}, joined by a bridge in $bridge)"

# --- a server on each device --------------------------------------------------
# Each server gets a mount namespace with a fresh tmpfs on /sdcard; the apps
# below enter the server's network and mount namespaces.
port_open() { nsenter -t "${server[$1]}" -n bash -c 'exec 3<>/dev/tcp/127.0.0.1/20014' 2>/dev/null; }
is_server() { alive "${server[$1]}" && [ "$(readlink "/proc/${server[$1]}/exe")" = "$bin/vesk-server" ]; }
for d in "${names[@]}"; do
  ip netns exec "${ns[$d]}" unshare --mount --propagation private -- /bin/sh -c \
    'mount -t tmpfs -o size=256m,mode=0777 "$1" /sdcard && mkdir -p /sdcard/VESK /sdcard/received && exec "$2"' \
    sh "vesk-demo-$tag-sdcard-$d" "$bin/vesk-server" </dev/null >"$work/server-$d.log" 2>&1 &
  server[$d]=$!
done
started() { alive "${server[$1]}" || die "the server of device $1 ended at its start"; is_server "$1" && port_open "$1"; }
for d in "${names[@]}"; do
  wait_until 30 "the server of device $d did not take local apps on 127.0.0.1:20014" started "$d"
  say "device $d ${ip[$d]}: server started (vesk-server, serving local apps on 127.0.0.1:20014)"
done

# --- an app on each device watches ------------------------------------------------
watching() {
  alive "${watcher[$1]}" || die "the watching app of device $1 ended ($(tail -n 1 "$work/watch-$1.log"))"
  grep -q 'action=set-receive-option .*result=0' "$work/watch-$1.log"
}
for d in B A; do
  on_device "$d" "$bin/vesk-app" watch --type "$type" --name "demo-$d" --dir /sdcard/received \
    </dev/null >"$work/watch-$d.log" 2>&1 &
  watcher[$d]=$!
  wait_until 20 "the app of device $d was not registered" watching "$d"
  app_id[$d]=$(sed -n 's/^response action=register id=1 app=\([0-9]*\) .*/\1/p' "$work/watch-$d.log" | head -n 1)
  say "device $d: app \"demo-$d\" registered (app ${app_id[$d]} of type $type), watching for messages and for files into /sdcard/received"
done

# Finds the app "demo-<other>" on the other device from device $1 and prints it.
find_peer() {
  local d=$1 o=$2 log=$work/peers-$1.log found
  app_run "$d" "$log" 30 peers --type "$type" --name "finder-$d" --wait 20
  case $? in
    0) ;;
    4) die "device $d found no app of type $type on another device" ;;
    *) die "device $d could not search for apps ($(tail -n 1 "$log"))" ;;
  esac
  found=$(grep '^response action=search-app' "$log" | tail -n 1 |
    grep -o "\[app [0-9]* type $type \"demo-$o\" ${ip[$o]//./\\.}\]" | head -n 1)
  [ -n "$found" ] || die "device $d did not find device $o's app \"demo-$o\" (found: $(grep -o 'peers=.*' "$log" | tail -n 1))"
  [ "$(sed 's/^\[app \([0-9]*\) .*/\1/' <<<"$found")" = "${app_id[$o]}" ] ||
    die "device $d found $found, not app ${app_id[$o]} of device $o"
  say "$d found $o's app: app ${app_id[$o]} \"demo-$o\" at ${ip[$o]}"
}

# Sends text $3 from device $1 to the watching app of device $2; waits until
# that app printed it.
message() {
  local d=$1 o=$2 text=$3 log=$work/send-$1.log rc line from
  app_run "$d" "$log" 30 send --type "$type" --name "sender-$d" --to "${ip[$o]}" --app "${app_id[$o]}" "$text"
  rc=$?
  [ "$rc" -eq 0 ] || die "the message from $d to $o was not sent (vesk-app status $rc: $(tail -n 1 "$log"))"
  say "$d -> $o: message \"$text\" sent, and device $o's server confirmed it"
  got() { grep -F "action=receive-data" "$work/watch-$o.log" | grep -F "data=\"$text\"" | head -n 1; }
  has_message() { [ -n "$(got)" ]; }
  wait_until 20 "device $o's app did not print the message" has_message
  line=$(got)
  from=$(grep -o 'from=\[[^]]*\]' <<<"$line" | sed 's/^from=//')
  say "$o's app printed it: \"$text\" from $from, via $(field "$line" via)"
}

find_peer A B

message A B "hello B, this is A"

# --- a file from A to B, with its progress --------------------------------------------
size=4194304
file=/sdcard/demo/holiday-photos.bin
name=${file##*/}
on_device A sh -c "mkdir -p /sdcard/demo && head -c $size /dev/urandom >$file" || die "cannot make $file on device A"
sum_a=$(on_device A sha256sum "$file" | cut -d' ' -f1)
say "device A made $file on its own /sdcard ($(kib $size) of random bytes, sha256 ${sum_a:0:16}...)"

# Prints the milestones of a file event line $3 of side $1 ("sent"/"received")
# with arrow $2; sets FILE_DONE, FILE_ERROR.
declare -A step
file_event() {
  local side=$1 arrow=$2 line=$3 code current total pct
  code=$(field "$line" code)
  current=$(field "$line" current)
  total=$(field "$line" size)
  [ -n "$code" ] || return 0
  if (( code & 0x10000 )); then
    if [ "$side" = sent ]; then FILE_ERROR="A's sending app"; else FILE_ERROR="B's watching app"; fi
    FILE_ERROR="$FILE_ERROR got error $(( code & 0xffff ))"
    say "$arrow $name: error $(( code & 0xffff ))"
  elif (( code & 0x2000 )); then
    FILE_DONE=1
    say "$arrow $name: 100% $side, complete ($(kib "${total:-0}"))"
  elif (( code & 0x4000 )) && [ "${total:-0}" -gt 0 ]; then
    pct=$(( current * 100 / total ))
    # Every quarter is shown once, however many events the transfer gives.
    if [ "$pct" -lt 100 ] && [ $(( pct / 25 )) -gt "${step[$side]}" ]; then
      step[$side]=$(( pct / 25 ))
      say "$arrow $name: $pct% $side ($(kib "$current") of $(kib "$total"))"
    fi
  elif (( code & 0x1000 )); then
    say "$arrow $name: started"
  fi
}

# Looks at the new file events in log $1 (lines with action=$2) of side $3
# with arrow $4; sets the variable named $5 to 1 at the completion.
follow_file() {
  local line
  take_new "$1"
  [ -n "$NEW" ] || return 0
  while IFS= read -r line; do
    case $line in
      *"action=$2 "*)
        FILE_DONE=0 FILE_ERROR=""
        file_event "$3" "$4" "$line"
        [ "$FILE_DONE" = 1 ] && printf -v "$5" 1
        [ -z "$FILE_ERROR" ] || die "the transfer of $name failed: $FILE_ERROR" ;;
    esac
  done <<<"$NEW"
}
follow_send() { follow_file "$work/send-file-A.log" send-file-status sent "  A -> B" sent_done; }
follow_receive() { follow_file "$work/watch-B.log" receive-file received "  B <- A" received_done; }

on_device A "$bin/vesk-app" send-file --type "$type" --name sender-A --to "${ip[B]}" --app "${app_id[B]}" "$file" \
  </dev/null >"$work/send-file-A.log" 2>&1 &
current=$!
say "A -> B: sending $name over TCP"
step[sent]=0 step[received]=0
sent_done=0 received_done=0
end=$((SECONDS + 60))
while :; do
  running=0
  alive "$current" && running=1
  follow_send
  follow_receive
  [ "$running" = 1 ] || break
  [ "$SECONDS" -lt "$end" ] || die "the file transfer did not finish within 60 s"
  sleep 0.1
done
wait "$current"
rc=$?
current=""
[ "$rc" -eq 0 ] || die "vesk-app send-file on device A ended with status $rc"
[ "$sent_done" = 1 ] || die "device A's app saw no completion of the send"
receive_complete() { follow_receive; [ "$received_done" = 1 ]; }
wait_until 20 "device B's app did not report the file as received" receive_complete
sum_b=$(on_device B sha256sum "/sdcard/received/$name" 2>/dev/null | cut -d' ' -f1)
[ -n "$sum_b" ] || die "device B has no /sdcard/received/$name"
[ "$sum_b" = "$sum_a" ] || die "device B's copy differs: sha256 $sum_b, A's $sum_a"
say "device B has /sdcard/received/$name, the same bytes as A's (sha256 ${sum_b:0:16}... on both devices)"

# --- and back -------------------------------------------------------------------------------
find_peer B A
message B A "thank you A, the file arrived"

# --- the end ----------------------------------------------------------------------------------
for d in "${names[@]}"; do stop_pid 5 "${watcher[$d]}" TERM; watcher[$d]=""; done
for d in "${names[@]}"; do
  pid=${server[$d]}
  kill -TERM "$pid" 2>/dev/null
  end=$((SECONDS + 10))
  while alive "$pid" && [ "$SECONDS" -lt "$end" ]; do sleep 0.1; done
  alive "$pid" && die "the server of device $d did not stop within 10 s of SIGTERM"
  wait "$pid"
  rc=$?
  server[$d]=""
  [ "$rc" -eq 0 ] || die "the server of device $d ended with status $rc at its stop"
  say "device $d: server stopped cleanly"
done
say "everything was seen: discovery both ways, a message each way, and a file with its progress"
exit 0
