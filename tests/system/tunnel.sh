#!/bin/bash
# IP tunnels between two qarel-raw routers, each in its own namespace with
# its own qarelctl: h1 -- A ==tunnel over the underlay== B -- h2.  For every
# tunnel kind one command line per router programs both halves; ping and a
# UDP echo cross the tunnel in both directions (each router encapsulates
# towards the other and terminates what the other sends), and the routers'
# tunnel counter lines count the decapsulated packets.
source "$(dirname "$0")/lib.sh"

H1_MAC=02:00:00:00:01:02
H2_MAC=02:00:00:00:02:02
A0_MAC=02:00:00:00:01:01   # A towards h1
A1_MAC=02:00:00:00:09:01   # A on the underlay
B0_MAC=02:00:00:00:09:02   # B on the underlay
B1_MAC=02:00:00:00:02:01   # B towards h2

mkns h1
mkns h2
mkns ra
mkns rb
veth h1 e0 ra p0
veth ra ua rb ub
veth rb p1 h2 e0
veth ra cpu ra cpuh
veth rb cpu rb cpuh
setmac h1 e0 $H1_MAC
setmac h2 e0 $H2_MAC
setmac ra p0 $A0_MAC
setmac ra ua $A1_MAC
setmac rb ub $B0_MAC
setmac rb p1 $B1_MAC
for i in p0 ua cpu cpuh; do noip ra $i; done
for i in ub p1 cpu cpuh; do noip rb $i; done

# the hosts know their router's MAC: no ARP through the tunnel test
in_ns h1 ip addr add 10.1.0.2/24 dev e0
in_ns h1 ip neigh add 10.1.0.1 lladdr $A0_MAC dev e0 nud permanent
in_ns h1 ip route add 10.2.0.0/24 via 10.1.0.1
in_ns h2 ip addr add 10.2.0.2/24 dev e0
in_ns h2 ip neigh add 10.2.0.1 lladdr $B1_MAC dev e0 nud permanent
in_ns h2 ip route add 10.1.0.0/24 via 10.2.0.1

# Router A through lib.sh (descriptor 7, $CTL_OUT); router B alike on
# descriptor 8.  Neither keeps the other's command pipe open.
start_ctl ra
start_raw ra 127.0.0.1 9080 p0 ua cpu
CTLB_OUT="$WORK/ctlb.out"
mkfifo "$WORK/ctlb.in"
ip netns exec "$(ns rb)" "$BIN/qarelctl" -p 9080 -o "$CTLB_OUT" -e <"$WORK/ctlb.in" \
    >"$WORK/announceb.out" 2>"$WORK/ctlb.log" 7>&- &
CTLB_PID=$!
PIDS+=("$CTLB_PID")
exec 8>"$WORK/ctlb.in"
wait_for 10 "router B's qarelctl to listen" grep -q listening "$WORK/ctlb.log"
ip netns exec "$(ns rb)" env qarelNOCONS=1 "$BIN/qarel-raw" -t "$THREADS" $RAW_OPTS 127.0.0.1 9080 ub p1 cpu \
    >"$WORK/rawb.log" 2>&1 7>&- 8>&- &
RAWB_PID=$!
PIDS+=("$RAWB_PID")
wait_for 10 "router B's announcement" grep -q '^nomore$' "$WORK/announceb.out"
cmdb() { printf '%s\n' "$@" >&8; }

# A: h1 on port 0 in VRF 1, the underlay on port 1 in VRF 9, tunnel
# interface 300 in VRF 1.  B: the underlay on port 0 in VRF 9, h2 on port 1
# in VRF 1, tunnel interface 400 in VRF 1.  Each VRF 1 routes the far host's
# network into the tunnel neighbour (500 on A, 600 on B).
cmd portvrf_add_0_1 portvrf_add_1_9 portvrf_add_300_1 \
    myaddr4_add_10.99.0.1_32_x_9 myaddr6_add_fd99::1_128_x_9 \
    neigh4_add_100_10.1.0.2_${H1_MAC}_1_${A0_MAC}_0 route4_add_10.2.0.0_24_500_x_1
cmdb portvrf_add_0_9 portvrf_add_1_1 portvrf_add_400_1 \
    myaddr4_add_10.99.0.2_32_x_9 myaddr6_add_fd99::2_128_x_9 \
    neigh4_add_100_10.2.0.2_${H2_MAC}_1_${B1_MAC}_1 route4_add_10.1.0.0_24_600_x_1

# tunnel line of one router: KIND FAMILY SIDE(a|b) OP
tunnel() {
    local kind=$1 fam=$2 side=$3 op=$4 self peer id iface port dmac smac extra
    if [ "$fam" = 4 ]; then self=10.99.0.1 peer=10.99.0.2; else self=fd99::1 peer=fd99::2; fi
    id=500 iface=300 port=1 dmac=$B0_MAC smac=$A1_MAC
    if [ "$side" = b ]; then
        local t=$self
        self=$peer peer=$t id=600 iface=400 port=0 dmac=$A1_MAC smac=$B0_MAC
    fi
    case "$kind" in
        l2tp) [ "$side" = a ] && extra=_1701_1702_65537 || extra=_1702_1701_131074 ;;
        amt) [ "$side" = a ] && extra=_2268_40000 || extra=_40000_2268 ;;
        gtp) [ "$side" = a ] && extra=_2152_2153_11 || extra=_2153_2152_22 ;;
        l3tp) [ "$side" = a ] && extra=_4660 || extra=_4661 ;;
        tmux) extra=_0 ;;
        *) extra= ;;
    esac
    echo "${kind}${fam}_${op}_${id}_${iface}_${port}_${self}_${peer}_${dmac}_9_${smac}${extra}"
}

payload=$(head -c 600 /dev/urandom | base64 -w0)
udp_echo() {  # SERVER CLIENT ADDRESS PORT
    ip netns exec "$(ns "$1")" timeout 10 socat "UDP4-RECVFROM:$4,reuseaddr" PIPE 7>&- 8>&- &
    PIDS+=("$!")
    wait_for 10 "the UDP echo server in $1" bash -c "ip netns exec $(ns "$1") ss -lun | grep -q :$4"
    local got
    got=$(echo "$payload" | in_ns "$2" socat -T 2 - "UDP4:$3:$4") || fail "UDP echo from $2 to $3 failed"
    [ "$got" = "$payload" ] || fail "UDP echo from $2 to $3 returned other data"
}

port=7000
for t in gre4 ipip4 gre6 ipip6 l2tp4 l3tp6 tmux4 amt6 gtp4 l2tp6; do
    kind=${t%?} fam=${t: -1}
    log "tunnel $t"
    cmd "$(tunnel "$kind" "$fam" a add)"
    cmdb "$(tunnel "$kind" "$fam" b add)"
    wait_for 10 "a ping through the $t tunnel" in_ns h1 ping -c 1 -W 1 10.2.0.2
    check_ping h1 ping -c 5 -i 0.05 -W 2 10.2.0.2
    check_ping h2 ping -c 5 -i 0.05 -W 2 10.1.0.2
    port=$((port + 2))
    udp_echo h2 h1 10.2.0.2 $port
    udp_echo h1 h2 10.1.0.2 $((port + 1))
    cmd "$(tunnel "$kind" "$fam" a del)"
    cmdb "$(tunnel "$kind" "$fam" b del)"
done

# The receive entries of the last tunnel are gone; a GRE tunnel stays for
# the counter lines: B decapsulated what A sent and the other way round.
cmd "$(tunnel gre 4 a add)"
cmdb "$(tunnel gre 4 b add)"
wait_for 10 "a ping through the GRE tunnel" in_ns h1 ping -c 1 -W 1 10.2.0.2
check_ping h1 ping -c 5 -i 0.05 -W 2 10.2.0.2
wait_for 20 "B's GRE counter line" grep -Eq "^tunnel4_cnt 9 47 10.99.0.1 10.99.0.2 0 0 ([6-9]|[1-9][0-9]+) " "$CTLB_OUT"
wait_for 20 "A's GRE counter line" grep -Eq "^tunnel4_cnt 9 47 10.99.0.2 10.99.0.1 0 0 ([6-9]|[1-9][0-9]+) " "$CTL_OUT"
grep -Eq "^counter 400 ([6-9]|[1-9][0-9]+) " "$CTLB_OUT" || fail "no counter line of B's tunnel interface"

exec 8>&-
rc=0
wait "$RAWB_PID" || rc=$?
[ "$rc" -eq 0 ] || fail "router B's qarel-raw ended with status $rc"
stop_session
echo PASS
