#!/usr/bin/env bash
# The desktop host started where it has no display to use: one line on stderr that says so and names the
# headless front end, exit status 1 (not Qt's abort), and nothing written to the user's folders.
#
# Usage: tests/integration/host_without_display.sh <path-to-quillnest>
set -uo pipefail
host=${1:?usage: $0 <path-to-quillnest>}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# check NAME EXPECTED-TEXT [VAR=VALUE...] [-- ARG...]: runs the host with only these display variables (and
# these arguments) and checks its answer.
check() {
  local name=$1 expect=$2 status lines vars=() args=()
  shift 2
  while [ $# -gt 0 ] && [ "$1" != -- ]; do vars+=("$1"); shift; done
  [ $# -gt 0 ] && shift && args=("$@")
  rm -rf "${work:?}/home" && mkdir "$work/home"
  timeout 30 env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM HOME="$work/home" \
    XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config" \
    XDG_CACHE_HOME="$work/home/.cache" XDG_RUNTIME_DIR="$work/home/run" "${vars[@]}" "$host" "${args[@]}" \
    >"$work/out" 2>"$work/err" </dev/null
  status=$?
  lines=$(wc -l <"$work/err")
  if [ "$status" -ne 1 ] || [ "$lines" -ne 1 ] || ! grep -qF "$expect" "$work/err" ||
    ! grep -qF quillnest-cli "$work/err" || [ -s "$work/out" ] || [ -n "$(find "$work/home" -mindepth 1)" ]; then
    echo "FAIL: $name: status $status (want 1), $lines stderr lines (want 1 with '$expect' and quillnest-cli)" >&2
    sed 's/^/  stderr: /' "$work/err" | head -n 5 >&2
    sed 's/^/  stdout: /' "$work/out" | head -n 5 >&2
    find "$work/home" -mindepth 1 | sed 's/^/  wrote: /' >&2
    failures=$((failures + 1))
  else
    echo "ok: $name: $(cat "$work/err")"
  fi
}

check "no display at all" "没有可用的显示（DISPLAY 未设置）"
check "Wayland without XWayland" "需要 X11 或 XWayland" WAYLAND_DISPLAY=wayland-qn-test
# An X display is named (one that is not there): Wayland is what was asked for, so that is what is missing.
check "Wayland asked for, none there" "（WAYLAND_DISPLAY 未设置）" QT_QPA_PLATFORM=wayland DISPLAY=:4999
check "Wayland asked for on the command line" "（WAYLAND_DISPLAY 未设置）" DISPLAY=:4999 -- -platform wayland

[ "$failures" -eq 0 ]
