# Sourced by the real-program UI scripts: starts the program given as $1 on the current display with a fresh
# home folder, waits for its window ($window), and ends the program and removes the folder on exit. Motion is
# reduced unless QUILLNEST_REDUCE_MOTION is set to something else.
app_binary=$1
home=$(mktemp -d)
app=
cleanup() {
  [ -n "$app" ] && kill "$app" 2>/dev/null && wait "$app" 2>/dev/null
  rm -rf "$home"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  [ -n "${QUILLNEST_SCREENSHOTS:-}" ] && mkdir -p "$QUILLNEST_SCREENSHOTS" &&
    import -window root "$QUILLNEST_SCREENSHOTS/failed-$(basename "$0" .sh).png" &&
    echo "the screen: $QUILLNEST_SCREENSHOTS/failed-$(basename "$0" .sh).png" >&2
  [ -s "$home/app.log" ] && { echo "--- the program's log:"; tail -20 "$home/app.log"; } >&2
  exit 1
}

# Starts the program (again, after stop_app: the same home folder, so it finds what the last run left) and waits
# for its window.
launch_app() {
  HOME=$home XDG_DATA_HOME=$home/.local/share XDG_CONFIG_HOME=$home/.config QUILLNEST_REDUCE_MOTION=${QUILLNEST_REDUCE_MOTION:-1} \
    "$app_binary" >>"$home/app.log" 2>&1 &
  app=$!
}
await_window() {
  window=
  # A busy machine (another display test beside this one) can take a while to start it.
  for _ in $(seq 300); do
    window=$(xdotool search --onlyvisible --name '栗舟' 2>/dev/null | head -1)
    [ -n "$window" ] && break
    sleep 0.1
  done
  [ -n "$window" ] || fail "no window"
  sleep 1
}
start_app() {
  launch_app
  await_window
}
stop_app() {
  kill "$app" 2>/dev/null && wait "$app" 2>/dev/null
  app=
}

# Folds the window with a real click on the title bar's last tool; a click that came before the window took input
# is repeated. Sets X, Y, WIDTH and HEIGHT to the handle's geometry.
fold_window() {
  for _ in 1 2 3; do
    # Where the fold tool is now: the window may still be settling into its first place.
    local previous=
    for _ in $(seq 20); do
      geometry
      [ "$X,$Y,$WIDTH,$HEIGHT" = "$previous" ] && break
      previous="$X,$Y,$WIDTH,$HEIGHT"
      sleep 0.2
    done
    # xdotool counts a window manager's title bar into a framed window's position; xwininfo does not.
    local top
    top=$(xwininfo -id "$window" | awk '/Absolute upper-left Y/ { print $NF }')
    xdotool mousemove $((X + WIDTH - 26)) $((top + 28)); sleep 0.3
    xdotool mousedown 1; sleep 0.1; xdotool mouseup 1
    for _ in $(seq 40); do
      geometry
      if [ "$WIDTH" -lt 100 ]; then
        # The window manager may still be taking its frame off.
        sleep 0.5
        geometry
        return 0
      fi
      sleep 0.1
    done
  done
  fail "the window did not fold"
}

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

start_app
