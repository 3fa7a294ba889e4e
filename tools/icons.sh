#!/usr/bin/env bash
# Renders the program's icon from packaging/icons/quenstral.svg: the PNG sizes of the desktop
# icon theme (packaging/icons/hicolor/<n>x<n>/apps/quenstral.png) and the Windows icon file
# (packaging/icons/quenstral.ico); the drawing itself is installed as the scalable size. The rendered files are kept in the tree, so that a build
# needs no renderer; run this after changing the drawing and commit what it writes.
set -euo pipefail
cd "$(dirname "$0")/.."

source tools/install-missing.sh
install_missing librsvg2-bin icoutils

src=packaging/icons/quenstral.svg
out=packaging/icons
rm -rf "$out/hicolor"
for n in 16 22 24 32 48 64 128 256; do
  mkdir -p "$out/hicolor/${n}x${n}/apps"
  rsvg-convert -w "$n" -h "$n" "$src" -o "$out/hicolor/${n}x${n}/apps/quenstral.png"
done
# The sizes Explorer and the task bar ask for; the largest is stored as PNG inside the icon.
ico_sizes=(16 24 32 48 64)
icotool -c -o "$out/quenstral.ico" \
  $(for n in "${ico_sizes[@]}"; do echo "$out/hicolor/${n}x${n}/apps/quenstral.png"; done) \
  -r "$out/hicolor/256x256/apps/quenstral.png"
ls -l "$out/quenstral.ico"
