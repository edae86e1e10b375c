#!/usr/bin/env bash
# 进入boot and mcu进入boot on Windows through Windows' HID stack, under Wine
# against the emulated hidraw device (orv_wine_hid), where libusb lists no
# device at all:
#   - orv_upgrade_cli.exe boot and boot --mcu exit 0 and the device gets
#     exactly one report: 00 a5 05 05 03 00 (or 83) and zeros to 65 bytes;
#     the same under each of the five product ids, and with a second device
#     the one first in product-id order;
#   - no device, a device of another vendor or of a sixth product id: exit
#     10 with the five lines of libusb's search and the failure, nothing
#     written; a device that refuses the write: exit 11;
#   - the window's buttons (test_window_boot_hid.exe, offscreen) show
#     进入boot成功 / mcu 进入boot成功 with one report each, 进入boot失败 for a
#     refused write;
#   - the window itself under Xvfb, 进入boot clicked: one report, the line of
#     the HID stack's report, and a picture of the window kept in WORK_DIR.
#   boot_wine.sh RUNNER BIN_DIR WORK_DIR
# BIN_DIR is the Windows build's bin/ (the programs, Qt and the stand-in);
# WORK_DIR holds the Wine prefix (made at the first run) and each run's output.
set -uo pipefail
runner=${1:?usage: boot_wine.sh RUNNER BIN_DIR WORK_DIR}
bin=${2:?}
work=${3:?}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work"
cli=$bin/orv_upgrade_cli.exe

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); shown="$shown ${current:-}"; }
shown=

zeros() { printf "%0$(($1 * 2))d" 0; }
device_report=00a505050300$(zeros 59)
mcu_report=00a505058300$(zeros 59)
not_found="Device not find:vid=413d,pid=2101.
Device not find:vid=413d,pid=2107.
Device not find:vid=413d,pid=2103.
Device not find:vid=413d,pid=2104.
Device not find:vid=413d,pid=2106."

# run NAME [RUNNER OPTIONS...] -- PROGRAM ARGS...: the program under the runner
# in WORK_DIR/NAME/ (the stand-in and the demo drives beside it); standard
# output in NAME.out, the program's own lines of standard error in NAME.err
# (the runner's in NAME.runner), the device's reports in NAME.reports.
run() {
    local name=$1 opts=()
    shift
    while [ "$1" != -- ]; do opts+=("$1"); shift; done
    shift
    current=$name
    local dir=$work/$name
    rm -rf "$dir" "$work/$name".*
    mkdir -p "$dir"
    cp "$bin/orv_firmware_upgrade_x64.dll" "$dir/"
    cp -r "$bin/drives" "$dir/drives"
    (cd "$dir" && "$runner" --prefix "$work/prefix" --reports "$work/$name.reports" --timeout 120 "${opts[@]}" -- "$@") \
        >"$work/$name.raw" 2>"$work/$name.raw-err"
    echo $? >"$work/$name.status"
    # A Windows program's lines end in CR LF.
    tr -d '\r' <"$work/$name.raw" >"$work/$name.out"
    tr -d '\r' <"$work/$name.raw-err" | grep -v '^\[orv_wine_hid\]' >"$work/$name.err"
    grep '^\[orv_wine_hid\]' "$work/$name.raw-err" >"$work/$name.runner"
}
status_is() { [ "$(cat "$work/$1.status")" = "$2" ] || fail "$1: exit status $(cat "$work/$1.status"), expected $2"; }
reports_are() { [ "$(cat "$work/$1.reports" 2>/dev/null)" = "$2" ] || fail "$1: the device's reports are '$(cat "$work/$1.reports" 2>/dev/null)', expected '$2'"; }
has_line() { grep -qxF -- "$3" "$work/$1.$2" || fail "$1: no line '$3' in its $2"; }
has_line_re() { grep -qE -- "$3" "$work/$1.$2" || fail "$1: no line matching '$3' in its $2"; }

hid_sent_re() { echo "^HID report to \\\\\\\\\\?\\\\hid#vid_413d&pid_$1&mi_00#.* sent: a5 05 05 $2 00\$"; }

# The command line, both commands, the default device.
run boot -- "$cli" boot
status_is boot 0
has_line boot out "进入boot成功"
reports_are boot "$device_report"
has_line_re boot err "$(hid_sent_re 2101 03)"
[ "$(head -n 5 "$work/boot.err")" = "$not_found" ] || fail "boot: libusb's five lines do not come first"

run mcu -- "$cli" boot --mcu
status_is mcu 0
has_line mcu out "mcu 进入boot成功"
reports_are mcu "$mcu_report"
has_line_re mcu err "$(hid_sent_re 2101 83)"

# Each product id of the list.
for pid in 2107 2103 2104 2106; do
    run "pid-$pid" --pid "0x$pid" -- "$cli" boot
    status_is "pid-$pid" 0
    reports_are "pid-$pid" "$device_report"
    has_line_re "pid-$pid" err "$(hid_sent_re "$pid" 03)"
done

# Two devices: the first in product-id order (2107 before 2104), whatever
# the listing's order; the other gets nothing.
run two --pid 0x2104 --add-device 0x413d:0x2107 -- "$cli" boot
status_is two 0
reports_are two "413d:2107 $device_report"

# Nothing to take the report: exit 10, libusb's lines and the failure only.
nothing() { # nothing NAME RUNNER OPTIONS...
    local name=$1
    shift
    run "$name" "$@" -- "$cli" boot
    status_is "$name" 10
    reports_are "$name" ""
    [ "$(cat "$work/$name.err")" = "$not_found
orv_upgrade_cli: 进入boot失败: no device of vendor 413d (product 2101, 2107, 2103, 2104 or 2106) with its OUT endpoint 0x03 was found" ] \
        || fail "$name: standard error is not libusb's five lines and the failure"
}
nothing none --no-device
nothing other-vendor --vid 0x1234
nothing sixth-pid --pid 0x2105

# The device refuses the write: found but not sent.
run refused --refuse-writes -- "$cli" boot
status_is refused 11
reports_are refused ""
has_line_re refused err '^HID report to \\\\\?\\hid#vid_413d&pid_2101&mi_00#.* not sent: a5 05 05 03 00 - WriteFile: '
has_line refused err "orv_upgrade_cli: 进入boot失败: the device was found but the report was not sent (the lines above say why)"

# The window's buttons: their labels, one report each.
window_test() { # window_test NAME FUNCTION REPORTS RUNNER OPTIONS...
    local name=$1 function=$2 reports=$3
    shift 3
    WINEQT_QPA_PLATFORM=offscreen run "$name" "$@" -- "$bin/test_window_boot_hid.exe" "$function"
    status_is "$name" 0
    reports_are "$name" "$reports"
}
window_test window-sent sent "$device_report"
window_test window-mcu mcu_sent "$mcu_report"
window_test window-refused not_sent "" --refuse-writes

# The window itself, clicked under Xvfb.
if command -v xvfb-run >/dev/null && command -v xdotool >/dev/null; then
    current=window-click
    cat >"$work/click.sh" <<EOF
#!/usr/bin/env bash
# Started under xvfb-run: the tool under the runner, 进入boot clicked, the
# picture taken, then 文件 -> close.
set -u
ORV_VERSION_TEXT=\$1
. "$here/../../tools/win64/window.sh"
cd "$work/window-click"
"$runner" --prefix "$work/prefix" --reports "$work/window-click.reports" --timeout 120 -- "$bin/orv_upgrade_tool.exe" \
    >"$work/window-click.raw" 2>"$work/window-click.raw-err" &
pid=\$!
orv_wait_window "\$pid" || { kill "\$pid" 2>/dev/null; wait "\$pid"; exit 3; }
orv_click 487 21 2     # 进入boot (boot_Button 450,10 75x23)
import -window "\$wid" "$work/window-boot.png" 2>/dev/null
orv_click 16 -10       # 文件
orv_click 40 12        # close
wait "\$pid"
EOF
    rm -rf "$work/window-click" && mkdir -p "$work/window-click"
    cp "$bin/orv_firmware_upgrade_x64.dll" "$work/window-click/"
    cp -r "$bin/drives" "$work/window-click/drives"
    version=$(. "$bin/../win64-package.env" && echo "$ORV_VERSION_TEXT")
    env -u QT_QPA_PLATFORM -u WINEQT_QPA_PLATFORM xvfb-run -a -s "-screen 0 1024x768x24" bash "$work/click.sh" "${version:-V1.2}" >/dev/null 2>&1
    echo $? >"$work/window-click.status"
    tr -d '\r' <"$work/window-click.raw" >"$work/window-click.out"
    tr -d '\r' <"$work/window-click.raw-err" | grep -v '^\[orv_wine_hid\]' >"$work/window-click.err"
    status_is window-click 0
    reports_are window-click "$device_report"
    has_line_re window-click out "$(hid_sent_re 2101 03)"
else
    echo "xvfb-run or xdotool not found: the window is not clicked"
fi

if [ "$failures" -gt 0 ]; then
    for n in $(echo "$shown" | tr ' ' '\n' | sort -u); do
        for f in out err runner reports; do
            [ -f "$work/$n.$f" ] && { echo "--- $n.$f:"; cat "$work/$n.$f"; }
        done
    done
    echo "$failures check(s) failed"
    exit 1
fi
cat "$work/boot.err"
echo "boot_wine: all checks passed"
