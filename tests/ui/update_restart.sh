#!/usr/bin/env bash
# A whole update in a private home: version 1.0.0 of the real bundle runs from ~/Applications; a loopback HTTPS
# server (nginx, certificate from the build's development update CA) offers 1.0.1 in a manifest signed with the
# build's development update key, and a squashfs image of the signed 1.0.1 bundle. The first check installs it at
# once: the program quits, the swap script puts 1.0.1 in the same place and starts it, and nothing is left beside
# it. Run through under_xvfb.sh.   update_restart.sh <scripts/bundle> <build dir>
set -uo pipefail
source "$(dirname "$0")/bundle_processes.sh"
root=$(cd "$(dirname "$0")/../.." && pwd)
bundler=$1 build=$(cd "$2" && pwd)
work=$(mktemp -d)
home=$work/home
nginx_pid=
fail() {
  echo "FAIL: $*" >&2
  [ -n "${QUILLNEST_SCREENSHOTS:-}" ] && mkdir -p "$QUILLNEST_SCREENSHOTS" &&
    import -window root "$QUILLNEST_SCREENSHOTS/failed-update_restart.png" 2>/dev/null
  [ -s "$work/app.log" ] && { echo "--- the programs' log:"; tail -30 "$work/app.log"; } >&2
  [ -s "$work/nginx/error.log" ] && { echo "--- nginx:"; tail -5 "$work/nginx/error.log"; } >&2
  exit 1
}
cleanup() {
  for pid in $(instances); do kill "$pid" 2>/dev/null; done
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  sleep 0.3
  for pid in $(instances); do kill -9 "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
command -v mksquashfs >/dev/null || fail "mksquashfs is missing (scripts/deps installs squashfs-tools)"

mkdir -p "$home/Applications" "$work/tmp" "$work/www/updates/quillnest" "$work/nginx"
export HOME=$home XDG_DATA_HOME=$home/.local/share XDG_CONFIG_HOME=$home/.config TMPDIR=$work/tmp
export QUILLNEST_SYSTEM_FOLDER=$work/no-system-folder QUILLNEST_REDUCE_MOTION=1

# Two signed bundles of the same build that differ in their version.
"$bundler" "$build" "$work/dist" >"$work/bundle.log" 2>&1 || { cat "$work/bundle.log"; fail "bundling failed"; }
versioned() { # <bundle> <version>
  jq --arg v "$2" '.version = $v' "$1/bundle.json" >"$work/bundle.json" && mv "$work/bundle.json" "$1/bundle.json" &&
    "$root/scripts/sign-bundle" "$1" "$build/signing/dev-key.pem"
}
installed="$home/Applications/栗舟.app"
cp -a "$work/dist/栗舟.app" "$installed" && versioned "$installed" 1.0.0 || fail "could not make version 1.0.0"
mkdir -p "$work/image"
cp -a "$work/dist/栗舟.app" "$work/image/栗舟.app" && versioned "$work/image/栗舟.app" 1.0.1 ||
  fail "could not make version 1.0.1"
image=Quillnest-1.0.1-linux-x86_64.sqfs
mksquashfs "$work/image" "$work/www/updates/quillnest/$image" -noappend -quiet >/dev/null || fail "mksquashfs failed"

# The signed manifest.
size=$(stat -c %s "$work/www/updates/quillnest/$image")
digest=$(sha256sum <"$work/www/updates/quillnest/$image" | cut -d' ' -f1)
jq -cn --arg name "$image" --argjson size "$size" --arg sha "$digest" '{releaseSeries: "20261205-public-1",
  app: "com.mossgrid.quillnest", installProtocol: 1, version: "1.0.1", notes: "更稳的传输",
  files: {"linux-x86_64": {name: $name, size: $size, sha256: $sha}}}' | tr -d '\n' >"$work/payload"
openssl pkeyutl -sign -rawin -inkey "$build/signing/update-key.pem" -in "$work/payload" -out "$work/signature" ||
  fail "signing the manifest failed"
jq -cn --rawfile payload "$work/payload" --arg signature "$(base64 -w0 "$work/signature")" \
  '{payload: $payload, signature: $signature}' >"$work/www/updates/quillnest/latest.json"

# nginx on loopback with a certificate for localhost from the development CA.
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost \
  -keyout "$work/nginx/key.pem" -out "$work/nginx/request.pem" 2>/dev/null &&
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >"$work/nginx/names.ext" &&
  openssl x509 -req -in "$work/nginx/request.pem" -CA "$build/signing/server-ca.pem" \
    -CAkey "$build/signing/server-ca.key.pem" -CAcreateserial -CAserial "$work/nginx/serial" -days 1 \
    -extfile "$work/nginx/names.ext" -out "$work/nginx/cert.pem" 2>/dev/null || fail "no server certificate"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
master_process off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  default_type application/octet-stream;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $work/nginx/cert.pem;
    ssl_certificate_key $work/nginx/key.pem;
    root $work/www;
  }
}
EOF
/usr/sbin/nginx -e "$work/nginx/error.log" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
server=https://localhost:$port
served() { curl -sS --cacert "$build/signing/server-ca.pem" -o /dev/null "$server/updates/quillnest/latest.json" 2>/dev/null; }
wait_for 10 served || fail "nginx did not start"

# Version 1.0.0 starts, finds 1.0.1 and installs it.
QUILLNEST_UPDATE_SERVER=$server "$installed/bin/quillnest" >>"$work/app.log" 2>&1 &
first=$!
gone() { ! kill -0 "$first" 2>/dev/null; }
wait_for 60 gone || fail "version 1.0.0 did not quit for the update"
wait "$first" 2>/dev/null
running_new() {
  local pid
  for pid in $(instances); do
    [[ $(readlink "/proc/$pid/exe") == "$installed/bin/quillnest" ]] && [ "$pid" != "$first" ] && return 0
  done
  return 1
}
wait_for 30 running_new || fail "nothing runs from $installed after the update"
[ "$(jq -r .version "$installed/bundle.json")" = 1.0.1 ] || fail "the installed bundle is not 1.0.1"
shown() { xdotool search --onlyvisible --name '栗舟' >/dev/null 2>&1; }
wait_for 30 shown || fail "version 1.0.1 shows no window"
left=$(find "$home/Applications" -mindepth 1 -maxdepth 1 ! -name '栗舟.app')
[ -z "$left" ] || fail "left beside the bundle: $left"
sleep 1
if [ -n "${QUILLNEST_SCREENSHOTS:-}" ]; then
  mkdir -p "$QUILLNEST_SCREENSHOTS" && import -window root "$QUILLNEST_SCREENSHOTS/update-restarted.png"
fi
echo "PASS: 1.0.0 replaced by 1.0.1 in place ($installed), running as $(instances | tr '\n' ' ')"
