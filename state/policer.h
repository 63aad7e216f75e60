// NAT translations and policers.
#pragma once

#include <cstdint>

extern "C" {

struct nat4_entry {
    // key: the flow before translation, five words
    int32_t srcPort;
    int32_t dstPort;
    uint32_t srcAddr;
    uint32_t dstAddr;
    int32_t protocol;
    // rewrite
    uint32_t newSrcAddr;
    uint32_t newDstAddr;
    int32_t newSrcPort;
    int32_t newDstPort;
    // checksum adjustments, folded
    int32_t ipSumAdj;
    int32_t l4SumAdj;
    int64_t packets;
    int64_t bytes;
};

struct nat6_entry {
    // key: eleven words
    int32_t srcPort;
    int32_t dstPort;
    uint32_t srcAddr[4];
    uint32_t dstAddr[4];
    int32_t protocol;
    uint32_t newSrcAddr[4];
    uint32_t newDstAddr[4];
    int32_t newSrcPort;
    int32_t newDstPort;
    int32_t ipSumAdj;  // address part only
    int32_t l4SumAdj;
    int64_t packets;
    int64_t bytes;
};

struct policer_entry {
    // key: vrf (flowspec only), kind 1..6, id
    int32_t vrf;
    int32_t kind;
    int32_t id;
    int64_t allowance;  // bytes per 100 ms
    int64_t available;  // bytes left in the current 100 ms
};

}  // extern "C"

constexpr int kNat4KeyWords = 5;
constexpr int kNat6KeyWords = 11;
constexpr int kPolicerKeyWords = 3;
