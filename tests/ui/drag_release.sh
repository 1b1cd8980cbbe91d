#!/usr/bin/env bash
# A real pointer drag of the title area (XTest through xdotool) on the real program under a window manager: the
# window follows while the button is down, and after the release it stays where it was dropped however the
# pointer moves on. Run through under_xvfb.sh.   drag_release.sh <quillnest binary>
set -uo pipefail
source "$(dirname "$0")/real_app.sh"
position() { eval "$(xdotool getwindowgeometry --shell "$window")"; echo "$X $Y"; }

for round in 1 2; do
  # The first drag may come while the window still shows its start-up screen (a busy machine makes its keys
  # slowly), which has no title bar to drag: it is tried again, three times at most.
  for attempt in 1 2 3; do
    read -r x0 y0 < <(position)
    xdotool mousemove $((x0 + 120)) $((y0 + 20)); sleep 0.2
    xdotool mousedown 1; sleep 0.1
    for step in $(seq 10); do xdotool mousemove $((x0 + 120 - step * 15)) $((y0 + 20 + step * 8)); sleep 0.05; done
    sleep 0.2
    read -r x1 y1 < <(position)
    [ "$x1 $y1" != "$x0 $y0" ] && break
    xdotool mouseup 1
    [ "$round" = 1 ] && [ "$attempt" -lt 3 ] || fail "round $round: the window did not follow the drag"
    sleep 2
  done
  xdotool mouseup 1; sleep 0.3
  read -r x2 y2 < <(position)
  # The pointer moves on with no button held: nothing may follow it.
  xdotool mousemove 1200 800; sleep 0.5
  xdotool mousemove 300 700; sleep 1
  read -r x3 y3 < <(position)
  [ "$x3 $y3" = "$x2 $y2" ] || fail "round $round: dropped at $x2,$y2 but the window went on to $x3,$y3"
  echo "round $round: dragged from $x0,$y0, dropped at $x2,$y2, still there a second later"
done
kill -0 "$app" 2>/dev/null || fail "the program ended"
echo PASS
