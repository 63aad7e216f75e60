// Multicast routes and flood list members.
#pragma once

#include <cstdint>

#include "core/counters.h"
#include "core/headers.h"
#include "core/table.h"

extern "C" {

struct mroute4_entry {
    uint32_t group;   // key 1
    uint32_t source;  // key 2
    int32_t ingress;    // interface the traffic must arrive on; changed in place
    int32_t local;      // 1: the control plane gets a copy; changed in place
    CounterId counter;  // packets replicated
    table_head flood;   // flood_entry members
};

struct mroute6_entry {
    uint32_t group[4];   // key words 1..4
    uint32_t source[4];  // key words 5..8
    int32_t ingress;
    int32_t local;
    CounterId counter;
    table_head flood;
};

// One replica of a flood list; key (kind, target, memberKey).  The list is
// walked in key order, so copies leave by kind, then target, then member key.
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

// Replication kinds of flood_entry.
enum : int32_t {
    kFloodEthernet = 1,  // Ethernet copy out of port target with dmac/smac
    kFloodLabel = 2,     // one label pushed, to neighbour target
    kFloodBierLabel = 3, // BIER packet relabelled, bit string masked
    kFloodBierEncap = 4, // IP packet into a new BIER header behind a label
    kFloodNeighbour = 5, // packet unchanged, to neighbour target
    kFloodBierVpn = 6,   // as kFloodBierEncap, with a VPN label after the BIER header
};

// BIER header: 40 bytes with a 256-bit bit string at offset 8.
constexpr int kBierHeader = BierHeader::kSize;
constexpr int kBierBits = BierHeader::kBits;  // offset of the bit string
constexpr int kBierWords = BierHeader::kWords;
