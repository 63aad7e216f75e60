// Forwarding lookup structures: one per VRF and family, derived from the
// VRF's prefix tree (core/tree.h) and updated by the route commands after
// every tree change.  The tree stays the store of the records (walks,
// counter lines, console); these structures only name its records by their
// handles, so a lookup returns exactly the record the tree's longest-prefix
// match returns.
//
// IPv4: a direct table of the top 16 bits while the VRF is small (256 KB)
// or of the top 24 bits once its routes spread widely (64 MB), followed by
// groups of 256 slots for each further 8 bits where longer prefixes need
// them.  A slot holds a record handle, 0 for none, or kFibGroup | the
// index of a group.  A group exists exactly where a prefix longer than the
// group's start lies below it.
//
// IPv6: a direct table of the top 16 bits while the VRF is small, of the
// top 24 once it holds many routes, then a level for each further 8 bits
// where longer prefixes need one.  A level is a full group of 256 slots, or,
// when its slots form few runs of equal values (most levels of a real
// table: one or two prefixes below them), a compact node of one cache line
// with the runs' first slots and values.  A compact level whose slots name
// compact levels below it is merged with them into one compact node of 16
// bits when the whole still forms few runs.  Either way a level costs one
// cache line per lookup, and a slot holds the record itself where no longer
// prefix lies below it, so a /48 alone below its /32 in a wide table takes
// three dependent loads (DPDK's rte_fib6 trie takes four), and compact
// levels keep the memory per route far below that of full groups.
//
// One writer (the command thread); any number of readers without locks.
// A slot or a table is published with a release store after everything it
// names is complete; the reader loads it with acquire.  Groups, nodes and
// arrays that leave the structure are retired (core/retire.h) and reused
// only after the grace period and after every reader inside has left.
// IPv6 groups and nodes are never written after publication (a change
// builds the levels on its path anew and publishes them with one store into
// the direct table); IPv4 slots are rewritten in place one 32-bit word at
// a time, so a reader sees either the old or the new handle, and the
// writer retires a record only after no slot names it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/tree.h"

constexpr uint32_t kFibGroup = 0x80000000u;

// An IPv4 or IPv6 slot may also name the next hop of a route that sends to
// one, so that the packet path need not load the route's record: kFibHop | the
// next hop's class << 24 | the handle (below 2^24).  Classes 1..63 name a
// next hop each (fib4_hops); a class is taken by the routes' records that
// carry it and given to another next hop only after the grace period that
// follows the last slot naming it.  Any other handle (below 2^30) stands
// alone.
constexpr uint32_t kFibHop = 0x40000000u;
constexpr uint32_t kFibHopHandles = 0x00ffffffu;
constexpr int kFibHopClasses = 64;  // class 0: none
extern int32_t fib4_hops[kFibHopClasses];
// Stepped whenever something that a check of a next hop by its class reads
// may have changed: a class handed to a next hop (fib4_hopClaim), a port,
// VRF or neighbour record, a port's express permissions (state/direct.cpp),
// a port's counter block (initIface).  A packet thread may keep the checks
// it made for as long as it reads the same value (ingress/express.h): a
// record it checked is retired only after the step, so a reader that still
// reads the old value is one the retirement waits for.
extern std::atomic<uint64_t> fib4_hopEpoch;  // 64 bits: never wraps
// Any thread (the command thread, and initIface, which gives a port new
// counters): one atomic step, so that no two steps merge into one.
inline void fib4_hopEpochStep() { fib4_hopEpoch.fetch_add(1, std::memory_order_release); }

// ---- IPv4 ----

struct fib4_table {
    int32_t topBits;  // 16 or 24
    size_t bytes;     // of the whole mapping, this header included
    uint32_t *top;    // 2^topBits slots, after the header
    int64_t groups;   // groups in use below this table (command thread)
};

// A VRF's direct table widens to 24 bits once its groups would take a
// quarter of the wide table (16 MB), and narrows back below this many routes.
constexpr int64_t kFib4WideGroups = 16384;
constexpr int64_t kFib4NarrowRoutes = 4096;

struct fib4_head {
    fib4_table *table;  // published
    int64_t routes;     // prefixes stored (command thread)
    // What a slot holds for the record at a handle (the handle itself when
    // null): how the VRF's routes carry their next hop classes.
    uint32_t (*entryOf)(uint32_t handle);
};

extern uint32_t *fib4_groupBase;  // 256 slots per group index; set before the first group is published

// ---- IPv6 ----

// An IPv6 slot holds 0 (no route), a record handle (below kFibGroup), or
// names the level below: kFibGroup | the index of a full group of 256
// slots, kFibGroup | kFib6Compact | the index of a compact node of 8 bits,
// or kFibGroup | kFib6Compact | kFib6Span16 | the index of a compact node
// of 16 bits (fib6_compact16, in the same pool as the 8-bit ones).
constexpr uint32_t kFib6Compact = 0x40000000u;
constexpr uint32_t kFib6Span16 = 0x20000000u;
constexpr uint32_t kFib6Index = 0x1fffffffu;

// A level of 256 slots whose values form at most kFib6Runs runs, in one
// cache line: the first slot of each run, ascending (first[0] is 0), and
// what the run's slots hold.  Unused lanes have first 0xff and repeat the
// last run's slot, so that counting the lanes whose first slot is not past
// a slot number finds its run without knowing the count (at slot 255 the
// unused lanes count too and land on the same value).
constexpr int kFib6Runs = 12;
struct alignas(64) fib6_compact {
    uint8_t first[16];
    uint32_t slot[kFib6Runs];
};
static_assert(sizeof(fib6_compact) == 64);

// A level of 16 bits (65,536 slots) whose values form at most kFib6Runs16
// runs, in one cache line: a level of 8 bits whose slots hold values or
// compact nodes, merged with those nodes, so that an address crosses both
// in one load (a /48 alone below its /32 takes one level past bit 32, not
// two).  first holds the runs' first slots with the top bit flipped, so
// that signed 16-bit compares order them; unused lanes hold 0x7fff (slot
// 0xffff) and repeat the last run's value, as in fib6_compact.
constexpr int kFib6Runs16 = 8;
struct alignas(64) fib6_compact16 {
    int16_t first[kFib6Runs16];
    uint32_t slot[kFib6Runs16];
    uint32_t unused[4];
};
static_assert(sizeof(fib6_compact16) == sizeof(fib6_compact));

struct fib6_table {
    int32_t topBits;  // 16 or 24
    size_t bytes;     // of the whole mapping, this header included
    uint32_t *top;    // 2^topBits slots, after the header
};

struct fib6_head {
    fib6_table *table;  // published
    // Prefixes stored: written by the route commands (relaxed, both sides).
    int64_t routes;
    // What a slot holds for the record at a handle (the handle itself when
    // null), as fib4_head's.
    uint32_t (*entryOf)(uint32_t handle);
};

// A VRF's direct table widens to 24 bits from this many IPv6 routes on (a
// /48 then takes three levels below it) and narrows back to 16 below the
// second figure.  Wide tables miss the caches: bursts look their frames up
// level by level over the frames.
constexpr int64_t kFib6WideRoutes = 4096;
constexpr int64_t kFib6NarrowRoutes = 2048;

extern uint32_t *fib6_groupBase;       // 256 slots per group index
extern fib6_compact *fib6_compactBase;  // set before the first node is published

// ---- Command thread only. ----

fib4_head *fib4_create(uint32_t (*entryOf)(uint32_t handle) = nullptr);
fib6_head *fib6_create(uint32_t (*entryOf)(uint32_t handle) = nullptr);
// Retire a structure and everything it names, once no VRF record names it
// any more (readers that still hold it have the record grace period).  For
// VRFs that are removed whole; null is ignored.
void fib4_destroy(fib4_head *fib);
void fib6_destroy(fib6_head *fib);
// Brings the structure in line with the tree after the tree's record of
// exactly (len, addr) was added, replaced or removed.  added is +1 when a
// new prefix was stored, -1 when one was removed, 0 for a replacement.
// After an add, at may give the place of the prefix's record in the tree
// (from tree_put), which spares the walk to it.
void fib4_update(fib4_head *fib, const tree_head *tree, int32_t len, uint32_t addr, int added,
                 const tree_pos *at = nullptr);
void fib6_update(fib6_head *fib, const tree_head *tree, int32_t len, const uint32_t addr[4]);
// Groups (IPv4) and groups and compact nodes (IPv6) in use over all VRFs, for
// tests: they return to 0 when every route is gone.
size_t fib4_groupsInUse();
// A class for next hop id (one more record carries it), or 0 when all are
// taken; and one record fewer.  A class no record carries returns to the
// free ones after the grace period.
int fib4_hopClaim(int32_t nexthop);
void fib4_hopRelease(int hopClass);
int fib4_hopClassesInUse();  // for tests
size_t fib6_unitsInUse();
// Bytes of every lookup structure (direct tables, groups, compact nodes),
// for memory figures.
size_t fib_bytesInUse();
size_t fib_bytesCommitted();

// ---- Any thread, no locks. ----

inline uint32_t fibLoad(const uint32_t &slot) {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t &>(slot)).load(std::memory_order_acquire);
}

// The slot of the longest stored prefix covering addr, 0 for none: a
// handle, or a handle with its next hop's class (kFibHop).  At most three
// dependent loads (one for prefixes up to the direct table's bits in a
// large table, two up to /32).
inline uint32_t fib4_findEntry(const fib4_head *fib, uint32_t addr) {
    const fib4_table *t = std::atomic_ref<fib4_table *>(const_cast<fib4_head *>(fib)->table).load(std::memory_order_acquire);
    int shift = 32 - t->topBits;
    uint32_t e = fibLoad(t->top[addr >> shift]);
    while (__builtin_expect((e & kFibGroup) != 0, 0)) {
        shift -= 8;
        e = fibLoad(fib4_groupBase[size_t(e & ~kFibGroup) * 256 + ((addr >> shift) & 0xff)]);
    }
    return e;
}

inline uint32_t fib4_handle(uint32_t entry) {
    return entry & kFibHop ? entry & kFibHopHandles : entry;
}

// The next hop id of an entry with kFibHop: its class stays that next hop's
// while a reader that loaded the entry is inside its section.
inline int32_t fib4_hopOf(uint32_t entry) {
    return std::atomic_ref<int32_t>(fib4_hops[(entry >> 24) & (kFibHopClasses - 1)]).load(std::memory_order_relaxed);
}

// The handle of the record of the longest stored prefix covering addr, or 0.
inline uint32_t fib4_find(const fib4_head *fib, uint32_t addr) {
    return fib4_handle(fib4_findEntry(fib, addr));
}

// Brings the direct-table slot of addr towards the cache (burst paths call
// it for the packets ahead).
inline void fib4_prefetch(const fib4_head *fib, uint32_t addr) {
    const fib4_table *t = std::atomic_ref<fib4_table *>(const_cast<fib4_head *>(fib)->table).load(std::memory_order_acquire);
    __builtin_prefetch(&t->top[addr >> (32 - t->topBits)]);
}

// The direct-table slot of an address given as its 16 bytes in network
// order (as a frame holds it).
inline uint32_t fib6_topOf(const uint8_t *a, int topBits) {
    uint32_t w;
    memcpy(&w, a, sizeof(w));
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    w = __builtin_bswap32(w);
#endif
    return w >> (32 - topBits);
}

// The run of slot b in a compact node.
inline unsigned fib6_run(const fib6_compact *c, unsigned b) {
#if defined(__SSE2__)
    __m128i first = _mm_load_si128(reinterpret_cast<const __m128i *>(c->first));
    // b in every byte: a multiply and one shuffle instead of three unpacks.
    __m128i all = _mm_shuffle_epi32(_mm_cvtsi32_si128(int(b * 0x01010101u)), 0);
    __m128i notPast = _mm_cmpeq_epi8(_mm_min_epu8(first, all), first);
    return unsigned(__builtin_popcount(unsigned(_mm_movemask_epi8(notPast)) & 0xfffu)) - 1;
#else
    unsigned run = 0;
    for (int i = 1; i < kFib6Runs; i++) run += c->first[i] <= b;
    return run;
#endif
}

// The bases, loaded once per lookup after the direct table's slot: each is
// set once, before the first level of its kind is published, so a lookup
// that meets a level sees its base; one that meets none may read null.
inline const uint32_t *fib6_groupsNow() {
    return std::atomic_ref<uint32_t *>(fib6_groupBase).load(std::memory_order_relaxed);
}
inline const fib6_compact *fib6_compactsNow() {
    return std::atomic_ref<fib6_compact *>(fib6_compactBase).load(std::memory_order_relaxed);
}

// The run of the 16-bit slot k (the two address bytes at a) in a 16-bit
// compact node.
inline unsigned fib6_run16(const fib6_compact16 *c, const uint8_t *a) {
    unsigned k = unsigned(a[0]) << 8 | a[1];
#if defined(__SSE2__)
    __m128i first = _mm_load_si128(reinterpret_cast<const __m128i *>(c->first));
    __m128i past = _mm_cmpgt_epi16(first, _mm_set1_epi16(short(k ^ 0x8000u)));
    return 7 - unsigned(__builtin_popcount(unsigned(_mm_movemask_epi8(past)))) / 2;
#else
    unsigned run = 0;
    for (int i = 1; i < kFib6Runs16; i++) run += (unsigned(uint16_t(c->first[i])) ^ 0x8000u) <= k;
    return run;
#endif
}

// What the level that e names holds for the address whose bytes from the
// level's depth on lie at p, with p moved past the level's bytes.  Both
// kinds of compact node keep their values at the same offset.
inline uint32_t fib6_step(uint32_t e, const uint8_t *&p, const uint32_t *groups, const fib6_compact *compacts) {
    uint32_t i = e & kFib6Index;
    if (e & kFib6Compact) {
        const fib6_compact *c = compacts + i;
        unsigned run;
        if (e & kFib6Span16) {
            run = fib6_run16(reinterpret_cast<const fib6_compact16 *>(c), p);
            p += 2;
        } else {
            run = fib6_run(c, *p);
            p += 1;
        }
        return c->slot[run];
    }
    return groups[size_t(i) * 256 + *p++];
}
static_assert(offsetof(fib6_compact16, slot) == offsetof(fib6_compact, slot));

// Where fib6_step(e, p) reads.
inline const void *fib6_stepLine(uint32_t e, const uint8_t *p) {
    uint32_t i = e & kFib6Index;
    if (e & kFib6Compact) return fib6_compactBase + i;
    return fib6_groupBase + size_t(i) * 256 + *p;
}

inline const fib6_table *fib6_tableOf(const fib6_head *fib) {
    return std::atomic_ref<fib6_table *>(const_cast<fib6_head *>(fib)->table).load(std::memory_order_acquire);
}

// The slot of the longest stored prefix covering the address (16 bytes in
// network order), 0 for none, as fib4_findEntry's; fib6_find gives its
// record's handle.  One load per level: the direct table's slot, then one
// cache line per 8 or 16 bits past it (for a /48 alone below its /32 in a
// wide table, two).  Groups and compact nodes are never written after the
// slot naming them is published, so plain loads suffice below the direct
// table.
inline uint32_t fib6_findEntryAt(const fib6_head *fib, const uint8_t *a) {
    const fib6_table *t = fib6_tableOf(fib);
    int d = t->topBits;
    uint32_t e = fibLoad(t->top[fib6_topOf(a, d)]);
    if (!(e & kFibGroup)) return e;
    const uint32_t *groups = fib6_groupsNow();
    const fib6_compact *compacts = fib6_compactsNow();
    const uint8_t *p = a + (d >> 3);
    while (e & kFibGroup) e = fib6_step(e, p, groups, compacts);
    return e;
}

// The loads fib6_findEntryAt makes for the address (the direct table's
// slot included), for tests and figures.
int fib6_loadsFor(const fib6_head *fib, const uint8_t *a);

// The address of four host-order words in network order.
inline void fib6_bytesOf(const uint32_t addr[4], uint8_t out[16]) {
    for (int w = 0; w < 4; w++)
        for (int k = 0; k < 4; k++) out[4 * w + k] = uint8_t(addr[w] >> (24 - 8 * k));
}

// The same for an address of four host-order words.
inline uint32_t fib6_findEntry(const fib6_head *fib, const uint32_t addr[4]) {
    uint8_t a[16];
    fib6_bytesOf(addr, a);
    return fib6_findEntryAt(fib, a);
}

inline uint32_t fib6_find(const fib6_head *fib, const uint32_t addr[4]) {
    return fib4_handle(fib6_findEntry(fib, addr));
}

inline void fib6_prefetchAt(const fib6_head *fib, const uint8_t *a) {
    const fib6_table *t = fib6_tableOf(fib);
    __builtin_prefetch(&t->top[fib6_topOf(a, t->topBits)]);
}

inline void fib6_prefetch(const fib6_head *fib, const uint32_t addr[4]) {
    uint8_t a[16];
    fib6_bytesOf(addr, a);
    fib6_prefetchAt(fib, a);
}

// The lookups of n addresses (at most kFibBurst) at once, level by level,
// so that their cache misses overlap: out[i] is what fib4_find /
// fib6_findEntry gives for addrs[i].
constexpr int kFibBurst = 64;
void fib4_findBurst(const fib4_head *fib, const uint32_t *addrs, int n, uint32_t *out);
void fib6_findBurst(const fib6_head *fib, const uint32_t (*addrs)[4], int n, uint32_t *out);
// The same for addresses given as 16 bytes each in network order.
void fib6_findBurstAt(const fib6_head *fib, const uint8_t *const *addrs, int n, uint32_t *out);
