// The mirror's routes: a full table is a million of them or more, so each
// is one fixed-size record in an open-addressing hash table, without an
// allocation or a text of its own.  A record holds the route as the kernel
// has it (prefix, table, type and an index into the mirror's table of
// interned next hops) and two renderings of its line: the one the mirror
// wants programmed and the one the data plane was sent, each a kind, a VRF
// and a neighbour id.  The text of a line is made only when it is sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lcp {

// What a route's line programs in the data plane.
enum RouteLineKind : uint8_t {
    kLineNone = 0,       // nothing
    kLineVia = 1,        // routeN to a neighbour id
    kLineDrop = 2,       // droprouteN
    kLineConnected = 3,  // myaddrN: hosts of a connected prefix go to the kernel
};

struct RouteRecord {
    uint8_t addr[16];  // the network address (host bits clear)
    uint32_t table;
    uint32_t hop;      // interned next hop; kNoHop: not (any more) in the kernel
    uint32_t wantVrf, wantId;
    uint32_t sentVrf, sentId;
    uint8_t family;    // AF_INET, AF_INET6; 0: a free record
    uint8_t len;
    uint8_t type;      // RTN_*
    uint8_t want : 2;  // RouteLineKind
    uint8_t sent : 2;
    uint8_t dirty : 1;  // queued for the next flush
    uint8_t mark : 2;   // audit: 0 not seen, 1 seen different, 2 seen equal
};

constexpr uint32_t kNoHop = UINT32_MAX;
constexpr uint32_t kNoRecord = UINT32_MAX;

// Records by (table, family, prefix length, address).  Indexes of records
// stay valid until the record is erased; an erased record's index is given
// to a later insertion.
class RouteStore {
public:
    RouteStore();
    uint32_t find(uint32_t table, int family, int len, const uint8_t *addr) const;
    // The record of this key, a fresh one (no hop, nothing wanted or sent)
    // when there was none.
    uint32_t insert(uint32_t table, int family, int len, const uint8_t *addr);
    void erase(uint32_t i);
    RouteRecord &operator[](uint32_t i) { return recs[i]; }
    const RouteRecord &operator[](uint32_t i) const { return recs[i]; }
    size_t size() const { return live; }
    // One past the highest record index (for walks over every record; free
    // ones have family 0).
    uint32_t end() const { return uint32_t(recs.size()); }
    // Gives memory back when the table has shrunk to a small part of it
    // (true when it did).  Moves records, so no index may be held across it.
    bool compact();
    size_t bytes() const;

private:
    static uint64_t hash(uint32_t table, int family, int len, const uint8_t *addr);
    uint64_t hashOf(uint32_t i) const;
    void rehash(size_t slotCount);
    std::vector<RouteRecord> recs;
    std::vector<uint32_t> freeRecs;
    std::vector<uint32_t> slots;  // record index, kNoRecord: empty
    size_t live = 0;
};

}  // namespace lcp
