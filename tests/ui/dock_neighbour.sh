#!/usr/bin/env bash
# The folded handle next to another application's handle on the same edge: the other application is a second
# process publishing its own entry in the shared dock folder. Stale, dragging and oversized entries are ignored;
# a fresh one makes the handle settle beside it, 8 px away and never overlapping, and glow while it is near.
# Our own entry is published while folded and removed on opening. Run through under_xvfb.sh.
#   dock_neighbour.sh <quillnest binary>
set -uo pipefail
source "$(dirname "$0")/real_app.sh"
eval "$(xdotool getdisplaygeometry --shell)"
screen_width=$WIDTH
registry=$home/.local/share/QuilSuite/dock-v1
neighbour=
stop_neighbour() { [ -n "$neighbour" ] && kill "$neighbour" 2>/dev/null && wait "$neighbour" 2>/dev/null; neighbour=; }
trap 'stop_neighbour; cleanup' EXIT
json_field() { jq -c "$1" "$registry/transfer.json"; }

fold_window
x0=$X y0=$Y
[ $((X + WIDTH)) -eq "$screen_width" ] || fail "the handle is not at the right edge: $X,$Y"
sleep 0.3
[ "$(stat -c %a "$registry")" = 700 ] || fail "the dock folder is not owner-only"
[ "$(json_field "[.bounds.x, .bounds.y, .bounds.width, .bounds.height]")" = "[$X,$Y,26,64]" ] || fail "our entry: $(json_field .)"
[ "$(json_field '[.version, .id, .edge, .visible, .dragging]')" = '[1,"transfer","right",true,false]' ] ||
  fail "our entry: $(json_field .)"

# Another handle on the right edge overlapping ours, 20 px lower. Its slot above is (x0, y0 - 52).
entry() { # <updatedAt ms> <dragging> [padding]
  printf '{"version":1,"id":"notes","session":"x","pid":1,"updatedAt":%s,"visible":true,"dragging":%s,"edge":"right","bounds":{"x":%d,"y":%d,"width":26,"height":64}%s}' \
    "$1" "$2" "$x0" $((y0 + 20)) "${3:-}"
}
now() { date +%s%3N; }
entry $(($(now) - 5000)) false >"$registry/stale.json"
entry "$(now)" true >"$registry/dragging.json"
entry "$(now)" false ",\"pad\":\"$(head -c 4100 /dev/zero | tr '\0' x)\"" >"$registry/big.json"
entry "$(now)" false >"$registry/notes.txt"
# Kept fresh all along, so only the checks above can rule them out.
(
  for _ in $(seq 300); do
    entry "$(now)" true >"$registry/.dragging.tmp" && mv "$registry/.dragging.tmp" "$registry/dragging.json"
    sleep 0.1
  done
) &
neighbour=$!

drag_handle_to $((x0 - 10)) $((y0 + 2))
echo "only ignored entries: dropped at $drop_x,$drop_y, settled at $X,$Y"
[ "$X,$Y" = "$x0,$((y0 + 2))" ] || fail "an ignored entry moved the handle to $X,$Y"
stop_neighbour
rm -f "$registry/dragging.json"

# The neighbour goes live: written afresh every 0.1 s, replaced atomically.
(
  for _ in $(seq 300); do
    entry "$(now)" false >"$registry/.notes.tmp" && mv "$registry/.notes.tmp" "$registry/notes.json"
    sleep 0.1
  done
) &
neighbour=$!
drag_handle_to $((x0 - 10)) $((y0 + 4))
echo "beside a live neighbour at $x0,$((y0 + 20)): dropped at $drop_x,$drop_y, settled at $X,$Y ${WIDTH}x$HEIGHT"
[ "$X,$Y,$WIDTH,$HEIGHT" = "$x0,$((y0 - 52)),26,64" ] || fail "the handle did not take the slot above the neighbour"
[ $((Y + HEIGHT + 8)) -eq $((y0 + 20)) ] || fail "not 8 px above the neighbour"
[ -n "${QUILLNEST_SCREENSHOTS:-}" ] && mkdir -p "$QUILLNEST_SCREENSHOTS" &&
  import -window root -crop 120x220+$((screen_width - 120))+$((y0 - 90)) "$QUILLNEST_SCREENSHOTS/51-dock-beside-neighbour.png"

# Opening removes our entry; the neighbour's stays.
xdotool mousemove $((X + 13)) $((Y + 32)); sleep 0.2; xdotool click 1
for _ in $(seq 30); do geometry; [ "$WIDTH" -gt 100 ] && break; sleep 0.1; done
[ "$WIDTH" -gt 100 ] || fail "a click on the handle did not open the window"
sleep 0.5
[ ! -e "$registry/transfer.json" ] || fail "our entry is still there after opening"
[ -e "$registry/notes.json" ] || fail "the neighbour's entry went away"
stop_neighbour
echo PASS
