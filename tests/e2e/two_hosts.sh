#!/usr/bin/env bash
# Two hosts on one virtual link: two network namespaces joined by a veth pair, each with its own
# dbus-daemon and avahi-daemon (each sees its own /run), and one quillnest-cli per host with its own data
# folder. Shows that the hosts find each other with no address typed, pair, exchange a text, a file and a
# folder in both directions, notice each other leaving and coming back, and ignore announcements that are
# not theirs to follow. Traffic stays on the veth link and loopback inside the namespaces.
#
# Usage: tests/e2e/two_hosts.sh <path-to-quillnest-cli>
# Exit status: 0 passed, 77 skipped (not root, no network namespaces, no avahi), anything else failed.
set -uo pipefail
PATH=$PATH:/usr/sbin:/sbin

cli=${1:-}
tag=$$
ns_a=qn-e2e-a-$tag ns_b=qn-e2e-b-$tag
if_a=qne2a$tag if_b=qne2b$tag
addr4_a=10.77.0.1 addr4_b=10.77.0.2
addr6_a=fd77::1 addr6_b=fd77::2
limit=${QN_E2E_LIMIT:-420}  # seconds for the whole run

say() { echo "e2e: $*"; }
skip() { echo "e2e: SKIP: $*"; exit 77; }
fail() {
  echo "e2e: FAIL: $*" >&2
  for h in a b; do
    [ -f "$work/$h/cli.out" ] && { echo "--- host $h cli output (last lines)" >&2; tail -n 12 "$work/$h/cli.out" | cut -c1-300 >&2; }
    [ -s "$work/$h/cli.err" ] && { echo "--- host $h cli stderr" >&2; tail -n 15 "$work/$h/cli.err" >&2; }
    [ -s "$work/$h/avahi.log" ] && { echo "--- host $h avahi-daemon" >&2; tail -n 8 "$work/$h/avahi.log" >&2; }
  done
  exit 1
}

[ -n "$cli" ] || { echo "usage: $0 <path-to-quillnest-cli>" >&2; exit 2; }
[ -x "$cli" ] || { echo "e2e: FAIL: $cli is not an executable" >&2; exit 2; }
cli=$(readlink -f "$cli")
[ "$(id -u)" -eq 0 ] || skip "needs root for network namespaces"
for tool in ip avahi-daemon avahi-browse avahi-publish-service dbus-daemon jq nc sha256sum timeout; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
[ -d /etc/avahi/services ] || skip "/etc/avahi/services is missing (avahi-daemon not installed properly)"
ip netns add "$ns_a" 2>/dev/null || skip "ip netns add does not work here"
ip netns del "$ns_a"

work=$(mktemp -d /tmp/qn-e2e.XXXXXX)
chmod 755 "$work"
declare -A pid=() fd=()
extra_pids=()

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

cleanup() {
  local status=$? p ns
  trap - EXIT INT TERM
  for h in a b; do close_input "$h"; done
  for p in "${pid[@]}" "${extra_pids[@]}"; do stop_pid "$p"; done
  # Whatever else still runs inside the namespaces was started by this script.
  for ns in "$ns_a" "$ns_b"; do
    for p in $(ip netns pids "$ns" 2>/dev/null); do stop_pid "$p"; done
    ip netns del "$ns" 2>/dev/null
  done
  [ -n "${watchdog:-}" ] && kill "$watchdog" 2>/dev/null
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'fail "interrupted (a signal, or the time limit of $limit s)"' INT TERM

# The whole run is bounded; each wait below has its own bound too.
# (It holds no output open, and ends within a second once this script has ended.)
(
  for ((n = 0; n < limit; n++)); do
    sleep 1
    kill -0 $$ 2>/dev/null || exit 0
  done
  kill -TERM $$
) </dev/null >/dev/null 2>&1 &
watchdog=$!

# --- the link -----------------------------------------------------------------------------------------
ip netns add "$ns_a" && ip netns add "$ns_b" || fail "cannot create the namespaces"
ip link add "$if_a" type veth peer name "$if_b" || fail "cannot create the veth pair"
ip link set "$if_a" netns "$ns_a" && ip link set "$if_b" netns "$ns_b" || fail "cannot move the veth ends"
ip -n "$ns_a" link set lo up && ip -n "$ns_b" link set lo up
ip -n "$ns_a" addr add "$addr4_a/24" dev "$if_a" && ip -n "$ns_a" addr add "$addr6_a/64" dev "$if_a" nodad
ip -n "$ns_b" addr add "$addr4_b/24" dev "$if_b" && ip -n "$ns_b" addr add "$addr6_b/64" dev "$if_b" nodad
ip -n "$ns_a" link set "$if_a" up && ip -n "$ns_b" link set "$if_b" up || fail "cannot bring the link up"

ns_of() { [ "$1" = a ] && echo "$ns_a" || echo "$ns_b"; }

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
  ip netns exec "$(ns_of "$h")" "${host_prefix[@]}" "$work/$h" "$@"
}
# spawn HOST CMD... &: the same for a background process; the shell's $! is then CMD's own process id.
spawn() {
  local h=$1
  shift
  exec ip netns exec "$(ns_of "$h")" "${host_prefix[@]}" "$work/$h" "$@"
}

# --- per host: dbus-daemon and avahi-daemon -------------------------------------------------------------
for h in a b; do
  d=$work/$h
  mkdir -p "$d/run/dbus" "$d/services" "$d/home" "$d/data" "$d/outgoing"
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
use-ipv6=yes
allow-interfaces=$([ "$h" = a ] && echo "$if_a" || echo "$if_b")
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
done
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

for h in a b; do
  deadline=$((SECONDS + 10))
  until [ -S "$work/$h/run/dbus/system_bus_socket" ]; do
    [ $SECONDS -lt $deadline ] || fail "dbus-daemon of host $h did not start: $(cat "$work/$h/dbus.log")"
    sleep 0.1
  done
  start_avahi "$h"
done
say "link up: host a $addr4_a $addr6_a, host b $addr4_b $addr6_b; dbus and avahi running in each"

# --- the CLIs ---------------------------------------------------------------------------------------------
declare -A id=() port=() next_tag=()
next=0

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

# quit_cli HOST: quits the host's CLI and waits until it has ended with status 0.
quit_cli() {
  local h=$1 deadline=$((SECONDS + 20)) status
  echo '{"cmd":"quit"}' >&"${fd[$h]}"
  close_input "$h"
  while kill -0 "${pid[cli_$h]}" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || fail "the CLI of host $h did not end within 20 s of quit"
    sleep 0.1
  done
  wait "${pid[cli_$h]}"
  status=$?
  unset "pid[cli_$h]"
  [ "$status" -eq 0 ] || fail "the CLI of host $h ended with status $status"
}

# call HOST JSON [SECONDS]: sends one command and sets $reply to its answer (matched by a tag).
reply=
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

t0=$(now_ms)
start_cli a
start_cli b
[ "${id[a]}" != "${id[b]}" ] || fail "both hosts have the same id"
say "host a: id ${id[a]:0:12}… port ${port[a]}; host b: id ${id[b]:0:12}… port ${port[b]}"

# --- discovery and pairing, with no address typed ----------------------------------------------------------
t0=$(now_ms)
wait_online a "${id[b]}" true 20 || fail "host a did not find and pair with host b within 20 s"
wait_online b "${id[a]}" true 20 || fail "host b did not find and pair with host a within 20 s"
paired=$(elapsed "$t0")
peer_field a "${id[b]}" host
host_ab=$value
peer_field b "${id[a]}" host
host_ba=$value
[ "$host_ab" = "$addr4_b" ] || fail "host a reached host b at $host_ab, not over IPv4 $addr4_b"
[ "$host_ba" = "$addr4_a" ] || fail "host b reached host a at $host_ba, not over IPv4 $addr4_a"
peer_field a "${id[b]}" port
[ "$value" = "${port[b]}" ] || fail "host a stored the port $value for host b, not ${port[b]}"
say "discovery: both hosts online to each other ${paired} s after start (a→b $host_ab, b→a $host_ba)"

# --- the announcement as avahi-browse sees it --------------------------------------------------------------
browse=$(in_host b timeout 10 avahi-browse -rpt _quillnest._tcp 2>/dev/null)
line=$(awk -F';' -v n="qn-${id[a]:0:20}" '$1 == "=" && $3 == "IPv4" && $4 == n' <<<"$browse" | head -n 1)
[ -n "$line" ] || fail "avahi-browse on host b does not show qn-${id[a]:0:20}: $browse"
IFS=';' read -r _ _ _ b_name b_type _ _ b_addr b_port b_txt <<<"$line"
[ "$b_type" = _quillnest._tcp ] && [ "$b_addr" = "$addr4_a" ] && [ "$b_port" = "${port[a]}" ] ||
  fail "avahi-browse shows an unexpected record: $line"
[[ $b_txt == *"\"id=${id[a]}\""* && $b_txt == *'"v=1"'* ]] || fail "avahi-browse shows TXT $b_txt"
say "avahi-browse on b: $b_name ($((${#b_name})) characters) port $b_port TXT $b_txt"

# --- text, file and folder in both directions --------------------------------------------------------------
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

# tree_digest DIR: one digest over the tree's folders (empty ones too), file names and contents.
tree_digest() {
  (cd "$1" && {
    find . -mindepth 1 -type d -printf 'dir %p\n' | LC_ALL=C sort
    find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum
  } | sha256sum | cut -d' ' -f1)
}

# transfer FROM TO PATH FOLDER: sends PATH, accepts it on the other side, compares what arrived.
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

for pair in "a b" "b a"; do
  read -r from to <<<"$pair"
  text="你好 ${to}，来自 ${from} 的消息 ✓"
  ok "$from" "$(jq -nc --arg p "${id[$to]}" --arg t "$text" '{cmd: "sendText", peer: $p, text: $t}')"
  mid=$(jq -r '.messages[0] // empty' <<<"$reply")
  [ -n "$mid" ] || fail "sendText on host $from made no message: $reply"
  wait_message "$to" "${id[$from]}" "$mid"
  message_field "$to" "${id[$from]}" "$mid" text
  [ "$value" = "$text" ] || fail "host $to got the text '$value', not '$text'"
  say "text $from→$to: arrived unchanged"

  src=$work/$from/outgoing
  file="$src/报告 $from.bin"
  head -c $((3 * 1024 * 1024 + 17)) /dev/urandom >"$file"
  transfer "$from" "$to" "$file" false
  say "file $from→$to: $(stat -c %s "$file") bytes, sha256 ${saved_digest:0:16}… verified"

  tree="$src/tree-$from"
  mkdir -p "$tree/sub/deeper" "$tree/empty" "$tree/sub/empty inside" "$tree/中文 目录"
  echo "top of $from" >"$tree/top.txt"
  head -c 200000 /dev/urandom >"$tree/sub/inner.bin"
  echo "leaf" >"$tree/sub/deeper/leaf.txt"
  : >"$tree/sub/deeper/empty-file"
  echo "说明" >"$tree/中文 目录/说明.txt"
  transfer "$from" "$to" "$tree" true
  say "folder $from→$to: $(find "$tree" -mindepth 1 | wc -l) entries incl. 2 empty folders, tree digest ${saved_digest:0:16}… verified"
done

# --- host b's avahi-daemon goes away and comes back ------------------------------------------------------------
# b's CLI is frozen first, so that a's polling of b can only fail after its 5-second connect limit: when a
# shows b offline sooner, that came from the withdrawn announcement (the daemon's goodbye).
t0=$(now_ms)
kill -STOP "${pid[cli_b]}"
stop_pid "${pid[avahi_b]}"
unset 'pid[avahi_b]'
wait_online a "${id[b]}" false 4.5 "$t0" || {
  kill -CONT "${pid[cli_b]}"
  fail "host a did not turn b offline when b's announcement was withdrawn"
}
lost=$(elapsed "$t0")
kill -CONT "${pid[cli_b]}"
deadline=$((SECONDS + 10))
prefix="设备发现暂不可用，请检查局域网权限："
until notice=$(jq -r --arg p "$prefix" 'select(.event == "notice" and (.text | startswith($p))) | .text' \
  "$work/b/cli.out" 2>/dev/null | head -n 1) && [ -n "$notice" ]; do
  kill -0 "${pid[cli_b]}" 2>/dev/null || fail "the CLI of host b ended when its avahi-daemon went away"
  [ $SECONDS -lt $deadline ] || fail "host b published no notice when its avahi-daemon went away"
  sleep 0.1
done
say "b's avahi-daemon stopped: b offline on a after $lost s (withdrawn announcement); b notices \"$notice\""

# Without a daemon b still starts (with a warning) and still reaches the peer it knows, on a new port.
quit_cli b
start_cli b "自动发现暂不可用，请检查本地网络权限："
warning=$(jq -r 'select(.event == "notice") | .text' "$work/b/cli.out" | head -n 1)
wait_online b "${id[a]}" true 20 || fail "host b without discovery did not reach the known host a"
wait_online a "${id[b]}" true 20 || fail "host a did not see b (without discovery) online"
peer_field a "${id[b]}" port
[ "$value" = "${port[b]}" ] || fail "host a did not learn b's new port ${port[b]} from b's hello (has $value)"
say "b restarted without a daemon: warns \"$warning\", pairs with the known a by polling"

start_avahi b
ok b '{"cmd":"refresh"}' 30
deadline=$((SECONDS + 15))
until in_host a timeout 10 avahi-browse -rpt _quillnest._tcp 2>/dev/null |
  grep -q "^=;.*;qn-${id[b]:0:20};_quillnest._tcp;local;.*;${port[b]};"; do
  [ $SECONDS -lt $deadline ] || fail "host b's announcement did not come back after refresh"
  sleep 0.5
done
wait_online a "${id[b]}" true 10 || fail "host a does not show b online after b's refresh"
wait_online b "${id[a]}" true 10 || fail "host b does not show a online after its refresh"
say "b's avahi-daemon back, refresh on b: announced again on port ${port[b]}, both online"

# --- one host leaves and comes back --------------------------------------------------------------------------
t0=$(now_ms)
quit_cli b
wait_online a "${id[b]}" false 15 || fail "host a still shows host b online 15 s after it quit"
say "host b quit: offline on host a after $(elapsed "$t0") s"

old_port=${port[b]}
t0=$(now_ms)
start_cli b
wait_online a "${id[b]}" true 20 || fail "host a did not see host b online again within 20 s"
wait_online b "${id[a]}" true 20 || fail "host b did not see host a online again within 20 s"
peer_field a "${id[b]}" port
[ "$value" = "${port[b]}" ] || fail "host a did not learn host b's new port ${port[b]} (has $value)"
say "host b restarted (port $old_port → ${port[b]}): online again on both within $(elapsed "$t0") s, no command given"

# --- announcements that must not be followed ------------------------------------------------------------------
# Published on host b with ports where listeners log every connection. Host a must connect to none of them;
# host b must not follow the first two either. (The one carrying a's id is a's own id only for host a.)
stranger=$(head -c 32 /dev/urandom | sha256sum | cut -d' ' -f1)
fake_ports=(47001 47002 47003)
fake_names=(qn-fake-v2 qn-fake-noid qn-fake-own)
fake_txt=("id=$stranger v=2" "v=1" "id=${id[a]} v=1")
for i in 0 1 2; do
  for family in 4 6; do
    spawn b timeout 30 nc "-$family" -lknv "${fake_ports[$i]}" >"$work/nc-$i-$family.log" 2>&1 &
    extra_pids+=($!)
  done
  # shellcheck disable=SC2086
  spawn b avahi-publish-service "${fake_names[$i]}" _quillnest._tcp "${fake_ports[$i]}" ${fake_txt[$i]} \
    >"$work/publish-$i.log" 2>&1 &
  extra_pids+=($!)
done
deadline=$((SECONDS + 15))
until [ "$(in_host a timeout 10 avahi-browse -rpt _quillnest._tcp 2>/dev/null | grep -c '^=;.*;qn-fake-')" -ge 3 ]; do
  [ $SECONDS -lt $deadline ] || fail "the fake announcements did not show up on host a"
  sleep 0.5
done
sleep 10  # several resolutions and two polling passes
for i in 0 1 2; do
  for family in 4 6; do
    log=$work/nc-$i-$family.log
    if [ "$i" -lt 2 ]; then
      ! grep -q "Connection received" "$log" || fail "${fake_names[$i]} was connected to: $(grep 'Connection received' "$log")"
    else
      ! grep -Eq "Connection received on ($addr4_a|$addr6_a) " "$log" ||
        fail "host a connected to an announcement of its own id: $(grep 'Connection received' "$log")"
    fi
  done
done
ok a '{"cmd":"peers"}'
[ "$(jq -r '[.peers[].id] | join(",")' <<<"$reply")" = "${id[b]}" ] || fail "host a lists other peers: $reply"
ok b '{"cmd":"peers"}'
[ "$(jq -r --arg s "$stranger" '[.peers[].id | select(. == $s)] | length' <<<"$reply")" = 0 ] ||
  fail "host b stored the v=2 stranger"
say "announcements with v=2, without id, and with host a's own id: never connected to by host a (nor the first two by b)"

say "PASS"
