# Helpers of the qarel-linuxcp system tests (sourced after lib.sh; not a
# test of its own).  The data plane runs in namespace d on ports p0 and p1
# (hosts h1 and h2) and the CPU port; qarel-linuxcp and the taps are in the
# router namespace r, whose kernel does not forward.  The control
# connection is a Unix-domain socket that both namespaces see.
LCP_LOG="$WORK/lcp-lines.log"
LCP_STATUS="$WORK/lcp.status"
LCP_SOCK="$WORK/lcp.sock"

# LCP_PORTS: the data ports (default p0 p1).
start_lcp_raw() {
    # shellcheck disable=SC2086  # LCP_PORTS: split on blanks
    ip netns exec "$(ns d)" env qarelNOCONS=1 qarelNOCMDS=1 "$BIN/qarel-raw" -t "$THREADS" $RAW_OPTS \
        "$LCP_SOCK" ${LCP_PORTS:-p0 p1} cpu >>"$WORK/raw.log" 2>&1 7>&- &
    RAW_PID=$!
    PIDS+=("$RAW_PID")
    wait_for 10 "the data plane's connection" grep -q '^connected yes' "$LCP_STATUS"
}

# qarel-linuxcp in the router namespace (again after a restart: its log
# and standard error are appended to).
start_lcp() {
    rm -f "$LCP_SOCK" "$LCP_STATUS"
    local seen
    seen=$(grep -c listening "$WORK/lcp.log" 2>/dev/null || true)
    # shellcheck disable=SC2086  # LCP_OPTS: further options, split on blanks
    ip netns exec "$(ns r)" "$BIN/qarel-linuxcp" -a "$LCP_SOCK" -i cpuh ${LCP_OPTS:-} \
        --mac 0=02:00:00:00:01:01 --mac 1=02:00:00:00:02:01 --status "$LCP_STATUS" --log "$LCP_LOG" \
        >>"$WORK/lcp.out" 2>>"$WORK/lcp.log" 7>&- &
    LCP_PID=$!
    PIDS+=("$LCP_PID")
    wait_for 10 "qarel-linuxcp to listen" bash -c "[ \$(grep -c listening '$WORK/lcp.log') -gt ${seen:-0} ]"
}

# start_lcp_unit: qarel-linuxcp as its service unit runs it: fdstore.py
# stands for systemd (Restart=, the file descriptor store that keeps the
# taps' descriptors, and with them their carrier, across a restart).
# lcp_pid gives the pid of the current start; the manager is LCP_UNIT_PID.
start_lcp_unit() {
    rm -f "$LCP_SOCK" "$LCP_STATUS" "$WORK/lcp.pid"
    local seen
    seen=$(grep -c listening "$WORK/lcp.log" 2>/dev/null || true)
    # shellcheck disable=SC2086  # LCP_OPTS: further options, split on blanks
    ip netns exec "$(ns r)" $PY "$HERE/fdstore.py" "$WORK/lcp.pid" "$BIN/qarel-linuxcp" -a "$LCP_SOCK" -i cpuh \
        ${LCP_OPTS:-} --mac 0=02:00:00:00:01:01 --mac 1=02:00:00:00:02:01 --status "$LCP_STATUS" --log "$LCP_LOG" \
        >>"$WORK/lcp.out" 2>>"$WORK/lcp.log" 7>&- &
    LCP_UNIT_PID=$!
    PIDS+=("$LCP_UNIT_PID")
    wait_for 10 "qarel-linuxcp to listen" bash -c "[ \$(grep -c listening '$WORK/lcp.log') -gt ${seen:-0} ]"
    LCP_PID=$(cat "$WORK/lcp.pid")
}
lcp_pid() { cat "$WORK/lcp.pid"; }

linuxcp_router() {
    mkns d
    mkns r
    mkns h1
    mkns h2
    veth h1 e0 d p0
    veth h2 e0 d p1
    veth d cpu r cpuh
    for i in p0 p1 cpu; do noip d $i; done
    # Bulk TCP through qarel (a BGP table) must come as frames of the wire's
    # size: a veth peer would otherwise hand over segmentation-offload
    # frames, which qarel-raw cannot forward and drops.
    for h in h1 h2; do in_ns $h ethtool -K e0 tso off gso off >/dev/null 2>&1 || true; done
    for i in p0 p1; do in_ns d ethtool -K $i gro off >/dev/null 2>&1 || true; done
    noip r cpuh
    in_ns r sysctl -qw net.ipv4.ip_forward=0
    in_ns r sysctl -qw net.ipv6.conf.all.forwarding=0
    if [ -n "${LCP_UNIT:-}" ]; then start_lcp_unit; else start_lcp; fi
    start_lcp_raw
    wait_for 10 "the taps" in_ns r ip link show qa-p1
    # Quick neighbour verification, so that a host that goes away is noticed
    # within seconds.
    for t in qa-p0 qa-p1; do
        in_ns r sysctl -qw net.ipv4.neigh.$t.base_reachable_time_ms=2000 net.ipv4.neigh.$t.delay_first_probe_time=1 \
            net.ipv4.neigh.$t.interval_probe_time_ms=1000
    done
}

# start_frr DAEMON...: FRR daemons (zebra first) in the router namespace,
# each with $WORK/DAEMON.conf, as the package's user frr (whose groups let
# it open the vty sockets) in a directory of its own; vty CMD runs a vtysh
# command there.
FRR="$WORK/frr"
start_frr() {
    [ -x /usr/lib/frr/zebra ] || fail "FRR (Debian frr) is not installed"
    mkdir -p "$FRR"
    chmod 711 "$WORK"
    local d
    for d in "$@"; do cp "$WORK/$d.conf" "$FRR/"; done
    chown -R frr:frr "$FRR"
    for d in "$@"; do
        ip netns exec "$(ns r)" /usr/lib/frr/"$d" -f "$FRR/$d.conf" -i "$FRR/$d.pid" -z "$FRR/zserv.api" \
            --vty_socket "$FRR" -u frr -g frr >"$WORK/frr-$d.log" 2>&1 7>&- &
        PIDS+=("$!")
        if [ "$d" = zebra ]; then wait_for 10 "zebra's socket" test -S "$FRR/zserv.api"; fi
    done
}
vty() { ip netns exec "$(ns r)" vtysh --vty_socket "$FRR" -c "$1"; }

# lcp_counter PORT rx|tx|drop: packets of the newest counter line.
lcp_counter() {
    local f
    case $2 in rx) f=9 ;; tx) f=12 ;; drop) f=15 ;; esac
    grep -E "^port $1 " "$LCP_STATUS" | awk -v f=$f '{print $f}'
}
lcp_counter_above() { [ "$(lcp_counter "$1" "$2")" -ge "$3" ]; }

# two_networks: the router of linuxcp_router with 10.1.0.1 towards h1
# (10.1.0.2) on port 0 and 10.2.0.1 towards h2 (10.2.0.2) on port 1, each
# host routing through it.
two_networks() {
    linuxcp_router
    in_ns r ip addr add 10.1.0.1/24 dev qa-p0
    in_ns r ip addr add 10.2.0.1/24 dev qa-p1
    in_ns h1 ip addr add 10.1.0.2/24 dev e0
    in_ns h1 ip route add default via 10.1.0.1
    in_ns h2 ip addr add 10.2.0.2/24 dev e0
    in_ns h2 ip route add default via 10.2.0.1
}

# ospf_network: two_networks and h2's stub prefix 10.77.0.0/24 on a veth
# pair inside h2, for the OSPF tests; start_bird ROLE CONFIG runs BIRD with
# one of the guide's configurations (examples/linux-router).
EXAMPLES=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../examples/linux-router" && pwd)
ospf_network() {
    two_networks
    ip -n "$(ns h2)" link add e1 type veth peer name e1p
    ip -n "$(ns h2)" link set e1 up
    ip -n "$(ns h2)" link set e1p up
    in_ns h2 ip addr add 10.77.0.1/24 dev e1
}
start_bird() {
    cp "$EXAMPLES/$2" "$WORK/bird-$1.conf"
    ip netns exec "$(ns "$1")" bird -f -c "$WORK/bird-$1.conf" -s "$WORK/bird-$1.ctl" -P "$WORK/bird-$1.pid" \
        >"$WORK/bird-$1.log" 2>&1 7>&- &
    PIDS+=("$!")
}

# ospf_check [ip route selector...]: the stub prefix learned into the
# router's kernel (by the route the selector picks), mirrored into qarel,
# forwarded by qarel and not by the kernel, and removed from qarel when h2
# withdraws it.
ospf_check() {
    wait_for 60 "the OSPF route in the kernel" bash -c "ip -n $(ns r) route show 10.77.0.0/24 $* | grep -q 'via 10.2.0.2'"
    wait_for 10 "the OSPF route in qarel" grep -q '^route4_add_10.77.0.0_24_[0-9]*_0_1$' "$LCP_LOG"
    wait_for 20 "ping from h1 to the learned prefix" in_ns h1 ping -c 1 -W 1 10.77.0.1
    local before
    before=$(lcp_counter 1 tx)
    check_ping h1 ping -c 20 -i 0.02 -W 2 10.77.0.1
    [ "$(in_ns r sysctl -n net.ipv4.ip_forward)" = 0 ] || fail "the router kernel forwards"
    wait_for 10 "qarel's counters of port 1" lcp_counter_above 1 tx $((before + 20))
    ip -n "$(ns h2)" link set e1 down
    wait_for 30 "the route's removal from qarel" grep -q '^route4_del_10.77.0.0_24_' "$LCP_LOG"
    if in_ns h1 ping -c 2 -W 1 10.77.0.1 >/dev/null 2>&1; then fail "10.77.0.1 still reachable after the withdrawal"; fi
}
