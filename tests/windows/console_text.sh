#!/usr/bin/env bash
# Chinese diagnostic lines of the Windows build, read back as a user reads
# them: in a Wine console, and through pipes.
#   console_text.sh CONSOLE_TEST_SH WINE_RUN_SH console_probe.exe orv_upgrade_tool.exe LINES_FILE
set -uo pipefail
console_test=$1 wine_run=$2 probe=$3 tool=$4 lines=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

fail() { echo "FAIL: $*"; failed=1; }

# Compares two files; shows both on a difference.
same() {
    local what=$1 expected=$2 actual=$3
    if cmp -s "$expected" "$actual"; then
        echo "ok: $what"
    else
        fail "$what"
        echo "--- expected"; cat "$expected"
        echo "--- got"; cat "$actual"
        echo "--- difference"; diff "$expected" "$actual" | head -20
    fi
}

cp "$lines" "$work/lines.txt"
cd "$work" || exit 1

# In a console: the probe's lines on standard output, then on standard
# error, every character as written.
cat lines.txt lines.txt >console.expected
"$console_test" console "$probe" lines lines.txt >console.got || fail "the probe ended with status $? in a console"
same "lines in a console read as written" console.expected console.got

# Through pipes: UTF-8 bytes, as before (the C runtime's text mode adds CR).
"$wine_run" "$probe" lines lines.txt >pipe.out 2>pipe.err || fail "the probe ended with status $? with pipes"
tr -d '\r' <pipe.out >pipe.out.lf
tr -d '\r' <pipe.err >pipe.err.lf
same "standard output through a pipe is UTF-8" lines.txt pipe.out.lf
same "standard error through a pipe is UTF-8" lines.txt pipe.err.lf

# The tool's start-up failure in a console, started in a folder whose name is
# Chinese: the folder it names reads as it is.
folder=$work/升级测试
mkdir "$folder"
cd "$folder" || exit 1
status=0
QT_QPA_PLATFORM=offscreen "$console_test" console "$tool" >"$work/tool.got" || status=$?
[ "$status" = 1 ] || fail "the tool without its library ended with status $status, expected 1"
real=$(realpath "$folder")
win_folder="Z:${real//\//\\}"
if grep -qF "from the folder $win_folder:" "$work/tool.got"; then
    echo "ok: the start-up failure in a console names the folder $win_folder"
else
    fail "the start-up failure in a console does not name the folder $win_folder as it is"
    cat "$work/tool.got"
fi

exit $failed
