#include "state/direct.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/fatal.h"
#include "state/tables.h"

DirectIndex portIndex, vrf4Index, vrf6Index, neighIndex;

namespace {

// Command-thread state of one index: the ids that have a slot set.
struct Present {
    DirectIndex *index;
    table_head *tab;
    std::vector<int32_t> ids;
};

Present present[] = {
    {&portIndex, &port2vrf_table, {}},
    {&vrf4Index, &vrf2rib4_table, {}},
    {&vrf6Index, &vrf2rib6_table, {}},
    {&neighIndex, &neigh_table, {}},
};

Present &presentOf(table_head *tab) {
    for (Present &p : present)
        if (p.tab == tab) return p;
    qarelFatal("table without a direct index");
}

void setSlot(DirectIndex &index, uint32_t id, void *record) {
    void *&slot = index.slots[id];
    if (slot != record) std::atomic_ref<void *>(slot).store(record, std::memory_order_release);
}

// Every slot from the table's current records; ids that left are cleared.
// Flat tables move all their records into a new array on most changes.
void refreshAll(Present &p) {
    std::vector<int32_t> ids;
    try {
        table_each<unsigned char>(p.tab, [&](unsigned char &r) {
            int32_t id;
            memcpy(&id, &r, sizeof(id));
            if (uint32_t(id) >= kDirectIds) return;
            setSlot(*p.index, uint32_t(id), &r);
            ids.push_back(id);
        });
    } catch (...) {
        qarelFatal("error allocating memory");
    }
    // ids are in key order (the table's), so a merge finds the ones gone
    size_t j = 0;
    for (int32_t old : p.ids) {
        while (j < ids.size() && ids[j] < old) j++;
        if (j < ids.size() && ids[j] == old) continue;
        setSlot(*p.index, uint32_t(old), nullptr);
    }
    p.ids.swap(ids);
}

void changed(table_head *tab, const void *key) {
    Present &p = presentOf(tab);
    if (key == nullptr || tab->index == nullptr) {
        refreshAll(p);
        return;
    }
    // Indexed tables keep every other record where it is.
    int32_t id;
    memcpy(&id, key, sizeof(id));
    if (uint32_t(id) >= kDirectIds) return;
    void *record = table_lookup(tab, &id);
    setSlot(*p.index, uint32_t(id), record);
    auto at = std::lower_bound(p.ids.begin(), p.ids.end(), id);
    try {
        if (record != nullptr && (at == p.ids.end() || *at != id)) p.ids.insert(at, id);
        if (record == nullptr && at != p.ids.end() && *at == id) p.ids.erase(at);
    } catch (...) {
        qarelFatal("error allocating memory");
    }
}

}  // namespace

void direct_attach() {
    for (Present &p : present) {
        table_onChange(p.tab, &changed);
        refreshAll(p);
    }
}
