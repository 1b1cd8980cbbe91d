#!/usr/bin/env bash
# What the headless front end answers, as a script meets it: its usage, its errors (each text only where it is
# true), the reason a connect failed, relative and wrong paths, tokens kept out of `peers`, change events that say
# what changed, and --stay. Two runs without discovery on loopback.
set -uo pipefail
cli=$(readlink -f "$1")
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v jq >/dev/null || { echo "SKIP: jq is not installed (scripts/deps installs it)"; exit 77; }

# env_for NAME: the environment of a run with its own data and settings under $work/NAME.
env_for() {
  local dir=$work/$1
  echo HOME="$dir/home" QUILLNEST_DATA_DIR="$dir/data" XDG_DATA_HOME="$dir/home/.local/share" \
    XDG_CONFIG_HOME="$dir/home/.config" XDG_CACHE_HOME="$dir/home/.cache"
}

# start NAME [FLAG...]: a run whose input is a FIFO kept open in ${NAME}_in, working in $work/NAME/cwd.
declare -A id=() port=() pid=()
start() {
  local name=$1 dir=$work/$1 line i
  shift
  mkdir -p "$dir/home" "$dir/cwd"
  rm -f "$dir/in" && mkfifo "$dir/in"
  # shellcheck disable=SC2046
  (cd "$dir/cwd" && exec env $(env_for "$name") "$cli" --no-discovery "$@" <"$dir/in" >"$dir/out" 2>"$dir/err") &
  pid[$name]=$!
  pids+=($!)
  eval "exec {${name}_in}>\"$dir/in\""
  for ((i = 0; i < 600; i++)); do
    line=$(head -n 1 "$dir/out" 2>/dev/null)
    [ -n "$line" ] && break
    sleep 0.1
  done
  [[ $line == '{"event":"ready"'* ]] || fail "$name: no ready line: $line $(cat "$dir/err")"
  id[$name]=$(jq -r .profile.id <<<"$line")
  port[$name]=$(jq -r .profile.port <<<"$line")
}

# ask NAME JSON: sends the command with a tag and prints the tagged reply (within 20 s). Called in a subshell, so
# the tag is the time, not a counter.
ask() {
  local fd=${1}_in tag reply i
  tag=t$(date +%s%N)
  jq -c --arg t "$tag" '. + {tag: $t}' <<<"$2" >&"${!fd}"
  for ((i = 0; i < 200; i++)); do
    reply=$(jq -c --arg t "$tag" 'select(.tag? == $t) | del(.tag)' "$work/$1/out" 2>/dev/null | head -n 1)
    [ -n "$reply" ] && { echo "$reply"; return; }
    sleep 0.1
  done
  fail "$1: no reply to $2"
}

# --- flags: --help touches nothing; an unknown flag is refused ------------------------------------------------------
mkdir -p "$work/plain/home"
# shellcheck disable=SC2046
usage=$(env $(env_for plain) "$cli" --help) || fail "--help exited with $?"
for word in --stay --no-discovery sendPaths '"folder"' connect; do
  [[ $usage == *"$word"* ]] || fail "--help does not mention $word"
done
[ -z "$(find "$work/plain" -mindepth 2)" ] || fail "--help wrote files: $(find "$work/plain" -mindepth 2)"
# shellcheck disable=SC2046
env $(env_for plain) "$cli" --frobnicate </dev/null >/dev/null 2>"$work/plain.err"
[ $? -eq 2 ] && grep -q -- "未知参数：--frobnicate" "$work/plain.err" || fail "an unknown flag: $(cat "$work/plain.err")"

start a
start b
closed=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
other_id=$(printf 'c%.0s' {1..64})

# --- answers, one row each: command | the reply expected (ok true: a jq test on it) -----------------------------------
rows=(
  '{"cmd":"help"}|ok:(.commands | map(.cmd) | index("sendPaths") != null) and (.commands | length >= 15)'
  '{"cmd":"frobnicate"}|未知命令：frobnicate'
  '{"cmd":"identify","host":"127.0.0.1","port":"36615"}|参数类型无效：port'
  '{"cmd":"identify","host":"127.0.0.1"}|参数无效：port（缺少端口）'
  '{"cmd":"identify","host":"127.0.0.1","port":70000}|参数无效：port（70000 不在 1–65535 之间）'
  '{"cmd":"add","host":"127.0.0.1","port":0}|参数无效：port（0 不在 1–65535 之间）'
  '{"cmd":"identify","host":"","port":5}|参数无效：host（地址为空）'
  '{"cmd":"identify","host":"a b","port":5}|参数无效：host（不是 IP 地址或主机名：a b）'
  '{"cmd":"add","host":"192.168.1","port":5}|参数无效：host（不是 IP 地址或主机名：192.168.1）'
  '{"cmd":"identify","host":"[::1","port":5}|参数无效：host（缺少 ]：[::1）'
  "{\"cmd\":\"identify\",\"host\":\"127.0.0.1:${port[b]}\",\"port\":5}|参数无效：host（其中的端口 ${port[b]} 与 port 5 不一致）"
  "{\"cmd\":\"identify\",\"host\":\"127.0.0.1:${port[b]}\"}|ok:.id == \"${id[b]}\""
  '{"cmd":"identify","host":"[::1]:5","port":6}|参数无效：host（其中的端口 5 与 port 6 不一致）'
  "{\"cmd\":\"identify\",\"host\":\"127.0.0.1\",\"port\":$closed}|无法连接到 127.0.0.1:$closed，请检查地址、端口与防火墙"
  '{"cmd":"connect","host":"127.0.0.1","id":7,"port":1}|参数类型无效：id'
  "{\"cmd\":\"connect\",\"host\":\"127.0.0.1\",\"id\":\"${id[b]}\",\"port\":$closed}|对方拒绝连接：该端口上没有程序在接收"
  "{\"cmd\":\"connect\",\"host\":\"127.0.0.1\",\"id\":\"$other_id\",\"port\":${port[b]}}|设备证书不匹配"
  "{\"cmd\":\"connect\",\"host\":\"127.0.0.1\",\"id\":\"${id[b]}\",\"port\":${port[b]}}|ok:.online == true"
  '{"cmd":"sendText","text":"x"}|缺少参数：peer'
  "{\"cmd\":\"sendPaths\",\"peer\":\"${id[b]}\",\"paths\":[\"nope.bin\"]}|文件不存在：$work/a/cwd/nope.bin"
  "{\"cmd\":\"sendPaths\",\"peer\":\"${id[b]}\",\"paths\":[\"box\"]}|这是文件夹：$work/a/cwd/box（发送文件夹请加 \"folder\": true）"
  "{\"cmd\":\"sendPaths\",\"peer\":\"${id[b]}\",\"paths\":[\"rel.txt\"],\"folder\":true}|这不是文件夹：$work/a/cwd/rel.txt（发送文件请去掉 \"folder\": true）"
  "{\"cmd\":\"sendPaths\",\"peer\":\"${id[b]}\",\"paths\":[\"rel.txt\"]}|ok:(.messages | length) == 1"
  '{"cmd":"peers"}|ok:(.peers | length) == 1 and (.peers[0] | has("sendToken") or has("receiveToken") | not)'
  '{"cmd":"peers","secrets":true}|ok:(.peers[0].sendToken | length) > 0 and (.peers[0].receiveToken | length) > 0'
  '{"cmd":"peers","secrets":"yes"}|参数类型无效：secrets'
)
mkdir -p "$work/a/cwd/box"
echo "relative to where the front end runs" >"$work/a/cwd/rel.txt"
for row in "${rows[@]}"; do
  command=${row%%|*}
  expected=${row#*|}
  reply=$(ask a "$command")
  if [[ $expected == ok:* ]]; then
    jq -e "(.ok == true) and (${expected#ok:})" <<<"$reply" >/dev/null || fail "$command → $reply"
  else
    [ "$(jq -r '.ok' <<<"$reply")" = false ] && [ "$(jq -r '.error' <<<"$reply")" = "$expected" ] ||
      fail "$command → $reply, expected the error: $expected"
  fi
  echo "ok: $command"
done

# --- a device added by address: both sides online within a second, a first offer received at once, and the offer
# of a friend gone offline refused with a reason -----------------------------------------------------------------------
start c
start d
reply=$(ask c "{\"cmd\":\"add\",\"host\":\"127.0.0.1:${port[d]}\"}")
jq -e '.ok == true' <<<"$reply" >/dev/null || fail "c add d: $reply"
for ((i = 0; i < 10; i++)); do
  [ "$(ask d '{"cmd":"peers"}' | jq -r --arg c "${id[c]}" '.peers[] | select(.id == $c) | .online')" = true ] && break
  sleep 0.1
done
[ "$i" -lt 10 ] || fail "c is not online on d a second after the add: $(ask d '{"cmd":"peers"}')"
echo "first offer" >"$work/c/cwd/first.txt"
echo "second offer" >"$work/c/cwd/second.txt"
first=$(ask c "{\"cmd\":\"sendPaths\",\"peer\":\"${id[d]}\",\"paths\":[\"first.txt\"]}" | jq -r '.messages[0]')
second=$(ask c "{\"cmd\":\"sendPaths\",\"peer\":\"${id[d]}\",\"paths\":[\"second.txt\"]}" | jq -r '.messages[0]')
reply=$(ask d "{\"cmd\":\"receive\",\"peer\":\"${id[c]}\",\"message\":\"$first\"}")
jq -e '.ok == true and .state == "completed"' <<<"$reply" >/dev/null || fail "the first offer at once: $reply"
echo "ok: added by address, online on both sides within a second, the first offer received at once"
kill "${pid[c]}"
wait "${pid[c]}" 2>/dev/null
reply=$(ask d "{\"cmd\":\"receive\",\"peer\":\"${id[c]}\",\"message\":\"$second\"}")
[ "$(jq -r .error <<<"$reply")" = "对方已离线，上线后再接收" ] || fail "receive from an offline friend: $reply"
jq -e '.ok == false' <<<"$reply" >/dev/null || fail "receive from an offline friend: $reply"
echo "ok: receiving from a friend gone offline says so"

# --- change events name what changed -------------------------------------------------------------------------------
mid=$(ask a "{\"cmd\":\"sendText\",\"peer\":\"${id[b]}\",\"text\":\"你好\"}" | jq -r '.messages[0]')
for ((i = 0; i < 100; i++)); do
  jq -e --arg m "$mid" --arg p "${id[a]}" \
    'select(.event == "changed") | .messages[] | select(.id == $m and .peer == $p and .state != null)' \
    "$work/b/out" >/dev/null 2>&1 && break
  sleep 0.1
done
[ "$i" -lt 100 ] || fail "b reported no change naming the message $mid: $(grep changed "$work/b/out" | tail -n 3)"
last=$(grep '"event":"changed"' "$work/a/out" | tail -n 1)
jq -e '(.peers | type) == "array" and (.messages | type) == "array"' <<<"$last" >/dev/null || fail "a change event: $last"
echo "ok: change events name the peer and the message"

# --- unread counts: b has a's file and text unread (its change event and peers say 2); read clears it, and a restart keeps it
unread_event() {
  jq -c --arg p "$2" 'select(.event == "changed") | .peers[] | select(.id == $p) | .unread' "$work/$1/out" | tail -n 1
}
[ "$(unread_event b "${id[a]}")" = 2 ] || fail "b's change events: unread $(unread_event b "${id[a]}")"
reply=$(ask b '{"cmd":"peers"}')
jq -e --arg p "${id[a]}" '.peers[] | select(.id == $p) | .unread == 2' <<<"$reply" >/dev/null || fail "b peers: $reply"
reply=$(ask b "{\"cmd\":\"read\",\"peer\":\"${id[a]}\"}")
jq -e '.ok == true and .unread == 0' <<<"$reply" >/dev/null || fail "read: $reply"
for ((i = 0; i < 50; i++)); do [ "$(unread_event b "${id[a]}")" = 0 ] && break; sleep 0.1; done
[ "$i" -lt 50 ] || fail "no change event after read: unread $(unread_event b "${id[a]}")"
ask a "{\"cmd\":\"sendText\",\"peer\":\"${id[b]}\",\"text\":\"再来一条\"}" >/dev/null
for ((i = 0; i < 100; i++)); do [ "$(unread_event b "${id[a]}")" = 1 ] && break; sleep 0.1; done
[ "$i" -lt 100 ] || fail "a second text is not unread on b"
# Other runs hold b's input open too, so it is told to quit.
ask b '{"cmd":"quit"}' >/dev/null
wait "${pid[b]}" 2>/dev/null
start b
reply=$(ask b '{"cmd":"peers"}')
jq -e --arg p "${id[a]}" '.peers[] | select(.id == $p) | .unread == 1 and .readCount == 2' <<<"$reply" >/dev/null ||
  fail "b after a restart: $reply"
echo "ok: unread counts in change events and peers; read clears them; a restart keeps what was read"

# --- end of input: without --stay the run ends and says so; with it, it stays until SIGTERM ------------------------
start quitter
eval "exec {quitter_in}>&-"
for ((i = 0; i < 100; i++)); do kill -0 "${pid[quitter]}" 2>/dev/null || break; sleep 0.1; done
wait "${pid[quitter]}" || fail "the run without --stay exited with $? at end of input"
grep -q "输入已结束" "$work/quitter/err" || fail "end of input said nothing: $(cat "$work/quitter/err")"

start stayer --stay
eval "exec {stayer_in}>&-"
sleep 1
kill -0 "${pid[stayer]}" 2>/dev/null || fail "--stay ended at end of input"
reply=$(jq -c 'select(.event == "ready")' "$work/stayer/out")
[ -n "$reply" ] || fail "--stay: no ready line"
kill -TERM "${pid[stayer]}"
for ((i = 0; i < 100; i++)); do kill -0 "${pid[stayer]}" 2>/dev/null || break; sleep 0.1; done
wait "${pid[stayer]}" || fail "--stay exited with $? on SIGTERM"
echo "ok: end of input ends a run unless --stay, which SIGTERM ends"
echo PASS
