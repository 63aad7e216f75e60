// Prefix trees: binary tries of IPv4 and IPv6 prefixes with a 256-slot lookup
// cache on every node whose depth is a multiple of 8 (a stride head), so that
// a longest-prefix match costs one array index per address byte.
//
// Key: a record whose first 32-bit word is the prefix length in bits and
// whose following words are the address, most significant word first, in
// host order.  Key bit i is bit 31 - (i % 32) of address word i / 32.
//
// One writer (the command thread) adds and removes prefixes; any number of
// readers look up and walk at the same time without locks.  Every pointer a
// reader follows (children, values, best, cache slots, cache arrays) is
// published with a release store and read with an acquire load.  Nodes and
// cache arrays are never freed; a removed record is retired and freed after
// a grace period of 1 ms, once no cache can name it any more.
#pragma once

#include <atomic>
#include <cstdint>

extern "C" {

struct tree_node {
    tree_node *zero;    // child for next key bit 0, or null
    tree_node *one;     // child for next key bit 1, or null
    void *value;        // the tree's own copy of the record ending here, or null
    void *best;         // deepest value from the stride head above down to here
    tree_node **cache;  // 256 slots, only on stride heads; null elsewhere
};

struct tree_head {
    int32_t recordSize;  // bytes of one stored record
    tree_node root;      // depth 0, embedded
};

// Sets recordSize and clears the root.
void tree_init(tree_head *tree, int recordSize);
// Clears recordSize only; nodes and records stay allocated.
void tree_deinit(tree_head *tree);
// Stores a copy of record for its prefix.  An existing record of the same
// prefix is overwritten in place (same address).  A prefix length below 0 or
// longer than the address bits the record holds is ignored.
void tree_add(tree_head *tree, const void *record);
// Removes the record stored for exactly this prefix; nothing happens if
// there is none.  The record is freed after the grace period.
void tree_del(tree_head *tree, const void *key);
// Calls fn(record, arg) for every stored record, post-order, zero side first.
void tree_walk(tree_head *tree, void (*fn)(void *record, int arg), int arg);
// The walk from one node.
void tree_walkNode(tree_node *node, void (*fn)(void *record, int arg), int arg);
// Rebuilds the whole cache of node, which must be a stride head (its depth a
// multiple of 8), allocating the cache if it has none yet.
void tree_cache(tree_node *node);
// One step of the rebuild: visits node with slots [first, end) and inherited
// record v (node's own value replaces it), sets node's best to v unless node
// is the head itself (range 256), writes node into its slots and visits the
// zero child with the lower and the one child with the upper half, so that
// deeper nodes overwrite shallower ones.  The head is never written into its
// own slots (a head without children gets null slots): the root lives inside
// its tree header, which may move with the record that holds it.
void tree_cacheNode(tree_node **slots, tree_node *node, void *v, int first, int end);
}

// Reader-side loads.
inline tree_node *tree_loadNode(tree_node *const &p) {
    return std::atomic_ref<tree_node *>(const_cast<tree_node *&>(p)).load(std::memory_order_acquire);
}
inline void *tree_loadPtr(void *const &p) {
    return std::atomic_ref<void *>(const_cast<void *&>(p)).load(std::memory_order_acquire);
}
inline tree_node **tree_loadCache(tree_node **const &p) {
    return std::atomic_ref<tree_node **>(const_cast<tree_node **&>(p)).load(std::memory_order_acquire);
}

// Longest-prefix match, the lookup of the forwarding paths: the record of
// the longest stored prefix covering the key, or null.  The key's length word
// is the full address length (32 or 128); one cache step per 8 bits.
// Also exported out of line under the same name.
//
// Every load is safe without a lock: nodes and cache arrays are never freed,
// and a cache array is rewritten in place one pointer-sized slot at a time,
// so any slot read is a node, old or new.  The acquire loads pair with the
// writer's release stores, so a node, cache array or record reached through
// a pointer is complete (on x86 and arm64 they compile to plain loads and
// ldar).  A record that this lookup returns may be removed meanwhile; it is
// freed only 1 ms after every cache naming it was rebuilt, which bounds how
// long a caller may use the result.
extern "C" inline void *tree_lpm(const tree_head *tree, const void *key) {
    const int32_t *k = static_cast<const int32_t *>(key);
    const tree_node &root = tree->root;
    void *result = tree_loadPtr(root.value);
    tree_node **table = tree_loadCache(root.cache);
    int32_t len = k[0];
    for (int32_t offset = 0; offset < len; offset += 8) {
        if (table == nullptr) break;
        uint32_t word = uint32_t(k[1 + (offset >> 5)]);
        unsigned b = (word >> (24 - (offset & 31))) & 0xff;
        tree_node *n = tree_loadNode(table[b]);
        if (n == nullptr) break;
        void *best = tree_loadPtr(n->best);
        if (best != nullptr) result = best;
        table = tree_loadCache(n->cache);
    }
    return result;
}
