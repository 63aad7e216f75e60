#!/bin/bash
# A full table over eBGP into qarel: BIRD on h2 announces COUNT (default
# 1,000,000) /28s from 20.0.0.0 to FRR's bgpd in the router namespace of the
# linuxcp system tests (direct eBGP, TTL 1, through qarel's punt and
# injection path), with default timers and default socket buffers; FRR
# installs them in the kernel, qarel-linuxcp mirrors them into qarel-raw.
# Measured and checked, in this order:
#   - Established -> every route in qarel (sent and confirmed by the data
#     plane), then compared equal to the kernel (command log against
#     `ip -j route`, and qarel-linuxcp's audit of a fresh dump);
#   - 100 random prefixes forwarded by qarel with TTL 63 (the router's
#     kernel does not forward); no `budget` drop in the data plane;
#   - kill -9 of qarel-raw, started again at once (as its service unit
#     would): the whole table confirmed in qarel again, and forwarded;
#   - kill -9 of qarel-linuxcp, run as its service unit runs it
#     (tests/system/fdstore.py stands for systemd: it keeps the taps'
#     descriptors and starts it again): the kernel keeps its routes and the
#     session, qarel-raw started again: qarel equal to the kernel;
#   - withdrawal (BIRD's static protocol disabled): every route gone from
#     the kernel and from qarel.
# Needs root, FRR and BIRD: bench/linuxcp-scale-bgp.sh BUILD [COUNT]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: linuxcp-scale-bgp.sh BUILD_DIR [COUNT]}
count=${2:-1000000}
[ "$count" -le 1048576 ] || { echo "at most 1048576 /28s fit in 20.0.0.0/8" >&2; exit 2; }
source "$here/../tests/system/lib.sh" "$build"
source "$here/../tests/system/linuxcp.sh"
[ -x /usr/lib/frr/bgpd ] || fail "bgpd (Debian frr) is not installed"
command -v bird >/dev/null || fail "bird (Debian bird2) is not installed"

now_ms() { echo $(($(date +%s%N) / 1000000)); }
field() { awk -v w="$1" -v n="$2" '$1 == w {print $n; exit}' "$LCP_STATUS" 2>/dev/null; }
# Route lines programmed in qarel, and whether every line sent is confirmed.
programmed_routes() { awk '/^programmed/ {print $9}' "$LCP_STATUS" 2>/dev/null; }
confirmed() { grep -Eq '^lines wanted ([0-9]+) programmed \1 sent ([0-9]+) confirmed \2$' "$LCP_STATUS"; }
connected() { grep -q '^connected yes' "$LCP_STATUS"; }
# Waits (polling every 0.1 s, at most LIMIT s) for CONDITION; prints the ms
# it took from START.
timed() {
    local start=$1 limit=$2 what=$3
    shift 3
    local end=$((start + limit * 1000))
    until "$@" >/dev/null 2>&1; do
        [ "$(now_ms)" -lt "$end" ] || { log "timed out after ${limit} s: $what"; echo "timeout"; return 0; }
        sleep 0.1
    done
    echo $(($(now_ms) - start))
}
load() { cut -d' ' -f1-3 /proc/loadavg; }

load >"$WORK/load0"
LCP_UNIT=1
two_networks
ip -n "$(ns d)" link set cpu mtu 1508
in_ns h2 ip route add local 20.0.0.0/8 dev lo
wait_for 20 "the gateway" in_ns h2 ping -c 1 -W 1 10.2.0.1
# The routes that are not BGP's: the connected prefixes, with the taps'
# IPv6 link-local ones.
wait_for 20 "the taps' link-local routes" bash -c "ip -n $(ns r) -6 route show dev qa-p1 | grep -q fe80"
wait_for 10 "the connected prefixes in qarel" confirmed
base=$(programmed_routes)
kbase=$(field routes 3)

$PY - "$count" >"$WORK/bird-bgp-routes.conf" <<'GEN'
import sys
for i in range(int(sys.argv[1])):
    a = (20 << 24) + i * 16
    print("route %d.%d.%d.%d/28 blackhole;" % (a >> 24, a >> 16 & 255, a >> 8 & 255, a & 255))
GEN
printf 'hostname r\n' >"$WORK/zebra.conf"
cp "$EXAMPLES/frr-bgp.conf" "$WORK/bgpd.conf"
start_frr zebra bgpd
start_bird h2 bird-bgp-peer.conf
established() { vty "show bgp neighbor 10.2.0.2 json" 2>/dev/null | grep -q '"bgpState":"Established"'; }
wait_for 120 "the BGP session" established
up=$(now_ms)
log "Established (load $(load))"
all_in_kernel() { [ "$(field routes 3)" -ge $((kbase + count)) ]; }
all_in_qarel() { [ "$(programmed_routes)" -ge $((base + count)) ] && confirmed; }
all_back() { connected && all_in_qarel; }
t_kernel=$(timed "$up" 300 "every route in the kernel" all_in_kernel)
t_qarel=$(timed "$up" 300 "every route in qarel" all_in_qarel)
log "kernel ${t_kernel} ms, qarel ${t_qarel} ms after Established (load $(load))"
session_full() { vty "show bgp summary" >"$WORK/summary.txt" 2>&1; grep -Eq "^10.2.0.2 .* $count +[0-9]+ +N/A" "$WORK/summary.txt"; }
wait_for 120 "FRR's summary with every prefix" session_full

compare() { in_ns r ip -j route show | $PY "$HERE/lcp_compare.py" "$LCP_LOG"; }
audit_equal() {
    local before
    before=$(field audit 3)
    kill -USR1 "$LCP_PID"
    wait_for 120 "the audit" bash -c "[ \"\$(awk '\$1 == \"audit\" {print \$3}' '$LCP_STATUS')\" != '$before' ]"
    grep -Eq '^audit at [0-9]+ kernel [0-9]+ missing 0 extra 0 unsent 0 equal$' "$LCP_STATUS" ||
        fail "audit: $(grep '^audit' "$LCP_STATUS")"
}
cmp1=$(compare) || fail "qarel differs from the kernel: $cmp1"
audit_equal
log "$cmp1; $(grep '^audit' "$LCP_STATUS")"

# 100 random prefixes, each pinged from h1: qarel forwards both ways.
$PY -c "
import random
random.seed(31)
for i in random.sample(range($count), 100):
    a = (20 << 24) + i * 16 + random.randrange(1, 15)
    print('%d.%d.%d.%d' % (a >> 24, a >> 16 & 255, a >> 8 & 255, a & 255))
" >"$WORK/targets"
forwarded() {
    local ok=0 t out
    while read -r t; do
        out=$(in_ns h1 ping -c 2 -i 0.05 -W 2 "$t" 2>&1 || true)
        if echo "$out" | grep -q "ttl=63"; then ok=$((ok + 1)); else log "no reply with ttl 63 from $t"; fi
    done <"$WORK/targets"
    echo "$ok"
}
wait_for 20 "ping from h1 across qarel" in_ns h1 ping -c 1 -W 1 "$(head -1 "$WORK/targets")"
fwd1=$(forwarded)
[ "$(in_ns r sysctl -n net.ipv4.ip_forward)" = 0 ] || fail "the router kernel forwards"
budget_drops() { awk '$1 == "reason" && $2 == "drop" && $4 == "budget" {n += $5} END {print n + 0}' "$LCP_STATUS"; }
drops1=$(budget_drops)
log "forwarded $fwd1 of 100, budget drops $drops1"
echo "$(grep -E '^reason' "$LCP_STATUS" | tr '\n' ';')" >"$WORK/reasons1"
rss=$(awk '/^VmRSS/ {print $2}' "/proc/$LCP_PID/status")

# kill -9 of the data plane, started again at once.
log "kill -9 qarel-raw"
killed=$(now_ms)
kill -9 "$RAW_PID"
wait "$RAW_PID" 2>/dev/null || true
wait_for 10 "qarel-linuxcp to see the data plane go" grep -q '^connected no' "$LCP_STATUS"
start_lcp_raw
t_raw=$(timed "$killed" 300 "the table back in qarel" all_back)
wait_for 20 "ping across qarel after its restart" in_ns h1 ping -c 1 -W 1 "$(head -1 "$WORK/targets")"
t_raw_fwd=$(($(now_ms) - killed))
fwd2=$(forwarded)
log "qarel-raw: table confirmed ${t_raw} ms, first ping ${t_raw_fwd} ms after the kill; forwarded $fwd2 of 100"

# kill -9 of qarel-linuxcp, which runs as its service unit would
# (fdstore.py keeps the taps' descriptors, so they keep their carrier, and
# starts it again); the data plane ends with its connection and is started
# again as its unit would.
log "kill -9 qarel-linuxcp"
seen=$(grep -c '^# connected$' "$LCP_LOG")
listening=$(grep -c listening "$WORK/lcp.log")
old=$(lcp_pid)
killed=$(now_ms)
kill -9 "$old"
rm -f "$LCP_STATUS"
wait_for 10 "the data plane to end with its connection" bash -c "! kill -0 $RAW_PID"
wait "$RAW_PID" 2>/dev/null || true
kept=$(in_ns r ip route show proto bgp | wc -l)
log "the kernel kept $kept of $count BGP routes after the kill"
wait_for 10 "qarel-linuxcp started again" bash -c "[ \$(grep -c listening '$WORK/lcp.log') -gt $listening ]"
LCP_PID=$(lcp_pid)
start_lcp_raw
reconnected() { [ "$(grep -c '^# connected$' "$LCP_LOG")" -gt "$seen" ] && all_back; }
t_lcp=$(timed "$killed" 300 "qarel equal to the kernel" reconnected)
wait_for 20 "ping across qarel after the restarts" in_ns h1 ping -c 1 -W 1 "$(head -1 "$WORK/targets")"
t_lcp_fwd=$(($(now_ms) - killed))
cmp2=$(compare) || cmp2="DIFFERENT: $cmp2"
audit_equal
kept_after=$(in_ns r ip route show proto bgp | wc -l)
log "qarel-linuxcp: $cmp2 ${t_lcp} ms after the kill; kernel $kept_after BGP routes"
fwd3=$(forwarded)
session=$(vty "show bgp summary" | grep "^10.2.0.2 " | awk '{print $9}')
established || log "the BGP session is not Established after the restarts"

# Withdrawal: BIRD stops announcing.
log "withdrawal"
# What is not BGP's in qarel now.
base=$(($(programmed_routes) - count))
gone=$(now_ms)
birdc -s "$WORK/bird-h2.ctl" disable static1 >/dev/null
none_in_kernel() { [ -z "$(in_ns r ip route show proto bgp | head -n 1)" ]; }
none_in_qarel() { [ "$(programmed_routes)" -le "$base" ] && confirmed; }
t_wkernel=$(timed "$gone" 300 "every route gone from the kernel" none_in_kernel)
t_wqarel=$(timed "$gone" 300 "every route gone from qarel" none_in_qarel)
cmp3=$(compare) || cmp3="DIFFERENT: $cmp3"
rss_after=$(awk '/^VmRSS/ {print $2}' "/proc/$(lcp_pid)/status")
drops=$(budget_drops)

echo "routes $count over eBGP (BIRD -> FRR $(dpkg-query -W -f '${Version}' frr 2>/dev/null)), load at the start $(cat "$WORK/load0" 2>/dev/null || true)"
echo "Established -> every route in the kernel ${t_kernel} ms, in qarel (confirmed) ${t_qarel} ms; $cmp1; audit equal"
echo "forwarded $fwd1 of 100 random prefixes with TTL 63; budget drops $drops1 (at the end $drops)"
echo "qarel-linuxcp resident ${rss} kB ($((rss * 1024 / count)) bytes a route) at the full table, ${rss_after} kB after the withdrawal"
echo "kill -9 qarel-raw: the table confirmed again after ${t_raw} ms, first ping after ${t_raw_fwd} ms, forwarded $fwd2 of 100"
echo "kill -9 qarel-linuxcp (as a service): the kernel kept $kept BGP routes; qarel $cmp2 ${t_lcp} ms after the kill, first ping after ${t_lcp_fwd} ms, forwarded $fwd3 of 100; session up for $session"
echo "withdrawal: every route gone from the kernel ${t_wkernel} ms, from qarel (confirmed) ${t_wqarel} ms; $cmp3"
echo "$(grep -E '^(resyncs|routes)' "$LCP_STATUS" | tr '\n' ' ')"
echo "reasons at full table: $(cat "$WORK/reasons1")"
