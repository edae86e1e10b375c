# Sourced by the scripts that drive the tool's window under Wine and Xvfb
# (the package test, the Windows screenshot), which set ORV_VERSION_TEXT,
# the end of the window's title ("V" and the version, from the build's
# win64-package.env). Positions are the form's own, below the menu bar, whose
# height in Wine's Windows style (with the dialog font wine-run.sh sets up)
# is 18 pixels.
orv_menu_height=18

# orv_wait_window PID: sets wid to the tool's window once it takes input;
# returns 1 when the process PID ends first or no window appears in 60 s.
orv_wait_window() {
    wid=
    for _ in $(seq 200); do
        wid=$(xdotool search --name "升级工具${ORV_VERSION_TEXT:?}" 2>/dev/null | head -1) && [ -n "$wid" ] && break
        kill -0 "$1" 2>/dev/null || return 1
        sleep 0.3
    done
    [ -n "$wid" ] || return 1
    sleep 3 # a window of a new Wine prefix takes a moment to take input
}

# orv_click X Y [PAUSE]: a click at the form's position X,Y in the window
# wid, then a pause (1 s unless given).
orv_click() {
    xdotool mousemove --window "$wid" "$1" $(( $2 + orv_menu_height )) click 1
    sleep "${3:-1}"
}
