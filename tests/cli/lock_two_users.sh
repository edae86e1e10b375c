#!/usr/bin/env bash
# The lock of one upgrade at a time belongs to the machine: while one user's
# upgrade holds it, another user's upgrade is refused (exit 8, the holder
# named with its user), whichever of root and nobody holds it, in a shared
# sticky folder and in the system's own (/run/lock). The file one user made
# under a umask that closes files to others is open to the other all the
# same. Needs root, to be two users.
# Usage: lock_two_users.sh CLI STAND_IN LOCK_HOLDER
set -uo pipefail
cli=${1:?usage: lock_two_users.sh CLI STAND_IN LOCK_HOLDER}
stand_in=${2:?}
holder_program=${3:?}

# shellcheck source=tests/fixtures/unprivileged.sh
. "$(dirname -- "${BASH_SOURCE[0]}")/../fixtures/unprivileged.sh"
if [ "$(id -u)" != 0 ]; then
    echo "SKIP: only root can run a second user"
    exit 77
fi
errors=0
fail() { echo "FAIL: $*" >&2; errors=$((errors + 1)); }

unprivileged_begin lock-two-users
mkdir -p "$stage/bin" "$stage/work" || unprivileged_fail "cannot lay out $stage"
cp -- "$cli" "$stage/bin/orv_upgrade_cli" && cp -- "$holder_program" "$stage/bin/upgrade_lock_holder" &&
    cp -- "$stand_in" "$stage/work/orv_firmware_upgrade_x64.dll" && chmod 755 "$stage/bin/"* ||
    unprivileged_fail "cannot stage the programs"
unprivileged_hand_over
# The shared folder: root's, open to all, sticky, as /run/lock is.
shared=$stage/lock
mkdir "$shared" && chmod 1777 "$shared" || unprivileged_fail "cannot make $shared"

holders=()
cleanup() {
    for p in "${holders[@]}"; do kill "$p" 2>/dev/null; done
    rm -rf -- "$stage"
}
trap cleanup EXIT

where() { if [ -n "$1" ]; then printf '%s' "$1"; else printf '%s' "the system's folder"; fi; }

# hold USER FOLDER: the lock holder of USER (root or nobody) takes the lock
# in FOLDER ("" for the system's) under umask 077 and keeps it until
# release; its pid in $held_pid.
hold() {
    local as=() env=(env -u ORV_LOCK_DIR)
    [ "$1" = root ] || as=("${as_user[@]}")
    [ -z "$2" ] || env=(env ORV_LOCK_DIR="$2")
    rm -f "$stage/held"
    (umask 077 && cd "$stage/work" && exec "${as[@]}" "${env[@]}" "$stage/bin/upgrade_lock_holder" hold \
        <"$stage/control" >"$stage/held") &
    held_pid=$!
    holders+=("$held_pid")
    exec 9>"$stage/control"
    for _ in $(seq 300); do
        grep -q . "$stage/held" 2>/dev/null && break
        sleep 0.1
    done
    grep -qx held "$stage/held" || fail "$1 could not take the lock in $(where "$2"): $(cat "$stage/held")"
}
release() {
    exec 9>&-
    wait "$held_pid"
}

# try USER FOLDER WANT TEXT: USER's upgrade and check --require upgrade end
# with WANT, and the upgrade's standard error holds TEXT.
try() {
    local as=() env=(env -u ORV_LOCK_DIR) status
    [ "$1" = root ] || as=("${as_user[@]}")
    [ -z "$2" ] || env=(env ORV_LOCK_DIR="$2")
    (cd "$stage/work" && exec "${as[@]}" "${env[@]}" "$stage/bin/orv_upgrade_cli" upgrade image.ufw) \
        >"$stage/out" 2>"$stage/err"
    status=$?
    [ "$status" = "$3" ] || fail "$1's upgrade with the lock in $(where "$2") ended with $status, not $3: $(cat "$stage/err")"
    grep -qF -- "$4" "$stage/err" || fail "$1's upgrade did not say '$4': $(cat "$stage/err")"
    (cd "$stage/work" && exec "${as[@]}" "${env[@]}" "$stage/bin/orv_upgrade_cli" check --require upgrade) \
        >/dev/null 2>"$stage/err"
    status=$?
    [ "$status" = "$3" ] || [ "$3" = 4 ] || fail "$1's check --require upgrade ended with $status, not $3"
}

mkfifo "$stage/control" || unprivileged_fail "cannot make a FIFO in $stage"

hold root "$shared"
try nobody "$shared" 8 "another upgrade is running: process $held_pid (upgrade_lock_holder) of user root on host "
mode=$(stat -c %a "$shared/orv_upgrade_tool.lock")
[ "$mode" = 444 ] || fail "the lock file root made under umask 077 has mode $mode, not 444"
release

hold nobody "$shared"
try root "$shared" 8 "another upgrade is running: process $held_pid (upgrade_lock_holder) of user nobody on host "
release
# Free again: the upgrade goes on to the image, which is not there.
try nobody "$shared" 4 "image rejected: image.ufw could not be read"

# The system's folder, where no ORV_LOCK_DIR names another.
if [ "$(stat -c %u:%a /run/lock 2>/dev/null)" = 0:1777 ]; then
    hold root ""
    try nobody "" 8 "holds the lock /run/lock/orv_upgrade_tool.lock"
    release
else
    echo "note: /run/lock is not root's with mode 1777 here: the system's folder is not tried"
fi

[ "$errors" = 0 ] || exit 1
echo "PASS: each user's upgrade is refused while the other holds the machine's lock, and named"
