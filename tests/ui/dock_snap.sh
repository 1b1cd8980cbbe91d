#!/usr/bin/env bash
# The folded handle dragged by a real pointer (XTest) under a window manager: it stays put while the button is
# held, and after the release it settles flush against an edge it was dropped less than 32 px from, or floats
# free as a 52 × 52 square centred where it was dropped. Its place is remembered: the next fold and the next start
# put it there again. Run through under_xvfb.sh.   dock_snap.sh <quillnest binary>
set -uo pipefail
source "$(dirname "$0")/real_app.sh"
eval "$(xdotool getdisplaygeometry --shell)"
screen_width=$WIDTH
geometry() { eval "$(xdotool getwindowgeometry --shell "$window")"; }

# Drags the handle so that its top-left corner is at ($1, $2) while the button is still down, checks it stays there
# with the button held, releases, and leaves the settled geometry in X, Y, WIDTH, HEIGHT (the drop in drop_*).
drag_handle_to() {
  local want_x=$1 want_y=$2
  geometry
  local px=$((X + WIDTH / 2)) py=$((Y + HEIGHT / 2))
  xdotool mousemove "$px" "$py"; sleep 0.3
  xdotool mousedown 1; sleep 0.1
  # The first step starts the window manager's move; from then on the handle keeps its offset to the pointer.
  xdotool mousemove $((px - 12)) "$py"; sleep 0.4
  geometry
  local tx=$((px - 12 + want_x - X)) ty=$((py + want_y - Y))
  for _ in 1 2 3; do
    xdotool mousemove "$tx" "$ty"; sleep 0.3
    geometry
    [ "$X,$Y" = "$want_x,$want_y" ] && break
    tx=$((tx + want_x - X)) ty=$((ty + want_y - Y))
  done
  [ "$X,$Y" = "$want_x,$want_y" ] || fail "the handle did not follow the pointer to $want_x,$want_y (at $X,$Y)"
  drop_x=$X drop_y=$Y drop_w=$WIDTH drop_h=$HEIGHT
  sleep 0.6 # several dock ticks: nothing settles while the button is down
  geometry
  [ "$X,$Y,$WIDTH" = "$drop_x,$drop_y,$drop_w" ] || fail "the handle settled with the button still down"
  xdotool mouseup 1; sleep 1.2
  geometry
}

fold_window
[ $((X + WIDTH)) -eq "$screen_width" ] && [ "$WIDTH" -eq 26 ] && [ "$HEIGHT" -eq 64 ] ||
  fail "the first fold is not a 26x64 handle at the right edge: $X,$Y ${WIDTH}x$HEIGHT"

# Dropped 31 px from the right edge (and far from the others): flush right, same height centre.
drag_handle_to $((screen_width - 26 - 31)) 400
echo "dropped at $drop_x,$drop_y ${drop_w}x$drop_h, settled at $X,$Y ${WIDTH}x$HEIGHT"
[ "$X,$Y,$WIDTH,$HEIGHT" = "$((screen_width - 26)),400,26,64" ] || fail "31 px from the edge did not snap flush"

# Dropped 32 px away: a free 52 × 52 square centred on the dropped handle.
drag_handle_to $((screen_width - 26 - 32)) 300
echo "dropped at $drop_x,$drop_y ${drop_w}x$drop_h, settled at $X,$Y ${WIDTH}x$HEIGHT"
free="$((drop_x + 13 - 26)),$((drop_y + 32 - 26)),52,52"
[ "$X,$Y,$WIDTH,$HEIGHT" = "$free" ] || fail "32 px from the edge: expected a free handle at $free"

# Nothing follows the pointer once the button is up.
xdotool mousemove 200 200; sleep 0.5
geometry
[ "$X,$Y,$WIDTH,$HEIGHT" = "$free" ] || fail "the handle moved after the release: $X,$Y"

# Open with a click, fold again: back at the free place.
xdotool mousemove $((X + 26)) $((Y + 26)); sleep 0.2; xdotool click 1
for _ in $(seq 30); do geometry; [ "$WIDTH" -gt 100 ] && break; sleep 0.1; done
[ "$WIDTH" -gt 100 ] || fail "a click on the handle did not open the window"
sleep 0.5
fold_window
[ "$X,$Y,$WIDTH,$HEIGHT" = "$free" ] || fail "the second fold went to $X,$Y ${WIDTH}x$HEIGHT, not $free"

# And after a restart the first fold goes there too.
stop_app
start_app
fold_window
[ "$X,$Y,$WIDTH,$HEIGHT" = "$free" ] || fail "after a restart the fold went to $X,$Y ${WIDTH}x$HEIGHT, not $free"
echo PASS
