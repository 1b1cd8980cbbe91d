#!/usr/bin/env bash
# The launch alert gives the system's reason in Chinese: a folder where the installation lock goes stops the
# launch with "…installation.lock（是文件夹）", not the system's "Is a directory". Run through under_xvfb.sh.
#   launch_alert_text.sh <scripts/bundle> <build dir>
set -uo pipefail
source "$(dirname "$0")/bundle_processes.sh"
bundler=$1 build=$2
work=$(mktemp -d)
home=$work/home
fail() {
  echo "FAIL: $*" >&2
  [ -s "$work/app.log" ] && { echo "--- the program's log:"; tail -20 "$work/app.log"; } >&2
  exit 1
}
cleanup() {
  for pid in $(instances); do kill -9 "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$home/Downloads"
export HOME=$home XDG_DATA_HOME=$home/.local/share XDG_CONFIG_HOME=$home/.config
export QUILLNEST_SYSTEM_FOLDER=$work/no-system-folder QUILLNEST_REDUCE_MOTION=1

"$bundler" "$build" "$work/dist" >"$work/bundle.log" 2>&1 || { cat "$work/bundle.log"; fail "bundling failed"; }
[ -f "$work/dist/栗舟.app/bundle.json" ] || fail "no bundle made"
cp -a "$work/dist/栗舟.app" "$home/Downloads/"

lock=$XDG_DATA_HOME/com.mossgrid.quillnest/installation.lock
mkdir -p "$lock"
"$home/Downloads/栗舟.app/bin/quillnest" >"$work/app.log" 2>&1 &
launch=$!
alert_shown() { xdotool search --onlyvisible --pid "$launch" --name '^栗舟$' >/dev/null 2>&1; }
wait_for 20 alert_shown || fail "no alert for a folder in place of the installation lock"
# The alert's text is also written to the standard error, line for line.
shown=$(grep '^栗舟启动或安装未完成' "$work/app.log")
[ "$shown" = "栗舟启动或安装未完成：无法安全地打开锁文件：$lock（是文件夹）" ] || fail "the alert said: $shown"
grep -q 'Is a directory' "$work/app.log" && fail "the system's English reached the alert"
sleep 1
[ -n "${QUILLNEST_SCREENSHOTS:-}" ] && mkdir -p "$QUILLNEST_SCREENSHOTS" &&
  import -window root "$QUILLNEST_SCREENSHOTS/71-launch-alert-lock-folder.png"
alert=$(xdotool search --onlyvisible --pid "$launch" --name '^栗舟$' | head -1)
timeout 5 xdotool windowactivate --sync "$alert" 2>/dev/null; xdotool key --window "$alert" Return
ended() { ! kill -0 "$launch" 2>/dev/null; }
wait_for 10 ended || fail "the alert did not end the launch"
wait "$launch"; status=$?
[ "$status" -ne 0 ] || fail "a refused launch exited 0"
[ -d "$lock" ] || fail "the folder in the lock's place was touched"
[ -d "$home/Downloads/栗舟.app" ] || fail "the refused copy was moved"
echo "alert: $shown"
echo PASS
