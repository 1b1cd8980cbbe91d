#!/usr/bin/env bash
# A real click on the title bar's fold tool plays the fold animation in a click-through overlay over the window and
# the handle's place, gone once the animation is over; with reduced motion, or with no compositing manager to show
# a transparent window, the window folds without one. Screenshots of the animation go to $QUILLNEST_SCREENSHOTS.
# Run through under_xvfb.sh.   fold_animation.sh <quillnest binary>
set -uo pipefail
binary=$1
overlay_name='^quillnest-fold-animation$'

# One fold: <compositor yes|no> <reduce motion 0|1> <expect overlay yes|no>
fold_once() {
  local compositor=$1 expect=$3
  export QUILLNEST_REDUCE_MOTION=$2
  xcompmgr_pid=
  if [ "$compositor" = yes ]; then
    xcompmgr >/dev/null 2>&1 &
    xcompmgr_pid=$!
    # It names the window it owns the compositing manager's selection with.
    compositing() { [[ $(xwininfo -root -tree 2>/dev/null) == *'"xcompmgr"'* ]]; }
    for _ in $(seq 50); do compositing && break; sleep 0.1; done
    compositing || { echo "FAIL: xcompmgr did not start" >&2; exit 1; }
  fi
  source "$(dirname "$0")/real_app.sh" "$binary"
  trap 'cleanup; [ -n "$xcompmgr_pid" ] && kill "$xcompmgr_pid" 2>/dev/null && wait "$xcompmgr_pid" 2>/dev/null' EXIT
  overlay() { xdotool search --name "$overlay_name" 2>/dev/null | head -1; }
  now() { date +%s.%N; }
  since() { awk -v t0="$t0" -v now="$(now)" 'BEGIN { printf "%.3f", now - t0 }'; } # seconds since the fold
  at() { sleep "$(awk -v until="$1" -v since="$(since)" 'BEGIN { d = until - since; print (d > 0 ? d : 0) }')"; }

  # xdotool counts the window manager's frame into a framed window's position; xwininfo gives where it is.
  read -r full_x full_y full_w full_h < <(xwininfo -id "$window" |
    awk '/Absolute upper-left X/ { x = $NF } /Absolute upper-left Y/ { y = $NF } /Width/ { w = $NF }
         /Height/ { h = $NF } END { print x, y, w, h }')
  eval "$(xdotool getwindowgeometry --shell "$window")"
  [ -z "$(overlay)" ] || fail "an overlay before folding"

  # The fold tool is the last one of the title bar; a click that came before the window took input is repeated.
  local found= t0= previous=
  for attempt in 1 2 3; do
    # Where the fold tool is now: the window may still be settling into its first place.
    for _ in $(seq 20); do
      geometry
      [ "$X,$Y,$WIDTH,$HEIGHT" = "$previous" ] && break
      previous="$X,$Y,$WIDTH,$HEIGHT"
      sleep 0.2
    done
    xdotool mousemove $((X + WIDTH - 26)) $(($(xwininfo -id "$window" | awk '/Absolute upper-left Y/ { print $NF }') + 28))
    sleep 0.3
    xdotool mousedown 1; sleep 0.05; xdotool mouseup 1
    for _ in $(seq 100); do
      found=$(overlay)
      if [ -n "$found" ]; then t0=$(now); break 2; fi
      eval "$(xdotool getwindowgeometry --shell "$window")"
      if [ "$WIDTH" -lt 100 ]; then t0=$(now) found=$(overlay); break 2; fi
      sleep 0.02
    done
  done
  [ -n "$t0" ] || fail "the window did not fold"

  if [ "$expect" = no ]; then
    # Watch through the time an animation would take.
    while awk -v s="$(since)" 'BEGIN { exit !(s < 1.6) }'; do
      [ -z "$(overlay)" ] || fail "an overlay appeared (compositor $compositor, reduce motion $QUILLNEST_REDUCE_MOTION)"
      sleep 0.05
    done
    eval "$(xdotool getwindowgeometry --shell "$window")"
    [ "$WIDTH" -lt 100 ] || fail "the window did not fold"
    echo "compositor $compositor, reduce motion $QUILLNEST_REDUCE_MOTION: folded with no overlay"
    return
  fi

  # The overlay is mapped before the window shrinks, but the window manager may report them in either order.
  for _ in $(seq 10); do [ -n "$found" ] && break; sleep 0.03; found=$(overlay); done
  [ -n "$found" ] || fail "the window folded without an overlay"

  local shots=${QUILLNEST_SCREENSHOTS:-$home/shots} moment taken shooting=()
  mkdir -p "$shots"
  # Taking a screenshot lasts a while (longer on a busy machine): they run side by side.
  for moment in 0.2 0.5 1.0; do
    at "$moment"
    taken=$(since)
    import -window root "$shots/60-fold-animation-$moment.png" &
    shooting+=($!)
    echo "screenshot at $moment s: started $taken s after the fold"
    if [ "$moment" = 0.2 ]; then
      eval "$(xdotool getwindowgeometry --shell "$found")"
      local overlay_x=$X overlay_y=$Y overlay_w=$WIDTH overlay_h=$HEIGHT
    fi
  done
  wait "${shooting[@]}"
  at 1.5
  [ -z "$(overlay)" ] || fail "the overlay is still there 1.5 s after the fold"
  import -window root "$home/after.png"

  eval "$(xdotool getwindowgeometry --shell "$window")"
  [ "$WIDTH" -lt 100 ] || fail "the window did not become the handle"
  local handle_x=$X handle_y=$Y handle_w=$WIDTH handle_h=$HEIGHT
  X=$overlay_x Y=$overlay_y WIDTH=$overlay_w HEIGHT=$overlay_h
  echo "overlay $X,$Y ${WIDTH}x$HEIGHT; full window $full_x,$full_y ${full_w}x$full_h; handle $handle_x,$handle_y ${handle_w}x$handle_h"
  # It covers the full window and the handle with room to spare.
  [ "$X" -le $((full_x - 36)) ] && [ "$X" -le $((handle_x - 36)) ] && [ "$Y" -le $((full_y - 36)) ] &&
    [ $((X + WIDTH)) -ge $((handle_x + handle_w + 36)) ] && [ $((Y + HEIGHT)) -ge $((full_y + full_h + 36)) ] ||
    fail "the overlay does not cover the window and the handle"

  # The rings and the trail in the accent colour while they are strong (the screenshots run side by side, so
  # which one catches them best varies), and nothing left afterwards.
  accent() { convert "$1" -fuzz 8% -fill black +opaque 'rgb(219,122,69)' -fill white -opaque 'rgb(219,122,69)' \
    -format '%[fx:round(mean*w*h)]' info:; }
  changed() { compare -metric AE -fuzz 3% "$1" "$home/after.png" null: 2>&1; }
  local strongest=0 count after
  for moment in 0.2 0.5 1.0; do
    count=$(accent "$shots/60-fold-animation-$moment.png")
    echo "accent pixels at $moment s: $count; changed from the end: $(changed "$shots/60-fold-animation-$moment.png")"
    [ "$count" -gt "$strongest" ] && strongest=$count
  done
  after=$(accent "$home/after.png")
  [ "$strongest" -ge 40 ] || fail "no trail or rings during the animation"
  [ "$after" -le 10 ] || fail "the animation left something on the screen"
  kill -0 "$app" 2>/dev/null || fail "the program ended"
}

# Each fold in its own shell: the program, its home folder and the compositor go when it ends.
( fold_once yes 0 yes ) || exit 1
( fold_once yes 1 no ) || exit 1
( fold_once no 0 no ) || exit 1
echo PASS
