#!/bin/bash
# qarel-linuxcp killed with SIGKILL under 5,000 routes: its taps persist, so
# the kernel keeps their addresses and routes; a new qarel-linuxcp takes the
# taps over, the data plane (which ends with its control connection) starts
# again, and qarel is sent exactly the kernel's routes and forwards again.
# Run alone, a tap loses its carrier while no process holds it; run as its
# service unit does (fdstore.py standing for systemd's file descriptor
# store), the taps keep their carrier through the kill and the restart,
# which the routing daemons need to keep their routes and sessions.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/linuxcp.sh"
two_networks
in_ns h2 ip addr add 10.99.0.1/16 dev e0
$PY -c 'for i in range(5000): print("route add 10.%d.%d.0/24 via 10.2.0.2" % (100 + i // 256, i % 256))' >"$WORK/routes.batch"
in_ns r ip -batch "$WORK/routes.batch"
in_ns r ip route add 10.99.0.0/16 via 10.2.0.2
converged() { in_ns r ip -j route show | $PY "$HERE/lcp_compare.py" "$LCP_LOG" >"$WORK/compare.out"; }
wait_for 30 "qarel's routes to equal the kernel's" converged
wait_for 20 "ping from h1 across qarel" in_ns h1 ping -c 1 -W 1 10.99.0.1
connections() { grep -c '^# connected$' "$LCP_LOG" || true; }
monitor() {
    ip -n "$(ns r)" monitor link >"$WORK/links-$1.out" 2>&1 7>&- &
    MONITOR=$!
    PIDS+=("$MONITOR")
    sleep 0.2  # subscribed before the kill
}
# after_kill: the data plane ended with its connection, the tap is still
# there with the kernel's routes.
after_kill() {
    wait_for 10 "the data plane to end with its connection" bash -c "! kill -0 $RAW_PID"
    in_ns r ip link show qa-p1 >/dev/null || fail "the tap went away with qarel-linuxcp"
    local kept
    kept=$(in_ns r ip route show | grep -c 'via 10.2.0.2')
    [ "$kept" -eq 5001 ] || fail "the kernel kept $kept of 5001 routes"
}
# back SEEN: the data plane connected again (after SEEN connections), qarel
# equals the kernel and forwards.
back() {
    start_lcp_raw
    wait_for 10 "a new connection" bash -c "[ \$(grep -c '^# connected\$' '$LCP_LOG') -gt $1 ]"
    wait_for 30 "qarel's routes to equal the kernel's after the restart" converged
    wait_for 20 "ping from h1 across qarel after the restart" in_ns h1 ping -c 1 -W 1 10.99.0.1
    check_ping h1 ping -c 10 -i 0.02 -W 2 10.99.0.1
}

# Alone: the tap loses its carrier (the monitor sees it, so it would see it
# below too).
monitor alone
seen=$(connections)
kill -9 "$LCP_PID"
after_kill
wait_for 10 "the carrier's loss" grep -q "qa-p1.*NO-CARRIER" "$WORK/links-alone.out"
kill "$MONITOR"
start_lcp_unit
back "$seen"
log "alone: $(cat "$WORK/compare.out")"

# As a service: the manager keeps the taps' descriptors and starts
# qarel-linuxcp again; the data plane is started again as its unit would.
grep -q "taps kept by the service manager" "$WORK/lcp.log" && fail "taps kept before any were stored"
monitor unit
seen=$(connections)
old=$(lcp_pid)
kill -9 "$old"
after_kill
wait_for 10 "the manager to start qarel-linuxcp again" bash -c "[ \"\$(cat '$WORK/lcp.pid')\" != $old ]"
wait_for 10 "the new qarel-linuxcp to listen" grep -q "2 taps kept by the service manager" "$WORK/lcp.log"
back "$seen"
kill "$MONITOR"
if grep "qa-p[01]" "$WORK/links-unit.out" | grep -q "NO-CARRIER"; then
    fail "a tap lost its carrier: $(grep "qa-p[01]" "$WORK/links-unit.out" | head -n 3)"
fi
log "as a service: $(cat "$WORK/compare.out")"
exit 0
