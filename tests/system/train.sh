#!/bin/bash
# A train of frames that reaches qarel-raw faster than it takes them one
# by one: the frames go to the library in bursts, and every one of them
# leaves once, in the order it came (one flow stays on one packet thread).
# The sender and the data plane each keep to one CPU: a veth delivers on the
# CPU that sends, so a process that moves between CPUs under load could see
# the kernel reorder its frames.
source "$(dirname "$0")/lib.sh"

COUNT=3000
read -r CPU_A CPU_B < <("$PY" -c 'import os; c = sorted(os.sched_getaffinity(0)); print(c[0], c[-1])')
RAW_WRAP="taskset -c $CPU_B"
two_hosts
in_ns h1 ip addr add 10.1.0.2/24 dev e0
in_ns h1 ip neigh add 10.1.0.1 lladdr $P0_MAC dev e0 nud permanent
in_ns h1 ip route add 10.2.0.0/24 via 10.1.0.1
in_ns h2 ip addr add 10.2.0.2/24 dev e0

start_ctl r -i cpuh
start_raw r 127.0.0.1 9080 p0 p1 cpu
cmd portvrf_add_0_1 portvrf_add_1_1 \
    neigh4_add_4097_10.2.0.2_${H2_MAC}_1_${P1_MAC}_1

OUT="$WORK/train.out"
ip netns exec "$(ns h2)" "$PY" "$HERE/train.py" recv 10.2.0.2 7010 "$OUT" $COUNT >"$WORK/train.log" 2>&1 7>&- &
RECV_PID=$!
PIDS+=("$RECV_PID")
wait_for 10 "the receiver" grep -q '^ready$' "$OUT"
# The route is in place once a probe crosses.
wait_for 10 "a probe through the router" bash -c \
    "ip netns exec $(ns h1) $PY $HERE/train.py probe 10.2.0.2 7010; grep -q '^-1$' '$OUT'"
in_ns h1 taskset -c "$CPU_A" "$PY" "$HERE/train.py" send 10.2.0.2 7010 $COUNT 100 "$OUT"
wait "$RECV_PID" || fail "the receiver failed: $(cat "$WORK/train.log")"

got=$(grep -Ev '^(ready|-1)$' "$OUT" || true)
expected=$(seq 0 $((COUNT - 1)))
if [ "$got" != "$expected" ]; then
    received=$(printf '%s\n' "$got" | grep -c . || true)
    unique=$(printf '%s\n' "$got" | sort -un | grep -c . || true)
    fail "$received datagrams received ($unique distinct) of $COUNT, or out of order: $(printf '%s\n' "$got" | head -c 300 | tr '\n' ' ')"
fi
# Nothing was lost on the way in either (the kernel's drop count of
# qarel-raw's sockets), so the train really reached the router whole.
if [ "$HOST" = raw ]; then
    cmd stats_0
    wait_for 10 "the stats reply" has_line '^stats_end 0'
    has_line '^stats_txt 0 host_rx_socket_drops 0$' || fail "socket drops: $(grep host_rx_socket_drops "$CTL_OUT")"
fi
stop_session
echo PASS
