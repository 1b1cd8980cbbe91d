#!/usr/bin/env bash
# The real bundle in a private home: started from Downloads it installs itself into ~/Applications, starts the
# installed copy and leaves; the Downloads copy is in the trash and the launcher entry points at the installed
# copy. A copy running from elsewhere is stopped when an installation replaces it; a command-line front end of a
# bundle and a desktop instance of another home never make a launch give way and are never stopped. Two launches at
# once leave one instance, and a later launch makes the running one unfold and come forward. A bundle changed after
# signing is refused with an alert and nothing is replaced. Run through under_xvfb.sh.
#   launch_install.sh <scripts/bundle> <build dir>
set -uo pipefail
source "$(dirname "$0")/bundle_processes.sh"
bundler=$1 build=$2
work=$(mktemp -d)
home=$work/home
pids=()
fail() {
  echo "FAIL: $*" >&2
  [ -n "${QUILLNEST_SCREENSHOTS:-}" ] && mkdir -p "$QUILLNEST_SCREENSHOTS" &&
    import -window root "$QUILLNEST_SCREENSHOTS/failed-launch_install.png" 2>/dev/null
  [ -s "$work/app.log" ] && { echo "--- the programs' log:"; tail -20 "$work/app.log"; } >&2
  exit 1
}
cleanup() {
  # Every process that ran from this home.
  for pid in $(instances) "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  sleep 0.3
  for pid in $(instances); do kill -9 "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$home/Downloads" "$home/Desktop"
export HOME=$home XDG_DATA_HOME=$home/.local/share XDG_CONFIG_HOME=$home/.config
# No writable system folder here: installations go to ~/Applications.
export QUILLNEST_SYSTEM_FOLDER=$work/no-system-folder QUILLNEST_REDUCE_MOTION=1
installed="$home/Applications/栗舟.app"

running_from() { # <bundle>: pids running its bin/quillnest
  local pid
  for pid in $(instances); do
    [[ $(readlink "/proc/$pid/exe") == "$1/bin/quillnest"* ]] && echo "$pid"
  done
}
one_instance_of() { [ "$(running_from "$1" | wc -l)" -eq 1 ]; }
no_process() { ! kill -0 "$1" 2>/dev/null; }

"$bundler" "$build" "$work/dist" >"$work/bundle.log" 2>&1 || { cat "$work/bundle.log"; fail "bundling failed"; }
bundle="$work/dist/栗舟.app"
[ -f "$bundle/bundle.json" ] || fail "no bundle made"

# The command-line front end of a bundle runs as the same user all along (a receiver, as the README suggests): it
# never counts as an instance, never silences a launch and is never stopped by an installation.
mkdir -p "$work/cli"
cp -a "$bundle" "$work/cli/"
mkfifo "$work/cli-input"
QUILLNEST_DATA_DIR=$work/cli-data "$work/cli/栗舟.app/bin/quillnest-cli" --no-discovery --stay \
  <"$work/cli-input" >"$work/cli.log" 2>&1 &
cli=$!
exec 8>"$work/cli-input"
pids+=("$cli")
cli_ready() { grep -q '"event":"ready"' "$work/cli.log"; }
wait_for 20 cli_ready || fail "the command-line front end did not start: $(cat "$work/cli.log")"

# A desktop instance of this home already runs from elsewhere (that folder is its system folder, so it stays there).
mkdir -p "$work/elsewhere"
cp -a "$bundle" "$work/elsewhere/"
QUILLNEST_SYSTEM_FOLDER=$work/elsewhere "$work/elsewhere/栗舟.app/bin/quillnest" >>"$work/app.log" 2>&1 &
elsewhere=$!
pids+=("$elsewhere")
elsewhere_shown() { xdotool search --onlyvisible --pid "$elsewhere" --name '栗舟' >/dev/null 2>&1; }
wait_for 30 elsewhere_shown || fail "the instance running from elsewhere shows no window"

# 1. Started from Downloads.
cp -a "$bundle" "$home/Downloads/"
"$home/Downloads/栗舟.app/bin/quillnest" >>"$work/app.log" 2>&1 &
downloaded=$!
wait_for 30 no_process "$downloaded" || fail "the Downloads copy did not leave after installing"
wait "$downloaded"; status=$?
[ "$status" -eq 0 ] || fail "the Downloads copy exited with $status"
[ -f "$installed/bundle.json" ] || fail "nothing installed in ~/Applications"
[ ! -e "$home/Downloads/栗舟.app" ] || fail "the Downloads copy is still there"
[ -f "$XDG_DATA_HOME/Trash/files/栗舟.app/bundle.json" ] || fail "the Downloads copy is not in the trash"
ls -a "$home/Applications" | grep -q -- '-install-' && fail "a staged copy was left: $(ls -a "$home/Applications")"
wait_for 10 no_process "$elsewhere" || fail "the instance running from elsewhere was not stopped"
kill -0 "$cli" 2>/dev/null || fail "the installation stopped the command-line front end"
wait_for 20 one_instance_of "$installed" || fail "the installed copy is not running"
first=$(running_from "$installed")
tr '\0' ' ' <"/proc/$first/cmdline" | grep -q -- "--quil-installer-pid $downloaded" ||
  fail "the installed copy was not told who installed it: $(tr '\0' ' ' <"/proc/$first/cmdline")"
echo "installed into ~/Applications; the installed copy runs as $first; Downloads copy in the trash"

# The launcher entry points at the installed copy and is valid.
entry=$XDG_DATA_HOME/applications/com.mossgrid.quillnest.desktop
wait_for 10 test -f "$entry" || fail "no launcher entry"
grep -q "$installed/bin/quillnest" "$entry" || fail "the launcher entry does not point at the installed copy: $(cat "$entry")"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$entry" || fail "the launcher entry is not valid"
fi

# 2. Launched again while it runs: the new launch gives way and the running one shows itself, unfolded.
window=
found_window() { window=$(xdotool search --onlyvisible --pid "$first" --name '栗舟' 2>/dev/null | head -1); [ -n "$window" ]; }
wait_for 20 found_window || fail "no window"
sleep 1
eval "$(xdotool getwindowgeometry --shell "$window")"
top=$(xwininfo -id "$window" | awk '/Absolute upper-left Y/ { print $NF }')
folded() { eval "$(xdotool getwindowgeometry --shell "$window")"; [ "$WIDTH" -lt 100 ]; }
# The fold tool is in the title bar's right end; a click that came before the home workspace was there is repeated.
for _ in 1 2 3; do
  xdotool mousemove $((X + WIDTH - 26)) $((top + 28)); sleep 0.3; xdotool click 1
  wait_for 5 folded && break
done
folded || fail "the window did not fold"
"$installed/bin/quillnest" >>"$work/app.log" 2>&1 &
again=$!
wait_for 10 no_process "$again" || fail "the second launch did not give way"
unfolded() { eval "$(xdotool getwindowgeometry --shell "$window")"; [ "$WIDTH" -gt 100 ]; }
wait_for 5 unfolded || fail "the running instance did not unfold on the second launch"
[ "$(running_from "$installed")" = "$first" ] || fail "not the same single instance"
echo "a second launch handed over: the running instance unfolded"

# A desktop instance of another home (the same bundle, the same user) runs beside it: a launch in this home shows
# a window of its own. Its system folder is where the bundle is, so it runs from there.
other=$work/other-home
mkdir -p "$other"
HOME=$other XDG_DATA_HOME=$other/.local/share XDG_CONFIG_HOME=$other/.config QUILLNEST_SYSTEM_FOLDER=$home/Applications \
  "$installed/bin/quillnest" >>"$work/app.log" 2>&1 &
other_pid=$!
pids+=("$other_pid")
other_shown() { xdotool search --onlyvisible --pid "$other_pid" --name '栗舟' >/dev/null 2>&1; }
wait_for 30 other_shown || fail "the instance of another home shows no window"
kill "$first"; wait_for 10 no_process "$first" || fail "the instance did not end on SIGTERM"
"$installed/bin/quillnest" >>"$work/app.log" 2>&1 &
own=$!
pids+=("$own")
own_shown() { xdotool search --onlyvisible --pid "$own" --name '栗舟' >/dev/null 2>&1; }
wait_for 30 own_shown || fail "with another home's instance running, a launch showed no window of its own"
kill -0 "$other_pid" 2>/dev/null || fail "the launch in this home stopped the other home's instance"
kill -0 "$cli" 2>/dev/null || fail "a launch stopped the command-line front end"
echo "beside another home's instance ($other_pid) and a command-line front end ($cli), a launch shows its window"
kill "$own" "$other_pid"; wait_for 10 no_process "$own" && wait_for 10 no_process "$other_pid" ||
  fail "the instances did not end on SIGTERM"

# 3. Two launches at the same moment: one runs, the other hands over and leaves.
"$installed/bin/quillnest" >>"$work/app.log" 2>&1 &
a=$!
"$installed/bin/quillnest" >>"$work/app.log" 2>&1 &
b=$!
pids+=("$a" "$b")
sleep 6
[ "$(running_from "$installed" | wc -l)" -eq 1 ] || fail "two launches at once left $(running_from "$installed" | wc -l) running"
survivor=$(running_from "$installed")
{ [ "$survivor" = "$a" ] && no_process "$b"; } || { [ "$survivor" = "$b" ] && no_process "$a"; } ||
  fail "the launches at once: $a and $b, running: $survivor"
echo "two launches at once: $survivor runs, the other left"
kill "$survivor"; wait_for 10 no_process "$survivor"

# 4. A bundle changed after signing: refused, with the alert; the installed copy stays as it was.
before=$(cd "$installed" && find . -type f -exec sha256sum {} + | sort | sha256sum)
cp -a "$bundle" "$home/Desktop/"
printf 'x' >>"$home/Desktop/栗舟.app/share/icons/hicolor/48x48/apps/com.mossgrid.quillnest.png"
"$home/Desktop/栗舟.app/bin/quillnest" >"$work/tampered.log" 2>&1 &
tampered=$!
alert_shown() { xdotool search --onlyvisible --pid "$tampered" --name '^栗舟$' >/dev/null 2>&1; }
wait_for 20 alert_shown || { cat "$work/tampered.log"; fail "no alert for a changed bundle"; }
grep -q "栗舟启动或安装未完成" "$work/tampered.log" || fail "the alert's text: $(cat "$work/tampered.log")"
sleep 1
[ -n "${QUILLNEST_SCREENSHOTS:-}" ] && mkdir -p "$QUILLNEST_SCREENSHOTS" &&
  import -window root "$QUILLNEST_SCREENSHOTS/70-launch-alert-changed-bundle.png"
alert=$(xdotool search --onlyvisible --pid "$tampered" --name '^栗舟$' | head -1)
timeout 5 xdotool windowactivate --sync "$alert" 2>/dev/null; xdotool key --window "$alert" Return
wait_for 10 no_process "$tampered" || fail "the alert did not end the launch"
wait "$tampered"; status=$?
[ "$status" -ne 0 ] || fail "a refused launch exited 0"
echo "changed bundle refused: $(grep 栗舟启动 "$work/tampered.log")"
after=$(cd "$installed" && find . -type f -exec sha256sum {} + | sort | sha256sum)
[ "$before" = "$after" ] || fail "the installed copy changed"
ls -a "$home/Applications" | grep -q -- '-install-' && fail "a staged copy was left after the refusal"
# 5. The single-instance lock held by a process that answers nobody (a hung instance): after 2 s the launch says so
# in its alert instead of leaving silently.
command -v flock >/dev/null || fail "flock is missing"
# The holder is the sleeping process itself, so ending it lets the lock go.
( exec 7>>"$XDG_DATA_HOME/com.mossgrid.quillnest/single-instance.lock" && flock -n 7 && exec sleep 120 ) \
  >/dev/null 2>&1 &
holder=$!
pids+=("$holder")
sleep 0.5
"$installed/bin/quillnest" >"$work/unreachable.log" 2>&1 &
blocked=$!
alert_up() { xdotool search --onlyvisible --pid "$blocked" --name '^栗舟$' >/dev/null 2>&1; }
wait_for 20 alert_up || { cat "$work/unreachable.log"; fail "no alert while an unreachable process holds the lock"; }
grep -q "另一个栗舟正在运行，但没有响应" "$work/unreachable.log" || fail "the alert's text: $(cat "$work/unreachable.log")"
sleep 1
[ -n "${QUILLNEST_SCREENSHOTS:-}" ] && import -window root "$QUILLNEST_SCREENSHOTS/72-launch-alert-unreachable.png"
alert=$(xdotool search --onlyvisible --pid "$blocked" --name '^栗舟$' | head -1)
timeout 5 xdotool windowactivate --sync "$alert" 2>/dev/null; xdotool key --window "$alert" Return
wait_for 10 no_process "$blocked" || fail "the alert did not end the launch"
kill "$holder" 2>/dev/null; wait "$holder" 2>/dev/null
echo "an unreachable lock holder: the launch said so"

# The command-line front end ran through all of it; its end of input and SIGTERM end it.
kill -0 "$cli" 2>/dev/null || fail "the command-line front end did not survive the launches"
exec 8>&-
kill "$cli"; wait_for 10 no_process "$cli" || fail "the command-line front end did not end"
[ -z "$(instances)" ] || fail "processes left: $(instances)"
echo PASS
