#!/usr/bin/env bash
# make windows: Qt and libusb for Windows from the cache (built there first
# if need be), the project cross-built with its tests, the demo laid out
# (ufw_pack.exe under Wine) and the package zipped.
#   tools/win64/build.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: build.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
start=$(date +%s)

# A release's source archive, to build from with no network.
if [ -n "${ORV_SOURCE_ARCHIVE:-}" ]; then
    ORV_SOURCE_ARCHIVE=$(cd "$ORV_SOURCE_ARCHIVE" && pwd) || { echo "windows: no folder ORV_SOURCE_ARCHIVE=$ORV_SOURCE_ARCHIVE" >&2; exit 1; }
    export ORV_SOURCE_ARCHIVE
fi
prefix=$(JOBS=$jobs "$here/build-deps.sh" | tail -n 1)
[ -f "$prefix/.complete" ] || { echo "windows: no complete Qt and libusb for Windows" >&2; exit 1; }

# The build machine's own programs the Windows tests run beside Wine (the
# emulated HID device and its runner), built natively into native/ of the
# build folder; without umockdev the test that needs them is left out.
runner_arg=()
if pkg-config --exists umockdev-1.0 2>/dev/null; then
    cmake -S "$here/native" -B "$build/native" -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build "$build/native" -j "$jobs"
    runner_arg=(-DORV_WINE_HID_RUNNER="$(cd "$build/native/bin" && pwd)/orv_wine_hid")
else
    echo "windows: umockdev-1.0 not found (Debian package libumockdev-dev): the HID test under Wine is left out" >&2
fi

# A build folder configured against another prefix (an older recipe's)
# keeps the paths it found there in its cache: configure it afresh.
if [ -f "$build/CMakeCache.txt" ] \
    && ! grep -qxF "ORV_WIN64_PREFIX:PATH=$prefix" "$build/CMakeCache.txt" \
    && ! grep -qxF "ORV_WIN64_PREFIX:UNINITIALIZED=$prefix" "$build/CMakeCache.txt"; then
    echo "windows: $build was configured against another Qt and libusb: configuring it anew"
    rm -f "$build/CMakeCache.txt"
fi
cmake -S "$src" -B "$build" \
    -DCMAKE_TOOLCHAIN_FILE="$here/toolchain.cmake" -DORV_WIN64_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_WERROR=ON -DBUILD_TESTING=ON "${runner_arg[@]}"
cmake --build "$build" -j "$jobs"
cmake --build "$build" --target demo_layout
"$here/package.sh" "$build"
echo "windows: done in $(( $(date +%s) - start )) s"
