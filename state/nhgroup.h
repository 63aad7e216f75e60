// Next-hop groups: equal-cost (or weighted) multipath.  A group names up
// to kNhgroupMembers neighbours with a weight each; routes of the group
// codes (grouproute4, grouproute6) send to a group instead of a neighbour,
// and the frame's flow hash word picks the member, so the frames of one
// flow always take the same neighbour.
//
// The hash selects one of kNhgroupBuckets buckets, and each bucket names a
// member.  When a group is replaced, the buckets whose member stays keep it
// as long as that member's share allows; only the buckets of members that
// left (or that lost share to a new member) change hands.  So removing a
// member moves only its own flows, and adding one takes flows from the
// others without reshuffling the rest.
//
// Members whose port's link is down are left out by the packet path
// itself, without waiting for the control plane: the export loop reads the
// data ports' link states every tick (nhgroup_watchLinks), and a frame
// whose bucket names a member behind a down link (or a neighbour that is
// absent) goes to one of the members that are up, again by its flow hash.
//
// A route whose group does not exist drops its frames (as a route whose
// neighbour is absent does) until the group is added again; deleting a
// group that routes still name is allowed.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/table.h"
#include "state/neigh.h"

constexpr int kNhgroupMembers = 32;
constexpr int kNhgroupBucketBits = 7;
constexpr int kNhgroupBuckets = 1 << kNhgroupBucketBits;
constexpr int kNhgroupWeightMax = 256;

extern "C" {

struct nhgroup_entry {
    int32_t id;       // key
    int32_t members;  // 0 .. kNhgroupMembers
    int32_t member[kNhgroupMembers];  // neighbour ids, in the order of the line
    int32_t weight[kNhgroupMembers];  // 1 .. kNhgroupWeightMax
    uint8_t bucket[kNhgroupBuckets];  // index into member, for each bucket
};

#pragma GCC visibility push(default)
extern table_head nhgroup_table;  // nhgroup_entry
#pragma GCC visibility pop
}

constexpr int kNhgroupKeyWords = 1;

// Command thread only: the empty table (initGlobalTables).
void nhgroup_init();

// Command thread only.  Stores group id with the given members and weights
// (count at most kNhgroupMembers), giving its buckets out against the group
// it replaces (see above); removes it.
void nhgroup_set(int32_t id, int count, const int32_t *members, const int32_t *weights);
void nhgroup_clear(int32_t id);

// Export loop, every tick: the link states of the data ports, read with
// getState while any group exists.
void nhgroup_watchLinks();
// Any thread: the link of data port port was down at the last reading.
// Ports beyond the data ports are never down.
extern uint64_t nhgroup_linkDown[2];
inline bool nhgroup_portDown(int32_t port) {
    if (uint32_t(port) >= 128) return false;
    uint64_t bits = std::atomic_ref<uint64_t>(nhgroup_linkDown[port >> 6]).load(std::memory_order_relaxed);
    return (bits >> (port & 63)) & 1;
}

// The bucket of a flow hash word: a multiplicative mix, so that every bit of
// the word (addresses, ports, labels) moves the top bits the bucket uses.
inline uint32_t nhgroup_mix(uint32_t hash) { return hash * 0x9e3779b1u; }

// Any thread, inside a reader section: the group's record, or null.
inline const nhgroup_entry *nhgroup_find(int32_t id) { return table_lookup_t<nhgroup_entry>(&nhgroup_table, &id); }

// The member that is up for a flow whose bucket's member is not usable.
neigh_entry *nhgroup_pickUp(const nhgroup_entry *g, uint32_t mixed);

// The neighbour that frames of flow hash word hash take in group id, or
// null when there is none to take (no group, no member present).  Packet
// path: one table search, the bucket, the neighbour, its port's link bit.
inline neigh_entry *nhgroup_neighbour(int32_t id, uint32_t hash) {
    const nhgroup_entry *g = nhgroup_find(id);
    if (g == nullptr || g->members <= 0) return nullptr;
    uint32_t mixed = nhgroup_mix(hash);
    int at = g->bucket[mixed >> (32 - kNhgroupBucketBits)];
    neigh_entry *n = neigh_find(g->member[at]);
    if (__builtin_expect(n != nullptr && !nhgroup_portDown(n->port), 1)) return n;
    return nhgroup_pickUp(g, mixed);
}

// Any thread: whether one of group id's present members has aclport as its
// interface (the strict source check of a route through a group).
bool nhgroup_reaches(int32_t id, int32_t aclport);
