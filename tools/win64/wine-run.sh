#!/usr/bin/env bash
# Runs a Windows program under Wine in a private prefix, for CTest (the
# cross build's CMAKE_CROSSCOMPILING_EMULATOR) and the Windows scripts.
#   ORV_WINEPREFIX   the Wine prefix (default ~/.cache/orv-upgrade-tool/wine64)
# Standard output and error stay the program's; Wine's own chatter is off.
#
#   wine-run.sh --end-server
# ends the prefix's Wine server and waits for it: a server left from a run
# under another X display would keep new windows off the display of the next.
set -euo pipefail
# Debian's "wine" wrapper warns about a missing 32-bit Wine on every start;
# the 64-bit loader itself says nothing.
WINE=/usr/lib/wine/wine64
[ -x "$WINE" ] || WINE=$(command -v wine64 || command -v wine)
WINESERVER=/usr/lib/wine/wineserver
[ -x "$WINESERVER" ] || WINESERVER=$(command -v wineserver)
export WINEPREFIX=${ORV_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/orv-upgrade-tool/wine64}
if [ "${1:-}" = --end-server ]; then
    "$WINESERVER" -k 2>/dev/null || true
    "$WINESERVER" -w 2>/dev/null || true
    exit 0
fi
export WINEDEBUG=${WINEDEBUG:--all}
export WINEARCH=win64
# No desktop integration, no Mono or Gecko installers for a test prefix.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree=;mshtml=;winemenubuilder.exe=}
# Wine keeps the host's QT_* variables from Windows programs (they would
# confuse a Qt of the host's own); a WINE-prefixed copy passes them on.
while IFS='=' read -r name _; do
    case "$name" in QT_*) export "WINE$name=${!name}" ;; esac
done < <(env)
if [ ! -f "$WINEPREFIX/.orv-ready-3" ]; then
    mkdir -p "$(dirname "$WINEPREFIX")"
    # One creator at a time; parallel tests wait for it.
    exec 9>"$WINEPREFIX.lock"
    flock 9
    if [ ! -f "$WINEPREFIX/.orv-ready-3" ]; then
        "$WINE" wineboot -i >/dev/null 2>&1 || true
        "$WINESERVER" -w || true
        # Windows' dialog font. Wine maps it to a Tahoma that Debian's Wine
        # lacks; Qt then gets the first font there is (here a math font two
        # lines high), and the status bar covers the bottom of the window.
        # (Wine's own Tahoma, package fonts-wine, makes its file dialog hang.)
        for name in "MS Shell Dlg" "MS Shell Dlg 2"; do
            "$WINE" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes' \
                /v "$name" /d "DejaVu Sans" /f >/dev/null 2>&1 || true
        done
        "$WINESERVER" -w || true
        touch "$WINEPREFIX/.orv-ready-3"
    fi
    flock -u 9
    exec 9>&-
fi
exec "$WINE" "$@"
