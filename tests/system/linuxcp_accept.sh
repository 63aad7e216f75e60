#!/bin/bash
# qarel-linuxcp's listener: a connection of another user gets nothing and is
# closed; an idle connection and broken announcements (two ports with one
# name, and others) close only their own connection, and the real data plane
# is served meanwhile; an announcement that does not come in time ends its
# connection; the Unix-domain socket is created 0600 and another user cannot
# connect to it.
source "$(dirname "$0")/lib.sh"

PEER="$PY $HERE/ctlpeer.py"
# Files the other user writes.
chmod 0711 "$WORK"
mkdir -m 0777 "$WORK/pub"
as_nobody() { in_ns r setpriv --reuid 65534 --regid 65534 --clear-groups "$@"; }

mkns r
mkns h1
veth h1 e0 r p0
veth r cpu r cpuh
for i in p0 cpu cpuh; do noip r $i; done
in_ns r "$BIN/qarel-linuxcp" -a 127.0.0.1 -p 9081 -i cpuh --announce-timeout 60 --status "$WORK/lcp.status" \
    >"$WORK/lcp.out" 2>"$WORK/lcp.log" 7>&- &
LCP_PID=$!
PIDS+=("$LCP_PID")
wait_for 10 "qarel-linuxcp to listen" grep -q listening "$WORK/lcp.log"

# Another user with a valid announcement: nothing back, connection closed.
rc=0
as_nobody $PEER connect 127.0.0.1 9081 "$WORK/pub/nobody.out" 'platform qarel/x\r\nportname 0 z0\r\ncpuport 0\r\nnomore\r\n' || rc=$?
[ "$rc" -eq 0 ] || fail "the connection of uid 65534 was not closed (status $rc)"
[ ! -s "$WORK/pub/nobody.out" ] || fail "uid 65534 received $(wc -c <"$WORK/pub/nobody.out") bytes"
grep -q 'runs as user 65534' "$WORK/lcp.log" || fail "no message on the connection of uid 65534"

# An idle connection stays while the others are handled.
in_ns r $PEER idle 127.0.0.1 9081 "$WORK/idle.out" &
PIDS+=("$!")
connected_to_lcp() { [ -n "$(in_ns r ss -Htn state established '( dport = 9081 )')" ]; }
wait_for 10 "the idle connection" connected_to_lcp

# Broken announcements: each closes its connection with a message.
while IFS='|' read -r text message; do
    rc=0
    in_ns r $PEER connect 127.0.0.1 9081 "$WORK/bad.out" "$text" || rc=$?
    [ "$rc" -eq 0 ] || fail "announcement '$text' did not close its connection (status $rc)"
    grep -qF "$message" "$WORK/lcp.log" || fail "no message '$message' for '$text'"
    kill -0 "$LCP_PID" || fail "qarel-linuxcp ended after '$text'"
done <<'CASES'
platform qarel/x\r\nportname 0 p0\r\nportname 1 p0\r\ncpuport 1\r\nnomore\r\n|duplicate port name p0 (ports 0 and 1)
platform qarel/x\r\nportname 0 a\r\nportname 0 b\r\ncpuport 1\r\nnomore\r\n|port 0 announced twice
platform qarel/x\r\nportname 300 a\r\n|port number 300 out of range
platform qarel/x\r\nportname x a\r\n|malformed line "portname x a"
platform qarel/x\r\nportname 0 a b\r\n|malformed line "portname 0 a b"
platform qarel/x\r\nportname 0 a/b\r\n|port name a/b cannot name a tap
platform qarel/x\r\ncpuport -1\r\n|malformed line "cpuport -1"
platform qarel/x\r\nportname 0 a\r\nnomore\r\n|announcement without a cpuport line
hello\r\n|does not start with a platform line
CASES
if grep -q '^closed' "$WORK/idle.out" 2>/dev/null; then fail "the idle connection was closed before its time"; fi

# The real data plane is served while the idle connection waits.
in_ns r env qarelNOCONS=1 qarelNOCMDS=1 "$BIN/qarel-raw" -t "$THREADS" $RAW_OPTS 127.0.0.1 9081 p0 cpu \
    >"$WORK/raw.log" 2>&1 7>&- &
PIDS+=("$!")
wait_for 10 "the data plane to be served" grep -q '^connected yes' "$WORK/lcp.status"
wait_for 10 "the tap of port 0" in_ns r ip link show qa-p0
grep -q '^port 0 p0 tap qa-p0' "$WORK/lcp.status" || fail "port 0 is not p0 on tap qa-p0"
wait_for 10 "the idle connection to be closed" grep -q '^closed' "$WORK/idle.out"

# A Unix-domain socket: mode 0600, another user cannot connect; a
# connection that announces nothing ends after the timeout.
in_ns r "$BIN/qarel-linuxcp" -a "$WORK/pub/lcp.sock" -i cpuh --prefix qb- --announce-timeout 1 \
    >"$WORK/lcp2.out" 2>"$WORK/lcp2.log" 7>&- &
PIDS+=("$!")
wait_for 10 "the second qarel-linuxcp to listen" grep -q listening "$WORK/lcp2.log"
[ "$(stat -c %a "$WORK/pub/lcp.sock")" = 600 ] || fail "socket mode $(stat -c %a "$WORK/pub/lcp.sock"), not 600"
rc=0
as_nobody $PEER connect "$WORK/pub/lcp.sock" 0 "$WORK/pub/nobody2.out" 'platform qarel/x\r\n' || rc=$?
[ "$rc" -eq 3 ] || fail "uid 65534 could connect to the socket (status $rc)"
$PEER idle "$WORK/pub/lcp.sock" 0 "$WORK/idle2.out" &
PIDS+=("$!")
wait_for 10 "the idle connection to time out" grep -q '^closed' "$WORK/idle2.out"
grep -q 'no complete announcement within 1 s' "$WORK/lcp2.log" || fail "no message on the timeout"
echo PASS
