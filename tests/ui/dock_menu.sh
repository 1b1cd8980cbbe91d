#!/usr/bin/env bash
# The folded window's handle at the right edge (where folding puts it): a real right click opens its menu entirely
# on the screen, beside the handle. Run through under_xvfb.sh.   dock_menu.sh <quillnest binary>
set -uo pipefail
source "$(dirname "$0")/real_app.sh"
eval "$(xdotool getdisplaygeometry --shell)"
screen_width=$WIDTH screen_height=$HEIGHT
fold_window
[ $((X + WIDTH)) -eq "$screen_width" ] || fail "the handle is not at the right edge: $X,$Y ${WIDTH}x$HEIGHT"
handle_x=$X handle_y=$Y handle_w=$WIDTH handle_h=$HEIGHT

xdotool mousemove $((handle_x + handle_w / 2)) $((handle_y + handle_h / 2)); sleep 0.3
xdotool click 3
menu=
for _ in $(seq 30); do
  for id in $(xdotool search --onlyvisible --name '' 2>/dev/null); do
    [ "$id" = "$window" ] && continue
    eval "$(xdotool getwindowgeometry --shell "$id" 2>/dev/null)" || continue
    if [ "$WIDTH" -eq 132 ]; then menu=$id; break; fi
  done
  [ -n "$menu" ] && break
  sleep 0.1
done
[ -n "$menu" ] || fail "no menu opened"
eval "$(xdotool getwindowgeometry --shell "$menu")"
echo "handle $handle_x,$handle_y ${handle_w}x$handle_h; menu $X,$Y ${WIDTH}x$HEIGHT; screen ${screen_width}x$screen_height"
[ "$X" -ge 0 ] && [ "$Y" -ge 0 ] && [ $((X + WIDTH)) -le "$screen_width" ] && [ $((Y + HEIGHT)) -le "$screen_height" ] ||
  fail "the menu is not entirely on the screen"
[ $((X + WIDTH)) -le "$handle_x" ] || fail "the menu covers the handle"
[ -n "${QUILLNEST_SCREENSHOTS:-}" ] && mkdir -p "$QUILLNEST_SCREENSHOTS" &&
  import -window root "$QUILLNEST_SCREENSHOTS/50-dock-menu-right-edge.png"
echo PASS
