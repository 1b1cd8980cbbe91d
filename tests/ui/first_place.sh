#!/usr/bin/env bash
# The window appears in its place and stays there: from the moment it is mapped, its position is sampled every
# 50 ms for 4 s and must never change, whatever the start-up (discovery among it) is doing meanwhile. It sits at the
# right side of the screen. Run through under_xvfb.sh.   first_place.sh <quillnest>
set -uo pipefail
app=$1
work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  [ -s "$work/app.log" ] && { echo "--- the program's log:"; tail -20 "$work/app.log"; } >&2
  exit 1
}
export HOME=$work/home XDG_DATA_HOME=$work/home/.local/share XDG_CONFIG_HOME=$work/home/.config
export QUILLNEST_REDUCE_MOTION=1
mkdir -p "$HOME"
"$app" >"$work/app.log" 2>&1 &
pid=$!
window=
for _ in $(seq 1500); do # up to 30 s, looking every 20 ms
  window=$(xdotool search --onlyvisible --pid "$pid" --name '栗舟' 2>/dev/null | head -1)
  [ -n "$window" ] && break
  kill -0 "$pid" 2>/dev/null || fail "the program ended"
  sleep 0.02
done
[ -n "$window" ] || fail "no window"
places=()
for _ in $(seq 80); do
  places+=("$(xdotool getwindowgeometry "$window" 2>/dev/null | awk '/Position/ { print $2 }')")
  sleep 0.05
done
distinct=$(printf '%s\n' "${places[@]}" | awk 'NF && $0 != last { print; last = $0 }')
[ "$(printf '%s\n' "$distinct" | wc -l)" -eq 1 ] || fail "the window moved after it appeared: $(echo $distinct)"
eval "$(xdotool getwindowgeometry --shell "$window")"
screen_width=$(xdpyinfo | awk '/dimensions:/ { split($2, d, "x"); print d[1] }')
[ $((X + WIDTH / 2)) -gt $((screen_width / 2)) ] || fail "the window is not at the right side: x $X width $WIDTH"
[ -n "${QUILLNEST_SCREENSHOTS:-}" ] && mkdir -p "$QUILLNEST_SCREENSHOTS" &&
  import -window root "$QUILLNEST_SCREENSHOTS/05-first-place.png"
echo "PASS: one place from mapping on: $distinct (${#places[@]} samples, 50 ms apart)"
