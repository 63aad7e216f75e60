#!/bin/bash
# The control session of qarel-raw with qarelctl over real interfaces: the
# announcement, port counters and link states every second, the stats and
# xcvrs replies from the interface's own counters, state and mtu commands
# acting on the interface, and a clean stop when the session ends.
source "$(dirname "$0")/lib.sh"

mkns r
mkns h
veth h e0 r p0
veth r cpu r cpuh
noip r p0
noip r cpu
noip r cpuh

noip h e0

start_ctl r -i cpuh -w "$WORK/punts.pcap"
start_raw r --keep-rights 127.0.0.1 9080 p0 cpu

# The announcement, in order.
expected="platform qarel/raw
portname 0 p0
portname 1 cpu
cpuport 1
dynrange 128 1073741823
vrfrange 1 1073741823
neirange 4096 1073741823
nomore"
got=$(grep -v '^capabilities ' "$WORK/announce.out")
[ "$got" = "$expected" ] || fail "announcement was: $got"
[ "$(grep '^capabilities ' "$WORK/announce.out" | wc -w)" -eq 60 ] || fail "capabilities line has not 59 words"

# Counter and state lines of both ports, once a second.
wait_for 10 "counter and state lines" has_line '^state 1 1$'
has_line '^counter 0 [0-9]+ [0-9]+ [0-9]+ [0-9]+ [0-9]+ [0-9]+$' || fail "no counter line for port 0"
has_line '^state 0 1$' || fail "port 0 not reported up"

# Frames sent into port 0 are counted: ARP requests from the host side.
before=$(counter_field 0 1)
in_ns h ip addr add 10.9.0.2/24 dev e0
in_ns h ping -c 3 -i 0.2 -W 1 10.9.0.1 >/dev/null 2>&1 || true
wait_for 10 "port 0 receive counter to grow by 3" \
    bash -c "[ \$(grep -E '^counter 0 ' '$CTL_OUT' | tail -n 1 | cut -d' ' -f3) -ge $((before + 3)) ]"

# Those ARP requests were punted to the CPU port: qarelctl's pcap holds them
# as Ethernet frames, decoded by tshark.
wait_for 10 "the punted ARP requests" bash -c \
    "[ \$(tshark -r '$WORK/punts.pcap' -Y 'arp.opcode == 1 && arp.dst.proto_ipv4 == 10.9.0.1' 2>/dev/null | wc -l) -ge 3 ]"
has_line '^punt 0 ffffffffffff[0-9a-f]{12}0806' || fail "no punt line for the ARP requests"

# The stats reply: the interface's counters between begin and end lines.
kernel_rx=$(in_ns r cat /sys/class/net/p0/statistics/rx_packets)
cmd stats_0
wait_for 10 "the stats reply" has_line '^stats_end 0$'
reply=$(sed -n '/^stats_beg 0$/,/^stats_end 0$/p' "$CTL_OUT")
echo "$reply" | grep -q '^stats_txt 0 rx_packets [0-9]*$' || fail "no rx_packets in: $reply"
echo "$reply" | grep -q '^stats_txt 0 host_rx_socket_drops 0$' || fail "socket drops in: $reply"
# Every packet thread reads port 0 through its own receive ring, unless
# the run asked for recvmmsg.
rings=$THREADS
[[ " $RAW_OPTS " == *" --no-ring "* ]] && rings=0
echo "$reply" | grep -q "^stats_txt 0 host_rx_rings $rings\$" || fail "not $rings receive rings in: $reply"
rx=$(echo "$reply" | sed -n 's/^stats_txt 0 rx_packets //p')
[ "$rx" -ge "$kernel_rx" ] || fail "stats rx_packets $rx below the kernel's $kernel_rx"
# Nothing but stats_txt lines between the begin and end lines.
[ "$(echo "$reply" | grep -vc '^stats_\(beg\|txt\|end\) 0')" -eq 0 ] || fail "stray lines in: $reply"

cmd xcvrs_1
wait_for 10 "the xcvrs reply" has_line '^xcvrs_end 1$'
has_line '^xcvrs_txt 1 driver veth$' || fail "no driver line in xcvrs reply"
has_line '^xcvrs_txt 1 mtu 1500$' || fail "no mtu line in xcvrs reply"
has_line "^xcvrs_txt 1 mac $(mac r cpu)\$" || fail "no mac line in xcvrs reply"

# A frame injected through the CPU port (qarelctl's inject: the output port
# in front) leaves port 0 unchanged.  Frames qarel-raw sends are never read
# back: this ethertype would be punted from port 0 if it were.
frame=02000000000a02000000000b88b5$(printf 'qarel injected frame %02d' 7 | od -An -tx1 | tr -d ' \n')
ip netns exec "$(ns h)" timeout 10 tcpdump -i e0 -c 3 -w "$WORK/h.pcap" ether proto 0x88b5 >"$WORK/tcpdump.log" 2>&1 7>&- &
dump=$!
PIDS+=("$dump")
wait_for 10 "tcpdump to listen" grep -q 'listening on' "$WORK/tcpdump.log"
cmd "inject 0 $frame" "inject 0 $frame" "inject 0 $frame"
wait "$dump" || fail "tcpdump saw no injected frames"
got=$("$PY" -c 'import sys
from scapy.all import rdpcap
print(" ".join(bytes(p).hex() for p in rdpcap(sys.argv[1])))' "$WORK/h.pcap")
[ "$got" = "$frame $frame $frame" ] || fail "frames leaving port 0: $got"
lines=$(wc -l <"$CTL_OUT")
wait_for 10 "the next counter line" bash -c "tail -n +$((lines + 1)) '$CTL_OUT' | grep -q '^counter 0 '"
has_line "^punt 0 ${frame:0:28}" && fail "a frame sent on port 0 came back into the pipeline"
counter_at_least 1 1 3 || fail "CPU port did not count the injected frames"

# A port outside the data ports gets an empty stats reply; mtu for it is ignored.
cmd stats_7
cmd mtu_7_1400
cmd mtu_0_1400
wait_for 10 "mtu 1400 on p0" bash -c "ip -n $(ns r) link show p0 | grep -q 'mtu 1400'"
wait_for 10 "the empty reply for port 7" has_line '^stats_end 7$'
reply=$(sed -n '/^stats_beg 7$/,/^stats_end 7$/p' "$CTL_OUT")
[ "$reply" = "$(printf 'stats_beg 7\nstats_end 7')" ] || fail "reply for a port that does not exist: $reply"

# A misspelled command name is warned about; a known one is not.
cmd rout4_add_10.0.0.0_8_4096_0_1 route4_add_10.0.0.0_8_4096_0_1
wait_for 10 "the unknown command warning" grep -q 'qarelctl: unknown command rout4$' "$WORK/ctl.log"
grep -q 'unknown command route4' "$WORK/ctl.log" && fail "route4 was called unknown"
# An inject port outside the interface range sends nothing.
cmd "inject 4294967296 $frame"
wait_for 10 "the inject port refusal" grep -q 'inject: port outside' "$WORK/ctl.log"

# Port numbers above 65535 are refused, not taken modulo 65536.
out=$("$BIN/qarelctl" -p 99999 -e </dev/null 2>&1) && fail "qarelctl took port 99999"
[[ "$out" == *"port 99999 outside 0..65535"* ]] || fail "qarelctl on port 99999 said: $out"
out=$(env qarelNOCONS=1 "$BIN/qarel-raw" --keep-rights 127.0.0.1 99999 p0 cpu 2>&1 </dev/null) &&
    fail "qarel-raw took port 99999"
[[ "$out" == *"port 99999 outside 0..65535"* ]] || fail "qarel-raw on port 99999 said: $out"

# Link state: down, then up again; each reported by the next state line.
cmd state_0_0
wait_for 10 "p0 to go down" bash -c "! ip -n $(ns r) link show p0 | grep -q '[<,]UP[,>]'"
wait_for 10 "the down state line" has_line '^state 0 0$'
cmd state_0_1
wait_for 10 "p0 to come up" bash -c "ip -n $(ns r) link show p0 | grep -q '[<,]UP[,>]'"
lines=$(wc -l <"$CTL_OUT")
wait_for 10 "the up state line" bash -c "tail -n +$lines '$CTL_OUT' | grep -q '^state 0 1$'"

# Closing the control session stops both programs with status 0.
stop_session
echo PASS
