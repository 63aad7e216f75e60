#!/bin/bash
# Routing between two VRFs: h1's port is in VRF 1, h2's in VRF 2.  Without
# routes across, each VRF is closed (the packets are punted for lack of a
# route); routes in each VRF to the other VRF's neighbour connect them, and
# removing one closes the path again.
source "$(dirname "$0")/lib.sh"

two_hosts
in_ns h1 ip addr add 10.1.0.2/24 dev e0
in_ns h1 ip route add default via 10.1.0.1
in_ns h2 ip addr add 10.2.0.2/24 dev e0
in_ns h2 ip route add default via 10.2.0.1

start_responder r cpuh 0=$P0_MAC,10.1.0.1 1=$P1_MAC,10.2.0.1
start_ctl r
start_raw r 127.0.0.1 9080 p0 p1 cpu
cmd portvrf_add_0_1 portvrf_add_1_2 \
    myaddr4_add_10.1.0.1_32_0_1 myaddr4_add_10.2.0.1_32_0_2 \
    neigh4_add_4096_10.1.0.2_${H1_MAC}_1_${P0_MAC}_0 \
    neigh4_add_4097_10.2.0.2_${H2_MAC}_2_${P1_MAC}_1

# Closed VRFs: the echo request is punted from port 0, not forwarded.
in_ns h1 ping -c 2 -i 0.2 -W 1 10.2.0.2 >/dev/null 2>&1 && fail "VRF 1 reached VRF 2 without a route"
grep -q '^punt 0 other .*10.1.0.2 > 10.2.0.2 .*echo-request' "$RESPONDER_OUT" \
    || fail "the request without route was not punted"
wait_for 10 "a counter line" has_line '^counter 1 '
[ "$(counter_field 1 3)" -eq 0 ] || fail "port 1 sent frames while the VRFs were closed"

cmd route4_add_10.2.0.0_24_4097_0_1 route4_add_10.1.0.0_24_4096_0_2
wait_for 10 "ping across the VRFs" in_ns h1 ping -c 1 -W 1 10.2.0.2
check_ping h1 ping -c 5 -i 0.05 -W 2 10.2.0.2
check_ping h2 ping -c 5 -i 0.05 -W 2 10.1.0.2

# One direction removed: replies from h2 have no way back into VRF 1.
cmd route4_del_10.1.0.0_24_4096_0_2
wait_for 10 "the path to close" bash -c "! ip netns exec $(ns h1) ping -c 1 -W 1 10.2.0.2"
stop_session
echo PASS
