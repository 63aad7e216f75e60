// Bridge address record: where frames for a MAC address of a bridge go.
#pragma once

#include <cstdint>

#include "core/counters.h"

extern "C" {

struct bridge_entry {
    // key: bridge, MAC bytes 2..5 big-endian, MAC bytes 0..1 big-endian
    int32_t bridge;
    uint32_t macLow;
    uint32_t macHigh;
    int32_t command;    // bridge code, kBridge* below
    int32_t ipVersion;  // tunnel codes: 1 IPv4, 2 IPv6 outer header
    CounterId counters;  // pairs kBridgeSrcHits, kBridgeDstHits
    int32_t port;     // output port (1)
    int32_t nexthop;  // neighbour id (2..8)
    int32_t label1;   // transport label (2)
    int32_t label2;   // pseudowire label (2)
    // tunnel endpoints, host order, IPv4 in word 0
    uint32_t srcAddr[4];
    uint32_t dstAddr[4];
    int32_t srcPort;
    int32_t dstPort;
    int32_t instance;  // VXLAN VNI or EoIP tunnel id
};

}  // extern "C"

constexpr int kBridgeKeyWords = 3;

// Bridge codes of bridge_entry.
enum : int32_t {
    kBridgePort = 1,      // bridgemac: out of port
    kBridgeVpls = 2,      // bridgevpls: pseudowire label2 under label1
    kBridgeRouted = 3,    // routedmac: transparent-bridging payload to nexthop
    kBridgeVxlan = 4,     // VXLAN over UDP
    kBridgeUdp = 5,       // Ethernet directly over UDP
    kBridgeIp = 6,        // Ethernet directly over IP (protocol 143)
    kBridgeEtherip = 7,   // EtherIP
    kBridgeEoip = 8,      // EoIP (GRE with tunnel id)
};
// Counter pairs of a MAC address: frames from it, frames to it.
enum : uint32_t { kBridgeSrcHits = 0, kBridgeDstHits = 1, kBridgePairs = 2 };

// The key words of a MAC address: bytes 2..5 and bytes 0..1, big-endian.
inline void bridgeMacKey(const unsigned char mac[6], uint32_t *macLow, uint32_t *macHigh) {
    *macLow = uint32_t(mac[2]) << 24 | uint32_t(mac[3]) << 16 | uint32_t(mac[4]) << 8 | mac[5];
    *macHigh = uint32_t(mac[0]) << 8 | mac[1];
}
// The MAC address of an entry's key.
inline void bridgeMacOf(const bridge_entry &rec, unsigned char mac[6]) {
    mac[0] = uint8_t(rec.macHigh >> 8);
    mac[1] = uint8_t(rec.macHigh);
    mac[2] = uint8_t(rec.macLow >> 24);
    mac[3] = uint8_t(rec.macLow >> 16);
    mac[4] = uint8_t(rec.macLow >> 8);
    mac[5] = uint8_t(rec.macLow);
}
