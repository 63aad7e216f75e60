#!/bin/bash
# qarel-exporter on the lines of a real full export (the MetricsLines
# scenario writes them: frames routed, dropped and punted):
#  - the classic text form passes `promtool check metrics`;
#  - the OpenMetrics form ends in "# EOF" and has the per-port, reason and
#    table-size samples with the values of the scenario, and the lines of a
#    qarel-linuxcp status file;
#  - a Prometheus server on 127.0.0.1 scrapes it (OpenMetrics negotiated)
#    and answers queries with the same values.
#   check_exporter.sh BUILD_DIR
set -euo pipefail
BIN=$(cd "${1:?usage: check_exporter.sh BUILD_DIR}" && pwd)
WORK=$(mktemp -d "$BIN/exporter-test.XXXXXX")
pids=()
cleanup() {
    for p in "${pids[@]+"${pids[@]}"}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
QAREL_METRICS_LINES=$WORK/lines.txt "$BIN/tests/qarel_scenario" --gtest_filter='MetricsLines.*' >"$WORK/scenario.log" 2>&1 ||
    fail "scenario: $(tail -20 "$WORK/scenario.log")"
cat >"$WORK/status" <<'EOS'
connected yes
cpuport 3
lines wanted 12 programmed 12 sent 15 confirmed 14
programmed ports 2 addresses 2 neighbours 4 routes 4
resyncs 1 overruns 0
EOS
exporter=$BIN/qarel-exporter
"$exporter" --once --lines "$WORK/lines.txt" --status "$WORK/status" >"$WORK/om.txt"
"$exporter" --once --classic --lines "$WORK/lines.txt" --status "$WORK/status" >"$WORK/classic.txt"
if command -v promtool >/dev/null; then
    promtool check metrics <"$WORK/classic.txt" || fail "promtool check metrics"
    echo "promtool check metrics: clean"
else
    echo "SKIP: promtool check metrics (promtool missing; Debian package prometheus)"
fi
[ "$(tail -1 "$WORK/om.txt")" = "# EOF" ] || fail "OpenMetrics text does not end in # EOF"
want=(
    'qarel_interface_receive_packets_total{interface="0",name="port0"} 5'
    'qarel_interface_transmit_packets_total{interface="1",name="port1"} 3'
    'qarel_interface_drop_packets_total{interface="0",name="port0"} 1'
    'qarel_drop_packets_total{port="0",reason="noroute"} 1'
    'qarel_punt_packets_total{port="0",reason="noroute"} 1'
    'qarel_table_entries{table="route4"} 4'
    'qarel_table_entries{table="neigh"} 4'
    'qarel_port_up{interface="0",name="port0"} 1'
    'qarel_linuxcp_lines{state="programmed"} 12'
    'qarel_linuxcp_lines{state="confirmed"} 14'
    'qarel_linuxcp_programmed{kind="routes"} 4'
    'qarel_linuxcp_resyncs_total 1'
    '# TYPE qarel_drop_packets counter'
)
for w in "${want[@]}"; do
    grep -qxF "$w" "$WORK/om.txt" || fail "no line '$w' in: $(cat "$WORK/om.txt")"
done

# Without the lines, the port counters come from the status file.
cat >>"$WORK/status" <<'EOS'
port 0 eth1 tap qa-eth1 state 1 rx 7 700 tx 6 600 drop 2 200
EOS
"$exporter" --once --status "$WORK/status" >"$WORK/status-only.txt"
for w in 'qarel_interface_receive_bytes_total{interface="0",name="eth1"} 700' \
    'qarel_interface_drop_packets_total{interface="0",name="eth1"} 2' 'qarel_up 1'; do
    grep -qxF "$w" "$WORK/status-only.txt" || fail "no line '$w' in: $(cat "$WORK/status-only.txt")"
done

if ! command -v prometheus >/dev/null; then
    echo "SKIP: the Prometheus scrape (prometheus missing; Debian package prometheus)"
    echo PASS
    exit 0
fi
"$exporter" --listen 127.0.0.1:0 --lines "$WORK/lines.txt" --status "$WORK/status" 2>"$WORK/exporter.log" &
pids+=($!)
for _ in $(seq 100); do grep -q 'serving' "$WORK/exporter.log" && break; sleep 0.05; done
eport=$(sed -n 's|.*serving http://127.0.0.1:\([0-9]*\)/metrics|\1|p' "$WORK/exporter.log")
[ -n "$eport" ] || fail "exporter: $(cat "$WORK/exporter.log")"
# Prometheus on a free port (another program may take the one picked: retry).
for attempt in 1 2 3; do
    pport=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    cat >"$WORK/prometheus.yml" <<EOS
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: qarel
    static_configs:
      - targets: ['127.0.0.1:$eport']
EOS
    prometheus --config.file="$WORK/prometheus.yml" --storage.tsdb.path="$WORK/data-$attempt" \
        --web.listen-address="127.0.0.1:$pport" >"$WORK/prometheus.log" 2>&1 &
    ppid=$!
    for _ in $(seq 200); do
        grep -q 'Server is ready' "$WORK/prometheus.log" && break
        kill -0 $ppid 2>/dev/null || break
        sleep 0.05
    done
    if grep -q 'Server is ready' "$WORK/prometheus.log" && kill -0 $ppid 2>/dev/null; then
        pids+=($ppid)
        break
    fi
    kill $ppid 2>/dev/null || true
    wait $ppid 2>/dev/null || true
    [ $attempt -lt 3 ] || fail "prometheus did not start: $(tail -5 "$WORK/prometheus.log")"
done
/usr/bin/python3 - "$pport" <<'EOP' || fail "Prometheus scrape: exporter: $(cat "$WORK/exporter.log"); $(tail -3 "$WORK/prometheus.log")"
import json, sys, time, urllib.parse, urllib.request
base = "http://127.0.0.1:%s/api/v1/" % sys.argv[1]
def get(path):
    with urllib.request.urlopen(base + path, timeout=2) as r:
        return json.load(r)["data"]
want = {'qarel_drop_packets_total{reason="noroute"}': 1.0,
        'qarel_interface_receive_packets_total{interface="0"}': 5.0,
        'qarel_table_entries{table="route4"}': 4.0,
        'qarel_linuxcp_lines{state="confirmed"}': 14.0,
        'qarel_up': 1.0}
deadline = time.time() + 30
got = {}
while time.time() < deadline:
    try:
        targets = get("targets")["activeTargets"]
        if targets and targets[0]["health"] == "up":
            for q in want:
                r = get("query?query=" + urllib.parse.quote(q))["result"]
                if r:
                    got[q] = float(r[0]["value"][1])
            if len(got) == len(want):
                break
    except Exception:
        pass
    time.sleep(0.3)
if got != want:
    try:
        print("targets: %r" % get("targets")["activeTargets"])
    except Exception as e:
        print("no targets: %s" % e)
    print("scraped %r, wanted %r" % (got, want))
    sys.exit(1)
# The info type exists only in OpenMetrics: Prometheus negotiated it.
meta = get("metadata?metric=qarel_platform")
if meta.get("qarel_platform", [{}])[0].get("type") != "info":
    print("Prometheus did not read OpenMetrics: metadata %r" % meta)
    sys.exit(1)
print("Prometheus scraped: %s" % ", ".join("%s = %g" % kv for kv in sorted(got.items())))
EOP
echo PASS
