// Bridge address record: where frames for a MAC address of a bridge go.
#pragma once

#include <cstdint>

extern "C" {

struct bridge_entry {
    // key: bridge, MAC bytes 2..5 big-endian, MAC bytes 0..1 big-endian
    int32_t bridge;
    uint32_t macLow;
    uint32_t macHigh;
    int32_t command;    // bridge code 1..8
    int32_t ipVersion;  // tunnel codes: 1 IPv4, 2 IPv6 outer header
    int64_t srcPackets;
    int64_t srcBytes;
    int64_t dstPackets;
    int64_t dstBytes;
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
