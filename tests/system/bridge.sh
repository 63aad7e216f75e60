#!/bin/bash
# Bridging through qarel-raw: two hosts in one bridge ping each other through
# programmed MAC entries; a broadcast (an address the bridge does not know)
# is punted, not flooded; frames to a MAC behind a VXLAN head reach the
# Linux kernel's own VXLAN device in a third namespace, which decapsulates
# them and answers the pings inside with its own IP stack.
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
in_ns v ip link add vx0 type vxlan id 42 dstport 4789 local 10.77.0.2 nolearning
in_ns v ip link set vx0 address $VX_MAC up
in_ns v ip addr add 10.5.0.3/24 dev vx0
in_ns v ip neigh add 10.5.0.1 lladdr $H1_MAC dev vx0 nud permanent
in_ns v bridge fdb append 00:00:00:00:00:00 dev vx0 dst 10.77.0.1

# data ports: p0 0, p1 1, p3 2; the CPU port is the last one
start_ctl r -i cpuh
start_raw r 127.0.0.1 9080 p0 p1 p3 cpu
cmd portbridge_add_0_5 portbridge_add_1_5 \
    bridgemac_add_5_${H1_MAC}_0 bridgemac_add_5_${H2_MAC}_1 \
    neigh4_add_4100_10.77.0.2_${V_MAC}_1_${P3_MAC}_2 \
    bridgevxlan4_add_5_${VX_MAC}_10.77.0.1_10.77.0.2_4100_42_1_40_4789_4789

wait_for 10 "a bridged ping from h1 to h2" in_ns h1 ping -c 1 -W 1 10.5.0.2
check_ping h1 ping -c 5 -i 0.05 -W 2 10.5.0.2
check_ping h2 ping -c 5 -i 0.05 -W 2 10.5.0.1

# an address nobody programmed: its ARP broadcast goes to the control plane
in_ns h1 ping -c 1 -W 1 10.5.0.9 >/dev/null 2>&1 || true
wait_for 5 "the punted ARP broadcast" has_line "^punt 0 ffffffffffff${H1_MAC//:/}0806"

# The kernel's VXLAN peer.  Its answers go back over VXLAN to 10.77.0.1;
# receiving them is tunnel termination, so here only the peer is checked.
icmp() {
    in_ns v awk -v f="$1" '$1 == "Icmp:" { if (!n) { for (i = 2; i <= NF; i++) c[$i] = i; n = 1 } else print $(c[f]) }' /proc/net/snmp
}
vx() { in_ns v cat "/sys/class/net/vx0/statistics/$1"; }
echos0=$(icmp InEchos)
replies0=$(icmp OutEchoReps)
rx0=$(vx rx_packets)
in_ns h1 ping -c 3 -i 0.05 -W 1 10.5.0.3 >/dev/null 2>&1 || true
peer_answered() {
    [ $(($(icmp InEchos) - echos0)) -ge 3 ] && [ $(($(icmp OutEchoReps) - replies0)) -ge 3 ]
}
wait_for 5 "the VXLAN peer to answer three echo requests" peer_answered
[ $(($(vx rx_packets) - rx0)) -ge 3 ] || fail "the VXLAN device received $(($(vx rx_packets) - rx0)) frames"
stop_session
echo PASS
