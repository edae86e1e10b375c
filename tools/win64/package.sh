#!/usr/bin/env bash
# Puts the Windows build together as one folder and zips it:
#   tools/win64/package.sh BUILD_DIR   ->  BUILD_DIR/orv_upgrade_tool-<version>-win64.zip
# The folder holds the tool and every library it needs on a clean 64-bit
# Windows (checked against the imports of every file), README.txt, and a
# demo/ subfolder with the stand-in library, the sample images and drive.
# The vendor's firmware library is not part of it.
set -euo pipefail

build=$(cd "${1:?usage: package.sh BUILD_DIR}" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
bin=$build/bin
version=$(sed -n 's/^project(orv_upgrade_tool VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
[ -n "$version" ] || { echo "package: no project version in CMakeLists.txt" >&2; exit 1; }
name=orv_upgrade_tool-$version-win64
stage=$build/package
dir=$stage/$name
zip=$build/$name.zip
objdump=x86_64-w64-mingw32-objdump

die() { echo "package: $*" >&2; exit 1; }
[ -f "$bin/orv_upgrade_tool.exe" ] || die "no $bin/orv_upgrade_tool.exe: build first"
[ -f "$build/win64-runtime.txt" ] || die "no $build/win64-runtime.txt: not a MinGW build folder"
[ -f "$bin/sample.ufw" ] && [ -f "$bin/drives/G/device.ini" ] || die "no demo layout in $bin: build the demo_layout target first"

rm -rf "$stage" "$zip"
mkdir -p "$dir/platforms" "$dir/demo"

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
crlf "$src/packaging/windows/README.txt" "$dir/README.txt"

# The demonstration: the stand-in library and what it simulates.
cp "$bin/orv_firmware_upgrade_x64.dll" "$bin/sample.ufw" "$bin/sample_other_vid.ufw" "$dir/demo/"
cp -r "$bin/drives" "$dir/demo/"
crlf "$src/packaging/windows/demo-README.txt" "$dir/demo/README.txt"
cp "$src/packaging/windows/start-demo.bat" "$dir/demo/"

# No debugging information in what users download.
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

(cd "$stage" && zip -q -r -X "$zip" "$name")
echo "package: $zip ($(du -k "$zip" | cut -f1) KiB)"
(cd "$stage" && find "$name" -type f | sort)
