#!/bin/bash
# IPv4 and IPv6 routing between two namespaces through qarel-raw: ARP and
# neighbour solicitations are punted to the CPU port and answered there by
# the test; ping and a UDP echo cross the router in both directions.
source "$(dirname "$0")/lib.sh"

two_hosts
in_ns h1 ip addr add 10.1.0.2/24 dev e0
in_ns h1 ip addr add fd01::2/64 dev e0 nodad
in_ns h1 ip route add default via 10.1.0.1
in_ns h1 ip -6 route add default via fd01::1
in_ns h2 ip addr add 10.2.0.2/24 dev e0
in_ns h2 ip addr add fd02::2/64 dev e0 nodad
in_ns h2 ip route add default via 10.2.0.1
in_ns h2 ip -6 route add default via fd02::1

start_responder r cpuh 0=$P0_MAC,10.1.0.1,fd01::1 1=$P1_MAC,10.2.0.1,fd02::1
start_ctl r -i cpuh
start_raw r 127.0.0.1 9080 p0 p1 cpu
cmd portvrf_add_0_1 portvrf_add_1_1 \
    myaddr4_add_10.1.0.1_32_0_1 myaddr4_add_10.2.0.1_32_0_1 \
    myaddr6_add_fd01::1_128_0_1 myaddr6_add_fd02::1_128_0_1 \
    neigh4_add_4096_10.1.0.2_${H1_MAC}_1_${P0_MAC}_0 \
    neigh4_add_4097_10.2.0.2_${H2_MAC}_1_${P1_MAC}_1 \
    neigh6_add_4098_fd01::2_${H1_MAC}_1_${P0_MAC}_0 \
    neigh6_add_4099_fd02::2_${H2_MAC}_1_${P1_MAC}_1

# The first ping waits for the answered ARP of both hosts.
wait_for 10 "IPv4 ping from h1 to h2" in_ns h1 ping -c 1 -W 1 10.2.0.2
check_ping h1 ping -c 5 -i 0.05 -W 2 10.2.0.2
check_ping h2 ping -c 5 -i 0.05 -W 2 10.1.0.2
wait_for 10 "IPv6 ping from h1 to h2" in_ns h1 ping -6 -c 1 -W 1 fd02::2
check_ping h1 ping -6 -c 5 -i 0.05 -W 2 fd02::2
check_ping h2 ping -6 -c 5 -i 0.05 -W 2 fd01::2

# The resolution went through the CPU port: requests punted from the right
# port, seen both by the test's responder and by qarelctl.
grep -q '^answered 0 Ether / ARP is at' "$RESPONDER_OUT" || fail "no ARP answered on port 0"
grep -q '^answered 1 Ether / ARP is at' "$RESPONDER_OUT" || fail "no ARP answered on port 1"
grep -q '^punt 0 ns ' "$RESPONDER_OUT" || fail "no neighbour solicitation punted from port 0"
grep -q '^punt 1 ns ' "$RESPONDER_OUT" || fail "no neighbour solicitation punted from port 1"
has_line "^punt 0 ffffffffffff${H1_MAC//:/}0806" || fail "qarelctl saw no ARP punt from port 0"
in_ns h1 ip neigh show 10.1.0.1 | grep -q "lladdr $P0_MAC" || fail "h1 did not learn the router's MAC"

# UDP echo both ways: the hosts leave UDP checksums to offloading, which
# qarel-raw completes before forwarding.
payload=$(head -c 600 /dev/urandom | base64 -w0)
for dst in 10.2.0.2 fd02::2; do
    ip netns exec "$(ns h2)" timeout 10 socat UDP6-RECVFROM:7007,ipv6only=0,reuseaddr PIPE 7>&- &
    PIDS+=("$!")
    wait_for 10 "the UDP echo server" bash -c "ip netns exec $(ns h2) ss -lun | grep -q 7007"
    [[ $dst == *:* ]] && target="[$dst]" || target=$dst
    got=$(echo "$payload" | in_ns h1 socat -T 2 - "UDP:$target:7007") || fail "UDP echo via $dst failed"
    [ "$got" = "$payload" ] || fail "UDP echo via $dst returned other data"
done

# Counter lines: what crossed the router, in both directions.
wait_for 10 "port 1 transmit counter" bash -c "[ \$(grep -E '^counter 1 ' '$CTL_OUT' | tail -n 1 | cut -d' ' -f4) -ge 22 ]"
[ "$(counter_field 0 3)" -ge 22 ] || fail "port 0 transmitted $(counter_field 0 3) frames"
[ "$(counter_field 2 3)" -ge 4 ] || fail "CPU port sent only $(counter_field 2 3) punts"
stop_session
echo PASS
