#!/bin/bash
# ECMP through qarel with Linux as the control plane: the router's kernel
# has a multipath route to 10.9.0.0/24 via h2 (port 1) and h3 (port 2),
# which both hold 10.9.0.1; qarel-linuxcp makes it a next-hop group.  Many
# UDP flows from h1 spread over both; when h3's link goes down every flow
# reaches h2 within a second, and the group line follows the kernel.
# An IPv6 multipath route with weights becomes a group too.
# With QAREL_ECMP_FRR=1 the route is FRR's: two static routes of staticd,
# which zebra installs through kernel nexthop objects.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/linuxcp.sh"

LCP_PORTS="p0 p1 p2"
LCP_OPTS="--mac 2=02:00:00:00:03:01"
mkns d
mkns r
for h in h1 h2 h3; do mkns $h; done
veth h1 e0 d p0
veth h2 e0 d p1
veth h3 e0 d p2
veth d cpu r cpuh
for i in p0 p1 p2 cpu; do noip d $i; done
noip r cpuh
in_ns r sysctl -qw net.ipv4.ip_forward=0
start_lcp
start_lcp_raw
wait_for 10 "the taps" in_ns r ip link show qa-p2
in_ns r ip addr add 10.1.0.1/24 dev qa-p0
in_ns r ip addr add 10.2.0.1/24 dev qa-p1
in_ns r ip addr add 10.3.0.1/24 dev qa-p2
in_ns h1 ip addr add 10.1.0.2/24 dev e0
in_ns h1 ip route add default via 10.1.0.1
for i in 2 3; do
    in_ns h$i ip addr add 10.$i.0.2/24 dev e0
    in_ns h$i ip addr add 10.9.0.1/32 dev lo
    in_ns h$i ip route add default via 10.$i.0.1
done
FRR_MODE=${QAREL_ECMP_FRR:-}
if [ -n "$FRR_MODE" ]; then
    [ -x /usr/lib/frr/staticd ] || fail "staticd (Debian frr) is not installed"
    printf 'hostname r\n' >"$WORK/zebra.conf"
    printf 'hostname r\nip route 10.9.0.0/24 10.2.0.2\nip route 10.9.0.0/24 10.3.0.2\n' >"$WORK/staticd.conf"
    start_frr zebra staticd
    wait_for 20 "FRR's route through a nexthop group" bash -c "ip -n $(ns r) route show 10.9.0.0/24 | grep -q 'nhid'"
else
    in_ns r ip route add 10.9.0.0/24 nexthop via 10.2.0.2 dev qa-p1 nexthop via 10.3.0.2 dev qa-p2
    # IPv6 too (the kernel's own notification of a multipath IPv6 route).
    in_ns r ip -6 route add fd09::/64 nexthop via fe80::2 dev qa-p1 nexthop via fe80::3 dev qa-p2 weight 3
    wait_for 10 "the IPv6 group route in qarel" grep -q '^grouproute6_add_fd09::_64_[0-9]*_0_1$' "$LCP_LOG"
    group6=$(grep -o '^grouproute6_add_fd09::_64_[0-9]*' "$LCP_LOG" | tail -n 1 | cut -d_ -f5)
    grep -Eq "^nhgroup_add_${group6}_[0-9]+_1_[0-9]+_3\$" "$LCP_LOG" ||
        fail "IPv6 group $group6 is not two members of weights 1 and 3: $(grep nhgroup "$LCP_LOG")"
fi

# The group of both gateways' neighbour ids and the route through it.
wait_for 10 "the group route in qarel" grep -q '^grouproute4_add_10.9.0.0_24_[0-9]*_0_1$' "$LCP_LOG"
group=$(grep -o '^grouproute4_add_10.9.0.0_24_[0-9]*' "$LCP_LOG" | tail -n 1 | cut -d_ -f5)
wait_for 20 "h2's and h3's neighbours in qarel" bash -c "grep -q '^neigh4_add_[0-9]*_10.2.0.2_' '$LCP_LOG' && grep -q '^neigh4_add_[0-9]*_10.3.0.2_' '$LCP_LOG'"
id2=$(grep -o '^neigh4_add_[0-9]*_10.2.0.2_' "$LCP_LOG" | tail -n 1 | cut -d_ -f3)
id3=$(grep -o '^neigh4_add_[0-9]*_10.3.0.2_' "$LCP_LOG" | tail -n 1 | cut -d_ -f3)
both="^nhgroup_add_[0-9]*_(${id2}_[0-9]*_${id3}|${id3}_[0-9]*_${id2})_[0-9]*\$"
grep -Eq "^nhgroup_add_${group}_(${id2}_[0-9]*_${id3}|${id3}_[0-9]*_${id2})_[0-9]*\$" "$LCP_LOG" ||
    fail "group $group is not h2's and h3's neighbours: $(grep nhgroup "$LCP_LOG")"
wait_for 20 "h1 reaching 10.9.0.1" in_ns h1 ping -c 1 -W 1 10.9.0.1

FLOWS=64
for i in 2 3; do
    in_ns h$i "$PY" "$HERE/ecmp_flows.py" receive 5000 "$WORK/h$i.arrivals" 8 >"$WORK/h$i.ready" 2>&1 &
    PIDS+=("$!")
done
wait_for 5 "the receivers" bash -c "grep -q ready '$WORK/h2.ready' && grep -q ready '$WORK/h3.ready'"
in_ns h1 "$PY" "$HERE/ecmp_flows.py" send 10.9.0.1 5000 $FLOWS 20000 4 &
sender=$!
PIDS+=("$sender")
# Every flow has arrived somewhere, then h3's link goes down.
wait_for 5 "every flow at h2 or h3" bash -c \
    "[ \$(cat '$WORK/h2.arrivals' '$WORK/h3.arrivals' | awk '{print \$2}' | sort -u | wc -l) -eq $FLOWS ]"
sleep 0.3
t0=$(date +%s.%N)
ip -n "$(ns h3)" link set e0 down
wait "$sender"
"$PY" "$HERE/ecmp_flows.py" check "$WORK/h2.arrivals" "$WORK/h3.arrivals" "$t0" $FLOWS 1.0 || fail "the flows did not move to h2 in time"

# The control plane follows: qarel's port state turns the tap's carrier
# off, the group loses h3's neighbour, and gets it back with the link.
# With FRR the kernel drops the nexthop object of the dead link from the
# group by itself (the route goes to h2 alone); FRR 8.4's zebra does not
# put it back into the kernel's group when the link returns, so neither
# does qarel, which follows the kernel.
if [ -n "$FRR_MODE" ]; then
    wait_for 10 "the route through h2 alone" grep -Eq \
        "^(nhgroup_add_${group}_${id2}_[0-9]*|route4_add_10.9.0.0_24_${id2}_0_1)\$" "$LCP_LOG"
    exit 0
fi
wait_for 10 "the group without h3" grep -q "^nhgroup_add_${group}_${id2}_1\$" "$LCP_LOG"
ip -n "$(ns h3)" link set e0 up
wait_for 20 "the group with h3 again" bash -c "[ \$(grep -Ec '$both' '$LCP_LOG') -ge 2 ]"
grep -q "^route4_add_10.9.0.0_24_" "$LCP_LOG" && fail "the multipath route became a single route"
exit 0
