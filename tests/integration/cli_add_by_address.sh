#!/usr/bin/env bash
# Two quillnest-cli runs without discovery on loopback: one lists its addresses, identifies the other by address,
# adds it and sends a text; after both restart they listen on the same ports and pair again on their own.
set -euo pipefail
cli=$1
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# start NAME: runs a CLI with its own data and settings under $work/NAME; its fds are ${NAME}_in / ${NAME}_out.
start() {
  local name=$1 dir=$work/$1
  mkdir -p "$dir/home"
  rm -f "$dir/in" "$dir/out"
  mkfifo "$dir/in" "$dir/out"
  HOME="$dir/home" QUILLNEST_DATA_DIR="$dir/data" XDG_DATA_HOME="$dir/home/.local/share" \
    XDG_CONFIG_HOME="$dir/home/.config" XDG_CACHE_HOME="$dir/home/.cache" \
    "$cli" --no-discovery <"$dir/in" >"$dir/out" 2>"$dir/stderr" &
  pids+=($!)
  printf -v "${name}_pid" '%s' "$!"
  eval "exec {${name}_in}>\"$dir/in\" {${name}_out}<\"$dir/out\""
  local fd_out=${name}_out line
  IFS= read -r -t 60 line <&"${!fd_out}" || fail "$name: no ready line ($(cat "$dir/stderr"))"
  [[ $line == '{"event":"ready"'* ]] || fail "$name: $line"
  eval "${name}_id=$(sed -E 's/.*"id":"([0-9a-f]{64})".*/\1/' <<<"$line")"
  eval "${name}_port=$(sed -E 's/.*"port":([0-9]+).*/\1/' <<<"$line")"
  printf -v "${name}_profile" '%s' "$(sed -E 's/.*"profile":\{"version":1,(.*)\}\}$/\1/' <<<"$line")"
}

# ask NAME JSON: sends a command and prints its reply, skipping events (at most 200 lines, 20 s each).
ask() {
  local fd_in=${1}_in fd_out=${1}_out line i
  echo "$2" >&"${!fd_in}"
  for ((i = 0; i < 200; i++)); do
    IFS= read -r -t 20 line <&"${!fd_out}" || fail "$1: no reply to $2"
    [[ $line == '{"reply"'* ]] && { echo "$line"; return; }
  done
  fail "$1: no reply to $2 among 200 lines"
}

stop() {
  local pid=${1}_pid
  ask "$1" '{"cmd":"quit"}' >/dev/null
  eval "exec {${1}_in}>&- {${1}_out}<&-"
  wait "${!pid}" || fail "$1 exited with $?"
}

start a
start b

reply=$(ask a '{"cmd":"addresses"}')
echo "addresses: $reply"
[[ $reply == '{"reply":"addresses","ok":true,"addresses":['*"],\"deviceNumber\":\"${a_id:0:12}\"}" ]] || fail "addresses: $reply"
for entry in $(grep -oE '"addresses":\[[^]]*\]' <<<"$reply" | grep -oE '"[^"]+"' | tail -n +2 | tr -d '"'); do
  [[ $entry == *":$a_port" ]] || fail "address without the port: $entry"
  [[ $entry != 127.* && $entry != "[::1]:"* ]] || fail "loopback listed: $entry"
done

reply=$(ask a "{\"cmd\":\"identify\",\"host\":\"[::1]\",\"port\":$b_port}")
echo "identify: $reply"
[ "$reply" = "{\"reply\":\"identify\",\"ok\":true,$b_profile}" ] || fail "identify: $reply (b: $b_profile)"

closed=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
reply=$(ask a "{\"cmd\":\"identify\",\"host\":\"127.0.0.1\",\"port\":$closed}")
[ "$reply" = "{\"reply\":\"identify\",\"ok\":false,\"error\":\"无法连接到 127.0.0.1:$closed，请检查地址、端口与防火墙\"}" ] ||
  fail "closed port: $reply"
reply=$(ask a "{\"cmd\":\"identify\",\"host\":\"127.0.0.1\",\"port\":$a_port}")
[ "$reply" = '{"reply":"identify","ok":false,"error":"这是本机"}' ] || fail "itself: $reply"

reply=$(ask a "{\"cmd\":\"add\",\"host\":\"127.0.0.1\",\"port\":$b_port}")
echo "add: $reply"
[ "$reply" = "{\"reply\":\"add\",\"ok\":true,$b_profile,\"known\":false}" ] || fail "add: $reply"
# b reaches a back at once, not at its next pass: a is online there within a second.
for ((i = 0; i < 10; i++)); do
  [ "$(ask b '{"cmd":"peers"}' | jq -r --arg id "$a_id" '.peers[] | select(.id == $id) | .online')" = true ] && break
  sleep 0.1
done
[ "$i" -lt 10 ] || fail "a is not online on b a second after the add: $(ask b '{"cmd":"peers"}')"
# Adding a friend again reaches it at that address and says it was known.
reply=$(ask a "{\"cmd\":\"add\",\"host\":\"127.0.0.1:$b_port\"}")
[ "$reply" = "{\"reply\":\"add\",\"ok\":true,$b_profile,\"known\":true}" ] || fail "second add: $reply"
reply=$(ask b "{\"cmd\":\"identify\",\"host\":\"127.0.0.1\",\"port\":$a_port}")
[ "$reply" = '{"reply":"identify","ok":false,"error":"已是好友"}' ] || fail "b did not pair back: $reply"

ask a "{\"cmd\":\"sendText\",\"peer\":\"$b_id\",\"text\":\"你好，栗舟\"}" >/dev/null
reply=$(ask b '{"cmd":"peers"}')
[[ $reply == *'"text":"你好，栗舟"'* ]] || fail "the text did not arrive: $reply"

# Both restart: same ports, and a's first pass pairs again with nobody adding anything.
old_a=$a_port old_b=$b_port
stop a
stop b
start b
start a
[ "$a_port" = "$old_a" ] && [ "$b_port" = "$old_b" ] || fail "ports changed: $old_a/$old_b -> $a_port/$b_port"
for ((i = 0; i < 20; i++)); do
  reply=$(ask a '{"cmd":"peers"}')
  [[ $reply == *'"online":true'* ]] && break
  sleep 0.5
done
[[ $reply == *'"online":true'* ]] || fail "not paired again after restarting: $reply"
stop a
stop b
echo "PASS"
