#!/bin/bash
# A routing daemon programs qarel through qarel-linuxcp: FRR in the router
# namespace forms an OSPF adjacency over the tap of port 1 with BIRD on h2
# (its hellos cross qarel's punt and injection path), learns h2's stub
# prefix and installs it in the kernel; the route reaches qarel, traffic to
# the prefix crosses qarel, and withdrawing the prefix removes the route.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/linuxcp.sh"
command -v bird >/dev/null || fail "bird (Debian bird2) is not installed"
[ -x /usr/lib/frr/ospfd ] || fail "ospfd (Debian frr) is not installed"

linuxcp_router
in_ns r ip addr add 10.1.0.1/24 dev qa-p0
in_ns r ip addr add 10.2.0.1/24 dev qa-p1
in_ns h1 ip addr add 10.1.0.2/24 dev e0
in_ns h1 ip route add default via 10.1.0.1
in_ns h2 ip addr add 10.2.0.2/24 dev e0
in_ns h2 ip route add default via 10.2.0.1
# The stub prefix sits on a veth pair inside h2.
ip -n "$(ns h2)" link add e1 type veth peer name e1p
ip -n "$(ns h2)" link set e1 up
ip -n "$(ns h2)" link set e1p up
in_ns h2 ip addr add 10.77.0.1/24 dev e1

# The configurations are the examples of the guide (examples/linux-router):
# FRR's frr.conf for zebra and ospfd in the router, BIRD's peer on h2.
EXAMPLES=$(cd "$(dirname "$0")/../../examples/linux-router" && pwd)
cp "$EXAMPLES/frr.conf" "$WORK/ospfd.conf"
printf 'hostname r\n' >"$WORK/zebra.conf"
start_frr zebra ospfd
cp "$EXAMPLES/bird-peer.conf" "$WORK/bird-h2.conf"
ip netns exec "$(ns h2)" bird -f -c "$WORK/bird-h2.conf" -s "$WORK/bird-h2.ctl" -P "$WORK/bird-h2.pid" \
    >"$WORK/bird-h2.log" 2>&1 7>&- &
PIDS+=("$!")

# FRR's own route: protocol ospf (BIRD's would say bird)
wait_for 60 "FRR's OSPF route in the kernel" bash -c "ip -n $(ns r) route show 10.77.0.0/24 proto ospf | grep -q 'via 10.2.0.2'"
wait_for 10 "the OSPF route in qarel" grep -q '^route4_add_10.77.0.0_24_[0-9]*_0_1$' "$LCP_LOG"
wait_for 20 "ping from h1 to the learned prefix" in_ns h1 ping -c 1 -W 1 10.77.0.1
before=$(lcp_counter 1 tx)
check_ping h1 ping -c 20 -i 0.02 -W 2 10.77.0.1
[ "$(in_ns r sysctl -n net.ipv4.ip_forward)" = 0 ] || fail "the router kernel forwards"
wait_for 10 "qarel's counters of port 1" lcp_counter_above 1 tx $((before + 20))

# Withdrawn: the stub interface goes down on h2.
ip -n "$(ns h2)" link set e1 down
wait_for 30 "the route's removal from qarel" grep -q '^route4_del_10.77.0.0_24_' "$LCP_LOG"
in_ns h1 ping -c 2 -W 1 10.77.0.1 >/dev/null 2>&1 && fail "10.77.0.1 still reachable after the withdrawal"
exit 0
