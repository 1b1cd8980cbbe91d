#!/usr/bin/env bash
# Runs a program on a private X display (Xvfb) with a small window manager, so window frames, moves and focus
# behave as on a desktop. Exit 77 (skip) when Xvfb is not installed.
set -uo pipefail
command -v Xvfb >/dev/null || { echo "SKIP: Xvfb is not installed (scripts/deps installs it)"; exit 77; }

size=${UI_SCREEN:-1600x1000x24}
fifo=$(mktemp -u)
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 "$size" -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
xvfb=$!
display=""
read -r -t 20 display <"$fifo" || true
rm -f "$fifo"
if [ -z "$display" ]; then
  echo "Xvfb did not start" >&2
  kill "$xvfb" 2>/dev/null
  exit 1
fi
export DISPLAY=":$display"
wm=""
compositor=""
# UI_WINDOW_MANAGER=none runs with no window manager at all (the program then moves its windows itself).
if [ "${UI_WINDOW_MANAGER:-openbox}" = openbox ] && command -v openbox >/dev/null; then
  openbox --sm-disable >/dev/null 2>&1 &
  wm=$!
  # Give the window manager a moment to take the screen.
  for _ in $(seq 50); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window && break; sleep 0.1; done
  # It announces itself before it reads its events: a window mapped in between waits, unmapped, until some other
  # event reaches it. Once it has answered a request (one more desktop, then as many as before) it is reading them.
  if command -v xdotool >/dev/null; then
    desktops() { xprop -root _NET_NUMBER_OF_DESKTOPS 2>/dev/null | sed -n 's/.*= *\([0-9]*\).*/\1/p'; }
    before=$(desktops)
    if [ -n "$before" ]; then
      for count in $((before + 1)) "$before"; do
        xdotool set_num_desktops "$count"
        for _ in $(seq 50); do [ "$(desktops)" = "$count" ] && break; sleep 0.02; done
      done
    fi
  fi
fi
# UI_COMPOSITOR=1 adds a compositing manager, which lets windows be see-through.
if [ "${UI_COMPOSITOR:-0}" = 1 ]; then
  command -v xcompmgr >/dev/null || { echo "SKIP: xcompmgr is not installed (scripts/deps installs it)"; exit 77; }
  xcompmgr >/dev/null 2>&1 &
  compositor=$!
  # It names the window it holds the compositing selection with.
  for _ in $(seq 50); do [[ $(xwininfo -root -tree 2>/dev/null) == *'"xcompmgr"'* ]] && break; sleep 0.1; done
fi
cleanup() {
  [ -n "$compositor" ] && kill "$compositor" 2>/dev/null
  [ -n "$wm" ] && kill "$wm" 2>/dev/null
  kill "$xvfb" 2>/dev/null
  wait 2>/dev/null
}
trap cleanup EXIT
QT_QPA_PLATFORM=xcb "$@"
