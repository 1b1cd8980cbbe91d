#!/usr/bin/env bash
# How the window and its handle look on screen, read off screenshots pixel by pixel: the first frames show the
# window's background (never black); the folded handle's name is centred to the pixel; without a compositing
# manager the handle's border runs round its cut corners; with one the corners are antialiased against what is
# behind. Run through under_xvfb.sh.   dock_look.sh <quillnest binary>
set -uo pipefail
source "$(dirname "$0")/real_app.sh"
compositor=
trap '[ -n "$compositor" ] && kill "$compositor" 2>/dev/null; cleanup' EXIT
shot() { import -window root -crop "${WIDTH}x$HEIGHT+$X+$Y" +repage "$home/$1.png"; }
pixel() { convert "$home/$1.png" -format "%[hex:p{$2,$3}]" info:; }
near_hex() { # <hex> <hex>: every channel within 3
  local a=$1 b=$2 i
  for i in 0 2 4; do
    local d=$((16#${a:i:2} - 16#${b:i:2}))
    [ ${d#-} -le 3 ] || return 1
  done
}
border=AEBFA7 # a docked handle's border

# The first frames: from the moment the window is mapped, it is never mostly black.
stop_app
launch_app
for _ in $(seq 200); do
  window=$(xdotool search --onlyvisible --name '栗舟' 2>/dev/null | head -1)
  [ -n "$window" ] && break
  sleep 0.02
done
[ -n "$window" ] || fail "no window"
for i in 1 2 3 4 5; do
  import -window "$window" "$home/start-$i.png" 2>/dev/null || continue
  mean=$(convert "$home/start-$i.png" -format "%[fx:mean]" info:)
  echo "frame $i after mapping: mean brightness $mean"
  awk -v m="$mean" 'BEGIN { exit !(m > 0.5) }' || fail "the window is dark before its first frame (mean $mean)"
done
sleep 1

fold_window
[ "$WIDTH,$HEIGHT" = "26,64" ] || fail "not a side handle: ${WIDTH}x$HEIGHT"
shot handle
[ -n "${QUILLNEST_SCREENSHOTS:-}" ] && mkdir -p "$QUILLNEST_SCREENSHOTS" &&
  convert "$home/handle.png" -scale 800% "$QUILLNEST_SCREENSHOTS/52-dock-handle-x8.png"

# The name's ink (dark pixels; the black around the cut corners counts as background) is centred within a pixel.
read -r ink_w ink_h ink_x ink_y < <(convert "$home/handle.png" -fill "#$border" -opaque black -colorspace gray \
  -threshold 40% -negate -trim -format "%w %h %X %Y" info:)
ink_x=${ink_x#+} ink_y=${ink_y#+}
left=$ink_x top=$ink_y
right=$((WIDTH - left - ink_w)) bottom=$((HEIGHT - top - ink_h))
echo "label ink ${ink_w}x$ink_h: $left left, $right right, $top above, $bottom below"
[ $((left - right)) -ge -1 ] && [ $((left - right)) -le 1 ] || fail "the label is not centred across"
[ $((top - bottom)) -ge -1 ] && [ $((top - bottom)) -le 1 ] || fail "the label is not centred up and down"

# No compositor: the corners are cut, and in every corner row the first pixel kept is the border's colour.
for y in 0 1 2 3 4 5 6 7 8 55 56 57 58 59 60 61 62 63; do
  row=$(convert "$home/handle.png" -crop "13x1+0+$y" +repage txt:- | awk 'NR > 1 && $3 != "#000000" { print $3; exit }')
  [ -n "$row" ] || fail "row $y of the handle is cut away"
  near_hex "${row#\#}" "$border" || fail "row $y starts with $row, not the border's #$border"
done
[ "$(pixel handle 0 0)" = 000000 ] || fail "the top-left corner is not cut"

# With a compositing manager the handle is see-through at its corners (no cut): what is behind shows at the very
# corner, the border's colour blends into it on the curve.
xcompmgr >>"$home/xcompmgr.log" 2>&1 &
compositor=$!
# It owns a window of its own once it runs.
compositing() { [[ $(xwininfo -root -tree 2>/dev/null) == *'"xcompmgr"'* ]]; }
for _ in $(seq 50); do compositing && break; sleep 0.1; done
compositing || fail "xcompmgr did not start: $(cat "$home/xcompmgr.log")"
xdotool mousemove $((X + 13)) $((Y + 32)); sleep 0.2; xdotool click 1
for _ in $(seq 30); do geometry; [ "$WIDTH" -gt 100 ] && break; sleep 0.1; done
sleep 0.5
fold_window
sleep 0.5
shot handle-composited
[ -n "${QUILLNEST_SCREENSHOTS:-}" ] &&
  convert "$home/handle-composited.png" -scale 800% "$QUILLNEST_SCREENSHOTS/53-dock-handle-composited-x8.png"
xwininfo -shape -id "$window" | grep -q "No window shape defined" || fail "the handle is still cut by a shape"
behind=$(pixel handle-composited 0 0)
curve=$(pixel handle-composited 4 0)
echo "composited corner $behind, curve $curve"
near_hex "$behind" "$border" && fail "the very corner is the border's colour, not what is behind"
near_hex "$curve" "$border" && fail "no antialiasing on the curve"
near_hex "$curve" "$behind" && fail "the curve shows only what is behind"
echo PASS
