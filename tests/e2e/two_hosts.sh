#!/usr/bin/env bash
# Two hosts on one virtual link: two network namespaces joined by a veth pair, each with its own
# dbus-daemon and avahi-daemon (each sees its own /run), and one quillnest-cli per host with its own data
# folder. Shows that the hosts find each other with no address typed, pair, exchange a text, a file and a
# folder in both directions, notice each other leaving and coming back, and ignore announcements that are
# not theirs to follow. Traffic stays on the veth link and loopback inside the namespaces.
#
# Usage: tests/e2e/two_hosts.sh <path-to-quillnest-cli>
# Exit status: 0 passed, 77 skipped (not root, no network namespaces, no avahi), anything else failed.
cli=${1:-}
limit=${QN_E2E_LIMIT:-420}  # seconds for the whole run
# shellcheck source=hosts.sh
. "$(dirname "$0")/hosts.sh"

tag=$$
ns[a]=qn-e2e-a-$tag ns[b]=qn-e2e-b-$tag
iface[a]=qne2a$tag iface[b]=qne2b$tag
ns_a=${ns[a]} ns_b=${ns[b]} if_a=${iface[a]} if_b=${iface[b]}
addr4_a=10.77.0.1 addr4_b=10.77.0.2
addr6_a=fd77::1 addr6_b=fd77::2

e2e_require avahi-browse avahi-publish-service nc
e2e_begin

# --- the link -----------------------------------------------------------------------------------------
ip netns add "$ns_a" && ip netns add "$ns_b" || fail "cannot create the namespaces"
ip link add "$if_a" type veth peer name "$if_b" || fail "cannot create the veth pair"
ip link set "$if_a" netns "$ns_a" && ip link set "$if_b" netns "$ns_b" || fail "cannot move the veth ends"
ip -n "$ns_a" link set lo up && ip -n "$ns_b" link set lo up
ip -n "$ns_a" addr add "$addr4_a/24" dev "$if_a" && ip -n "$ns_a" addr add "$addr6_a/64" dev "$if_a" nodad
ip -n "$ns_b" addr add "$addr4_b/24" dev "$if_b" && ip -n "$ns_b" addr add "$addr6_b/64" dev "$if_b" nodad
ip -n "$ns_a" link set "$if_a" up && ip -n "$ns_b" link set "$if_b" up || fail "cannot bring the link up"

for h in a b; do start_daemons "$h"; done
say "link up: host a $addr4_a $addr6_a, host b $addr4_b $addr6_b; dbus and avahi running in each"

# --- the CLIs ---------------------------------------------------------------------------------------------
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
for pair in "a b" "b a"; do
  read -r from to <<<"$pair"
  send_text "$from" "$to" "你好 ${to}，来自 ${from} 的消息 ✓"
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

# Without a daemon b still starts (with a warning) and still reaches the peer it knows (on the port it kept).
quit_cli b
start_cli b "自动发现暂不可用，请检查本地网络权限："
warning=$(jq -r 'select(.event == "notice") | .text' "$work/b/cli.out" | head -n 1)
wait_online b "${id[a]}" true 20 || fail "host b without discovery did not reach the known host a"
wait_online a "${id[b]}" true 20 || fail "host a did not see b (without discovery) online"
peer_field a "${id[b]}" port
[ "$value" = "${port[b]}" ] || fail "host a did not learn b's port ${port[b]} from b's hello (has $value)"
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
[ "$value" = "${port[b]}" ] || fail "host a did not learn host b's port ${port[b]} (has $value)"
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
