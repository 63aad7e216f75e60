// Access list entries and inspected flows.  An ACL list is a keyed table of
// entries keyed by sequence; a packet key has the layout of its family's entry.
#pragma once

#include <cstdint>

extern "C" {

struct ace4_entry {
    int32_t sequence;  // key
    int32_t action;    // 0 permit, 1 deny, 2 punt
    int64_t packets;
    int64_t bytes;
    // policy routing (pbrNexthop is the meter id in QoS lists)
    int32_t pbrCommand;
    int32_t pbrVrf;
    int32_t pbrNexthop;
    int32_t pbrLabel;
    // value/mask pairs, host order
    uint32_t srcAddr;
    uint32_t srcMask;
    uint32_t dstAddr;
    uint32_t dstMask;
    int32_t protocol;
    int32_t protocolMask;
    int32_t srcPort;
    int32_t srcPortMask;
    int32_t dstPort;
    int32_t dstPortMask;
    int32_t tos;
    int32_t tosMask;
    int32_t flow;
    int32_t flowMask;
    int32_t sgt;
    int32_t sgtMask;
};

struct ace6_entry {
    int32_t sequence;
    int32_t action;
    int64_t packets;
    int64_t bytes;
    int32_t pbrCommand;
    int32_t pbrVrf;
    int32_t pbrNexthop;
    int32_t pbrLabel;
    // addresses as four host-order words, most significant first
    uint32_t srcAddr[4];
    uint32_t srcMask[4];
    uint32_t dstAddr[4];
    uint32_t dstMask[4];
    int32_t protocol;
    int32_t protocolMask;
    int32_t srcPort;
    int32_t srcPortMask;
    int32_t dstPort;
    int32_t dstPortMask;
    int32_t tos;  // traffic class
    int32_t tosMask;
    int32_t flow;  // flow label
    int32_t flowMask;
    int32_t sgt;
    int32_t sgtMask;
};

// A flow in the orientation of frames received on the port.
struct insp4_entry {
    // key: five words
    int32_t srcPort;
    int32_t dstPort;
    uint32_t srcAddr;
    uint32_t dstAddr;
    int32_t protocol;
    int64_t rxPackets;
    int64_t rxBytes;
    int64_t txPackets;
    int64_t txBytes;
};

struct insp6_entry {
    // key: eleven words
    int32_t srcPort;
    int32_t dstPort;
    uint32_t srcAddr[4];
    uint32_t dstAddr[4];
    int32_t protocol;
    int64_t rxPackets;
    int64_t rxBytes;
    int64_t txPackets;
    int64_t txBytes;
};

}  // extern "C"

constexpr int kAclKeyWords = 1;
constexpr int kInsp4KeyWords = 5;
constexpr int kInsp6KeyWords = 11;
