#include "core/fib.h"

#include <cstring>
#include <new>
#include <vector>

#include "core/arena.h"
#include "core/fatal.h"
#include "core/retire.h"

uint32_t *fib4_groupBase;
int32_t fib4_hops[kFibHopClasses];
fib6_node *fib6_nodeBase;
uint32_t *fib6_leafBase;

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

fib4_table *newTable4(int topBits) {
    size_t bytes = sizeof(fib4_table) + 64 + (size_t(4) << topBits);
    void *p = hugeMap(bytes);
    if (p == nullptr) qarelFatal("error allocating memory");
    auto *t = new (p) fib4_table{};
    t->topBits = topBits;
    t->bytes = bytes;
    tableBytes += bytes;
    t->top = reinterpret_cast<uint32_t *>(static_cast<unsigned char *>(p) + 64);
    return t;
}

void unmapTable4(uint64_t token) {
    auto *t = reinterpret_cast<fib4_table *>(token);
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
    retireLaterCall(&unmapTable4, reinterpret_cast<uint64_t>(t), kRecordGraceUs);
}


// ================= IPv6 =================

BlockPool &nodes6 = *new BlockPool(sizeof(fib6_node), uint64_t(1) << 18);  // 6 MB growth steps
BlockPool &leaves6 = *new BlockPool(sizeof(uint32_t), uint64_t(1) << 19);  // 2 MB growth steps
size_t units6InUse;
size_t leaves6InUse;  // of units6InUse

// One slot of a node under construction: a leaf handle or a child node.
struct Slot6 {
    bool node;
    uint32_t leaf;
    fib6_node content;
};

uint32_t newBlock6(BlockPool &pool, uint32_t units) {
    uint32_t i = blockAlloc(pool, units);
    if (i >= kFibGroup) qarelFatal("error allocating memory");
    if (fib6_nodeBase == nullptr && nodes6.arena.base != nullptr)
        fib6_nodeBase = reinterpret_cast<fib6_node *>(nodes6.arena.base);
    if (fib6_leafBase == nullptr && leaves6.arena.base != nullptr)
        fib6_leafBase = reinterpret_cast<uint32_t *>(leaves6.arena.base);
    units6InUse += units;
    if (&pool == &leaves6) leaves6InUse += units;
    return i;
}

// Storage an update takes out of the structure, handed to retirement only
// after the direct-table slot that stops naming it is published.
struct Retired6 {
    std::vector<fib6_node> subtrees;                  // every array below these nodes
    std::vector<std::pair<uint32_t, uint32_t>> nodes;  // node arrays (index, units)
    std::vector<std::pair<uint32_t, uint32_t>> leaves;

    void arraysOf(const fib6_node &n) {
        uint32_t children = uint32_t(__builtin_popcountll(n.vector));
        uint32_t runs = uint32_t(__builtin_popcountll(n.leafvec));
        if (children > 0) nodes.push_back({n.base1, children});
        if (runs > 0) leaves.push_back({n.base0, runs});
    }
};

void retireBelow6(const fib6_node &n) {
    uint32_t children = uint32_t(__builtin_popcountll(n.vector));
    uint32_t runs = uint32_t(__builtin_popcountll(n.leafvec));
    for (uint32_t k = 0; k < children; k++) retireBelow6(fib6_nodeBase[n.base1 + k]);
    if (children > 0) blockRetire(nodes6, n.base1, children, kRecordGraceUs);
    if (runs > 0) blockRetire(leaves6, n.base0, runs, kRecordGraceUs);
    units6InUse -= children + runs;
    leaves6InUse -= runs;
}

void retireAll6(Retired6 &r) {
    for (const fib6_node &n : r.subtrees) retireBelow6(n);
    for (auto [i, units] : r.nodes) {
        blockRetire(nodes6, i, units, kRecordGraceUs);
        units6InUse -= units;
    }
    for (auto [i, units] : r.leaves) {
        blockRetire(leaves6, i, units, kRecordGraceUs);
        units6InUse -= units;
        leaves6InUse -= units;
    }
}

// A node from its 64 slots (a leaf when they are all the same leaf), with
// fresh child and leaf arrays.
Slot6 encode6(const Slot6 *slots) {
    bool same = true;
    for (int i = 0; i < 64 && same; i++) same = !slots[i].node && slots[i].leaf == slots[0].leaf;
    if (same) return Slot6{false, slots[0].leaf, {}};
    fib6_node out{};
    uint32_t children = 0, runs = 0;
    bool any = false;
    uint32_t last = 0;
    for (int i = 0; i < 64; i++) {
        if (slots[i].node) {
            out.vector |= uint64_t(1) << i;
            children++;
        } else if (!any || slots[i].leaf != last) {
            out.leafvec |= uint64_t(1) << i;
            runs++;
            any = true;
            last = slots[i].leaf;
        }
    }
    if (children > 0) {
        out.base1 = newBlock6(nodes6, children);
        uint32_t k = 0;
        for (int i = 0; i < 64; i++)
            if (slots[i].node) fib6_nodeBase[out.base1 + k++] = slots[i].content;
    }
    if (runs > 0) {
        out.base0 = newBlock6(leaves6, runs);
        uint32_t k = 0;
        for (int i = 0; i < 64; i++)
            if (!slots[i].node && (out.leafvec >> i & 1)) fib6_leafBase[out.base0 + k++] = slots[i].leaf;
    }
    return Slot6{true, 0, out};
}

// Slot s of what a parent slot held before (a node, or one leaf for all).
Slot6 oldSlot(const Slot6 &old, unsigned s) {
    if (!old.node) return old;
    const fib6_node &n = old.content;
    uint64_t bit = uint64_t(1) << s;
    if (n.vector & bit) return Slot6{true, 0, fib6_nodeBase[n.base1 + __builtin_popcountll(n.vector & (bit - 1))]};
    return Slot6{false, fib6_leafBase[n.base0 + __builtin_popcountll(n.leafvec & (bit | (bit - 1))) - 1], {}};
}

// The prefix whose record changed.
struct Origin6 {
    unsigned __int128 a;
    int len;
};

// Builds the slot content of the subtree of tree node n at depth d (a
// multiple of 6 past 16) whose addresses inherit v (n's own record
// included): a leaf if every address below takes the same record, else a
// node with fresh arrays.
Slot6 build6(const Pos &n, int d, uint32_t v, Retired6 &out);
// The same after the record of the origin (a prefix longer than d on n's
// path) changed, from `old`, what the slot held before: only what the
// change can reach is built anew.  Slots outside the origin's range, and
// below a longer prefix inside it, keep their old content; the storage that
// is replaced goes to out.
Slot6 update6(const Pos &n, int d, uint32_t v, const Origin6 &origin, const Slot6 &old, Retired6 &out);

// Fills the slots below tree node t (at depth, d < depth <= d + 6) of a
// node at depth d.  With an origin, t lies inside the origin's range.
void visit6(Slot6 *slots, const Pos &t, int d, int depth, unsigned idx, uint32_t v, bool blocked,
            const Origin6 *origin, const Slot6 &old, Retired6 &out) {
    if (depth > d && value(t) != 0) {
        v = value(t);
        if (origin != nullptr && depth > origin->len) blocked = true;
    }
    if (depth == d + 6) {
        if (origin == nullptr) {
            slots[idx] = build6(t, depth, v, out);
            return;
        }
        int c = depth;
        unsigned mine = fib6_bits(origin->a, d);
        int shared = origin->len < c ? c - origin->len : 0;  // low slot bits past the origin's end
        Slot6 before = oldSlot(old, idx);
        if ((idx >> shared) != (mine >> shared) || blocked) {
            slots[idx] = before;  // unchanged
        } else if (origin->len > c) {
            slots[idx] = update6(t, c, v, *origin, before, out);
        } else {
            if (before.node) out.subtrees.push_back(before.content);
            slots[idx] = build6(t, c, v, out);
        }
        return;
    }
    // Below a tree leaf no record is longer: leaves, now and before (tree
    // nodes are never removed, so no child node was there either).
    if (leaf(t) || depth >= 128) {
        int free = d + 6 - depth;
        for (unsigned i = idx << free; i < (idx + 1) << free; i++) slots[i] = Slot6{false, v, {}};
        return;
    }
    visit6(slots, child(t, 0), d, depth + 1, idx << 1, v, blocked, origin, old, out);
    visit6(slots, child(t, 1), d, depth + 1, idx << 1 | 1, v, blocked, origin, old, out);
}

Slot6 build6(const Pos &n, int d, uint32_t v, Retired6 &out) {
    if (leaf(n) || d >= 128) return Slot6{false, v, {}};
    Slot6 slots[64];
    visit6(slots, n, d, d, 0, v, false, nullptr, Slot6{}, out);
    return encode6(slots);
}

Slot6 update6(const Pos &n, int d, uint32_t v, const Origin6 &origin, const Slot6 &old, Retired6 &out) {
    if (leaf(n) || d >= 128) {
        if (old.node) out.subtrees.push_back(old.content);
        return Slot6{false, v, {}};
    }
    // Every slot as it was; the old node's own arrays go.
    Slot6 slots[64];
    for (unsigned i = 0; i < 64; i++) slots[i] = oldSlot(old, i);
    if (old.node) out.arraysOf(old.content);
    int c = d + 6;
    unsigned mine = fib6_bits(origin.a, d);
    // Down the origin's path to the next node depth, or to the origin
    // itself when it ends within this node.
    int end = origin.len > c ? c : origin.len;
    Pos t = n;
    for (int i = d; i < end && onTree(t); i++) {
        t = child(t, bitOf(origin.a, i));
        if (value(t) != 0) v = value(t);
    }
    if (origin.len > c) {
        slots[mine] = update6(t, c, v, origin, slots[mine], out);
    } else {
        int shared = c - origin.len;
        visit6(slots, t, d, origin.len, mine >> shared, v, false, &origin, old, out);
    }
    return encode6(slots);
}

// Rebuilds direct-table slot i (the tree node at depth 16 and the record
// inherited there) and publishes it; origin as for build6.
void rebuildTop6(fib6_head *fib, uint32_t i, const Pos &n, uint32_t v, const Origin6 *origin) {
    uint32_t old = fib->top[i];
    Slot6 before{false, old, {}};
    if (old & kFibGroup) before = Slot6{true, 0, fib6_nodeBase[old & ~kFibGroup]};
    Retired6 out;
    Slot6 s = origin != nullptr ? update6(n, 16, v, *origin, before, out) : build6(n, 16, v, out);
    uint32_t e = s.leaf;
    if (s.node) {
        uint32_t one = newBlock6(nodes6, 1);
        fib6_nodeBase[one] = s.content;
        e = kFibGroup | one;
    }
    setSlot(fib->top[i], e);
    if (old & kFibGroup) {
        if (origin == nullptr) out.subtrees.push_back(before.content);
        out.nodes.push_back({old & ~kFibGroup, 1});
    }
    retireAll6(out);
}

// Prefixes of 16 bits or less: every direct-table slot under the origin
// whose longest prefix is not longer than 16 below it, built anew.
void paintTop6(fib6_head *fib, const Pos &t, int depth, uint32_t idx, uint32_t v, bool origin) {
    if (!origin && value(t) != 0) return;
    if (depth == 16) {
        rebuildTop6(fib, idx, t, v, nullptr);
        return;
    }
    if (leaf(t)) {
        int free = 16 - depth;
        for (uint32_t i = idx << free; i < (idx + 1) << free; i++) rebuildTop6(fib, i, kOff, v, nullptr);
        return;
    }
    paintTop6(fib, child(t, 0), depth + 1, idx << 1, v, false);
    paintTop6(fib, child(t, 1), depth + 1, idx << 1 | 1, v, false);
}

}  // namespace

fib4_head *fib4_create(uint32_t (*entryOf)(uint32_t handle)) {
    auto *f = new (std::nothrow) fib4_head{};
    if (f == nullptr) qarelFatal("error allocating memory");
    f->entryOf = entryOf;
    fib4_table *t = newTable4(16);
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
    fib4_table *fresh = newTable4(want);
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

fib6_head *fib6_create() {
    auto *f = new (std::nothrow) fib6_head{};
    if (f == nullptr) qarelFatal("error allocating memory");
    f->top = static_cast<uint32_t *>(hugeMap(65536 * sizeof(uint32_t)));
    if (f->top == nullptr) qarelFatal("error allocating memory");
    tableBytes += 65536 * sizeof(uint32_t);
    return f;
}

namespace {

void deleteHead4(uint64_t token) { delete reinterpret_cast<fib4_head *>(token); }

void deleteHead6(uint64_t token) {
    auto *f = reinterpret_cast<fib6_head *>(token);
    hugeUnmap(f->top, 65536 * sizeof(uint32_t));
    tableBytes -= 65536 * sizeof(uint32_t);
    delete f;
}

}  // namespace

void fib4_destroy(fib4_head *fib) {
    if (fib == nullptr) return;
    retireTable4(fib->table);
    retireLaterCall(&deleteHead4, reinterpret_cast<uint64_t>(fib), kRecordGraceUs);
}

void fib6_destroy(fib6_head *fib) {
    if (fib == nullptr) return;
    for (uint32_t i = 0; i < 65536; i++) {
        uint32_t e = fib->top[i];
        if (!(e & kFibGroup)) continue;
        retireBelow6(fib6_nodeBase[e & ~kFibGroup]);
        blockRetire(nodes6, e & ~kFibGroup, 1, kRecordGraceUs);
        units6InUse--;
    }
    retireLaterCall(&deleteHead6, reinterpret_cast<uint64_t>(fib), kRecordGraceUs);
}

void fib6_update(fib6_head *fib, const tree_head *tree, int32_t len, const uint32_t addr[4]) {
    if (len < 0 || len > 128) return;
    checkHandle(tree);
    unsigned __int128 a = fib6_addr(addr);
    uint32_t v;
    if (len <= 16) {
        Pos n = nodeAt(tree, a, len, &v);
        paintTop6(fib, n, len, len == 0 ? 0 : addr[0] >> (32 - len), v, true);
        return;
    }
    Pos n = nodeAt(tree, a, 16, &v);
    Origin6 origin{a, len};
    rebuildTop6(fib, addr[0] >> 16, n, v, &origin);
}

size_t fib6_unitsInUse() { return units6InUse; }

size_t fib_bytesCommitted() {
    return tableBytes + arenaCommitted(groups4.arena) + arenaCommitted(nodes6.arena) + arenaCommitted(leaves6.arena);
}

size_t fib_bytesInUse() {
    return tableBytes + groups4InUse * 256 * sizeof(uint32_t) + (units6InUse - leaves6InUse) * sizeof(fib6_node) +
           leaves6InUse * sizeof(uint32_t);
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

void fib6_findBurst(const fib6_head *fib, const uint32_t (*addrs)[4], int n, uint32_t *out) {
    const fib6_node *node[kFibBurst];
    const uint32_t *leafAt[kFibBurst];
    unsigned __int128 a[kFibBurst];
    for (int i = 0; i < n; i++) __builtin_prefetch(&fib->top[addrs[i][0] >> 16]);
    int pending = 0;
    for (int i = 0; i < n; i++) {
        a[i] = fib6_addr(addrs[i]);
        uint32_t e = fibLoad(fib->top[addrs[i][0] >> 16]);
        leafAt[i] = nullptr;
        node[i] = nullptr;
        out[i] = e;
        if (e & kFibGroup) {
            node[i] = fib6_nodeBase + (e & ~kFibGroup);
            __builtin_prefetch(node[i]);
            pending++;
        }
    }
    // One step of every lane that is still inside the trie per round; a
    // lane that reaches its leaf prefetches it and reads it at the end.
    for (int d = 16; pending > 0; d += 6) {
        for (int i = 0; i < n; i++) {
            const fib6_node *nd = node[i];
            if (nd == nullptr) continue;
            uint64_t bit = uint64_t(1) << fib6_bits(a[i], d);
            uint64_t upTo = bit | (bit - 1);
            if (nd->vector & bit) {
                node[i] = fib6_nodeBase + nd->base1 + __builtin_popcountll(nd->vector & upTo) - 1;
                __builtin_prefetch(node[i]);
            } else {
                leafAt[i] = fib6_leafBase + nd->base0 + __builtin_popcountll(nd->leafvec & upTo) - 1;
                __builtin_prefetch(leafAt[i]);
                node[i] = nullptr;
                pending--;
            }
        }
    }
    for (int i = 0; i < n; i++)
        if (leafAt[i] != nullptr) out[i] = *leafAt[i];
}
