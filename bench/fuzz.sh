#!/usr/bin/env bash
# Long fuzzing: bench/fuzz.sh SECONDS [target…]
#
# Builds the libFuzzer targets (the sanitized clang build in build-fuzz/, as scripts/test does) and runs every
# tests/fuzz/*_fuzz.cpp target (or the ones named) for SECONDS each, one target after another. Each target runs as
# FUZZ_WORKERS independent libFuzzer processes (default: the cores less 4, at least 1) that share one scratch
# corpus and pick up each other's finds; on this code that gives about a quarter more executions than -fork=N,
# which restarts a process for every job. Afterwards the scratch corpus is merged into tests/fuzz/corpus/<name>/
# (-set_cover_merge=1, libFuzzer's -merge=1 with a smaller choice of inputs, counting edges rather than hit counts
# with -use_counters=0): only inputs that reach code the folder did not are kept, a few hundred per target at most
# and each at most 4096 bytes, so committing that folder keeps the gain.
#
# A crash (or leak, time-out, out-of-memory) stops its worker; its input is kept under
# build-fuzz/artifacts/<run>/ and its path printed. The last lines are one per target:
#   <target>: <executions> executions, <crashes> crashes
# with the executions summed over the workers (libFuzzer's stat::number_of_executed_units). Exit status: 0 when no
# target crashed, 1 when one did, 2 for a wrong argument. Every process is bounded by `timeout`, and an interrupt
# stops them all.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-}
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: bench/fuzz.sh SECONDS [target…]" >&2
  exit 2
fi
shift
cores=$(nproc)
workers=${FUZZ_WORKERS:-$((cores > 5 ? cores - 4 : 1))}

pids=()
stop() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
scratch=''
trap 'stop; [ -n "$scratch" ] && rm -rf "$scratch"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Runs a command in the background under a time limit and waits for it, so that a signal stops it at once.
bounded() {
  local limit=$1
  shift
  timeout --kill-after=10 "$limit" "$@" &
  pids+=($!)
  local status=0
  wait $! || status=$?
  pids=()
  return "$status"
}

echo "fuzz: building build-fuzz" >&2
CC=clang CXX=clang++ bounded 600 cmake -S . -B build-fuzz -G Ninja -DQUILLNEST_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
bounded 3600 cmake --build build-fuzz -j "$cores" >/dev/null

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for source in tests/fuzz/*_fuzz.cpp; do names+=("$(basename "$source" .cpp)"); done
fi
for name in "${names[@]}"; do
  if [ ! -x "build-fuzz/tests/fuzz/$name" ]; then
    echo "fuzz: no target $name" >&2
    exit 2
  fi
done

run=build-fuzz/artifacts/$(date +%Y%m%d-%H%M%S)
mkdir -p "$run"
scratch=$(mktemp -d build-fuzz/fuzz-run.XXXXXX)
# Inputs stay small, and ASan's quarantine is trimmed so that many workers fit in memory.
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=64:malloc_context_size=20}
options=(-timeout=10 -rss_limit_mb=2048 -max_len=4096 -print_final_stats=1)
summary=()
failed=0

for name in "${names[@]}"; do
  binary=build-fuzz/tests/fuzz/$name
  seeds=tests/fuzz/corpus/${name%_fuzz}
  mkdir -p "$seeds" "$scratch/$name/corpus" "$scratch/$name/logs"
  before=$(find "$seeds" -type f | wc -l)
  echo "fuzz: $name, $workers workers for ${seconds}s" >&2
  for ((i = 0; i < workers; i++)); do
    # A worker's own time limit is SECONDS; the timeout only catches one that hangs past it.
    timeout --kill-after=10 $((seconds + 120)) "$binary" "${options[@]}" -max_total_time="$seconds" \
      -artifact_prefix="$run/$name-" "$scratch/$name/corpus" "$seeds" >"$scratch/$name/logs/$i.log" 2>&1 &
    pids+=($!)
  done
  statuses=()
  for pid in "${pids[@]}"; do
    status=0
    wait "$pid" || status=$?
    statuses+=("$status")
  done
  pids=()

  executions=0
  for ((i = 0; i < workers; i++)); do
    log=$scratch/$name/logs/$i.log
    units=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    # Without final stats (killed), the last status line's count.
    [ -n "$units" ] || units=$(sed -n 's/^#\([0-9][0-9]*\).*/\1/p' "$log" | tail -n 1)
    executions=$((executions + ${units:-0}))
  done
  crashes=0
  for artifact in "$run/$name-"*; do
    [ -e "$artifact" ] || continue
    crashes=$((crashes + 1))
    echo "fuzz: $name failed on $artifact" >&2
  done
  # A worker that failed without leaving an input (killed by its timeout, say) counts as well.
  for ((i = 0; i < workers; i++)); do
    log=$scratch/$name/logs/$i.log
    if [ "${statuses[$i]}" -ne 0 ] && ! grep -q "Test unit written to" "$log"; then
      crashes=$((crashes + 1))
      cp "$log" "$run/$name-worker-$i.log"
      echo "fuzz: $name worker $i ended with status ${statuses[$i]}; its output: $run/$name-worker-$i.log" >&2
    fi
  done
  # Crashing inputs are in the artifacts; the logs of the workers that found them stay too.
  if [ "$crashes" -gt 0 ]; then
    failed=1
    for ((i = 0; i < workers; i++)); do
      grep -q "Test unit written to" "$scratch/$name/logs/$i.log" && cp "$scratch/$name/logs/$i.log" "$run/$name-worker-$i.log"
    done
  fi

  bounded $((seconds + 600)) "$binary" -set_cover_merge=1 -use_counters=0 -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$run/$name-merge-" \
    "$seeds" "$scratch/$name/corpus" >"$scratch/$name/merge.log" 2>&1 ||
    echo "fuzz: $name: merging into $seeds failed: $(tail -n 1 "$scratch/$name/merge.log")" >&2
  after=$(find "$seeds" -type f | wc -l)
  echo "fuzz: $name: $((after - before)) inputs added to $seeds ($after in all)" >&2
  rm -rf "${scratch:?}/$name/corpus"
  summary+=("$name: $executions executions, $crashes crashes")
done

printf '%s\n' "${summary[@]}"
exit "$failed"
