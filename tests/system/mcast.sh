#!/bin/bash
# IPv4 multicast through qarel-raw: a stream from the source namespace on
# port 0 reaches the receivers on ports 1, 2 and 3 (two Ethernet members and
# one neighbour member), while a receiver on port 4 that is not a member
# gets nothing although it joined the group.  The same stream arriving on
# another port than the route's ingress is dropped.
source "$(dirname "$0")/lib.sh"

SRC_MAC=02:00:00:00:01:02
mkns r
for h in s a b c d; do mkns $h; done
i=0
for h in s a b c d; do
    veth $h e0 r p$i
    setmac $h e0 02:00:00:00:0$((i + 1)):02
    setmac r p$i 02:00:00:00:0$((i + 1)):01
    in_ns $h ip addr add 10.$((i + 1)).0.2/24 dev e0
    in_ns $h ip route add 232.0.0.0/8 dev e0
    i=$((i + 1))
done
veth r cpu r cpuh
for x in p0 p1 p2 p3 p4 cpu cpuh; do noip r $x; done

start_ctl r
start_raw r 127.0.0.1 9080 p0 p1 p2 p3 p4 cpu
G=232.1.1.1
cmd portvrf_add_0_1 portvrf_add_1_1 portvrf_add_2_1 portvrf_add_3_1 portvrf_add_4_1 \
    myaddr4_add_232.0.0.0_8_0_1 \
    neigh4_add_4102_10.3.0.2_02:00:00:00:03:02_1_02:00:00:00:03:01_2 \
    mroute4_add_1_x_${G}_10.1.0.2_0_x_1_02:00:00:00:02:01_01:00:5e:01:01:01 \
    mneiroute4_add_1_x_${G}_10.1.0.2_0_x_4102 \
    mroute4_add_1_x_${G}_10.1.0.2_0_x_3_02:00:00:00:04:01_01:00:5e:01:01:01

# recv ROLE: joins the group on e0 and writes the datagrams it got within
# the time limit (or until it has 20) to $WORK/ROLE.got.
recv() {
    in_ns "$1" "$PY" -c '
import socket, struct, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("232.1.1.1", 5000))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
             struct.pack("4s4s", socket.inet_aton("232.1.1.1"), socket.inet_aton(sys.argv[2])))
open(sys.argv[1] + ".ready", "w").close()
got = []
end = time.time() + float(sys.argv[3])
while len(got) < 20 and time.time() < end:
    s.settimeout(max(0.01, end - time.time()))
    try:
        got.append(s.recv(2048).decode())
    except socket.timeout:
        pass
open(sys.argv[1], "w").write("\n".join(got) + ("\n" if got else ""))
' "$WORK/$1.got" "$2" "$3" 7>&- &
    PIDS+=("$!")
    eval "PID_$1=$!"
}

send() {
    in_ns s "$PY" -c '
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 8)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("10.1.0.2"))
for n in range(20):
    s.sendto(("qarel-mcast-%d" % n).encode(), ("232.1.1.1", 5000))
    time.sleep(0.01)
'
}

recv a 10.2.0.2 10
recv b 10.3.0.2 10
recv c 10.4.0.2 10
recv d 10.5.0.2 3
for h in a b c d; do wait_for 10 "receiver $h" test -f "$WORK/$h.got.ready"; done
send
for h in a b c; do
    eval "wait \$PID_$h" || fail "receiver $h failed"
    [ "$(wc -l <"$WORK/$h.got")" -eq 20 ] || fail "receiver $h got $(wc -l <"$WORK/$h.got") of 20 datagrams"
    [ "$(sort -u "$WORK/$h.got" | wc -l)" -eq 20 ] || fail "receiver $h got duplicates"
done
wait "$PID_d" || fail "receiver d failed"
[ ! -s "$WORK/d.got" ] || fail "the receiver on port 4 is no member but got $(wc -l <"$WORK/d.got") datagrams"

# The route's ingress is port 0: the same flow (group and source address)
# arriving on port 4 is dropped, and no member gets it.
in_ns d ip addr add 10.1.0.2/32 dev e0
wait_for 10 "port 4 counter line" has_line '^counter 4 '
before=$(counter_field 4 5)
rm -f "$WORK/a.got" "$WORK/a.got.ready"
recv a 10.2.0.2 2
wait_for 10 "receiver a" test -f "$WORK/a.got.ready"
in_ns d "$PY" -c '
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("10.1.0.2", 0))
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 8)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("10.1.0.2"))
for n in range(5):
    s.sendto(b"wrong-port", ("232.1.1.1", 5000))
    time.sleep(0.01)
'
wait_for 10 "drops on port 4" bash -c "[ \$(grep -E '^counter 4 ' '$CTL_OUT' | tail -n 1 | cut -d' ' -f7) -ge $((before + 5)) ]"
wait "$PID_a" || fail "receiver a failed"
[ ! -s "$WORK/a.got" ] || fail "a member got the stream that arrived on the wrong port"
stop_session
echo PASS
