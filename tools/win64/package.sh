#!/usr/bin/env bash
# Puts the Windows build together as one folder and zips it:
#   tools/win64/package.sh BUILD_DIR
#     ->  BUILD_DIR/orv_upgrade_tool-<version>-win64.zip and BUILD_DIR/SHA256SUMS
# The folder holds the tool and every library it needs on a clean 64-bit
# Windows (checked against the imports of every file), README.txt, the
# licence texts of everything in it (licenses/) with THIRD-PARTY-NOTICES.txt
# (checked to cover every library), and a demo/ subfolder with the stand-in
# library, the sample images and drive. The vendor's firmware library is not
# part of it.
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
[ -f "$bin/orv_upgrade_tool.exe" ] || die "no $bin/orv_upgrade_tool.exe: build first"
[ -f "$build/win64-runtime.txt" ] || die "no $build/win64-runtime.txt: not a MinGW build folder"
[ -f "$bin/sample.ufw" ] && [ -f "$bin/drives/G/device.ini" ] || die "no demo layout in $bin: build the demo_layout target first"
notices=$ORV_WIN64_PREFIX/notices
[ -d "$notices" ] || die "no $notices: the Qt and libusb cache predates the notices (run make windows)"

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

cp "$bin/orv_upgrade_tool.exe" "$dir/"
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
system_dlls=" advapi32 comctl32 comdlg32 d3d11 dwmapi dxgi gdi32 imm32 kernel32 mpr msvcrt netapi32 ole32 oleaut32 setupapi shell32 shlwapi user32 userenv uxtheme version winmm ws2_32 wtsapi32 "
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
own=" orv_upgrade_tool.exe orv_firmware_upgrade_x64.dll "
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

# field LABEL TEXT: "  Label:    text", the text wrapped below at 78 columns.
field() {
    local label=$1
    fold -s -w 66 <<<"$2" | sed 's/ *$//' | while IFS= read -r line; do
        printf '  %-9s %s\n' "${label:+$label:}" "$line"
        label=
    done
}

covered=" "
component_notice() { # component_notice ID: its paragraph; its texts into licenses/ID
    local id=$1 files="" f lib source binary binary_source texts=""
    for lib in $libraries; do
        for f in $(about "$id" files); do
            if [ "$(basename "$lib")" = "$f" ]; then
                files="$files${files:+, }$(windows_path "$lib")"
                covered="$covered$f "
            fi
        done
    done
    [ -n "$files" ] || return 0
    mkdir -p "$dir/licenses/$id"
    for f in "$notices/$id"/*; do
        [ "$(basename "$f")" = about ] && continue
        cp "$f" "$dir/licenses/$id/"
        texts="$texts${texts:+, }licenses\\$id\\$(basename "$f")"
    done
    source=$(about "$id" source)
    binary=$(about "$id" binary)
    binary_source=$(about "$id" "binary source")
    echo "$(about "$id" name) $(about "$id" version)"
    field Files "$files"
    field Licence "$(about "$id" licence)"
    field Texts "$texts"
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

{
    title="Third-party components of $ORV_PROJECT $ORV_VERSION for 64-bit Windows"
    echo "$title"
    echo "${title//?/=}"
    echo
    echo "orv_upgrade_tool.exe and demo\\orv_firmware_upgrade_x64.dll are this project's"
    echo "own, under the MIT licence: licenses\\$ORV_PROJECT\\LICENSE."
    echo
    echo "The libraries below are separate DLLs: a changed build of any of them may"
    echo "take its place beside orv_upgrade_tool.exe. Each one's licence texts are in"
    echo "the folder of licenses\\ that its entry names."
    echo
    for id in $(cd "$notices" && ls); do component_notice "$id"; done
} > "$stage/notices.txt"
crlf "$stage/notices.txt" "$dir/THIRD-PARTY-NOTICES.txt"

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
