#!/usr/bin/env bash
# The HID listing through Windows' HID stack, under Wine against the
# emulated hidraw device (orv_wine_hid), in three runs of hid_probe.exe:
#   - the emulated 413d:2101 interface 0 is listed with input and output
#     report lengths 65 and 65 and no report IDs (from its capabilities),
#     and the device received no report;
#   - the same with one report written after the listing: the device counts
#     it (so the count of none above means something) and got report ID 0
#     and the 64 bytes;
#   - without a device, the listing is made and is empty.
#   hid_listing.sh RUNNER PROBE.exe WORK_DIR
# WORK_DIR holds the Wine prefix (made at the first run) and each run's output.
set -uo pipefail
runner=${1:?usage: hid_listing.sh RUNNER PROBE.exe WORK_DIR}
probe=${2:?}
work=${3:?}
mkdir -p "$work"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
show() { echo "--- $1:"; cat "$1"; }

# run NAME [--write-first] [RUNNER OPTIONS...]: the probe under the runner, its output in
# WORK_DIR/NAME.out and .err, the device's reports in NAME.reports.
run() {
    local name=$1
    shift
    rm -f "$work/$name".*
    local probe_args=()
    if [ "${1:-}" = --write-first ]; then
        probe_args=(--write-first)
        shift
    fi
    "$runner" --prefix "$work/prefix" --reports "$work/$name.reports" --timeout 60 "$@" -- "$probe" "${probe_args[@]}" \
        >"$work/$name.raw" 2>"$work/$name.err"
    echo $? >"$work/$name.status"
    # A Windows program's lines end in CR LF.
    tr -d '\r' <"$work/$name.raw" >"$work/$name.out"
}

# expect NAME TEXT WHAT: the run's standard output has the line TEXT.
expect() {
    grep -qxF -- "$2" "$work/$1.out" || fail "$1: $3: no line '$2'"
}

run device
[ "$(cat "$work/device.status")" = 0 ] || fail "device: the probe under the runner exited with $(cat "$work/device.status")"
grep -qxF "[orv_wine_hid] Wine read the emulated device's report descriptor" "$work/device.err" \
    || fail "device: Wine's HID stack never read the emulated device"
expect device "listing: 1 interface(s) of vendor 0x413d" "exactly the emulated interface"
expect device "  ids: 0x413d:0x2101 version 0x0100" "vendor, product and version from HidD_GetAttributes"
expect device "  interface number: 0" "the interface number from MI_00"
expect device "  usage: 0xff00/0x0001" "the vendor usage page from HidP_GetCaps"
expect device "  report lengths: input 65 output 65 feature 0" "report lengths from HidP_GetCaps"
expect device "  report ids: none" "no report IDs, from the capabilities"
grep -qi '^interface: \\\\?\\hid#vid_413d&pid_2101&mi_00#' "$work/device.out" \
    || fail "device: no HID interface path of 413d:2101 interface 0"
grep -qxF "[orv_wine_hid] the emulated device received 0 reports" "$work/device.err" \
    || fail "device: the listing sent the device something"
[ -f "$work/device.reports" ] && [ ! -s "$work/device.reports" ] \
    || fail "device: the runner's report file is missing or not empty"

run write --write-first
expect write "write: 65 bytes written" "the probe's write"
grep -qxF "[orv_wine_hid] the emulated device received 1 report" "$work/write.err" \
    || fail "write: the runner did not count the one report written"
written=00a5$(printf '%02x' $(seq 1 63))
[ "$(cat "$work/write.reports" 2>/dev/null)" = "$written" ] \
    || fail "write: the device did not receive report ID 0 and A5 01 ... 3F"

run empty --no-device
[ "$(cat "$work/empty.status")" = 0 ] || fail "empty: the probe under the runner exited with $(cat "$work/empty.status")"
expect empty "listing: 0 interface(s) of vendor 0x413d" "an empty listing without a device"

if [ "$failures" -gt 0 ]; then
    for f in device.out device.err write.out write.err write.reports empty.out empty.err; do
        [ -f "$work/$f" ] && show "$work/$f"
    done
    echo "$failures check(s) failed"
    exit 1
fi
cat "$work/device.out"
echo "hid_listing: all checks passed"
