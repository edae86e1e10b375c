#!/usr/bin/env bash
# build-deps.sh's choice of Debian source versions, against a package index
# of the test's own (fake-apt/): the newest listed version of each library,
# or a loud failure where it cannot be fetched, unless ALLOW_OLD_SOURCES=1,
# which builds the newest that can be and says so on every use; a cache
# built from older versions than the index now lists is not reused; without
# the index a complete cache is reused with a warning. Nothing is built: a
# "complete" prefix is made by hand where the script would build one.
#   build_deps_sources.sh BUILD_DEPS_SH WORK_DIR
set -uo pipefail
deps=${1:?usage: build_deps_sources.sh BUILD_DEPS_SH WORK_DIR}
work=${2:?}
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"; mkdir -p "$work"
export ORV_WIN64_CACHE=$work/cache PATH=$here/fake-apt:$PATH
export FAKE_APT_INDEX=$work/index FAKE_APT_MISSING=$work/missing
unset ALLOW_OLD_SOURCES ORV_SOURCE_ARCHIVE FAKE_APT_OFFLINE
failures=0
fail() { echo "FAIL: $*"; [ -f "$work/err" ] && sed 's/^/    /' "$work/err"; failures=$((failures + 1)); }
selection=$(sha256sum <"$(dirname "$deps")/qt-notices.py" | cut -c1-12)

cat >"$FAKE_APT_INDEX" <<'LIST'
qtbase-opensource-src 5.15.8+dfsg-11+deb12u3
libusb-1.0 2:1.0.26-1
zlib 1:1.2.13.dfsg-1
zlib 1:1.2.13.dfsg-1+deb12u1
libpng1.6 1.6.39-2+deb12u6
freetype 2.12.1+dfsg-5+deb12u4
pcre2 10.42-1+deb12u2
harfbuzz 6.0.0+dfsg-3
LIST
echo "zlib 1:1.2.13.dfsg-1+deb12u1" >"$FAKE_APT_MISSING"

run() { "$deps" >"$work/out" 2>"$work/err"; }
# The prefix the run set out to build (it fails at once: the fake source
# packages cannot be unpacked), made complete as a finished build leaves it.
complete_the_built() {
    local p
    p=$(sed -n 's/^build-deps: building .* into \(.*\) (log in .*/\1/p' "$work/err")
    [ -n "$p" ] || { fail "no build started"; return 1; }
    mkdir -p "$p/notices/qt-3rdparty/$selection" "$p/sources"
    echo "source zlib=$1" >"$p/sources/recipe.txt"
    [ -z "${2:-}" ] || echo "$2" >"$p/sources/older-than-listed.txt"
    touch "$p/.complete"
    echo "$p"
}

# The newest zlib, a security update, is listed but cannot be fetched.
run && fail "the build went on without the newest zlib"
grep -qF "Debian source package zlib 1:1.2.13.dfsg-1+deb12u1, the newest version the index lists (a security update), cannot be fetched" "$work/err" \
    && grep -qF "ALLOW_OLD_SOURCES=1" "$work/err" || fail "the failure does not name zlib's newest version and ALLOW_OLD_SOURCES=1"

# Allowed: the older one, said so; and said again when the cache is reused.
ALLOW_OLD_SOURCES=1 run
grep -qF "WARNING: zlib 1:1.2.13.dfsg-1+deb12u1, the newest version the index lists, cannot be fetched; building 1:1.2.13.dfsg-1 instead" "$work/err" \
    || fail "ALLOW_OLD_SOURCES=1 did not say which zlib it builds"
old=$(complete_the_built 1:1.2.13.dfsg-1 "zlib 1:1.2.13.dfsg-1 1:1.2.13.dfsg-1+deb12u1") || old=
ALLOW_OLD_SOURCES=1 run || fail "the cache built from the older zlib was not reused with ALLOW_OLD_SOURCES=1"
[ "$(tail -n1 "$work/out")" = "$old" ] || fail "another prefix than $old was used"
grep -qF "WARNING: zlib 1:1.2.13.dfsg-1 is built in, not 1:1.2.13.dfsg-1+deb12u1" "$work/err" || fail "the reuse does not say that zlib is older than listed"

# The newest can be fetched now: the older cache is not reused, a new one is built.
: >"$FAKE_APT_MISSING"
run
grep -q "^build-deps: building " "$work/err" || fail "the cache of an older zlib than the index lists was not built anew"
grep -qF "into $old " "$work/err" && fail "the new build went into the older cache's prefix"
new=$(complete_the_built 1:1.2.13.dfsg-1+deb12u1) || new=
run || fail "the cache of the newest versions was not reused"
# (A warning of the test's cache folder itself, which may sort after /usr/, aside.)
[ "$(tail -n1 "$work/out")" = "$new" ] && ! grep WARNING "$work/err" | grep -qv "sorts after /usr/" \
    || fail "the cache of the newest versions was not reused quietly"

# No index: a complete cache is reused, with a warning.
FAKE_APT_OFFLINE=1 run || fail "without the index the complete cache was not reused"
grep -qF "WARNING: cannot read Debian's source package index" "$work/err" || fail "the reuse without the index gave no warning"

[ "$failures" = 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "build_deps_sources: all checks passed"
