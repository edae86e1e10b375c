#!/usr/bin/env bash
# Builds Qt 5 (Core, Gui, Widgets, Test; windows, offscreen and minimal
# platform plugins) and libusb-1.0 for 64-bit Windows with MinGW-w64, from
# Debian's source packages, into a cache folder outside the clone. Built once
# per machine; later runs reuse it. Prints the prefix on its last line.
#
# Qt takes zlib, libpng, FreeType, PCRE2 and HarfBuzz from Debian's source
# packages of them too, the versions Debian's security team maintains, not
# the copies Qt's source carries: each is built first as a static library
# (only the parts Qt uses) under 3rdparty/ of the prefix and compiled into
# the Qt DLLs that use it. The notices say which DLLs those are, and the
# build checks it against the DLLs' bytes (embedded-copies.py).
#
#   tools/win64/build-deps.sh            build (or reuse) the cache
#   tools/win64/build-deps.sh --print    print the newest complete prefix of this recipe
#
# ORV_WIN64_CACHE overrides the cache root (default ~/.cache/orv-upgrade-tool).
# A prefix is used only once its build finished: the stamp file .complete is
# written last, so a prefix without it (an interrupted build) is removed and
# built again, never used. One build at a time per cache root: a second run
# waits for the lock file .lock there, then reuses what the first one built.
#
# The prefix also holds, under notices/, what the package's notices need for
# every library the programs take from here or from the toolchain: name,
# version, licence, Debian source package, and the licence texts out of that
# source package (see package.sh); and under notices/qt-3rdparty/<selection>/
# the same for every third-party component compiled into the Qt libraries,
# from the qt_attribution.json files of the Qt sources built (qt-notices.py
# selects them; <selection> is that script's hash). Those are made anew from
# the cached source package for a complete prefix that lacks them, so a
# changed selection needs no new build of Qt.
#
# Under sources/ the prefix keeps the Debian source packages (.dsc and
# tarballs) of everything compiled into a program or DLL of the package: Qt
# and the libraries under it, libusb, GCC (its runtime libraries) and
# MinGW-w64 (its runtime and winpthreads); and recipe.txt, what this build
# was made with. The package's source archive is made of them (package.sh),
# the offer of the corresponding source.
#
# The source packages are the newest versions Debian's package index lists
# (its security updates included); those of GCC and MinGW-w64 are the ones
# the installed toolchain was built from. The versions are part of the
# prefix's name, so a cache built before a newer version was listed is not
# reused: it is built anew. Where the newest listed version cannot be
# fetched the build stops, unless ALLOW_OLD_SOURCES=1: then it takes the
# newest version it can fetch, says so, and keeps what it took instead in
# sources/older-than-listed.txt, which the notices and the source archive's
# README repeat. Without a network to the index, a complete cache of this
# recipe is reused, with a warning that it could not be checked.
#
# ORV_SOURCE_ARCHIVE=DIR builds from an unpacked source archive of a release
# instead (its debian/ folder holds the source packages; see package.sh),
# with no network at all: a complete prefix built from the very same files
# is reused, else the libraries are built from them.
#
# The same recipe gives the same bytes of the libraries on any machine and in
# any cache folder that sorts before /usr/ (below): no link time in the PE
# headers, the work folder mapped to a fixed name wherever a path is compiled
# in, the source package's changelog date wherever a build takes the time.
set -euo pipefail

QT_PACKAGE=qtbase-opensource-src
USB_PACKAGE=libusb-1.0
# The libraries Qt is built against: Debian's source package of each.
ZLIB_PACKAGE=zlib
PNG_PACKAGE=libpng1.6
FREETYPE_PACKAGE=freetype
PCRE2_PACKAGE=pcre2
HARFBUZZ_PACKAGE=harfbuzz
DEP_PACKAGES=("$ZLIB_PACKAGE" "$PNG_PACKAGE" "$FREETYPE_PACKAGE" "$PCRE2_PACKAGE" "$HARFBUZZ_PACKAGE")
# The packages built here, each at the newest version the index lists.
BUILT_PACKAGES=("$QT_PACKAGE" "$USB_PACKAGE" "${DEP_PACKAGES[@]}")
CROSS=x86_64-w64-mingw32
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}

# @DEPS@ stands for the folder of those libraries (3rdparty/ of the prefix).
# PCRE2 is a static library: its header must not declare its functions as
# imported from a DLL.
QT_CONFIGURE=(-xplatform win32-g++ -device-option CROSS_COMPILE=${CROSS}-
    -opensource -confirm-license -release -shared -nomake examples -nomake tests
    -no-opengl -no-dbus -no-icu -no-pkg-config -system-zlib -system-libpng -qt-libjpeg
    -system-pcre -system-harfbuzz -system-freetype -no-sql-sqlite -no-feature-sql
    -no-feature-network -no-feature-concurrent -no-feature-xml -no-feature-tabletevent
    -I @DEPS@/include -I @DEPS@/include/libpng16 -L @DEPS@/lib -D PCRE2_STATIC)
# @WORK@ stands for the work folder. The assignments reach the libraries
# only, not the host tools (moc, rcc), whose linker has no such option.
REPRO_MAP='-ffile-prefix-map=@WORK@=/orv-deps'
REPRO_LDFLAGS='-Wl,--no-insert-timestamp'
QT_REPRO=("QMAKE_CFLAGS+=$REPRO_MAP" "QMAKE_CXXFLAGS+=$REPRO_MAP" "QMAKE_LFLAGS+=$REPRO_LDFLAGS")
USB_CFLAGS="-g -O2 $REPRO_MAP"
# The libraries under Qt: static, optimised, no debugging information (the
# package strips it anyway), and only what Qt uses: FreeType without the
# compressed and PNG-coloured fonts that would pull in more libraries,
# PCRE2 with 16-bit code units (QString's) and its JIT compiler, as Qt's own
# copy has it; HarfBuzz as the one source file that holds all of it.
# FreeType's gzip support takes the zlib built here, not the older copy of
# zlib in FreeType's source.
DEP_CFLAGS="-O2 $REPRO_MAP"
FREETYPE_CONFIGURE=(--with-zlib=yes --without-bzip2 --without-png --without-harfbuzz --without-brotli --without-librsvg)
PCRE2_CONFIGURE=(--disable-pcre2-8 --enable-pcre2-16 --enable-jit)
HARFBUZZ_CXXFLAGS="-std=c++11 -fno-exceptions -fno-rtti -fno-threadsafe-statics"

# The toolchain decides the bytes too, and provides the runtime libraries
# (libstdc++, libgcc, winpthreads) that the notices describe.
GCC_RUNTIME_PACKAGE=gcc-mingw-w64-x86-64-posix-runtime
WINPTHREADS_PACKAGE=mingw-w64-x86-64-dev
TOOLCHAIN_PACKAGES=(binutils-mingw-w64-x86-64 gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix
                    "$GCC_RUNTIME_PACKAGE" "$WINPTHREADS_PACKAGE")

CACHE_ROOT=${ORV_WIN64_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/orv-upgrade-tool}
here=$(cd "$(dirname "$0")" && pwd)
QT_NOTICES=$here/qt-notices.py
qt_selection=$(sha256sum < "$QT_NOTICES" | cut -c1-12)

die() { echo "build-deps: $*" >&2; exit 1; }

toolchain=$(dpkg-query -W -f '${Package}=${Version}\n' "${TOOLCHAIN_PACKAGES[@]}" 2>/dev/null) \
    || die "missing toolchain packages: ${TOOLCHAIN_PACKAGES[*]}"

# The cache key: what decides the result. The Debian versions of Qt and
# libusb come from the source packages, so that part of the key is known only
# after they are fetched; the configure line, the toolchain and this script's
# recipe version are known at once.
RECIPE=4
recipe_lines() {
    printf '%s\n' "recipe $RECIPE" "qt configure ${QT_CONFIGURE[*]}" "qt ${QT_REPRO[*]}" \
        "libusb CFLAGS $USB_CFLAGS" "LDFLAGS $REPRO_LDFLAGS" "libraries under Qt CFLAGS $DEP_CFLAGS" \
        "freetype configure ${FREETYPE_CONFIGURE[*]}" "pcre2 configure ${PCRE2_CONFIGURE[*]}" \
        "harfbuzz CXXFLAGS $HARFBUZZ_CXXFLAGS" "target $CROSS" "$toolchain"
}
recipe_hash=$(recipe_lines | sha256sum | cut -c1-12)

# The toolchain's own runtime comes built from Debian: the source packages
# of the binary packages it holds are the ones the source archive needs.
pkg_field() { dpkg-query -W -f "\${$2}" "$1"; }
gcc_source=$(pkg_field "$GCC_RUNTIME_PACKAGE" Built-Using | sed -n 's/^\(gcc-[0-9]*\) (= \([^)]*\)).*/\1=\2/p')
[ -n "$gcc_source" ] || die "cannot tell the GCC source package $GCC_RUNTIME_PACKAGE was built from"
winpthreads_source=$(pkg_field "$WINPTHREADS_PACKAGE" source:Package)=$(pkg_field "$WINPTHREADS_PACKAGE" source:Version)
GCC_PACKAGE=${gcc_source%%=*}
MINGW_PACKAGE=${winpthreads_source%%=*}
SOURCE_PACKAGES=("${BUILT_PACKAGES[@]}" "$GCC_PACKAGE" "$MINGW_PACKAGE")

# Upstream versions only: no epoch ("2:"), no Debian revision, no mark of
# Debian's repacking ("+dfsg"); a colon in a path breaks make.
upstream() { local v=${1#*:}; v=${v%%[.+~]dfsg*}; v=${v%%+*}; echo "${v%%-*}"; }

# The source package versions, "package=version" a line, in
# SOURCE_PACKAGES' order, decide the prefix's name with the recipe.
declare -A want
versions_text() { local p; for p in "${SOURCE_PACKAGES[@]}"; do echo "$p=${want[$p]}"; done; }
prefix_of() { # prefix_of WORD: the prefix (WORD "win64") or work folder (WORD "work") of $want
    echo "$CACHE_ROOT/$1-qt$(upstream "${want[$QT_PACKAGE]}")-usb$(upstream "${want[$USB_PACKAGE]}")-$recipe_hash-$(versions_text | sha256sum | cut -c1-12)"
}

# Complete prefixes of this recipe, the newest built first.
complete_prefixes() {
    local d
    for d in "$CACHE_ROOT"/win64-*-"$recipe_hash"-*; do
        [ -f "$d/.complete" ] && echo "$d"
    done | while read -r d; do echo "$(stat -c %Y "$d/.complete") $d"; done | sort -rn | cut -d' ' -f2-
}

# What a prefix took instead of the newest versions listed, said on every use.
say_older() {
    local f=$1/sources/older-than-listed.txt p used listed
    [ -s "$f" ] || return 0
    while read -r p used listed; do
        echo "build-deps: WARNING: $p $used is built in, not $listed, the newest version the index listed (it could not be fetched; ALLOW_OLD_SOURCES=1)" >&2
    done < "$f"
}
reuse() { say_older "$1"; echo "build-deps: reusing $1" >&2; echo "$1"; exit 0; }
# The prefix has the third-party notices of this selection.
has_qt_notices() { [ -d "$1/notices/qt-3rdparty/$qt_selection" ]; }

if [ "${1:-}" = --print ]; then
    complete_prefixes | head -n1 | grep . || die "no complete cache under $CACHE_ROOT (run make windows)"
    exit 0
fi

for tool in ${CROSS}-g++-posix ${CROSS}-gcc-posix ${CROSS}-windres dpkg-source dpkg-parsechangelog apt-get make perl python3 flock; do
    command -v "$tool" >/dev/null || die "missing tool: $tool"
done

# Qt's configure calls the unsuffixed compiler names: they must be the posix
# thread model (std::thread, std::mutex), which Debian's -posix packages give.
# (Read whole first: grep -q ends at its match, and the compiler's SIGPIPE
# would fail the pipe under pipefail.)
grep -q '^Thread model: posix' <<<"$(${CROSS}-g++ -v 2>&1)" \
    || die "${CROSS}-g++ is not the posix thread model: install g++-mingw-w64-x86-64-posix (update-alternatives --config ${CROSS}-g++)"

mkdir -p "$CACHE_ROOT"
export TZ=UTC LC_ALL=C
# GNU ld lays out a DLL's import tables in the order of the import
# libraries' paths: the Qt libraries' (in the cache) and the system's (under
# /usr). A cache whose path sorts after /usr gives other bytes than the
# default under ~/.cache (/root or /home) does.
CACHE_ROOT=$(cd "$CACHE_ROOT" && pwd)
if [[ ! "$CACHE_ROOT/" < "/usr/" ]]; then
    echo "build-deps: WARNING: the cache $CACHE_ROOT sorts after /usr/: its libraries, and the programs linked against them, will differ in their import tables from those of a cache under ~/.cache (/root, /home), and so from a release built there" >&2
fi

dsc_version() { sed -n 's/^Version: //p' "$1" | head -n1; }
# The files a .dsc lists, with their SHA-256: "checksum  name" lines.
dsc_files() { awk '/^Checksums-Sha256:/ {on = 1; next} /^[^ ]/ {on = 0} on && NF == 3 {print $1 "  " $3}' "$1"; }

ARCHIVE=${ORV_SOURCE_ARCHIVE:-}
if [ -n "$ARCHIVE" ]; then
    # ---- From a release's source archive, with no network: its debian/
    # folder holds one source package per folder, each checked against its
    # .dsc.
    [ -d "$ARCHIVE/debian" ] || die "ORV_SOURCE_ARCHIVE=$ARCHIVE is not an unpacked source archive (no debian/ folder in it)"
    SRC_DIR=$(cd "$ARCHIVE/debian" && pwd)
    for p in "${SOURCE_PACKAGES[@]}"; do
        dsc=$(ls "$SRC_DIR/$p"/*.dsc 2>/dev/null | head -n1)
        [ -n "$dsc" ] || die "the source archive $ARCHIVE has no source package $p"
        (cd "$SRC_DIR/$p" && sha256sum --quiet -c - <<<"$(dsc_files "$dsc")" >/dev/null 2>&1) \
            || die "the files of $dsc in the source archive are not the ones it lists"
        want[$p]=$(dsc_version "$dsc")
    done
    echo "build-deps: the source packages of the source archive $ARCHIVE, no network" >&2
    prefix=$(prefix_of win64)
    if [ -f "$prefix/.complete" ]; then
        # The very files it was built from, byte for byte.
        for p in "${SOURCE_PACKAGES[@]}"; do
            for f in "$SRC_DIR/$p"/*; do
                cmp -s "$f" "$prefix/sources/$p/$(basename "$f")" \
                    || die "$prefix was built from another $p/$(basename "$f") than the source archive's: remove it to have it built from the archive"
            done
        done
        has_qt_notices "$prefix" || die "$prefix lacks the notices of this tree's qt-notices.py: remove it to have it built from the archive"
        reuse "$prefix"
    fi
else
    # ---- Debian's source packages, through a private apt state: the
    # machine's own deb entries turned into deb-src ones; nothing of the
    # system changes.
    SRC_DIR=$CACHE_ROOT/sources
    APT_DIR=$SRC_DIR/apt
    mkdir -p "$APT_DIR/lists/partial" "$APT_DIR/cache/archives/partial"
    SOURCES=$APT_DIR/sources.list
    PARTS=$APT_DIR/sources.list.d
    APT_OPTS=(-o Dir::Etc::SourceList="$SOURCES" -o Dir::Etc::SourceParts="$PARTS"
              -o Dir::State::Lists="$APT_DIR/lists" -o Dir::Cache="$APT_DIR/cache")
    # The index is read on every run, the cache's builder or not: the apt
    # state has a lock of its own, held for seconds.
    exec 8>"$CACHE_ROOT/.apt-lock"
    flock 8
    rm -rf "$PARTS"; mkdir -p "$PARTS"
    : > "$SOURCES"
    shopt -s nullglob
    for f in /etc/apt/sources.list.d/*.sources; do
        # deb822 stanzas: the same entries with "Types: deb-src".
        sed -e '/^[[:space:]]*#/d' -e 's/^Types:.*$/Types: deb-src/' "$f" > "$PARTS/$(basename "$f")"
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] || continue
        sed -n 's/^[[:space:]]*deb[[:space:]]\+/deb-src /p' "$f" >> "$SOURCES"
    done
    shopt -u nullglob

    # The versions of source package $1 that the index lists, newest first.
    versions_of() {
        local v sorted=() i
        for v in $(apt-cache "${APT_OPTS[@]}" showsrc --only-source "$1" 2>/dev/null \
                       | awk -v p="$1" '/^Package: /{ok = ($2 == p)} ok && /^Version: /{print $2}' | sort -u); do
            i=${#sorted[@]}
            while [ "$i" -gt 0 ] && dpkg --compare-versions "$v" gt "${sorted[i-1]}"; do
                sorted[i]=${sorted[i-1]}; i=$((i - 1))
            done
            sorted[i]=$v
        done
        printf '%s\n' "${sorted[@]}"
    }

    if ! timeout 300 apt-get "${APT_OPTS[@]}" update > "$APT_DIR/update.log" 2>&1 \
       || ! grep -rqs . "$APT_DIR/lists/"*Sources* 2>/dev/null; then
        if prefix=$(complete_prefixes | head -n1 | grep .); then
            echo "build-deps: WARNING: cannot read Debian's source package index (no network to the package source? see $APT_DIR/update.log): $prefix is reused unchecked; it was built from:" >&2
            grep -E '^source ' "$prefix/sources/recipe.txt" | sed 's/^/build-deps:   /' >&2
            echo "build-deps: newer security versions may be listed by now: build again with a network to have them" >&2
            reuse "$prefix"
        fi
        die "could not read the Debian source package index (no network to the package source? see $APT_DIR/update.log)"
    fi
    declare -A listed
    for p in "${BUILT_PACKAGES[@]}"; do
        listed[$p]=$(versions_of "$p" | head -n1)
        [ -n "${listed[$p]}" ] || die "the index lists no Debian source package $p"
        want[$p]=${listed[$p]}
    done
    want[$GCC_PACKAGE]=${gcc_source#*=}
    want[$MINGW_PACKAGE]=${winpthreads_source#*=}
    flock -u 8
    prefix=$(prefix_of win64)
    if [ -f "$prefix/.complete" ] && has_qt_notices "$prefix"; then reuse "$prefix"; fi
fi

# One builder at a time in this cache root, for the prefixes, the work
# folders and the shared downloads alike. The lock goes with the process.
exec 9>"$CACHE_ROOT/.lock"
if ! flock -n 9; then
    echo "build-deps: waiting for the build of the cache that holds $CACHE_ROOT/.lock" >&2
    flock 9
fi

unpack() { # unpack PACKAGE DIR: the source package, Debian's patches applied
    rm -rf "$2"
    dpkg-source --no-check -x "$SRC_DIR/$1"/*.dsc "$2" > "$2.unpack.log" 2>&1 \
        || die "could not unpack $1 (see $2.unpack.log)"
}

# qt_notices PREFIX [QT_SOURCE_TREE]: notices/qt-3rdparty/$qt_selection of
# PREFIX, from the Qt source tree it was built from (unpacked anew from the
# source package the prefix keeps when not given). Written beside and
# renamed into place, so an interrupted run leaves none, never a part.
qt_notices() {
    local prefix=$1 tree=${2:-} dir=$1/notices/qt-3rdparty qt_source qt_files
    local tmp=$dir/.tmp-$qt_selection unpacked=$CACHE_ROOT/work-qt-notices
    qt_source=$(sed -n 's/^source: //p' "$prefix/notices/qt/about" 2>/dev/null) \
        && qt_files=$(sed -n 's/^files: //p' "$prefix/notices/qt/about") && [ -n "$qt_source" ] \
        || die "$prefix has no notices/qt/about: remove it to have it built again"
    mkdir -p "$dir"; rm -rf "$dir"/.tmp-* "$unpacked"
    if [ -z "$tree" ]; then
        echo "build-deps: the notices of Qt's third-party components into $dir/$qt_selection" >&2
        mkdir -p "$unpacked"
        tree=$unpacked/qtbase
        dpkg-source --no-check -x "$prefix/sources/$QT_PACKAGE"/*.dsc "$tree" > "$tree.unpack.log" 2>&1 \
            || die "could not unpack $prefix/sources/$QT_PACKAGE (see $tree.unpack.log)"
    fi
    python3 "$QT_NOTICES" --source "$tree" --prefix "$prefix" --package "$qt_source" \
        --qt-files "$qt_files" --out "$tmp" 2> "$tmp.log" \
        || { cat "$tmp.log" >&2; die "could not make the notices of Qt's third-party components"; }
    mv "$tmp" "$dir/$qt_selection"
    rm -rf "$dir"/.tmp-* "$unpacked"
}

# Built meanwhile by the run this one waited for, or lacking only the
# notices of this qt-notices.py?
if [ -f "$prefix/.complete" ]; then
    has_qt_notices "$prefix" || qt_notices "$prefix"
    reuse "$prefix"
fi

# fetch PACKAGE VERSION: its .dsc and files into $SRC_DIR/PACKAGE, unless
# that version is there already; fails, saying nothing, when it cannot.
fetch() {
    local dir=$SRC_DIR/$1 dsc
    dsc=$(ls "$dir"/*.dsc 2>/dev/null | head -n1)
    if [ -n "$dsc" ] && [ -f "$dir/.fetched" ] && [ "$(dsc_version "$dsc")" = "$2" ]; then return 0; fi
    rm -rf "$dir"; mkdir -p "$dir"
    (cd "$dir" && apt-get "${APT_OPTS[@]}" source --download-only "$1=$2") >> "$dir.log" 2>&1 || return 1
    touch "$dir/.fetched"
}

older=()
if [ -z "$ARCHIVE" ]; then
    mkdir -p "$SRC_DIR"
    flock 8
    for p in "${SOURCE_PACKAGES[@]}"; do
        rm -f "$SRC_DIR/$p.log"
        fetch "$p" "${want[$p]}" && continue
        [ -n "${listed[$p]:-}" ] || die "could not get Debian source package $p=${want[$p]} (see $SRC_DIR/$p.log)"
        # The index lists a version whose files the mirror lacks (a security
        # update not mirrored yet): a loud no, unless told otherwise.
        if [ "${ALLOW_OLD_SOURCES:-}" != 1 ]; then
            die "Debian source package $p ${listed[$p]}, the newest version the index lists (a security update), cannot be fetched (see $SRC_DIR/$p.log). The build takes the newest version of every library it compiles in; to build with the newest version that can be fetched instead, run again with ALLOW_OLD_SOURCES=1 (the notices and the source archive then say so)."
        fi
        taken=
        for v in $(versions_of "$p" | tail -n +2); do
            if fetch "$p" "$v"; then taken=$v; break; fi
        done
        [ -n "$taken" ] || die "could not get any version of Debian source package $p (see $SRC_DIR/$p.log)"
        echo "build-deps: WARNING: $p ${listed[$p]}, the newest version the index lists, cannot be fetched; building $taken instead (ALLOW_OLD_SOURCES=1)" >&2
        want[$p]=$taken
        older+=("$p $taken ${listed[$p]}")
    done
    flock -u 8
    if [ ${#older[@]} -gt 0 ]; then
        prefix=$(prefix_of win64)
        if [ -f "$prefix/.complete" ]; then
            has_qt_notices "$prefix" || qt_notices "$prefix"
            reuse "$prefix"
        fi
    fi
fi

version_of() { echo "${want[$1]}"; }
QT_VERSION=$(version_of "$QT_PACKAGE")
USB_VERSION=$(version_of "$USB_PACKAGE")
prefix=$(prefix_of win64)
work=$(prefix_of work)

echo "build-deps: building Qt $QT_VERSION (with $(for p in "${DEP_PACKAGES[@]}"; do printf '%s ' "$p=$(version_of "$p")"; done)) and libusb $USB_VERSION for $CROSS into $prefix (log in $work)" >&2
rm -rf "$prefix" "$work"
mkdir -p "$prefix" "$work"
start=$(date +%s)

# Whatever a build stamps with the time (rcc's file times, __DATE__) gets the
# date of the source package's last changelog entry.
changelog_date() { dpkg-parsechangelog -l "$1/debian/changelog" -S Timestamp; }

# ---- libusb
unpack "$USB_PACKAGE" "$work/libusb"
(
    cd "$work/libusb"
    export SOURCE_DATE_EPOCH; SOURCE_DATE_EPOCH=$(changelog_date .)
    ./configure --host=$CROSS --prefix="$prefix" --disable-static \
        CC=${CROSS}-gcc-posix CFLAGS="${USB_CFLAGS//@WORK@/$work}" LDFLAGS="$REPRO_LDFLAGS" > "$work/libusb.log" 2>&1
    make -j"$JOBS" >> "$work/libusb.log" 2>&1
    make install >> "$work/libusb.log" 2>&1
) || die "libusb build failed (see $work/libusb.log)"
usb_files=$(cd "$prefix/bin" && ls -- *.dll)

# ---- Notices: notices/<component>/about (lines "key: value") and the
# licence texts beside it.
notice() { # notice ID NAME VERSION LICENCE SOURCE(pkg=version) FILES [binary package]
    local dir=$prefix/notices/$1
    mkdir -p "$dir"
    # kind: static for a library compiled into the Qt DLLs (files: those).
    {
        echo "name: $2"
        echo "version: $3"
        echo "licence: $4"
        echo "source: $5"
        echo "files: $(printf '%s' "$6" | tr -s ' \n' '  ' | sed 's/^ //; s/ $//')"
        if [ -n "${7:-}" ]; then
            echo "binary: $7=$(pkg_field "$7" Version)"
            echo "binary source: $(pkg_field "$7" source:Package)=$(pkg_field "$7" source:Version)"
        fi
    } > "$dir/about"
}
texts() { # texts ID FILE...: licence texts into notices/ID
    local id=$1; shift
    cp "$@" "$prefix/notices/$id/"
}

notice libusb libusb "$(upstream "$USB_VERSION")" \
    "GNU Lesser General Public License version 2.1 or later (LGPL-2.1-or-later)" \
    "$USB_PACKAGE=$USB_VERSION" "$usb_files"
# libusb's COPYING is the bare LGPL; its holders are in AUTHORS.
texts libusb "$work/libusb/COPYING" "$work/libusb/AUTHORS"

# GCC's sources sit in Debian's orig tarball as a tarball of their own.
gcc_dir=$SRC_DIR/$GCC_PACKAGE
gcc_orig=$(ls "$gcc_dir"/*.orig.tar.*)
gcc_list=$(tar tf "$gcc_orig")
gcc_inner=$(grep -m1 '/gcc-[0-9.]*\(-dfsg\)\?\.tar\.xz$' <<<"$gcc_list") || die "no GCC source tarball in $gcc_orig"
gcc_top=$(basename "$gcc_inner" .tar.xz); gcc_top=${gcc_top%-dfsg}
mkdir -p "$work/gcc"
tar xOf "$gcc_orig" "$gcc_inner" | tar xJf - -C "$work/gcc" "$gcc_top/COPYING3" "$gcc_top/COPYING.RUNTIME" \
    || die "no COPYING3 and COPYING.RUNTIME in $gcc_inner"
# The package holds more runtime libraries, some under other licences
# (libquadmath): these two are the ones described here.
gcc_runtime_files=$(dpkg -L "$GCC_RUNTIME_PACKAGE" | sed -n 's|.*/\(libstdc++-[0-9]*\.dll\)$|\1|p; s|.*/\(libgcc_s_[a-z0-9_-]*\.dll\)$|\1|p' | LC_ALL=C sort -u)
notice gcc-runtime "GCC runtime libraries (libstdc++, libgcc)" "${gcc_top#gcc-}" \
    "GNU General Public License version 3 or later with the GCC Runtime Library Exception version 3.1 (GPL-3.0-or-later WITH GCC-exception-3.1)" \
    "$gcc_source" "$gcc_runtime_files" "$GCC_RUNTIME_PACKAGE"
texts gcc-runtime "$work/gcc/$gcc_top/COPYING3" "$work/gcc/$gcc_top/COPYING.RUNTIME"

unpack "$MINGW_PACKAGE" "$work/mingw-w64"
winpthreads_files=$(dpkg -L "$WINPTHREADS_PACKAGE" | sed -n 's|.*/\([^/]*\.dll\)$|\1|p' | LC_ALL=C sort -u)
notice winpthreads "winpthreads (MinGW-w64)" "$(upstream "${winpthreads_source#*=}")" \
    "MIT licence, with parts under a BSD-3-Clause licence (both in its COPYING)" \
    "$winpthreads_source" "$winpthreads_files" "$WINPTHREADS_PACKAGE"
texts winpthreads "$work/mingw-w64/mingw-w64-libraries/winpthreads/COPYING"
# The MinGW-w64 runtime (start-up code, helpers the compiler calls) is linked
# into every program and DLL built with MinGW-w64, Debian's runtime DLLs and
# Qt's included: "files: *" stands for all of them.
notice mingw-w64-runtime "MinGW-w64 runtime (linked into every program and DLL)" "$(upstream "${winpthreads_source#*=}")" \
    "Zope Public License 2.1 (ZPL-2.1), with parts in the public domain (both in its COPYING.MinGW-w64-runtime.txt)" \
    "$winpthreads_source" "*" "$WINPTHREADS_PACKAGE"
echo "kind: linked" >> "$prefix/notices/mingw-w64-runtime/about"
texts mingw-w64-runtime "$work/mingw-w64/COPYING.MinGW-w64-runtime/COPYING.MinGW-w64-runtime.txt"

# ---- The libraries under Qt: static, into $deps (3rdparty/ of the prefix).
deps=$prefix/3rdparty
mkdir -p "$deps/include" "$deps/lib"
dep_cflags=${DEP_CFLAGS//@WORK@/$work}
build_zlib() {
    CHOST=$CROSS CC=${CROSS}-gcc-posix CFLAGS="$dep_cflags" ./configure --static --prefix="$deps"
    make -j"$JOBS" libz.a
    make install
}
build_libpng() {
    ./configure --host=$CROSS --prefix="$deps" --disable-shared --disable-tools \
        CC=${CROSS}-gcc-posix CFLAGS="$dep_cflags" CPPFLAGS="-I$deps/include" LDFLAGS="-L$deps/lib"
    make -j"$JOBS" libpng16.la
    make install-libLTLIBRARIES install-pkgincludeHEADERS install-nodist_pkgincludeHEADERS
}
build_freetype() {
    # The zlib built before, never one of the build machine's.
    PKG_CONFIG_LIBDIR=$deps/lib/pkgconfig PKG_CONFIG_PATH= \
    ./configure --host=$CROSS --prefix="$deps" --disable-shared "${FREETYPE_CONFIGURE[@]}" \
        CC=${CROSS}-gcc-posix CFLAGS="$dep_cflags" ZLIB_CFLAGS="-I$deps/include" ZLIB_LIBS="-L$deps/lib -lz"
    make -j"$JOBS"
    make install
}
build_pcre2() {
    ./configure --host=$CROSS --prefix="$deps" --disable-shared "${PCRE2_CONFIGURE[@]}" \
        CC=${CROSS}-gcc-posix CFLAGS="$dep_cflags"
    make -j"$JOBS" libpcre2-16.la
    make install-libLTLIBRARIES install-includeHEADERS install-nodist_includeHEADERS
}
build_harfbuzz() {
    # src/harfbuzz.cc includes every source file of the library; the parts
    # that need other libraries (FreeType, GLib, ICU, Uniscribe) stay out
    # unless asked for.
    ${CROSS}-g++-posix $dep_cflags $HARFBUZZ_CXXFLAGS -c src/harfbuzz.cc -o harfbuzz.o
    ${CROSS}-ar rcsD "$deps/lib/libharfbuzz.a" harfbuzz.o
    mkdir -p "$deps/include/harfbuzz"
    cp src/hb.h src/hb-*.h "$deps/include/harfbuzz/"
}
dep_build() { # dep_build NAME PACKAGE: unpacked into $work/NAME, built there by build_NAME
    unpack "$2" "$work/$1"
    (
        cd "$work/$1"
        export SOURCE_DATE_EPOCH; SOURCE_DATE_EPOCH=$(changelog_date .)
        "build_$1"
    ) > "$work/$1.log" 2>&1 || die "$1 build failed (see $work/$1.log)"
}
dep_start=$(date +%s)
dep_build zlib "$ZLIB_PACKAGE"
dep_build libpng "$PNG_PACKAGE"
dep_build freetype "$FREETYPE_PACKAGE"
dep_build pcre2 "$PCRE2_PACKAGE"
dep_build harfbuzz "$HARFBUZZ_PACKAGE"
dep_seconds=$(( $(date +%s) - dep_start ))

# ---- Qt
unpack "$QT_PACKAGE" "$work/qtbase"
mkdir -p "$work/qt-build"
qt_configure=("${QT_CONFIGURE[@]//@DEPS@/$deps}")
(
    cd "$work/qt-build"
    export SOURCE_DATE_EPOCH; SOURCE_DATE_EPOCH=$(changelog_date "$work/qtbase")
    "$work/qtbase/configure" -prefix "$prefix" "${qt_configure[@]}" "${QT_REPRO[@]//@WORK@/$work}" > "$work/qt.log" 2>&1
    make -j"$JOBS" >> "$work/qt.log" 2>&1
    make install >> "$work/qt.log" 2>&1
) || die "Qt build failed (see $work/qt.log)"
qt_files=$(cd "$prefix" && find bin plugins -name '*.dll' -printf '%f\n' | grep -vxF "$usb_files" | LC_ALL=C sort)

notice qt Qt "$(upstream "$QT_VERSION")" \
    "GNU Lesser General Public License version 3 (LGPL-3.0-only), which builds on the GNU General Public License version 3" \
    "$QT_PACKAGE=$QT_VERSION" "$qt_files"
texts qt "$work/qtbase/LICENSE.LGPLv3" "$work/qtbase/LICENSE.GPL3"
qt_notices "$prefix" "$work/qtbase"

# The notices of the libraries under Qt name the Qt DLLs that hold them, as
# their bytes tell; each one must be in some DLL, in the version built (where
# its code states one), and never a copy of another version.
scan=$(cd "$prefix" && python3 "$here/embedded-copies.py" scan bin/*.dll plugins/*/*.dll) \
    || die "could not read the Qt DLLs for the libraries they hold"
echo "$scan" > "$work/embedded.txt"
dep_notice() { # dep_notice ID PACKAGE NAME LICENCE TEXT...: the notice of the library built from PACKAGE
    local id=$1 package=$2 name=$3 licence=$4 version in found; shift 4
    version=$(upstream "$(version_of "$package")")
    in=$(awk -v c="$id" '$1 == c {print $3}' <<<"$scan" | LC_ALL=C sort | tr '\n' ' ')
    [ -n "$in" ] || die "no Qt DLL holds the $id built from $package: Qt was not built against it (see $work/qt.log)"
    found=$(awk -v c="$id" '$1 == c && $2 != "-" {print $2}' <<<"$scan" | sort -u | tr '\n' ' ')
    case "$found" in "" | "$version ") ;; *) die "the Qt DLLs hold $id $found, not the $version built (see $work/embedded.txt)" ;; esac
    notice "$id" "$name" "$version" "$licence" "$package=$(version_of "$package")" "$in"
    echo "kind: static" >> "$prefix/notices/$id/about"
    texts "$id" "$@"
}
dep_notice zlib "$ZLIB_PACKAGE" zlib "zlib licence (Zlib)" "$work/zlib/LICENSE"
dep_notice libpng "$PNG_PACKAGE" libpng "PNG Reference Library License version 2 (libpng-2.0)" "$work/libpng/LICENSE"
dep_notice freetype "$FREETYPE_PACKAGE" FreeType \
    "FreeType Licence (FTL), one of FreeType's two licences (FTL or GPL-2.0-or-later), the one this package takes" \
    "$work/freetype/LICENSE.TXT" "$work/freetype/docs/FTL.TXT"
# What the FTL asks the documentation to say, with the year of the FreeType built.
ft_year=$(grep -m1 -oE 'Copyright \(C\) [0-9]{4}-[0-9]{4}' "$work/freetype/include/freetype/freetype.h" | grep -oE '[0-9]{4}$') \
    || die "no copyright year in FreeType's freetype.h"
echo "credit: Portions of this software are copyright (c) $ft_year The FreeType Project (www.freetype.org). All rights reserved." \
    >> "$prefix/notices/freetype/about"
dep_notice pcre2 "$PCRE2_PACKAGE" PCRE2 \
    "BSD 3-Clause licence with the PCRE2 exception for binary-like products (BSD-3-Clause WITH PCRE2-exception)" \
    "$work/pcre2/LICENCE"
dep_notice harfbuzz "$HARFBUZZ_PACKAGE" HarfBuzz "MIT licence (Old MIT, MIT-Modern-Variant)" "$work/harfbuzz/COPYING"

# The source packages of everything compiled into the package's files, for
# the source archive, and what they were built with.
for p in "${SOURCE_PACKAGES[@]}"; do
    mkdir -p "$prefix/sources/$p"
    dsc=$(ls "$SRC_DIR/$p"/*.dsc)
    cp "$dsc" "$prefix/sources/$p/"
    for f in $(dsc_files "$dsc" | awk '{print $2}'); do
        cp "$SRC_DIR/$p/$f" "$prefix/sources/$p/"
    done
done
{
    echo "tools/win64/build-deps.sh, recipe $recipe_hash:"
    recipe_lines
    for p in "${SOURCE_PACKAGES[@]}"; do echo "source $p=$(version_of "$p")"; done
} > "$prefix/sources/recipe.txt"
# What was taken instead of the newest versions listed ("package taken
# listed" lines); from the archive, as the archive says.
if [ ${#older[@]} -gt 0 ]; then
    printf '%s\n' "${older[@]}" > "$prefix/sources/older-than-listed.txt"
elif [ -n "$ARCHIVE" ] && [ -f "$ARCHIVE/older-than-listed.txt" ]; then
    cp "$ARCHIVE/older-than-listed.txt" "$prefix/sources/"
fi

end=$(date +%s)
{
    echo "qt=$QT_VERSION"
    echo "libusb=$USB_VERSION"
    for p in "${DEP_PACKAGES[@]}" "$GCC_PACKAGE" "$MINGW_PACKAGE"; do echo "$p=$(version_of "$p")"; done
    echo "libraries-under-qt-seconds=$dep_seconds"
    echo "recipe=$recipe_hash"
    echo "jobs=$JOBS"
    echo "seconds=$((end - start))"
    echo "built=$(date -u +%FT%TZ)"
} > "$prefix/.complete"
rm -rf "$work"
echo "build-deps: done in $((end - start)) s" >&2
echo "$prefix"
