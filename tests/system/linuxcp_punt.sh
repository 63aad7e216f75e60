#!/bin/bash
# The punt and injection path does not wait for the table work: while
# qarel-linuxcp's main thread (netlink, the mirror, the command lines) is
# held up and a load of 100,000 routes waits for it, h1 still resolves the
# router and pings it: punted ARP and ICMP reach the tap, and the kernel's
# answers are injected.  The main thread is held in the open of its status
# file, made a FIFO without a reader; once the FIFO is read it goes on and
# qarel gets every route.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/linuxcp.sh"
two_networks
wait_for 20 "ping from h1 to the router" in_ns h1 ping -c 1 -W 1 10.1.0.1
converged() { in_ns r ip -j route show | $PY "$HERE/lcp_compare.py" "$LCP_LOG" >"$WORK/compare.out"; }
main_waits() { [ "$(cat "/proc/$LCP_PID/wchan" 2>/dev/null)" = wait_for_partner ]; }

mkfifo "$LCP_STATUS.tmp"
wait_for 10 "the main thread to wait for the status FIFO" main_waits
$PY -c 'for i in range(100000): print("route add 10.%d.%d.%d/32 via 10.2.0.2" % (100 + i // 65536, i // 256 % 256, i % 256))' \
    >"$WORK/routes.batch"
in_ns r ip -batch "$WORK/routes.batch"
in_ns h1 ip neigh flush dev e0
check_ping h1 ping -c 20 -i 0.05 -W 2 10.1.0.1
in_ns h1 ip neigh show dev e0 | grep -q "^10.1.0.1 .*02:00:00:00:01:01" || fail "h1 did not resolve the router anew"
# All of it while the main thread waited: not one route of the load sent.
main_waits || fail "the main thread went on before the pings were done"
grep -q '^route4_add_10.100.' "$LCP_LOG" && fail "routes of the load were sent while the main thread waited"
cat "$LCP_STATUS.tmp" >/dev/null
wait_for 60 "qarel's routes to equal the kernel's" converged
log "$(cat "$WORK/compare.out")"
exit 0
