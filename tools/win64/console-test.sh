#!/usr/bin/env bash
# Runs a Windows program under Wine the way a user's console would, for the
# Windows tests.
#
#   console-test.sh console PROGRAM.exe [ARGS...]
#       Runs the program in a Wine console (cmd /c in a terminal made by
#       script) in the current folder and prints what the console shows, as
#       UTF-8 text with the terminal's escape sequences taken out. Exits with
#       the program's status.
#   console-test.sh display PROGRAM.exe [ARGS...]
#       Runs the program under a virtual display (xvfb-run), where consoles
#       have windows and message boxes appear, in the Wine prefix
#       ORV_WINEPREFIX (default: a prefix of its own beside the usual one).
#       That prefix's server is ended before and after: a server left from a
#       run under another display would keep new windows off this one. Use the
#       prefix for nothing else meanwhile. Without xvfb-run it says
#       "xvfb-run not found" and exits with 0.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mode=${1:-}
[ $# -ge 2 ] || { echo "usage: $0 console|display PROGRAM.exe [ARGS...]" >&2; exit 2; }
shift
prog=$1
shift

# Wine's own view of a Linux path: drive Z: is the root folder.
windows_path() { local p; p=$(realpath -m "$1"); printf 'Z:%s' "${p//\//\\}"; }

case $mode in
console)
    # Wine's console writes to the terminal in the locale's encoding.
    export LC_ALL=C.UTF-8
    cmdline=$(printf '%q ' "$here/wine-run.sh" cmd /c "$(windows_path "$prog")" "$@")
    raw=$(mktemp)
    trap 'rm -f "$raw"' EXIT
    status=0
    # A wide terminal, so long lines are not wrapped.
    script -qec "stty cols 1000 rows 50 2>/dev/null; $cmdline" /dev/null >"$raw" </dev/null || status=$?
    # Wine draws a space as "erase to the end of the line, one column right":
    # columns skipped become spaces, every other escape sequence goes, and
    # the console's CR LF line ends become LF.
    perl -pe 's/\e\[(\d*)C/" " x ($1 eq "" ? 1 : $1)/ge; s/\e\[[0-9;?]*[A-Za-z]//g; s/\e[()][0-9A-Za-z]//g; s/\r+\n/\n/g; s/\r//g' "$raw"
    exit "$status"
    ;;
display)
    command -v xvfb-run >/dev/null || { echo "xvfb-run not found"; exit 0; }
    export ORV_WINEPREFIX=${ORV_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/orv-upgrade-tool/wine64-display}
    "$here/wine-run.sh" --end-server
    status=0
    xvfb-run -a "$here/wine-run.sh" "$prog" "$@" || status=$?
    "$here/wine-run.sh" --end-server
    exit "$status"
    ;;
*)
    echo "$0: unknown mode $mode (console or display)" >&2
    exit 2
    ;;
esac
