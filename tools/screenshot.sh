#!/usr/bin/env bash
# Makes docs/screenshot.png: the real tool under a virtual display, driven by
# mouse clicks as a user would: load sample.ufw, query the device, upgrade,
# press "进入boot". The terminal lines of the run are drawn below the window.
# The demo runs in a copy of the build folder's bin/ at a fixed neutral path,
# so the picture shows no folder of the machine it was made on.
# Usage: tools/screenshot.sh <build folder> <output png> [<log>]
#   <log>: also keep the lines the run printed there (the README's sample
#   output comes from such a run).
# Needs xvfb-run, xdotool, xwininfo and ImageMagick (tools/picture_with_log.sh); `make screenshot`
# installs them.
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "$2")
keep_log=${3:+$(realpath -m "$3")}
demo=/tmp/orv-upgrade-tool-demo

# At 96 DPI: the tool scales its window with the screen's DPI (Xvfb's own
# default is a little more), and the clicks below use the form's positions.
if [ -z "${SCREENSHOT_INNER:-}" ]; then
    SCREENSHOT_INNER=1 exec xvfb-run -a -s "-screen 0 800x600x24 -dpi 96" "$0" "$build" "$out" ${keep_log:+"$keep_log"}
fi

# One run at a time owns the demo folder.
exec 9>"$demo.lock"
flock -n 9 || { echo "another screenshot run uses $demo" >&2; exit 1; }
if [ -e "$demo" ] || [ -L "$demo" ]; then
    if [ -L "$demo" ] || [ ! -d "$demo" ] || [ ! -O "$demo" ]; then
        echo "$demo is in the way (not a folder of ours)" >&2
        exit 1
    fi
    rm -rf "$demo"
fi
log=$(mktemp)
trap 'rm -f "$log"; rm -rf "$demo"' EXIT
cmake --build "$build" --target demo_layout >/dev/null
cp -a "$build/bin" "$demo"
cd "$demo"
if [ -x ./orv_usb_demo ]; then
    ./orv_usb_demo -- ./orv_upgrade_tool >"$log" 2>&1 &
else
    ./orv_upgrade_tool >"$log" 2>&1 &
fi
pid=$!
for _ in $(seq 50); do
    wid=$(xdotool search --name "升级工具" 2>/dev/null | head -1) && [ -n "$wid" ] && break
    sleep 0.2
done
[ -n "${wid:-}" ] || { echo "the window did not appear" >&2; cat "$log" >&2; exit 1; }

# Positions in the window: the form's geometry, below the menu bar (whose
# height follows the font; about 25 pixels here).
menu=25
height=$(xwininfo -id "$wid" | awk '/Height/{print $2}')
click() { xdotool mousemove --window "$wid" "$1" $(( $2 + menu )) click 1; sleep "${3:-0.8}"; }

click 487 71 1.5                      # 选择文件 (groupBox 10,50 + button 440,10)
xdotool type --delay 10 "sample.ufw"; xdotool key Return; sleep 1
click 485 270                         # 查询升级设备 (groupBox_2 10,240 + 430,20)
click 555 360 5                       # 升级, about three seconds of progress
click 487 21                          # 进入boot
click 375 21                          # mcu进入boot: the label shows the last press
click 487 21                          # 进入boot again
sleep 0.5
win=$(mktemp --suffix=.png)
import -window root -crop "634x${height}+0+0" "$win"
click 15 -12 0.5                      # 文件
click 40 13 1                         # close
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true

# The window, and below it the lines the run printed.
grep -v -e '^QStandardPaths' "$log" >"$log.txt"
[ -z "$keep_log" ] || cp "$log.txt" "$keep_log"
cut -c1-105 "$log.txt" | tail -n 34 >"$log.cut"
"$src/tools/picture_with_log.sh" "$win" "$log.cut" "$out" '#1e1e1e' '#d0d0d0'
rm -f "$win" "$log.txt" "$log.cut"
echo "wrote $out"
