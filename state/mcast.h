// Multicast routes and flood list members.
#pragma once

#include <cstdint>

#include "core/table.h"

extern "C" {

struct mroute4_entry {
    uint32_t group;   // key 1
    uint32_t source;  // key 2
    int32_t ingress;  // interface the traffic must arrive on
    int32_t local;    // 1: the control plane gets a copy
    int64_t packets;
    int64_t bytes;
    table_head flood;  // flood_entry members
};

struct mroute6_entry {
    uint32_t group[4];   // key words 1..4
    uint32_t source[4];  // key words 5..8
    int32_t ingress;
    int32_t local;
    int64_t packets;
    int64_t bytes;
    table_head flood;
};

// One replica of a flood list; key (kind, target, memberKey).
struct flood_entry {
    int32_t kind;
    int32_t target;     // output port (kind 1) or neighbour id
    int32_t memberKey;  // distinguishes BIER members (kinds 4, 6)
    int32_t label;
    int32_t vpnLabel;
    int32_t bfirId;
    unsigned char dmac[6];
    unsigned char smac[6];
    uint32_t bitstring[8];  // word 0 most significant
};

}  // extern "C"

constexpr int kMroute4KeyWords = 2;
constexpr int kMroute6KeyWords = 8;
constexpr int kFloodKeyWords = 3;
