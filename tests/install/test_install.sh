#!/usr/bin/env bash
# `cmake --install` into a fresh prefix as an unprivileged user, then the
# installed tool started the way a user starts it: through its launcher, from
# a folder that is not its own, with a new HOME.
#   - the install needs no root and writes nothing outside the prefix;
#   - the first start makes the working folder under XDG_DATA_HOME with the
#     library and the demo files, and the tool paints its main window there;
#   - a later start from the desktop entry leaves the user's files alone and
#     keeps the tool's lines in a log when it cannot start.
# Usage: test_install.sh <build folder>   (as root, the user's steps run as nobody)
set -uo pipefail

build=$(cd "$1" && pwd) || exit 1
lib_name=orv_firmware_upgrade_x64.dll
errors=0
fail() { echo "FAIL: $*" >&2; errors=$((errors + 1)); }
die() { echo "FAIL: $*" >&2; exit 1; }
show() { echo "--- $1:" >&2; sed -n '1,40p' "$1" >&2; }

tmp=$(mktemp -d) || die "no temporary folder"
pid=
manifest=$build/install_manifest.txt
cleanup() {
    [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
    [ "$(id -u)" = 0 ] && [ -e "$manifest" ] && chown 0:0 "$manifest"
    rm -rf "$tmp"
}
trap cleanup EXIT

prefix=$tmp/prefix
home=$tmp/home
# The user's data folder is the prefix's share/, as for an install into
# ~/.local: the working folder must not be taken for the installed data.
data=$prefix/share
work=$data/orv-upgrade-tool/work
mkdir -p "$home" "$tmp/elsewhere"

user=(env HOME="$home" XDG_DATA_HOME="$data")
if [ "$(id -u)" = 0 ]; then
    command -v setpriv >/dev/null || die "running as root without setpriv: cannot install as an unprivileged user"
    user=(setpriv --reuid=nobody --regid=nogroup --clear-groups "${user[@]}")
    chown -R nobody:nogroup "$tmp"
    # cmake --install writes its list of installed files into the build
    # folder; in a user's own build folder it may.
    touch "$manifest" && chown nobody:nogroup "$manifest"
fi

# --- Install.
if ! (cd "$tmp/elsewhere" && "${user[@]}" cmake --install "$build" --prefix "$prefix") >"$tmp/install.log" 2>&1; then
    show "$tmp/install.log"
    die "cmake --install into $prefix as an unprivileged user failed"
fi
outside=$(grep -v "^$prefix/" "$manifest")
[ -z "$outside" ] || fail "installed outside the prefix $prefix: $outside"
for f in bin/orv-upgrade-tool bin/orv_upgrade_tool lib/udev/rules.d/70-orv-upgrade-tool.rules \
         share/applications/orv-upgrade-tool.desktop share/icons/hicolor/scalable/apps/orv-upgrade-tool.svg \
         share/orv-upgrade-tool/demo/sample.ufw share/orv-upgrade-tool/demo/sample_other_vid.ufw \
         share/orv-upgrade-tool/demo/drives/G/device.ini share/orv-upgrade-tool/demo/drives/G/firmware.bin; do
    [ -f "$prefix/$f" ] || fail "not installed: $f"
done
[ -x "$prefix/bin/orv-upgrade-tool" ] || fail "the launcher bin/orv-upgrade-tool is not executable"
installed_lib=$(grep "/$lib_name\$" "$manifest")
[ -n "$installed_lib" ] || fail "the firmware library $lib_name is not installed"

entry=$prefix/share/applications/orv-upgrade-tool.desktop
grep -qx "Exec=\"$prefix/bin/orv-upgrade-tool\" --from-desktop" "$entry" \
    || { show "$entry"; fail "the desktop entry does not start the installed launcher"; }
grep -qx "Icon=$prefix/share/icons/hicolor/scalable/apps/orv-upgrade-tool.svg" "$entry" \
    || fail "the desktop entry does not name the installed icon"
if command -v desktop-file-validate >/dev/null; then
    out=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $out"
    [ -z "$out" ] || fail "desktop-file-validate: $out"
else
    echo "note: desktop-file-validate not found (Debian package desktop-file-utils): desktop entry not validated"
fi

# --- First start, from another folder: the window comes up in the working
# folder. Qt's painting category logs each paint of a top-level window; the
# form names the main window "MainWindow".
(cd "$tmp/elsewhere" && exec "${user[@]}" env QT_LOGGING_RULES="qt.widgets.painting=true" \
    "$prefix/bin/orv-upgrade-tool") >"$tmp/out" 2>"$tmp/err" &
pid=$!
painted=
for _ in $(seq 600); do
    grep -q 'name="MainWindow".*DrawAsRoot' "$tmp/err" && { painted=1; break; }
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
if [ -z "$painted" ]; then
    show "$tmp/out"; show "$tmp/err"
    die "the installed tool, started through its launcher, did not paint its main window within 60 s"
fi
cwd=$(readlink "/proc/$pid/cwd")
[ "$cwd" = "$work" ] || fail "the tool runs in '$cwd', not in the working folder $work"
kill -KILL "$pid"
wait "$pid" 2>/dev/null
pid=
[ "$(head -n 1 "$tmp/out")" = "orv_lib_path = ./$lib_name" ] || { show "$tmp/out"; fail "first line of standard output"; }
[ "$(readlink -f "$work/$lib_name")" = "$(readlink -f "$installed_lib")" ] \
    || fail "$work/$lib_name is not the installed library $installed_lib"
for f in sample.ufw sample_other_vid.ufw drives/G/device.ini drives/G/firmware.bin; do
    cmp -s "$work/$f" "$prefix/share/orv-upgrade-tool/demo/$f" || fail "the working folder lacks the demo file $f"
done
[ ! -e "$home/.local/share/orv-upgrade-tool" ] || fail "working folder made under HOME although XDG_DATA_HOME is set"

# --- The user's files: an upgraded device, a removed image and a library of
# the user's own (here one that cannot load). A start from the desktop entry
# changes none of them and keeps the tool's lines in a log.
printf 'chip=ORV2101\nfirmware=USER-1\n' >"$tmp/device.ini"
printf 'not a library\n' >"$tmp/lib"
# shellcheck disable=SC2016 # expanded by the inner shell
"${user[@]}" sh -c 'cp "$1" "$2/drives/G/device.ini" && rm "$2/sample_other_vid.ufw" "$2/$4" && cp "$3" "$2/$4"' \
    sh "$tmp/device.ini" "$work" "$tmp/lib" "$lib_name" || die "could not change the working folder as the user"
(cd "$tmp/elsewhere" && exec "${user[@]}" env -u DISPLAY -u WAYLAND_DISPLAY \
    timeout 60 "$prefix/bin/orv-upgrade-tool" --from-desktop) >"$tmp/out" 2>"$tmp/err"
status=$?
log=$work/orv-upgrade-tool.log
if [ "$status" = 0 ] || [ "$status" = 124 ]; then
    show "$tmp/err"; fail "with a library that cannot load, the launcher ended with status $status, not an error"
fi
grep -qF "is in the folder $work, but Linux could not load it" "$log" 2>/dev/null \
    || { show "$log"; fail "the log in the working folder does not say why the tool did not start"; }
! grep -q Sanitizer "$log" || { show "$log"; fail "sanitizer report in the log"; }
cmp -s "$work/drives/G/device.ini" "$tmp/device.ini" || fail "the user's drives/G/device.ini was changed"
cmp -s "$work/$lib_name" "$tmp/lib" || fail "the user's own $lib_name was replaced"
[ ! -e "$work/sample_other_vid.ufw" ] || fail "the removed sample_other_vid.ufw was put back"

[ "$errors" = 0 ] || exit 1
echo "installed into $prefix and started through the launcher in $work"
