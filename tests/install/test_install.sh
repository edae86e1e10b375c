#!/usr/bin/env bash
# `cmake --install` into a fresh prefix as an unprivileged user, then the
# installed tool started the way a user starts it: through its launcher, from
# a folder that is not its own, with a new HOME.
#   - the install needs no root and writes nothing outside the prefix;
#   - bin/ under the prefix holds the launcher only;
#   - the first start makes the working folder under XDG_DATA_HOME with the
#     library and the demo files, and the tool paints its main window there;
#   - a later start from the desktop entry leaves the user's files alone and
#     keeps the tool's lines in a log when it cannot start.
# The user (nobody, as root; see tests/fixtures/unprivileged.sh) may not be
# able to enter the clone: it installs from a copy of the build's install
# scripts and of the files they install, staged under /tmp.
# Usage: test_install.sh <build folder> <source folder>
set -uo pipefail

build=$(cd "$1" && pwd) || exit 1
source=$(cd "$2" && pwd) || exit 1
lib_name=orv_firmware_upgrade_x64.dll
errors=0
fail() { echo "FAIL: $*" >&2; errors=$((errors + 1)); }
die() { echo "FAIL: $*" >&2; exit 1; }
show() { echo "--- $1:" >&2; sed -n '1,40p' "$1" >&2; }

# shellcheck source=tests/fixtures/unprivileged.sh
. "$(dirname -- "${BASH_SOURCE[0]}")/../fixtures/unprivileged.sh"
unprivileged_begin install
tmp=$stage
pid=
cleanup() {
    [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
    rm -rf -- "$tmp"
}
trap cleanup EXIT

# Every cmake_install.cmake of the build folder, copied to <stage>/build with
# the paths of the build and source folders in it changed to those of their
# copies, and every file or folder under either that they name, copied
# likewise: the build's own install, from where the user may read.
stage_install() {
    local -a roots copies scripts
    local script path copy text i
    # The longer first: the build folder may lie inside the source folder.
    if [ ${#source} -gt ${#build} ]; then
        roots=("$source" "$build") copies=("$tmp/source" "$tmp/build")
    else
        roots=("$build" "$source") copies=("$tmp/build" "$tmp/source")
    fi
    staged() { # <path>: its copy's path; fails for one under neither folder
        local i
        for i in 0 1; do
            case $1 in "${roots[i]}"/*)
                printf '%s\n' "${copies[i]}${1#"${roots[i]}"}"
                return 0 ;;
            esac
        done
        return 1
    }
    while IFS= read -r -d '' script; do
        scripts+=("$script")
    done < <(find "$build" -name CMakeFiles -prune -o -name cmake_install.cmake -print0)
    [ ${#scripts[@]} -gt 0 ] || die "no cmake_install.cmake in $build"
    for script in "${scripts[@]}"; do
        while IFS= read -r path; do
            path=${path#\"} path=${path%\"}
            [ -e "$path" ] || continue
            copy=$(staged "$path") || continue
            mkdir -p "$(dirname -- "$copy")" && cp -aT -- "$path" "$copy" || die "cannot stage $path"
        done < <(grep -o '"/[^"]*"' "$script")
    done
    # Then the scripts, over the copies of those that others include.
    for script in "${scripts[@]}"; do
        text=$(<"$script")
        for i in 0 1; do
            text=${text//"${roots[i]}/"/"${copies[i]}/"}
            text=${text//"${roots[i]}\""/"${copies[i]}\""}
        done
        copy=$(staged "$script") || die "$script lies outside $build"
        mkdir -p "$(dirname -- "$copy")" && printf '%s\n' "$text" >"$copy" || die "cannot stage $script"
    done
}
stage_install

prefix=$tmp/prefix
home=$tmp/home
# The user's data folder is the prefix's share/, as for an install into
# ~/.local: the working folder must not be taken for the installed data.
data=$prefix/share
work=$data/orv-upgrade-tool/work
# cmake --install writes its list of installed files into the build folder:
# here the staged one.
manifest=$tmp/build/install_manifest.txt
mkdir -p "$home" "$tmp/elsewhere"
unprivileged_hand_over
user=("${as_user[@]}" env HOME="$home" XDG_DATA_HOME="$data")
# Out of the build folder, which the user may not enter.
cd "$tmp" || die "cannot enter $tmp"

# --- Install.
if ! (cd "$tmp/elsewhere" && "${user[@]}" cmake --install "$tmp/build" --prefix "$prefix") >"$tmp/install.log" 2>&1; then
    show "$tmp/install.log"
    die "cmake --install into $prefix as an unprivileged user failed"
fi
outside=$(grep -v "^$prefix/" "$manifest")
[ -z "$outside" ] || fail "installed outside the prefix $prefix: $outside"
for f in bin/orv-upgrade-tool bin/orv-upgrade-cli libexec/orv-upgrade-tool/orv_upgrade_tool \
         libexec/orv-upgrade-tool/orv_upgrade_cli lib/udev/rules.d/70-orv-upgrade-tool.rules \
         share/applications/orv-upgrade-tool.desktop share/icons/hicolor/scalable/apps/orv-upgrade-tool.svg \
         share/orv-upgrade-tool/demo/sample.ufw share/orv-upgrade-tool/demo/sample_other_vid.ufw \
         share/orv-upgrade-tool/demo/drives/G/device.ini share/orv-upgrade-tool/demo/drives/G/firmware.bin; do
    [ -f "$prefix/$f" ] || fail "not installed: $f"
done
[ -x "$prefix/bin/orv-upgrade-tool" ] || fail "the launcher bin/orv-upgrade-tool is not executable"
# On PATH, only the launchers: the programs started by themselves would not
# find their library.
in_bin=$(ls -A "$prefix/bin" 2>&1 | paste -sd ' ')
[ "$in_bin" = "orv-upgrade-cli orv-upgrade-tool" ] \
    || fail "bin/ under the prefix holds '$in_bin', not the launchers orv-upgrade-cli and orv-upgrade-tool alone"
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
exe=$(readlink "/proc/$pid/exe")
[ "$exe" = "$prefix/libexec/orv-upgrade-tool/orv_upgrade_tool" ] \
    || fail "the launcher started '$exe', not the installed tool $prefix/libexec/orv-upgrade-tool/orv_upgrade_tool"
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

# --- The command line program through its launcher, from another folder:
# it runs in the same working folder (the library, drive G), and an image
# path is taken from the folder it was called from.
cp "$prefix/share/orv-upgrade-tool/demo/sample_other_vid.ufw" "$tmp/elsewhere/mine.ufw"
chmod 644 "$tmp/elsewhere/mine.ufw"
(cd "$tmp/elsewhere" && exec "${user[@]}" "$prefix/bin/orv-upgrade-cli" info mine.ufw) >"$tmp/out" 2>"$tmp/err"
status=$?
{ [ "$status" = 0 ] && grep -qx "firmware (VID): FW-1.1.0" "$tmp/out"; } \
    || { show "$tmp/out"; show "$tmp/err"; fail "orv-upgrade-cli info mine.ufw from the caller's folder ended with $status"; }
(cd "$tmp/elsewhere" && exec "${user[@]}" "$prefix/bin/orv-upgrade-cli" query) >"$tmp/out" 2>"$tmp/err"
status=$?
{ [ "$status" = 0 ] && grep -qx "drive: G:" "$tmp/out"; } \
    || { show "$tmp/out"; show "$tmp/err"; fail "orv-upgrade-cli query in the working folder ended with $status"; }
# It calls itself by the name it was installed under.
(cd "$tmp/elsewhere" && exec "${user[@]}" "$prefix/bin/orv-upgrade-cli" --help) >"$tmp/out" 2>"$tmp/err"
[ "$(head -n 1 "$tmp/out")" = "usage: orv-upgrade-cli COMMAND [OPTIONS]" ] \
    || { show "$tmp/out"; fail "orv-upgrade-cli --help does not name orv-upgrade-cli"; }
(cd "$tmp/elsewhere" && exec "${user[@]}" "$prefix/bin/orv-upgrade-cli" flash) >"$tmp/out" 2>"$tmp/err"
grep -qx "orv-upgrade-cli: unknown command flash (orv-upgrade-cli --help lists the commands)" "$tmp/err" \
    || { show "$tmp/err"; fail "orv-upgrade-cli's messages do not name orv-upgrade-cli"; }

# --- The user's files: an upgraded device, a removed image and a library of
# the user's own (here one that cannot load). A start from the desktop entry
# changes none of them and keeps the tool's lines in a log.
printf 'chip=ORV2101\nfirmware=USER-1\n' >"$tmp/device.ini"
printf 'not a library\n' >"$tmp/lib"
chmod 644 "$tmp/device.ini" "$tmp/lib" # for the user, whatever this umask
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
