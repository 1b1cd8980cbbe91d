#!/usr/bin/env bash
# Start-up benchmark: the desktop window against a blank Qt Quick window with the same fonts, side by side in one
# run on one private X display (software rendering), one process per run, alternating in each round. For each:
# the time from the exec to the first frame (ours: the first one of the home workspace), the CPU time of all its
# threads until then, and its resident memory 5 s after that frame and after ours has opened a conversation of
# MESSAGES messages (the blank one measures again as long after). Prints medians, the figures of each round and
# the targets. Each keeps its caches from run to run (a first run, not counted, fills them); that first run's
# figures are printed too.
#
#   bench/startup.sh [build-dir]
#   ROUNDS=7 MESSAGES=10000 bench/startup.sh
#
# The state it starts on has one friend with MESSAGES messages and five with one; their addresses are loopback and
# no system bus is reachable, so discovery stays off the network. Everything it made is gone when it ends.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
rounds=${ROUNDS:-5}
messages=${MESSAGES:-10000}
limit=${RUN_LIMIT:-120s}

if [[ ${1:-} == --inner ]]; then
  # On the private display: $2 the work folder, $3 the build folder.
  work=$2 build=$3
  bench=$build/bench/startup_bench blank=$build/bench/startup_blank
  export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/no-system-bus QUILLNEST_REDUCE_MOTION=1
  export QT_LOGGING_RULES="${QT_LOGGING_RULES:-*.debug=false;qt.qpa.*=false}"
  # Each keeps its cache folder (compiled shaders, Qt's pipeline cache) from run to run, as on a desktop.
  ours() {
    rm -rf "$work/home" && cp -a "$work/template" "$work/home"
    STARTUP_EXEC_NS=$(date +%s%N) XDG_CACHE_HOME=$work/cache-ours \
      timeout --kill-after=10s "$limit" "$bench" "$work/home" 2>>"$work/log"
  }
  theirs() {
    STARTUP_EXEC_NS=$(date +%s%N) XDG_CACHE_HOME=$work/cache-blank \
      timeout --kill-after=10s "$limit" "$blank" "$1" 2>>"$work/log"
  }
  # A first run of each fills the page cache and gives the window's size; it is not counted. What the app's first
  # start leaves (its identity, the state file with the device name and save folder it chose) is where the later
  # starts begin, as on a desktop: they load the key instead of making one.
  a=$(ours)
  size=$(sed -n 's/.* size=\([0-9]*x[0-9]*\).*/\1/p' <<<"$a")
  [[ -n $size ]] || { echo "the app did not start; its log:" >&2; tail -30 "$work/log" >&2; exit 1; }
  cp -a "$work/home/data/identity.key" "$work/home/data/identity.crt" "$work/home/data/state.json" "$work/template/data/"
  b=$(theirs "$size")
  echo "${a/result ours/cold ours}" >>"$work/results"
  echo "${b/result blank/cold blank}" >>"$work/results"
  for round in $(seq "$rounds"); do
    if ((round % 2)); then
      a=$(ours) b=$(theirs "$size")
    else
      b=$(theirs "$size") a=$(ours)
    fi
    [[ $a == result* && $b == result* ]] || { echo "round $round failed; log:" >&2; tail -30 "$work/log" >&2; exit 1; }
    echo "$a" >>"$work/results"
    echo "$b" >>"$work/results"
    echo "round $round: $a" >&2
    echo "round $round: $b" >&2
  done
  exit 0
fi

command -v Xvfb >/dev/null || { echo "Xvfb is not installed (scripts/deps installs it)" >&2; exit 1; }
command -v python3 >/dev/null || { echo "python3 is not installed (scripts/deps test installs it)" >&2; exit 1; }
if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target startup_bench startup_blank conversation_bench -j2 >&2

work=$(mktemp -d "${TMPDIR:-/tmp}/startup-bench.XXXXXX")
cleanup() { rm -rf "$work"; }
trap cleanup EXIT
trap 'exit 130' INT TERM

"$build/bench/conversation_bench" prepare "$work/template" "$messages"
echo "uptime: $(uptime)" >&2
session=()
command -v dbus-run-session >/dev/null && session=(dbus-run-session --)
"$root/tests/ui/under_xvfb.sh" "${session[@]}" "$0" --inner "$work" "$build"
echo "uptime: $(uptime)" >&2

python3 - "$work/results" "$messages" <<'EOF'
import statistics, sys
runs = {"ours": [], "blank": []}
cold = {}
for line in open(sys.argv[1]):
    words = line.split()
    fields = {k: float(v) for k, v in (w.split("=") for w in words[2:] if not w.startswith("size="))}
    if words[0] == "cold":
        cold[words[1]] = fields
    else:
        runs[words[1]].append(fields)
ours, blank = runs["ours"], runs["blank"]
med = lambda rows, key: statistics.median(r[key] for r in rows)
print(f"start-up: {len(ours)} rounds, one process per run, alternating; medians (each round in brackets)")
print(f"{'':44} {'ours':>10} {'blank':>10} {'ratio/diff':>11}")
def row(label, key, scale=1.0, unit=""):
    a, b = med(ours, key) * scale, med(blank, key) * scale
    each = " ".join(f"{r[key] * scale:.0f}/{s[key] * scale:.0f}" for r, s in zip(ours, blank))
    print(f"{label:44} {a:10.1f} {b:10.1f} {a / b if unit == 'x' else a - b:+11.2f}{unit}  [{each}]")
    return a, b
mib = 1 / 1024
first = row("exec to first frame (ms)", "first_ms", unit="x")
cpu = row("CPU time until then, all threads (ms)", "cpu_ms", unit="x")
idle = row("RSS 5 s after the first frame (MiB)", "rss_idle", mib)
row("  of it anonymous (MiB)", "anon_idle", mib)
row("  of it files and shared (MiB)", "file_idle", mib)
opened = row(f"RSS with {sys.argv[2]} messages open (MiB)", "rss_open", mib)
row("  of it anonymous (MiB)", "anon_open", mib)
row("  of it files and shared (MiB)", "file_open", mib)
print(f"first run, caches empty: exec to first frame {cold['ours']['first_ms']:.0f} / {cold['blank']['first_ms']:.0f} ms, "
      f"CPU {cold['ours']['cpu_ms']:.0f} / {cold['blank']['cpu_ms']:.0f} ms (ours / blank)")
def target(text, met):
    print(f"target: {text}: {'met' if met else 'MISSED'}")
target(f"first frame <= 1.5 x the blank window's time ({first[0] / first[1]:.2f})", first[0] <= 1.5 * first[1])
target(f"CPU until the first frame <= 1.5 x the blank window's ({cpu[0] / cpu[1]:.2f})", cpu[0] <= 1.5 * cpu[1])
target(f"RSS after 5 s <= the blank window's + 40 MiB (+{idle[0] - idle[1]:.1f})", idle[0] - idle[1] <= 40)
target(f"RSS with the conversation open <= the blank window's + 60 MiB (+{opened[0] - opened[1]:.1f})",
       opened[0] - opened[1] <= 60)
EOF
