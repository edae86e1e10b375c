#!/usr/bin/env bash
# The command line program against the stand-in library called directly,
# each in the demo folder of a build (<build>/bin after demo_layout):
# - upgrade: COUNT runs of `orv_upgrade_cli upgrade sample.ufw` (a process
#   each, as a bench script runs them) against one bench_direct process
#   upgrading COUNT times in a loop; the ratio of the wall times;
# - query: RUNS processes of `orv_upgrade_cli query` against RUNS processes of
#   bench_direct query (a bare Qt Core program that loads the stand-in with
#   QLibrary and asks D: to K:); the ratio of the mean wall times.
#   tests/bench/cli_bench.sh BUILD_DIR [COUNT [RUNS]]
# Works on a copy of the demo folder, so the build's demo drive is left as it is.
set -euo pipefail
build=$(cd "${1:?usage: cli_bench.sh BUILD_DIR [COUNT [RUNS]]}" && pwd)
count=${2:-5}
runs=${3:-200}
bin=$build/bin
lib=orv_firmware_upgrade_x64.dll
bench=$(find "$build" -name bench_direct -type f -perm -u+x | head -n 1)
[ -x "$bin/orv_upgrade_cli" ] && [ -n "$bench" ] || { echo "cli_bench: build orv_upgrade_cli and bench_direct in $build" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$bin/$lib" "$bin/sample.ufw" "$bin/drives" "$work/"
cd "$work"
# Each upgrade's own lock, apart from any other instance.
export XDG_RUNTIME_DIR=$work

now() { date +%s%N; }
div() { awk -v a="$1" -v b="$2" -v d="${3:-4}" 'BEGIN { printf "%.*f", d, a / b }'; }
ms() { echo $(( ($2 - $1) / 1000000 )); }

t0=$(now)
for _ in $(seq "$count"); do "$bin/orv_upgrade_cli" upgrade sample.ufw >/dev/null 2>&1; done
t1=$(now)
cli_ms=$(ms "$t0" "$t1")
direct_ms=$("$bench" upgrade "./$lib" sample.ufw "$count")
echo "upgrade x$count: orv_upgrade_cli ${cli_ms} ms, direct loop ${direct_ms} ms, ratio $(div "$cli_ms" "$direct_ms")"

# Interleaved, so that a change of the machine's load weighs on both alike.
q_cli=0
q_bare=0
for _ in $(seq "$runs"); do
    t0=$(now)
    "$bin/orv_upgrade_cli" query >/dev/null 2>&1
    t1=$(now)
    "$bench" query "./$lib" >/dev/null 2>&1
    t2=$(now)
    q_cli=$(( q_cli + t1 - t0 ))
    q_bare=$(( q_bare + t2 - t1 ))
done
echo "query x$runs: orv_upgrade_cli $(div "$q_cli" "$(( runs * 1000000 ))" 3) ms, bare program $(div "$q_bare" "$(( runs * 1000000 ))" 3) ms per run, ratio $(div "$q_cli" "$q_bare")"
