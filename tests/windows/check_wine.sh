#!/usr/bin/env bash
# orv_upgrade_cli.exe check under Wine.
# The library part, in a folder each: no library; one whose import Windows
# does not find; a 32-bit library; a file that is no library; the stand-in
# (its version resource, no signature); the stand-in signed with a
# certificate made here, and that file changed after signing; a library that imports WTSAPI32.dll, with a DLL of
# that name beside it (ORV_IMPORTS_WTSAPI, ORV_MARKER_DLL).
# The HID part (with the runner): the emulated 413d:2101 HID device is shown
# through Windows' HID stack with report lengths 65/65 and no report IDs,
# libusb lists no device, so 进入boot would go through the HID stack; the
# device receives no report, and the folder is unchanged. Without the device
# boot is not ready. list names it with the HID stack as its way.
#   check_wine.sh CLI.exe STAND_IN.dll NEEDS_ABSENT.dll DEMO_DRIVES WORK_DIR [RUNNER]
set -uo pipefail
cli=${1:?usage: check_wine.sh CLI.exe STAND_IN.dll NEEDS_ABSENT.dll DEMO_DRIVES WORK_DIR [RUNNER]}
stand_in=${2:?}
needs_absent=${3:?}
drives=${4:?}
work=${5:?}
runner=${6:-}
here=$(cd "$(dirname "$0")" && pwd)
wine_run=$here/../../tools/win64/wine-run.sh
lib=orv_firmware_upgrade_x64.dll

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
rm -rf "$work/cases"
mkdir -p "$work/cases"

# A PE file's first bytes for the 32-bit x86 machine: DOS header pointing at
# "PE\0\0", a COFF header of machine 0x014c, a PE32 optional header's magic.
write_pe32() {
    python3 - "$1" <<'PY'
import struct, sys
dos = bytearray(64); dos[0:2] = b"MZ"; struct.pack_into("<I", dos, 0x3c, 64)
coff = struct.pack("<HHIIIHH", 0x014c, 0, 0, 0, 0, 224, 0x2102)
opt = bytearray(224); struct.pack_into("<H", opt, 0, 0x10b)
open(sys.argv[1], "wb").write(bytes(dos) + b"PE\0\0" + coff + bytes(opt) + bytes(512))
PY
}

# check NAME: the report of the folder NAME, lines without CR in NAME.out.
check() {
    local dir=$work/cases/$1
    (cd "$dir" && timeout 120 "$wine_run" "$cli" check) >"$dir.raw" 2>"$dir.err"
    echo $? >"$dir.status"
    tr -d '\r' <"$dir.raw" >"$dir.out"
    [ "$(cat "$dir.status")" = 0 ] || fail "$1: check ended with $(cat "$dir.status")"
}
expect() { grep -qxF -- "$2" "$work/cases/$1.out" || fail "$1: no line '$2'"; }
expect_re() { grep -qE -- "$2" "$work/cases/$1.out" || fail "$1: no line matching '$2'"; }

for c in absent missing-import 32-bit garbage good signed tampered planted; do mkdir -p "$work/cases/$c"; done
cp "$needs_absent" "$work/cases/missing-import/$lib"
write_pe32 "$work/cases/32-bit/$lib"
printf 'not a library at all\n' >"$work/cases/garbage/$lib"
cp "$stand_in" "$work/cases/good/$lib"
cp -r "$drives" "$work/cases/good/drives"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=orv_upgrade_tool test signer" \
    -keyout "$work/key.pem" -out "$work/cert.pem" >"$work/openssl.log" 2>&1 || fail "openssl could not make a certificate"
osslsigncode sign -certs "$work/cert.pem" -key "$work/key.pem" -h sha256 -in "$stand_in" -out "$work/cases/signed/$lib" \
    >"$work/sign.log" 2>&1 || fail "osslsigncode could not sign the stand-in: $(cat "$work/sign.log")"
# One byte of its code changed after signing.
python3 - "$work/cases/signed/$lib" "$work/cases/tampered/$lib" <<'PY2'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
data[data.find(b"ORV_loadUfwData") + 100] ^= 0xff
open(sys.argv[2], "wb").write(data)
PY2
cp "${ORV_IMPORTS_WTSAPI:?}" "$work/cases/planted/$lib"
cp "${ORV_MARKER_DLL:?}" "$work/cases/planted/WTSAPI32.dll"

check absent
expect absent "  present: no"
expect_re absent "^upgrade: not ready: the firmware library .*orv_firmware_upgrade_x64.dll is not there: put the vendor's"

check missing-import
expect missing-import "  imports liborv_absent_dependency.dll: not found"
expect_re missing-import "^  imports KERNEL32.dll: C:.windows.system32.(KERNEL32|kernel32).dll"
expect_re missing-import "^  loads: no: "
expect missing-import "upgrade: not ready: $lib needs liborv_absent_dependency.dll, which Windows does not find: put it beside the library (the vendor names it)"

check 32-bit
expect 32-bit "  machine: a 32-bit library; the tool needs the 64-bit one"
expect_re 32-bit "^upgrade: not ready: $lib is a 32-bit library; the tool needs the 64-bit one"

check garbage
expect_re garbage "^  machine: not a Windows library \("
expect_re garbage "^upgrade: not ready: $lib is not a Windows library"

check good
expect good "  machine: x64 (x86-64)"
expect good "  loads: yes"
expect_re good "^  imports libstdc\+\+-6.dll: .*libstdc\+\+-6.dll \(loaded by the tool already\)$"
expect good "  functions: ORV_loadUfwData found, ORV_getUfwCrc found, ORV_getUfwPidVid found, ORV_queryDevicePidVid found, ORV_upgradeDevice found"
expect good "  G: 0 (answers: chip ORV2101, firmware FW-1.0.0)"
expect good "upgrade: ready: drive G: answers (chip (PID) ORV2101, firmware (VID) FW-1.0.0)"
expect good "  libusb lists none"
expect good "  进入boot would use: no device"
expect_re good "^boot: not ready: "
expect_re good "^  version resource: company .+, product 升级工具, file version ${ORV_VERSION:?}$"
expect good "  signature: none (the file carries no Authenticode signature)"
! grep -q "^  warning:" "$work/cases/good.out" || fail "good: a warning about the stand-in's DLLs"

# Wine takes the certificate made here for trusted; Windows would not.
check signed
expect_re signed "^  signature: signed by orv_upgrade_tool test signer, (valid|but Windows does not trust its certificate here: .*)$"
check tampered
expect_re tampered "^  signature: a signature( by orv_upgrade_tool test signer)? that does not hold: the file was changed after it was signed$"

# The library is loaded, by design, with its own DLLs beside it: a system
# DLL's name among them is named, and the check loads nothing of it.
check planted
expect_re planted '^  warning: WTSAPI32.dll would be loaded from .*planted.WTSAPI32.dll \(imported by orv_firmware_upgrade_x64.dll\), not from the system folder, which holds a DLL of that name'

if [ -n "$runner" ]; then
    dir=$work/cases/hid
    mkdir -p "$dir"
    cp "$stand_in" "$dir/$lib"
    cp -r "$drives" "$dir/drives"
    before=$(cd "$dir" && find . -type f -exec sha256sum {} + | sort)
    (cd "$dir" && "$runner" --prefix "$work/prefix" --reports "$dir.reports" --timeout 120 -- "$cli" check) \
        >"$dir.raw" 2>"$dir.err"
    echo $? >"$dir.status"
    tr -d '\r' <"$dir.raw" >"$dir.out"
    [ "$(cat "$dir.status")" = 0 ] || fail "hid: check under the runner ended with $(cat "$dir.status")"
    expect hid "HID interfaces of vendor 0x413d (Windows' HID stack: SetupAPI, hid.dll)"
    expect_re hid '^  413d:2101 interface 0: \\\\\?\\hid#vid_413d&pid_2101&mi_00#'
    expect hid "    usage page 0xff00, report lengths: input 65, output 65"
    expect hid "    report IDs: none (the device does not number its reports; output length 65 is 64 bytes with no report ID)"
    expect hid "  libusb lists none"
    expect_re hid '^  进入boot would use: Windows'"'"' HID stack, 413d:2101 interface 0 \(\\\\\?\\hid#vid_413d&pid_2101&mi_00#'
    expect_re hid '^boot: ready: 进入boot goes through Windows'"'"' HID stack to 413d:2101, interface 0 \(\\\\\?\\hid#vid_413d&pid_2101&mi_00#'
    # libusb is asked first, as the buttons ask it.
    expect hid "    Device not find:vid=413d,pid=2101."
    grep -qxF "[orv_wine_hid] the emulated device received 0 reports" "$dir.err" \
        || fail "hid: the check sent the emulated device something"
    after=$(cd "$dir" && find . -type f -exec sha256sum {} + | sort)
    [ "$before" = "$after" ] || fail "hid: the check changed the folder"

    # list names the device with the way a press takes: Windows' HID stack.
    (cd "$dir" && "$runner" --prefix "$work/prefix" --reports "$dir.list-reports" --timeout 120 -- "$cli" list) \
        >"$dir-list.raw" 2>"$dir-list.err" || fail "hid: list under the runner ended with $?"
    tr -d '\r' <"$dir-list.raw" >"$work/cases/hid-list.out"
    expect hid-list "G:     0       ORV2101     FW-1.0.0"
    expect_re hid-list '^413d:2101 +hid_stack +0 +yes +\\\\\?\\hid#vid_413d&pid_2101&mi_00#'
    grep -qxF "[orv_wine_hid] the emulated device received 0 reports" "$dir-list.err" \
        || fail "hid: list sent the emulated device something"
fi

if [ "$failures" -gt 0 ]; then
    for f in "$work"/cases/*.out; do echo "--- $f:"; cat "$f"; echo "--- stderr:"; cat "${f%.out}.err"; done
    echo "$failures check(s) failed"
    exit 1
fi
cat "$work/cases/good.out"
[ -n "$runner" ] && cat "$work/cases/hid.out" "$work/cases/hid-list.out"
echo "check_wine: all checks passed"
