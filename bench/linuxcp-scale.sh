#!/bin/bash
# How fast routes installed in the kernel reach qarel through qarel-linuxcp:
# COUNT (default 100000) IPv4 routes via one gateway are added with
# `ip -batch` in the router namespace of the linuxcp system tests; the time
# runs until qarel-linuxcp has sent them all and the data plane has
# acknowledged reading them (a stats request sent after the last line is
# answered).  Needs root and a build directory: bench/linuxcp-scale.sh BUILD [COUNT]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: linuxcp-scale.sh BUILD_DIR [COUNT]}
count=${2:-100000}
source "$here/../tests/system/lib.sh" "$build"
source "$here/../tests/system/linuxcp.sh"

linuxcp_router
in_ns r ip addr add 10.2.0.1/24 dev qa-p1
in_ns h2 ip addr add 10.2.0.2/24 dev e0
wait_for 20 "the gateway" bash -c "in_ns() { ip netns exec \$(echo $RUN_ID-\$1) \"\${@:2}\"; }; ip netns exec $(ns h2) ping -c 1 -W 1 10.2.0.1"
wait_for 20 "the gateway in qarel" grep -q '^neigh4_add_[0-9]*_10.2.0.2_' "$LCP_LOG"
/usr/bin/python3 - "$count" >"$WORK/routes.batch" <<'PY'
import sys
n = int(sys.argv[1])
for i in range(n):
    if n <= 131072:
        print("route add %d.%d.%d.0/24 via 10.2.0.2" % (20 + (i >> 16), i >> 8 & 255, i & 255))
    else:  # a full table: host routes inside 10.128.0.0/9
        a = (10 << 24) + (128 << 16) + i
        print("route add %d.%d.%d.%d/32 via 10.2.0.2" % (a >> 24, a >> 16 & 255, a >> 8 & 255, a & 255))
PY
base=$(grep -c '^route4_add' "$LCP_LOG" || true)
start=$(date +%s%N)
in_ns r ip -batch "$WORK/routes.batch"
added=$(date +%s%N)
done_at() {
    local programmed sent confirmed
    programmed=$(awk '/^programmed/ {print $9}' "$LCP_STATUS")
    read -r sent confirmed < <(awk '/^lines/ {print $7, $9}' "$LCP_STATUS")
    [ "${programmed:-0}" -ge "$count" ] && [ "$sent" = "$confirmed" ]
}
wait_for 600 "all routes in qarel" done_at
end=$(date +%s%N)
lines=$(( $(grep -c '^route4_add' "$LCP_LOG") - base ))
ms=$(( (end - start) / 1000000 ))
kernel_ms=$(( (added - start) / 1000000 ))
resyncs=$(awk '/^resyncs/ {print $2}' "$LCP_STATUS")
overruns=$(awk '/^resyncs/ {print $4}' "$LCP_STATUS")
rss=$(awk '/^VmRSS/ {print $2}' "/proc/$LCP_PID/status")
# A checked comparison of the kernel's routes with what qarel was sent.
kill -USR1 "$LCP_PID"
wait_for 120 "the audit" grep -q '^audit at [1-9].* equal$' "$LCP_STATUS"
echo "routes $count, route lines sent $lines, kernel install ${kernel_ms} ms, in qarel after ${ms} ms," \
     "$(( count * 1000 / (ms > 0 ? ms : 1) )) routes/s, netlink resyncs $resyncs overruns $overruns," \
     "qarel-linuxcp resident ${rss} kB ($(( rss * 1024 / count )) bytes a route), $(grep '^audit' "$LCP_STATUS")"
