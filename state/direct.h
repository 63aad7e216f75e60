// Direct indexes of the records the packet path looks up on every frame:
// ports, VRFs and neighbours by their id.  A lookup of an id below
// kDirectIds is one acquire load of a slot instead of a search of the
// sorted table; larger (or negative) ids fall back to the search.  The
// tables stay the store: the command thread refreshes a table's slots from
// its change callback, before the table retires the storage a change
// replaced, so a slot loaded inside a reader section names a record that
// stays valid until the section ends.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/table.h"

constexpr uint32_t kDirectIds = 1u << 16;

struct DirectIndex {
    void *slots[kDirectIds];
};

extern DirectIndex portIndex, vrf4Index, vrf6Index, neighIndex;

// The search for ids beyond the index.
void *direct_search(const table_head *tab, int32_t id);

// The record of id in index (for table tab), or null.
__attribute__((always_inline)) inline void *direct_find(const DirectIndex &index, const table_head *tab, int32_t id) {
    if (__builtin_expect(uint32_t(id) < kDirectIds, 1))
        return std::atomic_ref<void *>(const_cast<void *&>(index.slots[uint32_t(id)])).load(std::memory_order_acquire);
    return direct_search(tab, id);
}

// Connects the indexes to their tables (initGlobalTables).
void direct_attach();

// Sub-interfaces by (receiving interface, VLAN id): for each interface id
// below kDirectIds that has VLANs, 4096 slots of vlanin_entry records
// (allocated on the interface's first VLAN and kept), refreshed like the
// indexes above.
struct vlanin_entry;
constexpr int kVlanIds = 4096;
extern vlanin_entry **subifIndex[kDirectIds];
vlanin_entry *direct_searchVlan(int32_t iface, int32_t vlan);

// The sub-interface of a tag with vlan received on iface, or null.
__attribute__((always_inline)) inline vlanin_entry *vlanin_find(int32_t iface, int32_t vlan) {
    if (__builtin_expect(uint32_t(iface) < kDirectIds && uint32_t(vlan) < uint32_t(kVlanIds), 1)) {
        vlanin_entry **slots = std::atomic_ref<vlanin_entry **>(subifIndex[uint32_t(iface)]).load(std::memory_order_acquire);
        if (slots == nullptr) return nullptr;
        return std::atomic_ref<vlanin_entry *>(slots[vlan]).load(std::memory_order_acquire);
    }
    return direct_searchVlan(iface, vlan);
}

// The express-lane record of a port id (ingress/express.h): one word
// with the port's VRF in the upper half and permission bits in the lower.
// A bit is set while the port has a record and, as receiving (In: routed
// mode) or sending (Out) port for the family, none of the features the
// express lane leaves out (the entries of state/features.h: lists, QoS,
// policers, MSS clamps, TTL settings, path MTU, source checks, MACsec,
// security group tags, monitors, VLAN tags pushed on output, bundles; for
// the In bits also the VRF's flowspec, NAT, sampler and policy routing) is
// on.  The Hand bits are the port's as an interface a neighbour sends
// through when the lane hands a frame over to send2neigh (express::handOver):
// set while the port has a record and none of the family's output features
// (what the full path's output stage runs before send2neigh) is on; its
// output port features send2neigh runs itself.  The words are recomputed
// whenever the port table changes and after every command that may switch
// a feature, so a feature switched on reaches them when its command has run.
enum : uint32_t {
    kExpressIn4 = 1,
    kExpressIn6 = 2,
    kExpressOut4 = 4,
    kExpressOut6 = 8,
    kExpressHand4 = 16,
    kExpressHand6 = 32
};
extern uint64_t portExpress[kDirectIds];

// The record of port (any thread); 0 (nothing permitted) beyond the index.
inline uint64_t portExpressOf(int32_t port) {
    if (uint32_t(port) >= kDirectIds) return 0;
    return std::atomic_ref<uint64_t>(portExpress[uint32_t(port)]).load(std::memory_order_relaxed);
}
inline int32_t portExpressVrf(uint64_t record) { return int32_t(record >> 32); }

// Recomputes every port's permissions from the records (command thread,
// after each command that may switch a feature).
void direct_refreshExpress();
