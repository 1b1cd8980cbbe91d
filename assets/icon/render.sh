#!/usr/bin/env bash
# Draws the app icon's PNGs into hicolor/ with ImageMagick: the shapes of
# hicolor/scalable/apps/com.mossgrid.quillnest.svg (ImageMagick here has no SVG reader).
# Run once after changing the icon and commit the result: building the bundle needs no image tools.
set -euo pipefail
cd "$(dirname "$0")"
big=$(mktemp --suffix=.png)
trap 'rm -f "$big"' EXIT
# Drawn at 4x on the 256 grid, then scaled down for smooth edges.
convert -size 1024x1024 xc:none -fill '#536D5B' -draw 'roundrectangle 32,32 991,991 248,248' \
  -fill '#FAFAF8' -draw 'polygon 472,176 472,656 216,656' -draw 'polygon 536,304 536,656 768,656' \
  -draw 'polygon 192,704 832,704 736,832 288,832' "$big"
for size in 48 64 128 256; do
  mkdir -p "hicolor/${size}x${size}/apps"
  convert "$big" -filter Lanczos -resize "${size}x${size}" -strip \
    "PNG32:hicolor/${size}x${size}/apps/com.mossgrid.quillnest.png"
done
