#!/usr/bin/env bash
# Hostile LAN benchmark: one quillnest-cli attacked from loopback while a real friend of it measures what it
# suffers: its requests' latency and the victim's polls of it. Each scenario runs against a baseline CLI and then
# the current one, each on a fresh data folder, and one table compares them.
#
#   bench/hostile.sh [CURRENT_CLI] [BASELINE_CLI]
#   SCENARIOS="1 4" MEASURE_SECONDS=60 BASELINE_REV=6eb3cca bench/hostile.sh
#
# Scenarios: 1 dead identities (300 ghosts pair, then take connections and never answer), 2 dribbled 4 MiB hellos
# (100 bodies sent in pieces), 3 deeply nested hellos,
# 4 a paired peer flooding file offers, then a restart on the same data.
# CURRENT_CLI defaults to build/cli/quillnest-cli; without BASELINE_CLI the CLI of BASELINE_REV is built once
# into build/bench-baseline/<commit>/. HOSTILE_BENCH (build/bench/hostile_bench) is built when missing.
# TIME_LIMIT (seconds) bounds the whole run after the builds; RSS_LIMIT_MIB (1536) is where a victim is stopped.
# Exits 77 when it cannot run here. Traffic stays on loopback, and every process, temp folder and worktree it
# made is gone when it ends, whatever the way it ends.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
scenarios=${SCENARIOS:-1 2 3 4}
measure=${MEASURE_SECONDS:-60}
rss_limit=${RSS_LIMIT_MIB:-1536}
baseline_rev=${BASELINE_REV:-6eb3cca}
ghosts=300

say() { echo "hostile: $*" >&2; }
die() { echo "hostile: FAIL: $*" >&2; exit 1; }
skip() { echo "hostile: SKIP: $*" >&2; exit 77; }
name=hostile
source "$root/bench/common.sh"

# --- state, and the clean-up that undoes all of it ---------------------------------------------------------------
work=
watchdog=
sleeper=
build_src= # temp folder holding the baseline's worktree while it builds
bench_pid= # the running hostile_bench (its victim ends with it)

cleanup() {
  local status=$?
  trap - EXIT
  trap '' INT TERM # the clean-up is bounded; nothing cuts it short
  [ -n "$watchdog" ] && kill "$watchdog" 2>/dev/null
  [ -n "$sleeper" ] && kill "$sleeper" 2>/dev/null
  # The bench's victim dies with it (parent-death signal); a victim is only left if the bench itself hangs.
  [ -n "$bench_pid" ] && stop_pid "$bench_pid" 5
  remove_build_src
  [ -n "$work" ] && rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'say "interrupted"; exit 130' INT
trap 'say "stopped (a signal, or the time limit)"; exit 143' TERM

# --- what it needs -----------------------------------------------------------------------------------------------
check_numbers() {
  local s
  [ -n "${scenarios// /}" ] || die "SCENARIOS is empty"
  for s in $scenarios; do [[ $s =~ ^[1-4]$ ]] || die "SCENARIOS: $s is not one of 1 2 3 4"; done
  [[ $measure =~ ^[1-9][0-9]*$ ]] || die "MEASURE_SECONDS must be a whole number ≥ 1"
  [[ $rss_limit =~ ^[1-9][0-9]*$ ]] || die "RSS_LIMIT_MIB must be a whole number ≥ 1"
}

check_host() {
  local tool
  for tool in awk git; do command -v "$tool" >/dev/null || skip "$tool is not installed"; done
  [ -r /proc/self/status ] || skip "no /proc to read memory from"
}

# build_bench: sets $bench to hostile_bench, built in build/ when it is not there.
build_bench() {
  bench=${HOSTILE_BENCH:-$root/build/bench/hostile_bench}
  if [ ! -x "$bench" ] && [ -z "${HOSTILE_BENCH:-}" ]; then
    [ -f "$root/build/build.ninja" ] || die "no $root/build to build hostile_bench in (configure it first)"
    say "building hostile_bench"
    cmake --build "$root/build" --target hostile_bench -j2 >&2 || die "cannot build hostile_bench"
  fi
  [ -x "$bench" ] || die "$bench is not an executable"
}

# --- one scenario against one build ------------------------------------------------------------------------------
# run_one LABEL CLI SCENARIO: a fresh folder, the bench run in the background (so that a signal reaches the
# traps at once), its rows appended to the results with the label in front.
run_one() {
  local label=$1 cli=$2 scenario=$3 dir status
  dir=$work/$label-$scenario
  mkdir -p "$dir" || die "cannot make $dir"
  say "$label, scenario $scenario; $(free -m | awk '/^Mem:/ { print $7 " MiB available" }')"
  HOSTILE_SECONDS=$measure HOSTILE_RSS_LIMIT_MIB=$rss_limit HOSTILE_GHOSTS=$ghosts \
    "$bench" run "$scenario" "$cli" "$dir" "$work/identities" "$label" >"$dir/rows" &
  bench_pid=$!
  wait "$bench_pid"
  status=$?
  bench_pid=
  if [ "$status" -ne 0 ]; then
    say "$label, scenario $scenario: the bench ended with $status (victim's errors: $(tail -n 2 "$dir/victim.err" 2>/dev/null | tr '\n' ' '))"
    printf 'row\t%s\tbench run\tfailed (%s)\t-\n' "$scenario" "$status" >>"$dir/rows"
  fi
  awk -v l="$label" -F '\t' '$1 == "row" { print l "\t" $2 "\t" $3 "\t" $4 "\t" $5 }' "$dir/rows" >>"$work/results"
  rm -rf "$dir/data" # state files of the flood are large
}

# --- the report --------------------------------------------------------------------------------------------------
# One line per scenario and figure: baseline, current, the target, and whether the current build meets it.
report() {
  awk -F '\t' '
    { k = $2 SUBSEP $3; if (!(k in seen)) { seen[k] = 1; order[++n] = k; scen[k] = $2; fig[k] = $3 }
      value[$1, k] = $4; if ($5 != "-" && ($1 == "current" || !(k in target))) target[k] = $5 }
    function num(v) { return v ~ /^-?[0-9]+(\.[0-9]+)?$/ }
    function verdict(v, t,   limit) {
      if (t == "" || t == "-") return ""
      if (v ~ /^>/) return "not met"
      if (!num(v)) return "not measured"
      limit = t; sub(/^<= */, "", limit)
      return v + 0 <= limit + 0 ? "met" : "not met"
    }
    END {
      printf "\n%-3s %-42s %24s %24s %10s  %s\n", "#", "figure", "baseline", "current", "target", "current"
      for (i = 1; i <= n; i++) {
        k = order[i]
        b = (("baseline", k) in value) ? value["baseline", k] : "-"
        c = (("current", k) in value) ? value["current", k] : "-"
        t = (k in target) ? target[k] : "-"
        printf "%-3s %-42s %24s %24s %10s  %s\n", scen[k], fig[k], b, c, t, verdict(c, t)
      }
      print "  (latency: the friend'\''s authenticated requests, one every 200 ms; RSS in MiB, sizes in MB)"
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
build_bench
"$bench" probe || skip "cannot bind a socket to 127.0.0.2 (the attackers' addresses)"

# Safety limit for everything after the builds: per scenario and build about four times the attack, plus set-up.
limit=300
for s in $scenarios; do limit=$((limit + 2 * (4 * measure + 240))); done
limit=${TIME_LIMIT:-$limit}
start_watchdog "$limit"
work=$(mktemp -d /tmp/qn-hostile.XXXXXX)
: >"$work/results"

say "baseline $baseline"
say "current  $current"
[ "$baseline" = "$current" ] && say "(the same binary on both sides)"
say "scenarios $scenarios; attacks of $measure s; RSS limit $rss_limit MiB; time limit $limit s; $(uptime)"
[[ " $scenarios " == *" 1 "* ]] || ghosts=0 # only the dead identities need them
say "making the friends' identities and $ghosts for the attackers (RSA; takes a while)"
"$bench" identities "$work/identities" "$ghosts" &
bench_pid=$!
wait "$bench_pid" || die "cannot make the identities"
bench_pid=
for s in $scenarios; do
  run_one baseline "$baseline" "$s"
  run_one current "$current" "$s"
done
say "done; $(uptime)"
report
