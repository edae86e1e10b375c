#!/usr/bin/env bash
# Builds Qt 5 (Core, Gui, Widgets, Test; windows, offscreen and minimal
# platform plugins) and libusb-1.0 for 64-bit Windows with MinGW-w64, from
# Debian's source packages, into a cache folder outside the clone. Built once
# per machine; later runs reuse it. Prints the prefix on its last line.
#
#   tools/win64/build-deps.sh            build (or reuse) the cache
#   tools/win64/build-deps.sh --print    print the prefix it would use
#
# ORV_WIN64_CACHE overrides the cache root (default ~/.cache/orv-upgrade-tool).
# A prefix is used only once its build finished: the stamp file .complete is
# written last, so a prefix without it (an interrupted build) is removed and
# built again, never used.
set -euo pipefail

QT_PACKAGE=qtbase-opensource-src
USB_PACKAGE=libusb-1.0
CROSS=x86_64-w64-mingw32
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}

QT_CONFIGURE=(-xplatform win32-g++ -device-option CROSS_COMPILE=${CROSS}-
    -opensource -confirm-license -release -shared -nomake examples -nomake tests
    -no-opengl -no-dbus -no-icu -qt-zlib -qt-libpng -qt-libjpeg -qt-pcre
    -qt-harfbuzz -qt-freetype -no-sql-sqlite -no-feature-sql -no-feature-network
    -no-feature-concurrent -no-feature-xml -no-feature-tabletevent)

CACHE_ROOT=${ORV_WIN64_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/orv-upgrade-tool}

die() { echo "build-deps: $*" >&2; exit 1; }

# The cache key: what decides the result. The Debian versions come from the
# source packages, so the key is known only after they are fetched; the
# configure line and this script's recipe version are known at once.
RECIPE=1
recipe_hash=$(printf '%s\n' "$RECIPE" "${QT_CONFIGURE[*]}" "$CROSS" | sha256sum | cut -c1-12)

# Already built for this recipe? Any complete prefix of this recipe will do.
find_complete() {
    local d
    for d in "$CACHE_ROOT"/win64-*-"$recipe_hash"; do
        [ -f "$d/.complete" ] && { echo "$d"; return 0; }
    done
    return 1
}

if [ "${1:-}" = --print ]; then
    find_complete || die "no complete cache under $CACHE_ROOT (run make windows)"
    exit 0
fi

if prefix=$(find_complete); then
    echo "build-deps: reusing $prefix" >&2
    echo "$prefix"
    exit 0
fi

for tool in ${CROSS}-g++-posix ${CROSS}-gcc-posix ${CROSS}-windres dpkg-source apt-get make perl python3; do
    command -v "$tool" >/dev/null || die "missing tool: $tool"
done

# Qt's configure calls the unsuffixed compiler names: they must be the posix
# thread model (std::thread, std::mutex), which Debian's -posix packages give.
${CROSS}-g++ -v 2>&1 | grep -q '^Thread model: posix' \
    || die "${CROSS}-g++ is not the posix thread model: install g++-mingw-w64-x86-64-posix (update-alternatives --config ${CROSS}-g++)"

mkdir -p "$CACHE_ROOT"
SRC_DIR=$CACHE_ROOT/sources
mkdir -p "$SRC_DIR"

# ---- Debian source packages, through a private apt state: the machine's own
# deb entries turned into deb-src ones; nothing of the system changes.
APT_DIR=$SRC_DIR/apt
mkdir -p "$APT_DIR/lists/partial" "$APT_DIR/cache/archives/partial"
SOURCES=$APT_DIR/sources.list
PARTS=$APT_DIR/sources.list.d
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
APT_OPTS=(-o Dir::Etc::SourceList="$SOURCES" -o Dir::Etc::SourceParts="$PARTS"
          -o Dir::State::Lists="$APT_DIR/lists" -o Dir::Cache="$APT_DIR/cache")

fetch() { # fetch PACKAGE: its .dsc and tarballs into $SRC_DIR/PACKAGE
    local pkg=$1 dir=$SRC_DIR/$1
    if ls "$dir"/*.dsc >/dev/null 2>&1 && [ -f "$dir/.fetched" ]; then return 0; fi
    rm -rf "$dir"; mkdir -p "$dir"
    if ! (cd "$dir" && apt-get "${APT_OPTS[@]}" source --download-only "$pkg") > "$dir.log" 2>&1; then
        die "could not get Debian source package $pkg (no network to the package source, or no such package; see $dir.log)"
    fi
    touch "$dir/.fetched"
}

if ! apt-get "${APT_OPTS[@]}" update > "$APT_DIR/update.log" 2>&1 \
   || ! grep -rqs . "$APT_DIR/lists/"*Sources* 2>/dev/null; then
    die "could not read the Debian source package index (no network to the package source? see $APT_DIR/update.log)"
fi
fetch "$QT_PACKAGE"
fetch "$USB_PACKAGE"

version_of() { sed -n 's/^Version: //p' "$SRC_DIR/$1"/*.dsc | head -n1; }
QT_VERSION=$(version_of "$QT_PACKAGE")
USB_VERSION=$(version_of "$USB_PACKAGE")
[ -n "$QT_VERSION" ] && [ -n "$USB_VERSION" ] || die "could not read the source package versions"
# Upstream versions only: no epoch ("2:"), no Debian revision; a colon in a
# path breaks make.
upstream() { local v=${1#*:}; v=${v%%+*}; echo "${v%%-*}"; }
key="qt$(upstream "$QT_VERSION")-usb$(upstream "$USB_VERSION")"
prefix=$CACHE_ROOT/win64-$key-$recipe_hash
work=$CACHE_ROOT/work-$key-$recipe_hash

echo "build-deps: building Qt $QT_VERSION and libusb $USB_VERSION for $CROSS into $prefix (log in $work)" >&2
rm -rf "$prefix" "$work"
mkdir -p "$prefix" "$work"
start=$(date +%s)

unpack() { # unpack PACKAGE DIR
    rm -rf "$2"
    dpkg-source --no-check -x "$SRC_DIR/$1"/*.dsc "$2" > "$2.unpack.log" 2>&1 \
        || die "could not unpack $1 (see $2.unpack.log)"
}

# ---- libusb
unpack "$USB_PACKAGE" "$work/libusb"
(
    cd "$work/libusb"
    ./configure --host=$CROSS --prefix="$prefix" --disable-static \
        CC=${CROSS}-gcc-posix > "$work/libusb.log" 2>&1
    make -j"$JOBS" >> "$work/libusb.log" 2>&1
    make install >> "$work/libusb.log" 2>&1
) || die "libusb build failed (see $work/libusb.log)"

# ---- Qt
unpack "$QT_PACKAGE" "$work/qtbase"
mkdir -p "$work/qt-build"
(
    cd "$work/qt-build"
    "$work/qtbase/configure" -prefix "$prefix" "${QT_CONFIGURE[@]}" > "$work/qt.log" 2>&1
    make -j"$JOBS" >> "$work/qt.log" 2>&1
    make install >> "$work/qt.log" 2>&1
) || die "Qt build failed (see $work/qt.log)"

end=$(date +%s)
{
    echo "qt=$QT_VERSION"
    echo "libusb=$USB_VERSION"
    echo "recipe=$recipe_hash"
    echo "jobs=$JOBS"
    echo "seconds=$((end - start))"
    echo "built=$(date -u +%FT%TZ)"
} > "$prefix/.complete"
rm -rf "$work"
echo "build-deps: done in $((end - start)) s" >&2
echo "$prefix"
