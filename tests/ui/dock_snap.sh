#!/usr/bin/env bash
# The folded handle dragged by a real pointer (XTest) under a window manager: it stays put while the button is
# held, and after the release it settles flush against an edge it was dropped less than 32 px from, or floats
# free as a 52 × 52 square centred where it was dropped. Its place is remembered: the next fold and the next start
# put it there again. Run through under_xvfb.sh.   dock_snap.sh <quillnest binary>
set -uo pipefail
source "$(dirname "$0")/real_app.sh"
eval "$(xdotool getdisplaygeometry --shell)"
screen_width=$WIDTH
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
