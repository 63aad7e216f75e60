#!/bin/bash
# qarel-linuxcp killed with SIGKILL under 5,000 routes: its taps persist, so
# the kernel keeps their addresses and routes; a new qarel-linuxcp takes the
# taps over, the data plane (which ends with its control connection) starts
# again, and qarel is sent exactly the kernel's routes and forwards again.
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

kill -9 "$LCP_PID"
wait_for 10 "the data plane to end with its connection" bash -c "! kill -0 $RAW_PID"
in_ns r ip link show qa-p1 >/dev/null || fail "the tap went away with qarel-linuxcp"
kept=$(in_ns r ip route show | grep -c 'via 10.2.0.2')
[ "$kept" -eq 5001 ] || fail "the kernel kept $kept of 5001 routes"

start_lcp
start_lcp_raw
wait_for 30 "qarel's routes to equal the kernel's after the restart" converged
wait_for 20 "ping from h1 across qarel after the restart" in_ns h1 ping -c 1 -W 1 10.99.0.1
check_ping h1 ping -c 10 -i 0.02 -W 2 10.99.0.1
log "$(cat "$WORK/compare.out")"
exit 0
