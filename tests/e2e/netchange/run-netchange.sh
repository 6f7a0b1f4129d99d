#!/bin/bash
# The relays through changes of the network, end to end: velkora-tunnel's game
# and query relays in front of two "remote" servers, and a game client on
# loopback for each that keeps sending.
#
#   flap      a server two hops away, behind a router that refuses it for a
#             while (ICMP administratively prohibited, as a router reboot or
#             a firewall change does) and then lets it through: the server
#             must see one source port throughout, and the echoes come back.
#   replaced  this side's address is replaced by another;
#   readded   this side's address is removed, and another one comes;
#   up        the interface goes down, comes up with another address.
# Each of the last three leaves the address the session's socket was using
# gone for good, so only a relay that makes a new socket gets the game's
# traffic back.
#
# usage: run-netchange.sh PROBE TUNNEL LIST-TOOL [WINE-RUN]
# With WINE-RUN, TUNNEL is velkora-tunnel.exe, run with it under Wine: a
# wineserver of the namespace's own (Wine's sockets live in the
# wineserver), over the prefix seen through an overlay, so that nothing of
# the prefix changes outside.
#
# Every verdict counts events: datagrams echoed, queries answered, datagrams
# the router refused. Every wait draws on one limit (VELKORA_NETCHANGE_LIMIT
# seconds, 200) that only a hang reaches, below ctest's own, and fails with
# what it waited for. VELKORA_NETCHANGE_ROWS picks rows (all by default).
# Without root, or without a piece it needs, it is skipped (77), unless CI
# is true: then it fails.
#
# Every side lives in a network namespace of its own, inside a PID namespace
# of their own: when this script ends, however it ends (killed included),
# the kernel ends every process in it, and the namespaces and the veth pairs
# go with them. Nothing is named, so nothing can be left behind for the next
# run to clean up, and nothing is shared with a test running beside it.
set -euo pipefail
[ -n "${VELKORA_NETCHANGE_TRACE:-}" ] && set -x

if [ "${1:-}" != --inside ]; then
    missing() {
        if [ "${CI:-}" = true ]; then
            echo "FAIL: $* (CI must run this test)"
            exit 1
        fi
        echo "SKIP: $*"
        exit 77
    }
    [ "$(id -u)" = 0 ] || missing "network namespaces need root (CI runs as root)"
    for piece in "$1" "$2" "$3" ${4:+"$4"}; do
        [ -x "$piece" ] || missing "$piece is not built"
    done
    for tool in ip unshare nsenter; do
        command -v "$tool" >/dev/null || missing "$tool is not installed"
    done
    exec unshare --pid --fork --kill-child --net --mount --mount-proc bash "$0" --inside "$@"
fi
shift
probe=$1 tunnel=$2 list=$3 winerun=${4:-}
rows=${VELKORA_NETCHANGE_ROWS:-flap replaced readded up}
# A bound only a hang reaches: a healthy relay needs a few seconds per row.
deadline=$((SECONDS + ${VELKORA_NETCHANGE_LIMIT:-200}))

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

# Waits, within the test's one limit, for a line matching $2 in file $1;
# fails saying $3, at once if process $4 (when given) has ended.
wait_line() {
    until grep -q -- "$2" "$1" 2>/dev/null; do
        ((SECONDS < deadline)) || fail "gave up waiting: $3"
        [ -z "${4:-}" ] || kill -0 "$4" 2>/dev/null || grep -q -- "$2" "$1" ||
            fail "the process that was to print it ended, waiting: $3"
        sleep 0.05
    done
}

# The ICMP counter $2 (OutDestUnreachs, InDestUnreachs) of the network
# namespace of process $1.
icmp_count() {
    # shellcheck disable=SC2016 # awk's own fields
    nsenter -t "$1" -n awk -v want="$2" '/^Icmp:/ { if (!n) { split($0, names); n = 1 } else
        for (i = 2; i <= NF; i++) if (names[i] == want) print $i }' /proc/net/snmp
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

# Starts the probe's server on ports 27015/27016 in a network namespace of
# its own, logging to $1; prints its process id.
start_server() {
    # shellcheck disable=SC2016 # the inner shell's $0
    unshare --net bash -c 'ip link set lo up; exec "$0" serve 27015 27016' "$probe" \
        >"$scratch/$1.log" 2>&1 &
    local pid=$! i
    for ((i = 0; i < 100; i++)); do
        [ "$(readlink /proc/$pid/ns/net)" != "$(readlink /proc/self/ns/net)" ] && break
        sleep 0.05
    done
    echo "$pid"
}

ip link set lo up
# A new lease comes as a second address before the first goes: it must
# survive the first one's removal.
sysctl -qw net.ipv4.conf.all.promote_secondaries=1 net.ipv4.conf.default.promote_secondaries=1

# The near server, which is also the router to the far one: one end of the
# pair vk-here/vk-there.
near=$(start_server near)
ip link add vk-here type veth peer name vk-there
ip link set vk-there netns "$near"
nsenter -t "$near" -n ip addr add 10.99.0.2/24 dev vk-there
nsenter -t "$near" -n ip link set vk-there up
# It answers every refused datagram: the flap's verdict counts them.
nsenter -t "$near" -n sysctl -qw net.ipv4.ip_forward=1 net.ipv4.icmp_ratelimit=0
here_addr=10.99.0.1
ip addr add "$here_addr/24" dev vk-here
ip link set vk-here up

# The far server, behind the router.
far=$(start_server far)
ip link add vk-fwd type veth peer name vk-far
ip link set vk-fwd netns "$near"
ip link set vk-far netns "$far"
nsenter -t "$near" -n ip addr add 10.99.1.1/24 dev vk-fwd
nsenter -t "$near" -n ip link set vk-fwd up
nsenter -t "$far" -n ip addr add 10.99.1.2/24 dev vk-far
nsenter -t "$far" -n ip link set vk-far up
nsenter -t "$far" -n ip route add default via 10.99.1.1
ip route add 10.99.1.0/24 via 10.99.0.2
wait_line "$scratch/near.log" '^serving' "the near server to start"
wait_line "$scratch/far.log" '^serving' "the far server to start"

cat >"$scratch/list.json" <<'JSON'
[{"Name": "netchange", "ReferralServer": "10.99.0.2", "GamePortRemote": 27015,
  "SteamPortRemote": 27016, "GamePortLocal": 27015, "SteamPortLocal": 27016},
 {"Name": "far", "ReferralServer": "10.99.1.2", "GamePortRemote": 27015,
  "SteamPortRemote": 27016, "GamePortLocal": 27025, "SteamPortLocal": 27026}]
JSON
"$list" encode "$scratch/list.json" "$scratch/Velkora.crt" >/dev/null
# A short cache window, so that the query relay forwards within seconds.
start_tunnel
tunnel_pid=$!
wait_line "$scratch/tunnel.log" '^server 2: game port 27025' "velkora-tunnel to open its relays" \
    "$tunnel_pid"

# Starts a game client for local ports $2/$3, logging to $1.log and reading
# commands from file descriptor $4.
start_client() {
    mkfifo "$scratch/$1.commands"
    "$probe" client "$2" "$3" <"$scratch/$1.commands" >"$scratch/$1.log" 2>&1 &
    eval "exec $4>\"$scratch/$1.commands\""
    wait_line "$scratch/$1.log" '^ready' "traffic through the relays to $1 before any change" \
        "$tunnel_pid"
}

# Marks $2 in client $1 (its file descriptor $3), once the network is
# usable again, and waits for the game's traffic and a query to get through.
mark_and_wait() {
    echo "mark $2" >&"$3"
    wait_line "$scratch/$1.log" "^steady $2\$" "the game's datagrams to come back after '$2'"
    wait_line "$scratch/$1.log" "^reached $2 " "a query to reach the server after '$2'"
}

# Lets client $1 (descriptor $2) send $3 more datagrams into whatever the
# network is now: an outage as long as a number of datagrams, not a time.
let_send() {
    local tag="c$((++count_tags))"
    echo "count $tag $3" >&"$2"
    wait_line "$scratch/$1.log" "^counted $tag\$" "client $1 to send $3 datagrams"
}
count_tags=0

# This side's next address: 10.99.0.11, .12 and so on, never the server's .2.
next_addr() { here_addr=10.99.0.$((${here_addr##*.} < 10 ? 11 : ${here_addr##*.} + 1)); }

for row in $rows; do
    case $row in
    flap)
        start_client farclient 27025 27026 4
        refused=$(icmp_count "$near" OutDestUnreachs)
        reported=$(icmp_count $$ InDestUnreachs)
        nsenter -t "$near" -n ip route add prohibit 10.99.1.2/32
        # The router reports its refusals five at once, then about one a
        # second (the kernel's own pace for route errors): eight reported
        # back to this side give the relays' sockets reports on several
        # receives, while the game keeps sending.
        until (($(icmp_count "$near" OutDestUnreachs) - refused >= 8)); do
            ((SECONDS < deadline)) || fail "gave up waiting: the router to refuse 8 datagrams"
            sleep 0.05
        done
        nsenter -t "$near" -n ip route del prohibit 10.99.1.2/32
        refused=$(($(icmp_count "$near" OutDestUnreachs) - refused))
        reported=$(($(icmp_count $$ InDestUnreachs) - reported))
        mark_and_wait farclient flap 4
        echo quit >&4
        wait_line "$scratch/farclient.log" '^sent ' "the far client to report"
        exec 4>&-
        echo "flap: the router refused $refused datagrams, $reported reports came back here"
        ((reported >= 8)) || fail "flap: only $reported of the router's refusals reached this side"
        players=$(grep -c '^game from ' "$scratch/far.log")
        grep '^game from ' "$scratch/far.log"
        ((players == 1)) ||
            fail "flap: the far server saw the game from $players source ports (one expected)"
        ;;
    replaced | readded | up)
        [ -e "$scratch/nearclient.commands" ] || start_client nearclient 27015 27016 3
        old=$here_addr
        next_addr
        case $row in
        replaced)
            ip addr add "$here_addr/24" dev vk-here
            ip addr del "$old/24" dev vk-here
            ;;
        readded)
            ip addr del "$old/24" dev vk-here
            let_send nearclient 3 40
            ip addr add "$here_addr/24" dev vk-here
            ;;
        up)
            ip link set vk-here down
            ip addr del "$old/24" dev vk-here
            ip addr add "$here_addr/24" dev vk-here
            let_send nearclient 3 40
            ip link set vk-here up
            ;;
        esac
        mark_and_wait nearclient "$row" 3
        ;;
    *) fail "no such row: $row" ;;
    esac
done
if [ -e "$scratch/nearclient.commands" ]; then
    echo quit >&3
    wait_line "$scratch/nearclient.log" '^sent ' "the near client to report"
fi

echo "what changed                             | game datagrams | ms (for the reader) | queries until the server was reached"
while read -r _ label _ datagrams _ ms _ _ queries; do
    case $label in
    flap) what="a router refused the far server" ;;
    replaced) what="address replaced" ;;
    readded) what="address removed, another one added" ;;
    up) what="interface down, up with another address" ;;
    esac
    printf '%-40s | %-14s | %-19s | %s\n' "$what" "$datagrams" "$ms" "$queries"
done < <(cat "$scratch"/*client.log | grep '^result ')
cat "$scratch"/*client.log | grep '^sent ' || true
echo "PASS"
