#!/usr/bin/env bash
# Makes docs/screenshot-windows.png: the Windows package under Wine, started
# in its demo folder and driven by mouse clicks as a user would: load
# sample.ufw, query the device, upgrade. The lines the run printed are drawn
# below the window. The package is unpacked to C:\ of a Wine prefix of its
# own, so the picture shows a plain Windows path.
# Usage: tools/win64/screenshot.sh <build folder of make windows> <output png>
# Needs xvfb-run, xdotool, ImageMagick and unzip (make screenshot-windows).
set -euo pipefail
build=$(realpath "$1")
out=$(realpath -m "$2")
here=$(cd "$(dirname "$0")" && pwd)
# ORV_WIN64_PACKAGE, and ORV_VERSION_TEXT for window.sh
# shellcheck source=/dev/null
. "$build/win64-package.env"
export ORV_VERSION_TEXT
zip=$build/$ORV_WIN64_PACKAGE.zip
# shellcheck source=window.sh
. "$here/window.sh"
export ORV_WINEPREFIX=${XDG_CACHE_HOME:-$HOME/.cache}/orv-upgrade-tool/wine64-screenshot

if [ -z "${SCREENSHOT_INNER:-}" ]; then
    "$here/wine-run.sh" --end-server
    SCREENSHOT_INNER=1 exec xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$build" "$out"
fi

"$here/wine-run.sh" cmd /c ver >/dev/null # makes the prefix on first use
drive_c=$ORV_WINEPREFIX/drive_c
name=$(basename "$zip" .zip)
rm -rf "${drive_c:?}/$name"
(cd "$drive_c" && unzip -q "$zip")
log=$(mktemp)
trap 'rm -f "$log"; rm -rf "${drive_c:?}/$name"' EXIT
cd "$drive_c/$name/demo"
unset QT_QPA_PLATFORM
"$here/wine-run.sh" ../orv_upgrade_tool.exe >"$log" 2>&1 &
pid=$!
orv_wait_window "$pid" || { echo "the window did not appear" >&2; cat "$log" >&2; exit 1; }
eval "$(xdotool getwindowgeometry --shell "$wid")"
orv_click 487 71 0.5                      # 选择文件, its middle (groupBox 10,50 + button 440,10, 75x23)
dialog=
for _ in $(seq 300); do # the first dialog of a new Wine prefix takes a while
    dialog=$(xdotool search --name "选择升级文件" 2>/dev/null | head -1) && [ -n "$dialog" ] && break
    sleep 0.2
done
[ -n "$dialog" ] || { import -window root /tmp/orv-screenshot-windows-failed.png; echo "the file dialog did not open (screen in /tmp/orv-screenshot-windows-failed.png)" >&2; exit 1; }
sleep 1.5
xdotool windowfocus --sync "$dialog" 2>/dev/null || true
xdotool type --delay 40 "sample.ufw"; sleep 0.5; xdotool key Return
for _ in $(seq 50); do xdotool search --name "选择升级文件" >/dev/null 2>&1 || break; sleep 0.2; done
sleep 1
orv_click 485 270                         # 查询升级设备 (groupBox_2 10,240 + 430,20)
orv_click 555 360 6                       # 升级, about three seconds of progress
win=$(mktemp --suffix=.png)
import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" "$win"
orv_click 16 -10 1                        # 文件
orv_click 40 12 1                         # close
for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true

tr -d '\r' <"$log" | cut -c1-105 | tail -n 22 >"$log.txt"
"$here/../picture_with_log.sh" "$win" "$log.txt" "$out" '#0c0c0c' '#cccccc'
rm -f "$win" "$log.txt"
echo "wrote $out"
