#!/usr/bin/env bash
# The screenshots' last step: a window's picture with lines of text (what
# the run printed) drawn below it, as wide as the window.
# Usage: tools/picture_with_log.sh <window png> <text file> <output png> <background> <text colour>
# Needs ImageMagick and the font WenQuanYi Micro Hei (Chinese lines).
set -euo pipefail
win=$1 lines=$2 out=$3 background=$4 colour=$5
width=$(identify -format %w "$win")
text=$(mktemp --suffix=.png)
trap 'rm -f "$text"' EXIT
# One label per line: ImageMagick's policy refuses @file text and long
# texts ('%' is its escape character).
labels=()
while IFS= read -r line; do
    labels+=("label:${line//%/%%} ")
done <"$lines"
convert -background "$background" -fill "$colour" -font 'WenQuanYi-Micro-Hei' -pointsize 12 \
    "${labels[@]}" -append +repage -gravity northwest -splice 6x6 -extent "${width}x" \
    -gravity southeast -splice 0x6 +repage "$text"
mkdir -p "$(dirname "$out")"
convert "$win" +repage "$text" -append -strip "$out"
