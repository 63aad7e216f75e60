#include "tools/linuxcp/routes.h"

#include <sys/socket.h>

#include <cstring>

namespace lcp {

namespace {

constexpr size_t kMinSlots = 1024;

size_t addrBytes(int family) { return family == AF_INET6 ? 16 : 4; }

}  // namespace

RouteStore::RouteStore() { slots.assign(kMinSlots, kNoRecord); }

uint64_t RouteStore::hash(uint32_t table, int family, int len, const uint8_t *addr) {
    uint64_t h = (uint64_t(table) << 16 | uint64_t(uint8_t(family)) << 8 | uint8_t(len)) * 0x9e3779b97f4a7c15ull;
    size_t n = addrBytes(family);
    for (size_t i = 0; i < n; i += 4) {
        uint32_t w;
        memcpy(&w, addr + i, 4);
        h = (h ^ w) * 0xff51afd7ed558ccdull;
        h ^= h >> 29;
    }
    return h ^ (h >> 32);
}

uint64_t RouteStore::hashOf(uint32_t i) const {
    const RouteRecord &r = recs[i];
    return hash(r.table, r.family, r.len, r.addr);
}

uint32_t RouteStore::find(uint32_t table, int family, int len, const uint8_t *addr) const {
    size_t mask = slots.size() - 1, n = addrBytes(family);
    for (size_t s = hash(table, family, len, addr) & mask;; s = (s + 1) & mask) {
        uint32_t i = slots[s];
        if (i == kNoRecord) return kNoRecord;
        const RouteRecord &r = recs[i];
        if (r.table == table && r.family == family && r.len == len && memcmp(r.addr, addr, n) == 0) return i;
    }
}

void RouteStore::rehash(size_t slotCount) {
    slots.assign(slotCount, kNoRecord);
    size_t mask = slotCount - 1;
    for (uint32_t i = 0; i < recs.size(); i++) {
        if (recs[i].family == 0) continue;
        size_t s = hashOf(i) & mask;
        while (slots[s] != kNoRecord) s = (s + 1) & mask;
        slots[s] = i;
    }
}

uint32_t RouteStore::insert(uint32_t table, int family, int len, const uint8_t *addr) {
    uint32_t found = find(table, family, len, addr);
    if (found != kNoRecord) return found;
    // At most three quarters full, so that probes stay short.
    if ((live + 1) * 4 > slots.size() * 3) rehash(slots.size() * 2);
    uint32_t i;
    if (!freeRecs.empty()) {
        i = freeRecs.back();
        freeRecs.pop_back();
    } else {
        i = uint32_t(recs.size());
        recs.emplace_back();
    }
    RouteRecord &r = recs[i];
    r = RouteRecord{};
    memcpy(r.addr, addr, addrBytes(family));
    r.table = table;
    r.family = uint8_t(family);
    r.len = uint8_t(len);
    r.hop = kNoHop;
    size_t mask = slots.size() - 1;
    size_t s = hashOf(i) & mask;
    while (slots[s] != kNoRecord) s = (s + 1) & mask;
    slots[s] = i;
    live++;
    return i;
}

void RouteStore::erase(uint32_t i) {
    size_t mask = slots.size() - 1;
    size_t s = hashOf(i) & mask;
    while (slots[s] != i) s = (s + 1) & mask;
    // Backward-shift deletion: the records after the hole that may move
    // into it do, so that no probe sequence has a gap and no tombstones are
    // left behind.
    size_t hole = s;
    for (size_t j = (hole + 1) & mask; slots[j] != kNoRecord; j = (j + 1) & mask) {
        size_t home = hashOf(slots[j]) & mask;
        // j's record may fill the hole when its home is not cyclically in (hole, j].
        bool between = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
        if (between) continue;
        slots[hole] = slots[j];
        hole = j;
    }
    slots[hole] = kNoRecord;
    recs[i] = RouteRecord{};
    freeRecs.push_back(i);
    live--;
}

bool RouteStore::compact() {
    size_t want = kMinSlots;
    while (live * 4 > want * 3) want *= 2;
    if (recs.size() <= 4096 || live * 4 > recs.size()) return false;
    std::vector<RouteRecord> kept;
    kept.reserve(live);
    for (const RouteRecord &r : recs)
        if (r.family != 0) kept.push_back(r);
    recs.swap(kept);
    std::vector<RouteRecord>().swap(kept);
    std::vector<uint32_t>().swap(freeRecs);
    std::vector<uint32_t>().swap(slots);
    rehash(want);
    return true;
}

size_t RouteStore::bytes() const {
    return recs.capacity() * sizeof(RouteRecord) + slots.capacity() * sizeof(uint32_t) +
           freeRecs.capacity() * sizeof(uint32_t);
}

}  // namespace lcp
