#!/bin/bash
# The control connection never deadlocks: a data plane writes a long table
# counter export without reading while qarel-linuxcp has more commands to
# send than the sockets hold (20,000 routes through small TCP buffers).
# qarel-linuxcp keeps reading while its commands wait, so the export gets
# through and then every route arrives.
source "$(dirname "$0")/lib.sh"
mkns r
in_ns r sysctl -qw net.ipv4.tcp_rmem="4096 8192 16384" net.ipv4.tcp_wmem="4096 8192 16384"
ip -n "$(ns r)" link add cpuh type veth peer name cpux
ip -n "$(ns r)" link set cpuh up
ip -n "$(ns r)" link set cpux up
ip netns exec "$(ns r)" "$BIN/qarel-linuxcp" -a 127.0.0.1 -p 9080 -i cpuh --status "$WORK/lcp.status" \
    >"$WORK/lcp.out" 2>"$WORK/lcp.log" &
PIDS+=("$!")
wait_for 10 "qarel-linuxcp to listen" grep -q listening "$WORK/lcp.log"
ip netns exec "$(ns r)" $PY "$HERE/fake_dataplane.py" 127.0.0.1 9080 $((8 << 20)) 20000 60 "$WORK/ready" \
    >"$WORK/fake.out" 2>"$WORK/fake.log" &
FAKE=$!
PIDS+=("$FAKE")
wait_for 10 "the tap" in_ns r ip link show qa-p0
in_ns r ip addr add 10.0.0.1/24 dev qa-p0
$PY -c 'for i in range(20000): print("route add 10.%d.%d.%d/32 via 10.0.0.2" % (100 + i // 65536, i // 256 % 256, i % 256))' \
    >"$WORK/routes.batch"
in_ns r ip -batch "$WORK/routes.batch"
touch "$WORK/ready"
wait "$FAKE" || fail "$(cat "$WORK/fake.log")"
grep -q "routes received 20000" "$WORK/fake.out" || fail "routes missing: $(cat "$WORK/fake.out")"
exit 0
