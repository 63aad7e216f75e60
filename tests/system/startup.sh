#!/bin/bash
# Start-up and stop of qarel-raw: one-line errors with a non-zero status for
# a missing interface, a refused connection and missing rights; the switch
# to user and group 1 by default; a clean stop with status 0 on SIGINT.
source "$(dirname "$0")/lib.sh"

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
    grep -q '^openssl version' "$WORK/err.out" && fail "started the library before failing: $*"
    grep -q "$text" "$WORK/err.out" || fail "no '$text' in: $(cat "$WORK/err.out")"
}

# No listener yet on 9080: checks before connecting come first.
expect_error "nosuch0: No such device" in_ns r "$BIN/qarel-raw" 127.0.0.1 9080 p0 nosuch0
expect_error "Connection refused" in_ns r "$BIN/qarel-raw" 127.0.0.1 9080 p0
expect_error "Operation not permitted" in_ns r setpriv --reuid=1 --regid=1 --clear-groups --inh-caps=-all "$BIN/qarel-raw" 127.0.0.1 9080 p0

# By default the running data plane has given up root: user and group 1,
# no supplementary groups; its packet sockets still work.
start_ctl r
start_raw r 127.0.0.1 9080 p0
wait_for 10 "the first counter line" has_line '^counter 0 '
status=/proc/$RAW_PID/status
grep -Eq '^Uid:\s+1\s+1\s+1\s+1$' "$status" || fail "user not switched: $(grep Uid "$status")"
grep -Eq '^Gid:\s+1\s+1\s+1\s+1$' "$status" || fail "group not switched: $(grep Gid "$status")"
grep -Eq '^Groups:\s*$' "$status" || fail "supplementary groups kept: $(grep Groups "$status")"
before=$(counter_field 0 1)
in_ns r ip addr add 10.9.0.2/24 dev p0h
in_ns r ping -c 2 -i 0.2 -W 1 -I p0h 10.9.0.1 >/dev/null 2>&1 || true
wait_for 10 "frames counted after the switch" \
    bash -c "[ \$(grep -E '^counter 0 ' '$CTL_OUT' | tail -n 1 | cut -d' ' -f3) -ge $((before + 2)) ]"

# SIGINT stops it with status 0, and qarelctl sees the session end.
kill -INT "$RAW_PID"
rc=0
wait "$RAW_PID" || rc=$?
[ "$rc" -eq 0 ] || fail "qarel-raw ended with status $rc on SIGINT"
rc=0
wait "$CTL_PID" || rc=$?
[ "$rc" -eq 0 ] || fail "qarelctl ended with status $rc"
grep -q 'dataplane closed' "$WORK/ctl.log" || fail "qarelctl did not see the end of the session"

# SIGTERM likewise, with several ports and the CPU port named explicitly.
exec 7>&-
rm -f "$WORK/ctl.in" "$WORK/announce.out" "$CTL_OUT" "$WORK/ctl.log"
start_ctl r
start_raw r --cpu p0h 127.0.0.1 9080 p0h p0
grep -q '^cpuport 0$' "$WORK/announce.out" || fail "--cpu p0h did not make port 0 the CPU port"
kill -TERM "$RAW_PID"
rc=0
wait "$RAW_PID" || rc=$?
[ "$rc" -eq 0 ] || fail "qarel-raw ended with status $rc on SIGTERM"
wait "$CTL_PID" || fail "qarelctl failed after SIGTERM of the data plane"
echo PASS
