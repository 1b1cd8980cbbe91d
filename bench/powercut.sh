#!/usr/bin/env bash
# Power cuts: N cuts (default 1000) of a device at work on the power-cut file system (tests/powercut/cutfs), spread
# over the five situations — state saves under a stream of texts, a file download, a folder download, the sender's
# staging and offer, a self-installation or update swap — each cut either plain or just after a journal commit.
# After each the device starts again on what the disk kept and what its friend was told is checked (the table says
# what). Shards run side by side, each with its own mounts and seed. Ends with "cuts: N, losses: L".
#
#   bench/powercut.sh [N]
#   SHARDS=4 POWERCUT_SEED=7 BUILD=build bench/powercut.sh 200
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build}
cuts=${1:-1000}
[[ $cuts =~ ^[1-9][0-9]*$ ]] || { echo "usage: bench/powercut.sh [N]" >&2; exit 2; }
shards=${SHARDS:-$(($(nproc) / 3))}
((shards < 1)) && shards=1
((shards > 8)) && shards=8
((shards > cuts)) && shards=$cuts
seed=${POWERCUT_SEED:-$((RANDOM * 32768 + RANDOM))}

[[ -e /dev/fuse ]] || { echo "no /dev/fuse: the power-cut file system cannot run here" >&2; exit 1; }
command -v fusermount3 >/dev/null || { echo "fusermount3 is not installed (scripts/deps installs fuse3)" >&2; exit 1; }
if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target integration_powercut_test cutfs cutfs_sync install_step quillnest-cli quillnest >&2

work=$(mktemp -d "${TMPDIR:-/tmp}/powercut-bench.XXXXXX")
pids=()
cleanup() {
  set +e
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  # Mounts a killed shard left behind.
  grep -o " $work/[^ ]*" /proc/mounts | while read -r mount; do fusermount3 -u -z "$mount" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "uptime: $(uptime)" >&2
echo "$cuts cuts in $shards shards, seeds $seed..$((seed + shards - 1))" >&2
start=$(date +%s)
for ((i = 0; i < shards; i++)); do
  n=$((cuts / shards + (i < cuts % shards ? 1 : 0)))
  mkdir -p "$work/$i"
  TMPDIR=$work/$i POWERCUT_CUTS=$n POWERCUT_SEED=$((seed + i)) \
    timeout --kill-after=10s 3h "$build/tests/integration_powercut_test" >"$work/$i.log" 2>&1 &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
pids=()
seconds=$(($(date +%s) - start))

# Each shard's table: the situation in the first 40 columns, then its cuts and losses, then what was checked.
awk -v seconds="$seconds" '
  /^cuts: / { next }
  /^situation / { next }
  /^  cut [0-9]+ / { lost[++nl] = FILENAME ": " substr($0, 3); next }
  length($0) > 56 && substr($0, 41, 1) == " " && substr($0, 42, 6) ~ /^ *[0-9]+$/ {
    name = substr($0, 1, 40); sub(/ +$/, "", name)
    if (!(name in cuts)) order[++n] = name
    cuts[name] += substr($0, 42, 6); losses[name] += substr($0, 49, 7)
    checked[name] = substr($0, 58)
  }
  END {
    printf "%-40s %6s %7s  %s\n", "situation", "cuts", "losses", "checked after each cut"
    for (i = 1; i <= n; i++) {
      name = order[i]; total += cuts[name]; totalLost += losses[name]
      printf "%-40s %6d %7d  %s\n", name, cuts[name], losses[name], checked[name]
    }
    for (i = 1; i <= nl; i++) print "  " lost[i]
    printf "time: %d s\n", seconds
    printf "cuts: %d, losses: %d\n", total, totalLost
  }' "$work"/*.log | sed "s|$work/||g"

if ((status != 0)) && ! grep -q "^cuts: " "$work"/*.log; then
  echo "a shard did not finish; the end of its log:" >&2
  for log in "$work"/*.log; do grep -q "^cuts: " "$log" || tail -20 "$log" >&2; done
fi
