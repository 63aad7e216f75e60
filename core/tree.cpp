#include "core/tree.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "core/arena.h"
#include "core/counters.h"
#include "core/fatal.h"
#include "core/retire.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define TREE_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define TREE_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define TREE_POISON(p, n) ((void)(p), (void)(n))
#define TREE_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

tree_node *tree_nodeBase;
unsigned char *tree_recordBase;

namespace {

// ---- Storage (core/arena.h).  Only the command thread allocates. ----

// Nodes and cache arrays: never freed.  Growth steps of 20 MB of address
// space; memory is used only as pages are touched.
Arena nodes{nullptr, sizeof(tree_node), uint64_t(1) << 20};

// A cache array: 256 slots, then the head value the slots were last built
// with (writer-side bookkeeping, see finishStride), in whole node units.
constexpr uint32_t kFoldedSlot = 256;
constexpr uint32_t kCacheUnits = uint32_t((257 * sizeof(uint32_t) + sizeof(tree_node) - 1) / sizeof(tree_node));

uint32_t nodeUnits(uint32_t units) {
    uint32_t i = arenaAlloc(nodes, units);
    // Written once, before the first index is published.
    if (tree_nodeBase == nullptr) tree_nodeBase = reinterpret_cast<tree_node *>(nodes.base);
    return i;
}

uint32_t newNode() {
    return nodeUnits(1);
}

tree_node *N(uint32_t i) {
    return tree_nodeAt(i);
}

// ---- Record arena, in 8-byte units: records of every size share it.  A
// removed record is retired (core/retire.h) and its storage goes to the
// free list of its size when it may be freed. ----

Arena records{nullptr, 8, uint64_t(1) << 18};  // 2 MB growth steps

std::map<uint32_t, std::vector<uint32_t>> freeRecords;  // units -> handles

uint32_t recordUnits(size_t size) {
    return uint32_t(size == 0 ? 1 : (size + 7) / 8);
}

uint32_t recordAlloc(size_t size) {
    uint32_t units = recordUnits(size);
    auto it = freeRecords.find(units);
    if (it != freeRecords.end() && !it->second.empty()) {
        uint32_t h = it->second.back();
        it->second.pop_back();
        TREE_UNPOISON(tree_recordAt(h), size_t(units) * 8);
        return h;
    }
    uint32_t h = arenaAlloc(records, units);
    if (tree_recordBase == nullptr) tree_recordBase = records.base;
    return h;
}

// Retirement token: the record's units above its handle.
void recordReclaim(uint64_t token) {
    uint32_t handle = uint32_t(token), units = uint32_t(token >> 32);
    TREE_POISON(tree_recordAt(handle), size_t(units) * 8);
    try {
        freeRecords[units].push_back(handle);
    } catch (...) {
        qarelFatal("error allocating memory");
    }
}

void recordRetire(uint32_t handle, size_t size) {
    retireLaterCall(&recordReclaim, uint64_t(recordUnits(size)) << 32 | handle, kRecordGraceUs);
}

// ---- Publication: the writer's stores that readers may race with. ----

void publish(uint32_t &p, uint32_t v) {
    std::atomic_ref<uint32_t>(p).store(v, std::memory_order_release);
}
void setBest(tree_node *n, uint32_t v) {
    if (n->best != v) publish(n->best, v);
}
void setSlots(uint32_t *slots, int first, int end, uint32_t n) {
    for (int i = first; i < end; i++)
        if (slots[i] != n) publish(slots[i], n);
}

// ---- Keys. ----

unsigned keyBit(const int32_t *key, int i) {
    return (uint32_t(key[1 + (i >> 5)]) >> (31 - (i & 31))) & 1;
}

unsigned keyByte(const int32_t *key, int i) {
    return (uint32_t(key[1 + (i >> 5)]) >> (24 - (i & 31))) & 0xff;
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
// otherwise 0.  Lets updates skip strides they do not change.
uint32_t nextHead(tree_node *head, const int32_t *key, int32_t i) {
    if (head->cache == 0) return 0;
    uint32_t n = tree_slotsAt(head->cache)[keyByte(key, i)];
    return n != 0 && N(n)->cache != 0 ? n : 0;
}

// Where the key's path ends inside the stride of head (at depth i, a
// multiple of 8) when the prefix ends `remaining` (1..8) bits below head:
// the slot of the key's next byte names the deepest node of the stride on
// that path.  If it lies above the prefix's end it is a leaf, where new
// nodes start; its depth below head (*depth) is the size of the aligned run
// of slots naming it.  Returns 0 if the path reaches the prefix's end.
uint32_t pathEnd(tree_node *head, const int32_t *key, int32_t i, int32_t remaining, int *depth) {
    if (head->cache == 0) return 0;
    const uint32_t *slots = tree_slotsAt(head->cache);
    unsigned b = keyByte(key, i);
    uint32_t n = slots[b];
    if (n == 0) return 0;
    int r = 8;
    for (unsigned k = 0; k < 8 && slots[(b ^ (1u << k)) & ~((1u << k) - 1)] == n; k++) r--;
    if (r < 1 || r >= remaining) return 0;
    *depth = r;
    return n;
}

// ---- Cache maintenance. ----

// The part of a stride head's cache that one update may change: the
// subtree of `node` (arena index `self`; slot range [first, end) of the
// head's cache), visited with inherited record `v`, the deepest value from
// the head down to the node's parent.
struct StrideChange {
    tree_node *node = nullptr;
    uint32_t self = 0;
    uint32_t v = 0;
    int first = 0;
    int end = 256;
};

// Range of the node reached after `r` bits (0..8) below a stride head,
// with those bits in `idx`.
StrideChange changeAt(tree_node *node, uint32_t self, uint32_t v, unsigned idx, int r) {
    StrideChange c;
    c.node = node;
    c.self = self;
    c.v = v;
    c.first = int(idx << (8 - r));
    c.end = c.first + (256 >> r);
    return c;
}

// Rewrites the slots of [first, end) and the best values below node into a
// live cache, each slot once with its final node (the deepest node of the
// stride on its path).  Gives exactly the slots and best values of
// tree_cacheNode for this range.  The head itself (range 256) is never
// written into its own slots: a head without children gets empty slots.
void cacheLive(uint32_t *slots, tree_node *node, uint32_t self, uint32_t v, int first, int end) {
    if (node->value != 0) v = node->value;
    bool head = end - first >= 256;
    if (!head) setBest(node, v);
    uint32_t me = head ? 0 : self;
    if (end - first < 2) {
        setSlots(slots, first, end, me);
        return;
    }
    int mid = first + (end - first) / 2;
    if (node->zero != 0)
        cacheLive(slots, N(node->zero), node->zero, v, first, mid);
    else
        setSlots(slots, first, mid, me);
    if (node->one != 0)
        cacheLive(slots, N(node->one), node->one, v, mid, end);
    else
        setSlots(slots, mid, end, me);
}

// Brings head's cache up to date after an update below it.  The slots and
// best values of a stride depend on the stride's nodes and values and on
// the head's own value at the time of the last full rebuild (the folded
// slot): a value stored on a head that already has a cache is folded into
// the stride only by the head's next rebuild.  If that value differs now,
// or the head has no cache yet, the whole stride is rebuilt; otherwise only
// the changed subtree is.  Both give what a full rebuild gives.
void finishStride(tree_node *head, const StrideChange &c) {
    if (head->cache == 0 || tree_slotsAt(head->cache)[kFoldedSlot] != head->value) {
        tree_cache(head);
        return;
    }
    if (c.node != nullptr) cacheLive(tree_slotsAt(head->cache), c.node, c.self, c.v, c.first, c.end);
}

}  // namespace

// The inline lookup is also exported out of line.
[[gnu::used]] static void *(*const lpmOutOfLine)(const tree_head *, const void *) = &tree_lpm;

extern "C" {

void tree_init(tree_head *tree, int recordSize) {
    tree->recordSize = recordSize;
    tree->counterOffset = 0;
    tree->counterPairs = 0;
    tree->root = tree_node{};
}

void tree_counters(tree_head *tree, int offset, int pairs) {
    if (!counterLayoutValid(offset, pairs, tree->recordSize)) qarelFatal("bad counter layout");
    tree->counterOffset = offset;
    tree->counterPairs = pairs;
}

void tree_deinit(tree_head *tree) {
    tree->recordSize = 0;
}

void tree_cacheNode(uint32_t *slots, tree_node *node, uint32_t self, uint32_t v, int first, int end) {
    if (node->value != 0) v = node->value;
    bool head = end - first >= 256;
    if (!head) setBest(node, v);
    setSlots(slots, first, end, head ? 0 : self);
    if (end - first < 2) return;
    int mid = first + (end - first) / 2;
    if (node->zero != 0) tree_cacheNode(slots, N(node->zero), node->zero, v, first, mid);
    if (node->one != 0) tree_cacheNode(slots, N(node->one), node->one, v, mid, end);
}

void tree_cache(tree_node *node) {
    uint32_t fresh[256] = {};
    tree_cacheNode(fresh, node, 0, 0, 0, 256);
    uint32_t c = node->cache != 0 ? node->cache : nodeUnits(kCacheUnits);
    uint32_t *slots = tree_slotsAt(c);
    for (int i = 0; i < 256; i++)
        if (slots[i] != fresh[i]) publish(slots[i], fresh[i]);
    slots[kFoldedSlot] = node->value;
    if (node->cache == 0) publish(node->cache, c);
}

namespace {

CounterId idIn(const tree_head *tree, const void *record) {
    CounterId id;
    memcpy(&id, static_cast<const unsigned char *>(record) + tree->counterOffset, sizeof(id));
    return id;
}

// Copies record into a fresh slot with the counter id it gets: the id of
// the record it replaces (old, 0 for none) when it carries that one, else a
// fresh block, and the replaced record's block is released.
void storeCounted(const tree_head *tree, void *slot, const void *record, uint32_t old) {
    size_t size = size_t(tree->recordSize);
    memcpy(slot, record, size);
    if (tree->counterPairs <= 0) return;
    CounterId id = idIn(tree, record);
    CounterId was = old != 0 ? idIn(tree, tree_recordAt(old)) : kNoCounter;
    if (old == 0 || id != was) {
        id = counterAlloc(uint32_t(tree->counterPairs));
        counterRelease(was, uint32_t(tree->counterPairs));
    }
    memcpy(static_cast<unsigned char *>(slot) + tree->counterOffset, &id, sizeof(id));
}

}  // namespace

uint32_t tree_put(tree_head *tree, const void *record, uint32_t *replaced, const tree_node **node) {
    const int32_t *key = static_cast<const int32_t *>(record);
    int32_t n = key[0];
    *replaced = 0;
    if (!lengthValid(tree, n)) return 0;
    tree_node *cur = &tree->root;
    uint32_t curIdx = 0;  // the root has no index
    tree_node *head = cur;
    StrideChange change;
    uint32_t above = 0;  // deepest value from head down to cur's parent
    unsigned idx = 0;    // key bits taken since head
    for (int32_t i = 0; i < n; i++) {
        int r = i & 7;
        if (r == 0) {
            if (i > 0) finishStride(head, change);
            head = cur;
            change = StrideChange();
            above = 0;
            idx = 0;
            // A whole stride on the path exists and the prefix ends below it:
            // nothing in it changes.
            uint32_t skip = n > i + 8 ? nextHead(cur, key, i) : 0;
            if (skip != 0) {
                curIdx = skip;
                cur = N(skip);
                i += 7;
                continue;
            }
            // The last stride: jump to the leaf where the path ends.  Its
            // best is the deepest value above it (its own value, if any,
            // takes over in the rebuild anyway).
            int depth;
            uint32_t leaf = n <= i + 8 ? pathEnd(cur, key, i, n - i, &depth) : 0;
            if (leaf != 0) {
                idx = keyByte(key, i) >> (8 - depth);
                curIdx = leaf;
                cur = N(leaf);
                change = changeAt(cur, curIdx, cur->best, idx, depth);
                i += depth - 1;
                continue;
            }
        }
        if (cur->zero == 0 || cur->one == 0) {
            if (change.node == nullptr) change = changeAt(cur, curIdx, above, idx, r);
            if (cur->zero == 0) publish(cur->zero, newNode());
            if (cur->one == 0) publish(cur->one, newNode());
        }
        unsigned bit = keyBit(key, i);
        if (cur->value != 0) above = cur->value;
        curIdx = bit ? cur->one : cur->zero;
        cur = N(curIdx);
        idx = (idx << 1) | bit;
    }
    // A new copy, complete before it is published; a record it replaces
    // stays untouched for readers that still hold it.
    size_t size = size_t(tree->recordSize);
    uint32_t copy = recordAlloc(size);
    storeCounted(tree, tree_recordAt(copy), record, cur->value);
    *replaced = cur->value;
    publish(cur->value, copy);
    if (node != nullptr) *node = cur;
    // A value on the root is the head's own value: finishStride sees it.
    if (n > 0 && change.node == nullptr) change = changeAt(cur, curIdx, above, idx, n - ((n - 1) & ~7));
    finishStride(head, change);
    // A head's own value folded into its stride names the replaced record:
    // fold the new one.
    if (*replaced != 0 && n > 0 && (n & 7) == 0 && cur->cache != 0 &&
        tree_slotsAt(cur->cache)[kFoldedSlot] == *replaced)
        tree_cache(cur);
    return copy;
}

void tree_add(tree_head *tree, const void *record) {
    uint32_t old = 0;
    tree_put(tree, record, &old);
    tree_retireRecord(tree, old);
}

uint64_t tree_recordUnits() { return records.next; }

void tree_retireRecord(tree_head *tree, uint32_t handle) {
    if (handle != 0) recordRetire(handle, size_t(tree->recordSize));
}

void tree_del(tree_head *tree, const void *key) {
    tree_retireRecord(tree, tree_take(tree, key));
}

uint32_t tree_take(tree_head *tree, const void *key) {
    const int32_t *k = static_cast<const int32_t *>(key);
    int32_t n = k[0];
    if (!lengthValid(tree, n)) return 0;
    tree_node *cur = &tree->root;
    uint32_t curIdx = 0;
    tree_node *head = cur;
    uint32_t above = 0;
    unsigned idx = 0;
    for (int32_t i = 0; i < n; i++) {
        if ((i & 7) == 0) {
            head = cur;
            above = 0;
            idx = 0;
            uint32_t skip = n > i + 8 ? nextHead(cur, k, i) : 0;
            if (skip != 0) {
                curIdx = skip;
                cur = N(skip);
                i += 7;
                continue;
            }
        }
        unsigned bit = keyBit(k, i);
        if (cur->value != 0) above = cur->value;
        uint32_t next = bit ? cur->one : cur->zero;
        if (next == 0) return 0;
        curIdx = next;
        cur = N(next);
        idx = (idx << 1) | bit;
    }
    uint32_t old = cur->value;
    if (old == 0) return 0;
    publish(cur->value, 0);
    if (n == 0) {
        tree_cache(cur);
    } else {
        finishStride(head, changeAt(cur, curIdx, above, idx, n - ((n - 1) & ~7)));
        // A head's own value is folded into its stride: unfold it there.
        if ((n & 7) == 0 && cur->cache != 0 && tree_slotsAt(cur->cache)[kFoldedSlot] != 0) tree_cache(cur);
    }
    // The removed record's counters go with it.
    if (tree->counterPairs > 0) counterRelease(idIn(tree, tree_recordAt(old)), uint32_t(tree->counterPairs));
    return old;
}

void tree_walkNode(tree_node *node, void (*fn)(void *record, int arg), int arg) {
    if (node == nullptr) return;
    uint32_t zero = tree_load(node->zero), one = tree_load(node->one);
    if (zero != 0) tree_walkNode(tree_nodeAt(zero), fn, arg);
    if (one != 0) tree_walkNode(tree_nodeAt(one), fn, arg);
    uint32_t v = tree_load(node->value);
    if (v != 0) fn(tree_recordAt(v), arg);
}

void tree_walk(tree_head *tree, void (*fn)(void *record, int arg), int arg) {
    tree_walkNode(&tree->root, fn, arg);
}

}  // extern "C"
