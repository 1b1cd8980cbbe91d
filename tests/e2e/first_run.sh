#!/usr/bin/env bash
# The first run on a machine where nothing runs yet. Two network namespaces joined by a veth pair, each with
# a /run of its own. Host a has no dbus-daemon and no avahi-daemon: there the repository's scripts/run starts
# them, says so in one line, and starts the headless front end (no display), which gets ready without a
# discovery warning, in the caller's working directory. Host b runs its own daemons and must see a's
# announcement with avahi-browse. SIGTERM then ends a's front end cleanly and its announcement goes; a second
# scripts/run finds the daemons running and the same identity; once the daemons scripts/run started are
# stopped, nothing of host a is left.
#
# Usage: tests/e2e/first_run.sh <path-to-quillnest-cli>   (the one scripts/run builds: <repo>/build/cli/)
# Exit status: 0 passed, 77 skipped (not root, no network namespaces, no avahi), anything else failed.
cli=${1:-}
limit=${QN_E2E_LIMIT:-360}  # seconds for the whole run (scripts/run configures and checks the build)
# shellcheck source=hosts.sh
. "$(dirname "$0")/hosts.sh"
repo=$(cd "$(dirname "$0")/../.." && pwd)

tag=$$
ns[a]=qn-first-a-$tag ns[b]=qn-first-b-$tag
iface[a]=qnfa$tag iface[b]=qnfb$tag
addr_a=10.79.0.1 addr_b=10.79.0.2

e2e_require avahi-browse mkfifo
# scripts/run builds into <repo>/build; with a build elsewhere it would start a whole build of its own.
[ "$cli" = "$(readlink -f "$repo/build/cli/quillnest-cli")" ] ||
  skip "scripts/run uses $repo/build, and this build is $(dirname "$(dirname "$cli")")"
# What this machine's own /run holds now; scripts/run in host a must not change it.
machine_run() { ls -l /run/dbus/system_bus_socket /run/avahi-daemon/pid 2>&1; }
machine_before=$(machine_run)
e2e_begin

# --- the link -----------------------------------------------------------------------------------------------
ip netns add "${ns[a]}" && ip netns add "${ns[b]}" || fail "cannot create the namespaces"
ip link add "${iface[a]}" type veth peer name "${iface[b]}" || fail "cannot create the veth pair"
for h in a b; do
  ip link set "${iface[$h]}" netns "${ns[$h]}" || fail "cannot move the veth ends"
  ip -n "${ns[$h]}" link set lo up
done
ip -n "${ns[a]}" addr add "$addr_a/24" dev "${iface[a]}" && ip -n "${ns[b]}" addr add "$addr_b/24" dev "${iface[b]}"
ip -n "${ns[a]}" link set "${iface[a]}" up && ip -n "${ns[b]}" link set "${iface[b]}" up || fail "cannot bring the link up"
start_daemons b
host_dirs a
d=$work/a
mkdir -p "$d/cwd"
[ -z "$(ip netns pids "${ns[a]}")" ] || fail "host a runs something before scripts/run"
say "link up: host a $addr_a (nothing running), host b $addr_b (dbus and avahi running)"

# --- scripts/run on host a ----------------------------------------------------------------------------------
# With --stay the front end keeps running with no input at all.
input=/dev/null
[ "$input" = /dev/null ] || mkfifo "$input"
t0=$(now_ms)
(
  cd "$d/cwd" || exit 1
  spawn a env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u DBUS_SYSTEM_BUS_ADDRESS \
    HOME="$d/home" QUILLNEST_DATA_DIR="$d/data" XDG_DATA_HOME="$d/home/.local/share" \
    XDG_CONFIG_HOME="$d/home/.config" XDG_CACHE_HOME="$d/home/.cache" XDG_RUNTIME_DIR="$d/home/run" \
    "$repo/scripts/run" --stay <"$input" >"$d/cli.out" 2>"$d/cli.err"
) &
pid[cli_a]=$!
if [ "$input" != /dev/null ]; then
  exec {f}>"$input"
  fd[a]=$f
fi

deadline=$((SECONDS + 300))
until ready=$(grep '^{' "$d/cli.out" 2>/dev/null | jq -c 'select(.event == "ready")' 2>/dev/null | head -n 1) &&
  [ -n "$ready" ]; do
  kill -0 "${pid[cli_a]}" 2>/dev/null || fail "scripts/run on host a ended before the front end was ready"
  [ $SECONDS -lt $deadline ] || fail "the front end on host a was not ready within 300 s"
  sleep 0.2
done
id[a]=$(jq -r '.profile.id' <<<"$ready")
port[a]=$(jq -r '.profile.port' <<<"$ready")
[[ ${id[a]} =~ ^[0-9A-Za-z_-]{20,}$ ]] || fail "the ready line has no usable id: $ready"
say "host a ready $(elapsed "$t0") s after scripts/run began: id ${id[a]:0:12}… port ${port[a]}"

discovery=$(grep '^discovery:' "$d/cli.err")
[ "$discovery" = "discovery: avahi-daemon started" ] ||
  fail "scripts/run said about discovery: '${discovery:-nothing}', not that it started avahi-daemon"
say "scripts/run: $discovery"
# scripts/run execs the front end, in the directory it was started from.
[ "$(readlink "/proc/${pid[cli_a]}/exe")" = "$(readlink -f "$repo/build/cli/quillnest-cli")" ] ||
  fail "host a's process is $(readlink "/proc/${pid[cli_a]}/exe"), not the front end scripts/run should have exec'd"
[ "$(readlink "/proc/${pid[cli_a]}/cwd")" = "$d/cwd" ] ||
  fail "the front end runs in $(readlink "/proc/${pid[cli_a]}/cwd"), not in the directory scripts/run was started from"
# Both daemons run in host a, not on this machine.
running=$(for p in $(ip netns pids "${ns[a]}"); do cat "/proc/$p/comm"; done 2>/dev/null | sort -u | tr '\n' ' ')
[[ $running == *avahi-daemon* && $running == *dbus-daemon* ]] || fail "host a runs only: $running"
[ "$(machine_run)" = "$machine_before" ] || fail "this machine's /run changed: $(machine_run)"

# no_notice: the front end's output is JSON lines only, and none is a notice (a discovery warning).
no_notice() {
  local notice
  jq -e . "$d/cli.out" >/dev/null 2>&1 || fail "host a's stdout has lines that are not JSON"
  notice=$(jq -c 'select(.event == "notice")' "$d/cli.out" | head -n 1)
  [ -z "$notice" ] || fail "the front end on host a warned: $notice"
}
no_notice

# --- host b sees the announcement ---------------------------------------------------------------------------
name=qn-${id[a]:0:20}
# browse: sets $line to b's resolved IPv4 record of a's service ("" when there is none).
browse() {
  line=$(in_host b timeout 10 avahi-browse -rpt _quillnest._tcp 2>/dev/null |
    awk -F';' -v n="$name" '$1 == "=" && $3 == "IPv4" && $4 == n' | head -n 1)
}
t0=$(now_ms)
deadline=$((SECONDS + 30))
until browse && [ -n "$line" ]; do
  [ $SECONDS -lt $deadline ] || fail "avahi-browse on host b did not show $name within 30 s"
  sleep 0.5
done
IFS=';' read -r _ _ _ b_name b_type _ _ b_addr b_port b_txt <<<"$line"
# a's daemon publishes its IPv6 link-local address as well; the record may point at either.
addrs_a=$(ip -n "${ns[a]}" -o addr show dev "${iface[a]}" | awk '{ sub(/\/.*/, "", $4); print $4 }')
[ "$b_type" = _quillnest._tcp ] && grep -qxF "$b_addr" <<<"$addrs_a" && [ "$b_port" = "${port[a]}" ] ||
  fail "avahi-browse on host b shows an unexpected record: $line (host a has ${addrs_a//$'\n'/ })"
[[ $b_txt == *"\"id=${id[a]}\""* && $b_txt == *'"v=1"'* ]] || fail "avahi-browse on host b shows TXT $b_txt"
say "host b sees $b_name at $b_addr:$b_port TXT $b_txt ($(elapsed "$t0") s)"
no_notice

# --- SIGTERM ends host a -------------------------------------------------------------------------------------
kill -TERM "${pid[cli_a]}"
await_cli_end a SIGTERM
no_notice
deadline=$((SECONDS + 15))
while browse && [ -n "$line" ]; do
  [ $SECONDS -lt $deadline ] || fail "host b still sees $name 15 s after host a ended"
  sleep 0.5
done
say "SIGTERM: the front end ended with status 0 and its announcement is gone from host b"

# --- a second run finds the daemons running, and the same identity ------------------------------------------
# Without --stay, the end of input ends the front end once it is ready.
in_host a timeout 120 env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u DBUS_SYSTEM_BUS_ADDRESS \
  HOME="$d/home" QUILLNEST_DATA_DIR="$d/data" XDG_DATA_HOME="$d/home/.local/share" \
  XDG_CONFIG_HOME="$d/home/.config" XDG_CACHE_HOME="$d/home/.cache" XDG_RUNTIME_DIR="$d/home/run" \
  "$repo/scripts/run" </dev/null >"$d/cli.out" 2>"$d/cli.err"
status=$?
[ "$status" -eq 0 ] || fail "the second scripts/run on host a ended with status $status"
discovery=$(grep '^discovery:' "$d/cli.err")
[ "$discovery" = "discovery: avahi-daemon already running" ] ||
  fail "the second scripts/run said about discovery: '${discovery:-nothing}'"
again=$(jq -r 'select(.event == "ready") | .profile.id' "$d/cli.out" 2>/dev/null | head -n 1)
[ "$again" = "${id[a]}" ] || fail "the second run is ready as '${again:-nothing}', not as ${id[a]:0:12}…"
no_notice
say "second run: $discovery; ready with the same id"
stop_host a || fail "processes are left in host a: $(ip netns pids "${ns[a]}" | tr '\n' ' ')"
[ "$(machine_run)" = "$machine_before" ] || fail "this machine's /run changed: $(machine_run)"
say "host a: the daemons scripts/run started are stopped, nothing is left"
say "PASS"
