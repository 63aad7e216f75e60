// Prefix trees: path-compressed binary tries of IPv4 and IPv6 prefixes, the
// command-side store of the routes (walks, counter lines, console).  The
// packet path looks routes up through the lookup structures derived from
// them (core/fib.h).
//
// Key: a record whose first 32-bit word is the prefix length in bits and
// whose following words are the address, most significant word first, in
// host order.  Key bit i is bit 31 - (i % 32) of address word i / 32.
//
// Shape: a stored prefix with nothing stored below it is a leaf: the slot
// of its parent names its record directly (kTreeLeaf | handle), and its
// length and bits are the record's.  A node exists only where a prefix with
// longer ones below it is stored, or where two stored prefixes' paths part.
// A node's depth (len) is the length of its prefix; the key bits above it
// are those of any record below it, so nodes hold no address: a node
// without a record of its own always has two children (the root excepted),
// and the records of its subtree give its bits.  A child hangs on the side
// of its key's bit at its parent's depth.
//
// Storage is compact: 16-byte nodes live in one node pool and name each
// other by 32-bit indices; stored records live in a record arena and are
// named by 32-bit record handles (in 8-byte units).  Index and handle 0 mean
// none.  Each arena is one address range reserved up front and made usable
// chunk by chunk as it grows, so nothing a reader may be reading ever moves
// and an index turns into an address by adding it to the base.  The root is
// embedded in the tree header and has no index: no child names it, so the
// header may move.
//
// One writer (the command thread) adds and removes prefixes; any number of
// readers look up and walk at the same time without locks, inside their
// reader sections (core/retire.h).  Every index or handle a reader follows
// (children, values) is published with a release store and read with an
// acquire load, after the storage it names is complete; a node's depth is
// written once before the node is published.  A node that leaves the tree
// and a removed or replaced record are retired: their storage is reused
// only after the grace period, once every reader that was inside has left.
// Stored records are never written after publication.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/counters.h"

extern "C" {
#pragma GCC visibility push(default)

// A child slot: 0, a node index, or kTreeLeaf | the handle of a leaf's
// record.  Node indices and record handles stay below kTreeLeaf.
constexpr uint32_t kTreeLeaf = 0x80000000u;

// zero and one are child slots, value a record handle (0: none); len is
// fixed while the node is in the tree.
struct tree_node {
    uint32_t zero;   // child for key bit len 0
    uint32_t one;    // child for key bit len 1
    uint32_t value;  // the tree's own copy of the record of this prefix, or 0
    int32_t len;     // prefix length (depth) of the node
};

struct tree_head {
    int32_t recordSize;     // bytes of one stored record
    int32_t counterOffset;  // byte offset of the records' CounterId
    int32_t counterPairs;   // pairs per record, 0 when not counted
    tree_node root;         // depth 0, embedded
};

// Arena bases, set once before the first index or handle is published.
extern tree_node *tree_nodeBase;
extern unsigned char *tree_recordBase;

// Sets recordSize and clears the root.
void tree_init(tree_head *tree, int recordSize);
// Clears recordSize only; nodes and records stay allocated.
void tree_deinit(tree_head *tree);
// Marks the records of an empty tree as counted, with the same rules as
// table_counters (core/table.h): a record stored with id 0 gets a fresh
// block of pairs, one stored with the id it already has keeps it, and a
// removed record's block is released.
void tree_counters(tree_head *tree, int offset, int pairs);
// Stores a copy of record for its prefix.  An existing record of the same
// prefix is replaced by the new copy (a new address) and retired: a reader
// holding the old one keeps seeing it whole.  A prefix length below 0 or
// longer than the address bits the record holds is ignored.
void tree_add(tree_head *tree, const void *record);
// Removes the record stored for exactly this prefix; nothing happens if
// there is none.  The record's storage is reused after the grace period.
void tree_del(tree_head *tree, const void *key);
struct tree_pos;
// tree_add and tree_del without the retirement, for callers that keep other
// lookup structures naming the records: the record handle replaced or
// removed (0: none) stays valid until the caller hands it to
// tree_retireRecord, after it has unpublished it everywhere.  tree_put
// returns the stored copy's handle (0 when the length is ignored);
// *at (when given) is the place of the stored copy (see tree_pos).
uint32_t tree_put(tree_head *tree, const void *record, uint32_t *replaced, tree_pos *at = nullptr);
uint32_t tree_take(tree_head *tree, const void *key);
void tree_retireRecord(tree_head *tree, uint32_t handle);
// Units of the record arena handed out so far (the bound of every handle).
uint64_t tree_recordUnits();
// Nodes in use over all trees (roots and leaves not counted), for tests
// and memory figures.
size_t tree_nodesInUse();
// Calls fn(record, arg) for every stored record, post-order, zero side first.
void tree_walk(tree_head *tree, void (*fn)(void *record, int arg), int arg);
// The walk from one node.
void tree_walkNode(tree_node *node, void (*fn)(void *record, int arg), int arg);
// Brings into the caches what tree_put or tree_take of each of count keys
// (keys[i] in trees[i]; at most kTreeWarmKeys) reads first: the nodes down
// the key's path and the record where the path stops.  The paths are walked
// together, one node of each per round, so that their cache misses overlap.
// Only reads; a hint for the command thread before it applies the keys.
void tree_warm(const tree_head *const *trees, const void *const *keys, int count);
#pragma GCC visibility pop
}
constexpr int kTreeWarmKeys = 32;

// Reader-side loads and the translation of indices and handles.
inline uint32_t tree_load(const uint32_t &p) {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t &>(p)).load(std::memory_order_acquire);
}
inline tree_node *tree_nodeAt(uint32_t index) {
    return tree_nodeBase + index;
}
inline void *tree_recordAt(uint32_t handle) {
    return tree_recordBase + size_t(handle) * 8;
}

// The counter block of the record at handle in a tree whose records take at
// least kTreePlacedUnits 8-byte units and at most kTreePlacedPairs pairs, or
// kNoCounter past the placed range.  Two such records lie at least 6 units
// apart, so their blocks of two pairs never overlap; a burst finds a
// record's pairs from its handle without waiting for the record.  The guess
// is the block before the range check, for prefetches.
constexpr uint32_t kTreePlacedUnits = 6;
constexpr int32_t kTreePlacedPairs = 2;
inline uint64_t tree_placedGuess(uint32_t handle) {
    return uint64_t(kCounterPlaced) + (uint64_t(handle) * 0xaaaaaaabu >> 33);  // handle / 3
}
inline CounterId tree_placedCounters(uint32_t handle) {
    uint64_t id = tree_placedGuess(handle);
    return id + kTreePlacedPairs <= kCounterCapacity ? CounterId(id) : kNoCounter;
}

// Bit i of the address words of a key.
inline unsigned tree_bit(const uint32_t *addr, int32_t i) {
    return (addr[i >> 5] >> (31 - (i & 31))) & 1;
}

// The first len bits of a and b are equal.
inline bool tree_samePrefix(const uint32_t *a, const uint32_t *b, int32_t len) {
    int32_t i = 0;
    for (; i + 32 <= len; i += 32)
        if (a[i >> 5] != b[i >> 5]) return false;
    if (i == len) return true;
    return ((a[i >> 5] ^ b[i >> 5]) >> (32 - (len - i))) == 0;
}

inline const int32_t *tree_leafRecord(uint32_t slot) {
    return static_cast<const int32_t *>(tree_recordAt(slot & ~kTreeLeaf));
}

// The number of leading bits the address words a and b share, at most limit.
inline int32_t tree_commonBits(const uint32_t *a, const uint32_t *b, int32_t limit) {
    for (int32_t i = 0; i < limit; i += 32) {
        uint32_t x = a[i >> 5] ^ b[i >> 5];
        if (x != 0) {
            int32_t c = i + __builtin_clz(x);
            return c < limit ? c : limit;
        }
    }
    return limit;
}

// The record of handle h covers the address words addr of a key of len bits.
inline bool tree_covers(uint32_t h, const uint32_t *addr, int32_t len) {
    const int32_t *r = static_cast<const int32_t *>(tree_recordAt(h));
    return r[0] <= len && tree_samePrefix(reinterpret_cast<const uint32_t *>(r + 1), addr, r[0]);
}

// Longest-prefix match: the record of the longest stored prefix covering
// the key, or null.  The key's length word is the full address length (32
// or 128).  One step per node on the key's path (a node parts paths on the
// bit at its depth) without reading records; the records met on the way are
// then checked against the key from the deepest up, and the first that
// covers it is the answer (usually the deepest: one record read).
// Also exported out of line under the same name.
//
// Used by tests, benchmarks and tools; the packet path uses core/fib.h.
// The caller is inside its reader section; the record returned stays valid
// while it is.
extern "C" inline __attribute__((visibility("default"))) void *tree_lpm(const tree_head *tree, const void *key) {
    const int32_t *k = static_cast<const int32_t *>(key);
    const uint32_t *addr = reinterpret_cast<const uint32_t *>(k + 1);
    int32_t len = k[0];
    const tree_node *n = &tree->root;
    uint32_t result = tree_load(n->value);
    // Records on the path, shallowest first; settled a batch at a time.
    uint32_t found[32];
    int count = 0;
    auto settle = [&] {
        for (int i = count - 1; i >= 0; i--)
            if (tree_covers(found[i], addr, len)) {
                result = found[i];
                break;
            }
        count = 0;
    };
    while (n->len < len) {
        uint32_t c = tree_load(tree_bit(addr, n->len) ? n->one : n->zero);
        if (c == 0) break;
        uint32_t v;
        if (c & kTreeLeaf) {
            v = c & ~kTreeLeaf;
        } else {
            // Read after a published index: the base is set and the node complete.
            n = tree_nodeAt(c);
            if (n->len > len) break;
            v = tree_load(n->value);
        }
        if (v != 0) {
            if (count == 32) settle();
            found[count++] = v;
        }
        if (c & kTreeLeaf) break;
    }
    settle();
    return result != 0 ? tree_recordAt(result) : nullptr;
}

// ---- Command thread: the tree read one key bit at a time. ----

// The address words of a record below child slot c (a leaf's own, or the
// first one on the zero side of a node without record): they give the
// bits of the prefix there.  Not for the root.
inline const uint32_t *tree_keyBelow(uint32_t c) {
    while (!(c & kTreeLeaf)) {
        const tree_node *n = tree_nodeAt(c);
        if (n->value != 0) return static_cast<const uint32_t *>(tree_recordAt(n->value)) + 1;
        c = n->zero;
    }
    return reinterpret_cast<const uint32_t *>(tree_leafRecord(c) + 1);
}

// Down the address's bits from the root towards depth len, reading no
// record: returns the slot it stopped at when that names a leaf or a node
// of depth len or more (0 at an empty slot, or at the root when len is 0),
// with *last the last node passed (0: the root); visit(node) sees each node
// passed.  The bits above every node passed are those of a record below
// where the walk stopped.
template <class Visit>
inline uint32_t tree_descend(const tree_head *tree, const uint32_t *addr, int32_t len, uint32_t *last, Visit visit) {
    const tree_node *n = &tree->root;
    *last = 0;
    while (n->len < len) {
        uint32_t c = tree_bit(addr, n->len) ? n->one : n->zero;
        if (c == 0) return 0;
        if ((c & kTreeLeaf) || tree_nodeAt(c)->len >= len) return c;
        *last = c;
        n = tree_nodeAt(c);
        visit(n);
    }
    return 0;
}

// The prefix length of what child slot c names.
inline int32_t tree_lenBelow(uint32_t c) {
    return (c & kTreeLeaf) ? tree_leafRecord(c)[0] : tree_nodeAt(c)->len;
}

// A place on a path of the tree as if it were a plain binary trie with a
// node for every bit: depth bits down, on the way to or at what child slot
// `slot` names (a node or a leaf; 0 for the root, off the tree when the
// path ends above), whose prefix length is end.  key holds the path's bits
// (a record below; null at the root).  A node that tree_put names is in
// node; at the root node is the root.
struct tree_pos {
    const tree_node *node;  // the node reached or under way to, null at a leaf or off the tree
    uint32_t leaf;          // the leaf's record handle, else 0
    int32_t depth;
    int32_t end;
    const uint32_t *key;
};

inline tree_pos tree_top(const tree_head *tree) {
    return tree_pos{&tree->root, 0, 0, 0, nullptr};
}
constexpr tree_pos kTreeOff{nullptr, 0, 0, 0, nullptr};
// The place at what child slot c names.
inline tree_pos tree_atSlot(uint32_t c) {
    if (c & kTreeLeaf) return tree_pos{nullptr, c & ~kTreeLeaf, tree_lenBelow(c), tree_lenBelow(c), tree_keyBelow(c)};
    const tree_node *n = tree_nodeAt(c);
    return tree_pos{n, 0, n->len, n->len, tree_keyBelow(c)};
}
// The record stored for exactly this place's prefix, or 0.
inline uint32_t tree_posValue(const tree_pos &p) {
    if (p.depth != p.end) return 0;
    return p.node != nullptr ? p.node->value : p.leaf;
}
// Nothing is stored below this place.
inline bool tree_posLeaf(const tree_pos &p) {
    if (p.node == nullptr) return p.leaf == 0 || p.depth == p.end;
    return p.depth == p.end && p.node->zero == 0 && p.node->one == 0;
}
// One bit down (off the tree when no stored prefix continues that way).
inline tree_pos tree_posChild(const tree_pos &p, unsigned bit) {
    if (p.node == nullptr && p.leaf == 0) return p;
    if (p.depth < p.end) {
        if (tree_bit(p.key, p.depth) != bit) return kTreeOff;
        tree_pos q = p;
        q.depth++;
        return q;
    }
    if (p.node == nullptr) return kTreeOff;
    uint32_t c = bit ? p.node->one : p.node->zero;
    if (c == 0) return kTreeOff;
    tree_pos q = tree_atSlot(c);
    q.depth = p.depth + 1;
    return q;
}
