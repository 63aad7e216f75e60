#!/bin/bash
# A full routing daemon at scale: FRR in the router namespace takes 100,000
# prefixes over direct eBGP (TTL 1, through qarel's punt and injection path)
# from BIRD on h2 and installs them in the kernel; qarel-linuxcp mirrors
# them into qarel.  What qarel was sent equals the kernel's table, 100
# random prefixes are forwarded by qarel (the router's kernel does not
# forward) with the TTL taken down by one, and the session's packets are
# never refused by the punt budget.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/linuxcp.sh"
[ -x /usr/lib/frr/bgpd ] || fail "bgpd (Debian frr) is not installed"
command -v bird >/dev/null || fail "bird (Debian bird2) is not installed"
ROUTES=${QAREL_BGP_ROUTES:-100000}

two_networks
ip -n "$(ns d)" link set cpu mtu 1508
# h2 answers for every announced address.
in_ns h2 ip route add local 10.64.0.0/10 dev lo

# The guide's configurations (examples/linux-router): BIRD's peer announces
# /27s from 10.64.0.0 on, written beside its configuration; FRR's bgpd in
# the router.
$PY - "$ROUTES" >"$WORK/bird-bgp-routes.conf" <<'GEN'
import sys
for i in range(int(sys.argv[1])):
    a = (10 << 24) + (64 << 16) + i * 32
    print("route %d.%d.%d.%d/27 blackhole;" % (a >> 24, a >> 16 & 255, a >> 8 & 255, a & 255))
GEN
start_bird h2 bird-bgp-peer.conf
printf 'hostname r\n' >"$WORK/zebra.conf"
cp "$EXAMPLES/frr-bgp.conf" "$WORK/bgpd.conf"
start_frr zebra bgpd

session_full() { vty "show bgp summary" >"$WORK/summary.txt" 2>&1; grep -Eq "^10.2.0.2 .* $ROUTES +[0-9]+ +N/A" "$WORK/summary.txt"; }
wait_for 120 "the BGP session with every prefix" session_full
up=$(date +%s%N)
kernel_has() { [ "$(in_ns r ip route show proto bgp | wc -l)" -ge "$ROUTES" ]; }
wait_for 120 "the prefixes in the kernel" kernel_has
converged() { in_ns r ip -j route show | $PY "$HERE/lcp_compare.py" "$LCP_LOG" >"$WORK/compare.out"; }
wait_for 120 "qarel's routes to equal the kernel's" converged
confirmed() { grep -Eq '^lines wanted [0-9]+ programmed [0-9]+ sent ([0-9]+) confirmed \1$' "$LCP_STATUS"; }
wait_for 60 "every line confirmed by the data plane" confirmed
log "$(cat "$WORK/compare.out") in qarel $((($(date +%s%N) - up) / 1000000)) ms after the session had every prefix"

# 100 random prefixes, each pinged once from h1: qarel forwards both ways.
$PY -c "
import random
random.seed(31)
for i in random.sample(range($ROUTES), 100):
    a = (10 << 24) + (64 << 16) + i * 32 + random.randrange(1, 31)
    print('%d.%d.%d.%d' % (a >> 24, a >> 16 & 255, a >> 8 & 255, a & 255))
" >"$WORK/targets"
# The first ping waits for the kernel to resolve both hosts.
wait_for 20 "ping from h1 across qarel" in_ns h1 ping -c 1 -W 1 "$(head -1 "$WORK/targets")"
before=$(lcp_counter 1 tx)
ok=0
while read -r t; do
    out=$(in_ns h1 ping -c 2 -i 0.05 -W 2 "$t" 2>&1 || true)
    if echo "$out" | grep -q "ttl=63"; then ok=$((ok + 1)); else log "no reply with ttl 63 from $t: $out"; fi
done <"$WORK/targets"
[ "$ok" -eq 100 ] || fail "$ok of 100 random prefixes forwarded"
[ "$(in_ns r sysctl -n net.ipv4.ip_forward)" = 0 ] || fail "the router kernel forwards"
wait_for 20 "qarel's counters of port 1" lcp_counter_above 1 tx $((before + 100))
vty "show bgp summary" | grep -q "^10.2.0.2 " || fail "the session went away"
exit 0
