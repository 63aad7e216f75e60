// VRF records and the route records of their prefix trees.
#pragma once

#include <cstdint>

#include "core/table.h"
#include "core/tree.h"

extern "C" {

struct vrf2rib_entry {
    int32_t vrf;      // key
    int32_t sampler;  // every Nth routed frame is copied to the CPU; below 1 off
    int64_t packets;
    int64_t bytes;
    tree_head routes;     // route4_entry or route6_entry
    table_head nat;       // nat4_entry or nat6_entry
    table_head tunnels;   // tun4_entry or tun6_entry
    table_head mcast;     // mroute4_entry or mroute6_entry
    table_head polkaIdx;  // polkaIdx_entry
    // VRF-wide access lists (ace4_entry or ace6_entry)
    table_head copp;
    table_head flowspec;
    table_head pbr;
    table_head natCfg;
};

// The first two fields (maskLen, addr) are the prefix-tree key.
struct route4_entry {
    int32_t maskLen;
    uint32_t addr;
    int32_t command;  // route code 1..11
    int64_t packets;
    int64_t bytes;
    int64_t srcPackets;  // source-verification hits
    int64_t srcBytes;
    int32_t nexthop;
    int32_t label1;
    int32_t label2;
    uint32_t target[4];  // SRv6 target, PolKA route id, or VRF/bridge in word 0
};

struct route6_entry {
    int32_t maskLen;
    uint32_t addr[4];
    int32_t command;
    int64_t packets;
    int64_t bytes;
    int64_t srcPackets;
    int64_t srcBytes;
    int32_t nexthop;
    int32_t label1;
    int32_t label2;
    uint32_t target[4];
};

// PolKA output index of a VRF.
struct polkaIdx_entry {
    int32_t index;    // key
    int32_t nexthop;  // neighbour id
    int64_t packets;
    int64_t bytes;
};

}  // extern "C"

constexpr int kVrf2ribKeyWords = 1;
constexpr int kPolkaIdxKeyWords = 1;
