#!/usr/bin/env bash
# Web exchange benchmark, side by side in one run on loopback: a file uploaded with curl through the page's
# protocol (announce, accept, PUT) against curl PUT to nginx (WebDAV, the body written to disk), and the file sent
# to the visitor downloaded with curl against curl from nginx (sendfile), both over TLS 1.3. Best of ROUNDS each;
# also the desk's RSS growth over the run (peak minus the RSS before the first transfer).
#
#   bench/web_exchange.sh [BYTES] [ROUNDS]     default 1 GiB, 2 rounds; build/cli/quillnest-cli must exist
#
# Targets: upload ≤ 1.2 × nginx, download ≤ 1.2 × nginx, RSS growth ≤ 64 MiB. Everything it made is gone at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bytes=${1:-$((1 << 30))}
rounds=${2:-2}
cli=$root/build/cli/quillnest-cli
[ -x "$cli" ] || { echo "build first: $cli is missing" >&2; exit 1; }
for tool in curl nginx openssl jq; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "$tool is needed (scripts/deps test)" >&2; exit 1; }
done
work=$(mktemp -d /tmp/qn-web-bench.XXXXXX)
nginx_pid='' cli_pid=''
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  if [ -n "$cli_pid" ]; then
    echo '{"cmd":"quit"}' >&"$desk_in" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$cli_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$cli_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "preparing $bytes random bytes in $work" >&2
head -c "$bytes" /dev/urandom >"$work/file.bin"

# nginx: own prefix and certificate, loopback only, TLS 1.3, PUT through its WebDAV module.
prefix=$work/nginx
mkdir -p "$prefix/tmp" "$prefix/logs" "$prefix/root/put" "$prefix/root/get"
ln "$work/file.bin" "$prefix/root/get/file.bin"
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 \
  -keyout "$prefix/key.pem" -out "$prefix/cert.pem" 2>/dev/null
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$prefix/nginx.conf" <<CONF
daemon off;
worker_processes 1;
user $(id -un);
pid $prefix/nginx.pid;
error_log $prefix/logs/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  client_max_body_size 0;
  client_body_temp_path $prefix/tmp/body;
  proxy_temp_path $prefix/tmp/proxy;
  fastcgi_temp_path $prefix/tmp/fastcgi;
  uwsgi_temp_path $prefix/tmp/uwsgi;
  scgi_temp_path $prefix/tmp/scgi;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $prefix/cert.pem;
    ssl_certificate_key $prefix/key.pem;
    ssl_protocols TLSv1.3;
    root $prefix/root;
    location /put/ { dav_methods PUT DELETE; create_full_put_path on; }
  }
}
CONF
/usr/sbin/nginx -e "$prefix/logs/error.log" -p "$prefix" -c "$prefix/nginx.conf" &
nginx_pid=$!
nginx=https://127.0.0.1:$port
for _ in $(seq 100); do curl -ks -o /dev/null "$nginx/get/file.bin" -r 0-0 && break; sleep 0.1; done

# The desk: quillnest-cli with its own home, sharing on loopback.
home=$work/desk
mkdir -p "$home"
mkfifo "$work/in"
(cd "$home" && exec env HOME="$home" QUILLNEST_DATA_DIR="$home/data" XDG_CONFIG_HOME="$home/.config" \
  XDG_DATA_HOME="$home/.local/share" "$cli" --no-discovery <"$work/in" >"$work/out" 2>/dev/null) &
cli_pid=$!
exec {desk_in}>"$work/in"
for _ in $(seq 600); do grep -q '"event":"ready"' "$work/out" 2>/dev/null && break; sleep 0.1; done
ask() { # ask JSON: the reply with the same tag (within 10 minutes)
  local tag
  tag=$(date +%s%N)
  jq -c --arg t "r$tag" '. + {tag: $t}' <<<"$1" >&"$desk_in"
  local reply i
  for ((i = 0; i < 6000; i++)); do
    reply=$(jq -c --arg t "r$tag" 'select(.tag? == $t)' "$work/out" 2>/dev/null | head -n 1)
    [ -n "$reply" ] && { echo "$reply"; return; }
    sleep 0.1
  done
  echo "no reply to $1" >&2
  exit 1
}
page=$(ask '{"cmd":"webShare"}' | jq -r .loopback)
secret=$(openssl rand -hex 24)
visitor() { curl -ks -H "X-Quillnest-Visitor: $secret" "$@"; }
visitor -X POST "${page}api/hello" | jq -e .id >/dev/null
vid=$(printf '%s' "$secret" | sha256sum | cut -d' ' -f1)
rss() { awk '/^VmRSS/ {print $2}' "/proc/$cli_pid/status"; }
peak() { awk '/^VmHWM/ {print $2}' "/proc/$cli_pid/status"; }
before=$(rss)

seconds() { awk -v s="$1" -v e="$2" 'BEGIN { printf "%.3f", (e - s) / 1e9 }'; }
best() { sort -g | head -1; }
ours_up=() theirs_up=() ours_down=() theirs_down=()
for ((r = 1; r <= rounds; r++)); do
  # ours: announce, accept on the desk, then the body
  id=$(visitor -X POST --data-binary "{\"files\":[{\"name\":\"up-$r.bin\",\"size\":$bytes}]}" "${page}api/offer" | jq -r '.ids[0]')
  ask "{\"cmd\":\"receive\",\"peer\":\"$vid\",\"message\":\"$id\"}" >/dev/null
  start=$(date +%s%N)
  status=$(visitor -o /dev/null -w '%{http_code}' -T "$work/file.bin" "${page}api/upload/$id?offset=0")
  end=$(date +%s%N)
  [ "$status" = 200 ] || { echo "upload answered $status" >&2; exit 1; }
  ours_up+=("$(seconds "$start" "$end")")
  rm -f "$home/Downloads/up-$r.bin"
  start=$(date +%s%N)
  status=$(curl -ks -o /dev/null -w '%{http_code}' -T "$work/file.bin" "$nginx/put/up-$r.bin")
  end=$(date +%s%N)
  [[ $status == 20? ]] || { echo "nginx PUT answered $status" >&2; exit 1; }
  theirs_up+=("$(seconds "$start" "$end")")
  rm -f "$prefix/root/put/up-$r.bin"
done
sent=$(ask "{\"cmd\":\"sendPaths\",\"peer\":\"$vid\",\"paths\":[\"$work/file.bin\"]}" | jq -r '.messages[0]')
visitor -o /dev/null "${page}api/items"
for ((r = 1; r <= rounds; r++)); do
  # a range from 0 to the last byte but one: the message stays open for the next round
  last=$((bytes - 2))
  start=$(date +%s%N)
  visitor -o /dev/null -r "0-$last" "${page}api/file/$sent"
  end=$(date +%s%N)
  ours_down+=("$(seconds "$start" "$end")")
  start=$(date +%s%N)
  curl -ks -o /dev/null -r "0-$last" "$nginx/get/file.bin"
  end=$(date +%s%N)
  theirs_down+=("$(seconds "$start" "$end")")
done
growth=$(( ($(peak) - before) / 1024 ))

up=$(printf '%s\n' "${ours_up[@]}" | best) nup=$(printf '%s\n' "${theirs_up[@]}" | best)
down=$(printf '%s\n' "${ours_down[@]}" | best) ndown=$(printf '%s\n' "${theirs_down[@]}" | best)
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
mib=$((bytes >> 20))
echo "web exchange, $mib MiB, best of $rounds, $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg)"
echo "upload   ours ${up}s  nginx PUT ${nup}s  ratio $(ratio "$up" "$nup") (target ≤ 1.20)   rounds: ${ours_up[*]} / ${theirs_up[*]}"
echo "download ours ${down}s  nginx GET ${ndown}s  ratio $(ratio "$down" "$ndown") (target ≤ 1.20)   rounds: ${ours_down[*]} / ${theirs_down[*]}"
echo "desk RSS growth ${growth} MiB (target ≤ 64)"
