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

prefix=$(JOBS=$jobs "$here/build-deps.sh" | tail -n 1)
[ -f "$prefix/.complete" ] || { echo "windows: no complete Qt and libusb for Windows" >&2; exit 1; }

cmake -S "$src" -B "$build" \
    -DCMAKE_TOOLCHAIN_FILE="$here/toolchain.cmake" -DORV_WIN64_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_WERROR=ON -DBUILD_TESTING=ON
cmake --build "$build" -j "$jobs"
cmake --build "$build" --target demo_layout
"$here/package.sh" "$build"
echo "windows: done in $(( $(date +%s) - start )) s"
