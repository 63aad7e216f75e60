#!/bin/bash
# The OpenVPN data channel against Debian's openvpn in static-key mode
# (AES-256-CBC, HMAC-SHA256, no key direction): h1 -- qarel ==UDP== peer,
# where the peer namespace runs openvpn on a tun device.  The test reads the
# peer's key file and programs qarel with the same cipher and HMAC slices;
# ping and a UDP echo cross the tunnel in both directions.
source "$(dirname "$0")/lib.sh"

command -v openvpn >/dev/null || fail "openvpn is not installed (tools/dev.sh deps)"


host_router_peer

# The peer: static key, one key for both directions.
KEY="$WORK/static.key"
openvpn --genkey secret "$KEY" >/dev/null 2>&1
# The key file holds 256 bytes in hex between its marker lines; the cipher
# key is bytes 0..31 and the HMAC key bytes 64..95.
hex=$(sed -n '/BEGIN OpenVPN Static key/,/END OpenVPN Static key/p' "$KEY" | grep -v -- '-----' | tr -d '\n')
[ ${#hex} -eq 512 ] || fail "unexpected key file: ${#hex} hex digits"
cipher_key=${hex:0:64}
hmac_key=${hex:128:64}

ip netns exec "$(ns vpn)" openvpn --dev tun-$RUN_ID --dev-type tun --proto udp --local 192.0.2.2 --lport 1194 \
    --remote 192.0.2.1 --rport 1195 --secret "$KEY" --cipher AES-256-CBC --auth SHA256 \
    --ifconfig 10.9.0.2 10.9.0.1 --route 10.1.0.0 255.255.255.0 --verb 4 \
    >"$WORK/openvpn.log" 2>&1 7>&- &
PIDS+=("$!")
wait_for 20 "openvpn to start" grep -q "UDPv4 link remote" "$WORK/openvpn.log"

start_ctl r
start_raw r 127.0.0.1 9080 p0 p1 cpu
# h1 on port 0 and the tunnel interface 130 route in VRF 1; 10.9.0.0/24 is
# behind the tunnel neighbour 4100 (local UDP port 1195, the peer's 1194).
cmd portvrf_add_0_1 portvrf_add_1_1 portvrf_add_130_1 \
    myaddr4_add_10.1.0.1_32_x_1 myaddr4_add_192.0.2.1_32_x_1 \
    neigh4_add_4096_10.1.0.2_${H1_MAC}_1_${P0_MAC}_0 \
    "openvpn4_add_4100_130_1_192.0.2.1_192.0.2.2_${VPN_MAC}_1_${P1_MAC}_1195_1194_$(date +%s)_16_32_aes256cbc_sha256_${cipher_key}_${hmac_key}" \
    route4_add_10.9.0.0_24_4100_x_1

wait_for 15 "a ping through the OpenVPN tunnel" in_ns h1 ping -c 1 -W 1 10.9.0.2
check_ping h1 ping -c 5 -i 0.05 -W 2 10.9.0.2
check_ping h1 ping -c 3 -i 0.05 -W 2 -s 1300 10.9.0.2
check_ping vpn ping -c 5 -i 0.05 -W 2 10.1.0.2

payload=$(head -c 900 /dev/urandom | base64 -w0)
udp_echo vpn h1 10.9.0.2 7001
udp_echo h1 vpn 10.1.0.2 7002

# The peer authenticated and accepted every packet: no replay or HMAC
# complaints in its log.
refused='Authenticate/Decrypt packet error|bad packet ID|PID_ERR'
grep -Eq "$refused" "$WORK/openvpn.log" && fail "openvpn refused packets: $(grep -E "$refused" "$WORK/openvpn.log" | head -3)"
# The key never reaches qarel's output.
grep -qi "$cipher_key\|$hmac_key" "$WORK/raw.log" "$CTL_OUT" && fail "key material in qarel's output"
exit 0
