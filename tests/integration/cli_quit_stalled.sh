#!/usr/bin/env bash
# quit ends a quillnest-cli at once even while a download is stalled: two CLIs on loopback pair with
# `connect`, a offers a file to b, a is frozen (SIGSTOP) in the middle of b's download, and b is told to quit.
# b must exit within 2 s, after the running `receive` answered with a well-formed line and quit answered last.
set -euo pipefail
cli=$1
work=$(mktemp -d)
declare -A pid fd
fail() { echo "FAIL: $*" >&2; exit 1; }

stop_pid() {  # TERM, then KILL after 5 s; a frozen process is woken first
  local p=$1 i
  kill -0 "$p" 2>/dev/null || return 0
  kill -CONT "$p" 2>/dev/null || true
  kill -TERM "$p" 2>/dev/null || true
  for ((i = 0; i < 50; i++)); do kill -0 "$p" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$p" 2>/dev/null || true
}
cleanup() {
  local h
  trap - EXIT INT TERM
  for h in "${!fd[@]}"; do exec {fd[$h]}>&- || true; done
  for h in "${!pid[@]}"; do stop_pid "${pid[$h]}"; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

now_ms() { date +%s%3N; }

# start HOST: runs a CLI without discovery, its input a FIFO we hold open; sets id[HOST] and port[HOST].
declare -A id port
start() {
  local h=$1 d=$work/$1 ready deadline
  mkdir -p "$d/home" && mkfifo "$d/in" && : >"$d/out"
  HOME="$d/home" QUILLNEST_DATA_DIR="$d/data" XDG_DATA_HOME="$d/home/.local/share" \
    XDG_CONFIG_HOME="$d/home/.config" XDG_CACHE_HOME="$d/home/.cache" \
    "$cli" --no-discovery <"$d/in" >"$d/out" 2>"$d/err" &
  pid[$h]=$!
  exec {fd[$h]}>"$d/in"
  deadline=$((SECONDS + 60))
  until ready=$(jq -c 'select(.event == "ready")' "$d/out" 2>/dev/null | head -n 1) && [ -n "$ready" ]; do
    kill -0 "${pid[$h]}" 2>/dev/null || fail "CLI $h ended before it was ready: $(cat "$d/err")"
    [ $SECONDS -lt $deadline ] || fail "CLI $h was not ready within 60 s"
    sleep 0.1
  done
  id[$h]=$(jq -r '.profile.id' <<<"$ready")
  port[$h]=$(jq -r '.profile.port' <<<"$ready")
}

# send HOST JSON: writes one command with a fresh tag; sets $tag.
tag=0
send() {
  tag=$((tag + 1))
  jq -c --argjson t "$tag" '. + {tag: $t}' <<<"$2" >&"${fd[$1]}"
}
# answer HOST TAG: the reply with that tag so far ("" when none).
answer() { jq -c --argjson t "$2" 'select(.reply? and .tag == $t)' "$work/$1/out" 2>/dev/null | head -n 1; }
# call HOST JSON [SECONDS]: sends a command, waits for its reply in $reply, which must be ok.
reply=
call() {
  local deadline=$((SECONDS + ${3:-30}))
  send "$1" "$2"
  until reply=$(answer "$1" "$tag") && [ -n "$reply" ]; do
    [ $SECONDS -lt $deadline ] || fail "no answer from $1 to $2"
    sleep 0.05
  done
  [ "$(jq -r .ok <<<"$reply")" = true ] || fail "$1 refused $2: $reply"
}

start a
start b
call a "$(jq -nc --arg i "${id[b]}" --argjson p "${port[b]}" '{cmd: "connect", host: "127.0.0.1", id: $i, port: $p}')"
[ "$(jq -r .online <<<"$reply")" = true ] || fail "a did not pair with b: $reply"
call b "$(jq -nc --arg i "${id[a]}" --argjson p "${port[a]}" '{cmd: "connect", host: "127.0.0.1", id: $i, port: $p}')"
[ "$(jq -r .online <<<"$reply")" = true ] || fail "b did not pair with a: $reply"

# Large enough that the download is still running when a is frozen.
head -c $((96 * 1024 * 1024)) /dev/urandom >"$work/big.bin"
call a "$(jq -nc --arg i "${id[b]}" --arg f "$work/big.bin" '{cmd: "sendPaths", peer: $i, paths: [$f]}')" 60
mid=$(jq -r '.messages[0]' <<<"$reply")
deadline=$((SECONDS + 20))
until call b '{"cmd":"peers"}' &&
  [ "$(jq -r --arg m "$mid" '[.peers[].messages[]? | select(.id == $m)] | .[0].state // empty' <<<"$reply")" = pending ]; do
  [ $SECONDS -lt $deadline ] || fail "the offer did not reach b"
  sleep 0.1
done

# Freeze a as soon as the first bytes of the file have arrived at b.
send b "$(jq -nc --arg i "${id[a]}" --arg m "$mid" '{cmd: "receive", peer: $i, message: $m}')"
receive_tag=$tag
deadline=$(($(now_ms) + 20000))
until [ -n "$(find "$work/b/home" -name '*.part' -size +0 2>/dev/null | head -n 1)" ]; do
  [ -z "$(answer b "$receive_tag")" ] || fail "receive ended before the download began: $(answer b "$receive_tag")"
  [ "$(now_ms)" -lt "$deadline" ] || fail "the download did not begin within 20 s"
  sleep 0.005
done
kill -STOP "${pid[a]}"
sleep 1
[ -z "$(answer b "$receive_tag")" ] || fail "the download was not stalled by freezing a: $(answer b "$receive_tag")"

t0=$(now_ms)
send b '{"cmd":"quit"}'
quit_tag=$tag
while kill -0 "${pid[b]}" 2>/dev/null; do
  [ $(($(now_ms) - t0)) -lt 5000 ] || fail "b still runs 5 s after quit"
  sleep 0.02
done
took=$(($(now_ms) - t0))
status=0
wait "${pid[b]}" || status=$?
unset 'pid[b]'
echo "b exited $took ms after quit, status $status"
[ "$took" -lt 2000 ] || fail "b took $took ms to exit after quit"
[ "$status" = 0 ] || fail "b exited with status $status"

# Every line is one JSON object; receive answered with the interrupted download, and quit answered last.
jq -e . "$work/b/out" >/dev/null || fail "b wrote a line that is not JSON: $(cat "$work/b/out")"
received=$(answer b "$receive_tag")
echo "receive: $received"
[ "$(jq -r '.ok, .state' <<<"$received" | paste -sd' ')" = "true paused" ] || fail "receive answered $received"
last=$(tail -n 1 "$work/b/out")
[ "$(jq -c . <<<"$last")" = "{\"reply\":\"quit\",\"ok\":true,\"tag\":$quit_tag}" ] || fail "last line: $last"

# The partial download stays for a later resume, and the state file was saved on the way out.
[ "$(jq -r --arg m "$mid" '.peers[].messages[]? | select(.id == $m) | .state' "$work/b/data/state.json")" = paused ] ||
  fail "b's state file does not hold the message as paused"
echo "PASS"
