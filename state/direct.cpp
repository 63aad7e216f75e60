#include "state/direct.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/fatal.h"
#include "core/fib.h"
#include "runtime/dispatch.h"
#include "state/features.h"
#include "state/tables.h"

DirectIndex portIndex, vrf4Index, vrf6Index, neighIndex;
uint64_t portExpress[kDirectIds];

void *direct_search(const table_head *tab, int32_t id) { return table_lookup(tab, &id); }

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

void refreshExpressOf(table_head *tab) {
    // A port record stored or removed by any path (a command, a test's own
    // store) recomputes the permissions at once.
    if (tab == &port2vrf_table) direct_refreshExpress();
}

void changed(table_head *tab, const void *key) {
    Present &p = presentOf(tab);
    struct Then {
        table_head *tab;
        ~Then() {
            // Before the table retires what the change replaced: the express
            // lane's next hop checks of every packet thread start over.
            fib4_hopEpochStep();
            refreshExpressOf(tab);
        }
    } then{tab};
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

// The (interface, VLAN) pairs that have a sub-interface slot set.
std::vector<std::pair<int32_t, int32_t>> vlansPresent;

void setVlanSlot(int32_t iface, int32_t vlan, vlanin_entry *record) {
    vlanin_entry **&slots = subifIndex[uint32_t(iface)];
    if (slots == nullptr) {
        if (record == nullptr) return;
        auto **fresh = static_cast<vlanin_entry **>(calloc(kVlanIds, sizeof(vlanin_entry *)));
        if (fresh == nullptr) qarelFatal("error allocating memory");
        std::atomic_ref<vlanin_entry **>(slots).store(fresh, std::memory_order_release);
    }
    vlanin_entry *&slot = slots[vlan];
    if (slot != record) std::atomic_ref<vlanin_entry *>(slot).store(record, std::memory_order_release);
}

// Every sub-interface slot from the table's records; pairs that left are
// cleared.  The VLAN table is flat: a change moves every record.
void vlansChanged(table_head *tab, const void *) {
    std::vector<std::pair<int32_t, int32_t>> pairs;
    try {
        table_each<vlanin_entry>(tab, [&](vlanin_entry &r) {
            if (uint32_t(r.port) >= kDirectIds || uint32_t(r.vlan) >= uint32_t(kVlanIds)) return;
            setVlanSlot(r.port, r.vlan, &r);
            pairs.emplace_back(r.port, r.vlan);
        });
        std::sort(pairs.begin(), pairs.end());
    } catch (...) {
        qarelFatal("error allocating memory");
    }
    for (const auto &old : vlansPresent)
        if (!std::binary_search(pairs.begin(), pairs.end(), old)) setVlanSlot(old.first, old.second, nullptr);
    vlansPresent.swap(pairs);
}

}  // namespace

vlanin_entry **subifIndex[kDirectIds];

vlanin_entry *direct_searchVlan(int32_t iface, int32_t vlan) {
    vlanin_entry key{};
    key.vlan = vlan;
    key.port = iface;
    return table_lookup_t<vlanin_entry>(&vlanin_table, &key);
}

void direct_attach() {
    for (Present &p : present) {
        table_onChange(p.tab, &changed);
        refreshAll(p);
    }
    table_onChange(&vlanin_table, &vlansChanged);
    vlansChanged(&vlanin_table, nullptr);
    commandSwitchedFeatures = &direct_refreshExpress;
}

namespace {

inline int32_t live(const int32_t &f) {
    return std::atomic_ref<int32_t>(const_cast<int32_t &>(f)).load(std::memory_order_relaxed);
}

// The port's VRF and the express bits that no feature of kFeatures takes
// away: the In bits need the port routed and none of the input port, input
// and VRF features of the family on, the Out bits none of the output and
// output port features.
uint64_t permissions(const port2vrf_entry &p) {
    int32_t vrf = live(p.vrf);
    const vrf2rib_entry *v4 = vrf2rib4_find(vrf);
    const vrf2rib_entry *v6 = vrf2rib6_find(vrf);
    uint32_t bits = kExpressOut4 | kExpressOut6 | kExpressHand4 | kExpressHand6;
    if (live(p.command) == kPortRoute) bits |= kExpressIn4 | kExpressIn6;
    for (const FeatureEntry &f : kFeatures) {
        uint32_t blocks = featureBlocks(f.step);
        if ((bits & blocks) == 0) continue;
        const vrf2rib_entry *v = f.step == FeatureStep::Vrf4 ? v4 : f.step == FeatureStep::Vrf6 ? v6 : nullptr;
        if (f.on(p, v)) bits &= ~blocks;
    }
    return uint64_t(uint32_t(vrf)) << 32 | bits;
}

void setExpress(uint32_t id, uint64_t record) {
    uint64_t &slot = portExpress[id];
    if (slot != record) std::atomic_ref<uint64_t>(slot).store(record, std::memory_order_relaxed);
}

std::vector<int32_t> expressIds;

}  // namespace

void direct_refreshExpress() {
    std::vector<int32_t> ids;
    try {
        table_each<port2vrf_entry>(&port2vrf_table, [&](port2vrf_entry &p) {
            if (uint32_t(p.port) >= kDirectIds) return;
            setExpress(uint32_t(p.port), permissions(p));
            ids.push_back(p.port);
        });
    } catch (...) {
        qarelFatal("error allocating memory");
    }
    size_t j = 0;
    for (int32_t old : expressIds) {
        while (j < ids.size() && ids[j] < old) j++;
        if (j < ids.size() && ids[j] == old) continue;
        setExpress(uint32_t(old), 0);
    }
    expressIds.swap(ids);
    fib4_hopEpochStep();
}
