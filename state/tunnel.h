// Tunnel receive entries, keyed by the received packet's
// (source port, destination port, source address, destination address, protocol).
#pragma once

#include <openssl/evp.h>

#include <cstdint>

#include "core/counters.h"
#include "state/keys.h"

extern "C" {

struct tun4_entry {
    int32_t srcPort;   // key 1: remote UDP port, 0 if not UDP
    int32_t dstPort;   // key 2: local UDP port
    uint32_t srcAddr;  // key 3: remote end
    uint32_t dstAddr;  // key 4: local end
    int32_t protocol;  // key 5
    int32_t kind;      // decapsulation kind 1..15
    CounterId counters;  // one pair: packets, bytes
    int32_t aclport;    // tunnel interface
    int32_t neighbour;  // transmit neighbour of the tunnel
    int32_t peerPort;   // remote UDP port as programmed where srcPort is kTunAnyPort
    // receive algorithms and keys of the encrypted kinds (state/keys.h),
    // null for every other kind; owned by the record
    const keyRecord *keys;
};

struct tun6_entry {
    int32_t srcPort;
    int32_t dstPort;
    uint32_t srcAddr[4];
    uint32_t dstAddr[4];
    int32_t protocol;
    int32_t kind;
    CounterId counters;  // one pair: packets, bytes
    int32_t aclport;
    int32_t neighbour;
    int32_t peerPort;
    const keyRecord *keys;
};

}  // extern "C"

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

// Key word srcPort of entries that match a packet whatever its UDP source
// port; no received packet carries it.
constexpr int32_t kTunAnyPort = -1;

// UDP kinds whose peers choose the source port per flow as entropy for
// load balancing: VXLAN (RFC 7348 section 5), Ethernet over UDP, and GTP-U
// (3GPP TS 29.281 section 4.4.2).  Their receive entries match any source
// port; the other UDP kinds (L2TPv2, AMT, OpenVPN, WireGuard) speak from the
// one port the control plane negotiated, and keep exact matching.
constexpr bool tunAnySourcePort(int32_t kind) {
    return kind == kTunVxlan || kind == kTunEthUdp || kind == kTunGtp;
}

// Sets the remote UDP port of a receive entry: as the key, or kTunAnyPort
// for the kinds above, and as programmed in peerPort.
template <class Tun>
inline void tunSetPeerPort(Tun &t, int32_t port) {
    t.peerPort = port;
    t.srcPort = tunAnySourcePort(t.kind) ? kTunAnyPort : port;
}

// The remote UDP port the control plane programmed.
template <class Tun>
inline int32_t tunPeerPort(const Tun &t) {
    return t.srcPort == kTunAnyPort ? t.peerPort : t.srcPort;
}

constexpr int kTun4KeyWords = 5;
constexpr int kTun6KeyWords = 11;
