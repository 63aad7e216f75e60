// Receive side of the IP tunnels: the decapsulation kinds of tunnel entries
// and the calls of the encrypted kinds.
#pragma once

#include <openssl/evp.h>

#include <cstdint>

#include "qarel.h"

// Decapsulation kinds of tun4_entry / tun6_entry.
enum : int32_t {
    kTunGre = 1,        // GRE base header
    kTunL2tp2 = 2,      // L2TPv2 over UDP
    kTunVxlan = 3,      // VXLAN over UDP
    kTunIpip = 4,       // IP in IP (the entry's protocol names the payload)
    kTunEtherip = 5,    // EtherIP
    kTunEthUdp = 6,     // Ethernet directly over UDP
    kTunEsp = 7,        // ESP
    kTunOpenvpn = 8,    // OpenVPN data channel over UDP
    kTunWireguard = 9,  // WireGuard transport data over UDP
    kTunAmt = 10,       // AMT multicast data over UDP
    kTunGtp = 11,       // GTP-U over UDP
    kTunL2tp3 = 12,     // L2TPv3 over IP
    kTunTmux = 13,      // TMux
    kTunEoip = 14,      // Ethernet over GRE (EoIP)
    kTunEthIp = 15,     // Ethernet directly over IP
};

// The receive keys of a tunnel entry of either family (the fields after the
// key are the same in both records).
struct tunnelKeys {
    const unsigned char *decrKey;
    const unsigned char *hmacKey;
    int32_t encrKeyLen;
    int32_t hmacKeyLen;
    int32_t encrBlockLen;
    int32_t encrTagLen;
    int32_t hashLen;
    const EVP_CIPHER *cipher;
    const EVP_MD *digest;
};

template <class Tun>
inline tunnelKeys tunnelKeysOf(const Tun &t) {
    return {t.decrKey, t.hmacKey, t.encrKeyLen, t.hmacKeyLen, t.encrBlockLen, t.encrTagLen, t.hashLen, t.cipher,
            t.digest};
}

// Receivers of the encrypted kinds.  The outer packet is in ctx->data: pos is
// the ethertype position it was received at (what a drop or punt reports),
// tp its transport position (after the outer IP header; for the UDP kinds the
// UDP header is there and its length has been checked against the frame).
// On success the inner packet is decrypted in place, its ethertype is written
// in the two bytes in front of it, *len is set to its end and the return
// value is the position of that ethertype; the packet then continues on the
// tunnel interface.  A negative return means the frame has ended: dropped
// (counted with doDrop) or punted (doPunt, on iface).
int receiveEsp(packetContext *ctx, const tunnelKeys &keys, int iface, int pos, int tp, int *len);
int receiveOpenvpn(packetContext *ctx, const tunnelKeys &keys, int iface, int pos, int tp, int *len);
int receiveWireguard(packetContext *ctx, const tunnelKeys &keys, int iface, int pos, int tp, int *len);
