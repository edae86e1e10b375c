#!/usr/bin/env bash
# Two upgrades of one drive at once through the stand-in, each in a process of
# its own (sim_upgrade), TRIES times: image A first, image B started 0 to 3 s
# later (spread evenly over the tries). The drive's upgrade takes
# 100 x DELAY_MS, longer than 3 s by default, so the two always overlap.
# After each try: what each process returned and what the drive holds. At the
# end two counts, both 0 when upgrades of one drive are kept apart:
#   mixed    the drive is not wholly one image (firmware.bin is none of the
#            three payloads, or device.ini names another firmware than the one
#            stored, or a file of an upgrade is left behind)
#   false    a process returned 0 (success) while the drive holds another image
#
#   tests/firmware_sim/concurrent_upgrades.sh BIN_DIR [TRIES] [DELAY_MS]
# BIN_DIR: a build's bin folder, holding ufw_pack and sim_upgrade
# (make build-test: build-test/bin). A try whose second process started only
# after the first had ended is no concurrent try: it is reported and counts
# as a failure of the measurement. Exits 1 when any count is not 0.
set -euo pipefail
bin=$(cd "${1:?usage: concurrent_upgrades.sh BIN_DIR [TRIES] [DELAY_MS]}" && pwd)
tries=${2:-20}
delay_ms=${3:-50}
pack=$bin/ufw_pack
sim=$bin/sim_upgrade
[ -x "$pack" ] && [ -x "$sim" ] || { echo "no ufw_pack or sim_upgrade in $bin" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
for name in old:1 a:2 b:3; do
    "$pack" --make-payload "${name%%:*}.bin" --size 1048576 --seed "${name##*:}" >/dev/null
done
"$pack" --chip ORV2101 --firmware FW-A --payload a.bin --out a.ufw >/dev/null
"$pack" --chip ORV2101 --firmware FW-B --payload b.bin --out b.ufw >/dev/null

mixed=0
false_success=0
sequential=0
printf '%-4s %-9s %-6s %-6s %-8s %s\n' try offset_ms A_rc B_rc drive note
for ((i = 0; i < tries; i++)); do
    offset=$(( tries > 1 ? 3000 * i / (tries - 1) : 0 ))
    rm -rf drives
    "$pack" --make-device drives/G --chip ORV2101 --firmware FW-OLD --write-delay-ms "$delay_ms" \
        --firmware-file old.bin >/dev/null

    # Each run in a subshell that notes its result and when it ended.
    run() { local rc=0; "$sim" "$1.ufw" G >"$1.out" 2>&1 || rc=$?; echo "$rc" >"$1.rc"; date +%s%N >"$1.end"; }
    run a &
    pid_a=$!
    sleep "$(printf '%d.%03d' $((offset / 1000)) $((offset % 1000)))"
    start_b=$(date +%s%N)
    run b &
    pid_b=$!
    wait "$pid_a" "$pid_b"
    rc_a=$(cat a.rc)
    rc_b=$(cat b.rc)
    # B started after A had ended: one upgrade after the other, no concurrent try.
    if [ "$start_b" -ge "$(cat a.end)" ]; then
        sequential=$((sequential + 1))
        printf '%-4s %-9s %-6s %-6s %-8s %s\n' "$i" "$offset" "$rc_a" "$rc_b" - "one after the other (make DELAY_MS larger)"
        continue
    fi

    id=$(sed -n 's/^firmware=//p' drives/G/device.ini)
    if cmp -s drives/G/firmware.bin a.bin; then image=A
    elif cmp -s drives/G/firmware.bin b.bin; then image=B
    elif cmp -s drives/G/firmware.bin old.bin; then image=OLD
    else image=none
    fi
    left=$(ls -A drives/G | grep -vx -e device.ini -e firmware.bin | tr '\n' ' ' || true)
    note=""
    if [ "$image" = none ] || [ "FW-$image" != "$id" ] || [ -n "$left" ]; then
        mixed=$((mixed + 1))
        note="mixed: firmware.bin=$image device.ini=$id ${left:+left: $left}"
    fi
    if { [ "$rc_a" = 0 ] && [ "$image" != A ]; } || { [ "$rc_b" = 0 ] && [ "$image" != B ]; }; then
        false_success=$((false_success + 1))
        note="$note success over another image"
    fi
    printf '%-4s %-9s %-6s %-6s %-8s %s\n' "$i" "$offset" "$rc_a" "$rc_b" "$image" "$note"
done
echo "tries: $tries, concurrent: $((tries - sequential)), mixed: $mixed, success over another image: $false_success"
[ "$mixed" = 0 ] && [ "$false_success" = 0 ] && [ "$sequential" = 0 ]
