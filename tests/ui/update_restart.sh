#!/usr/bin/env bash
# A whole update in a private home: version 1.0.0 of the real bundle runs from ~/Applications; a loopback HTTPS
# server (nginx, certificate from the build's development update CA) offers 1.0.1 in a manifest signed with the
# build's development update key, and a squashfs image of the signed 1.0.1 bundle. The first check installs it at
# once. First something that is not ours sits where the swap keeps its backup ("栗舟.app.previous"): the update is
# refused, says why, and 1.0.0 keeps running. Then a backup of ours that an earlier swap left is there: it goes to
# the trash, the program quits, the swap script puts 1.0.1 in the same place and starts it once, and nothing is left
# beside it nor in the temporary folder. Run through under_xvfb.sh.   update_restart.sh <scripts/bundle> <build dir>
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

gone_pid() { ! kill -0 "$1" 2>/dev/null; }
no_work_folders() { [ -z "$(find "$work/tmp" -mindepth 1 -maxdepth 1 -name 'quillnest-update-*')" ]; }
hidden_copies() { find "$home/Applications" -mindepth 1 -maxdepth 1 -name '.*'; }

# A backup in the way that is not ours: the update is refused with a reason, and 1.0.0 keeps running.
backup="$installed.previous"
mkdir -p "$backup" && echo "not an app" >"$backup/notes.txt"
QUILLNEST_UPDATE_SERVER=$server "$installed/bin/quillnest" >>"$work/app.log" 2>&1 &
first=$!
refused() { grep -q '更新未完成：.*栗舟.app.previous' "$work/app.log"; }
wait_for 60 refused || fail "the update was not refused with a reason while something else is in the backup's place"
sleep 3
kill -0 "$first" 2>/dev/null || fail "version 1.0.0 did not keep running after the refusal"
[ "$(jq -r .version "$installed/bundle.json")" = 1.0.0 ] || fail "the installed bundle changed after the refusal"
[ -z "$(hidden_copies)" ] || fail "a refused update left: $(hidden_copies)"
no_work_folders || fail "a refused update left its work folder: $(ls "$work/tmp")"
[ -f "$backup/notes.txt" ] || fail "what sat in the backup's place was touched"
echo "refused: $(grep -o '更新未完成：.*' "$work/app.log" | head -1)"
kill "$first"; wait_for 10 gone_pid "$first" || fail "version 1.0.0 did not end on SIGTERM"
rm -rf "$backup"

# A backup of ours an earlier swap left: it goes to the trash and the update installs once.
cp -a "$installed" "$backup"
QUILLNEST_UPDATE_SERVER=$server "$installed/bin/quillnest" >>"$work/app.log" 2>&1 &
first=$!
gone() { ! kill -0 "$first" 2>/dev/null; }
wait_for 60 gone || fail "version 1.0.0 did not quit for the update"
wait "$first" 2>/dev/null
running_new() {
  local pid
  for pid in $(instances); do
    [[ $(readlink "/proc/$pid/exe") == "$installed/bin/quillnest" ]] && [ "$pid" != "$first" ] && { echo "$pid"; return 0; }
  done
  return 1
}
wait_for 30 running_new >/dev/null || fail "nothing runs from $installed after the update"
new=$(running_new)
[ "$(jq -r .version "$installed/bundle.json")" = 1.0.1 ] || fail "the installed bundle is not 1.0.1"
shown() { xdotool search --onlyvisible --name '栗舟' >/dev/null 2>&1; }
wait_for 30 shown || fail "version 1.0.1 shows no window"
[ -f "$XDG_DATA_HOME/Trash/files/栗舟.app.previous/bundle.json" ] || fail "the leftover backup is not in the trash"
left=$(find "$home/Applications" -mindepth 1 -maxdepth 1 ! -name '栗舟.app')
[ -z "$left" ] || fail "left beside the bundle: $left"
wait_for 10 no_work_folders || fail "the update's work folder is still there: $(ls "$work/tmp")"
# Installed once: the new version keeps running and nothing else starts.
sleep 5
[ "$(running_new)" = "$new" ] || fail "the new version did not keep running (was $new, now $(running_new))"
[ "$(instances | wc -l)" -eq 1 ] || fail "more than one process runs: $(instances)"
if [ -n "${QUILLNEST_SCREENSHOTS:-}" ]; then
  mkdir -p "$QUILLNEST_SCREENSHOTS" && import -window root "$QUILLNEST_SCREENSHOTS/update-restarted.png"
fi
echo "PASS: 1.0.0 replaced by 1.0.1 in place ($installed), running as $new; the old backup in the trash"
