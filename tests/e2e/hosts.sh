# Sourced by the e2e scripts: hosts in network namespaces of their own, each with its own dbus-daemon and
# avahi-daemon (in a mount namespace where /run is the host's own folder) and one quillnest-cli with its own
# data folder, driven through a FIFO.
#
# The script sets `cli` (the CLI's path) and `limit` (seconds for the whole run), calls e2e_require with the
# tools it needs beyond the common ones, then e2e_begin; it names each host's namespace in ns[HOST] and its
# link in iface[HOST], and calls start_daemons HOST once the link is up.
set -uo pipefail
PATH=$PATH:/usr/sbin:/sbin

declare -A ns=() iface=() pid=() fd=() id=() port=()
extra_pids=()
work=
use_ipv6=${use_ipv6:-yes}

say() { echo "e2e: $*"; }
skip() { echo "e2e: SKIP: $*"; exit 77; }
fail() {
  local h
  echo "e2e: FAIL: $*" >&2
  for h in "${!ns[@]}"; do
    [ -f "$work/$h/cli.out" ] && { echo "--- host $h cli output (last lines)" >&2; tail -n 12 "$work/$h/cli.out" | cut -c1-300 >&2; }
    [ -s "$work/$h/cli.err" ] && { echo "--- host $h cli stderr" >&2; tail -n 15 "$work/$h/cli.err" >&2; }
    [ -s "$work/$h/avahi.log" ] && { echo "--- host $h avahi-daemon" >&2; tail -n 8 "$work/$h/avahi.log" >&2; }
  done
  exit 1
}

# e2e_require TOOL...: root, network namespaces, the daemons and these tools, else skip.
e2e_require() {
  local tool probe=qn-e2e-probe-$$
  [ -n "${cli:-}" ] || { echo "usage: $0 <path-to-quillnest-cli>" >&2; exit 2; }
  [ -x "$cli" ] || { echo "e2e: FAIL: $cli is not an executable" >&2; exit 2; }
  cli=$(readlink -f "$cli")
  [ "$(id -u)" -eq 0 ] || skip "needs root for network namespaces"
  for tool in ip avahi-daemon dbus-daemon jq sha256sum timeout "$@"; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
  done
  [ -d /etc/avahi/services ] || skip "/etc/avahi/services is missing (avahi-daemon not installed properly)"
  ip netns add "$probe" 2>/dev/null || skip "ip netns add does not work here"
  ip netns del "$probe"
}

stop_pid() {  # stop_pid PID: TERM, then KILL after 5 s
  local p=$1 i
  kill -0 "$p" 2>/dev/null || return 0
  kill -TERM "$p" 2>/dev/null
  for ((i = 0; i < 50; i++)); do kill -0 "$p" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$p" 2>/dev/null
}

close_input() {  # close_input HOST: closes our end of the CLI's input (end of input ends the CLI)
  local f=${fd[$1]:-}
  [ -n "$f" ] && exec {f}>&-
  unset 'fd[$1]'
}

e2e_cleanup() {
  local status=$? p h
  trap - EXIT INT TERM
  for h in "${!fd[@]}"; do close_input "$h"; done
  for p in "${pid[@]}" "${extra_pids[@]}"; do stop_pid "$p"; done
  # Whatever else still runs inside the namespaces was started by this script.
  for h in "${!ns[@]}"; do
    for p in $(ip netns pids "${ns[$h]}" 2>/dev/null); do stop_pid "$p"; done
    ip netns del "${ns[$h]}" 2>/dev/null
  done
  [ -n "${watchdog:-}" ] && kill "$watchdog" 2>/dev/null
  rm -rf "$work"
  exit "$status"
}

# e2e_begin: the work folder, the clean-up, and a watchdog that ends the run after `limit` seconds.
e2e_begin() {
  work=$(mktemp -d /tmp/qn-e2e.XXXXXX)
  chmod 755 "$work"
  trap e2e_cleanup EXIT
  trap 'fail "interrupted (a signal, or the time limit of $limit s)"' INT TERM
  # It holds no output open, and ends within a second once this script has ended.
  (
    for ((n = 0; n < limit; n++)); do
      sleep 1
      kill -0 $$ 2>/dev/null || exit 0
    done
    kill -TERM $$
  ) </dev/null >/dev/null 2>&1 &
  watchdog=$!
}

# in_host HOST CMD...: runs CMD in the host's network namespace, in a mount namespace of its own where
# /run is the host's own folder (so its dbus and avahi sockets are the only ones it sees) and
# /etc/avahi/services is empty (no static services).
host_prefix=(sh -c '
  mount --bind "$1/run" /run && mount --bind "$1/services" /etc/avahi/services || exit 97
  shift
  exec "$@"' sh)
in_host() {
  local h=$1
  shift
  ip netns exec "${ns[$h]}" "${host_prefix[@]}" "$work/$h" "$@"
}
# spawn HOST CMD... &: the same for a background process; the shell's $! is then CMD's own process id.
spawn() {
  local h=$1
  shift
  exec ip netns exec "${ns[$h]}" "${host_prefix[@]}" "$work/$h" "$@"
}

# host_dirs HOST: the host's folders: its /run, its (empty) /etc/avahi/services, home, data, outgoing.
host_dirs() {
  local d=$work/$1
  mkdir -p "$d/run" "$d/services" "$d/home" "$d/data" "$d/outgoing"
}

# stop_host HOST: stops every process in the host's namespace (TERM, then KILL); fails if any is left.
stop_host() {
  local p
  for p in $(ip netns pids "${ns[$1]}" 2>/dev/null); do stop_pid "$p"; done
  [ -z "$(ip netns pids "${ns[$1]}" 2>/dev/null)" ]
}

# start_daemons HOST: the host's dbus-daemon and avahi-daemon (on iface[HOST] only), running.
start_daemons() {
  local h=$1 d=$work/$1 deadline
  host_dirs "$h"
  mkdir -p "$d/run/dbus"
  cat >"$d/dbus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
EOF
  cat >"$d/avahi.conf" <<EOF
[server]
host-name=qn-e2e-$h
use-ipv4=yes
use-ipv6=$use_ipv6
allow-interfaces=${iface[$h]}
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-addresses=yes
publish-hinfo=no
publish-workstation=no
publish-domain=no
[reflector]
enable-reflector=no
EOF
  spawn "$h" dbus-daemon --config-file="$d/dbus.conf" --nofork --nopidfile >"$d/dbus.log" 2>&1 &
  pid[dbus_$h]=$!
  deadline=$((SECONDS + 10))
  until [ -S "$d/run/dbus/system_bus_socket" ]; do
    [ $SECONDS -lt $deadline ] || fail "dbus-daemon of host $h did not start: $(cat "$d/dbus.log")"
    sleep 0.1
  done
  start_avahi "$h"
}

# start_avahi HOST: starts the host's avahi-daemon and waits until it runs.
start_avahi() {
  local h=$1 deadline=$((SECONDS + 15))
  : >"$work/$h/avahi.log"
  spawn "$h" avahi-daemon -f "$work/$h/avahi.conf" --no-drop-root --no-chroot --no-rlimits \
    >"$work/$h/avahi.log" 2>&1 &
  pid[avahi_$h]=$!
  until grep -q "Server startup complete" "$work/$h/avahi.log"; do
    kill -0 "${pid[avahi_$h]}" 2>/dev/null || fail "avahi-daemon of host $h ended: $(tail -n 5 "$work/$h/avahi.log")"
    [ $SECONDS -lt $deadline ] || fail "avahi-daemon of host $h did not start within 15 s"
    sleep 0.1
  done
}

# start_cli HOST [WARNING-PREFIX]: starts the host's CLI with its own data folder and waits for its ready
# line. With a prefix, the CLI must have warned with a notice that starts with it; without, not at all.
start_cli() {
  local h=$1 expect=${2:-} d=$work/$1 deadline ready warning
  rm -f "$d/in" && mkfifo "$d/in"
  : >"$d/cli.out"
  spawn "$h" env -u DBUS_SESSION_BUS_ADDRESS HOME="$d/home" QUILLNEST_DATA_DIR="$d/data" \
    XDG_DATA_HOME="$d/home/.local/share" XDG_CONFIG_HOME="$d/home/.config" XDG_CACHE_HOME="$d/home/.cache" \
    DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/dbus/system_bus_socket \
    "$cli" <"$d/in" >"$d/cli.out" 2>"$d/cli.err" &
  pid[cli_$h]=$!
  local f
  exec {f}>"$d/in"
  fd[$h]=$f
  deadline=$((SECONDS + 60))
  until ready=$(jq -c 'select(.event == "ready")' "$d/cli.out" 2>/dev/null | head -n 1) && [ -n "$ready" ]; do
    kill -0 "${pid[cli_$h]}" 2>/dev/null || fail "the CLI of host $h ended before it was ready"
    [ $SECONDS -lt $deadline ] || fail "the CLI of host $h was not ready within 60 s"
    sleep 0.1
  done
  id[$h]=$(jq -r '.profile.id' <<<"$ready")
  port[$h]=$(jq -r '.profile.port' <<<"$ready")
  warning=$(jq -r 'select(.event == "notice") | .text' "$d/cli.out" 2>/dev/null | head -n 1)
  if [ -z "$expect" ]; then
    [ -z "$warning" ] || fail "host $h started with a warning: $warning"
  else
    [[ $warning == "$expect"* ]] || fail "host $h started without the warning '$expect…' (got '$warning')"
  fi
}

# await_cli_end HOST CAUSE: waits (20 s at most) until the host's CLI has ended, which must be with status 0.
await_cli_end() {
  local h=$1 deadline=$((SECONDS + 20)) status
  while kill -0 "${pid[cli_$h]}" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || fail "the CLI of host $h did not end within 20 s of $2"
    sleep 0.1
  done
  wait "${pid[cli_$h]}"
  status=$?
  unset "pid[cli_$h]"
  [ "$status" -eq 0 ] || fail "the CLI of host $h ended with status $status after $2"
}

# quit_cli HOST: quits the host's CLI and waits until it has ended with status 0.
quit_cli() {
  echo '{"cmd":"quit"}' >&"${fd[$1]}"
  close_input "$1"
  await_cli_end "$1" quit
}

# call HOST JSON [SECONDS]: sends one command and sets $reply to its answer (matched by a tag).
reply=
next=0
call() {
  local h=$1 json=$2 wait=${3:-30} t deadline
  next=$((next + 1))
  t="$next-$(date +%s%N)"
  jq -c --arg t "$t" '. + {tag: $t}' <<<"$json" >&"${fd[$h]}" || fail "cannot write to the CLI of host $h"
  deadline=$((SECONDS + wait))
  while :; do
    reply=$(jq -c --arg t "$t" 'select(.tag? == $t)' "$work/$h/cli.out" 2>/dev/null | head -n 1)
    [ -n "$reply" ] && return 0
    kill -0 "${pid[cli_$h]}" 2>/dev/null || fail "the CLI of host $h ended while answering $json"
    [ $SECONDS -lt $deadline ] || fail "no answer from host $h to $json within $wait s"
    sleep 0.1
  done
}

# ok HOST JSON [SECONDS]: like call, and the answer must be ok.
ok() {
  call "$@"
  [ "$(jq -r '.ok' <<<"$reply")" = true ] || fail "host $1 refused $2: $reply"
}

# peer_field HOST PEER-ID FIELD: sets $value to one field of that peer in the host's peers list
# ("" when the peer is unknown).
value=
peer_field() {
  ok "$1" '{"cmd":"peers"}'
  value=$(jq -r --arg id "$2" --arg f "$3" '.peers[] | select(.id == $id) | .[$f] | tostring' <<<"$reply" | head -n 1)
}

now_ms() { date +%s%3N; }

# wait_online HOST PEER-ID STATE SECONDS [SINCE-MS]: polls `peers` until the peer's online flag is STATE,
# at most SECONDS (may be fractional) from SINCE-MS (default: now).
wait_online() {
  local h=$1 peer=$2 want=$3 since=${5:-$(now_ms)} deadline
  deadline=$((since + $(awk -v s="$4" 'BEGIN { printf "%.0f", s * 1000 }')))
  while peer_field "$h" "$peer" online && [ "$value" != "$want" ]; do
    [ "$(now_ms)" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}
elapsed() { awk -v a="$1" -v b="$(now_ms)" 'BEGIN { printf "%.1f", (b - a) / 1000 }'; }

# message_field HOST PEER-ID MESSAGE-ID FIELD: sets $value to a field of that message in the host's
# conversation with that peer ("" when there is no such message).
message_field() {
  ok "$1" '{"cmd":"peers"}'
  value=$(jq -r --arg p "$2" --arg m "$3" --arg f "$4" \
    '.peers[] | select(.id == $p) | .messages[]? | select(.id == $m) | .[$f] | tostring' <<<"$reply" | head -n 1)
}

# wait_message HOST PEER-ID MESSAGE-ID: until the host has that message from that peer.
wait_message() {
  local deadline=$((SECONDS + 20))
  while message_field "$1" "$2" "$3" id && [ -z "$value" ]; do
    [ $SECONDS -lt $deadline ] || fail "host $1 did not receive message $3 within 20 s"
    sleep 0.2
  done
}

# send_text FROM TO TEXT: sends a text and checks that it arrived unchanged.
send_text() {
  local from=$1 to=$2 text=$3 mid
  ok "$from" "$(jq -nc --arg p "${id[$to]}" --arg t "$text" '{cmd: "sendText", peer: $p, text: $t}')"
  mid=$(jq -r '.messages[0] // empty' <<<"$reply")
  [ -n "$mid" ] || fail "sendText on host $from made no message: $reply"
  wait_message "$to" "${id[$from]}" "$mid"
  message_field "$to" "${id[$from]}" "$mid" text
  [ "$value" = "$text" ] || fail "host $to got the text '$value', not '$text'"
}

# tree_digest DIR: one digest over the tree's folders (empty ones too), file names and contents.
tree_digest() {
  (cd "$1" && {
    find . -mindepth 1 -type d -printf 'dir %p\n' | LC_ALL=C sort
    find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum
  } | sha256sum | cut -d' ' -f1)
}

# transfer FROM TO PATH FOLDER: sends PATH, accepts it on the other side, compares what arrived; sets
# $saved_digest to the digest of what arrived.
saved_digest=
transfer() {
  local from=$1 to=$2 path=$3 folder=$4 mid saved state
  ok "$from" "$(jq -nc --arg p "${id[$to]}" --arg path "$path" --argjson f "$folder" \
    '{cmd: "sendPaths", peer: $p, paths: [$path], folder: $f}')" 60
  mid=$(jq -r '.messages[0] // empty' <<<"$reply")
  [ -n "$mid" ] || fail "sendPaths on host $from made no message: $reply"
  wait_message "$to" "${id[$from]}" "$mid"
  ok "$to" "$(jq -nc --arg p "${id[$from]}" --arg m "$mid" '{cmd: "receive", peer: $p, message: $m}')" 120
  state=$(jq -r '.state' <<<"$reply")
  saved=$(jq -r '.savedPath // empty' <<<"$reply")
  [ "$state" = completed ] || fail "receiving $mid on host $to ended $state: $reply"
  [ -n "$saved" ] || fail "no saved path for $mid on host $to"
  case "$saved" in "$work/$to/home/"*) ;; *) fail "host $to saved $mid outside its home: $saved" ;; esac
  if [ "$folder" = true ]; then
    [ -d "$saved" ] || fail "host $to saved the folder as a non-folder: $saved"
    [ "$(tree_digest "$path")" = "$(tree_digest "$saved")" ] || {
      diff -r "$path" "$saved" >&2
      fail "the folder that arrived on host $to differs from the one sent"
    }
    saved_digest=$(tree_digest "$saved")
  else
    [ -f "$saved" ] || fail "host $to saved the file as a non-file: $saved"
    cmp -s "$path" "$saved" || fail "the file that arrived on host $to differs from the one sent"
    saved_digest=$(sha256sum "$saved" | cut -d' ' -f1)
  fi
  # The sender learns the final state on its next poll.
  local deadline=$((SECONDS + 20))
  while message_field "$from" "${id[$to]}" "$mid" state && [ "$value" != completed ]; do
    [ $SECONDS -lt $deadline ] || fail "host $from never saw $mid completed"
    sleep 0.3
  done
}
