#!/usr/bin/env bash
# Runs a QtTest program of the cross build under Wine with its report in a
# file, then prints the file: under Wine, QtTest's report on standard output
# never reaches a pipe or a file, so a failing suite would leave the CTest
# log without a word of what failed.
#   qtest-wine.sh TEST.exe [ARGS...]
set -u
here=$(cd "$(dirname "$0")" && pwd)
exe=${1:?usage: qtest-wine.sh TEST.exe [ARGS...]}
shift
report=$(mktemp "${TMPDIR:-/tmp}/qtest-wine.XXXXXX")
trap 'rm -f "$report"' EXIT
# Wine sees the host's root as drive Z:.
"$here/wine-run.sh" "$exe" "$@" -o "Z:$report,txt"
status=$?
cat "$report"
exit "$status"
