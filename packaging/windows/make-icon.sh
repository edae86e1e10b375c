#!/usr/bin/env bash
# Makes the executable's icon, orv-upgrade-tool.ico beside this script, from
# the project's icon packaging/orv-upgrade-tool.svg: the sizes Windows shows
# (16 to 48 pixels in lists and the task bar, 256 in large views, kept as
# PNG). The .ico is committed; run this (make windows-icon) after changing
# the SVG. Needs rsvg-convert (librsvg2-bin) and icotool (icoutils).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
svg=$here/../orv-upgrade-tool.svg
ico=$here/orv-upgrade-tool.ico
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

small=()
for n in 16 20 24 32 40 48 64; do
    rsvg-convert -w "$n" -h "$n" -o "$tmp/$n.png" "$svg"
    small+=("$tmp/$n.png")
done
rsvg-convert -w 256 -h 256 -o "$tmp/256.png" "$svg"
icotool -c -o "$ico" "${small[@]}" -r "$tmp/256.png"
icotool -l "$ico"
