#!/bin/bash
# The relays through a change of this side's network, end to end: a "remote"
# server behind a veth pair, velkora-tunnel's game and query relays in front
# of it, and a game client on loopback that keeps sending while this side's
# address is replaced, removed and added back, and its interface goes down
# and up. Prints a table of how long the game's traffic took to come back.
#
# usage: run-netchange.sh PROBE TUNNEL LIST-TOOL [WINE-RUN]
# With WINE-RUN, TUNNEL is velkora-tunnel.exe, run with it under Wine: a
# wineserver of the namespace's own (Wine's sockets live in the
# wineserver), over the prefix seen through an overlay, so that nothing of
# the prefix changes outside.
#
# Both sides live in network namespaces of their own, inside a PID namespace
# of their own: when this script ends, however it ends (killed included),
# the kernel ends every process in it, and the namespaces and the veth pair
# go with them. Nothing is named, so nothing can be left behind for the next
# run to clean up, and nothing is shared with a test running beside it.
set -euo pipefail

if [ "${1:-}" != --inside ]; then
    if [ "$(id -u)" != 0 ]; then
        echo "SKIP: network namespaces need root (CI runs as root)"
        exit 77
    fi
    if [ -n "${4:-}" ] && [ ! -x "$2" ]; then
        echo "SKIP: $2 is not built (build the windows preset first)"
        exit 77
    fi
    for tool in ip unshare nsenter; do
        if ! command -v "$tool" >/dev/null; then
            echo "SKIP: $tool is not installed"
            exit 77
        fi
    done
    exec unshare --pid --fork --kill-child --net --mount --mount-proc bash "$0" --inside "$@"
fi
shift
probe=$1 tunnel=$2 list=$3 winerun=${4:-}

# /tmp of this mount namespace's own: the scratch files (and a wineserver's
# socket) vanish with the namespace.
mount -t tmpfs tmpfs /tmp
scratch=$(mktemp -d /tmp/netchange.XXXXXX)
unset TMPDIR
# As PID 1 here, ending every other process ends them all.
trap 'kill -KILL -1 2>/dev/null || true' EXIT

fail() {
    echo "FAIL: $*"
    for f in "$scratch"/*.log; do
        echo "--- $(basename "$f")"
        tail -n 40 "$f"
    done
    exit 1
}

# Waits up to $2 seconds for a line matching $3 in file $1.
wait_line() {
    local i
    for ((i = 0; i < $2 * 10; i++)); do
        grep -q -- "$3" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

start_tunnel() {
    if [ -z "$winerun" ]; then
        "$tunnel" --refresh 3600 --cache-window 2 "$scratch/Velkora.crt" >"$scratch/tunnel.log" 2>&1 &
        return
    fi
    # shellcheck disable=SC1091
    . "$(dirname "$winerun")/wine-env.sh"
    mkdir -p "$scratch/upper" "$scratch/work"
    mount -t overlay overlay \
        -o "lowerdir=$WINEPREFIX,upperdir=$scratch/upper,workdir=$scratch/work" "$WINEPREFIX"
    (cd "$scratch" && exec "$winerun" "$tunnel" --refresh 3600 --cache-window 2 Velkora.crt \
        >"$scratch/tunnel.log" 2>&1) &
}

ip link set lo up
# A new lease comes as a second address before the first goes: it must
# survive the first one's removal.
sysctl -qw net.ipv4.conf.all.promote_secondaries=1 net.ipv4.conf.default.promote_secondaries=1

# The server's side: a network namespace of its own, one end of the pair.
unshare --net bash -c 'ip link set lo up; exec "$0" serve 27015 27016' "$probe" \
    >"$scratch/server.log" 2>&1 &
server=$!
for ((i = 0; i < 50; i++)); do
    [ "$(readlink /proc/$server/ns/net)" != "$(readlink /proc/self/ns/net)" ] && break
    sleep 0.1
done
ip link add vk-here type veth peer name vk-there
ip link set vk-there netns "$server"
nsenter -t "$server" -n ip addr add 10.99.0.2/24 dev vk-there
nsenter -t "$server" -n ip link set vk-there up
ip addr add 10.99.0.1/24 dev vk-here
ip link set vk-here up
wait_line "$scratch/server.log" 10 '^serving' || fail "the server did not start"

cat >"$scratch/list.json" <<'JSON'
[{"Name": "netchange", "ReferralServer": "10.99.0.2", "GamePortRemote": 27015,
  "SteamPortRemote": 27016, "GamePortLocal": 27015, "SteamPortLocal": 27016}]
JSON
"$list" encode "$scratch/list.json" "$scratch/Velkora.crt" >/dev/null
# A short cache window, so that the query relay forwards within seconds.
start_tunnel
wait_line "$scratch/tunnel.log" 90 '^server 1: game port 27015' || fail "velkora-tunnel did not start"

mkfifo "$scratch/commands"
"$probe" client 27015 27016 <"$scratch/commands" >"$scratch/client.log" 2>&1 &
exec 3>"$scratch/commands"
wait_line "$scratch/client.log" 20 '^ready' || fail "no traffic through the relays before any change"
sleep 2

# The changes, each marked where the network is usable again.
ip addr add 10.99.0.3/24 dev vk-here
ip addr del 10.99.0.1/24 dev vk-here
echo "mark replaced" >&3
sleep 4
ip addr del 10.99.0.3/24 dev vk-here
sleep 2
ip addr add 10.99.0.3/24 dev vk-here
echo "mark readded" >&3
sleep 4
ip link set vk-here down
sleep 2
ip link set vk-here up
echo "mark up" >&3
sleep 4
echo quit >&3
wait_line "$scratch/client.log" 10 '^sent ' || fail "the client did not report"

echo "what changed                       | game datagrams | ms     | queries until the server was reached"
while read -r _ label _ datagrams _ ms _ _ queries; do
    case $label in
        replaced) what="address replaced" ;;
        readded) what="address removed and added back" ;;
        up) what="interface down and up" ;;
    esac
    printf '%-34s | %-14s | %-6s | %s\n' "$what" "$datagrams" "$ms" "$queries"
done < <(grep '^result ' "$scratch/client.log")
grep '^sent ' "$scratch/client.log"

# The bounds: the game's datagrams come back within the next 20 after an
# address is replaced; after an outage a session may have tried a new socket
# just before the network came back, and waits out one reopen interval (a
# second, 20 datagrams) before the next try. The query relay forwards at the
# first request that finds its cache stale (2 s, 8 queries) and, if that
# send failed, again at the next one.
check() { # label, game bound, query bound
    local line datagrams queries
    line=$(grep "^result $1 " "$scratch/client.log") || fail "no result for $1"
    datagrams=$(awk '{print $4}' <<<"$line")
    queries=$(awk '{print $9}' <<<"$line")
    [ "$datagrams" != never ] && [ "$datagrams" -le "$2" ] ||
        fail "$1: game datagrams came back after $datagrams (at most $2)"
    [ "$queries" != never ] && [ "$queries" -le "$3" ] ||
        fail "$1: the cache reached the server after $queries queries (at most $3)"
}
check replaced 20 12
check readded 40 16
check up 40 16
echo "PASS"
