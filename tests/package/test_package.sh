#!/usr/bin/env bash
# The Windows package as a user meets it: the zip unpacked into an empty
# folder and its executable started there under Wine, with nothing added to
# Wine's search path, so a library missing from the zip fails the test.
#   test_package.sh demo ZIP        in demo/: the window opens (real Windows
#       platform plugin, under Xvfb), "查询升级设备" finds the sample drive G:,
#       "文件" -> "close" ends the tool with status 0
#       under Qt's "windowsvista" style, with the package's icon as the
#       window's icon (_NET_WM_ICON, from the resource IDI_ICON1)
#   test_package.sh no-library ZIP  in the package's own folder, which holds
#       no firmware library: the start-up failure, no window, status 1
#   test_package.sh cli ZIP        in demo/: orv_upgrade_cli.exe queries,
#       refuses the other firmware, upgrades with --force (JSON), finds no
#       boot device (Wine lists no USB device), each with its exit code
#   test_package.sh release ZIP     what a release carries besides: SHA256SUMS
#       beside the zip checks it and the source archive; the executable has
#       a version resource of the build's version, maker and product name in
#       Chinese (PRC), an icon and a manifest with Common Controls 6, the
#       stand-in a version resource; every licence text the notices name is
#       in the zip, among them those of the libraries compiled into the Qt
#       DLLs, Debian's and Qt's own; the notices' addresses are whole; the
#       source archive holds what the notices say
#   test_package.sh notices ZIP     the package step's check of the
#       third-party code compiled into the DLLs: notices that leave a copy
#       out, name one a DLL does not hold, or give another version fail it
#   test_package.sh planted ZIP MARKER PLATFORM_MARKER STYLE_MARKER
#       DLLs that tell when they are loaded, planted where a download lands:
#       beside the unpacked folder (..\lib\libQt5Core.a, which would make Qt
#       take that folder for its prefix, and plugins\platforms\qwindows.dll,
#       plugins\styles\qwindowsvistastyle.dll there), and in the working
#       folder as platforms\, styles\ and under the names of system DLLs:
#       the tool opens its window with the package's own plugins and loads
#       none of them
#   test_package.sh rebuild ZIP     the zip built anew from its source archive
#       alone, with no network: the same SHA-256
#   test_package.sh signed ZIP      the package made anew with a certificate
#       made here, its key in a file and in a PKCS#11 token (SoftHSM2): the
#       unsigned zip the same bytes, the signed zip beside it with every
#       program and DLL signed (osslsigncode verify) and every other file
#       unchanged; with SIGN_TIMESTAMP_URL each signature asks that server
#       for an RFC 3161 time stamp (a local one that answers none: signing
#       fails, naming it)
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
    # Qt's plugin loader says on standard error which plugins it loads.
    QT_FORCE_STDERR_LOGGING=1 QT_DEBUG_PLUGINS=1 "$wine_run" ../orv_upgrade_tool.exe >"$out" 2>"$err" &
    pid=$!
    if ! orv_wait_window "$pid"; then
        kill -0 "$pid" 2>/dev/null || fail "the tool ended before its window appeared"
        kill "$pid"
        fail "the window did not appear within 60 s"
    fi
    # The window's icon, as Wine hands it to X (32 by 32 first): the
    # package's own, pixel by pixel.
    icon_ok=$(xprop -id "$wid" -notype -f _NET_WM_ICON 32c _NET_WM_ICON >"$tmp/icon.txt" \
        && icotool -x --width=32 --height=32 -o "$tmp/icon32.png" "$here/../../packaging/windows/orv-upgrade-tool.ico" \
        && convert "$tmp/icon32.png" -depth 8 "rgba:$tmp/icon32.rgba" \
        && python3 - "$tmp/icon.txt" "$tmp/icon32.rgba" <<'PY'
import re, sys
nums = [int(n) for n in re.findall(r"\d+", open(sys.argv[1]).read().partition("=")[2])]
rgba = open(sys.argv[2], "rb").read()
ok = len(nums) >= 2 + 32 * 32 and nums[:2] == [32, 32]
for i, p in enumerate(nums[2:2 + 32 * 32] if ok else []):
    r, g, b, a = rgba[4 * i:4 * i + 4]
    got = ((p >> 16) & 255, (p >> 8) & 255, p & 255, p >> 24)
    # Colour counts only where the pixel shows.
    if abs(got[3] - a) > 2 or (a and max(abs(x - y) for x, y in zip(got[:3], (r, g, b))) > 2):
        ok = False
print("yes" if ok else "no")
PY
    )
    if [ "$icon_ok" != yes ]; then
        kill "$pid"
        fail "the window's icon (_NET_WM_ICON) is not the package's 32x32 icon: $(head -c 200 "$tmp/icon.txt")"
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
    # The "windowsvista" style, from the package's styles folder.
    grep -qE '^loaded library ".*/styles/qwindowsvistastyle\.dll"' "$err" || fail "Qt did not load styles/qwindowsvistastyle.dll"
    echo "PASS: the packaged tool, in the windowsvista style and with its icon, found the sample drive and closed through its menu with status 0"
    ;;
planted)
    marker=${3:?marker DLL} platform_marker=${4:?platform plugin marker} style_marker=${5:?style plugin marker}
    if [ -z "${ORV_PACKAGE_INNER:-}" ]; then
        command -v xvfb-run >/dev/null || fail "xvfb-run not found"
        "$wine_run" --end-server
        ORV_PACKAGE_INNER=1 exec xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$@"
    fi
    parent=$(dirname "$root")
    mkdir -p "$parent/lib" "$parent/plugins/platforms" "$parent/plugins/styles" "$root/demo/platforms" "$root/demo/styles"
    : >"$parent/lib/libQt5Core.a"
    for d in "$parent/plugins" "$root/demo"; do
        cp "$platform_marker" "$d/platforms/qwindows.dll"
        cp "$style_marker" "$d/styles/qwindowsvistastyle.dll"
    done
    # DLLs that Qt and Windows load by name once the tool runs.
    for n in dwmapi uxtheme version wtsapi32 hid winmm imm32 comctl32 shcore dxgi d3d11 netapi32 userenv cryptbase propsys; do
        cp "$marker" "$root/demo/$n.dll"
    done
    log=$tmp/markers.log
    ORV_MARKER_LOG=$(echo "Z:$log" | tr / '\\')
    export ORV_MARKER_LOG
    cd "$root/demo"
    QT_FORCE_STDERR_LOGGING=1 QT_DEBUG_PLUGINS=1 "$wine_run" ../orv_upgrade_tool.exe >"$out" 2>"$err" &
    pid=$!
    orv_wait_window "$pid" || { kill "$pid" 2>/dev/null; fail "the window did not appear (a planted platform plugin taken?): $(cat "$log" 2>/dev/null)"; }
    orv_click 16 -10       # 文件
    orv_click 40 12        # close
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
    kill "$pid" 2>/dev/null && fail "the tool was still running 20 s after 文件 -> close"
    wait "$pid"
    [ ! -s "$log" ] || fail "planted DLLs were loaded:"$'\n'"$(cat "$log")"
    win_root=Z:$root
    grep -qF "loaded library \"$win_root/platforms/qwindows.dll\"" "$err" || fail "Qt did not load the package's platforms/qwindows.dll"
    grep -qF "loaded library \"$win_root/styles/qwindowsvistastyle.dll\"" "$err" || fail "Qt did not load the package's styles/qwindowsvistastyle.dll"
    echo "PASS: nothing planted beside the download or in the working folder was loaded; the package's own plugins were"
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
    sums=$(dirname "$zip")/SHA256SUMS
    (cd "$(dirname "$zip")" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS beside the zip does not check it"
    source_tar=${zip%.zip}-source.tar
    grep -qF " $(basename "$zip")" "$sums" && grep -qF " $(basename "$source_tar")" "$sums" \
        || fail "SHA256SUMS does not cover the zip and its source archive: $(cat "$sums")"
    # Resource types: 3 icons, 14 their group, 16 a version, 24 a manifest.
    types() { wrestool -l "$1" | sed -n 's/^--type=\([0-9]*\) .*/\1/p' | sort -nu | tr '\n' ' '; }
    [ "$(types "$root/orv_upgrade_cli.exe")" = "3 14 16 24 " ] \
        || fail "orv_upgrade_cli.exe has the resource types $(types "$root/orv_upgrade_cli.exe"), not icons, a version and a manifest"
    [ "$(types "$root/orv_upgrade_tool.exe")" = "3 14 16 24 " ] \
        || fail "orv_upgrade_tool.exe has the resource types $(types "$root/orv_upgrade_tool.exe"), not icons, a version and a manifest"
    [ "$(types "$root/demo/orv_firmware_upgrade_x64.dll")" = "16 " ] || fail "the stand-in has no version resource"
    # Qt takes the window's icon from the group named IDI_ICON1; the version
    # resource is Chinese (PRC, 2052) as its translation block, the
    # manifest language neutral.
    resources=$(wrestool -l "$root/orv_upgrade_tool.exe")
    grep -q "^--type=14 --name='IDI_ICON1' --language=2052 " <<<"$resources" || fail "no icon group IDI_ICON1 in Chinese (PRC):"$'\n'"$resources"
    grep -q "^--type=16 --name=1 --language=2052 " <<<"$resources" || fail "the version resource is not in Chinese (PRC):"$'\n'"$resources"
    grep -q "^--type=24 --name=1 --language=0 " <<<"$resources" || fail "the manifest is not language neutral:"$'\n'"$resources"
    # The version resource's texts are UTF-16; a value follows its key.
    version_texts=$(wrestool -x --raw -t version "$root/orv_upgrade_tool.exe" | iconv -f UTF-16LE -t UTF-8 | tr '\0' '\n' | grep -v '^$')
    value() { grep -A1 "$1\$" <<<"$version_texts" | sed -n 2p; }
    for text in "FileVersion" "ProductVersion" "${ORV_VERSION:?}" "orv_upgrade_tool.exe" "Copyright"; do
        grep -qF "$text" <<<"$version_texts" || fail "the executable's version resource lacks $text"
    done
    [ "$(value ProductName)" = "升级工具" ] || fail "ProductName is '$(value ProductName)', not 升级工具"
    # The holders of LICENSE's copyright, with a capital.
    authors=$(sed -n 's/^Copyright (c) [0-9, -]* //p' "$here/../../LICENSE" | head -n1)
    [ "$(value CompanyName)" = "${authors^}" ] || fail "CompanyName is '$(value CompanyName)', not '${authors^}'"
    grep -qF "040904b0" <<<"$version_texts" || fail "the version resource has no English (0x0409) block"
    grep -qxF "Upgrade tool" <<<"$version_texts" || fail "the version resource's English block lacks the product name Upgrade tool"
    manifest=$(wrestool -x --raw -t 24 "$root/orv_upgrade_tool.exe")
    grep -q '<longPathAware[^>]*>true</longPathAware>' <<<"$manifest" || fail "the manifest does not declare longPathAware"
    [ "$(tr -d '\r' <"$root/qt.conf" 2>/dev/null)" = "$(printf '[Paths]\nPrefix = .')" ] || fail "no qt.conf with Prefix = . beside the programs"
    grep -q 'level="asInvoker"' <<<"$manifest" || fail "the manifest does not ask for asInvoker"
    grep -q 'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"' <<<"$manifest" || fail "the manifest does not ask for Common Controls 6"
    [ -f "$root/styles/qwindowsvistastyle.dll" ] || fail "no styles/qwindowsvistastyle.dll: Qt would draw its classic style"
    notices=$root/THIRD-PARTY-NOTICES.txt
    [ -f "$notices" ] && [ -f "$root/licenses/orv_upgrade_tool/LICENSE" ] || fail "no THIRD-PARTY-NOTICES.txt or no project LICENSE"
    # The texts the notices name (licenses\<component>\<file>) are the ones in licenses/.
    named=$(grep -oE 'licenses(\\[A-Za-z0-9_.+-]*[A-Za-z0-9])+' "$notices" | tr '\\' / | sort -u)
    present=$(cd "$root" && find licenses -type f -size +0 | sort)
    [ "$named" = "$present" ] || fail "the notices name the licence texts:"$'\n'"$named"$'\n'"the zip holds:"$'\n'"$present"
    [ "$(wc -l <<<"$present")" -ge 7 ] || fail "fewer than seven licence texts in licenses/"
    # The libraries compiled into the Qt DLLs have their notices: Debian's
    # zlib, libpng, FreeType, PCRE2 and HarfBuzz, not Qt's copies of them,
    # and Qt's own of the rest; the JPEG library, which only the image
    # plugin the zip leaves out holds, has none.
    for c in zlib libpng pcre2 freetype harfbuzz qt-3rdparty/doubleconversion; do
        grep -q "^licenses/$c/" <<<"$present" || fail "no licence text of $c, which the Qt DLLs hold"
    done
    for c in zlib libpng pcre2 freetype harfbuzz-ng libjpeg; do
        ! grep -q "^licenses/qt-3rdparty/$c/" <<<"$present" || fail "a notice of Qt's own $c, which no packaged DLL holds"
    done
    # The notices' paragraphs as one line, for texts wrapped in them.
    flat=$(tr -d '\r' <"$notices" | tr '\n' ' ' | tr -s ' ')
    for p in zlib libpng1.6 freetype pcre2 harfbuzz; do
        grep -qE "the Debian source package $p, version [0-9]" <<<"$flat" || fail "the notices do not name Debian's source package $p"
    done
    grep -qF "Portions of this software are copyright (c) " "$notices" || fail "no FreeType credit in the notices"
    # libusb's holders are in its AUTHORS.
    grep -qx "licenses/libusb/AUTHORS" <<<"$present" || fail "no licenses/libusb/AUTHORS"
    # Every address whole: Debian's, of the source packages, on a line of
    # their own; the others as the cache's notices, whence they come, have
    # them.
    tr -d '\r' <"$notices" >"$tmp/notices.lf"
    broken=$(grep -n 'snapshot\.debian' "$tmp/notices.lf" | grep -vE '^[0-9]+: +https://snapshot\.debian\.org/package/[^ /]+/[^ /]+/$')
    [ -z "$broken" ] || fail "addresses in the notices that are not whole on a line of their own:"$'\n'"$broken"
    . "$(dirname "$zip")/win64-package.env"
    addresses() { grep -ohE 'https?://[^ ]*[^ ).,]' "$@" | sort -u; }
    broken=$(comm -23 <(addresses "$tmp/notices.lf" | grep -v '^https://snapshot\.debian\.org/') \
                      <(find "$ORV_WIN64_PREFIX/notices" -name about -exec cat {} + | addresses -))
    [ -z "$broken" ] || fail "addresses in the notices that their sources do not have, broken:"$'\n'"$broken"
    # The source archive, which the notices offer, holds the Debian source
    # packages of the LGPL libraries (every file its .dsc lists, by its
    # checksum), this project's source, the recipe.
    grep -qF "$(basename "$source_tar")" "$tmp/notices.lf" || fail "the notices do not offer $(basename "$source_tar")"
    mkdir "$tmp/source"
    tar -xf "$source_tar" -C "$tmp/source" || fail "cannot unpack $source_tar"
    sroot=$tmp/source/$(basename "$source_tar" .tar)
    for f in README.txt recipe.txt release.txt "orv_upgrade_tool-$ORV_VERSION.tar"; do [ -f "$sroot/$f" ] || fail "no $f in the source archive"; done
    grep -qx "orv_upgrade_tool-$ORV_VERSION/tools/win64/build-deps.sh" <<<"$(tar -tf "$sroot/orv_upgrade_tool-$ORV_VERSION.tar")" \
        || fail "the project's source in the source archive lacks tools/win64/build-deps.sh"
    # Every source package the recipe names: Qt, the libraries compiled into
    # it, libusb, GCC and MinGW-w64.
    packages=$(sed -n 's/^source \([^=]*\)=.*/\1/p' "$sroot/recipe.txt")
    [ "$(wc -w <<<"$packages")" -ge 9 ] || fail "the recipe names fewer than nine source packages: $packages"
    for p in $packages; do
        dsc=$(ls "$sroot/debian/$p"/*.dsc 2>/dev/null) || fail "no Debian source package $p in the source archive"
        grep -qF "the Debian source package $p, version $(sed -n 's/^Version: //p' "$dsc"), in $(basename "$source_tar")" <<<"$flat" \
            || fail "the notices do not name $p as the version in the source archive"
        listed=$(awk '/^Checksums-Sha256:/ {on = 1; next} /^[^ ]/ {on = 0} on && NF == 3 {print $1 "  " $3}' "$dsc")
        [ -n "$listed" ] || fail "$dsc lists no files"
        (cd "$sroot/debian/$p" && sha256sum --quiet -c - <<<"$listed") || fail "the files of $dsc are not the ones it lists"
    done
    echo "PASS: checksums, resources, notices, licence texts and the source archive"
    ;;
notices)
    # The cache's notices, changed in a copy, against the unpacked zip.
    . "$(dirname "$zip")/win64-package.env"
    selection=qt-3rdparty/$(sha256sum < "$win64/qt-notices.py" | cut -c1-12)
    check() { python3 "$win64/embedded-copies.py" check --notices "$tmp/notices" --qt-notices "$selection" --root "$root" 2>"$err"; }
    fresh() { rm -rf "$tmp/notices"; cp -r "$ORV_WIN64_PREFIX/notices" "$tmp/notices"; }
    fresh
    check || fail "the cache's own notices fail the check"
    rm -r "$tmp/notices/zlib"
    ! check || fail "notices without zlib passed"
    grep -q "Qt5Core.dll holds zlib 1\.[0-9.]*, which no notice names for it" "$err" || fail "the check did not name the copy of zlib left out"
    fresh
    sed -i 's/^files: .*/& Qt5Widgets.dll/' "$tmp/notices/libpng/about"
    ! check || fail "a notice naming a DLL without libpng passed"
    grep -q "libpng/about names Qt5Widgets.dll, which holds no libpng" "$err" || fail "the check did not name the DLL without libpng"
    fresh
    sed -i 's/^version: .*/version: 10.1/' "$tmp/notices/pcre2/about"
    ! check || fail "a notice of another PCRE2 version passed"
    grep -q "Qt5Core.dll holds pcre2 10\.[0-9]*, but pcre2/about says 10.1" "$err" || fail "the check did not name the version that differs"
    echo "PASS: the check of the third-party code in the DLLs catches a copy left out, one too many and another version"
    ;;
signed)
    command -v osslsigncode >/dev/null && command -v openssl >/dev/null || fail "osslsigncode or openssl not found"
    build=$(dirname "$zip")
    name=$(basename "$zip" .zip)
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=orv_upgrade_tool test signer" \
        -keyout "$tmp/key.pem" -out "$tmp/cert.pem" >"$tmp/openssl.log" 2>&1 || { cat "$tmp/openssl.log" >&2; fail "openssl could not make a certificate"; }
    # signed_zip_ok OUT_DIR HOW: the package made into OUT_DIR has the
    # unsigned zip unchanged and a signed zip in which every program and DLL
    # verifies and every other file is the same.
    signed_zip_ok() {
        local o=$1 how=$2 sroot f
        cmp -s "$zip" "$o/$name.zip" || fail "$how: the unsigned zip made with a certificate differs from the one without"
        (cd "$o" && sha256sum --quiet -c SHA256SUMS) && grep -qF " $name-signed.zip" "$o/SHA256SUMS" \
            || fail "$how: SHA256SUMS does not check the signed zip"
        rm -rf "$tmp/signed"; mkdir "$tmp/signed"
        (cd "$tmp/signed" && unzip -q "$o/$name-signed.zip") || fail "$how: cannot unpack the signed zip"
        sroot=$tmp/signed/$name
        [ "$(cd "$root" && find . | sort)" = "$(cd "$sroot" && find . | sort)" ] || fail "$how: the signed zip holds other files than the zip"
        while read -r f; do
            case "$f" in
            *.exe | *.dll)
                osslsigncode verify -CAfile "$tmp/cert.pem" -in "$sroot/$f" >"$tmp/verify.log" 2>&1 \
                    || { cat "$tmp/verify.log" >&2; fail "$how: $f in the signed zip does not verify"; }
                ! osslsigncode verify -CAfile "$tmp/cert.pem" -in "$root/$f" >/dev/null 2>&1 || fail "$how: $f in the unsigned zip has a signature" ;;
            *) cmp -s "$root/$f" "$sroot/$f" || fail "$how: $f changed in the signed zip" ;;
            esac
        done < <(cd "$root" && find . -type f -printf '%P\n' | sort)
    }
    SIGN_CERT=$tmp/cert.pem SIGN_KEY=$tmp/key.pem "$win64/package.sh" "$build" "$tmp/out" >"$out" 2>"$err" || fail "package.sh with a certificate failed"
    signed_zip_ok "$tmp/out" "key in a file"

    # The same key in a software token (SoftHSM2), through PKCS#11.
    module=/usr/lib/softhsm/libsofthsm2.so
    [ -f "$module" ] || fail "no SoftHSM2 module $module (Debian package softhsm2)"
    export SOFTHSM2_CONF=$tmp/softhsm2.conf
    mkdir "$tmp/tokens"
    echo "directories.tokendir = $tmp/tokens" >"$SOFTHSM2_CONF"
    openssl pkcs8 -topk8 -nocrypt -in "$tmp/key.pem" -out "$tmp/key.p8" 2>>"$tmp/openssl.log" || fail "openssl could not convert the key"
    { softhsm2-util --init-token --free --label orv-test --pin 1234 --so-pin 123456 \
        && softhsm2-util --import "$tmp/key.p8" --token orv-test --label orv-key --id 01 --pin 1234; } >"$tmp/hsm.log" 2>&1 \
        || { cat "$tmp/hsm.log" >&2; fail "softhsm2-util could not make the token"; }
    SIGN_CERT=$tmp/cert.pem SIGN_PKCS11_MODULE=$module SIGN_PKCS11_KEY="pkcs11:token=orv-test;object=orv-key;type=private" SIGN_PASS=1234 \
        "$win64/package.sh" "$build" "$tmp/out-pkcs11" >"$out" 2>"$err" || fail "package.sh with a key in a PKCS#11 token failed"
    signed_zip_ok "$tmp/out-pkcs11" "key in a token"

    # A time-stamp server: each signature asks it, with an RFC 3161 request.
    # This one answers none, so signing fails and says so.
    python3 "$here/timestamp_server.py" "$tmp/ts.log" "$tmp/ts.port" &
    server=$!
    for _ in $(seq 50); do [ -s "$tmp/ts.port" ] && break; sleep 0.1; done
    url=http://127.0.0.1:$(cat "$tmp/ts.port")/tsa
    if SIGN_CERT=$tmp/cert.pem SIGN_KEY=$tmp/key.pem SIGN_TIMESTAMP_URL=$url "$win64/package.sh" "$build" "$tmp/out-ts" >"$out" 2>"$err"; then
        kill "$server" 2>/dev/null; fail "signing succeeded although the time-stamp server answered none"
    fi
    kill "$server" 2>/dev/null; wait "$server" 2>/dev/null
    grep -q "^/tsa application/timestamp-query [1-9][0-9]*$" "$tmp/ts.log" || fail "the time-stamp server got no RFC 3161 request: $(cat "$tmp/ts.log" 2>/dev/null)"
    grep -qF "with a time stamp from $url" "$err" || fail "the failure does not name the time-stamp server"
    echo "PASS: signed zips beside the same unsigned one, every program and DLL signed, with a key in a file and in a PKCS#11 token; the time-stamp server is asked"
    ;;
rebuild)
    # The release built anew from its source archive alone, as a user
    # would: the archive unpacked, the project's source unpacked from it,
    # make windows's build with ORV_SOURCE_ARCHIVE, and no network (a network
    # namespace of its own, where unshare may make one). The cache's Qt is
    # reused only after its source packages are found to be the archive's,
    # byte for byte; the zip and the source archive come out the same.
    build=$(dirname "$zip")
    name=$(basename "$zip" .zip)
    source_tar=$build/$name-source.tar
    mkdir "$tmp/archive"
    tar -xf "$source_tar" -C "$tmp/archive" || fail "cannot unpack $source_tar"
    archive=$tmp/archive/$name-source
    . "$build/win64-package.env"
    tar -xf "$archive/$ORV_PROJECT-$ORV_VERSION.tar" -C "$archive" || fail "cannot unpack the project's source from the archive"
    offline=()
    if unshare -n true 2>/dev/null; then
        offline=(unshare -n)
    else
        echo "note: no network namespace here (unshare -n): the rebuild runs with the network" >&2
    fi
    (cd "$archive/$ORV_PROJECT-$ORV_VERSION" && ORV_SOURCE_ARCHIVE=$archive "${offline[@]}" tools/win64/build.sh "$tmp/build") \
        >"$out" 2>"$err" || fail "the build from the source archive failed"
    grep -qF "build-deps: the source packages of the source archive $archive, no network" "$err" \
        || fail "the build did not take its source packages from the archive"
    for f in "$name.zip" "$name-source.tar"; do
        [ "$(sha256sum <"$tmp/build/$f")" = "$(sha256sum <"$build/$f")" ] \
            || fail "$f built from the source archive differs: $(sha256sum "$tmp/build/$f" "$build/$f")"
    done
    echo "PASS: the zip and the source archive built anew from the source archive alone, without a network, have the same SHA-256: $(sha256sum <"$zip" | cut -c1-64)"
    ;;
*) fail "unknown mode $mode" ;;
esac
