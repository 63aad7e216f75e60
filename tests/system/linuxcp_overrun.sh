#!/bin/bash
# Netlink without silent loss: qarel-linuxcp's route news buffer is made
# tiny and qarel-linuxcp is stopped while a burst of 20,000 route additions,
# 5,000 deletions and 3,000 gateway changes comes, so the burst overruns it.  The resync after the overrun is checked
# against a second dump, and in the end the routes qarel was sent (the
# command log) equal the kernel's, prefix for prefix and next hop for next
# hop, and an audit on demand finds nothing missing.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/linuxcp.sh"
LCP_OPTS="--netlink-buffer 4096 --audit 0"
linuxcp_router
in_ns r ip addr add 10.1.0.1/24 dev qa-p0
in_ns r ip addr add 10.2.0.1/24 dev qa-p1
in_ns h1 ip addr add 10.1.0.2/24 dev e0
in_ns h2 ip addr add 10.2.0.2/24 dev e0
wait_for 10 "the connected prefixes in qarel" grep -q '^myaddr4_add_10.2.0.0_24_0_1$' "$LCP_LOG"

$PY - >"$WORK/routes.batch" <<'GEN'
def route(i):
    return "10.%d.%d.%d/32" % (100 + i // 65536, i // 256 % 256, i % 256)
for i in range(20000):
    print("route add", route(i), "via 10.2.0.2")
for i in range(0, 20000, 4):
    print("route del", route(i))
for i in range(1, 18000, 6):
    print("route replace", route(i), "via 10.1.0.2")
GEN
log "burst"
kill -STOP "$LCP_PID"
in_ns r ip -batch "$WORK/routes.batch"
kill -CONT "$LCP_PID"
log "burst done"
want=$(in_ns r ip route show | grep -c via)
[ "$want" -eq 15000 ] || fail "the kernel has $want routes, not 15000"

converged() {
    in_ns r ip -j route show | $PY "$HERE/lcp_compare.py" "$LCP_LOG" >"$WORK/compare.out"
}
wait_for 60 "qarel's routes to equal the kernel's" converged
log "converged"
# The status file is rewritten every second.
wait_for 10 "the overrun in the status" grep -Eq '^resyncs [0-9]+ overruns [1-9]' "$LCP_STATUS"
grep -q "route news overran" "$WORK/lcp.log" || fail "the overrun was not reported"
# Asked for an audit, qarel-linuxcp compares a fresh dump with what it holds.
kill -USR1 "$LCP_PID"
wait_for 20 "an audit that finds the mirror equal" grep -Eq '^audit at [1-9][0-9]* kernel [0-9]+ missing 0 extra 0 unsent 0 equal$' "$LCP_STATUS"
wait_for 20 "every line confirmed" bash -c "grep -Eq '^lines wanted [0-9]+ programmed [0-9]+ sent ([0-9]+) confirmed \1$' $LCP_STATUS"
log "$(cat "$WORK/compare.out"); $(grep -E '^(resyncs|audit)' "$LCP_STATUS" | tr '\n' ' ')"
exit 0
