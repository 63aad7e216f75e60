#include "core/fib.h"

#include <cstring>
#include <new>
#include <vector>

#include "core/arena.h"
#include "core/fatal.h"
#include "core/retire.h"

uint32_t *fib4_groupBase;
int32_t fib4_hops[kFibHopClasses];
std::atomic<uint64_t> fib4_hopEpoch{1};  // never 0: a thread's checks start at 0 (ingress/express.h)
uint32_t *fib6_groupBase;
fib6_compact *fib6_compactBase;

namespace {

void publish(uint32_t &slot, uint32_t v) {
    std::atomic_ref<uint32_t>(slot).store(v, std::memory_order_release);
}
void setSlot(uint32_t &slot, uint32_t v) {
    if (slot != v) publish(slot, v);
}

// The tree read one bit at a time (core/tree.h): a place on a path, off the
// tree (node null) where no stored prefix continues.
using Pos = tree_pos;
constexpr Pos kOff = kTreeOff;

Pos child(const Pos &n, unsigned bit) {
    return tree_posChild(n, bit);
}
bool leaf(const Pos &n) {
    return tree_posLeaf(n);
}
uint32_t value(const Pos &n) {
    return tree_posValue(n);
}
bool onTree(const Pos &n) {
    return n.node != nullptr || n.leaf != 0;
}

// Bit i (0 = most significant) of a 128-bit address.
unsigned bitOf(unsigned __int128 a, int i) {
    return unsigned(a >> (127 - i)) & 1;
}

// The place at depth len on the address's path (off the tree when the path
// ends above it) and the record of the deepest prefix of length len or
// less on that path (*best, 0 for none).  Steps from node to node by the
// address's bits, then compares the address once with a record below
// where the walk stopped: the nodes on the way hold that record's bits, so
// those the address shares in full are on its path.
Pos nodeAt(const tree_head *tree, unsigned __int128 a, int len, uint32_t *best) {
    uint32_t w[4] = {uint32_t(a >> 96), uint32_t(a >> 64), uint32_t(a >> 32), uint32_t(a)};
    *best = tree->root.value;
    if (len == 0) return tree_top(tree);
    // The records of the nodes passed, by depth.
    int32_t depths[130];
    uint32_t values[130];
    int count = 0;
    uint32_t last;  // the last node passed
    uint32_t stop = tree_descend(tree, w, len, &last, [&](const tree_node *p) {
        if (p->value != 0 && count < 130) {
            depths[count] = p->len;
            values[count++] = p->value;
        }
    });
    uint32_t ref = stop != 0 ? stop : last;
    if (ref == 0) return kOff;  // an empty slot at the root
    int32_t refLen = tree_lenBelow(ref);
    int32_t limit = refLen < len ? refLen : len;
    int32_t common = tree_commonBits(w, tree_keyBelow(ref), limit);
    for (int i = count - 1; i >= 0; i--)
        if (depths[i] <= common) {
            *best = values[i];
            break;
        }
    if (stop == 0 || common < limit) return kOff;
    Pos p = tree_atSlot(stop);
    if (p.end <= len && value(p) != 0) *best = value(p);
    if (p.end < len) return kOff;  // a leaf above len
    p.depth = len;
    return p;
}

// Slots tell handles from groups and nodes by the top bit, and IPv4 ones
// handles with a next hop class by the next: the record arena may not
// outgrow them (8 GB of records).
void checkHandle(const tree_head *tree) {
    if (tree_recordBase != nullptr && tree_recordUnits() >= kFibHop) qarelFatal("error allocating memory");
}

// ---- Next hop classes (command thread). ----

struct HopClass {
    int64_t records;   // that carry it
    uint64_t emptied;  // times records fell to 0
    bool taken;        // false once free again
};
HopClass hopClasses[kFibHopClasses];

// Token: the class and the count of times it was emptied when it was, so
// that only the grace period after its last release frees it.
void freeHopClass(uint64_t token) {
    HopClass &h = hopClasses[token & 0xff];
    if (h.records == 0 && h.emptied == token >> 8) h.taken = false;
}

// ================= IPv4 =================

BlockPool &groups4 = *new BlockPool(256 * sizeof(uint32_t), 2048);  // 1 KB groups, 2 MB growth steps
size_t groups4InUse;  // in groups
size_t tableBytes;    // IPv4 direct tables and IPv6 direct tables mapped

uint32_t *groupSlots(uint32_t e) {
    return fib4_groupBase + size_t(e & ~kFibGroup) * 256;
}

uint32_t newGroup(fib4_table *t, uint32_t fill) {
    uint32_t g = blockAlloc(groups4, 1);
    if (g >= kFibGroup) qarelFatal("error allocating memory");
    if (fib4_groupBase == nullptr) fib4_groupBase = reinterpret_cast<uint32_t *>(groups4.arena.base);
    uint32_t *s = fib4_groupBase + size_t(g) * 256;
    for (int i = 0; i < 256; i++) s[i] = fill;
    groups4InUse++;
    t->groups++;
    return kFibGroup | g;
}

// Retires a group and every group below it.
void retireGroup(fib4_table *t, uint32_t e) {
    uint32_t *s = groupSlots(e);
    for (int i = 0; i < 256; i++)
        if (s[i] & kFibGroup) retireGroup(t, s[i]);
    blockRetire(groups4, e & ~kFibGroup, 1, kRecordGraceUs);
    groups4InUse--;
    t->groups--;
}

// A direct table of either family (fib4_table, fib6_table): the header, then
// its 2^topBits slots from the next cache line on, in one mapping.
template <class Table>
Table *newTable(int topBits) {
    size_t bytes = sizeof(Table) + 64 + (size_t(4) << topBits);
    void *p = hugeMap(bytes);
    if (p == nullptr) qarelFatal("error allocating memory");
    auto *t = new (p) Table{};
    t->topBits = topBits;
    t->bytes = bytes;
    tableBytes += bytes;
    t->top = reinterpret_cast<uint32_t *>(static_cast<unsigned char *>(p) + 64);
    return t;
}

template <class Table>
void unmapTable(uint64_t token) {
    auto *t = reinterpret_cast<Table *>(token);
    tableBytes -= t->bytes;
    hugeUnmap(t, t->bytes);
}

// A level of the structure: the direct table (start 0, width topBits) or a
// group (start at its depth, width 8).
struct Level {
    fib4_table *table;
    uint32_t *slots;
    int start;
    int width;
};

void paint(const Level &l, const Pos &n, int depth, uint32_t idx, uint32_t v, bool origin);

// A group's slots all equal and none a group: nothing below its start is
// longer than its start any more, so the slot above takes the value.
void collapse(fib4_table *t, uint32_t &slot) {
    uint32_t *s = groupSlots(slot);
    for (int i = 0; i < 256; i++)
        if (s[i] != s[0] || (s[i] & kFibGroup)) return;
    uint32_t old = slot;
    publish(slot, s[0]);
    retireGroup(t, old);
}

// Fills a slot range below a tree leaf with v.  No group can lie there (no
// longer prefix below a leaf), but one is painted over and collapsed if so.
void fill(fib4_table *t, uint32_t *slots, uint32_t first, uint32_t count, uint32_t v) {
    for (uint32_t i = first; i < first + count; i++) {
        if (slots[i] & kFibGroup) {
            paint(Level{t, groupSlots(slots[i]), 0, 8}, kOff, 0, 0, v, true);
            collapse(t, slots[i]);
        } else {
            setSlot(slots[i], v);
        }
    }
}

// Gives every address under tree node n (at depth, the path's bits below the
// level's start in idx) whose longest prefix is not below n the record v.
// A node below the origin that stores its own record keeps its subtree: the
// change does not reach it.
void paint(const Level &l, const Pos &n, int depth, uint32_t idx, uint32_t v, bool origin) {
    if (!origin && value(n) != 0) return;
    int end = l.start + l.width;
    if (depth == end) {
        uint32_t &slot = l.slots[idx];
        if (slot & kFibGroup) {
            Level g{l.table, groupSlots(slot), end, 8};
            if (leaf(n)) {
                fill(l.table, g.slots, 0, 256, v);
            } else {
                paint(g, child(n, 0), end + 1, 0, v, false);
                paint(g, child(n, 1), end + 1, 1, v, false);
            }
            collapse(l.table, slot);
        } else {
            setSlot(slot, v);
        }
        return;
    }
    if (leaf(n)) {
        int free = end - depth;
        fill(l.table, l.slots, idx << free, uint32_t(1) << free, v);
        return;
    }
    paint(l, child(n, 0), depth + 1, idx << 1, v, false);
    paint(l, child(n, 1), depth + 1, idx << 1 | 1, v, false);
}

// The change of prefix (len, addr) painted into table t from the tree.
void update4(const fib4_head *fib, fib4_table *t, const tree_head *tree, int32_t len, uint32_t addr,
             const Pos *at = nullptr) {
    uint32_t v;
    Pos n;
    // A place that stores a record gives it to its whole range.
    if (at != nullptr && value(*at) != 0) {
        v = value(*at);
        n = *at;
    } else {
        n = nodeAt(tree, (unsigned __int128)addr << 96, len, &v);
    }
    if (v != 0 && fib->entryOf != nullptr) v = fib->entryOf(v);
    // Down to the level where the prefix ends, making groups on the way.
    uint32_t *chain[4];
    int depth = 0;
    Level l{t, t->top, 0, t->topBits};
    while (len > l.start + l.width) {
        int end = l.start + l.width;
        uint32_t &slot = l.slots[(addr << l.start >> (32 - l.width))];
        if (!(slot & kFibGroup)) publish(slot, newGroup(t, slot));
        chain[depth++] = &slot;
        l = Level{t, groupSlots(slot), end, 8};
    }
    uint32_t idx = len == l.start ? 0 : addr << l.start >> (32 - (len - l.start));
    paint(l, n, len, idx, v, true);
    while (depth > 0) {
        uint32_t &slot = *chain[--depth];
        if (slot & kFibGroup) collapse(t, slot);
    }
}

void rebuildRecord4(const fib4_head *fib, fib4_table *t, const tree_head *tree, uint32_t handle) {
    const int32_t *r = static_cast<const int32_t *>(tree_recordAt(handle));
    update4(fib, t, tree, r[0], uint32_t(r[1]));
}

// Every record of the subtree in preorder, painted into t.
void rebuild4(const fib4_head *fib, fib4_table *t, const tree_head *tree, const tree_node *n) {
    if (n->value != 0) rebuildRecord4(fib, t, tree, n->value);
    for (uint32_t c : {n->zero, n->one}) {
        if (c & kTreeLeaf)
            rebuildRecord4(fib, t, tree, c & ~kTreeLeaf);
        else if (c != 0)
            rebuild4(fib, t, tree, tree_nodeAt(c));
    }
}

void retireTable4(fib4_table *t) {
    size_t slots = size_t(1) << t->topBits;
    for (size_t i = 0; i < slots; i++)
        if (t->top[i] & kFibGroup) retireGroup(t, t->top[i]);
    retireLaterCall(&unmapTable<fib4_table>, reinterpret_cast<uint64_t>(t), kRecordGraceUs);
}


// ================= IPv6 =================

BlockPool &groups6 = *new BlockPool(256 * sizeof(uint32_t), 2048);  // 1 KB groups, 2 MB growth steps
BlockPool &compacts6 = *new BlockPool(sizeof(fib6_compact), 32768);  // 64-byte nodes, 2 MB growth steps
size_t groups6InUse;
size_t compacts6InUse;

// What a slot holds for the record at a handle, for the VRF being updated
// (fib6_head::entryOf; the handle itself without one).
uint32_t (*entryOf6)(uint32_t handle);

uint32_t entry6(uint32_t handle) {
    return handle != 0 && entryOf6 != nullptr ? entryOf6(handle) : handle;
}

unsigned __int128 addr128(const uint32_t a[4]) {
    return (unsigned __int128)(uint64_t(a[0]) << 32 | a[1]) << 64 | (uint64_t(a[2]) << 32 | a[3]);
}

// Bits d..d+7 of a 128-bit address (d below 128).
unsigned byteOf(unsigned __int128 a, int d) {
    return unsigned((a << d) >> 120);
}

// Levels a change takes out of the structure, handed to retirement only
// after the direct-table slot that stops naming them is published.
struct Retired6 {
    std::vector<uint32_t> subtrees;  // levels with everything below them
    std::vector<uint32_t> levels;    // levels alone (what they name was kept)

    void gone(uint32_t e) {
        if (e & kFibGroup) subtrees.push_back(e);
    }
    void retire();
};

// A fresh 8-bit compact node of runs runs (at most kFib6Runs): their first
// slots (ascending, the first 0) and values.
uint32_t newCompact6(const uint8_t *first, const uint32_t *values, int runs) {
    uint32_t i = blockAlloc(compacts6, 1);
    if (i > kFib6Index) qarelFatal("error allocating memory");
    if (fib6_compactBase == nullptr)
        std::atomic_ref<fib6_compact *>(fib6_compactBase)
            .store(reinterpret_cast<fib6_compact *>(compacts6.arena.base), std::memory_order_relaxed);
    fib6_compact &c = fib6_compactBase[i];
    for (int k = 0; k < 16; k++) c.first[k] = k < runs ? first[k] : 0xff;
    for (int k = 0; k < kFib6Runs; k++) c.slot[k] = values[k < runs ? k : runs - 1];
    compacts6InUse++;
    return kFibGroup | kFib6Compact | i;
}

// The runs of an 8-bit compact node: each lane whose first slot lies past
// the one before (unused lanes repeat the last run).
int runsOf6(const fib6_compact &c, uint8_t *first, uint32_t *values) {
    int n = 0;
    for (int k = 0; k < kFib6Runs; k++) {
        if (k > 0 && c.first[k] <= c.first[k - 1]) break;
        first[n] = c.first[k];
        values[n++] = c.slot[k];
    }
    return n;
}

// The same for a 16-bit compact node.
int runsOf16(const fib6_compact16 &c, uint32_t *first, uint32_t *values) {
    int n = 0;
    for (int k = 0; k < kFib6Runs16; k++) {
        uint32_t f = uint32_t(uint16_t(c.first[k])) ^ 0x8000u;
        if (k > 0 && f <= first[n - 1]) break;
        first[n] = f;
        values[n++] = c.slot[k];
    }
    return n;
}

const fib6_compact16 &compact16At(uint32_t e) {
    return *reinterpret_cast<const fib6_compact16 *>(fib6_compactBase + (e & kFib6Index));
}

// The 8-bit level at depth d (d + 16 at most 128) merged with the 8-bit
// compact nodes its slots name into one 16-bit compact node, when it has
// such a node below it and the whole forms at most kFib6Runs16 runs: else
// 0.  The merged nodes go to out (readers may still be on them).
uint32_t merge16(const uint32_t *slots, int d, Retired6 &out) {
    if (d + 16 > 128) return 0;
    uint32_t first[kFib6Runs16], values[kFib6Runs16];
    int n = 0;
    bool below = false;
    auto add = [&](uint32_t at, uint32_t value) {
        if (n > 0 && values[n - 1] == value) return true;
        if (n == kFib6Runs16) return false;
        first[n] = at;
        values[n++] = value;
        return true;
    };
    for (int s = 0; s < 256; s++) {
        uint32_t e = slots[s];
        if (s > 0 && e == slots[s - 1]) continue;
        if (!(e & kFibGroup)) {
            if (!add(uint32_t(s) << 8, e)) return 0;
            continue;
        }
        if (!(e & kFib6Compact) || (e & kFib6Span16)) return 0;
        below = true;
        uint8_t f[kFib6Runs];
        uint32_t v[kFib6Runs];
        int runs = runsOf6(fib6_compactBase[e & kFib6Index], f, v);
        for (int r = 0; r < runs; r++)
            if (!add(uint32_t(s) << 8 | f[r], v[r])) return 0;
    }
    if (!below) return 0;
    uint32_t i = blockAlloc(compacts6, 1);
    if (i > kFib6Index) qarelFatal("error allocating memory");
    auto &c = *reinterpret_cast<fib6_compact16 *>(fib6_compactBase + i);
    for (int k = 0; k < kFib6Runs16; k++) {
        c.first[k] = int16_t(uint16_t((k < n ? first[k] : 0xffffu) ^ 0x8000u));
        c.slot[k] = values[k < n ? k : n - 1];
    }
    for (uint32_t &u : c.unused) u = 0;
    compacts6InUse++;
    for (int s = 0; s < 256; s++)
        if ((slots[s] & kFibGroup) && (s == 0 || slots[s] != slots[s - 1])) out.levels.push_back(slots[s]);
    return kFibGroup | kFib6Compact | kFib6Span16 | i;
}

// A level at depth d from its 256 slots: the one value of them all when
// they hold the same record (or none), else a fresh 16-bit compact node
// (merge16), 8-bit compact node or full group.
uint32_t encode6(const uint32_t *slots, int d, Retired6 &out) {
    int runs = 1;
    for (int i = 1; i < 256; i++) runs += slots[i] != slots[i - 1];
    if (runs == 1 && !(slots[0] & kFibGroup)) return slots[0];
    if (runs <= kFib6Runs16)
        if (uint32_t e = merge16(slots, d, out)) return e;
    if (runs <= kFib6Runs) {
        uint8_t first[kFib6Runs];
        uint32_t values[kFib6Runs];
        int r = 0;
        for (int s = 0; s < 256; s++) {
            if (s > 0 && slots[s] == slots[s - 1]) continue;
            first[r] = uint8_t(s);
            values[r++] = slots[s];
        }
        return newCompact6(first, values, r);
    }
    uint32_t g = blockAlloc(groups6, 1);
    if (g > kFib6Index) qarelFatal("error allocating memory");
    if (fib6_groupBase == nullptr)
        std::atomic_ref<uint32_t *>(fib6_groupBase)
            .store(reinterpret_cast<uint32_t *>(groups6.arena.base), std::memory_order_relaxed);
    memcpy(fib6_groupBase + size_t(g) * 256, slots, 256 * sizeof(uint32_t));
    groups6InUse++;
    return kFibGroup | g;
}

// The 256 slots of what a slot holds (a level, or one value for all).  A
// 16-bit compact node gives its 8-bit level, with fresh 8-bit compact
// nodes where a slot covers more than one run (encode6 merges them again,
// or they take the place of the part of the node they hold).
void decode6(uint32_t e, uint32_t *slots) {
    if (!(e & kFibGroup)) {
        for (int s = 0; s < 256; s++) slots[s] = e;
        return;
    }
    uint32_t i = e & kFib6Index;
    if (!(e & kFib6Compact)) {
        memcpy(slots, fib6_groupBase + size_t(i) * 256, 256 * sizeof(uint32_t));
        return;
    }
    if (e & kFib6Span16) {
        uint32_t first[kFib6Runs16], values[kFib6Runs16];
        int n = runsOf16(compact16At(e), first, values);
        int r = 0;  // the run of the slot's first 16-bit slot
        for (int s = 0; s < 256; s++) {
            while (r + 1 < n && first[r + 1] <= uint32_t(s) << 8) r++;
            int last = r;  // the run of its last one
            while (last + 1 < n && first[last + 1] <= (uint32_t(s) << 8 | 0xff)) last++;
            if (last == r) {
                slots[s] = values[r];
                continue;
            }
            uint8_t f[kFib6Runs16];
            uint32_t v[kFib6Runs16];
            for (int k = r; k <= last; k++) {
                f[k - r] = k == r ? 0 : uint8_t(first[k]);
                v[k - r] = values[k];
            }
            slots[s] = newCompact6(f, v, last - r + 1);
            r = last;
        }
        return;
    }
    const fib6_compact &c = fib6_compactBase[i];
    int r = 0;
    for (int s = 0; s < 256; s++) {
        // At slot 255 an unused lane (first 0xff) may match: it repeats the
        // last run's value.
        if (r + 1 < kFib6Runs && c.first[r + 1] == s) r++;
        slots[s] = c.slot[r];
    }
}

// One level (not what it names) back to its pool after the grace period.
void retireLevel6(uint32_t e) {
    if (e & kFib6Compact) {
        blockRetire(compacts6, e & kFib6Index, 1, kRecordGraceUs);
        compacts6InUse--;
    } else {
        blockRetire(groups6, e & kFib6Index, 1, kRecordGraceUs);
        groups6InUse--;
    }
}

// A level and every level below it.
void retireBelow6(uint32_t e) {
    if (!(e & kFibGroup)) return;
    if (e & kFib6Span16) {
        uint32_t first[kFib6Runs16], values[kFib6Runs16];
        int n = runsOf16(compact16At(e), first, values);
        for (int r = 0; r < n; r++) retireBelow6(values[r]);
        retireLevel6(e);
        return;
    }
    uint32_t slots[256];
    decode6(e, slots);
    for (int s = 0; s < 256; s++)
        if ((slots[s] & kFibGroup) && (s == 0 || slots[s] != slots[s - 1])) retireBelow6(slots[s]);
    retireLevel6(e);
}

void Retired6::retire() {
    for (uint32_t e : subtrees) retireBelow6(e);
    for (uint32_t e : levels) retireLevel6(e);
}

// The prefix whose record changed.
struct Origin6 {
    unsigned __int128 a;
    int len;
};

uint32_t build6(const Pos &n, int d, uint32_t v, Retired6 &out);

// Fills the slots below tree place t (at depth, d <= depth <= d + 8) of a
// level at depth d; idx holds the path's bits from d to depth.  Without an
// origin every slot is built anew.  With one, t lies inside the origin's
// range and the slots hold what they held before: those that a longer
// prefix than the origin covers keep it, the others are built anew and
// their old levels go to out.
void visit6(uint32_t *slots, const Pos &t, int d, int depth, unsigned idx, uint32_t v, bool blocked,
            const Origin6 *origin, Retired6 &out) {
    if (depth > d && value(t) != 0) {
        v = entry6(value(t));
        if (origin != nullptr && depth > origin->len) blocked = true;
    }
    if (blocked) return;
    if (depth == d + 8) {
        if (origin != nullptr) out.gone(slots[idx]);
        slots[idx] = build6(t, depth, v, out);
        return;
    }
    // Below a tree leaf no prefix is longer: the whole range holds v.
    if (leaf(t)) {
        int free = d + 8 - depth;
        for (unsigned i = idx << free; i < (idx + 1) << free; i++) {
            if (origin != nullptr) out.gone(slots[i]);
            slots[i] = v;
        }
        return;
    }
    visit6(slots, child(t, 0), d, depth + 1, idx << 1, v, blocked, origin, out);
    visit6(slots, child(t, 1), d, depth + 1, idx << 1 | 1, v, blocked, origin, out);
}

// What a slot at depth d holds for the subtree of tree place n whose
// addresses inherit v (n's own record included): v itself when nothing
// longer is stored below n, else fresh levels.
uint32_t build6(const Pos &n, int d, uint32_t v, Retired6 &out) {
    if (leaf(n) || d >= 128) return v;
    uint32_t slots[256];
    visit6(slots, n, d, d, 0, v, false, nullptr, out);
    return encode6(slots, d, out);
}

// The same after the record of the origin (a prefix longer than d on n's
// path) changed, from old, what the slot held before: only what the change
// reaches is built anew; old levels that leave go to out.
uint32_t update6(const Pos &n, int d, uint32_t v, const Origin6 &origin, uint32_t old, Retired6 &out) {
    if (leaf(n) || d >= 128) {
        out.gone(old);
        return v;
    }
    uint32_t slots[256];
    decode6(old, slots);
    if (old & kFibGroup) out.levels.push_back(old);
    int c = d + 8;
    unsigned mine = byteOf(origin.a, d);
    // Down the origin's path to the next level, or to the origin itself
    // when it ends within this one.
    int end = origin.len > c ? c : origin.len;
    Pos t = n;
    for (int i = d; i < end && onTree(t); i++) {
        t = child(t, bitOf(origin.a, i));
        if (value(t) != 0) v = entry6(value(t));
    }
    if (origin.len > c) {
        slots[mine] = update6(t, c, v, origin, slots[mine], out);
    } else {
        int shared = c - origin.len;
        visit6(slots, t, d, origin.len, mine >> shared, v, false, &origin, out);
    }
    return encode6(slots, d, out);
}

// Direct-table slot i of table t rebuilt for tree place n at the table's
// depth (inheriting v), from the change of origin or, without one, anew;
// then published, and what it named before retired.
void rebuildTop6(fib6_table *t, uint32_t i, const Pos &n, uint32_t v, const Origin6 *origin) {
    uint32_t old = t->top[i];
    Retired6 out;
    uint32_t e;
    if (origin != nullptr) {
        e = update6(n, t->topBits, v, *origin, old, out);
    } else {
        out.gone(old);
        e = build6(n, t->topBits, v, out);
    }
    setSlot(t->top[i], e);
    out.retire();
}

// Prefixes as short as the direct table or shorter: every slot under the
// origin whose longest prefix is not longer than the table's bits, built
// anew (slots below a longer prefix keep what they hold).
void paintTop6(fib6_table *t, const Pos &n, int depth, uint32_t idx, uint32_t v, bool origin) {
    if (!origin && value(n) != 0) return;
    if (depth == t->topBits) {
        rebuildTop6(t, idx, n, v, nullptr);
        return;
    }
    if (leaf(n)) {
        int free = t->topBits - depth;
        for (uint32_t i = idx << free; i < (idx + 1) << free; i++) {
            uint32_t old = t->top[i];
            setSlot(t->top[i], v);
            if (old & kFibGroup) retireBelow6(old);
        }
        return;
    }
    paintTop6(t, child(n, 0), depth + 1, idx << 1, v, false);
    paintTop6(t, child(n, 1), depth + 1, idx << 1 | 1, v, false);
}

// A table not yet published, filled from the whole tree.
void fillTop6(fib6_table *t, const Pos &n, int depth, uint32_t idx, uint32_t v, Retired6 &out) {
    if (value(n) != 0) v = entry6(value(n));
    if (depth == t->topBits) {
        uint32_t e = build6(n, depth, v, out);
        if (e != 0) t->top[idx] = e;
        return;
    }
    // The mapping reads as zeros: ranges without a route stay untouched
    // (unbacked pages).
    if (leaf(n)) {
        int free = t->topBits - depth;
        if (v != 0)
            for (uint32_t i = idx << free; i < (idx + 1) << free; i++) t->top[i] = v;
        return;
    }
    fillTop6(t, child(n, 0), depth + 1, idx << 1, v, out);
    fillTop6(t, child(n, 1), depth + 1, idx << 1 | 1, v, out);
}

// A table that no reader will find any more, with every level below it.
void retireTable6(fib6_table *t) {
    size_t slots = size_t(1) << t->topBits;
    for (size_t i = 0; i < slots; i++)
        if (t->top[i] & kFibGroup) retireBelow6(t->top[i]);
    retireLaterCall(&unmapTable<fib6_table>, reinterpret_cast<uint64_t>(t), kRecordGraceUs);
}

}  // namespace

fib4_head *fib4_create(uint32_t (*entryOf)(uint32_t handle)) {
    auto *f = new (std::nothrow) fib4_head{};
    if (f == nullptr) qarelFatal("error allocating memory");
    f->entryOf = entryOf;
    fib4_table *t = newTable<fib4_table>(16);
    std::atomic_ref<fib4_table *>(f->table).store(t, std::memory_order_release);
    return f;
}

void fib4_update(fib4_head *fib, const tree_head *tree, int32_t len, uint32_t addr, int added,
                 const tree_pos *at) {
    if (len < 0 || len > 32) return;
    checkHandle(tree);
    fib->routes += added;
    fib4_table *t = fib->table;
    update4(fib, t, tree, len, addr, at);
    int want = t->topBits;
    if (t->topBits == 16 && t->groups > kFib4WideGroups) want = 24;
    if (t->topBits == 24 && fib->routes < kFib4NarrowRoutes) want = 16;
    if (want == t->topBits) return;
    // A new table from the whole tree, published in one store.
    fib4_table *fresh = newTable<fib4_table>(want);
    rebuild4(fib, fresh, tree, &tree->root);
    std::atomic_ref<fib4_table *>(fib->table).store(fresh, std::memory_order_release);
    retireTable4(t);
}

size_t fib4_groupsInUse() { return groups4InUse; }

int fib4_hopClaim(int32_t nexthop) {
    // Where the next hop's class was found last: most routes come with a
    // next hop that earlier routes had.
    static uint8_t recent[256];
    uint8_t &hint = recent[(uint32_t(nexthop) * 0x9e3779b1u) >> 24];
    if (hopClasses[hint].taken && fib4_hops[hint] == nexthop && hint != 0) {
        hopClasses[hint].records++;
        return hint;
    }
    int free = 0;
    for (int c = 1; c < kFibHopClasses; c++) {
        HopClass &h = hopClasses[c];
        if (h.taken && fib4_hops[c] == nexthop) {
            h.records++;
            hint = uint8_t(c);
            return c;
        }
        if (!h.taken && free == 0) free = c;
    }
    if (free == 0) return 0;
    hint = uint8_t(free);
    hopClasses[free].records = 1;
    hopClasses[free].taken = true;
    // Before any slot names the class: the slot's release store orders it.
    std::atomic_ref<int32_t>(fib4_hops[free]).store(nexthop, std::memory_order_relaxed);
    fib4_hopEpochStep();
    return free;
}

void fib4_hopRelease(int hopClass) {
    if (hopClass <= 0 || hopClass >= kFibHopClasses) return;
    HopClass &h = hopClasses[hopClass];
    if (!h.taken || h.records <= 0) return;
    // Readers may still hold slots that name it: free after the grace period.
    if (--h.records == 0) retireLaterCall(&freeHopClass, ++h.emptied << 8 | uint64_t(hopClass), kRecordGraceUs);
}

int fib4_hopClassesInUse() {
    int n = 0;
    for (int c = 1; c < kFibHopClasses; c++) n += hopClasses[c].taken;
    return n;
}

fib6_head *fib6_create(uint32_t (*entryOf)(uint32_t handle)) {
    auto *f = new (std::nothrow) fib6_head{};
    if (f == nullptr) qarelFatal("error allocating memory");
    f->entryOf = entryOf;
    std::atomic_ref<fib6_table *>(f->table).store(newTable<fib6_table>(16), std::memory_order_release);
    return f;
}

namespace {

void deleteHead4(uint64_t token) { delete reinterpret_cast<fib4_head *>(token); }

void deleteHead6(uint64_t token) { delete reinterpret_cast<fib6_head *>(token); }

}  // namespace

void fib4_destroy(fib4_head *fib) {
    if (fib == nullptr) return;
    retireTable4(fib->table);
    retireLaterCall(&deleteHead4, reinterpret_cast<uint64_t>(fib), kRecordGraceUs);
}

void fib6_destroy(fib6_head *fib) {
    if (fib == nullptr) return;
    retireTable6(fib->table);
    retireLaterCall(&deleteHead6, reinterpret_cast<uint64_t>(fib), kRecordGraceUs);
}

void fib6_update(fib6_head *fib, const tree_head *tree, int32_t len, const uint32_t addr[4]) {
    if (len < 0 || len > 128) return;
    checkHandle(tree);
    entryOf6 = fib->entryOf;
    fib6_table *t = fib->table;
    int64_t routes = std::atomic_ref<int64_t>(fib->routes).load(std::memory_order_relaxed);
    int want = t->topBits;
    if (t->topBits == 16 && routes >= kFib6WideRoutes) want = 24;
    if (t->topBits == 24 && routes < kFib6NarrowRoutes) want = 16;
    if (want != t->topBits) {
        // A new table from the whole tree, published in one store.
        fib6_table *fresh = newTable<fib6_table>(want);
        Retired6 merged;  // nodes the build merged into 16-bit ones
        fillTop6(fresh, tree_top(tree), 0, 0, 0, merged);
        std::atomic_ref<fib6_table *>(fib->table).store(fresh, std::memory_order_release);
        merged.retire();
        retireTable6(t);
        return;
    }
    unsigned __int128 a = addr128(addr);
    uint32_t v;
    int top = t->topBits;
    if (len <= top) {
        Pos n = nodeAt(tree, a, len, &v);
        v = entry6(v);
        paintTop6(t, n, len, len == 0 ? 0 : addr[0] >> (32 - len), v, true);
        return;
    }
    Pos n = nodeAt(tree, a, top, &v);
    v = entry6(v);
    Origin6 origin{a, len};
    rebuildTop6(t, addr[0] >> (32 - top), n, v, &origin);
}

size_t fib6_unitsInUse() { return groups6InUse + compacts6InUse; }

size_t fib_bytesCommitted() {
    return tableBytes + arenaCommitted(groups4.arena) + arenaCommitted(groups6.arena) +
           arenaCommitted(compacts6.arena);
}

size_t fib_bytesInUse() {
    return tableBytes + (groups4InUse + groups6InUse) * 256 * sizeof(uint32_t) +
           compacts6InUse * sizeof(fib6_compact);
}

void fib4_findBurst(const fib4_head *fib, const uint32_t *addrs, int n, uint32_t *out) {
    const fib4_table *t = std::atomic_ref<fib4_table *>(const_cast<fib4_head *>(fib)->table).load(std::memory_order_acquire);
    int shift = 32 - t->topBits;
    for (int i = 0; i < n; i++) __builtin_prefetch(&t->top[addrs[i] >> shift]);
    uint32_t groups = 0;
    for (int i = 0; i < n; i++) {
        out[i] = fibLoad(t->top[addrs[i] >> shift]);
        groups |= out[i];
    }
    // At most two more levels, each over the lanes that reached a group.
    while (groups & kFibGroup) {
        shift -= 8;
        for (int i = 0; i < n; i++)
            if (out[i] & kFibGroup)
                __builtin_prefetch(&fib4_groupBase[size_t(out[i] & ~kFibGroup) * 256 + ((addrs[i] >> shift) & 0xff)]);
        groups = 0;
        for (int i = 0; i < n; i++) {
            if (out[i] & kFibGroup)
                out[i] = fibLoad(fib4_groupBase[size_t(out[i] & ~kFibGroup) * 256 + ((addrs[i] >> shift) & 0xff)]);
            groups |= out[i];
        }
    }
    for (int i = 0; i < n; i++) out[i] = fib4_handle(out[i]);
}

void fib6_findBurstAt(const fib6_head *fib, const uint8_t *const *addrs, int n, uint32_t *out) {
    const fib6_table *t = fib6_tableOf(fib);
    int top = t->topBits;
    for (int i = 0; i < n; i++) __builtin_prefetch(&t->top[fib6_topOf(addrs[i], top)]);
    const uint8_t *at[kFibBurst];  // each lane's bytes from its depth on
    bool more = false;
    for (int i = 0; i < n; i++) {
        out[i] = fibLoad(t->top[fib6_topOf(addrs[i], top)]);
        at[i] = addrs[i] + (top >> 3);
        if (out[i] & kFibGroup) {
            __builtin_prefetch(fib6_stepLine(out[i], at[i]));
            more = true;
        }
    }
    if (!more) return;
    const uint32_t *groups = fib6_groupsNow();
    const fib6_compact *compacts = fib6_compactsNow();
    // One level of every lane still inside per round (levels span 8 or 16
    // bits, so the lanes' depths differ); none goes on past bit 128.
    while (more) {
        more = false;
        for (int i = 0; i < n; i++) {
            if (!(out[i] & kFibGroup)) continue;
            out[i] = fib6_step(out[i], at[i], groups, compacts);
            if (out[i] & kFibGroup) {
                __builtin_prefetch(fib6_stepLine(out[i], at[i]));
                more = true;
            }
        }
    }
}

int fib6_loadsFor(const fib6_head *fib, const uint8_t *a) {
    const fib6_table *t = fib6_tableOf(fib);
    int d = t->topBits;
    uint32_t e = fibLoad(t->top[fib6_topOf(a, d)]);
    int loads = 1;
    for (const uint8_t *p = a + (d >> 3); e & kFibGroup; loads++) e = fib6_step(e, p, fib6_groupsNow(), fib6_compactsNow());
    return loads;
}

void fib6_findBurst(const fib6_head *fib, const uint32_t (*addrs)[4], int n, uint32_t *out) {
    uint8_t bytes[kFibBurst][16];
    const uint8_t *at[kFibBurst];
    for (int i = 0; i < n; i++) {
        fib6_bytesOf(addrs[i], bytes[i]);
        at[i] = bytes[i];
    }
    fib6_findBurstAt(fib, at, n, out);
}
