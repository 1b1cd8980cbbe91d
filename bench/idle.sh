#!/usr/bin/env bash
# Idle benchmark: what a device costs while it only keeps its friends, as the number of friends grows. For each
# size N it builds a LAN of N network namespaces on one bridge, starts one quillnest-cli (no discovery) in each,
# pairs every two of them, waits until everyone sees everyone online, and then measures each process's CPU time
# and resident memory while nobody does anything. A baseline CLI and the current one run the same sizes, one set
# of devices at a time, and the results are printed side by side.
#
#   bench/idle.sh [CURRENT_CLI] [BASELINE_CLI]
#   SIZES="2 6 12 24" MEASURE_SECONDS=40 SETTLE_SECONDS=10 BASELINE_REV=ab841b7 bench/idle.sh
#
# CURRENT_CLI defaults to build/cli/quillnest-cli; without BASELINE_CLI the CLI of BASELINE_REV is built once
# into build/bench-baseline/<commit>/. TIME_LIMIT (seconds) bounds the whole run after that build.
# Needs root (network namespaces); exits 77 when it cannot have them. Traffic stays inside the namespaces it
# makes, and every process, namespace and temp folder it made is gone when it ends, whatever the way it ends.
set -uo pipefail
PATH=$PATH:/usr/sbin:/sbin

root=$(cd "$(dirname "$0")/.." && pwd)
sizes=${SIZES:-2 6 12 24}
measure=${MEASURE_SECONDS:-40}
settle=${SETTLE_SECONDS:-10}
baseline_rev=${BASELINE_REV:-ab841b7}
online_wait=60 # seconds for a paired set to be online everywhere
tag=$$         # in every name this run makes

say() { echo "idle: $*" >&2; }
die() { echo "idle: FAIL: $*" >&2; exit 1; }
must() { "$@" || die "failed: $*"; }
skip() { echo "idle: SKIP: $*" >&2; exit 77; }
name=idle
source "$root/bench/common.sh"

# --- state, and the clean-up that undoes all of it ---------------------------------------------------------------
work=
watchdog=
sleeper=
build_src=     # temp folder holding the baseline's worktree while it builds
switch_ns=     # the namespace holding the bridge
devices=()     # namespaces of the current set
pid=() fd=() id=() port=() addr=()

close_inputs() {
  local i f
  for i in "${!fd[@]}"; do
    f=${fd[$i]}
    exec {f}>&-
  done
  fd=()
}

# teardown_lan: every CLI stopped, every namespace of the set deleted.
teardown_lan() {
  local p n
  close_inputs
  for p in "${pid[@]}"; do stop_pid "$p" 5; done
  for n in "${devices[@]}" ${switch_ns:+"$switch_ns"}; do
    for p in $(ip netns pids "$n" 2>/dev/null); do stop_pid "$p" 5; done
    ip netns del "$n" 2>/dev/null
  done
  devices=() pid=() id=() port=() addr=()
  switch_ns=
}

cleanup() {
  local status=$?
  trap - EXIT
  trap '' INT TERM # the clean-up is bounded; nothing cuts it short
  [ -n "$watchdog" ] && kill "$watchdog" 2>/dev/null
  [ -n "$sleeper" ] && kill "$sleeper" 2>/dev/null
  teardown_lan
  remove_build_src
  [ -n "$work" ] && rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'say "interrupted"; exit 130' INT
trap 'say "stopped (a signal, or the time limit)"; exit 143' TERM

# pause SECONDS: a sleep a signal can cut short (the traps run at once, not after the sleep).
pause() {
  sleep "$1" &
  sleeper=$!
  wait "$sleeper"
  sleeper=
}

# --- what it needs -----------------------------------------------------------------------------------------------
check_host() {
  local tool probe=qn-idle-probe-$tag
  [ "$(id -u)" -eq 0 ] || skip "needs root for network namespaces"
  for tool in ip jq mkfifo getconf awk; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
  done
  ip netns add "$probe" 2>/dev/null || skip "ip netns add does not work here"
  ip netns del "$probe"
}

check_numbers() {
  local n
  [ -n "${sizes// /}" ] || die "SIZES is empty"
  for n in $sizes; do
    [[ $n =~ ^[0-9]+$ ]] || die "SIZES: $n is not a number"
    ((n >= 2 && n <= 250)) || die "SIZES: $n is not from 2 to 250"
  done
  [[ $measure =~ ^[1-9][0-9]*$ ]] || die "MEASURE_SECONDS must be a whole number ≥ 1"
  [[ $settle =~ ^[0-9]+$ ]] || die "SETTLE_SECONDS must be a whole number"
}

# --- one set of devices ------------------------------------------------------------------------------------------
# build_lan N: the switch namespace with its bridge, and N device namespaces each linked to it by a veth.
build_lan() {
  local n=$1 i
  switch_ns=qn-idle-sw-$tag
  must ip netns add "$switch_ns"
  must ip -n "$switch_ns" link add br0 type bridge
  must ip -n "$switch_ns" link set br0 up
  for ((i = 0; i < n; i++)); do
    devices[i]=qn-idle-$tag-$i
    addr[i]=10.79.0.$((i + 1))
    must ip netns add "${devices[i]}"
    must ip -n "${devices[i]}" link set lo up
    must ip -n "$switch_ns" link add "p$i" type veth peer name eth0 netns "${devices[i]}"
    must ip -n "$switch_ns" link set "p$i" master br0 up
    must ip -n "${devices[i]}" addr add "${addr[i]}/16" dev eth0
    must ip -n "${devices[i]}" link set eth0 up
  done
}

# start_clis CLI: one CLI in each device namespace, each with its own folders and a FIFO as input. All are
# started before any FIFO is opened, so no CLI inherits another's input.
start_clis() {
  local cli=$1 i d f
  for i in "${!devices[@]}"; do
    d=$work/$i
    rm -rf "$d" # the folders of the previous set
    must mkdir -p "$d/home" "$d/data"
    must mkfifo "$d/in"
    ip netns exec "${devices[i]}" env -u DBUS_SESSION_BUS_ADDRESS HOME="$d/home" QUILLNEST_DATA_DIR="$d/data" \
      XDG_DATA_HOME="$d/home/.local/share" XDG_CONFIG_HOME="$d/home/.config" XDG_CACHE_HOME="$d/home/.cache" \
      "$cli" --no-discovery <"$d/in" >"$d/out" 2>"$d/err" &
    pid[i]=$!
  done
  for i in "${!devices[@]}"; do
    exec {f}>"$work/$i/in"
    fd[i]=$f
  done
}

# alive I: whether device I's CLI still runs.
alive() { kill -0 "${pid[$1]}" 2>/dev/null; }

# wait_ready: every CLI's ready line, and from it its id and port (60 s for all).
wait_ready() {
  local i line deadline=$((SECONDS + 60))
  for i in "${!devices[@]}"; do
    until line=$(grep -m1 -F '"event":"ready"' "$work/$i/out") && [ -n "$line" ]; do
      alive "$i" || die "the CLI of device $i ended before it was ready: $(tail -n 3 "$work/$i/err")"
      [ $SECONDS -lt $deadline ] || die "the CLI of device $i was not ready within 60 s"
      sleep 0.05
    done
    id[i]=$(jq -r '.profile.id' <<<"$line")
    port[i]=$(jq -r '.profile.port' <<<"$line")
  done
}

# call I JSON [SECONDS]: sends a command (a JSON object) to device I and sets $reply to its tagged answer.
reply=
calls=0
call() {
  local i=$1 json=$2 limit=${3:-30} t deadline
  calls=$((calls + 1))
  t=q$calls
  printf '%s,"tag":"%s"}\n' "${json%\}}" "$t" >&"${fd[$i]}" || die "cannot write to the CLI of device $i"
  deadline=$((SECONDS + limit))
  until reply=$(grep -m1 -F "\"tag\":\"$t\"" "$work/$i/out") && [ -n "$reply" ]; do
    alive "$i" || die "the CLI of device $i ended while answering $json"
    [ $SECONDS -lt $deadline ] || die "no answer from device $i to $json within $limit s"
    sleep 0.02
  done
}

# connect_all: every pair once, the lower-numbered device calling the other; the hello pairs both sides.
connect_all() {
  local n=${#devices[@]} i j
  for ((i = 0; i < n; i++)); do
    for ((j = i + 1; j < n; j++)); do
      call "$i" "{\"cmd\":\"connect\",\"host\":\"${addr[j]}\",\"id\":\"${id[j]}\",\"port\":${port[j]}}"
      [ "$(jq -r '.ok' <<<"$reply")" = true ] || say "device $i could not connect to device $j: $reply"
    done
  done
}

# wait_online: until every device lists N-1 peers, all online (bounded). Sets $online_note to what was
# missing when the time ran out, else to "".
online_note=
wait_online() {
  local n=${#devices[@]} i counts short deadline=$((SECONDS + online_wait))
  while :; do
    short=
    for i in "${!devices[@]}"; do
      call "$i" '{"cmd":"peers"}'
      counts=$(jq -r '"\(.peers | length) \([.peers[] | select(.online == true)] | length)"' <<<"$reply")
      [ "$counts" = "$((n - 1)) $((n - 1))" ] || short+="; device $i: ${counts% *} peers, ${counts#* } online"
    done
    online_note=${short#; }
    [ -z "$short" ] && return 0
    [ $SECONDS -lt $deadline ] || return 1
    pause 0.5
  done
}

# cpu_ticks PID: sets $ticks to the process's user + system time in clock ticks (fields 14 and 15 of its
# stat; the fields are counted after the command name, which ends at the last ")").
ticks=
cpu_ticks() {
  local stat f
  stat=$(<"/proc/$1/stat") || return 1
  read -ra f <<<"${stat##*) }"
  ticks=$((f[11] + f[12]))
}

# rss_kib PID: the process's resident memory in KiB.
rss_kib() { awk '$1 == "VmRSS:" { print $2 }' "/proc/$1/status"; }

# measure LABEL N STATUS: after the settle time, each CLI's CPU share over the measured span and its memory at
# the end, one line per device appended to the results.
measure() {
  local label=$1 n=$2 status=$3 i t0 t1 rss
  local -a start=()
  pause "$settle"
  t0=$(date +%s%N)
  for i in "${!devices[@]}"; do cpu_ticks "${pid[i]}" || die "device $i ended before the measurement"; start[i]=$ticks; done
  pause "$measure"
  t1=$(date +%s%N)
  for i in "${!devices[@]}"; do
    cpu_ticks "${pid[i]}" || die "device $i ended during the measurement"
    rss=$(rss_kib "${pid[i]}")
    awk -v l="$label" -v n="$n" -v s="$status" -v d=$((ticks - start[i])) -v hz="$clk_tck" -v ns=$((t1 - t0)) \
      -v rss="$rss" 'BEGIN { printf "%s %d %.4f %d %s\n", l, n, 100 * d / hz / (ns / 1e9), rss, s }' >>"$work/results"
  done
}

# quit_all: quit, then end of input; what still runs after 10 s is stopped.
quit_all() {
  local i deadline=$((SECONDS + 10))
  for i in "${!fd[@]}"; do printf '{"cmd":"quit"}\n' >&"${fd[$i]}"; done
  close_inputs
  for i in "${!pid[@]}"; do
    while alive "$i" && [ $SECONDS -lt $deadline ]; do sleep 0.1; done
    alive "$i" && say "device $i did not end within 10 s of quit; stopping it"
    stop_pid "${pid[i]}" 5
    wait "${pid[i]}" 2>/dev/null
  done
  pid=()
}

# run_set LABEL CLI N: one whole set, from building the LAN to deleting it.
run_set() {
  local label=$1 cli=$2 n=$3 t0=$SECONDS status=ok
  say "$label, $n devices: building the LAN and starting the CLIs"
  build_lan "$n"
  start_clis "$cli"
  wait_ready
  say "$label, $n devices: ready after $((SECONDS - t0)) s"
  connect_all
  say "$label, $n devices: $((n * (n - 1) / 2)) pairs connected after $((SECONDS - t0)) s"
  if wait_online; then
    say "$label, $n devices: everyone online after $((SECONDS - t0)) s"
  else
    status=partial
    say "$label, $n devices: not everyone online within $online_wait s: $online_note"
  fi
  say "$label, $n devices: settling $settle s, measuring $measure s"
  measure "$label" "$n" "$status"
  quit_all
  teardown_lan
}

# --- the report --------------------------------------------------------------------------------------------------
report() {
  awk -v sizes="$sizes" '
    { k = $1 SUBSEP $2; cnt[k]++; cpu[k] += $3; rss[k] += $4
      if (!(k in cmax) || $3 > cmax[k]) cmax[k] = $3
      if (!(k in rmax) || $4 > rmax[k]) rmax[k] = $4
      if ($5 != "ok") partial[k] = 1 }
    function mean(l, n) { return cpu[l, n] / cnt[l, n] }
    function cols(l, n) {
      if (!((l, n) in cnt)) return sprintf("%9s %6s %9s %6s", "-", "-", "-", "-")
      return sprintf("%9.3f %6.3f %9.1f %6.1f", mean(l, n), cmax[l, n], rss[l, n] / cnt[l, n] / 1024, rmax[l, n] / 1024)
    }
    # least-squares slope of the mean CPU against the number of friends
    function slope(l,   i, n, x, y, sx, sy, sxx, sxy, m) {
      for (i = 1; i <= ns; i++) {
        n = size[i]; if (!((l, n) in cnt)) continue
        x = n - 1; y = mean(l, n); m++; sx += x; sy += y; sxx += x * x; sxy += x * y
      }
      if (m < 2 || m * sxx == sx * sx) return "none"
      return (m * sxy - sx * sy) / (m * sxx - sx * sx)
    }
    function goal(text, figure, met) { printf "  %-12s %s: %s\n", met == "" ? "not measured" : met ? "met" : "not met", text, figure }
    END {
      ns = split(sizes, size, " ")
      printf "\n%16s%-33s   %-33s\n", "", "------------ baseline -----------", "------------ current ------------"
      printf "%4s %8s   %9s %6s %9s %6s   %9s %6s %9s %6s   %9s\n", "N", "friends", "CPU% mean", "max", \
        "RSS mean", "max", "CPU% mean", "max", "RSS mean", "max", "CPU b/c"
      for (i = 1; i <= ns; i++) {
        n = size[i]; mark = ((("baseline", n) in partial) || (("current", n) in partial)) ? "*" : " "
        ratio = (("baseline", n) in cnt) && (("current", n) in cnt) && mean("current", n) > 0 ? \
          sprintf("%9.2f", mean("baseline", n) / mean("current", n)) : sprintf("%9s", "-")
        printf "%3d%s %8d   %s   %s   %s\n", n, mark, n - 1, cols("baseline", n), cols("current", n), ratio
        if (mark == "*") anypartial = 1
      }
      print "  (CPU: % of one core per device while idle; RSS in MiB per device)"
      if (anypartial) print "  * not every device saw all its friends online before the measurement"

      sb = slope("baseline"); sc = slope("current")
      printf "\nslope of the mean CPU per friend (%% of a core): baseline %s, current %s", \
        sb == "none" ? "-" : sprintf("%.4f", sb), sc == "none" ? "-" : sprintf("%.4f", sc)
      if (sb != "none" && sc != "none" && sc > 0) printf ", baseline/current %.2f", sb / sc
      print ""

      print "\ngoals (current):"
      met = ""; fig = "N = 12 not measured"
      if (("current", 12) in cnt) { fig = sprintf("%.3f %% (N = 12)", mean("current", 12)); met = mean("current", 12) <= 0.3 }
      goal("mean idle CPU with 11 friends ≤ 0.3 % of a core", fig, met)
      met = ""; fig = "needs two sizes"
      if (sb != "none" && sc != "none") {
        fig = sc > 0 ? sprintf("baseline/current %.2f", sb / sc) : sprintf("current slope %.4f", sc)
        met = 5 * sc <= sb
      }
      goal("slope per friend at least 5 × lower", fig, met)
      met = ""; fig = "N = 24 not measured"
      if (("current", 24) in cnt) {
        fig = sprintf("max %.1f MiB (mean %.1f)", rmax["current", 24] / 1024, rss["current", 24] / cnt["current", 24] / 1024)
        met = rmax["current", 24] / 1024 <= 40
      }
      goal("RSS per device ≤ 40 MiB at N = 24", fig, met)
    }' "$work/results"
}

# --- the run -----------------------------------------------------------------------------------------------------
check_numbers
check_host
current=${1:-$root/build/cli/quillnest-cli}
[ -x "$current" ] || die "$current is not an executable (usage: $0 [CURRENT_CLI] [BASELINE_CLI])"
current=$(readlink -f "$current")
if [ -n "${2:-}" ]; then
  [ -x "$2" ] || die "$2 is not an executable"
  baseline=$(readlink -f "$2")
else
  build_baseline
fi
clk_tck=$(getconf CLK_TCK)

# Safety limit for everything after the build: generous for connecting the pairs, waiting and quitting.
limit=300
for n in $sizes; do limit=$((limit + 2 * (settle + measure + online_wait + 120 + n * n))); done
limit=${TIME_LIMIT:-$limit}
start_watchdog "$limit"
work=$(mktemp -d /tmp/qn-idle.XXXXXX)
: >"$work/results"

say "baseline $baseline"
say "current  $current"
[ "$baseline" = "$current" ] && say "(the same binary on both sides)"
say "sizes $sizes; settle $settle s, measure $measure s; time limit $limit s; $(uptime)"
for n in $sizes; do
  run_set baseline "$baseline" "$n"
  run_set current "$current" "$n"
done
say "done; $(uptime)"
report
