#!/usr/bin/env bash
# Transfer benchmark: builds transfer_bench, prepares random data in one temp folder, starts nginx on 127.0.0.1
# with a throwaway certificate, runs the engine against its baselines side by side and prints the table.
#
#   bench/transfer.sh [build-dir]
#   ROUNDS=3 BIG_BYTES=1073741824 FILES="9990 2000" TMP_PARENT=/work bench/transfer.sh
#
# The temp folder, nginx and every device process are gone when it ends, whatever the way it ends.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
rounds=${ROUNDS:-3}
big_bytes=${BIG_BYTES:-1073741824}
# One folder of small files per count; with its 10 subfolders, 9990 files make 10000 items: the most one message
# may hold.
files=${FILES:-9990 2000}
tmp_parent=${TMP_PARENT:-$root/..}
limit=${TIME_LIMIT:-3h}

if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target transfer_bench -j2
bench=$build/bench/transfer_bench

work=$(mktemp -d "$(cd "$tmp_parent" && pwd)/transfer-bench.XXXXXX")
nginx_pid=
bench_pid=
cleanup() {
  if [[ -n $bench_pid ]]; then
    kill -TERM "$bench_pid" 2>/dev/null || true
    wait "$bench_pid" 2>/dev/null || true
  fi
  if [[ -n $nginx_pid ]]; then
    kill -TERM "$nginx_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$nginx_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "work folder: $work ($(df -h --output=avail "$work" | tail -1 | tr -d ' ') free)" >&2
echo "preparing data: $big_bytes bytes, folders of $files small files" >&2
# shellcheck disable=SC2086 # one argument per folder
"$bench" prepare "$work/data" "$big_bytes" $files

# nginx: own prefix, own certificate, loopback only, sendfile, TLS 1.3 only (AES-GCM by default on both sides).
prefix=$work/nginx
mkdir -p "$prefix/tmp" "$prefix/logs"
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 \
  -keyout "$prefix/key.pem" -out "$prefix/cert.pem" 2>/dev/null
port=$("$bench" port)
cat >"$prefix/nginx.conf" <<EOF
daemon off;
master_process on;
worker_processes 1;
user $(id -un);
pid $prefix/nginx.pid;
error_log $prefix/logs/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  default_type application/octet-stream;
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
    root $work/data;
  }
}
EOF
/usr/sbin/nginx -e "$prefix/logs/error.log" -p "$prefix" -c "$prefix/nginx.conf" &
nginx_pid=$!
url=https://127.0.0.1:$port
for _ in $(seq 100); do
  curl --insecure --http1.1 -sS -r 0-0 -o /dev/null "$url/big.bin" 2>/dev/null && break
  kill -0 "$nginx_pid" 2>/dev/null || { cat "$prefix/logs/error.log" >&2; exit 1; }
  sleep 0.1
done
echo "nginx on $url: $(curl --insecure --http1.1 -sS -r 0-0 -o /dev/null -w '%{http_code}' "$url/big.bin")," \
  "$(curl --insecure --http1.1 -sSv -r 0-0 -o /dev/null "$url/big.bin" 2>&1 | grep -o 'SSL connection using .*' | head -1)" >&2

echo "uptime: $(uptime)" >&2
timeout --kill-after=30s "$limit" "$bench" run "$work" "$work/data" "$url" "$rounds" &
bench_pid=$!
status=0
wait "$bench_pid" || status=$?
bench_pid=
echo "uptime: $(uptime)" >&2
exit "$status"
