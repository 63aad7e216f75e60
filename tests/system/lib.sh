# Shared helpers of the system tests: network namespaces and veth pairs with
# names unique to this run, qarelctl and qarel-raw started inside a router
# namespace, waiting for conditions, and cleanup on every exit.
#
# A test sources this file with the build directory as first argument.

set -euo pipefail

BIN=${1:?usage: test.sh BUILD_DIR}
BIN=$(cd "$BIN" && pwd)
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
PY=/usr/bin/python3
RUN_ID="q$$x$RANDOM"
# Packet threads of every qarel-raw started here; the suite runs each test
# with one and with several.
THREADS=${QAREL_SYSTEM_THREADS:-1}
# Further qarel-raw options of the run (--no-ring for the recvmmsg path).
RAW_OPTS=${QAREL_SYSTEM_RAWOPTS:-}
# The host under test: raw (qarel-raw on packet sockets) or dpdk (qarel-dpdk
# on one DPDK vdev per interface, of the PMD named by QAREL_SYSTEM_PMD:
# af_packet or af_xdp).
HOST=${QAREL_SYSTEM_HOST:-raw}
PMD=${QAREL_SYSTEM_PMD:-af_packet}
WORK=$(mktemp -d "/tmp/qarel-system-$RUN_ID.XXXXXX")
NAMESPACES=()
PIDS=()
CTL_PID=
RAW_PID=

log() { echo "[$(date +%T.%N | cut -c1-12)] $*" >&2; }

cleanup() {
    local status=$?
    set +e
    exec 7>&-
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${PIDS[@]}"; do
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.02; done
        kill -9 "$pid" 2>/dev/null
    done
    # Whatever still runs inside the test's namespaces (a daemon started
    # through a shell function is not among PIDS) ends with them.
    for ns in "${NAMESPACES[@]}"; do ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null; done
    for ns in "${NAMESPACES[@]}"; do ip netns del "$ns" 2>/dev/null; done
    if [ "$status" -ne 0 ]; then
        for f in "$WORK"/*.log "$WORK"/*.out; do
            [ -f "$f" ] || continue
            echo "---- $(basename "$f") (last 40 lines)" >&2
            tail -n 40 "$f" >&2
        done
    fi
    if [ -n "${QAREL_SYSTEM_KEEP:-}" ]; then echo "kept $WORK" >&2; else rm -rf "$WORK"; fi
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Namespace name for a short role name (r, h1, ...).
ns() { echo "$RUN_ID-$1"; }

mkns() {
    local name
    name=$(ns "$1")
    ip netns add "$name"
    NAMESPACES+=("$name")
    ip -n "$name" link set lo up
}

# veth ROLE1 IF1 ROLE2 IF2: a veth pair between two namespaces, both ends up.
veth() {
    ip link add "$2" netns "$(ns "$1")" type veth peer name "$4" netns "$(ns "$3")"
    ip -n "$(ns "$1")" link set "$2" up
    ip -n "$(ns "$3")" link set "$4" up
    # DPDK's socket PMDs cannot tell which frames still need the checksum
    # that a veth peer leaves to offloading: the peers compute it.
    if [ "$HOST" = dpdk ]; then
        in_ns "$1" ethtool -K "$2" tx off >/dev/null
        in_ns "$3" ethtool -K "$4" tx off >/dev/null
    fi
}

# The interfaces of qarel carry no addresses: the router namespace's kernel
# must not answer in qarel's place.
noip() {
    ip netns exec "$(ns "$1")" sysctl -qw "net.ipv6.conf.$2.disable_ipv6=1"
}

mac() { ip -n "$(ns "$1")" -o link show "$2" | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p'; }

in_ns() {
    local role=$1
    shift
    ip netns exec "$(ns "$role")" "$@"
}

# wait_for SECONDS DESCRIPTION COMMAND...: polls the condition.
wait_for() {
    local limit=$1 what=$2
    shift 2
    local end=$(($(date +%s%N) + limit * 1000000000))
    until "$@" >/dev/null 2>&1; do
        [ "$(date +%s%N)" -lt "$end" ] || fail "timed out after ${limit}s waiting for $what"
        sleep 0.05
    done
}

# Lines qarelctl received after the announcement.
CTL_OUT="$WORK/ctl.out"
has_line() { grep -Eq "$1" "$CTL_OUT"; }

# start_ctl ROLE [qarelctl options]: qarelctl in namespace ROLE, its
# standard input fed from descriptor 7 (cmd writes there).
start_ctl() {
    local role=$1
    shift
    mkfifo "$WORK/ctl.in"
    ip netns exec "$(ns "$role")" "$BIN/qarelctl" -p 9080 -o "$CTL_OUT" -e "$@" <"$WORK/ctl.in" >"$WORK/announce.out" 2>"$WORK/ctl.log" &
    CTL_PID=$!
    PIDS+=("$CTL_PID")
    exec 7>"$WORK/ctl.in"
    wait_for 10 "qarelctl to listen" grep -q listening "$WORK/ctl.log"
}

# dpdk_args IFACE...: the EAL arguments that make the interfaces DPDK ports
# in this order, with one queue pair per packet thread and one worker lcore
# per packet thread; the lcores float over every CPU.
dpdk_args() {
    local i=0 iface
    echo "--lcores (0-$THREADS)@(0-$(($(nproc) - 1))) --no-huge -m 256 --no-shconf --no-pci --log-level=4"
    for iface in "$@"; do
        case $PMD in
        af_packet) echo "--vdev net_af_packet$i,iface=$iface,qpairs=$THREADS" ;;
        af_xdp) echo "--vdev net_af_xdp$i,iface=$iface,queue_count=$THREADS" ;;
        *) fail "unknown PMD $PMD" ;;
        esac
        i=$((i + 1))
    done
}

# dpdk_command [qarel-raw options] ADDRESS PORT IFACE...: the same set-up as
# qarel-raw's command line, for qarel-dpdk.
dpdk_command() {
    local opts=() ifaces=() cpu= i
    while [ $# -gt 0 ]; do
        case $1 in
        -c | --cpu) cpu=$2; shift 2 ;;
        -k | --keep-rights) opts+=("$1"); shift ;;
        -t | --threads | -n | --name | -b | --batch) opts+=("$1" "$2"); shift 2 ;;
        -m | --no-ring) shift ;;
        *) break ;;
        esac
    done
    local address=$1 port=$2
    shift 2
    ifaces=("$@")
    if [ -n "$cpu" ]; then
        for i in "${!ifaces[@]}"; do
            [ "${ifaces[$i]}" = "$cpu" ] && opts+=(--cpu "net_$PMD$i")
        done
    fi
    # shellcheck disable=SC2046
    echo "$BIN/qarel-dpdk" $(dpdk_args "${ifaces[@]}") -- -t "$THREADS" -s 100 "${opts[@]}" "$address" "$port"
}

# start_raw ROLE [qarel-raw options and interfaces]: connects to qarelctl;
# runs qarel-dpdk on the same interfaces when the run is for DPDK.
start_raw() {
    local role=$1
    shift
    local command
    if [ "$HOST" = dpdk ]; then
        command=$(dpdk_command "$@")
    else
        command="$BIN/qarel-raw -t $THREADS $RAW_OPTS $*"
    fi
    # RAW_WRAP (e.g. taskset -c 3) goes in front of the command.
    # shellcheck disable=SC2086
    ip netns exec "$(ns "$role")" env qarelNOCONS=1 ${RAW_WRAP:-} $command >"$WORK/raw.log" 2>&1 7>&- &
    RAW_PID=$!
    PIDS+=("$RAW_PID")
    local end=$(($(date +%s%N) + 10000000000))
    until grep -q '^nomore$' "$WORK/announce.out" 2>/dev/null; do
        if ! kill -0 "$RAW_PID" 2>/dev/null; then
            # A kernel without AF_XDP on veth is a reason to skip, said so.
            if [ "$PMD" = af_xdp ] && grep -qi 'xdp\|xsk\|bpf' "$WORK/raw.log"; then
                echo "SKIP: the kernel refused AF_XDP sockets on veth: $(grep -i 'xdp\|xsk\|bpf' "$WORK/raw.log" | tail -n 1)"
                exit 77
            fi
            fail "the data plane ended before its announcement"
        fi
        [ "$(date +%s%N)" -lt "$end" ] || fail "timed out after 10s waiting for the announcement"
        sleep 0.05
    done
}

cmd() { printf '%s\n' "$@" >&7; }

# Ends the control session by closing qarelctl's input and checks that both
# programs stopped with status 0.
stop_session() {
    exec 7>&-
    local rc=0
    wait "$RAW_PID" || rc=$?
    [ "$rc" -eq 0 ] || fail "qarel-raw ended with status $rc"
    rc=0
    wait "$CTL_PID" || rc=$?
    [ "$rc" -eq 0 ] || fail "qarelctl ended with status $rc"
}

# Value of the last "counter PORT ..." line, field N (1 = rx packets).
counter_field() {
    grep -E "^counter $1 " "$CTL_OUT" | tail -n 1 | awk -v f=$(($2 + 2)) '{print $f}'
}

setmac() { ip -n "$(ns "$1")" link set "$2" address "$3"; }

# start_responder ROLE CPU_IFACE IFACE=MAC,ADDR... : answers ARP and
# neighbour solicitations punted by qarel (responder.py), logging to
# $WORK/responder.out.
RESPONDER_OUT="$WORK/responder.out"
start_responder() {
    local role=$1
    shift
    ip netns exec "$(ns "$role")" "$PY" "$HERE/responder.py" "$1" "$RESPONDER_OUT" "${@:2}" \
        >"$WORK/responder.log" 2>&1 7>&- &
    PIDS+=("$!")
    wait_for 20 "the responder" grep -q '^ready$' "$RESPONDER_OUT"
}

# Two hosts h1 and h2 on ports 0 and 1 of a router namespace r, the CPU port
# (port 2) a veth pair inside r.  Fixed MAC addresses keep punted frames
# predictable.
H1_MAC=02:00:00:00:01:02
H2_MAC=02:00:00:00:02:02
P0_MAC=02:00:00:00:01:01
P1_MAC=02:00:00:00:02:01
two_hosts() {
    mkns r
    mkns h1
    mkns h2
    veth h1 e0 r p0
    veth h2 e0 r p1
    veth r cpu r cpuh
    setmac h1 e0 $H1_MAC
    setmac h2 e0 $H2_MAC
    setmac r p0 $P0_MAC
    setmac r p1 $P1_MAC
    setmac r cpu 02:00:00:00:00:01
    setmac r cpuh 02:00:00:00:00:02
    for i in p0 p1 cpu cpuh; do noip r $i; done
}

# check_ping ROLE ping ARGS...: all replies, none duplicated (a duplicate
# would mean a frame qarel sent came back into its pipeline).
check_ping() {
    local out="$WORK/ping.out"
    in_ns "$@" >"$out" 2>&1 || fail "$* failed: $(cat "$out")"
    grep -q DUP "$out" && fail "duplicates in: $(cat "$out")"
    grep -q ' 0% packet loss' "$out" || fail "losses: $(cat "$out")"
}

# last_counter IFACE FIELD: field of the newest "counter IFACE" line
# (1 rx packets, 2 rx bytes, 3 tx packets, 4 tx bytes, 5 drop packets).
counter_at_least() {
    local v
    v=$(grep -E "^counter $1 " "$CTL_OUT" | tail -n 1 | cut -d' ' -f$(($2 + 2)))
    [ -n "$v" ] && [ "$v" -ge "$3" ]
}

# udp_echo SERVER CLIENT ADDRESS PORT: $payload sent from CLIENT to a UDP
# echo server in SERVER at ADDRESS:PORT must come back unchanged.
udp_echo() {
    ip netns exec "$(ns "$1")" timeout 10 socat "UDP4-RECVFROM:$4,reuseaddr" PIPE 7>&- 8>&- &
    PIDS+=("$!")
    wait_for 10 "the UDP echo server in $1" bash -c "ip netns exec $(ns "$1") ss -lun | grep -q :$4"
    local got
    got=$(echo "$payload" | in_ns "$2" socat -T 2 - "UDP4:$3:$4") || fail "UDP echo from $2 to $3 failed"
    [ "$got" = "$payload" ] || fail "UDP echo from $2 to $3 returned other data"
}

# A host h1 (10.1.0.2) on port 0 of router r and a tunnel peer vpn
# (192.0.2.2) on port 1, the CPU port a veth pair inside r; both know the
# router's MAC, so nothing is resolved through it.  h1 reaches 10.9.0.0/24
# through the router.
VPN_MAC=02:00:00:00:02:02
host_router_peer() {
    mkns r
    mkns h1
    mkns vpn
    veth h1 e0 r p0
    veth vpn e0 r p1
    veth r cpu r cpuh
    setmac h1 e0 $H1_MAC
    setmac vpn e0 $VPN_MAC
    setmac r p0 $P0_MAC
    setmac r p1 $P1_MAC
    for i in p0 p1 cpu cpuh; do noip r $i; done
    in_ns h1 ip addr add 10.1.0.2/24 dev e0
    in_ns h1 ip neigh add 10.1.0.1 lladdr $P0_MAC dev e0 nud permanent
    in_ns h1 ip route add 10.9.0.0/24 via 10.1.0.1
    in_ns vpn ip addr add 192.0.2.2/24 dev e0
    in_ns vpn ip neigh add 192.0.2.1 lladdr $P1_MAC dev e0 nud permanent
}
