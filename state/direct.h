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

// The record of id in index (for table tab), or null.
inline void *direct_find(const DirectIndex &index, const table_head *tab, int32_t id) {
    if (uint32_t(id) < kDirectIds)
        return std::atomic_ref<void *>(const_cast<void *&>(index.slots[uint32_t(id)])).load(std::memory_order_acquire);
    return table_lookup(tab, &id);
}

// Connects the indexes to their tables (initGlobalTables).
void direct_attach();
