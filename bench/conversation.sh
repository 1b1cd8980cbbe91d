#!/usr/bin/env bash
# Conversation benchmark: builds conversation_bench, prepares a state with a long and a short conversation
# (same mix of messages), then runs the real window on a private X display, one process per run, the two sizes
# in alternating rounds, and prints the medians side by side with their ratio.
#
#   bench/conversation.sh [build-dir]
#   ROUNDS=5 LONG=10000 SHORT=100 bench/conversation.sh
#
# Runs on its own Xvfb display with a private session bus; the friend's address is loopback, and no system bus
# is reachable, so discovery stays off the network. Everything it made is gone when it ends.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
rounds=${ROUNDS:-5}
long=${LONG:-10000}
short=${SHORT:-100}
limit=${RUN_LIMIT:-180s}

command -v Xvfb >/dev/null || { echo "Xvfb is not installed (scripts/deps installs it)" >&2; exit 1; }
if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target conversation_bench -j2
bench=$build/bench/conversation_bench

work=$(mktemp -d "${TMPDIR:-/tmp}/conversation-bench.XXXXXX")
cleanup() { rm -rf "$work"; }
trap cleanup EXIT
trap 'exit 130' INT TERM

for size in "$short" "$long"; do
  "$bench" prepare "$work/template-$size" "$size"
done

# One run on the private display (under_xvfb.sh), with its own session bus when dbus-run-session is there.
run_one() {
  local size=$1 home=$work/run
  rm -rf "$home"
  cp -a "$work/template-$size" "$home"
  local session=()
  command -v dbus-run-session >/dev/null && session=(dbus-run-session --)
  DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/no-system-bus QUILLNEST_REDUCE_MOTION=1 MESA_SHADER_CACHE_DISABLE=true \
    QT_LOGGING_RULES="${QT_LOGGING_RULES:-*.debug=false;qt.qpa.*=false}" \
    timeout --kill-after=10s "$limit" "$root/tests/ui/under_xvfb.sh" "${session[@]}" "$bench" run "$home" "$size" \
    >>"$work/results" 2>>"$work/log"
}

echo "uptime: $(uptime)" >&2
for round in $(seq "$rounds"); do
  for size in "$short" "$long"; do
    # A window the X server never exposes (seen on a heavily loaded machine) fails the run; it gets one more go.
    if ! run_one "$size"; then
      echo "run of $size messages failed ($(tail -1 "$work/log")); once more" >&2
      if ! run_one "$size"; then
        echo "run of $size messages failed again; its log:" >&2
        tail -40 "$work/log" >&2
        exit 1
      fi
    fi
    echo "round $round, $size messages: $(tail -1 "$work/results")" >&2
  done
done
echo "uptime: $(uptime)" >&2
"$bench" report "$work/results"
