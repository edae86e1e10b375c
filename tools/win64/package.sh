#!/usr/bin/env bash
# Puts the Windows build together as one folder and zips it:
#   tools/win64/package.sh BUILD_DIR
#     ->  BUILD_DIR/orv_upgrade_tool-<version>-win64.zip and BUILD_DIR/SHA256SUMS
# The folder holds the tool and every library it needs on a clean 64-bit
# Windows (checked against the imports of every file), README.txt, the
# licence texts of everything in it (licenses/) with THIRD-PARTY-NOTICES.txt
# (checked to cover every library, and to name just the licence texts that
# licenses/ holds), among them those of the third-party code compiled into
# the Qt libraries (licenses/qt-3rdparty/), and a demo/ subfolder with the
# stand-in library, the sample images and drive. The vendor's firmware
# library is not part of it.
#
# The zip is the same, byte for byte, for the same commit wherever and
# whenever it is built: every file gets the commit's time (SOURCE_DATE_EPOCH,
# which the environment may set instead), including the PE header time that
# strip writes, and goes into the zip in one sorted order, in UTC, without
# owner or extra time fields.
set -euo pipefail

build=$(cd "${1:?usage: package.sh BUILD_DIR}" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
bin=$build/bin
objdump=x86_64-w64-mingw32-objdump

die() { echo "package: $*" >&2; exit 1; }
[ -f "$build/win64-package.env" ] || die "no $build/win64-package.env: not a MinGW build folder"
# ORV_PROJECT, ORV_VERSION, ORV_WIN64_PACKAGE, ORV_WIN64_PREFIX, ORV_PACKAGE_README
# shellcheck source=/dev/null
. "$build/win64-package.env"
for exe in orv_upgrade_tool.exe orv_upgrade_cli.exe; do
    [ -f "$bin/$exe" ] || die "no $bin/$exe: build first"
done
[ -f "$build/win64-runtime.txt" ] || die "no $build/win64-runtime.txt: not a MinGW build folder"
[ -f "$bin/sample.ufw" ] && [ -f "$bin/drives/G/device.ini" ] || die "no demo layout in $bin: build the demo_layout target first"
notices=$ORV_WIN64_PREFIX/notices
[ -d "$notices" ] || die "no $notices: the Qt and libusb cache predates the notices (run make windows)"
# The third-party components compiled into Qt, as this tree's qt-notices.py
# selects them (build-deps.sh keeps each selection under its hash).
qt_notices=qt-3rdparty/$(sha256sum < "$src/tools/win64/qt-notices.py" | cut -c1-12)
[ -d "$notices/$qt_notices" ] || die "no $notices/$qt_notices: run make windows (tools/win64/build-deps.sh adds it)"

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git -C "$src" log -1 --format=%ct 2>/dev/null) \
        || die "not a git checkout: set SOURCE_DATE_EPOCH to the release's time (seconds since 1970)"
fi
export SOURCE_DATE_EPOCH TZ=UTC LC_ALL=C

name=$ORV_WIN64_PACKAGE
stage=$build/package
dir=$stage/$name
zip=$build/$name.zip

rm -rf "$stage" "$zip" "$build/SHA256SUMS"
mkdir -p "$dir/platforms" "$dir/demo" "$dir/licenses"

# The window and the command line program.
cp "$bin/orv_upgrade_tool.exe" "$bin/orv_upgrade_cli.exe" "$dir/"
# Runtime libraries, without what only the tests need.
while read -r f; do
    [ -n "$f" ] || continue
    case "$(basename "$f")" in
        Qt5Test.dll | qoffscreen.dll) continue ;;
        q*.dll) cp "$f" "$dir/platforms/" ;;
        *) cp "$f" "$dir/" ;;
    esac
done < "$build/win64-runtime.txt"

crlf() { sed 's/\r$//; s/$/\r/' "$1" > "$2"; }
crlf "$ORV_PACKAGE_README" "$dir/README.txt"

# The demonstration: the stand-in library and what it simulates.
cp "$bin/orv_firmware_upgrade_x64.dll" "$bin/sample.ufw" "$bin/sample_other_vid.ufw" "$dir/demo/"
cp -r "$bin/drives" "$dir/demo/"
crlf "$src/packaging/windows/demo-README.txt" "$dir/demo/README.txt"
cp "$src/packaging/windows/start-demo.bat" "$dir/demo/"

# No debugging information in what users download. strip stamps the PE
# header with SOURCE_DATE_EPOCH.
find "$dir" \( -iname '*.dll' -o -iname '*.exe' \) -exec x86_64-w64-mingw32-strip --strip-unneeded {} +

# Every library a packaged file imports is packaged or part of Windows.
system_dlls=" advapi32 cfgmgr32 comctl32 comdlg32 d3d11 dwmapi dxgi gdi32 hid imm32 kernel32 mpr msvcrt netapi32 ole32 oleaut32 setupapi shell32 shlwapi user32 userenv uxtheme version winmm ws2_32 wtsapi32 "
packaged=" $(cd "$dir" && find . -iname '*.dll' -printf '%f\n' | tr 'A-Z' 'a-z' | sed 's/\.dll$//' | tr '\n' ' ') "
missing=
while read -r f; do
    for dll in $("$objdump" -p "$f" | sed -n 's/.*DLL Name: //p'); do
        base=$(echo "${dll%.*}" | tr 'A-Z' 'a-z')
        case "$base" in api-ms-win-*) continue ;; esac
        case "$system_dlls$packaged" in *" $base "*) ;; *) missing="$missing ${f#$dir/}:$dll" ;; esac
    done
done < <(find "$dir" -iname '*.dll' -o -iname '*.exe')
[ -z "$missing" ] || die "imports neither packaged nor part of Windows:$missing"

# ---- Licences and notices. The project's own files are under its LICENSE;
# every other library is described by the cache (build-deps.sh writes
# notices/<component>/about and the licence texts beside it).
own=" orv_upgrade_tool.exe orv_upgrade_cli.exe orv_firmware_upgrade_x64.dll "
mkdir -p "$dir/licenses/$ORV_PROJECT"
cp "$src/LICENSE" "$dir/licenses/$ORV_PROJECT/LICENSE"

about() { sed -n "s/^$2: //p" "$notices/$1/about"; }
snapshot() { # snapshot PACKAGE=VERSION: where Debian keeps that source for good
    local v=${1#*=}
    v=${v//:/%3A}; v=${v//+/%2B}
    echo "https://snapshot.debian.org/package/${1%%=*}/$v/"
}
windows_path() { echo "${1//\//\\}"; }
# The packaged libraries, as paths in the package.
libraries=$(cd "$dir" && find . -iname '*.dll' -printf '%P\n' | sort)
recipe=$(sed -n 's/^recipe=//p' "$ORV_WIN64_PREFIX/.complete")

# field LABEL TEXT: "  Label:     text", the text (each of its lines)
# wrapped below at 78 columns.
field() {
    local label=$1
    [ -n "$2" ] || return 0
    fold -s -w 65 <<<"$2" | sed 's/ *$//' | while IFS= read -r line; do
        printf '  %-10s %s\n' "${label:+$label:}" "$line"
        label=
    done
}
# list_field LABEL ITEM...: one item a line, never wrapped (paths).
list_field() {
    local label=$1 item; shift
    for item in "$@"; do
        printf '  %-10s %s\n' "${label:+$label:}" "$item"
        label=
    done
}

covered=" "
# shipped ID: the packaged libraries that notices/ID's files name, into
# $shipped as paths in the package, comma-separated, and into $shipped_names
# as names, space-separated.
shipped() {
    local f lib
    shipped= shipped_names=
    for lib in $libraries; do
        for f in $(about "$1" files); do
            if [ "$(basename "$lib")" = "$f" ]; then
                shipped="$shipped${shipped:+, }$(windows_path "$lib")"
                shipped_names="$shipped_names$f "
            fi
        done
    done
}
# copy_texts ID FOLDER: notices/ID's licence texts into licenses/FOLDER;
# their paths in the package, one a line.
copy_texts() {
    local f
    for f in "$notices/$1"/*; do
        [ "$(basename "$f")" = about ] && continue
        mkdir -p "$dir/licenses/$2"
        cp "$f" "$dir/licenses/$2/"
        windows_path "licenses/$2/$(basename "$f")"
    done
}
component_notice() { # component_notice ID: its paragraph; its texts into licenses/ID
    local id=$1 files source binary binary_source texts
    shipped "$id"; files=$shipped
    [ -n "$files" ] || return 0
    covered="$covered$shipped_names"
    texts=$(copy_texts "$id" "$id")
    source=$(about "$id" source)
    binary=$(about "$id" binary)
    binary_source=$(about "$id" "binary source")
    echo "$(about "$id" name) $(about "$id" version)"
    field Files "$files"
    field Licence "$(about "$id" licence)"
    # shellcheck disable=SC2086 # one path a line, no spaces in them
    list_field Texts $texts
    field Source "the Debian source package ${source%%=*}, version ${source#*=}:"
    field "" "$(snapshot "$source")"
    if [ -n "$binary" ]; then
        if [ "$binary_source" != "$source" ]; then
            field "" "with Debian's packaging for MinGW-w64, the source package ${binary_source%%=*}, version ${binary_source#*=}:"
            field "" "$(snapshot "$binary_source")"
        fi
        field "Built by" "Debian, as the binary package ${binary%%=*}, version ${binary#*=}, whose files this package holds stripped of their symbol tables and otherwise unchanged."
    else
        field "Built by" "this project's make windows (tools/win64/build-deps.sh, recipe $recipe), which fetches that very source package with apt-get source and builds it unchanged for 64-bit Windows with Debian's MinGW-w64; this package holds the result stripped of its symbol tables."
    fi
    echo
}

# qt_component_notice ID: the paragraph of notices/$qt_notices/ID, a
# component compiled into Qt, when a Qt library it may be in is packaged;
# its texts into licenses/qt-3rdparty/ID.
qt_component_notice() {
    local id=$1 about_id=$qt_notices/$1 files texts source path_files
    shipped "$about_id"; files=$shipped
    [ -n "$files" ] || return 0
    texts=$(copy_texts "$about_id" "qt-3rdparty/$id")
    source=$(about "$about_id" source)
    path_files=$(about "$about_id" "path files")
    about "$about_id" name
    field Version "$(about "$about_id" version)"
    field In "$files"
    field Licence "$(about "$about_id" licence)"
    field Copyright "$(about "$about_id" copyright)"
    field Credit "$(about "$about_id" credit)"
    if [ -n "$texts" ]; then
        # shellcheck disable=SC2086 # one path a line, no spaces in them
        list_field Texts $texts
    else
        field Texts "none: in the public domain"
    fi
    field Source "part of Qt's Debian source package ${source%%=*}, version ${source#*=} (above), in $(about "$about_id" path)${path_files:+: ${path_files// /, }}"
    echo
}

{
    title="Third-party components of $ORV_PROJECT $ORV_VERSION for 64-bit Windows"
    echo "$title"
    echo "${title//?/=}"
    echo
    echo "orv_upgrade_tool.exe, orv_upgrade_cli.exe and demo\\orv_firmware_upgrade_x64.dll"
    echo "are this project's own, under the MIT licence: licenses\\$ORV_PROJECT\\LICENSE."
    echo
    echo "The libraries below are separate DLLs: a changed build of any of them may"
    echo "take its place beside orv_upgrade_tool.exe. Each one's licence texts are in"
    echo "the folder of licenses\\ that its entry names."
    echo
    for id in $(cd "$notices" && ls); do
        if [ -f "$notices/$id/about" ]; then component_notice "$id"; fi
    done
    shipped qt
    if [ -n "$shipped" ]; then
        title="Third-party code compiled into the Qt DLLs"
        echo "$title"
        echo "${title//?/-}"
        echo
        echo "Qt's DLLs hold the code of others too, compiled in from Qt's source package."
        echo "Each entry names the DLLs of this package it may be in and where it lies in"
        echo "that source package, beside its qt_attribution.json, whence the entry is"
        echo "taken. Code that this build of Qt leaves out has no entry."
        echo
        for id in $(cd "$notices/$qt_notices" && ls); do qt_component_notice "$id"; done
    fi
} > "$stage/notices.txt"
crlf "$stage/notices.txt" "$dir/THIRD-PARTY-NOTICES.txt"

# The licence texts the notices name are the ones licenses/ holds.
named=$(grep -oE 'licenses(\\[A-Za-z0-9_.+-]*[A-Za-z0-9])+' "$stage/notices.txt" | tr '\\' / | sort -u)
present=$(cd "$dir" && find licenses -type f -size +0 | sort)
[ -n "$named" ] && [ "$named" = "$present" ] \
    || die "the notices name the licence texts"$'\n'"$named"$'\n'"but licenses/ holds"$'\n'"$present"

uncovered=
for lib in $libraries; do
    f=$(basename "$lib")
    case "$own$covered" in *" $f "*) ;; *) uncovered="$uncovered $lib" ;; esac
done
[ -z "$uncovered" ] || die "no notice covers:$uncovered (add it to build-deps.sh's notices)"

# ---- The zip: fixed times, modes and order.
find "$dir" -type d -exec chmod 755 {} +
find "$dir" -type f -exec chmod 644 {} +
find "$dir" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
(cd "$stage" && find "$name" | sort | zip -q -X -@ "$zip")
(cd "$build" && sha256sum "$name.zip" > SHA256SUMS)
echo "package: $zip ($(du -k "$zip" | cut -f1) KiB)"
cat "$build/SHA256SUMS"
(cd "$stage" && find "$name" -type f | sort)
