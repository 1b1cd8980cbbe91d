#!/usr/bin/env bash
# Tools nobody here wrote talk to a running quillnest-cli: curl fetches the identity over TLS, and the
# certificate openssl s_client receives hashes to the profile's id.
set -euo pipefail
cli=$1
work=$(mktemp -d)
cleanup() {
  [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

export QUILLNEST_DATA_DIR="$work/data" HOME="$work/home" XDG_DATA_HOME="$work/xdg" XDG_CONFIG_HOME="$work/config"
mkdir -p "$HOME"
coproc CLI { exec "$cli" --no-discovery 2>"$work/stderr"; }
pid=$CLI_PID
IFS= read -r -t 60 ready <&"${CLI[0]}" || fail "no ready line ($(cat "$work/stderr"))"
echo "ready: $ready"
[[ $ready == '{"event":"ready","profile":{"version":1,"id":"'* ]] || fail "unexpected first line"
id=$(sed -E 's/.*"id":"([0-9a-f]{64})".*/\1/' <<<"$ready")
port=$(sed -E 's/.*"port":([0-9]+).*/\1/' <<<"$ready")

identity=$(curl --silent --show-error --insecure --max-time 10 "https://127.0.0.1:$port/v1/identity")
echo "curl: $identity"
[[ $identity == *"\"id\":\"$id\""* ]] || fail "curl did not get the identity"
status=$(curl --silent --insecure --max-time 10 -o /dev/null -w '%{http_code}' "https://[::1]:$port/v1/messages")
[ "$status" = 401 ] || fail "unauthenticated request answered $status"

fingerprint=$(openssl s_client -connect "127.0.0.1:$port" </dev/null 2>/dev/null | openssl x509 -outform der | sha256sum | cut -d' ' -f1)
echo "s_client certificate sha256: $fingerprint"
[ "$fingerprint" = "$id" ] || fail "certificate fingerprint differs from the id"

# Only TLS 1.3, or TLS 1.2 with ECDHE and an AEAD cipher: static RSA and CBC suites find no handshake.
handshake() { openssl s_client -connect "127.0.0.1:$port" "$@" </dev/null >/dev/null 2>&1; }
for suite in AES128-SHA AES256-GCM-SHA384 ECDHE-RSA-AES128-SHA ECDHE-RSA-AES256-SHA384; do
  ! handshake -tls1_2 -cipher "$suite" || fail "TLS 1.2 with $suite was accepted"
done
for suite in ECDHE-RSA-AES128-GCM-SHA256 ECDHE-RSA-CHACHA20-POLY1305; do
  handshake -tls1_2 -cipher "$suite" || fail "TLS 1.2 with $suite was refused"
done
handshake -tls1_3 || fail "TLS 1.3 was refused"
echo "s_client: static RSA and CBC suites refused, ECDHE with GCM or ChaCha20 and TLS 1.3 accepted"

echo '{"cmd":"profile","tag":7}' >&"${CLI[1]}"
IFS= read -r -t 10 reply <&"${CLI[0]}" || fail "no profile reply"
[[ $reply == '{"reply":"profile","ok":true,"profile":{'*'"tag":7}' ]] || fail "profile reply: $reply"
echo '{"cmd":"nonsense"}' >&"${CLI[1]}"
IFS= read -r -t 10 reply <&"${CLI[0]}" || fail "no reply"
[[ $reply == '{"reply":"nonsense","ok":false,"error":'* ]] || fail "unknown command reply: $reply"

# Everything lives under the data folder and nothing under the default location.
[ -f "$work/data/state.json" ] && [ -f "$work/data/identity.key" ] && [ -f "$work/data/identity.crt" ] || fail "files missing"
[ ! -e "$work/xdg/com.mossgrid.quillnest" ] || fail "the default data folder was touched"
[ "$(stat -c %a "$work/data/identity.key")" = 600 ] || fail "identity.key is not 0600"

echo '{"cmd":"quit"}' >&"${CLI[1]}"
IFS= read -r -t 10 reply <&"${CLI[0]}" || fail "no quit reply"
wait "$pid" || fail "exit status $?"
pid=
echo "PASS"
