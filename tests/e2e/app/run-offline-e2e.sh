#!/usr/bin/env bash
# The status through an evening where the network comes and goes, end to end:
# the real Velkora.exe under Wine with a live test server behind a veth pair
# and two servers no route reaches, while the test takes the link down and
# up and stops the live server (offline.test.mjs).
#
# usage: run-offline-e2e.sh <windows build folder> (as root; skipped otherwise)
#
# Everything lives in namespaces of the test's own, inside a PID namespace:
# its network namespaces and the veth pair, its /tmp, its own Xvfb and its
# own wineserver (Wine's sockets live there), over the worktree's prefix seen
# through an overlay, so that nothing of the prefix changes outside. When the
# script ends, however it ends, the kernel ends every process in it and the
# namespaces go with them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)

if [ "${1:-}" != --inside ]; then
    if [ "$(id -u)" != 0 ]; then
        echo "SKIP: network namespaces need root (CI runs as root)"
        exit 77
    fi
    for tool in ip unshare nsenter python3 Xvfb node xdotool import; do
        if ! command -v "$tool" >/dev/null; then
            echo "SKIP: $tool is not installed"
            exit 77
        fi
    done
    build=$(cd "${1:?windows build folder}" && pwd)
    if [ ! -x "$build/src/Velkora.exe" ]; then
        echo "SKIP: $build/src/Velkora.exe is not built"
        exit 77
    fi
    if [ ! -d "$root/tools/gamedig/node_modules/gamedig" ]; then
        (cd "$root/tools/gamedig" && npm ci --no-audit --no-fund --loglevel=error)
    fi
    # The prefix is made once, outside, like every Wine test's.
    # shellcheck source=../../../scripts/wine-env.sh
    . "$root/scripts/wine-env.sh"
    velkora_start_display
    velkora_prepare_prefix
    if [ -n "${VELKORA_XVFB_PID:-}" ]; then
        kill "$VELKORA_XVFB_PID" 2>/dev/null || true
    fi
    exec unshare --pid --fork --kill-child --net --mount --mount-proc bash "$0" --inside "$build"
fi
shift
build=$1

mount -t tmpfs tmpfs /tmp
scratch=$(mktemp -d /tmp/offline.XXXXXX)
unset TMPDIR
# As PID 1 here, ending every other process ends them all.
trap 'kill -KILL -1 2>/dev/null || true' EXIT

fail() {
    echo "FAIL: $*"
    tail -n 20 "$scratch"/*.log 2>/dev/null || true
    exit 1
}

# shellcheck source=../../../scripts/wine-env.sh
. "$root/scripts/wine-env.sh"
mkdir -p "$scratch/upper" "$scratch/work"
mount -t overlay overlay -o "lowerdir=$WINEPREFIX,upperdir=$scratch/upper,workdir=$scratch/work" \
    "$WINEPREFIX"
unset DISPLAY
velkora_start_display
velkora_start_wineserver

ip link set lo up
# The live server's side: a network namespace of its own, one end of the pair.
unshare --net bash -c 'ip link set lo up; exec python3 "$0" 27016' "$here/a2s-responder.py" \
    >"$scratch/server.log" 2>&1 &
server=$!
for ((i = 0; i < 50; i++)); do
    [ "$(readlink /proc/$server/ns/net)" != "$(readlink /proc/self/ns/net)" ] && break
    sleep 0.1
done
ip link add vk-here type veth peer name vk-there
ip link set vk-there netns "$server"
nsenter -t "$server" -n ip addr add 10.98.0.2/24 dev vk-there
nsenter -t "$server" -n ip link set vk-there up
ip addr add 10.98.0.1/24 dev vk-here
ip link set vk-here up
for ((i = 0; i < 100; i++)); do
    grep -q '^listening' "$scratch/server.log" 2>/dev/null && break
    sleep 0.1
done
grep -q '^listening' "$scratch/server.log" || fail "the live server did not start"

export VELKORA_ROOT=$root VELKORA_WINDOWS_BUILD=$build
export VELKORA_E2E_SHOTS=${VELKORA_E2E_SHOTS:-$build/e2e-shots}
export VELKORA_OFFLINE_SERVER_PID=$server VELKORA_OFFLINE_LINK=vk-here
node --test --test-concurrency=1 "$here/offline.test.mjs"
