#!/bin/bash
# qarel-dpdk's own behaviour: errors before the library starts, the
# announcement of --no-huge, frames from a pcap vdev punted unchanged to a
# pcap CPU port (read back with scapy after the clean stop closed the
# ports), the control session on net_af_packet ports (counters, stats and
# xcvrs from the PMD, injection, link state and MTU acting on the port, the
# CPU port chosen by name and by port id, the switch to user 1), the
# control channel on a socket path and its refusal of a squatter of another
# user, and the stop with status 0 on SIGTERM and when the session ends.
source "$(dirname "$0")/../system/lib.sh"
HOST=dpdk
THREADS=1
EAL="--no-huge -m 256 --no-shconf --no-pci --log-level=4"

mkns r
mkns h
veth h e0 r p0
veth r cpu r cpuh
for i in p0 cpu cpuh; do noip r $i; done
noip h e0

# expect_error STATUS TEXT COMMAND...: ends with STATUS before the library
# starts, naming TEXT.
expect_error() {
    local status=$1 text=$2
    shift 2
    local rc=0
    "$@" >"$WORK/err.out" 2>&1 7>&- || rc=$?
    [ "$rc" -eq "$status" ] || fail "status $rc, not $status, from: $* ($(cat "$WORK/err.out"))"
    grep -q '^openssl version' "$WORK/err.out" && fail "started the library before failing: $*"
    grep -q "$text" "$WORK/err.out" || fail "no '$text' in: $(cat "$WORK/err.out")"
}
dp="$BIN/qarel-dpdk"
ring="--vdev net_ring0"
expect_error 2 'after "--"' "$dp" -l 0-1 $EAL $ring 127.0.0.1 9080
expect_error 2 "threads must be 1 to" "$dp" -l 0-1 $EAL $ring -- -t 0 127.0.0.1 9080
expect_error 2 "burst must be 1 to" "$dp" -l 0-1 $EAL $ring -- -b 300 127.0.0.1 9080
expect_error 2 "usage: qarel-dpdk" "$dp" -l 0-1 $EAL $ring -- 127.0.0.1
expect_error 1 "no worker lcores" "$dp" -l 0 $EAL $ring -- 127.0.0.1 9080
expect_error 1 "2 packet threads need 2 worker lcores, the EAL has 1" "$dp" -l 0-1 $EAL $ring -- -t 2 127.0.0.1 9080
expect_error 1 "no DPDK ports" "$dp" -l 0-1 $EAL -- 127.0.0.1 9080
expect_error 1 "cpu port nosuch is not among the DPDK ports" "$dp" -l 0-1 $EAL $ring -- -c nosuch 127.0.0.1 9080
expect_error 1 "give the vdev qpairs=N" in_ns r "$dp" -l 0-2 $EAL --vdev net_af_packet0,iface=p0 -- -t 2 127.0.0.1 9080
expect_error 1 "Connection refused" "$dp" -l 0-1 $EAL $ring -- 127.0.0.1 9080
"$dp" --help | grep -q '^usage: qarel-dpdk \[EAL arguments\] -- \[options\] ADDRESS PORT$' || fail "no usage from --help"

# The control channel: a Unix-domain socket path takes no port; a squatter
# of another user on the TCP port is refused and receives nothing; a session
# over a socket path.
expect_error 2 "usage: qarel-dpdk" "$dp" -l 0-1 $EAL $ring -- "$WORK/ctl.sock" 9080
expect_error 1 "nosuch.sock: No such file or directory" "$dp" -l 0-1 $EAL $ring -- "$WORK/nosuch.sock"
chmod 0711 "$WORK"
mkdir -m 0777 "$WORK/pub"
in_ns r setpriv --reuid 65534 --regid 65534 --clear-groups $PY "$HERE/ctlpeer.py" listen 127.0.0.1 9080 \
    "$WORK/pub/squat.out" "$WORK/pub/ready" &
squatter=$!
wait_for 10 "the squatter to listen" test -s "$WORK/pub/ready"
expect_error 1 "runs as user 65534 (nobody), not as 0 (root): refused" in_ns r "$dp" -l 0-1 $EAL $ring -- 127.0.0.1 9080
wait "$squatter"
[ ! -s "$WORK/pub/squat.out" ] || fail "the squatter received: $(head -c 200 "$WORK/pub/squat.out")"
ip netns exec "$(ns r)" "$BIN/qarelctl" -e -l "$WORK/ctl.sock" </dev/null >"$WORK/unix.ann" 2>"$WORK/unix.log" 7>&- &
unixctl=$!
PIDS+=("$unixctl")
wait_for 10 "qarelctl to listen" grep -q listening "$WORK/unix.log"
in_ns r env qarelNOCONS=1 qarelNOCMDS=1 timeout 20 "$dp" -l 0-1 $EAL $ring -- "$WORK/ctl.sock" >"$WORK/raw.log" 2>&1 7>&- ||
    fail "qarel-dpdk on a socket path ended with status $?"
wait "$unixctl" || fail "qarelctl on a socket path ended with status $?"
grep -q '^platform qarel/dpdk' "$WORK/unix.ann" || fail "no announcement over the socket path"

# pcap vdevs: an ARP request read on port 0 is punted to the CPU port
# with the port number in front; frames read on the CPU port with an output
# port in front (0) leave port 0 unchanged, a jumbo frame among them.  The
# pcap vdev writes its files when the port is closed at the end.
"$PY" - "$WORK" <<'PYEOF'
import sys
from scapy.all import ARP, Dot1Q, Ether, ICMPv6EchoRequest, IP, IPv6, Raw, UDP, wrpcap
d = sys.argv[1]
arp = Ether(dst="ff:ff:ff:ff:ff:ff", src="02:00:00:00:00:0a") / ARP(psrc="10.0.0.2", pdst="10.0.0.1")
frames = [
    Ether(dst="02:00:00:00:00:0a", src="02:00:00:00:00:01") / IP(src="10.0.0.1", dst="10.0.0.2") / UDP() / Raw(b"x" * 200),
    Ether(dst="02:00:00:00:00:0a", src="02:00:00:00:00:01") / Dot1Q(vlan=7) / IP(dst="10.0.0.2") / UDP(),
    Ether(dst="33:33:00:00:00:01", src="02:00:00:00:00:01") / IPv6(dst="ff02::1") / ICMPv6EchoRequest(),
    Ether(dst="02:00:00:00:00:0a", src="02:00:00:00:00:01") / IP(dst="10.0.0.2") / UDP() / Raw(b"j" * 6000),
]
wrpcap(d + "/in0.pcap", [arp])
wrpcap(d + "/want0.pcap", frames)
wrpcap(d + "/incpu.pcap", [Raw(b"\0\0\0\0" + bytes(f)) for f in frames], linktype=1)
PYEOF
start_ctl r
ip netns exec "$(ns r)" env qarelNOCONS=1 "$dp" -l 0-1 $EAL \
    --vdev "net_pcap0,rx_pcap=$WORK/in0.pcap,tx_pcap=$WORK/out0.pcap" \
    --vdev "net_pcap1,rx_pcap=$WORK/incpu.pcap,tx_pcap=$WORK/cpu.pcap" -- -s 100 127.0.0.1 9080 \
    >"$WORK/raw.log" 2>&1 7>&- &
RAW_PID=$!
PIDS+=("$RAW_PID")
wait_for 10 "the announcement" grep -q '^nomore$' "$WORK/announce.out"
grep -q '^qarel-dpdk: running without huge pages (--no-huge)' "$WORK/raw.log" || fail "--no-huge not announced"
grep -q '^platform qarel/dpdk$' "$WORK/announce.out" || fail "not platform qarel/dpdk"
grep -q '^portname 0 net_pcap0$' "$WORK/announce.out" || fail "port 0 is not net_pcap0"
grep -q '^cpuport 1$' "$WORK/announce.out" || fail "the last port is not the CPU port"
wait_for 10 "four frames sent on port 0" bash -c "[ \$(grep -E '^counter 0 ' '$CTL_OUT' | tail -n 1 | cut -d' ' -f5) -ge 4 ]"
stop_session
"$PY" - "$WORK" <<'PYEOF' || fail "frames through the pcap ports differ"
import sys
from scapy.all import rdpcap
d = sys.argv[1]
got = [bytes(p) for p in rdpcap(d + "/out0.pcap")]
want = [bytes(p) for p in rdpcap(d + "/want0.pcap")]
if got != want:
    sys.exit("port 0 sent %s, want %s" % ([len(g) for g in got], [len(w) for w in want]))
punted = [bytes(p) for p in rdpcap(d + "/cpu.pcap")]
arp = bytes(rdpcap(d + "/in0.pcap")[0])
if punted != [b"\0\0\0\0" + arp]:
    sys.exit("CPU port sent %s" % [p.hex()[:40] for p in punted])
PYEOF

# A control session on net_af_packet ports, with the rights kept so that
# state and MTU reach the interface.
exec 7>&-
rm -f "$WORK/ctl.in" "$WORK/announce.out" "$CTL_OUT" "$WORK/ctl.log"
start_ctl r -i cpuh -w "$WORK/punts.pcap"
start_raw r --keep-rights 127.0.0.1 9080 p0 cpu
grep -q '^portname 1 net_af_packet1$' "$WORK/announce.out" || fail "port 1 is not net_af_packet1"
grep -q '^cpuport 1$' "$WORK/announce.out" || fail "the last port is not the CPU port"
wait_for 10 "the up state of port 0" has_line '^state 0 1$'
in_ns h ip addr add 10.9.0.2/24 dev e0
in_ns h ping -c 3 -i 0.2 -W 1 10.9.0.1 >/dev/null 2>&1 || true
wait_for 10 "the punted ARP requests" bash -c \
    "[ \$(tshark -r '$WORK/punts.pcap' -Y 'arp.opcode == 1 && arp.dst.proto_ipv4 == 10.9.0.1' 2>/dev/null | wc -l) -ge 3 ]"
has_line '^punt 0 ffffffffffff[0-9a-f]{12}0806' || fail "no punt line for the ARP requests"

cmd stats_0
wait_for 10 "the stats reply" has_line '^stats_end 0$'
reply=$(sed -n '/^stats_beg 0$/,/^stats_end 0$/p' "$CTL_OUT")
rx=$(echo "$reply" | sed -n 's/^stats_txt 0 rx_packets //p')
[ -n "$rx" ] && [ "$rx" -ge 3 ] || fail "rx_packets below 3 in: $reply"
for line in 'rx_q0_packets [0-9]+' 'host_tx_failed 0' 'host_rx_runt 0' 'host_queues 1' 'host_rss off'; do
    echo "$reply" | grep -Eq "^stats_txt 0 $line\$" || fail "no '$line' in: $reply"
done
cmd xcvrs_1
wait_for 10 "the xcvrs reply" has_line '^xcvrs_end 1$'
for line in "name net_af_packet1" "driver net_af_packet" "mtu 1500" "mac $(mac r cpu)" "carrier up"; do
    has_line "^xcvrs_txt 1 $line\$" || fail "no '$line' in the xcvrs reply"
done

# A frame injected through the CPU port leaves port 0 unchanged, once.
frame=02000000000a02000000000b88b5$(printf 'qarel injected frame %02d' 7 | od -An -tx1 | tr -d ' \n')
ip netns exec "$(ns h)" timeout 10 tcpdump -i e0 -c 2 -w "$WORK/h.pcap" ether proto 0x88b5 >"$WORK/tcpdump.log" 2>&1 7>&- &
dump=$!
PIDS+=("$dump")
wait_for 10 "tcpdump to listen" grep -q 'listening on' "$WORK/tcpdump.log"
cmd "inject 0 $frame" "inject 0 $frame"
wait "$dump" || fail "tcpdump saw no injected frames"
got=$("$PY" -c 'import sys
from scapy.all import rdpcap
print(" ".join(bytes(p).hex() for p in rdpcap(sys.argv[1])))' "$WORK/h.pcap")
[ "$got" = "$frame $frame" ] || fail "frames leaving port 0: $got"

# MTU acts on the port.  net_af_packet has no link control, so state 0
# holds the port down in the host: it reads down, and an injected frame
# does not leave it until state 1.
cmd mtu_0_1400
wait_for 10 "mtu 1400 on p0" bash -c "ip -n $(ns r) link show p0 | grep -q 'mtu 1400'"
cmd state_0_0
wait_for 10 "the down state line" has_line '^state 0 0$'
grep -q 'no link control in the PMD: held down by the host' "$WORK/raw.log" || fail "holding down not reported"
ip netns exec "$(ns h)" timeout 10 tcpdump -i e0 -c 1 -w "$WORK/h2.pcap" ether proto 0x88b5 >"$WORK/tcpdump.log" 2>&1 7>&- &
dump=$!
PIDS+=("$dump")
wait_for 10 "tcpdump to listen" grep -q 'listening on' "$WORK/tcpdump.log"
before=$(counter_field 1 1)
cmd "inject 0 $frame"
# The CPU port has read it before the port comes up again.
wait_for 10 "the held frame on the CPU port" \
    bash -c "[ \$(grep -E '^counter 1 ' '$CTL_OUT' | tail -n 1 | cut -d' ' -f3) -gt $before ]"
cmd state_0_1
lines=$(wc -l <"$CTL_OUT")
wait_for 10 "the up state line" bash -c "tail -n +$lines '$CTL_OUT' | grep -q '^state 0 1$'"
second=02000000000a02000000000b88b5$(printf 'qarel injected frame %02d' 8 | od -An -tx1 | tr -d ' \n')
cmd "inject 0 $second"
wait "$dump" || fail "no frame left port 0 after state 1"
got=$("$PY" -c 'import sys
from scapy.all import rdpcap
print(bytes(rdpcap(sys.argv[1])[0]).hex())' "$WORK/h2.pcap")
[ "$got" = "$second" ] || fail "a frame left port 0 while it was held down: $got"

# SIGTERM stops it with status 0.
kill -TERM "$RAW_PID"
rc=0
wait "$RAW_PID" || rc=$?
[ "$rc" -eq 0 ] || fail "qarel-dpdk ended with status $rc on SIGTERM"
wait "$CTL_PID" || fail "qarelctl failed after SIGTERM of the data plane"
grep -q 'dataplane closed' "$WORK/ctl.log" || fail "qarelctl did not see the end of the session"

# The CPU port named by device name and by port id; by default the running
# data plane is user and group 1 and its ports still receive.
for cpu in net_af_packet0 0; do
    exec 7>&-
    rm -f "$WORK/ctl.in" "$WORK/announce.out" "$CTL_OUT" "$WORK/ctl.log"
    start_ctl r
    ip netns exec "$(ns r)" env qarelNOCONS=1 "$dp" -l 0-1 $EAL --vdev net_af_packet0,iface=cpu \
        --vdev net_af_packet1,iface=p0 -- -s 100 --cpu $cpu 127.0.0.1 9080 >"$WORK/raw.log" 2>&1 7>&- &
    RAW_PID=$!
    PIDS+=("$RAW_PID")
    wait_for 10 "the announcement" grep -q '^nomore$' "$WORK/announce.out"
    grep -q '^cpuport 0$' "$WORK/announce.out" || fail "--cpu $cpu did not make port 0 the CPU port"
done
status=/proc/$RAW_PID/status
grep -Eq '^Uid:\s+1\s+1\s+1\s+1$' "$status" || fail "user not switched: $(grep Uid "$status")"
grep -Eq '^Groups:\s*$' "$status" || fail "supplementary groups kept: $(grep Groups "$status")"
wait_for 10 "the first counter line" has_line '^counter 1 '
before=$(counter_field 1 1)
in_ns h ping -c 2 -i 0.2 -W 1 10.9.0.1 >/dev/null 2>&1 || true
wait_for 10 "frames counted after the switch" \
    bash -c "[ \$(grep -E '^counter 1 ' '$CTL_OUT' | tail -n 1 | cut -d' ' -f3) -ge $((before + 2)) ]"
stop_session
echo PASS
