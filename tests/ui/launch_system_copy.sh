#!/usr/bin/env bash
# An administrator's copy in the system folder that an ordinary user cannot replace. A downloaded bundle of the same
# version, started by that user, starts the administrator's copy and goes to the trash, copying nothing; a newer one
# installs into the user's ~/Applications, runs from there and is told to say once that the administrator's copy is
# older. The administrator's copy is never touched. Needs root, to be the administrator and to start programs as
# another user. Run through under_xvfb.sh.   launch_system_copy.sh <scripts/bundle> <build dir>
set -uo pipefail
[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root, to install as the administrator and start as another user"; exit 77; }
command -v setpriv >/dev/null || { echo "SKIP: setpriv is not installed"; exit 77; }
root=$(cd "$(dirname "$0")/../.." && pwd)
bundler=$1 build=$(cd "$2" && pwd)
work=$(mktemp -d)
chmod 755 "$work"
user=65534 # nobody
home=$work/home
system=$work/opt
fail() {
  echo "FAIL: $*" >&2
  [ -n "${QUILLNEST_SCREENSHOTS:-}" ] && mkdir -p "$QUILLNEST_SCREENSHOTS" &&
    import -window root "$QUILLNEST_SCREENSHOTS/failed-launch_system_copy.png" 2>/dev/null
  [ -s "$work/app.log" ] && { echo "--- the programs' log:"; tail -20 "$work/app.log"; } >&2
  exit 1
}
# The user's processes running a program from under $work.
instances() {
  local pid exe
  for pid in $(pgrep -u "$user" 2>/dev/null); do
    exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || continue
    [[ $exe == "$work"/* ]] && echo "$pid"
  done
}
cleanup() {
  for pid in $(instances); do kill "$pid" 2>/dev/null; done
  sleep 0.3
  for pid in $(instances); do kill -9 "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
wait_for() {
  local until=$((SECONDS + $1)); shift
  while ! "$@"; do [ $SECONDS -ge $until ] && return 1; sleep 0.1; done
}
no_process() { ! kill -0 "$1" 2>/dev/null; }
versioned() { # <bundle> <version>
  jq --arg v "$2" '.version = $v' "$1/bundle.json" >"$work/bundle.json" && mv "$work/bundle.json" "$1/bundle.json" &&
    "$root/scripts/sign-bundle" "$1" "$build/signing/dev-key.pem" >/dev/null
}
as_user() {
  setpriv --reuid="$user" --regid="$user" --clear-groups env -i HOME="$home" XDG_DATA_HOME="$home/.local/share" \
    XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache" DISPLAY="$DISPLAY" PATH="$PATH" \
    QT_QPA_PLATFORM=xcb QUILLNEST_SYSTEM_FOLDER="$system" QUILLNEST_REDUCE_MOTION=1 MESA_SHADER_CACHE_DISABLE=true "$@"
}
running_from() { # <bundle>
  local pid
  for pid in $(instances); do [[ $(readlink "/proc/$pid/exe") == "$1/bin/quillnest" ]] && echo "$pid"; done
}

"$bundler" "$build" "$work/dist" >"$work/bundle.log" 2>&1 || { cat "$work/bundle.log"; fail "bundling failed"; }
mkdir -p "$system" "$home/Downloads"
cp -a "$work/dist/栗舟.app" "$system/" && versioned "$system/栗舟.app" 1.0.0 || fail "no administrator's copy"
chmod 755 "$system"
admin_before=$(cd "$system" && find . -exec stat -c '%n %U %a %s' {} + | sort | sha256sum)
chown -R "$user:$user" "$home"
trash=$home/.local/share/Trash/files

download() { # <version>: a bundle of that version in the user's Downloads
  rm -rf "$home/Downloads/栗舟.app"
  cp -a "$work/dist/栗舟.app" "$home/Downloads/" && versioned "$home/Downloads/栗舟.app" "$1" &&
    chown -R "$user:$user" "$home/Downloads" || fail "no downloaded bundle of $1"
}
launch_download() { # starts the downloaded bundle as the user; waits for that process to end with 0
  as_user "$home/Downloads/栗舟.app/bin/quillnest" >>"$work/app.log" 2>&1 &
  local launched=$!
  wait_for 60 no_process "$launched" || fail "the downloaded copy did not leave"
  wait "$launched"; local status=$?
  [ "$status" -eq 0 ] || fail "the downloaded copy exited with $status"
}
window_of() { xdotool search --onlyvisible --pid "$1" --name '栗舟' >/dev/null 2>&1; }

# 1. The same version: the administrator's copy runs, the download goes to the trash, nothing is copied.
download 1.0.0
launch_download
wait_for 20 test -n "$(running_from "$system/栗舟.app")" || fail "the administrator's copy was not started"
started=$(running_from "$system/栗舟.app")
[ "$(stat -c %u "/proc/$started")" = "$user" ] || fail "the administrator's copy does not run as the user"
wait_for 30 window_of "$started" || fail "the administrator's copy shows no window"
[ ! -e "$home/Downloads/栗舟.app" ] || fail "the downloaded copy is still in Downloads"
[ -f "$trash/栗舟.app/bundle.json" ] || fail "the downloaded copy is not in the trash"
[ ! -e "$home/Applications" ] || fail "something was copied into ~/Applications: $(ls -a "$home/Applications")"
grep -q '栗舟启动或安装未完成' "$work/app.log" && fail "an alert was shown: $(grep -A2 栗舟启动 "$work/app.log")"
echo "same version: the administrator's copy runs as $started; the download is in the trash"
kill "$started"; wait_for 10 no_process "$started" || fail "the administrator's copy did not end"
rm -rf "$trash"

# 2. A newer download: installed into ~/Applications, running from there, with the note about the older copy.
download 1.0.1
launch_download
own=$home/Applications/栗舟.app
wait_for 20 test -n "$(running_from "$own")" || fail "the copy in ~/Applications was not started"
started=$(running_from "$own")
[ "$(jq -r .version "$own/bundle.json")" = 1.0.1 ] || fail "~/Applications does not hold 1.0.1"
tr '\0' '\n' <"/proc/$started/cmdline" | grep -q '^--quil-notice$' || fail "the installed copy was not given the note"
tr '\0' '\n' <"/proc/$started/cmdline" | grep -q '管理员' || fail "the note: $(tr '\0' ' ' <"/proc/$started/cmdline")"
wait_for 30 window_of "$started" || fail "the installed copy shows no window"
sleep 2
[ -n "${QUILLNEST_SCREENSHOTS:-}" ] && mkdir -p "$QUILLNEST_SCREENSHOTS" &&
  import -window root "$QUILLNEST_SCREENSHOTS/71-launch-beside-older-system-copy.png"
[ ! -e "$home/Downloads/栗舟.app" ] || fail "the downloaded copy is still in Downloads"
[ -z "$(find "$home/Applications" -mindepth 1 -maxdepth 1 -name '.*')" ] || fail "a staged copy was left"
grep -q '栗舟启动或安装未完成' "$work/app.log" && fail "an alert was shown: $(grep -A2 栗舟启动 "$work/app.log")"
echo "newer download: installed into ~/Applications, running as $started"

# 3. Started again from there, it stays: the older administrator's copy is no duplicate it may touch.
kill "$started"; wait_for 10 no_process "$started" || fail "the installed copy did not end"
as_user "$own/bin/quillnest" >>"$work/app.log" 2>&1 &
wait_for 20 test -n "$(running_from "$own")" || fail "the copy in ~/Applications does not start from there again"
again=$(running_from "$own")
wait_for 30 window_of "$again" || fail "the copy in ~/Applications shows no window when started from there again"
[ "$(cd "$system" && find . -exec stat -c '%n %U %a %s' {} + | sort | sha256sum)" = "$admin_before" ] ||
  fail "the administrator's copy changed"
kill "$again"; wait_for 10 no_process "$again"
[ -z "$(instances)" ] || fail "processes left: $(instances)"
echo PASS
