#!/bin/bash
# WireGuard transport data against Debian's wireguard-go: h1 -- qarel ==UDP==
# peer, where the peer namespace runs wireguard-go on a tun device.  The
# handshake is the control plane's: tests/system/wg_handshake.py does it
# through qarel's CPU port (the peer's response is punted there by qarel's
# tunnel entry) and gives the wireguard4 line with the transport keys; ping
# and a UDP echo then cross the tunnel in both directions.
source "$(dirname "$0")/lib.sh"

command -v wireguard-go >/dev/null || fail "wireguard-go is not installed (tools/dev.sh deps)"

# wireguard-go's control socket lives in /var/run/wireguard for every
# namespace: the interface name is unique to this run (15 characters at most).
WGIF=$(printf 'wq%05d%05d' $$ $RANDOM | cut -c1-15)

host_router_peer

# Static key pairs of both ends (hex): private then public.
keypair() {
    "$PY" -c 'from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey as K
from cryptography.hazmat.primitives.serialization import Encoding as E, PublicFormat as P, PrivateFormat as F, NoEncryption as N
k = K.generate()
print(k.private_bytes(E.Raw, F.Raw, N()).hex(), k.public_key().public_bytes(E.Raw, P.Raw).hex())'
}
read -r OWN_PRIV OWN_PUB < <(keypair)
read -r PEER_PRIV PEER_PUB < <(keypair)

SOCK=/var/run/wireguard/$WGIF.sock
ip netns exec "$(ns vpn)" env WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 \
    wireguard-go -f "$WGIF" >"$WORK/wireguard-go.log" 2>&1 7>&- &
PIDS+=("$!")
wait_for 10 "wireguard-go's control socket" test -S "$SOCK"
reply=$(printf 'set=1\nprivate_key=%s\nlisten_port=51820\nreplace_peers=true\npublic_key=%s\nallowed_ip=10.1.0.0/24\n\n' \
    "$PEER_PRIV" "$OWN_PUB" | socat -t 2 - "UNIX-CONNECT:$SOCK")
echo "$reply" | grep -q '^errno=0$' || fail "wireguard-go refused its configuration: $reply"
in_ns vpn ip addr add 10.9.0.2/24 dev "$WGIF"
in_ns vpn ip link set "$WGIF" up
in_ns vpn ip route add 10.1.0.0/24 dev "$WGIF"

start_ctl r
start_raw r 127.0.0.1 9080 p0 p1 cpu
# The tunnel entry exists before the handshake (with no keys yet), so the
# peer's handshake response is punted to the control plane.
TUN="wireguard4_add_4100_130_1_192.0.2.1_192.0.2.2_${VPN_MAC}_1_${P1_MAC}"
cmd portvrf_add_0_1 portvrf_add_1_1 portvrf_add_130_1 \
    myaddr4_add_10.1.0.1_32_x_1 myaddr4_add_192.0.2.1_32_x_1 \
    neigh4_add_4096_10.1.0.2_${H1_MAC}_1_${P0_MAC}_0 \
    "${TUN}_51821_51820_0_00_00" route4_add_10.9.0.0_24_4100_x_1

line=$(ip netns exec "$(ns r)" "$PY" "$HERE/wg_handshake.py" cpuh 1 $VPN_MAC $P1_MAC 192.0.2.1 192.0.2.2 \
    51821 51820 "$OWN_PRIV" "$PEER_PUB" "$TUN" 2>"$WORK/handshake.log" 7>&-) || fail "handshake failed"
cmd "$line"

# The first transport message comes from the initiator (qarel).
wait_for 15 "a ping through the WireGuard tunnel" in_ns h1 ping -c 1 -W 1 10.9.0.2
check_ping h1 ping -c 5 -i 0.05 -W 2 10.9.0.2
check_ping h1 ping -c 3 -i 0.05 -W 2 -s 1300 10.9.0.2
check_ping vpn ping -c 5 -i 0.05 -W 2 10.1.0.2

payload=$(head -c 900 /dev/urandom | base64 -w0)
udp_echo vpn h1 10.9.0.2 7001
udp_echo h1 vpn 10.1.0.2 7002

# The peer counts what it received from qarel and what it sent back.
stats=$(printf 'get=1\n\n' | socat -t 2 - "UNIX-CONNECT:$SOCK")
rx=$(echo "$stats" | sed -n 's/^rx_bytes=//p')
[ -n "$rx" ] && [ "$rx" -gt 0 ] || fail "the peer received nothing: $stats"
# The keys never reach qarel's output.
key_hex=${line##*_}
grep -qi "$key_hex" "$WORK/raw.log" "$CTL_OUT" && fail "key material in qarel's output"
exit 0
