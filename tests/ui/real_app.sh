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
fail() { echo "FAIL: $*" >&2; exit 1; }

HOME=$home XDG_DATA_HOME=$home/.local/share XDG_CONFIG_HOME=$home/.config QUILLNEST_REDUCE_MOTION=${QUILLNEST_REDUCE_MOTION:-1} \
  "$app_binary" >"$home/app.log" 2>&1 &
app=$!
window=
for _ in $(seq 100); do
  window=$(xdotool search --onlyvisible --name '栗舟' 2>/dev/null | head -1)
  [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || fail "no window"
sleep 1
