#!/bin/bash
# Bridging through qarel-raw: two hosts in one bridge ping each other through
# programmed MAC entries; a broadcast (an address the bridge does not know)
# is punted, not flooded; the Linux kernel's own VXLAN device in a third
# namespace is a member of the bridge through a VXLAN head: ping and UDP
# cross it in both directions (qarel encapsulates towards the kernel and
# terminates what the kernel sends back).  The kernel picks each flow's UDP
# source port from a hash of the inner frame, as VXLAN peers do: 100 flows
# from distinct inner ports, sent from many outer source ports, all arrive.
source "$(dirname "$0")/lib.sh"

two_hosts
mkns v
veth v e0 r p3
P3_MAC=02:00:00:00:03:01
V_MAC=02:00:00:00:03:02   # underlay interface of the VXLAN peer
VX_MAC=02:00:00:00:03:12  # the kernel's VXLAN device
setmac r p3 $P3_MAC
setmac v e0 $V_MAC
noip r p3

in_ns h1 ip addr add 10.5.0.1/24 dev e0
in_ns h2 ip addr add 10.5.0.2/24 dev e0
# the data plane does not flood: the hosts know the addresses in advance
in_ns h1 ip neigh add 10.5.0.2 lladdr $H2_MAC dev e0 nud permanent
in_ns h1 ip neigh add 10.5.0.3 lladdr $VX_MAC dev e0 nud permanent
in_ns h2 ip neigh add 10.5.0.1 lladdr $H1_MAC dev e0 nud permanent
in_ns v ip addr add 10.77.0.2/24 dev e0
in_ns v ip neigh add 10.77.0.1 lladdr $P3_MAC dev e0 nud permanent
# the kernel's default source ports: a hash of each inner flow
in_ns v ip link add vx0 type vxlan id 42 dstport 4789 local 10.77.0.2 nolearning
in_ns v ip link set vx0 address $VX_MAC up
in_ns v ip addr add 10.5.0.3/24 dev vx0
in_ns v ip neigh add 10.5.0.1 lladdr $H1_MAC dev vx0 nud permanent
in_ns v bridge fdb append 00:00:00:00:00:00 dev vx0 dst 10.77.0.1

# data ports: p0 0, p1 1, p3 2; the CPU port is the last one.  The underlay
# port p3 is routed in VRF 1, where 10.77.0.1 is the router's; the VXLAN
# receive entry hands the inner frames to interface 40, a member of bridge 5.
start_ctl r -i cpuh
start_raw r 127.0.0.1 9080 p0 p1 p3 cpu
cmd portbridge_add_0_5 portbridge_add_1_5 portbridge_add_40_5 portvrf_add_2_1 \
    myaddr4_add_10.77.0.1_32_x_1 \
    bridgemac_add_5_${H1_MAC}_0 bridgemac_add_5_${H2_MAC}_1 \
    neigh4_add_4100_10.77.0.2_${V_MAC}_1_${P3_MAC}_2 \
    bridgevxlan4_add_5_${VX_MAC}_10.77.0.1_10.77.0.2_4100_42_1_40_4789_4789

wait_for 10 "a bridged ping from h1 to h2" in_ns h1 ping -c 1 -W 1 10.5.0.2
check_ping h1 ping -c 5 -i 0.05 -W 2 10.5.0.2
check_ping h2 ping -c 5 -i 0.05 -W 2 10.5.0.1

# an address nobody programmed: its ARP broadcast goes to the control plane
in_ns h1 ping -c 1 -W 1 10.5.0.9 >/dev/null 2>&1 || true
wait_for 5 "the punted ARP broadcast" has_line "^punt 0 ffffffffffff${H1_MAC//:/}0806"

# The kernel's VXLAN peer, both ways: h1's echo requests reach its IP stack
# through the VXLAN device and its answers come back through qarel's
# termination; then the peer pings h1, and UDP crosses both ways.
icmp() {
    in_ns v awk -v f="$1" '$1 == "Icmp:" { if (!n) { for (i = 2; i <= NF; i++) c[$i] = i; n = 1 } else print $(c[f]) }' /proc/net/snmp
}
vx() { in_ns v cat "/sys/class/net/vx0/statistics/$1"; }
echos0=$(icmp InEchos)
rx0=$(vx rx_packets)
tx0=$(vx tx_packets)
check_ping h1 ping -c 5 -i 0.05 -W 2 10.5.0.3
[ $(($(icmp InEchos) - echos0)) -ge 5 ] || fail "the VXLAN peer's IP stack saw $(($(icmp InEchos) - echos0)) echo requests"
check_ping v ping -c 5 -i 0.05 -W 2 10.5.0.1
[ $(($(vx rx_packets) - rx0)) -ge 10 ] || fail "the VXLAN device received $(($(vx rx_packets) - rx0)) frames"
[ $(($(vx tx_packets) - tx0)) -ge 10 ] || fail "the VXLAN device sent $(($(vx tx_packets) - tx0)) frames"

payload=$(head -c 600 /dev/urandom | base64 -w0)
udp_echo v h1 10.5.0.3 7007
udp_echo h1 v 10.5.0.1 7008

# 100 flows from the VXLAN peer's side to h1 and back, each from its own
# inner source port; the outer source ports the kernel chose are captured
ip netns exec "$(ns v)" tcpdump -i e0 -nn --immediate-mode -U -w "$WORK/vxlan.pcap" udp dst port 4789 \
    >"$WORK/tcpdump.log" 2>&1 7>&- &
TCPDUMP_PID=$!
PIDS+=("$TCPDUMP_PID")
wait_for 10 "tcpdump in the VXLAN peer" grep -q listening "$WORK/tcpdump.log"
in_ns h1 "$PY" "$HERE/udp_flows.py" serve 10.5.0.1 7100 30 >"$WORK/flows-serve.out" 2>&1 7>&- &
PIDS+=("$!")
wait_for 10 "the flow echo server in h1" grep -q ready "$WORK/flows-serve.out"
in_ns v "$PY" "$HERE/udp_flows.py" send 10.5.0.1 7100 100 21000 >"$WORK/flows.out" 2>&1 ||
    fail "flows through the VXLAN peer: $(cat "$WORK/flows.out")"
kill "$TCPDUMP_PID" 2>/dev/null
wait "$TCPDUMP_PID" 2>/dev/null || true
ports=$(tcpdump -nn -r "$WORK/vxlan.pcap" 2>/dev/null | sed -n 's/.* 10\.77\.0\.2\.\([0-9]*\) > .*/\1/p' | sort -u | wc -l)
log "the VXLAN peer sent from $ports distinct UDP source ports"
[ "$ports" -ge 10 ] || fail "the VXLAN peer used only $ports source ports: the test does not show hashed source ports"

# the receive entry counted what it decapsulated: VRF 1, UDP, from the peer
wait_for 20 "the tunnel counter line" has_line "^tunnel4_cnt 1 17 10.77.0.2 10.77.0.1 4789 4789 ([1-9][0-9]+) "
stop_session
echo PASS
