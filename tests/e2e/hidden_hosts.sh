#!/usr/bin/env bash
# Hosts that discovery cannot join. Host a and host b sit on two links joined by a router namespace that
# forwards unicast but, like any router, no multicast: each runs its own dbus-daemon and avahi-daemon, and
# neither can see the other's announcement. Shows that
#   - discovery finds nothing, and the diagnostics say so (and name a missing daemon when one is stopped);
#   - adding b by its address on a pairs both sides, a text and a file cross;
#   - after both restart they keep their ports and are online to each other again with no command given;
#   - host c on a's own link, whose port a firewall rule silences (its answers are routed into a black
#     hole), is seen by a's discovery, and a's diagnostics report "发现 …，但连接失败：连接超时".
# Traffic stays inside the namespaces this script makes.
#
# Usage: tests/e2e/hidden_hosts.sh <path-to-quillnest-cli>
# Exit status: 0 passed, 77 skipped (not root, no network namespaces, no avahi), anything else failed.
cli=${1:-}
limit=${QN_E2E_LIMIT:-360}  # seconds for the whole run
use_ipv6=no
# shellcheck source=hosts.sh
. "$(dirname "$0")/hosts.sh"

tag=$$
for h in a b c r; do ns[$h]=qn-hid-$h-$tag; done
for h in a b c; do iface[$h]=qnh$h$tag; done
bridge=qnbr$tag
declare -A addr=([a]=10.78.1.1 [c]=10.78.1.3 [b]=10.78.2.2) gateway=([a]=10.78.1.254 [c]=10.78.1.254 [b]=10.78.2.254)
silenced_port=47321 # host c's port, whose answers the firewall rule drops

e2e_require
e2e_begin

# --- the links and the router -------------------------------------------------------------------------------
for h in r a b c; do
  ip netns add "${ns[$h]}" || fail "cannot create the namespaces"
  ip -n "${ns[$h]}" link set lo up
done
ip -n "${ns[r]}" link add "$bridge" type bridge || fail "cannot create the bridge"
for h in a b c; do
  ip link add "${iface[$h]}" type veth peer name "qnr$h$tag" || fail "cannot create the veth pairs"
  ip link set "${iface[$h]}" netns "${ns[$h]}" && ip link set "qnr$h$tag" netns "${ns[r]}" || fail "cannot move the veth ends"
  ip -n "${ns[$h]}" addr add "${addr[$h]}/24" dev "${iface[$h]}"
  ip -n "${ns[$h]}" link set "${iface[$h]}" up
  ip -n "${ns[$h]}" route add default via "${gateway[$h]}"
done
# a and c share the bridge; b has a link of its own. The router forwards IPv4 between them.
ip -n "${ns[r]}" link set qnra$tag master "$bridge" && ip -n "${ns[r]}" link set qnrc$tag master "$bridge"
ip -n "${ns[r]}" addr add 10.78.1.254/24 dev "$bridge" && ip -n "${ns[r]}" addr add 10.78.2.254/24 dev qnrb$tag
for link in "$bridge" qnra$tag qnrb$tag qnrc$tag; do ip -n "${ns[r]}" link set "$link" up; done
ip netns exec "${ns[r]}" sysctl -qw net.ipv4.ip_forward=1 || fail "cannot turn on forwarding in the router"

start_daemons a
start_daemons b
say "a ${addr[a]} and b ${addr[b]} on two links joined by a router; dbus and avahi running in each"

# diagnose HOST: sets $reply to the host's diagnostics.
diagnose() { ok "$1" '{"cmd":"diagnose"}'; }
# has_line PREFIX: whether a line of the last diagnostics starts with PREFIX.
has_line() { jq -e --arg p "$1" '[.lines[].text | startswith($p)] | any' <<<"$reply" >/dev/null; }

# --- discovery finds nothing, and says why ---------------------------------------------------------------------
start_cli a
start_cli b
sleep 6 # on one link the two find each other within 2 s
for h in a b; do
  ok "$h" '{"cmd":"peers"}'
  [ "$(jq '.peers | length' <<<"$reply")" = 0 ] || fail "host $h found someone across the router: $reply"
done
diagnose a
summary=$(jq -r '.summary' <<<"$reply")
[[ $summary == 局域网中没有发现其他栗舟设备* ]] || fail "a's diagnostics do not name the silent network: $reply"
has_line "Avahi 守护进程正在运行" && has_line "本机已在局域网中公布为 qn-${id[a]:0:20}" &&
  has_line "网络接口 ${iface[a]}：${addr[a]}，支持组播" &&
  has_line "本机在 TCP 端口 ${port[a]} 上接受连接" || fail "a's diagnostics miss a fact: $reply"
say "discovery finds nobody; a's diagnostics: \"$summary\""

# Without its daemon, b's diagnostics name it.
stop_pid "${pid[avahi_b]}"
unset 'pid[avahi_b]'
call b '{"cmd":"refresh"}' 30
[ "$(jq -r '.ok' <<<"$reply")" = false ] || fail "b's refresh without a daemon succeeded: $reply"
diagnose b
summary=$(jq -r '.summary' <<<"$reply")
[[ $summary == "无法自动发现设备：Avahi 守护进程没有运行（Daemon not running）"* ]] ||
  fail "b's diagnostics do not name the missing daemon: $reply"
[ "$(jq -r '.discovery.daemonError' <<<"$reply")" = "Daemon not running" ] || fail "no daemon error in $reply"
say "b's avahi-daemon stopped: \"$summary\""
start_avahi b
ok b '{"cmd":"refresh"}' 30

# --- adding by address pairs both sides ------------------------------------------------------------------------
ok a "$(jq -nc --arg h "${addr[b]}" --argjson p "${port[b]}" '{cmd: "add", host: $h, port: $p}')" 30
[ "$(jq -r '.id' <<<"$reply")" = "${id[b]}" ] || fail "a added someone else at ${addr[b]}: $reply"
wait_online a "${id[b]}" true 10 || fail "host a does not show b online after adding it"
wait_online b "${id[a]}" true 10 || fail "host b does not show a online after a added it"
send_text a b "按地址添加之后的第一条消息 ✓"
file=$work/b/outgoing/跨路由.bin
head -c $((1024 * 1024 + 5)) /dev/urandom >"$file"
transfer b a "$file" false
say "a added b by address ${addr[b]}:${port[b]}: paired both ways, a text a→b and a file b→a (sha256 ${saved_digest:0:16}…) crossed"

# --- both restart: same ports, online again with no command ------------------------------------------------------
old_a=${port[a]} old_b=${port[b]}
quit_cli a
quit_cli b
t0=$(now_ms)
start_cli a
start_cli b
[ "${port[a]}" = "$old_a" ] && [ "${port[b]}" = "$old_b" ] ||
  fail "the ports changed across the restart: a $old_a → ${port[a]}, b $old_b → ${port[b]}"
wait_online a "${id[b]}" true 20 || fail "host a did not see b online again after both restarted"
wait_online b "${id[a]}" true 20 || fail "host b did not see a online again after both restarted"
say "both restarted on the same ports ($old_a, $old_b): online to each other again after $(elapsed "$t0") s"

# --- a device discovery sees but cannot reach --------------------------------------------------------------------
# c's answers from its port go into a black hole: connections to it time out, as behind a dropping firewall.
ip -n "${ns[c]}" rule add ipproto tcp sport "$silenced_port" lookup 100 &&
  ip -n "${ns[c]}" route add blackhole 0.0.0.0/0 table 100 || fail "cannot add the firewall rule on host c"
mkdir -p "$work/c/data"
echo "$silenced_port" >"$work/c/data/engine-port"
start_daemons c
start_cli c
[ "${port[c]}" = "$silenced_port" ] || fail "host c listens on ${port[c]}, not $silenced_port"
t0=$(now_ms)
deadline=$((SECONDS + 40))
failure_line="发现 设备 ${id[c]:0:12}，但连接失败：连接超时"
until diagnose a && has_line "$failure_line"; do
  [ $SECONDS -lt $deadline ] || fail "a's diagnostics did not report the failed connect to c within 40 s: $reply
avahi-browse on a: $(in_host a timeout 5 avahi-browse -rpt _quillnest._tcp 2>&1)"
  sleep 1
done
service=$(jq -c --arg id "${id[c]}" '.discovery.services[] | select(.id == $id)' <<<"$reply")
[ "$(jq -r '.outcome' <<<"$service")" = failed ] && [ "$(jq -r '.failure' <<<"$service")" = 连接超时 ] &&
  [ "$(jq -r '.addresses[0]' <<<"$service")" = "${addr[c]}" ] && [ "$(jq -r '.port' <<<"$service")" = "$silenced_port" ] ||
  fail "a's record of c is wrong: $service"
line=$(jq -r --arg p "$failure_line" '.lines[].text | select(startswith($p))' <<<"$reply")
summary=$(jq -r '.summary' <<<"$reply")
[[ $summary == 发现了其他设备，但无法连接* ]] || fail "a's verdict does not point at the firewall: $summary"
peer_field a "${id[c]}" online
[ "$value" != true ] || fail "host a shows the unreachable c online"
say "c seen by a's discovery after $(elapsed "$t0") s; a reports \"$line\""

say "PASS"
