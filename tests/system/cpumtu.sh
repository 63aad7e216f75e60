#!/bin/bash
# The data plane says when its CPU port cannot carry a full-size frame of a
# data port plus the 4-byte port header (punted and injected frames that
# long would be lost), at start and after each MTU change through the
# `mtu` command, and is silent while it can.  Runs for qarel-raw and, with
# QAREL_SYSTEM_HOST=dpdk, for qarel-dpdk.
source "$(dirname "$0")/lib.sh"
mkns r
mkns h
veth h e0 r p0
veth r cpu r cpuh
for i in p0 cpu cpuh; do noip r $i; done
noip h e0
warning="the CPU port .* has MTU [0-9]*, less than"
warnings() { grep -c "$warning" "$WORK/raw.log" || true; }
# stats_0 is answered after every command before it has been carried out.
asked=0
barrier() {
    asked=$((asked + 1))
    cmd stats_0
    wait_for 10 "reply $asked to stats_0" bash -c "[ \$(grep -c '^stats_end 0$' '$CTL_OUT') -ge $asked ]"
}

start_ctl r
# MTU changes need the rights kept.
start_raw r -k 127.0.0.1 9080 p0 cpu
barrier
# Port 1 (the CPU port) and port 0 both at 1500.
grep -q "the CPU port .* has MTU 1500, less than 1504 (MTU 1500 of .* plus the 4-byte port header)" "$WORK/raw.log" ||
    fail "no warning at start: $(cat "$WORK/raw.log")"
[ "$(warnings)" -eq 1 ] || fail "$(warnings) warnings at start"

# The data port lowered to fit (DPDK's socket PMDs cannot go above 1500):
# the check after the change is silent.
cmd mtu_0_1496
barrier
[ "$(warnings)" -eq 1 ] || fail "a warning with the data port at 1496: $(tail -n 2 "$WORK/raw.log")"
# One byte more does not fit any more.
cmd mtu_0_1497
barrier
[ "$(warnings)" -eq 2 ] || fail "no warning for a data port at 1497: $(tail -n 2 "$WORK/raw.log")"
grep -q "has MTU 1500, less than 1501 (MTU 1497 of" "$WORK/raw.log" ||
    fail "the warning names other figures: $(grep "$warning" "$WORK/raw.log" | tail -n 1)"
exit 0
