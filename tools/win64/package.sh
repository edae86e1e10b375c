#!/usr/bin/env bash
# Puts the Windows build together as one folder and zips it, with the
# archive of its corresponding source beside it:
#   tools/win64/package.sh BUILD_DIR [OUT_DIR]
#     ->  OUT_DIR/orv_upgrade_tool-<version>-win64.zip,
#         OUT_DIR/orv_upgrade_tool-<version>-win64-source.tar and
#         OUT_DIR/SHA256SUMS (OUT_DIR is BUILD_DIR unless given)
# With SIGN_CERT (a PEM certificate, or chain) and its key, SIGN_KEY (a PEM
# file; SIGN_PASS its password, if any) or a key in a hardware token
# (SIGN_PKCS11_MODULE, the token's PKCS#11 module, and SIGN_PKCS11_KEY, the
# key's PKCS#11 URI; SIGN_PASS the token's PIN), also
#         OUT_DIR/orv_upgrade_tool-<version>-win64-signed.zip
# in which every program and DLL carries an Authenticode signature
# (osslsigncode), the redistributed DLLs too, since Windows checks each file
# it loads; everything else in it is the same. SIGN_TIMESTAMP_URL, an
# RFC 3161 time-stamp server, has each signature time-stamped, so that it
# stays valid after the certificate expires.
# The folder holds the tool and every library it needs on a clean 64-bit
# Windows (checked against the imports of every file), README.txt, the
# licence texts of everything in it (licenses/) with THIRD-PARTY-NOTICES.txt
# (checked to cover every library, and to name just the licence texts that
# licenses/ holds), among them those of the third-party code compiled into
# the Qt libraries (licenses/qt-3rdparty/), and a demo/ subfolder with the
# stand-in library, the sample images and drive. The vendor's firmware
# library is not part of it.
#
# The source archive holds the Debian source packages of everything compiled
# into the package's files (Qt and the libraries under it, libusb, GCC's
# runtime, MinGW-w64's runtime and winpthreads) as the cache built them,
# this project's source at the commit (git archive), the build's recipe and
# release.txt (the commit and its time); the notices offer it. With
# ORV_SOURCE_ARCHIVE (an unpacked source archive, whose project source is
# the tree built) the commit, its time and the project's source come from
# the archive, so the rebuild gives the same bytes.
#
# The zip and the source archive are the same, byte for byte, for the same
# commit wherever and whenever they are built: every file gets the commit's
# time (SOURCE_DATE_EPOCH, which the environment may set instead), including
# the PE header time that strip writes, and goes into the archive in one
# sorted order, in UTC, without owner or extra time fields. The signed zip
# is not: a signature is the signer's.
#
# Every DLL and program in the zip is read for the third-party libraries it
# holds compiled in (embedded-copies.py): the notices must name each of
# them for the files that hold it, and no other.
set -euo pipefail

build=$(cd "${1:?usage: package.sh BUILD_DIR [OUT_DIR]}" && pwd)
out=${2:-$build}
mkdir -p "$out"
out=$(cd "$out" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
bin=$build/bin
objdump=x86_64-w64-mingw32-objdump

# This project's own programs (beside the tool, in the package's top folder)
# and DLLs, as paths in the package: the notices call them the project's,
# and signing signs them.
own_programs=(orv_upgrade_tool.exe orv_upgrade_cli.exe)
own_files=("${own_programs[@]}" demo/orv_firmware_upgrade_x64.dll)

die() { echo "package: $*" >&2; exit 1; }
[ -f "$build/win64-package.env" ] || die "no $build/win64-package.env: not a MinGW build folder"
# ORV_PROJECT, ORV_VERSION, ORV_WIN64_PACKAGE, ORV_WIN64_PREFIX, ORV_PACKAGE_README
# shellcheck source=/dev/null
. "$build/win64-package.env"
for f in "${own_programs[@]}"; do [ -f "$bin/$f" ] || die "no $bin/$f: build first"; done
# The key: a PEM file, or one in a PKCS#11 token.
sign_key=()
if [ -n "${SIGN_PKCS11_MODULE:-}${SIGN_PKCS11_KEY:-}" ]; then
    [ -f "${SIGN_PKCS11_MODULE:-}" ] && [ -n "${SIGN_PKCS11_KEY:-}" ] \
        || die "a key in a token needs SIGN_PKCS11_MODULE, the token's PKCS#11 module (a file), and SIGN_PKCS11_KEY, the key's pkcs11: URI"
    [ -z "${SIGN_KEY:-}" ] || die "SIGN_KEY and SIGN_PKCS11_KEY both given: one key only"
    sign_key=(-pkcs11module "$(realpath "$SIGN_PKCS11_MODULE")" -key "$SIGN_PKCS11_KEY")
elif [ -n "${SIGN_KEY:-}" ]; then
    [ -f "$SIGN_KEY" ] || die "no key file $SIGN_KEY (SIGN_KEY)"
    sign_key=(-key "$(realpath "$SIGN_KEY")")
fi
if [ -n "${SIGN_CERT:-}${sign_key[*]}" ]; then
    [ -f "${SIGN_CERT:-}" ] && [ ${#sign_key[@]} -gt 0 ] \
        || die "signing needs SIGN_CERT, the file of the certificate, and its key: SIGN_KEY, or SIGN_PKCS11_MODULE and SIGN_PKCS11_KEY"
    command -v osslsigncode >/dev/null || die "signing needs osslsigncode (Debian's package osslsigncode)"
    SIGN_CERT=$(realpath "$SIGN_CERT")
fi
[ -z "${SIGN_TIMESTAMP_URL:-}" ] || [ -n "${SIGN_CERT:-}" ] || die "SIGN_TIMESTAMP_URL without a certificate to sign with (SIGN_CERT)"
[ -f "$build/win64-runtime.txt" ] || die "no $build/win64-runtime.txt: not a MinGW build folder"
[ -f "$bin/sample.ufw" ] && [ -f "$bin/drives/G/device.ini" ] || die "no demo layout in $bin: build the demo_layout target first"
notices=$ORV_WIN64_PREFIX/notices
[ -d "$notices" ] || die "no $notices: the Qt and libusb cache predates the notices (run make windows)"
# The third-party components compiled into Qt, as this tree's qt-notices.py
# selects them (build-deps.sh keeps each selection under its hash).
qt_notices=qt-3rdparty/$(sha256sum < "$src/tools/win64/qt-notices.py" | cut -c1-12)
[ -d "$notices/$qt_notices" ] || die "no $notices/$qt_notices: run make windows (tools/win64/build-deps.sh adds it)"
sources=$ORV_WIN64_PREFIX/sources
[ -f "$sources/recipe.txt" ] || die "no $sources/recipe.txt: the Qt and libusb cache predates the source archive (run make windows)"
# What the cache took instead of the newest versions listed.
older=$sources/older-than-listed.txt
[ -f "$older" ] || older=/dev/null
while read -r p used listed; do
    echo "package: WARNING: built with $p $used, not $listed, the newest version Debian's index listed (ALLOW_OLD_SOURCES=1); the notices and the source archive say so" >&2
done < "$older"

# The commit and its time: the checkout's, or a release's source archive's.
archive=${ORV_SOURCE_ARCHIVE:-}
release_field() { sed -n "s/^$1: //p" "$archive/release.txt"; }
if [ -n "$archive" ]; then
    archive=$(cd "$archive" && pwd)
    [ -f "$archive/release.txt" ] || die "ORV_SOURCE_ARCHIVE=$archive has no release.txt: not a source archive of a release"
    SOURCE_DATE_EPOCH=$(release_field "source date epoch")
    commit=$(release_field commit)
    project_tar=$archive/$ORV_PROJECT-$ORV_VERSION.tar
    [ -n "$SOURCE_DATE_EPOCH" ] && [ -n "$commit" ] && [ -f "$project_tar" ] || die "$archive/release.txt or the project's source in it is incomplete"
else
    commit=$(git -C "$src" rev-parse --verify HEAD 2>/dev/null) \
        || die "not a git checkout: the source archive holds the project's source at its commit (or build from a source archive: ORV_SOURCE_ARCHIVE)"
    if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
        SOURCE_DATE_EPOCH=$(git -C "$src" log -1 --format=%ct)
    fi
fi
export SOURCE_DATE_EPOCH TZ=UTC LC_ALL=C

name=$ORV_WIN64_PACKAGE
source_name=$name-source
stage=$out/package
dir=$stage/$name
zip=$out/$name.zip
source_tar=$out/$source_name.tar
signed_zip=$out/$name-signed.zip

crlf() { sed 's/\r$//; s/$/\r/' "$1" > "$2"; }
rm -rf "$stage" "$zip" "$source_tar" "$signed_zip" "$out/SHA256SUMS"
mkdir -p "$dir/demo" "$dir/licenses"

for f in "${own_programs[@]}"; do cp "$bin/$f" "$dir/"; done
# Qt's prefix is the programs' own folder: without it, Qt would take a
# folder above as its prefix where one looks like an installed Qt, and load
# the plugins it finds there.
crlf "$src/packaging/windows/qt.conf" "$dir/qt.conf"
# Runtime libraries, without what only the tests need; plugins into their
# folders (win64-runtime.txt: path, then a tab and the folder).
while IFS=$'\t' read -r f folder; do
    [ -n "$f" ] || continue
    case "$(basename "$f")" in Qt5Test.dll | qoffscreen.dll) continue ;; esac
    mkdir -p "$dir/${folder:-.}"
    cp "$f" "$dir/${folder:-.}/"
done < "$build/win64-runtime.txt"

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
system_dlls=" advapi32 cfgmgr32 comctl32 comdlg32 crypt32 d3d11 dwmapi dxgi gdi32 hid imm32 kernel32 mpr msvcrt netapi32 ole32 oleaut32 setupapi shell32 shlwapi user32 userenv uxtheme version winmm wintrust ws2_32 wtsapi32 "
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
own=" "
for f in "${own_files[@]}"; do own="$own$(basename "$f") "; done
mkdir -p "$dir/licenses/$ORV_PROJECT"
cp "$src/LICENSE" "$dir/licenses/$ORV_PROJECT/LICENSE"

about() { sed -n "s/^$2: //p" "$notices/$1/about"; }
snapshot() { # snapshot PACKAGE=VERSION: where Debian keeps that source for good
    local v=${1#*=}
    v=${v//:/%3A}; v=${v//+/%2B}
    echo "https://snapshot.debian.org/package/${1%%=*}/$v/"
}
windows_path() { echo "${1//\//\\}"; }
# The source packages the source archive holds (build-deps.sh keeps them).
in_source_archive() { [ -d "$sources/${1%%=*}" ]; }
# The packaged libraries, as paths in the package.
libraries=$(cd "$dir" && find . -iname '*.dll' -printf '%P\n' | sort)
recipe=$(sed -n 's/^recipe=//p' "$ORV_WIN64_PREFIX/.complete")

# wrap WIDTH: each line of the input wrapped at spaces to WIDTH columns; a
# word never broken, however long (an address stays whole).
wrap() {
    awk -v w="$1" '{
        out = ""; n = split($0, words, " ")
        for (i = 1; i <= n; i++) {
            if (out == "") out = words[i]
            else if (length(out) + 1 + length(words[i]) <= w) out = out " " words[i]
            else { print out; out = words[i] }
        }
        print out
    }'
}
# field LABEL TEXT: "  Label:     text", the text (each of its lines)
# wrapped below at 78 columns.
field() {
    local label=$1
    [ -n "$2" ] || return 0
    wrap 65 <<<"$2" | while IFS= read -r line; do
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
    local f lib files
    shipped= shipped_names=
    files=$(about "$1" files)
    # "*": every program and DLL.
    if [ "$files" = "*" ]; then
        # It covers none of them as a library: each needs its own notice.
        shipped="every program and DLL of this package" shipped_names=
        return 0
    fi
    for lib in $libraries; do
        for f in $files; do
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
# component_notice ID [static]: its paragraph; its texts into licenses/ID.
# "static": a library compiled into the Qt DLLs, which the paragraph names.
component_notice() {
    local id=$1 kind=${2:-} files source binary binary_source texts
    shipped "$id"; files=$shipped
    [ -n "$files" ] || return 0
    covered="$covered$shipped_names"
    texts=$(copy_texts "$id" "$id")
    source=$(about "$id" source)
    binary=$(about "$id" binary)
    binary_source=$(about "$id" "binary source")
    echo "$(about "$id" name) $(about "$id" version)"
    if [ -n "$kind" ]; then field In "$files"; else field Files "$files"; fi
    field Licence "$(about "$id" licence)"
    field Credit "$(about "$id" credit)"
    # shellcheck disable=SC2086 # one path a line, no spaces in them
    list_field Texts $texts
    if in_source_archive "$source"; then
        field Source "the Debian source package ${source%%=*}, version ${source#*=}, in $source_name.tar (debian\\${source%%=*}), and at:"
    else
        field Source "the Debian source package ${source%%=*}, version ${source#*=}:"
    fi
    list_field "" "$(snapshot "$source")"
    older_note "$source"
    if [ -n "$binary" ]; then
        if [ "$binary_source" != "$source" ]; then
            field "" "with Debian's packaging for MinGW-w64, the source package ${binary_source%%=*}, version ${binary_source#*=}:"
            list_field "" "$(snapshot "$binary_source")"
        fi
        if [ "$kind" = linked ]; then
            field "Built by" "Debian, as the binary package ${binary%%=*}, version ${binary#*=}, whose start-up code and support functions the MinGW-w64 linker puts into each program and DLL."
        else
            field "Built by" "Debian, as the binary package ${binary%%=*}, version ${binary#*=}, whose files this package holds stripped of their symbol tables and otherwise unchanged."
        fi
    elif [ "$kind" = static ]; then
        field "Built by" "this project's make windows (tools/win64/build-deps.sh, recipe $recipe), which fetches that very source package with apt-get source and builds it unchanged, as a static library for 64-bit Windows with Debian's MinGW-w64, into the Qt DLLs named above."
    else
        field "Built by" "this project's make windows (tools/win64/build-deps.sh, recipe $recipe), which fetches that very source package with apt-get source and builds it unchanged for 64-bit Windows with Debian's MinGW-w64; this package holds the result stripped of its symbol tables."
    fi
    echo
}

# older_note PACKAGE=VERSION: what the notice must say when that version was
# taken instead of the newest one Debian's index listed.
older_note() {
    local p used listed
    while read -r p used listed; do
        [ "$p=$used" = "$1" ] || continue
        field Note "built from $used, not from $listed, the newest version Debian's index listed, which could not be fetched when the libraries were built (ALLOW_OLD_SOURCES=1): $listed may hold security fixes that this package lacks."
    done < "$older"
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
    own_list=$(for f in "${own_files[@]}"; do printf '%s, ' "$(windows_path "$f")"; done | sed 's/, $//; s/\(.*\), /\1 and /')
    wrap 78 <<<"$own_list are this project's own, under the MIT licence: licenses\\$ORV_PROJECT\\LICENSE."
    echo
    wrap 78 <<<"The corresponding source of this package is offered from the same place as the package, as $source_name.tar beside the zip. It holds the Debian source packages of everything compiled into its programs and DLLs (Qt and the libraries compiled into it, libusb, GCC's runtime libraries, the MinGW-w64 runtime and winpthreads), this project's source at the commit the package was made from, and the recipe of the build (recipe.txt; tools/win64/build-deps.sh in the project's source runs it, and make windows with ORV_SOURCE_ARCHIVE builds this package anew from the archive alone). Debian keeps every source package named below at the address its entry gives, too."
    echo
    echo "The libraries below are separate DLLs: a changed build of any of them may"
    echo "take its place beside ${own_programs[0]}. Each one's licence texts are in"
    echo "the folder of licenses\\ that its entry names."
    echo
    for id in $(cd "$notices" && ls); do
        if [ -f "$notices/$id/about" ] && [ -z "$(about "$id" kind)" ]; then component_notice "$id"; fi
    done
    statics=$(for id in $(cd "$notices" && ls); do
        if [ -f "$notices/$id/about" ] && [ "$(about "$id" kind)" = static ]; then component_notice "$id" static; fi
    done)
    linked=$(for id in $(cd "$notices" && ls); do
        if [ -f "$notices/$id/about" ] && [ "$(about "$id" kind)" = linked ]; then component_notice "$id" linked; fi
    done)
    if [ -n "$linked" ]; then
        title="Linked into every program and DLL"
        echo "$title"
        echo "${title//?/-}"
        echo
        echo "$linked"
        echo
    fi
    if [ -n "$statics" ]; then
        title="Libraries compiled into the Qt DLLs"
        echo "$title"
        echo "${title//?/-}"
        echo
        echo "Qt is built against these libraries, each from Debian's source package of"
        echo "it; each entry names the DLLs of this package that hold it."
        echo
        echo "$statics"
        echo
    fi
    shipped qt
    if [ -n "$shipped" ]; then
        title="Third-party code compiled into the Qt DLLs"
        echo "$title"
        echo "${title//?/-}"
        echo
        echo "Qt's DLLs hold more code of others, compiled in from Qt's source package."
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

# The third-party code each DLL and program holds, as its bytes tell, is the
# code the notices name for it.
python3 "$here/embedded-copies.py" check --notices "$notices" --qt-notices "$qt_notices" --root "$dir" \
    || die "the notices do not describe the third-party code the DLLs hold (above)"

# ---- The zip: fixed times, modes and order.
zip_folder() { # zip_folder FOLDER ZIP: FOLDER (in $stage) as ZIP
    find "$stage/$1" -type d -exec chmod 755 {} +
    find "$stage/$1" -type f -exec chmod 644 {} +
    find "$stage/$1" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
    (cd "$stage" && find "$1" | sort | zip -q -X -@ "$2")
}
zip_folder "$name" "$zip"

# ---- The source archive.
srcdir=$stage/$source_name
mkdir -p "$srcdir/debian"
for p in "$sources"/*/; do cp -r "$p" "$srcdir/debian/"; done
cp "$sources/recipe.txt" "$srcdir/"
[ "$older" = /dev/null ] || cp "$older" "$srcdir/"
if [ -n "$archive" ]; then
    cp "$project_tar" "$srcdir/"
else
    [ -z "$(git -C "$src" status --porcelain --untracked-files=no 2>/dev/null)" ] \
        || echo "package: warning: the working tree differs from the commit $commit, whose source the source archive holds" >&2
    git -C "$src" archive --format=tar --prefix="$ORV_PROJECT-$ORV_VERSION/" -o "$srcdir/$ORV_PROJECT-$ORV_VERSION.tar" "$commit"
fi
printf 'commit: %s\nsource date epoch: %s\n' "$commit" "$SOURCE_DATE_EPOCH" > "$srcdir/release.txt"
{
    echo "The corresponding source of $name.zip"
    echo
    echo "$ORV_PROJECT-$ORV_VERSION.tar   this project's source at the commit $commit"
    echo "debian/                      the Debian source packages of everything compiled"
    echo "                             into the zip's programs and DLLs, one a folder"
    echo "                             (dpkg-source -x unpacks one)"
    echo "recipe.txt                   what the libraries were built with"
    echo "release.txt                  the commit and its time, which the build stamps"
    if [ "$older" != /dev/null ]; then
        echo "older-than-listed.txt        the source packages taken instead of the newest"
        echo "                             ones Debian's index listed (below)"
    fi
    echo
    echo "To build the zip anew from this archive alone, with no network, on Debian 12"
    echo "with the packages make windows installs (in the versions recipe.txt names):"
    echo
    echo "  tar xf $source_name.tar && cd $source_name"
    echo "  tar xf $ORV_PROJECT-$ORV_VERSION.tar && cd $ORV_PROJECT-$ORV_VERSION"
    echo "  make windows ORV_SOURCE_ARCHIVE=.."
    echo
    echo "build-win64/$name.zip is then the same, byte for byte;"
    echo "docs/building-on-windows.md describes the Windows build."
    while read -r p used listed; do
        echo
        wrap 78 <<<"Note: $p is built from $used, not from $listed, the newest version Debian's index listed, which could not be fetched when the libraries were built (ALLOW_OLD_SOURCES=1): $listed may hold security fixes that this package lacks."
    done < "$older"
} > "$srcdir/README.txt"
find "$srcdir" -type d -exec chmod 755 {} +
find "$srcdir" -type f -exec chmod 644 {} +
tar --sort=name --format=gnu --owner=0 --group=0 --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" \
    -C "$stage" -cf "$source_tar" "$source_name"

# ---- The signed zip: the same folder, every program and DLL signed.
if [ -n "${SIGN_CERT:-}" ]; then
    rm -rf "$stage/signed"
    mkdir -p "$stage/signed"
    cp -a "$dir" "$stage/signed/"
    sign_opts=(-certs "$SIGN_CERT" "${sign_key[@]}" -h sha256 -n "$ORV_PROJECT")
    [ -z "${SIGN_PASS:-}" ] || sign_opts+=(-pass "$SIGN_PASS")
    [ -z "${SIGN_TIMESTAMP_URL:-}" ] || sign_opts+=(-ts "$SIGN_TIMESTAMP_URL")
    while read -r f; do
        rm "$stage/signed/$name/$f"
        osslsigncode sign "${sign_opts[@]}" -in "$dir/$f" -out "$stage/signed/$name/$f" > "$stage/sign.log" 2>&1 \
            || { cat "$stage/sign.log" >&2; die "could not sign $f${SIGN_TIMESTAMP_URL:+ (with a time stamp from $SIGN_TIMESTAMP_URL)}"; }
    done < <(cd "$dir" && find . \( -iname '*.dll' -o -iname '*.exe' \) -printf '%P\n' | sort)
    stage=$stage/signed zip_folder "$name" "$signed_zip"
fi

(cd "$out" && sha256sum "$name.zip" "$source_name.tar" ${SIGN_CERT:+"$name-signed.zip"} > SHA256SUMS)
echo "package: $zip ($(du -k "$zip" | cut -f1) KiB)"
echo "package: $source_tar ($(du -k "$source_tar" | cut -f1) KiB)"
[ -z "${SIGN_CERT:-}" ] || echo "package: $signed_zip, signed by $(openssl x509 -noout -subject -in "$SIGN_CERT" 2>/dev/null || echo "$SIGN_CERT")"
cat "$out/SHA256SUMS"
(cd "$stage" && find "$name" -type f | sort)
