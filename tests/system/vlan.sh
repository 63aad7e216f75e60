#!/bin/bash
# A VLAN sub-interface: h1 reaches the router through VLAN 100 on its link
# (sub-interface 200 of port 0), h2 untagged on port 1.  ARP arrives tagged,
# is punted with the sub-interface number and answered through it.
source "$(dirname "$0")/lib.sh"

two_hosts
# The kernel's VLAN interface may be missing; a user-space one serves the
# same: h1's stack runs on tap0, whose frames cross e0 tagged with VLAN 100.
noip h1 e0
ip netns exec "$(ns h1)" "$PY" "$HERE/vlanshim.py" tap0 e0 100 "$WORK/shim.out" >"$WORK/shim.log" 2>&1 7>&- &
PIDS+=("$!")
wait_for 10 "the VLAN interface" grep -q '^ready$' "$WORK/shim.out"
setmac h1 tap0 $H1_MAC
in_ns h1 ip link set tap0 up
in_ns h1 ip addr add 10.1.0.2/24 dev tap0
in_ns h1 ip route add default via 10.1.0.1
in_ns h2 ip addr add 10.2.0.2/24 dev e0
in_ns h2 ip route add default via 10.2.0.1

start_responder r cpuh 200=$P0_MAC,10.1.0.1 1=$P1_MAC,10.2.0.1
start_ctl r
start_raw r 127.0.0.1 9080 p0 p1 cpu
cmd portvlan_add_200_0_100 portvrf_add_200_1 portvrf_add_1_1 \
    myaddr4_add_10.1.0.1_32_0_1 myaddr4_add_10.2.0.1_32_0_1 \
    neigh4_add_4096_10.1.0.2_${H1_MAC}_1_${P0_MAC}_200 \
    neigh4_add_4097_10.2.0.2_${H2_MAC}_1_${P1_MAC}_1

wait_for 10 "ping from h1 over VLAN 100 to h2" in_ns h1 ping -c 1 -W 1 10.2.0.2
check_ping h1 ping -c 5 -i 0.05 -W 2 10.2.0.2
check_ping h2 ping -c 5 -i 0.05 -W 2 10.1.0.2
grep -q '^punt 200 arp .*who has 10.1.0.1' "$RESPONDER_OUT" || fail "ARP not punted from sub-interface 200"
grep -q '^answered 200 ' "$RESPONDER_OUT" || fail "ARP not answered through sub-interface 200"

# A tagged datagram whose UDP checksum was left to offloading: the kernel
# hands it to qarel-raw without the tag, qarel-raw puts the tag back and
# completes the checksum at the right place, and h2's stack accepts it.
ip netns exec "$(ns h2)" timeout 10 socat -u UDP-RECV:7008 "OPEN:$WORK/udp.out,creat" 7>&- &
PIDS+=("$!")
wait_for 10 "the UDP receiver" bash -c "ip netns exec $(ns h2) ss -lun | grep -q 7008"
in_ns h1 "$PY" "$HERE/offload_send.py" e0 $P0_MAC $H1_MAC 100 10.1.0.2 10.2.0.2 7008 "offloaded checksum"
wait_for 10 "the datagram at h2" grep -q "offloaded checksum" "$WORK/udp.out"

# Untagged IPv4 on port 0 is dropped and counted: port 0 itself is in no VRF.
in_ns h1 ip addr add 10.3.0.2/24 dev e0
in_ns h1 ip neigh add 10.3.0.9 lladdr $P0_MAC dev e0
wait_for 10 "a counter line" has_line '^counter 0 '
drops=$(counter_field 0 5)
in_ns h1 ping -c 3 -i 0.1 -W 1 -I e0 10.3.0.9 >/dev/null 2>&1 && fail "untagged frames on port 0 answered"
wait_for 10 "3 more drops on port 0" counter_at_least 0 5 $((drops + 3))

# The sub-interface's counter line: received and sent tagged frames.
wait_for 10 "the counter line of sub-interface 200" counter_at_least 200 3 10
counter_at_least 200 1 10 || fail "sub-interface 200 received too few frames"
stop_session
echo PASS
