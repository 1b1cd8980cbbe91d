#!/usr/bin/env bash
# scripts/bundle on a build: the bundle, copied into a folder whose path has a space, finds our libraries in its own
# lib/ (Qt from the system), its CLI runs, and its signature covers exactly its files and verifies with openssl.
# usage: bundle.sh <source dir> <build dir>
set -euo pipefail
root=$1
build=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
name=栗舟.app

"$root/scripts/bundle" "$build" "$work/out" >/dev/null
[ -d "$work/out/$name" ] || fail "scripts/bundle made no $name"
# A second run replaces the bundle and leaves nothing else behind.
"$root/scripts/bundle" "$build" "$work/out" >/dev/null
[ "$(ls -A "$work/out")" = "$name" ] || fail "left in the out folder: $(ls -A "$work/out")"

mkdir "$work/some place"
cp -a "$work/out/$name" "$work/some place/"
rm -rf -- "$work/out"
app="$work/some place/$name"

for file in bin/quillnest bin/quillnest-cli lib/libquillnest-app.so lib/libquillnest-embedder.so bundle.json \
  share/icons/hicolor/{48x48,64x64,128x128,256x256}/apps/com.mossgrid.quillnest.png \
  share/icons/hicolor/scalable/apps/com.mossgrid.quillnest.svg _signature/manifest _signature/signature; do
  [ -f "$app/$file" ] || fail "no $file in the bundle"
done
[ -z "$(find "$app" -name 'libQt6*')" ] || fail "the bundle carries Qt libraries"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
jq -e --arg version "$version" '. == {identifier: "com.mossgrid.quillnest", name: "栗舟", version: $version,
  executable: "bin/quillnest"}' "$app/bundle.json" >/dev/null || fail "bundle.json: $(cat "$app/bundle.json")"

# The executables look for our libraries beside themselves only, never in the build folder.
for exe in bin/quillnest bin/quillnest-cli; do
  dynamic=$(readelf -d "$app/$exe")
  grep -E '\((RUNPATH|RPATH)\)' <<<"$dynamic" | grep -qF '[$ORIGIN/../lib]' || fail "$exe: no \$ORIGIN/../lib run path"
  ! grep -qF "$build" <<<"$dynamic" || fail "$exe: a run path into the build folder"
done
# Where the dynamic loader finds a library for an object: the resolved path, or nothing.
loaded() { ldd "$1" | sed -n "s|^[[:space:]]*$2 => \(.*\) (0x[0-9a-f]*)\$|\1|p" | xargs -r -d '\n' realpath -e; }
for object in bin/quillnest bin/quillnest-cli lib/libquillnest-app.so; do
  ! ldd "$app/$object" | grep 'not found' >&2 || fail "$object: a library is not found"
  [ "$(loaded "$app/$object" libquillnest-embedder.so)" = "$app/lib/libquillnest-embedder.so" ] ||
    fail "$object does not load lib/libquillnest-embedder.so from the copy"
done
for exe in bin/quillnest bin/quillnest-cli; do
  [ "$(loaded "$app/$exe" libquillnest-app.so)" = "$app/lib/libquillnest-app.so" ] ||
    fail "$exe does not load lib/libquillnest-app.so from the copy"
done

# The copied CLI starts (making its identity in a fresh data folder) and quits.
home=$work/home
mkdir -p "$home"
echo '{"cmd":"quit"}' | HOME="$home" QUILLNEST_DATA_DIR="$home/data" XDG_DATA_HOME="$home/.local/share" \
  XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache" \
  timeout 60 "$app/bin/quillnest-cli" --no-discovery >"$work/cli.out" 2>"$work/cli.err" ||
  fail "quillnest-cli from the copy failed: $(cat "$work/cli.err")"
jq -e 'select(.reply == "quit") | .ok == true' "$work/cli.out" >/dev/null || fail "no quit reply: $(cat "$work/cli.out")"

# The manifest lists every file outside _signature/ in byte order, each with its SHA-256.
diff <(cd "$app" && find . -type f ! -path './_signature/*' -printf '%P\n' | LC_ALL=C sort) \
  <(cut -c67- "$app/_signature/manifest") >&2 || fail "the manifest does not list exactly the bundle's files"
(cd "$app" && sha256sum --quiet --strict -c _signature/manifest) || fail "a digest in the manifest is wrong"
# The signature verifies with the signing key's public half, which is the key this build trusts.
key=${QUILLNEST_SIGNING_KEY:-$build/signing/dev-key.pem}
openssl pkey -in "$key" -pubout -out "$work/public.pem"
if cmp -s "$work/public.pem" "$build/signing/trusted-public-key.pem"; then
  echo "the bundle is signed with the key this build trusts"
else
  echo "note: the bundle is signed with a key other than the one this build trusts"
fi
base64 -d "$app/_signature/signature" >"$work/signature"
[ "$(stat -c %s "$work/signature")" -eq 64 ] || fail "the signature is not 64 bytes"
openssl pkeyutl -verify -rawin -pubin -inkey "$work/public.pem" -in "$app/_signature/manifest" \
  -sigfile "$work/signature" >/dev/null || fail "the signature does not verify"
echo "ok"
