#!/bin/bash
# Owners of the control channel: qarel-raw refuses a control plane whose
# socket belongs to another user and sends it nothing (unless --peer-user
# names that user); qarelctl closes a data plane of another user, on TCP and
# on a Unix-domain socket, which it creates 0600, replaces when stale and
# refuses to take over when it is not a socket or still listened on; a
# listen address that is not a loopback address needs --allow-remote, and
# a peer in another network namespace is taken only with it.
source "$(dirname "$0")/lib.sh"

PEER="$PY $HERE/ctlpeer.py"
# Files the other user writes.
chmod 0711 "$WORK"
mkdir -m 0777 "$WORK/pub"
as_nobody() { in_ns r setpriv --reuid 65534 --regid 65534 --clear-groups "$@"; }

mkns r
veth r p0 r p0h
noip r p0
noip r p0h

# expect_error TEXT COMMAND...: fails with status != 0 and one line naming TEXT.
expect_error() {
    local text=$1
    shift
    local rc=0
    "$@" >"$WORK/err.out" 2>&1 7>&- || rc=$?
    [ "$rc" -ne 0 ] || fail "status 0 from: $*"
    [ "$(grep -c . "$WORK/err.out")" -eq 1 ] || fail "not one error line from $*: $(cat "$WORK/err.out")"
    grep -q "$text" "$WORK/err.out" || fail "no '$text' in: $(cat "$WORK/err.out")"
}

# squatter OUT: uid 65534 listens on 127.0.0.1 9080 and keeps what it receives.
squatter() {
    rm -f "$WORK/pub/ready"
    as_nobody $PEER listen 127.0.0.1 9080 "$1" "$WORK/pub/ready" &
    SQUAT_PID=$!
    PIDS+=("$SQUAT_PID")
    wait_for 10 "the squatter to listen" test -s "$WORK/pub/ready"
}

# A squatter on the control port: qarel-raw sends it no byte.
squatter "$WORK/pub/squat.out"
expect_error "control plane at 127.0.0.1 port 9080 runs as user 65534 (nobody), not as 0 (root): refused" \
    in_ns r env qarelNOCONS=1 "$BIN/qarel-raw" 127.0.0.1 9080 p0
wait "$SQUAT_PID"
[ ! -s "$WORK/pub/squat.out" ] || fail "the squatter received: $(head -c 200 "$WORK/pub/squat.out")"
# Named as the expected user, the same squatter gets the announcement.
squatter "$WORK/pub/squat2.out"
in_ns r env qarelNOCONS=1 "$BIN/qarel-raw" --peer-user nobody 127.0.0.1 9080 p0 >"$WORK/raw2.log" 2>&1 7>&-
wait "$SQUAT_PID"
grep -q '^platform qarel/raw' "$WORK/pub/squat2.out" || fail "--peer-user nobody: no announcement at the squatter"

# ctl_session NAME [qarelctl options]: qarelctl in the background, stdin
# at its end (the session closes after the announcement).
ctl_session() {
    local name=$1
    shift
    ip netns exec "$(ns r)" "$BIN/qarelctl" -e -o "$WORK/$name.out" "$@" </dev/null >"$WORK/$name.ann" 2>"$WORK/$name.log" 7>&- &
    CTL2_PID=$!
    PIDS+=("$CTL2_PID")
    wait_for 10 "qarelctl to listen" grep -q listening "$WORK/$name.log"
}
run_raw() { in_ns r env qarelNOCONS=1 qarelNOCMDS=1 timeout 20 "$BIN/qarel-raw" "$@" p0 >"$WORK/raw.log" 2>&1 7>&-; }

# qarelctl on TCP: uid 65534 gets nothing and is closed; qarel-raw is served.
ctl_session tcp -p 9082
rc=0
as_nobody $PEER connect 127.0.0.1 9082 "$WORK/pub/nobody.out" 'platform qarel/x\r\ncpuport 0\r\nnomore\r\n' || rc=$?
[ "$rc" -eq 0 ] || fail "qarelctl kept the connection of uid 65534 (status $rc)"
[ ! -s "$WORK/pub/nobody.out" ] || fail "uid 65534 received $(wc -c <"$WORK/pub/nobody.out") bytes"
grep -q 'data plane at 127.0.0.1 port [0-9]* runs as user 65534 (nobody), not as 0 (root): refused' "$WORK/tcp.log" ||
    fail "no message on the connection of uid 65534"
[ ! -s "$WORK/tcp.ann" ] || fail "qarelctl printed what uid 65534 sent"
run_raw 127.0.0.1 9082 || fail "qarel-raw on TCP ended with status $?"
wait "$CTL2_PID" || fail "qarelctl on TCP ended with status $?"
grep -q '^nomore$' "$WORK/tcp.ann" || fail "no announcement over TCP"

# qarelctl on a Unix-domain socket: 0600, uid 65534 cannot connect, qarel-raw
# is served, the file goes when qarelctl ends.
SOCK="$WORK/pub/ctl.sock"
ctl_session unix -l "$SOCK"
[ "$(stat -c '%F %a %u' "$SOCK")" = "socket 600 0" ] || fail "socket file: $(stat -c '%F %a %u' "$SOCK")"
rc=0
as_nobody $PEER connect "$SOCK" 0 "$WORK/pub/nobody2.out" 'platform qarel/x\r\n' || rc=$?
[ "$rc" -eq 3 ] || fail "uid 65534 could connect to $SOCK (status $rc)"
# The socket is taken: a second listener refuses it.
expect_error "another program listens on it" in_ns r "$BIN/qarelctl" -l "$SOCK"
run_raw "$SOCK" || fail "qarel-raw on $SOCK ended with status $?"
wait "$CTL2_PID" || fail "qarelctl on $SOCK ended with status $?"
grep -q '^nomore$' "$WORK/unix.ann" || fail "no announcement over $SOCK"
[ ! -e "$SOCK" ] || fail "$SOCK left behind"

# On a Unix-domain socket the peer's owner comes from SO_PEERCRED.
ctl_session peercred -l "$SOCK" --peer-user 65534
run_raw "$SOCK" || true
kill "$CTL2_PID"
wait "$CTL2_PID" || true
grep -q "data plane at $SOCK runs as user 0 (root), not as 65534 (nobody): refused" "$WORK/peercred.log" ||
    fail "qarelctl took a data plane of uid 0 with --peer-user 65534: $(cat "$WORK/peercred.log")"
[ ! -s "$WORK/peercred.ann" ] || fail "qarelctl printed the announcement of the refused data plane"

# A stale socket file is replaced; any other file stays and is refused.
$PY -c 'import socket,sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$SOCK"
[ -S "$SOCK" ] || fail "no stale socket made"
ctl_session stale -l "$SOCK"
run_raw "$SOCK" || fail "qarel-raw on the replaced socket ended with status $?"
wait "$CTL2_PID"
echo keep >"$SOCK"
expect_error "exists and is not a socket" in_ns r "$BIN/qarelctl" -l "$SOCK"
[ "$(cat "$SOCK")" = keep ] || fail "the file at $SOCK was changed"

# Listen addresses that are not loopback addresses.
in_ns r ip addr add 10.9.0.1/24 dev p0
expect_error "10.9.0.1 is not a loopback address: refused" in_ns r "$BIN/qarelctl" -l 10.9.0.1
ctl_session remote -l 10.9.0.1 -p 9083 --allow-remote
grep -q 'warning: listening on 10.9.0.1, not a loopback address' "$WORK/remote.log" || fail "no warning for --allow-remote"
# Still a peer in this namespace: its owner is checked.
run_raw 10.9.0.1 9083 || fail "qarel-raw on 10.9.0.1 ended with status $?"
wait "$CTL2_PID"
grep -q '^nomore$' "$WORK/remote.ann" || fail "no announcement over 10.9.0.1"
# A data plane in another namespace: its owner cannot be looked up; it is
# taken with --allow-remote only, and qarel-raw takes such a control plane.
mkns b
veth r rv b bv
veth b d0 b d0h
in_ns r ip addr add 10.8.0.1/24 dev rv
in_ns b ip addr add 10.8.0.2/24 dev bv
ctl_session far -l 10.8.0.1 -p 9084 --allow-remote
in_ns b env qarelNOCONS=1 qarelNOCMDS=1 timeout 20 "$BIN/qarel-raw" 10.8.0.1 9084 d0 >"$WORK/raw.log" 2>&1 7>&- ||
    fail "qarel-raw in another namespace ended with status $?"
wait "$CTL2_PID"
grep -q '^nomore$' "$WORK/far.ann" || fail "no announcement from the other namespace"
grep -q 'data plane at 10.8.0.2 port [0-9]* is outside this network namespace: its owner is not checked' "$WORK/far.log" ||
    fail "qarelctl did not say it took a data plane it could not check"
grep -q 'control plane at 10.8.0.1 port 9084 is outside this network namespace' "$WORK/raw.log" ||
    fail "qarel-raw did not say it took a control plane it could not check"
if [ -x "$BIN/qarel-linuxcp" ]; then
    expect_error "10.9.0.1 is not a loopback address: refused" in_ns r "$BIN/qarel-linuxcp" -a 10.9.0.1 -i p0h
fi
echo PASS
