#!/bin/bash
# The Linux kernel's own VXLAN device as the far end of the VXLAN head: the
# frames qarel builds are replayed onto a veth whose peer, in another network
# namespace, carries a kernel VXLAN device.  The kernel must decapsulate them
# and deliver the inner ICMP echo requests to its IP stack, which answers them
# back through the same VXLAN device.
#
# usage: run.sh GENERATOR   (GENERATOR writes the pcap: qarel_vxlan_pcap)
set -u
gen=$1
count=3
if [ "$(id -u)" != 0 ]; then
    echo "skipped: needs root for network namespaces"
    exit 77
fi
tag=qvx$$
a=${tag}a
b=${tag}b
work=$(mktemp -d)
cleanup() {
    ip netns del "$a" 2>/dev/null
    ip netns del "$b" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    ip -n "$b" -s link show vx0 2>/dev/null
    exit 1
}

ip netns add "$a" || fail "netns"
ip netns add "$b" || fail "netns"
ip link add "${tag}0" netns "$a" type veth peer name "${tag}1" netns "$b" || fail "veth"
ip -n "$a" link set lo up
ip -n "$b" link set lo up
ip -n "$a" link set "${tag}0" address 02:00:00:00:77:01 up
ip -n "$b" link set "${tag}1" address 02:00:00:00:77:02 up
ip -n "$b" addr add 10.77.0.2/24 dev "${tag}1"
ip -n "$b" neigh add 10.77.0.1 lladdr 02:00:00:00:77:01 dev "${tag}1" nud permanent
ip -n "$b" link add vx0 type vxlan id 42 dstport 4789 local 10.77.0.2 nolearning || fail "kernel vxlan device"
ip -n "$b" link set vx0 address 02:00:00:00:77:12 up
ip -n "$b" addr add 192.168.77.2/24 dev vx0
ip -n "$b" neigh add 192.168.77.1 lladdr 02:00:00:00:77:11 dev vx0 nud permanent
bridge -n "$b" fdb append 00:00:00:00:00:00 dev vx0 dst 10.77.0.1 || fail "fdb"

"$gen" "$work/vxlan.pcap" "$count" || fail "generator"

# one counter of the namespace's ICMP statistics
icmp() {
    ip netns exec "$b" awk -v f="$1" '$1 == "Icmp:" { if (!n) { for (i = 2; i <= NF; i++) c[$i] = i; n = 1 } else print $(c[f]) }' /proc/net/snmp
}
vxrx() { ip netns exec "$b" cat /sys/class/net/vx0/statistics/rx_packets; }
vxtx() { ip netns exec "$b" cat /sys/class/net/vx0/statistics/tx_packets; }
echos0=$(icmp InEchos)
replies0=$(icmp OutEchoReps)
rx0=$(vxrx)
tx0=$(vxtx)

ip netns exec "$a" /usr/bin/python3 -c "
from scapy.all import rdpcap, sendp
sendp(rdpcap('$work/vxlan.pcap'), iface='${tag}0', verbose=False)
" || fail "replay"

# the kernel handles the frames asynchronously: wait for the counters
for _ in $(seq 100); do
    [ $(( $(icmp InEchos) - echos0 )) -ge "$count" ] && [ $(( $(icmp OutEchoReps) - replies0 )) -ge "$count" ] &&
        [ $(( $(vxtx) - tx0 )) -ge "$count" ] && break
    sleep 0.05
done
rx=$(( $(vxrx) - rx0 ))
tx=$(( $(vxtx) - tx0 ))
echos=$(( $(icmp InEchos) - echos0 ))
replies=$(( $(icmp OutEchoReps) - replies0 ))
echo "vx0 received $rx, ICMP echo requests $echos, replies $replies, vx0 sent $tx"
[ "$rx" -eq "$count" ] || fail "the VXLAN device received $rx of $count frames"
[ "$echos" -eq "$count" ] || fail "the IP stack saw $echos of $count echo requests"
[ "$replies" -eq "$count" ] || fail "the IP stack answered $replies of $count"
[ "$tx" -ge "$count" ] || fail "the replies did not leave through the VXLAN device"
echo "PASS"
