#!/bin/bash
# Soak run (not part of CI; needs root): qarel-raw routes a UDP flood
# between two network namespaces for a given time while the control plane
# keeps replacing and deleting routes and bridge MAC entries.  Every second
# the resident memory of qarel-raw and the port counters it exports go into
# a CSV; at the end an SVG plot of the memory is written next to it and the
# frame counts of both ends are compared with what qarel counted.
#
#   bench/soak.sh BUILD_DIR SECONDS OUT_DIR
#
# OUT_DIR receives soak.csv (seconds, rss_kb, port 0 rx, port 1 tx, churn
# lines sent), soak.svg and summary.txt.
set -euo pipefail
BUILD=${1:?usage: bench/soak.sh BUILD_DIR SECONDS OUT_DIR}
SECONDS_TO_RUN=${2:?usage: bench/soak.sh BUILD_DIR SECONDS OUT_DIR}
OUT=${3:?usage: bench/soak.sh BUILD_DIR SECONDS OUT_DIR}
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
SOAK_DIR=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../tests/system/lib.sh
source "$SOAK_DIR/../tests/system/lib.sh" "$BUILD"

H1_MAC=02:00:00:00:0a:01
H2_MAC=02:00:00:00:0b:01
P0_MAC=02:00:00:00:00:10
P1_MAC=02:00:00:00:00:11
two_hosts
in_ns h1 ip addr add 10.1.0.2/24 dev e0
in_ns h1 ip route add default via 10.1.0.1
in_ns h1 ip neigh replace 10.1.0.1 lladdr $P0_MAC dev e0 nud permanent
in_ns h2 ip addr add 10.2.0.2/24 dev e0
in_ns h2 ip route add default via 10.2.0.1
in_ns h2 ip neigh replace 10.2.0.1 lladdr $P1_MAC dev e0 nud permanent

start_ctl r -i cpuh
start_raw r 127.0.0.1 9080 p0 p1 cpu
cmd portvrf_add_0_1 portvrf_add_1_1 \
    neigh4_add_4096_10.1.0.2_${H1_MAC}_1_${P0_MAC}_0 \
    neigh4_add_4097_10.2.0.2_${H2_MAC}_1_${P1_MAC}_1 \
    portbridge_add_2_9
wait_for 10 "the first counter line" has_line '^counter 1 '

# The receiver counts datagrams on h2; the sender floods from h1 as fast as
# one Python loop sends, for the whole run, and reports its count.
cat >"$WORK/flood.py" <<'EOF'
import socket, sys, time
mode, seconds = sys.argv[1], float(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
if mode == "recv":
    s.bind(("0.0.0.0", 9999))
    s.settimeout(1.0)
    n, end = 0, time.time() + seconds + 5
    while time.time() < end:
        try:
            s.recv(2048)
            n += 1
        except socket.timeout:
            pass
    print(n)
else:
    data = b"x" * 64
    n, end = 0, time.time() + seconds
    while time.time() < end:
        for _ in range(256):
            try:
                s.sendto(data, ("10.2.0.2", 9999))
                n += 1
            except OSError:
                pass
    print(n)
EOF
in_ns h2 "$PY" "$WORK/flood.py" recv "$SECONDS_TO_RUN" >"$WORK/recv.out" 7>&- &
RECV_PID=$!
PIDS+=("$RECV_PID")
sleep 0.5
in_ns h1 "$PY" "$WORK/flood.py" send "$SECONDS_TO_RUN" >"$WORK/send.out" 7>&- &
SEND_PID=$!
PIDS+=("$SEND_PID")

# Churn: each pass adds 200 routes and 200 MAC entries and removes the
# previous pass's, so every table changes all the time; the route the flood
# takes is replaced in place on every pass.  It runs beside the sampling and
# counts its lines in a file.
churn_pass() {
    local pass=$1 lines=() i
    for i in $(seq 0 199); do
        lines+=("route4_add_10.$((50 + pass % 50)).$i.0_24_4097_0_1")
        lines+=("bridgemac_add_9_02:00:00:$(printf %02x $((pass % 256))):$(printf %02x $i):01_2")
        if [ "$pass" -gt 0 ]; then
            lines+=("route4_del_10.$((50 + (pass - 1) % 50)).$i.0_24_4097_0_1")
            lines+=("bridgemac_del_9_02:00:00:$(printf %02x $(((pass - 1) % 256))):$(printf %02x $i):01_2")
        fi
    done
    lines+=("route4_add_10.2.0.0_16_4097_0_1")
    cmd "${lines[@]}"
    echo "${#lines[@]}" >>"$WORK/churn.count"
}
start=$(date +%s)
(
    pass=0
    while [ $(($(date +%s) - start)) -lt "$SECONDS_TO_RUN" ]; do
        churn_pass "$pass"
        pass=$((pass + 1))
    done
) &
CHURN_PID=$!
PIDS+=("$CHURN_PID")
churn_lines() { awk '{n += $1} END {print n + 0}' "$WORK/churn.count" 2>/dev/null || echo 0; }

echo "seconds,rss_kb,port0_rx,port1_tx,churn_lines" >"$OUT/soak.csv"
while :; do
    elapsed=$(($(date +%s) - start))
    [ "$elapsed" -lt "$SECONDS_TO_RUN" ] || break
    rss=$(awk '/^VmRSS/ {print $2}' "/proc/$RAW_PID/status")
    echo "$elapsed,$rss,$(counter_field 0 1),$(counter_field 1 3),$(churn_lines)" >>"$OUT/soak.csv"
    sleep 1
done
wait "$CHURN_PID"
churn=$(churn_lines)
wait "$SEND_PID"
wait "$RECV_PID"
# Let the last frames and the next counter round arrive.
sleep 2
sent=$(cat "$WORK/send.out")
received=$(cat "$WORK/recv.out")
h1_tx=$(in_ns h1 cat /sys/class/net/e0/statistics/tx_packets)
h2_rx=$(in_ns h2 cat /sys/class/net/e0/statistics/rx_packets)
q_rx=$(counter_field 0 1)
q_tx=$(counter_field 1 3)
q_drop=$(counter_field 0 5)
{
    echo "seconds: $SECONDS_TO_RUN, churn lines: $churn"
    echo "datagrams sent by h1: $sent, received by h2: $received"
    echo "h1 e0 tx_packets: $h1_tx, qarel port 0 rx: $q_rx, port 0 drops: $q_drop"
    echo "qarel port 1 tx: $q_tx, h2 e0 rx_packets: $h2_rx"
    awk -F, 'NR == 2 {first = $2} NR > 1 {last = $2; if ($2 > max) max = $2} END {
        printf "resident memory: first %d kB, last %d kB, highest %d kB\n", first, last, max }' "$OUT/soak.csv"
} | tee "$OUT/summary.txt"

"$PY" - "$OUT/soak.csv" "$OUT/soak.svg" <<'EOF'
import csv, sys
rows = list(csv.DictReader(open(sys.argv[1])))
t = [int(r["seconds"]) for r in rows]
m = [int(r["rss_kb"]) / 1024 for r in rows]
w, h, pad = 800, 300, 50
tmax = max(t) or 1
top = max(m) * 1.2 or 1
pts = " ".join(f"{pad + (w - 2 * pad) * x / tmax:.1f},{h - pad - (h - 2 * pad) * y / top:.1f}" for x, y in zip(t, m))
svg = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{w}" height="{h}" font-family="sans-serif" font-size="12">',
       f'<rect width="{w}" height="{h}" fill="white"/>',
       f'<line x1="{pad}" y1="{h - pad}" x2="{w - pad}" y2="{h - pad}" stroke="black"/>',
       f'<line x1="{pad}" y1="{pad}" x2="{pad}" y2="{h - pad}" stroke="black"/>',
       f'<text x="{w / 2}" y="{h - 15}" text-anchor="middle">seconds (0 to {tmax})</text>',
       f'<text x="10" y="{pad - 10}">qarel-raw resident memory, MB (axis 0 to {top:.0f})</text>',
       f'<polyline fill="none" stroke="steelblue" stroke-width="2" points="{pts}"/>', '</svg>']
open(sys.argv[2], "w").write("\n".join(svg))
EOF
stop_session
