#!/bin/bash
# Linux as the control plane: qarel-linuxcp gives the data ports of
# qarel-raw taps in a router namespace whose kernel does not forward; the
# addresses, the static route and the neighbours the kernel resolves on the
# taps reach qarel, and ping crosses qarel between two hosts.  A route
# deleted while the data plane is away is gone when it comes back, and a
# neighbour that goes away is removed.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/linuxcp.sh"

linuxcp_router
in_ns r ip addr add 10.1.0.1/24 dev qa-p0
in_ns r ip addr add 10.2.0.1/24 dev qa-p1
in_ns r ip addr add fd01::1/64 dev qa-p0 nodad
in_ns r ip addr add fd02::1/64 dev qa-p1 nodad
in_ns h1 ip addr add 10.1.0.2/24 dev e0
in_ns h1 ip addr add fd01::2/64 dev e0 nodad
in_ns h1 ip route add default via 10.1.0.1
in_ns h1 ip -6 route add default via fd01::1
in_ns h2 ip addr add 10.2.0.2/24 dev e0
in_ns h2 ip addr add 10.99.0.1/16 dev e0
in_ns h2 ip addr add fd02::2/64 dev e0 nodad
in_ns h2 ip route add default via 10.2.0.1
in_ns h2 ip -6 route add default via fd02::1
in_ns r ip route add 10.99.0.0/16 via 10.2.0.2

wait_for 10 "the static route in qarel" grep -q '^route4_add_10.99.0.0_16_[0-9]*_0_1$' "$LCP_LOG"
grep -q '^myaddr4_add_10.1.0.1_32_0_1$' "$LCP_LOG" || fail "address of qa-p0 not programmed"
grep -q '^myaddr6_add_fd02::1_128_0_1$' "$LCP_LOG" || fail "IPv6 address of qa-p1 not programmed"
grep -q '^portvrf_add_0_1$' "$LCP_LOG" || fail "port 0 not routed"

# The first pings wait for the kernel to resolve the hosts.
wait_for 20 "IPv4 ping from h1 to h2" in_ns h1 ping -c 1 -W 1 10.2.0.2
wait_for 20 "IPv6 ping from h1 to h2" in_ns h1 ping -6 -c 1 -W 1 fd02::2
wait_for 10 "the neighbours in qarel" grep -q "^neigh4_add_[0-9]*_10.2.0.2_$(mac h2 e0)_1_02:00:00:00:02:01_1$" "$LCP_LOG"
before=$(lcp_counter 1 tx)
check_ping h1 ping -c 20 -i 0.02 -W 2 10.2.0.2
check_ping h1 ping -6 -c 20 -i 0.02 -W 2 fd02::2
check_ping h1 ping -c 20 -i 0.02 -W 2 10.99.0.1
wait_for 10 "the host's transmit failures in the status" grep -q '^txfailed 1 [0-9]' "$LCP_STATUS"
grep -Eq '^updated [0-9]+\.[0-9]{3}$' "$LCP_STATUS" || fail "the status has no timestamp"
# Full-size frames to the router itself cross the CPU port with the port
# header in front: qarel-linuxcp raised its end of the link to fit, qarel-raw
# said that its end was too small, and fits once that end is raised too.
grep -q "MTU of cpuh raised from 1500 to 1508" "$WORK/lcp.log" || fail "the CPU link's MTU was not raised"
grep -q "the CPU port cpu has MTU 1500, less than 1504" "$WORK/raw.log" || fail "qarel-raw did not report the CPU port's MTU"
in_ns h1 ping -c 1 -W 1 -s 1472 -M do 10.1.0.1 >/dev/null 2>&1 && fail "a full-size frame crossed a CPU link that is too small"
ip -n "$(ns d)" link set cpu mtu 1508
check_ping h1 ping -c 5 -i 0.05 -W 2 -s 1472 -M do 10.1.0.1
# qarel forwarded them: the router namespace's kernel does not.
[ "$(in_ns r sysctl -n net.ipv4.ip_forward)" = 0 ] || fail "the router kernel forwards"
wait_for 10 "qarel's counters of port 1" lcp_counter_above 1 tx $((before + 60))

# The data plane goes away; the static route is deleted meanwhile.
kill "$RAW_PID"
wait "$RAW_PID" || true
wait_for 10 "the disconnect" grep -q '^connected no' "$LCP_STATUS"
in_ns r ip route del 10.99.0.0/16
start_lcp_raw
wait_for 10 "the resync" bash -c "[ \$(grep -c '^# connected' '$LCP_LOG') -ge 2 ]"
wait_for 10 "the addresses again" bash -c "sed -n '/^# connected/h; /^# connected/!H; \${x;p}' '$LCP_LOG' | grep -q '^myaddr4_add_10.2.0.1_32_0_1$'"
session=$(sed -n '/^# connected/h; /^# connected/!H; ${x;p}' "$LCP_LOG")
grep -q '10.99.0.0' <<<"$session" && fail "the deleted route came back: $session"
wait_for 20 "ping after the reconnect" in_ns h1 ping -c 1 -W 1 10.2.0.2
in_ns h1 ping -c 2 -W 1 10.99.0.1 >/dev/null 2>&1 && fail "10.99.0.1 still reachable without its route"

# A neighbour that goes away: the kernel's verification fails and the
# neighbour leaves qarel.
id=$(grep -o "^neigh4_add_[0-9]*_10.2.0.2_" "$LCP_LOG" | tail -n 1 | cut -d_ -f3)
ip netns del "$(ns h2)"
wait_for 40 "the neighbour's removal" grep -q "^neigh4_del_${id}_10.2.0.2_" "$LCP_LOG"
