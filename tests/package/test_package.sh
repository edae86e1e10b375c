#!/usr/bin/env bash
# The Windows package as a user meets it: the zip unpacked into an empty
# folder and its executable started there under Wine, with nothing added to
# Wine's search path, so a library missing from the zip fails the test.
#   test_package.sh demo ZIP        in demo/: the window opens (real Windows
#       platform plugin, under Xvfb), "查询升级设备" finds the sample drive G:,
#       "文件" -> "close" ends the tool with status 0
#   test_package.sh no-library ZIP  in the package's own folder, which holds
#       no firmware library: the start-up failure, no window, status 1
#   test_package.sh cli ZIP        in demo/: orv_upgrade_cli.exe queries,
#       refuses the other firmware, upgrades with --force (JSON), finds no
#       boot device (Wine lists no USB device), each with its exit code
#   test_package.sh release ZIP     what a release carries besides: SHA256SUMS
#       beside the zip checks it; the executable has a version resource of
#       the build's version, an icon and a manifest, the stand-in a version
#       resource; every licence text the notices name is in the zip, among
#       them those of the third-party code compiled into the Qt DLLs
set -uo pipefail
mode=${1:?mode}
zip=${2:?zip}
here=$(cd "$(dirname "$0")" && pwd)
win64=$(cd "$here/../../tools/win64" && pwd)
wine_run=$win64/wine-run.sh
# shellcheck source=../../tools/win64/window.sh
. "$win64/window.sh"

fail() { echo "FAIL: $*" >&2; [ -f "${out:-/nonexistent}" ] && { echo "--- stdout:" >&2; cat "$out" >&2; }; [ -f "${err:-/nonexistent}" ] && { echo "--- stderr:" >&2; cat "$err" >&2; }; exit 1; }
[ -f "$zip" ] || fail "no package $zip: run make windows first"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
(cd "$tmp" && unzip -q "$zip") || fail "cannot unpack $zip"
root=$(find "$tmp" -mindepth 1 -maxdepth 1 -type d)
[ "$(echo "$root" | wc -l)" = 1 ] && [ -f "$root/orv_upgrade_tool.exe" ] || fail "the zip does not unpack to one folder holding orv_upgrade_tool.exe"
out=$tmp/out.txt
err=$tmp/err.txt

# A Wine prefix of these tests' own: GUI runs under different displays must
# not share a Wine server with other tests.
export ORV_WINEPREFIX=${ORV_WINEPREFIX_PACKAGE:-${XDG_CACHE_HOME:-$HOME/.cache}/orv-upgrade-tool/wine64-package}
unset WINEPATH
# The platform plugin is the package's own windows plugin.
unset QT_QPA_PLATFORM QT_PLUGIN_PATH QT_QPA_PLATFORM_PLUGIN_PATH

case "$mode" in
no-library)
    cd "$root"
    "$wine_run" --end-server
    timeout 120 "$wine_run" ./orv_upgrade_tool.exe >"$out" 2>"$err"
    rc=$?
    [ "$rc" != 124 ] || fail "the tool kept running without its firmware library"
    [ "$rc" = 1 ] || fail "exit status $rc, expected 1"
    [ "$(tr -d '\r' <"$out")" = "orv_lib_path = ./orv_firmware_upgrade_x64.dll" ] || fail "standard output is not the one orv_lib_path line"
    native=$(echo "Z:$root" | tr / '\\')
    grep -qF "cannot load the firmware library ./orv_firmware_upgrade_x64.dll from the folder $native:" "$err" \
        || fail "the failure line does not name the folder $native"
    grep -qF "Put the vendor's orv_firmware_upgrade_x64.dll into that folder" "$err" || fail "the failure line does not say what to do"
    echo "PASS: no library: status 1, the folder and what to do named"
    ;;
demo)
    if [ -z "${ORV_PACKAGE_INNER:-}" ]; then
        command -v xvfb-run >/dev/null || fail "xvfb-run not found"
        "$wine_run" --end-server
        ORV_PACKAGE_INNER=1 exec xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$@"
    fi
    cd "$root/demo"
    "$wine_run" ../orv_upgrade_tool.exe >"$out" 2>"$err" &
    pid=$!
    if ! orv_wait_window "$pid"; then
        kill -0 "$pid" 2>/dev/null || fail "the tool ended before its window appeared"
        kill "$pid"
        fail "the window did not appear within 60 s"
    fi
    orv_click 485 270 2    # 查询升级设备 (groupBox_2 10,240 + button 430,20)
    orv_click 16 -10       # 文件
    orv_click 40 12        # close
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
    if kill -0 "$pid" 2>/dev/null; then
        import -window root "$tmp/window.png" 2>/dev/null && cp "$tmp/window.png" "${ORV_PACKAGE_SHOT:-/tmp/orv-package-test.png}"
        kill "$pid"
        fail "the tool was still running 20 s after 文件 -> close (screen kept in ${ORV_PACKAGE_SHOT:-/tmp/orv-package-test.png})"
    fi
    wait "$pid"
    rc=$?
    [ "$rc" = 0 ] || fail "exit status $rc after 文件 -> close, expected 0"
    tr -d '\r' <"$out" >"$out.lf"
    grep -qx "orv_lib_path = ./orv_firmware_upgrade_x64.dll" "$out.lf" || fail "no orv_lib_path line"
    grep -qx "ORV_queryDevice'G'= 0 ,pid= 'ORV2101' ,vid= 'FW-1.0.0'" "$out.lf" || fail "the sample drive G: did not answer the query"
    grep -qx "findded usb drv: G" "$out.lf" || fail "the query did not stop at G:"
    echo "PASS: the packaged tool found the sample drive and closed through its menu with status 0"
    ;;
cli)
    cd "$root/demo"
    "$wine_run" --end-server
    # cli EXPECTED_STATUS ARGS...: the packaged program's run, its output in
    # $out and $err with Windows line ends taken off.
    cli() {
        local want=$1 rc; shift
        timeout 120 "$wine_run" ../orv_upgrade_cli.exe "$@" >"$out.crlf" 2>"$err.crlf"
        rc=$?
        tr -d '\r' <"$out.crlf" >"$out"; tr -d '\r' <"$err.crlf" >"$err"
        [ "$rc" = "$want" ] || fail "orv_upgrade_cli $* ended with $rc, expected $want"
    }
    cli 0 query
    grep -qx "drive: G:" "$out" || fail "query did not print drive G:"
    grep -qx "findded usb drv: G" "$err" || fail "the query's diagnostic lines are not on standard error"
    cli 0 info sample.ufw
    grep -qx "firmware (VID): FW-1.0.0" "$out" || fail "info did not print the image's firmware"
    cli 7 upgrade sample_other_vid.ufw
    grep -qF -- "--force upgrades all the same" "$err" || fail "the firmware mismatch does not name --force"
    cli 0 upgrade sample_other_vid.ufw --force --json
    grep -q '"result":"ok"' "$out" && grep -q '"upgrade_code":0' "$out" || fail "the forced upgrade's JSON is not a success"
    grep -qx "firmware=FW-1.1.0" drives/G/device.ini || fail "drive G does not report the new firmware"
    cli 10 boot
    grep -qF "进入boot失败" "$err" || fail "boot without a device does not say 进入boot失败"
    echo "PASS: the packaged command line program: query, info, refused and forced upgrade, boot, with their exit codes"
    ;;
release)
    (cd "$(dirname "$zip")" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS beside the zip does not check it"
    # Resource types: 3 icons, 14 their group, 16 a version, 24 a manifest.
    types() { wrestool -l "$1" | sed -n 's/^--type=\([0-9]*\) .*/\1/p' | sort -nu | tr '\n' ' '; }
    [ "$(types "$root/orv_upgrade_cli.exe")" = "3 14 16 24 " ] \
        || fail "orv_upgrade_cli.exe has the resource types $(types "$root/orv_upgrade_cli.exe"), not icons, a version and a manifest"
    [ "$(types "$root/orv_upgrade_tool.exe")" = "3 14 16 24 " ] \
        || fail "orv_upgrade_tool.exe has the resource types $(types "$root/orv_upgrade_tool.exe"), not icons, a version and a manifest"
    [ "$(types "$root/demo/orv_firmware_upgrade_x64.dll")" = "16 " ] || fail "the stand-in has no version resource"
    # The version resource's texts are UTF-16.
    version_texts=$(wrestool -x --raw -t version "$root/orv_upgrade_tool.exe" | iconv -f UTF-16LE -t UTF-8 | tr '\0' '\n')
    for text in "FileVersion" "ProductVersion" "${ORV_VERSION:?}" "升级工具" "orv_upgrade_tool.exe" "Copyright"; do
        grep -qF "$text" <<<"$version_texts" || fail "the executable's version resource lacks $text"
    done
    grep -q 'level="asInvoker"' < <(wrestool -x --raw -t 24 "$root/orv_upgrade_tool.exe") || fail "the manifest does not ask for asInvoker"
    notices=$root/THIRD-PARTY-NOTICES.txt
    [ -f "$notices" ] && [ -f "$root/licenses/orv_upgrade_tool/LICENSE" ] || fail "no THIRD-PARTY-NOTICES.txt or no project LICENSE"
    # The texts the notices name (licenses\<component>\<file>) are the ones in licenses/.
    named=$(grep -oE 'licenses(\\[A-Za-z0-9_.+-]*[A-Za-z0-9])+' "$notices" | tr '\\' / | sort -u)
    present=$(cd "$root" && find licenses -type f -size +0 | sort)
    [ "$named" = "$present" ] || fail "the notices name the licence texts:"$'\n'"$named"$'\n'"the zip holds:"$'\n'"$present"
    [ "$(wc -l <<<"$present")" -ge 7 ] || fail "fewer than seven licence texts in licenses/"
    # The code compiled into the Qt DLLs has its notices; the JPEG library,
    # which only the image plugin the zip leaves out holds, has none.
    for c in zlib libpng pcre2 freetype harfbuzz-ng doubleconversion; do
        grep -q "^licenses/qt-3rdparty/$c/" <<<"$present" || fail "no licence text of $c, which the Qt DLLs hold"
    done
    grep -qF "Portions of this software are copyright (c) " "$notices" || fail "no FreeType credit in the notices"
    ! grep -q "^licenses/qt-3rdparty/libjpeg/" <<<"$present" || fail "a notice of libjpeg, which no packaged DLL holds"
    echo "PASS: checksums, resources, notices and licence texts"
    ;;
*) fail "unknown mode $mode" ;;
esac
