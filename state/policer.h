// NAT translations and policers.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/counters.h"
#include "core/table.h"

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
    CounterId counter;  // packets translated and their bytes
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
    CounterId counter;  // packets translated and their bytes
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

// Policer kinds (the kind word of policer_entry's key).
enum : int32_t {
    kPolicerQosIn = 1,     // inqos: meters of the inbound QoS lists
    kPolicerQosOut = 2,    // outqos: meters of the output QoS lists
    kPolicerFlow4 = 3,     // IPv4 flowspec entry of a VRF
    kPolicerFlow6 = 4,     // IPv6 flowspec entry of a VRF
    kPolicerPortIn = 5,    // ratein: a port's receive rate
    kPolicerPortOut = 6,   // rateout: a port's transmit rate
};

extern "C" {
#pragma GCC visibility push(default)
extern table_head policer_table;  // policer_entry; also declared in state/tables.h
#pragma GCC visibility pop
}

// Packet path, any thread, no locks: charges bytes to policer {vrf, kind,
// id}.  False (the frame is dropped) when the policer is missing or has
// nothing left in this 100 ms; the charge itself may take the budget below
// 0, so a frame larger than what is left still passes once.
inline bool policerTake(int32_t vrf, int32_t kind, int32_t id, int64_t bytes) {
    int32_t key[kPolicerKeyWords] = {vrf, kind, id};
    policer_entry *p = table_lookup_t<policer_entry>(&policer_table, key);
    if (p == nullptr) return false;
    std::atomic_ref<int64_t> available(p->available);
    if (available.load(std::memory_order_relaxed) <= 0) return false;
    available.fetch_sub(bytes, std::memory_order_relaxed);
    return true;
}

extern "C" {
#pragma GCC visibility push(default)
// The allowance (bytes per 100 ms) of a byte count and an interval in
// milliseconds: bytes * 100 / interval in double, narrowed to float, then
// truncated.  An interval of 0, text that is no number and a result that is
// not finite give 0; a result beyond the 64-bit range is clamped to it.
int64_t readRate(const char *bytes, const char *interval);
// Refill of one policer: available = allowance.  Export thread.
void doStatRound_policer(policer_entry *policer);
#pragma GCC visibility pop
}

// Command thread only: inserts or replaces policer {vrf, kind, id} with the
// allowance; it starts with nothing available until the next refill.
void policer_set(int32_t vrf, int32_t kind, int32_t id, int64_t allowance);
void policer_clear(int32_t vrf, int32_t kind, int32_t id);
// Refills every policer; called every 100 ms by the export tick.
void policer_refillAll();
// The two checksum adjustments of a translation of the given IP family,
// computed from its keys and new addresses and ports.
void nat4_adjust(nat4_entry &e);
void nat6_adjust(nat6_entry &e);
