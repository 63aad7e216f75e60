#include "core/tree.h"

#include <cstdlib>
#include <cstring>

#include "core/fatal.h"
#include "core/retire.h"

namespace {

// ---- Storage.  Only the command thread allocates, and nothing allocated
// here is ever freed, so plain bump allocation from zeroed slabs serves. ----

constexpr size_t kNodesPerSlab = 8192;  // 320 KB per slab

// A stride head's cache, plus the head value the slots were last built with
// (writer-side bookkeeping, see finishStride).  The head's cache pointer
// points at slot[0].
struct CacheBlock {
    tree_node *slot[256];
    void *folded;
};
constexpr size_t kBlocksPerSlab = 64;  // about 128 KB per slab

tree_node *nodeSlab;
size_t nodesLeft;
CacheBlock *blockSlab;
size_t blocksLeft;

void *slabAlloc(size_t count, size_t size) {
    void *p = calloc(count, size);
    if (p == nullptr) qarelFatal("error allocating memory");
    return p;
}

tree_node *newNode() {
    if (nodesLeft == 0) {
        nodeSlab = static_cast<tree_node *>(slabAlloc(kNodesPerSlab, sizeof(tree_node)));
        nodesLeft = kNodesPerSlab;
    }
    nodesLeft--;
    return nodeSlab++;
}

CacheBlock *newBlock() {
    if (blocksLeft == 0) {
        blockSlab = static_cast<CacheBlock *>(slabAlloc(kBlocksPerSlab, sizeof(CacheBlock)));
        blocksLeft = kBlocksPerSlab;
    }
    blocksLeft--;
    return blockSlab++;
}

CacheBlock *blockOf(tree_node **cache) {
    return reinterpret_cast<CacheBlock *>(cache);
}

// ---- Publication: the writer's stores that readers may race with. ----

void publish(tree_node *&p, tree_node *v) {
    std::atomic_ref<tree_node *>(p).store(v, std::memory_order_release);
}
void publish(void *&p, void *v) {
    std::atomic_ref<void *>(p).store(v, std::memory_order_release);
}
void publish(tree_node **&p, tree_node **v) {
    std::atomic_ref<tree_node **>(p).store(v, std::memory_order_release);
}
void setBest(tree_node *n, void *v) {
    if (n->best != v) publish(n->best, v);
}
void setSlots(tree_node **slots, int first, int end, tree_node *n) {
    for (int i = first; i < end; i++)
        if (slots[i] != n) publish(slots[i], n);
}

// Copies a record over the stored one in place.  Readers add to counters in
// it with atomic operations, so the copy uses atomic stores too (relaxed: a
// reader may see a mix of old and new fields of this one record).
void overwriteRecord(void *dst, const void *src, size_t size) {
    auto *d = static_cast<unsigned char *>(dst);
    const auto *s = static_cast<const unsigned char *>(src);
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t w;
        memcpy(&w, s + i, 8);
        std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t *>(d + i)).store(w, std::memory_order_relaxed);
    }
    for (; i < size; i++)
        std::atomic_ref<unsigned char>(d[i]).store(s[i], std::memory_order_relaxed);
}

// ---- Keys. ----

unsigned keyBit(const int32_t *key, int i) {
    return (uint32_t(key[1 + (i >> 5)]) >> (31 - (i & 31))) & 1;
}

// Prefix lengths the tree takes: from 0 up to the address bits a record of
// this tree holds after its length word, so that walking a key never reads
// past the record.
bool lengthValid(const tree_head *tree, int32_t n) {
    int32_t bits = (tree->recordSize / 4 - 1) * 32;
    return n >= 0 && n <= bits;
}

// A stride head's cache followed over the 8 key bits from depth i (a
// multiple of 8): the next stride head on the key's path, if the path
// reaches it and goes on below it (only then does that node have a cache);
// otherwise null.  Lets updates skip strides they do not change.
tree_node *nextHead(tree_node *head, const int32_t *key, int32_t i) {
    if (head->cache == nullptr) return nullptr;
    unsigned b = (uint32_t(key[1 + (i >> 5)]) >> (24 - (i & 31))) & 0xff;
    tree_node *n = head->cache[b];
    return n != nullptr && n->cache != nullptr ? n : nullptr;
}

// Where the key's path ends inside the stride of head (at depth i, a
// multiple of 8) when the prefix ends `remaining` (1..8) bits below head:
// the slot of the key's next byte names the deepest node of the stride on
// that path.  If it lies above the prefix's end it is a leaf, where new
// nodes start; its depth below head (*depth) is the size of the aligned run
// of slots naming it.  Returns null if the path reaches the prefix's end.
tree_node *pathEnd(tree_node *head, const int32_t *key, int32_t i, int32_t remaining, int *depth) {
    if (head->cache == nullptr) return nullptr;
    unsigned b = (uint32_t(key[1 + (i >> 5)]) >> (24 - (i & 31))) & 0xff;
    tree_node *n = head->cache[b];
    if (n == nullptr) return nullptr;
    int r = 8;
    for (unsigned k = 0; k < 8 && head->cache[(b ^ (1u << k)) & ~((1u << k) - 1)] == n; k++) r--;
    if (r < 1 || r >= remaining) return nullptr;
    *depth = r;
    return n;
}

// ---- Cache maintenance. ----

// The part of a stride head's cache that one update may change: the
// subtree of `node` (slot range [first, end) of the head's cache), visited
// with inherited record `v`, the deepest value from the head down to the
// node's parent.
struct StrideChange {
    tree_node *node = nullptr;
    void *v = nullptr;
    int first = 0;
    int end = 256;
};

// Range of the node reached after `r` bits (0..8) below a stride head,
// with those bits in `idx`.
StrideChange changeAt(tree_node *node, void *v, unsigned idx, int r) {
    StrideChange c;
    c.node = node;
    c.v = v;
    c.first = int(idx << (8 - r));
    c.end = c.first + (256 >> r);
    return c;
}

// Rewrites the slots of [first, end) and the best values below node into a
// live cache, each slot once with its final node (the deepest node of the
// stride on its path).  Gives exactly the slots and best values of
// tree_cacheNode for this range.  The head itself (range 256) is never
// written into its own slots: a head without children gets null slots.
void cacheLive(tree_node **slots, tree_node *node, void *v, int first, int end) {
    if (node->value != nullptr) v = node->value;
    bool head = end - first >= 256;
    if (!head) setBest(node, v);
    tree_node *self = head ? nullptr : node;
    if (end - first < 2) {
        setSlots(slots, first, end, self);
        return;
    }
    int mid = first + (end - first) / 2;
    if (node->zero != nullptr)
        cacheLive(slots, node->zero, v, first, mid);
    else
        setSlots(slots, first, mid, self);
    if (node->one != nullptr)
        cacheLive(slots, node->one, v, mid, end);
    else
        setSlots(slots, mid, end, self);
}

// Brings head's cache up to date after an update below it.  The slots and
// best values of a stride depend on the stride's nodes and values and on
// the head's own value at the time of the last full rebuild (`folded`): a
// value stored on a head that already has a cache is folded into the
// stride only by the head's next rebuild.  If that value differs now, or
// the head has no cache yet, the whole stride is rebuilt; otherwise only
// the changed subtree is.  Both give what a full rebuild gives.
void finishStride(tree_node *head, const StrideChange &c) {
    if (head->cache == nullptr || blockOf(head->cache)->folded != head->value) {
        tree_cache(head);
        return;
    }
    if (c.node != nullptr) cacheLive(head->cache, c.node, c.v, c.first, c.end);
}

}  // namespace

// The inline lookup is also exported out of line.
[[gnu::used]] static void *(*const lpmOutOfLine)(const tree_head *, const void *) = &tree_lpm;

extern "C" {

void tree_init(tree_head *tree, int recordSize) {
    tree->recordSize = recordSize;
    tree->root.zero = nullptr;
    tree->root.one = nullptr;
    tree->root.value = nullptr;
    tree->root.best = nullptr;
    tree->root.cache = nullptr;
}

void tree_deinit(tree_head *tree) {
    tree->recordSize = 0;
}

void tree_cacheNode(tree_node **slots, tree_node *node, void *v, int first, int end) {
    if (node->value != nullptr) v = node->value;
    bool head = end - first >= 256;
    if (!head) setBest(node, v);
    setSlots(slots, first, end, head ? nullptr : node);
    if (end - first < 2) return;
    int mid = first + (end - first) / 2;
    if (node->zero != nullptr) tree_cacheNode(slots, node->zero, v, first, mid);
    if (node->one != nullptr) tree_cacheNode(slots, node->one, v, mid, end);
}

void tree_cache(tree_node *node) {
    tree_node *fresh[256] = {};
    tree_cacheNode(fresh, node, nullptr, 0, 256);
    CacheBlock *blk = node->cache != nullptr ? blockOf(node->cache) : newBlock();
    for (int i = 0; i < 256; i++)
        if (blk->slot[i] != fresh[i]) publish(blk->slot[i], fresh[i]);
    blk->folded = node->value;
    if (node->cache == nullptr) publish(node->cache, blk->slot);
}

void tree_add(tree_head *tree, const void *record) {
    const int32_t *key = static_cast<const int32_t *>(record);
    int32_t n = key[0];
    if (!lengthValid(tree, n)) return;
    tree_node *cur = &tree->root;
    tree_node *head = cur;
    StrideChange change;
    void *above = nullptr;  // deepest value from head down to cur's parent
    unsigned idx = 0;       // key bits taken since head
    for (int32_t i = 0; i < n; i++) {
        int r = i & 7;
        if (r == 0) {
            if (i > 0) finishStride(head, change);
            head = cur;
            change = StrideChange();
            above = nullptr;
            idx = 0;
            // A whole stride on the path exists and the prefix ends below it:
            // nothing in it changes.
            tree_node *skip = n > i + 8 ? nextHead(cur, key, i) : nullptr;
            if (skip != nullptr) {
                cur = skip;
                i += 7;
                continue;
            }
            // The last stride: jump to the leaf where the path ends.  Its
            // best is the deepest value above it (its own value, if any,
            // takes over in the rebuild anyway).
            int depth;
            tree_node *leaf = n <= i + 8 ? pathEnd(cur, key, i, n - i, &depth) : nullptr;
            if (leaf != nullptr) {
                idx = uint32_t(key[1 + (i >> 5)]) >> (24 - (i & 31)) & 0xff;
                idx >>= 8 - depth;
                change = changeAt(leaf, leaf->best, idx, depth);
                cur = leaf;
                i += depth - 1;
                continue;
            }
        }
        if (cur->zero == nullptr || cur->one == nullptr) {
            if (change.node == nullptr) change = changeAt(cur, above, idx, r);
            if (cur->zero == nullptr) publish(cur->zero, newNode());
            if (cur->one == nullptr) publish(cur->one, newNode());
        }
        unsigned bit = keyBit(key, i);
        if (cur->value != nullptr) above = cur->value;
        cur = bit ? cur->one : cur->zero;
        idx = (idx << 1) | bit;
    }
    size_t size = size_t(tree->recordSize);
    if (cur->value != nullptr) {
        overwriteRecord(cur->value, record, size);
    } else {
        void *copy = malloc(size);
        if (copy == nullptr) qarelFatal("error allocating memory");
        memcpy(copy, record, size);
        publish(cur->value, copy);
        // A value on the root is the head's own value: finishStride sees it.
        if (n > 0 && change.node == nullptr) change = changeAt(cur, above, idx, n - ((n - 1) & ~7));
    }
    finishStride(head, change);
}

void tree_del(tree_head *tree, const void *key) {
    const int32_t *k = static_cast<const int32_t *>(key);
    int32_t n = k[0];
    if (!lengthValid(tree, n)) return;
    tree_node *cur = &tree->root;
    tree_node *head = cur;
    void *above = nullptr;
    unsigned idx = 0;
    for (int32_t i = 0; i < n; i++) {
        if ((i & 7) == 0) {
            head = cur;
            above = nullptr;
            idx = 0;
            tree_node *skip = n > i + 8 ? nextHead(cur, k, i) : nullptr;
            if (skip != nullptr) {
                cur = skip;
                i += 7;
                continue;
            }
        }
        unsigned bit = keyBit(k, i);
        if (cur->value != nullptr) above = cur->value;
        tree_node *next = bit ? cur->one : cur->zero;
        if (next == nullptr) return;
        cur = next;
        idx = (idx << 1) | bit;
    }
    void *old = cur->value;
    if (old == nullptr) return;
    publish(cur->value, nullptr);
    if (n == 0) {
        tree_cache(cur);
    } else {
        finishStride(head, changeAt(cur, above, idx, n - ((n - 1) & ~7)));
        // A head's own value is folded into its stride: unfold it there.
        if ((n & 7) == 0 && cur->cache != nullptr && blockOf(cur->cache)->folded != nullptr)
            tree_cache(cur);
    }
    retireLater(old, kRecordGraceUs);
}

void tree_walkNode(tree_node *node, void (*fn)(void *record, int arg), int arg) {
    if (node == nullptr) return;
    tree_walkNode(tree_loadNode(node->zero), fn, arg);
    tree_walkNode(tree_loadNode(node->one), fn, arg);
    void *v = tree_loadPtr(node->value);
    if (v != nullptr) fn(v, arg);
}

void tree_walk(tree_head *tree, void (*fn)(void *record, int arg), int arg) {
    tree_walkNode(&tree->root, fn, arg);
}

}  // extern "C"
