// Prefix trees: binary tries of IPv4 and IPv6 prefixes with a 256-slot lookup
// cache on every node whose depth is a multiple of 8 (a stride head), so that
// a longest-prefix match costs one array index per address byte.
//
// Key: a record whose first 32-bit word is the prefix length in bits and
// whose following words are the address, most significant word first, in
// host order.  Key bit i is bit 31 - (i % 32) of address word i / 32.
//
// Storage is compact: nodes and cache arrays live in one node arena and name
// each other by 32-bit arena indices; stored records live in a record arena
// and are named by 32-bit record handles (in 8-byte units).  Index and handle
// 0 mean none.  Each arena is one address range reserved up front and made
// usable chunk by chunk as it grows, so nothing a reader may be reading ever
// moves and an index turns into an address by adding it to the base.  The
// root is embedded in the tree header and has no index: no child or cache
// slot names it, so the header may move.
//
// One writer (the command thread) adds and removes prefixes; any number of
// readers look up and walk at the same time without locks.  Every index or
// handle a reader follows (children, values, best, cache slots, cache
// arrays) is published with a release store and read with an acquire load,
// after the storage it names is complete.  Nodes and cache arrays are never
// freed; a removed or replaced record is retired and its storage reused
// only after a grace period of 1 ms, once no cache can name it any more.
// Stored records are never written after publication.
#pragma once

#include <atomic>
#include <cstdint>

extern "C" {

// All five fields are 32-bit: zero, one and cache are node arena indices,
// value and best are record handles (0: none).
struct tree_node {
    uint32_t zero;   // child for next key bit 0, or 0
    uint32_t one;    // child for next key bit 1, or 0
    uint32_t value;  // the tree's own copy of the record ending here, or 0
    uint32_t best;   // deepest value from the stride head above down to here
    uint32_t cache;  // 256 node-index slots, only on stride heads; 0 elsewhere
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
// tree_add and tree_del without the retirement, for callers that keep other
// lookup structures naming the records: the record handle replaced or
// removed (0: none) stays valid until the caller hands it to
// tree_retireRecord, after it has unpublished it everywhere.  tree_put
// returns the stored copy's handle (0 when the length is ignored);
// *node (when given) is the node that holds the stored copy.
uint32_t tree_put(tree_head *tree, const void *record, uint32_t *replaced, const tree_node **node = nullptr);
uint32_t tree_take(tree_head *tree, const void *key);
void tree_retireRecord(tree_head *tree, uint32_t handle);
// Units of the record arena handed out so far (the bound of every handle).
uint64_t tree_recordUnits();
// Calls fn(record, arg) for every stored record, post-order, zero side first.
void tree_walk(tree_head *tree, void (*fn)(void *record, int arg), int arg);
// The walk from one node.
void tree_walkNode(tree_node *node, void (*fn)(void *record, int arg), int arg);
// Rebuilds the whole cache of node, which must be a stride head (its depth a
// multiple of 8), allocating the cache if it has none yet.
void tree_cache(tree_node *node);
// One step of the rebuild: visits node (arena index self, 0 for the head
// itself) with slots [first, end) and inherited record handle v (node's own
// value replaces it), sets node's best to v unless node is the head itself
// (range 256), writes self into its slots and visits the zero child with the
// lower and the one child with the upper half, so that deeper nodes
// overwrite shallower ones.  The head is never written into its own slots (a
// head without children gets empty slots): the root lives inside its tree
// header, which may move with the record that holds it.
void tree_cacheNode(uint32_t *slots, tree_node *node, uint32_t self, uint32_t v, int first, int end);
}

// Reader-side loads and the translation of indices and handles.
inline uint32_t tree_load(const uint32_t &p) {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t &>(p)).load(std::memory_order_acquire);
}
inline tree_node *tree_nodeAt(uint32_t index) {
    return tree_nodeBase + index;
}
// A cache array occupies consecutive node-sized units of the node arena.
inline uint32_t *tree_slotsAt(uint32_t index) {
    return reinterpret_cast<uint32_t *>(tree_nodeBase + index);
}
inline void *tree_recordAt(uint32_t handle) {
    return tree_recordBase + size_t(handle) * 8;
}

// Longest-prefix match, the lookup of the forwarding paths: the record of
// the longest stored prefix covering the key, or null.  The key's length word
// is the full address length (32 or 128); one cache step per 8 bits.
// Also exported out of line under the same name.
//
// Every load is safe without a lock: nodes and cache arrays are never freed
// or moved, and a cache array is rewritten in place one 32-bit slot at a
// time, so any slot read is a node, old or new.  The acquire loads pair with
// the writer's release stores, so a node, cache array or record reached
// through an index is complete.
// A record that this lookup returns may be removed meanwhile; its storage is
// reused only 1 ms after every cache naming it was rebuilt, which bounds how
// long a caller may use the result.
extern "C" inline void *tree_lpm(const tree_head *tree, const void *key) {
    const int32_t *k = static_cast<const int32_t *>(key);
    const tree_node &root = tree->root;
    uint32_t result = tree_load(root.value);
    uint32_t table = tree_load(root.cache);
    // Read after the root's cache index: if that names a cache, the base is set.
    const tree_node *nodes = tree_nodeBase;
    int32_t len = k[0];
    for (int32_t offset = 0; offset < len; offset += 8) {
        if (table == 0) break;
        uint32_t word = uint32_t(k[1 + (offset >> 5)]);
        unsigned b = (word >> (24 - (offset & 31))) & 0xff;
        uint32_t n = tree_load(reinterpret_cast<const uint32_t *>(nodes + table)[b]);
        if (n == 0) break;
        uint32_t best = tree_load(nodes[n].best);
        if (best != 0) result = best;
        table = tree_load(nodes[n].cache);
    }
    return result != 0 ? tree_recordAt(result) : nullptr;
}
