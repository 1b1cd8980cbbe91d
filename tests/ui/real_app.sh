# Sourced by the real-program UI scripts: starts the program given as $1 on the current display with a fresh
# home folder, waits for its window ($window), and ends the program and removes the folder on exit.
app_binary=$1
home=$(mktemp -d)
app=
cleanup() {
  [ -n "$app" ] && kill "$app" 2>/dev/null && wait "$app" 2>/dev/null
  rm -rf "$home"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Starts the program (again, after stop_app: the same home folder, so it finds what the last run left) and waits
# for its window.
start_app() {
  HOME=$home XDG_DATA_HOME=$home/.local/share XDG_CONFIG_HOME=$home/.config QUILLNEST_REDUCE_MOTION=1 \
    "$app_binary" >>"$home/app.log" 2>&1 &
  app=$!
  window=
  for _ in $(seq 100); do
    window=$(xdotool search --onlyvisible --name '栗舟' 2>/dev/null | head -1)
    [ -n "$window" ] && break
    sleep 0.1
  done
  [ -n "$window" ] || fail "no window"
  sleep 1
}
stop_app() {
  kill "$app" 2>/dev/null && wait "$app" 2>/dev/null
  app=
}

# Folds the window with a real click on the title bar's last tool; a click that came before the window took input
# is repeated. Sets X, Y, WIDTH and HEIGHT to the handle's geometry.
fold_window() {
  eval "$(xdotool getwindowgeometry --shell "$window")"
  local fold_x=$((X + WIDTH - 26)) fold_y=$((Y + 10))
  for _ in 1 2 3; do
    xdotool mousemove "$fold_x" "$fold_y"; sleep 0.3
    xdotool mousedown 1; sleep 0.1; xdotool mouseup 1
    for _ in $(seq 40); do
      eval "$(xdotool getwindowgeometry --shell "$window")"
      if [ "$WIDTH" -lt 100 ]; then
        # The window manager may still be taking its frame off.
        sleep 0.5
        eval "$(xdotool getwindowgeometry --shell "$window")"
        return 0
      fi
      sleep 0.1
    done
  done
  fail "the window did not fold"
}

start_app
