#include "core/tree.h"

#include <cstdlib>
#include <cstring>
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

// Nodes: 16 bytes, 2 MB growth steps; a node that leaves the tree is
// reused after the grace period.
BlockPool &nodes = *new BlockPool(sizeof(tree_node), uint64_t(1) << 17);
size_t nodesInUse;

uint32_t newNode(int32_t len) {
    uint32_t i = blockAlloc(nodes, 1);
    if (i >= kTreeLeaf) qarelFatal("error allocating memory");
    // Written once, before the first index is published.
    if (tree_nodeBase == nullptr) tree_nodeBase = reinterpret_cast<tree_node *>(nodes.arena.base);
    nodesInUse++;
    // Reused nodes come back as they were left.
    TREE_UNPOISON(tree_nodeBase + i, sizeof(tree_node));
    tree_nodeBase[i] = tree_node{0, 0, 0, len};
    return i;
}

// A node's storage goes back to the pool once no reader can hold it; until
// it is handed out again, the sanitizer build reports any touch.
void nodeReclaim(uint64_t i) {
    TREE_POISON(tree_nodeBase + i, sizeof(tree_node));
    blockFree(nodes, uint32_t(i), 1);
}

void retireNode(uint32_t i) {
    retireLaterCall(&nodeReclaim, i, kRecordGraceUs);
    nodesInUse--;
}

tree_node *N(uint32_t i) {
    return tree_nodeAt(i);
}

// ---- Record arena, in 8-byte units: records of every size share it, with
// a free list per size.  A removed record is retired (core/retire.h) and
// its storage goes to the free list of its size when it may be freed. ----

BlockPool &records = *new BlockPool(8, uint64_t(1) << 18);  // 2 MB growth steps

uint32_t recordUnits(size_t size) {
    return uint32_t(size == 0 ? 1 : (size + 7) / 8);
}

uint32_t recordAlloc(size_t size) {
    uint32_t units = recordUnits(size);
    uint32_t h = blockAlloc(records, units);
    if (uint64_t(h) + units > kTreeLeaf) qarelFatal("error allocating memory");
    if (tree_recordBase == nullptr) tree_recordBase = records.arena.base;
    // Reused records come back as they were left.
    TREE_UNPOISON(tree_recordAt(h), size_t(units) * 8);
    return h;
}

// Retirement token: the record's units above its handle.
void recordReclaim(uint64_t token) {
    uint32_t handle = uint32_t(token), units = uint32_t(token >> 32);
    TREE_POISON(tree_recordAt(handle), size_t(units) * 8);
    blockFree(records, handle, units);
}

void recordRetire(uint32_t handle, size_t size) {
    retireLaterCall(&recordReclaim, uint64_t(recordUnits(size)) << 32 | handle, kRecordGraceUs);
}

// ---- Publication: the writer's stores that readers may race with. ----

void publish(uint32_t &p, uint32_t v) {
    std::atomic_ref<uint32_t>(p).store(v, std::memory_order_release);
}

// ---- Keys. ----

const uint32_t *addressOf(const void *record) {
    return static_cast<const uint32_t *>(record) + 1;
}

uint32_t &side(tree_node *n, unsigned bit) {
    return bit ? n->one : n->zero;
}

// Prefix lengths the tree takes: from 0 up to the address bits a record of
// this tree holds after its length word, so that walking a key never reads
// past the record.
bool lengthValid(const tree_head *tree, int32_t n) {
    int32_t bits = (tree->recordSize / 4 - 1) * 32;
    return n >= 0 && n <= bits;
}

CounterId idIn(const tree_head *tree, const void *record) {
    CounterId id;
    memcpy(&id, static_cast<const unsigned char *>(record) + tree->counterOffset, sizeof(id));
    return id;
}

// Carries made by storeCounted whose old record is not retired yet: the
// carry is handed on (counterCarryLater) when it is, after every structure
// stopped naming it, so that the readers it waits for are all that can
// still count into the old block.  Command thread; rarely more than one.
struct Carry {
    uint32_t old;
    CounterId from, to;
    uint32_t pairs;
    CounterPair carried[kCounterSink];
};
std::vector<Carry> &carries = *new std::vector<Carry>;

// Counter blocks of replaced or removed records, released when the record
// is retired: the block's recycle then waits for readers that entered while
// a structure still named the record.  Command thread.
struct Release {
    uint32_t old;
    CounterId id;
    uint32_t pairs;
};
std::vector<Release> &releases = *new std::vector<Release>;

void releaseOnRetire(uint32_t old, CounterId id, uint32_t pairs) {
    try {
        releases.push_back(Release{old, id, pairs});
    } catch (...) {
        qarelFatal("error allocating memory");
    }
}

// Copies record into fresh storage with the counter id it gets: the id of
// the record it replaces (old, 0 for none) when it carries that one, else a
// fresh block, and the replaced record's block is released once the
// replaced record is retired (tree_retireRecord).  A block placed
// by the old record's handle cannot move with it (the handle's next record
// takes it): the copy gets a block of its own that starts from the old
// one's counts.  Returns the copy's handle; nothing names it yet.
uint32_t storeCounted(const tree_head *tree, const void *record, uint32_t old) {
    size_t size = size_t(tree->recordSize);
    uint32_t copy = recordAlloc(size);
    void *slot = tree_recordAt(copy);
    memcpy(slot, record, size);
    if (tree->counterPairs <= 0) return copy;
    auto pairs = uint32_t(tree->counterPairs);
    CounterId id = idIn(tree, record);
    CounterId was = old != 0 ? idIn(tree, tree_recordAt(old)) : kNoCounter;
    bool carried = old != 0 && id == was;
    if (!carried || was >= kCounterPlaced) {
        CounterId placed = recordUnits(size) >= kTreePlacedUnits && tree->counterPairs <= kTreePlacedPairs
                               ? tree_placedCounters(copy)
                               : kNoCounter;
        id = placed != kNoCounter ? counterClaim(placed, pairs) : counterAlloc(pairs);
        if (carried && id != kNoCounter) {
            // Nothing names the copy yet, so this thread's row is the only
            // writer of its block.
            CounterPair sums[kCounterSink] = {};
            counterReadRange(was, pairs, sums);
            CounterPair *row = counterRow();
            for (uint32_t k = 0; k < pairs; k++) counterAddIn(row, id + k, sums[k].packets, sums[k].bytes);
            // Readers that still hold the old record count on into its
            // block: what it gains from now on follows once the old record
            // is retired (tree_retireRecord).
            Carry pending{old, was, id, pairs, {}};
            memcpy(pending.carried, sums, sizeof(sums));
            try {
                carries.push_back(pending);
            } catch (...) {
                qarelFatal("error allocating memory");
            }
        }
        if (old != 0) releaseOnRetire(old, was, pairs);
    }
    memcpy(static_cast<unsigned char *>(slot) + tree->counterOffset, &id, sizeof(id));
    return copy;
}

}  // namespace

// The inline lookup is also exported out of line.
[[gnu::used]] static void *(*const lpmOutOfLine)(const tree_head *, const void *) = &tree_lpm;

extern "C" {
#pragma GCC visibility push(default)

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

uint32_t tree_put(tree_head *tree, const void *record, uint32_t *replaced, tree_pos *at) {
    const int32_t *key = static_cast<const int32_t *>(record);
    const uint32_t *addr = addressOf(record);
    int32_t n = key[0];
    *replaced = 0;
    if (!lengthValid(tree, n)) return 0;
    // Down the key's bits to where the prefix would hang, reading no record:
    // the bits above every node on the way are those of a record below
    // where the walk stops, so one comparison with that record gives how
    // far the key follows the tree (common).
    uint32_t last;
    // The nodes passed, shallowest first (depths grow by at least one per
    // node: an IPv6 path fits; a longer one is walked again from the root).
    constexpr int kPath = 129;
    tree_node *path[kPath];
    int passed = 0;
    uint32_t stop = tree_descend(tree, addr, n, &last, [&](const tree_node *p) {
        if (passed < kPath) path[passed] = const_cast<tree_node *>(p);
        passed++;
    });
    int32_t common = n;
    if (stop != 0) {
        int32_t slen = tree_lenBelow(stop);
        common = tree_commonBits(addr, tree_keyBelow(stop), slen < n ? slen : n);
    } else if (last != 0) {
        int32_t llen = N(last)->len;
        common = tree_commonBits(addr, tree_keyBelow(last), llen);
        if (common == llen) common = n;
    }
    // On through the nodes the key follows whole: the nodes passed above,
    // up to the deepest whose length the key shares, then the place below.
    tree_node *cur = &tree->root;
    for (int i = passed <= kPath ? passed - 1 : -1; i >= 0; i--)
        if (path[i]->len <= common) {
            cur = path[i];
            break;
        }
    while (cur->len < n) {
        uint32_t &slot = side(cur, tree_bit(addr, cur->len));
        uint32_t c = slot;
        if (c == 0) {
            // A new leaf below cur: its record is complete before the slot
            // names it.
            uint32_t copy = storeCounted(tree, record, 0);
            publish(slot, kTreeLeaf | copy);
            if (at != nullptr) *at = tree_atSlot(kTreeLeaf | copy);
            return copy;
        }
        int32_t clen = tree_lenBelow(c);
        if (!(c & kTreeLeaf) && clen <= common && clen <= n) {
            cur = N(c);  // the prefix goes on below this node, or is its own
            continue;
        }
        // What slot names lies on the path of the record compared above.
        int32_t shared = common < clen ? common : clen;
        if (shared == n && clen == n) {
            // This prefix's leaf: a new copy; the record it replaces stays
            // untouched for readers that still hold it.
            uint32_t copy = storeCounted(tree, record, c & ~kTreeLeaf);
            *replaced = c & ~kTreeLeaf;
            publish(slot, kTreeLeaf | copy);
            if (at != nullptr) *at = tree_atSlot(kTreeLeaf | copy);
            return copy;
        }
        // A node in place of slot, complete before it is published: the
        // leaf above the new prefix becomes a node holding its record, the
        // new prefix takes a node above what the slot names, or a node
        // parts both paths.
        const uint32_t *ck = tree_keyBelow(c);
        uint32_t copy = storeCounted(tree, record, 0);
        uint32_t top;
        if (shared == clen) {
            top = newNode(clen);
            N(top)->value = c & ~kTreeLeaf;
            side(N(top), tree_bit(addr, clen)) = kTreeLeaf | copy;
        } else if (shared == n) {
            top = newNode(n);
            N(top)->value = copy;
            side(N(top), tree_bit(ck, n)) = c;
        } else {
            top = newNode(shared);
            side(N(top), tree_bit(ck, shared)) = c;
            side(N(top), tree_bit(addr, shared)) = kTreeLeaf | copy;
        }
        publish(slot, top);
        if (at != nullptr) *at = shared == n ? tree_atSlot(top) : tree_atSlot(kTreeLeaf | copy);
        return copy;
    }
    // cur is the node of this prefix.
    uint32_t copy = storeCounted(tree, record, cur->value);
    *replaced = cur->value;
    publish(cur->value, copy);
    if (at != nullptr) *at = cur == &tree->root ? tree_top(tree) : tree_atSlot(uint32_t(cur - tree_nodeBase));
    return copy;
}

void tree_add(tree_head *tree, const void *record) {
    uint32_t old = 0;
    tree_put(tree, record, &old);
    tree_retireRecord(tree, old);
}

uint64_t tree_recordUnits() { return records.arena.next; }

size_t tree_nodesInUse() { return nodesInUse; }

void tree_retireRecord(tree_head *tree, uint32_t handle) {
    if (handle == 0) return;
    for (size_t i = 0; i < carries.size(); i++) {
        if (carries[i].old != handle) continue;
        counterCarryLater(carries[i].from, carries[i].to, carries[i].pairs, carries[i].carried);
        carries.erase(carries.begin() + std::ptrdiff_t(i));
        break;
    }
    // After the carry: its final read of the old block is queued before the
    // block's recycle.
    for (size_t i = 0; i < releases.size(); i++) {
        if (releases[i].old != handle) continue;
        counterRelease(releases[i].id, releases[i].pairs);
        releases.erase(releases.begin() + std::ptrdiff_t(i));
        break;
    }
    recordRetire(handle, size_t(tree->recordSize));
}

void tree_del(tree_head *tree, const void *key) {
    tree_retireRecord(tree, tree_take(tree, key));
}

uint32_t tree_take(tree_head *tree, const void *key) {
    const int32_t *k = static_cast<const int32_t *>(key);
    const uint32_t *addr = addressOf(key);
    int32_t n = k[0];
    if (!lengthValid(tree, n)) return 0;
    // Down to the node of the prefix or the node above its leaf, with the
    // slot that names that node (null at the root).
    tree_node *cur = &tree->root;
    uint32_t *curSlot = nullptr;
    uint32_t old = 0;
    while (cur->len < n) {
        uint32_t &slot = side(cur, tree_bit(addr, cur->len));
        uint32_t c = slot;
        if (c == 0) return 0;
        if (c & kTreeLeaf) {
            const int32_t *r = tree_leafRecord(c);
            if (r[0] != n || !tree_samePrefix(addressOf(r), addr, n)) return 0;
            old = c & ~kTreeLeaf;
            publish(slot, 0);
            break;
        }
        if (N(c)->len > n) return 0;
        curSlot = &slot;
        cur = N(c);
    }
    if (old == 0) {
        old = cur->value;
        if (cur->len != n || old == 0 || !tree_samePrefix(addressOf(tree_recordAt(old)), addr, n)) return 0;
        publish(cur->value, 0);
    }
    // A node left with fewer than two things of its own (record, children)
    // goes: the one left takes its place, as a child or as a leaf.  The
    // root stays.
    if (curSlot != nullptr) {
        uint32_t z = cur->zero, o = cur->one, v = cur->value;
        if ((z != 0) + (o != 0) + (v != 0) < 2) {
            uint32_t self = *curSlot;
            publish(*curSlot, v != 0 ? kTreeLeaf | v : (z != 0 ? z : o));
            retireNode(self);
        }
    }
    // The removed record's counters go with it, once it is retired.
    if (tree->counterPairs > 0) releaseOnRetire(old, idIn(tree, tree_recordAt(old)), uint32_t(tree->counterPairs));
    return old;
}

void tree_warm(const tree_head *const *trees, const void *const *keys, int count) {
    if (count > kTreeWarmKeys) count = kTreeWarmKeys;
    const tree_node *at[kTreeWarmKeys];
    for (int i = 0; i < count; i++)
        at[i] = lengthValid(trees[i], static_cast<const int32_t *>(keys[i])[0]) ? &trees[i]->root : nullptr;
    // A round reads the node of every path that the round before fetched.
    for (bool more = true; more;) {
        more = false;
        for (int i = 0; i < count; i++) {
            const tree_node *n = at[i];
            if (n == nullptr) continue;
            const int32_t *k = static_cast<const int32_t *>(keys[i]);
            const uint32_t *addr = reinterpret_cast<const uint32_t *>(k + 1);
            at[i] = nullptr;
            if (n->len >= k[0]) {
                // The prefix's own node or one below where it would hang.
                if (n->value != 0) __builtin_prefetch(tree_recordAt(n->value));
                continue;
            }
            uint32_t c = side(const_cast<tree_node *>(n), tree_bit(addr, n->len));
            if (c == 0) {
                // A new leaf here: the put compares the key with a record
                // below n.
                if (n != &trees[i]->root) {
                    if (n->value != 0)
                        __builtin_prefetch(tree_recordAt(n->value));
                    else if (n->zero & kTreeLeaf)
                        __builtin_prefetch(tree_recordAt(n->zero & ~kTreeLeaf));
                    else if (n->zero != 0)
                        __builtin_prefetch(tree_nodeAt(n->zero));
                }
                continue;
            }
            if (c & kTreeLeaf) {
                __builtin_prefetch(tree_recordAt(c & ~kTreeLeaf));
                continue;
            }
            at[i] = tree_nodeAt(c);
            __builtin_prefetch(at[i]);
            more = true;
        }
    }
}

void tree_walkNode(tree_node *node, void (*fn)(void *record, int arg), int arg) {
    if (node == nullptr) return;
    for (uint32_t c : {tree_load(node->zero), tree_load(node->one)}) {
        if (c & kTreeLeaf)
            fn(tree_recordAt(c & ~kTreeLeaf), arg);
        else if (c != 0)
            tree_walkNode(tree_nodeAt(c), fn, arg);
    }
    uint32_t v = tree_load(node->value);
    if (v != 0) fn(tree_recordAt(v), arg);
}

void tree_walk(tree_head *tree, void (*fn)(void *record, int arg), int arg) {
    tree_walkNode(&tree->root, fn, arg);
}

#pragma GCC visibility pop
}  // extern "C"
