#include "core/table.h"

#include <openssl/crypto.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/arena.h"
#include "core/counters.h"
#include "core/fatal.h"
#include "core/retire.h"

// GCC names the address sanitizer with a macro, clang (the fuzz builds)
// with a feature test.
#if defined(__SANITIZE_ADDRESS__)
#define TABLE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TABLE_ASAN 1
#endif
#endif

#if defined(TABLE_ASAN)
#include <sanitizer/asan_interface.h>
#define TABLE_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define TABLE_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define TABLE_POISON(p, n) ((void)(p), (void)(n))
#define TABLE_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

// An array's header: its snapshot count, then the records it has room for.
// The room may exceed the table's capacity: capacity follows the table's
// rule exactly, while the room beneath it grows geometrically, so that a
// table filled in key order is not copied every 256 records.
int32_t &arrayRoom(unsigned char *records) {
    return *reinterpret_cast<int32_t *>(records - kTableArrayHeader + sizeof(int32_t));
}

unsigned char *allocRecords(int room, int recordSize) {
    if (room < 1) room = 1;
    size_t bytes = size_t(room) * size_t(recordSize > 0 ? recordSize : 1);
    // Slots past the count are never read, so only the header is cleared.
    auto *base = static_cast<unsigned char *>(malloc(bytes + kTableArrayHeader));
    if (base == nullptr) qarelFatal("error allocating memory");
    memset(base, 0, kTableArrayHeader);
    unsigned char *records = base + kTableArrayHeader;
    arrayRoom(records) = room;
    return records;
}

// The header fields every kind of table starts with: no records counted,
// no counters, no change callback.
void headerInit(table_head *tab, int recordSize, int keyWords) {
    tab->recordSize = recordSize;
    tab->keyWords = keyWords;
    tab->count = 0;
    tab->counterOffset = 0;
    tab->counterPairs = 0;
    tab->changed = nullptr;
    tab->leaving = nullptr;
    tab->stored = nullptr;
}

// Room for a new array that must hold capacity records: at least half as
// much again as the records in use, so growth in key order stays amortised.
int roomFor(int capacity, int count) {
    int64_t room = int64_t(count) + count / 2 + 256;
    if (room < capacity) room = capacity;
    if (room > INT32_MAX / 2) room = capacity;
    return int(room);
}

std::atomic_ref<int32_t> arrayCount(unsigned char *records) {
    return std::atomic_ref<int32_t>(*reinterpret_cast<int32_t *>(records - kTableArrayHeader));
}

// The most records the array ever counted: readers of an older snapshot may
// still compare those slots, so an append below it needs a new array.
int32_t &arraySeen(unsigned char *records) {
    return *reinterpret_cast<int32_t *>(records - kTableArrayHeader + 2 * sizeof(int32_t));
}

// Storage a change replaced is retired after the table's change callback
// has run, so that nothing the callback unpublishes is freed before it.
struct Replaced {
    void *ptr;
    void (*fn)(uint64_t);
    uint64_t token;
};
thread_local int changing = 0;
thread_local std::vector<Replaced> replaced;

void retireNow(const Replaced &r) {
    if (r.fn != nullptr)
        retireLaterCall(r.fn, r.token, kArrayGraceUs);
    else
        retireLater(r.ptr, kArrayGraceUs);
}

void retireDeferred(const Replaced &r) {
    if (changing == 0) {
        retireNow(r);
        return;
    }
    try {
        replaced.push_back(r);
    } catch (...) {
        qarelFatal("error allocating memory");
    }
}
void retireTableCall(void (*fn)(uint64_t), uint64_t token) { retireDeferred({nullptr, fn, token}); }

// One public change of a table: the callback, then the retirements.
struct Change {
    table_head *tab;
    const void *key;
    Change(table_head *t, const void *k) : tab(t), key(k) { changing++; }
    ~Change() {
        if (tab->changed != nullptr) tab->changed(tab, key);
        if (--changing > 0) return;
        std::vector<Replaced> now;
        now.swap(replaced);
        for (const Replaced &r : now) retireNow(r);
    }
};

// Frees retired storage after wiping it: records may hold key material
// (neighbours and tunnel entries of the encrypted tunnels), and freed memory
// must not keep it.
void wipeAndFree(uint64_t token) {
    void *p = reinterpret_cast<void *>(token);
    size_t bytes = malloc_usable_size(p);
    OPENSSL_cleanse(p, bytes);
    free(p);
    retireNoteFreed(bytes);
}
void retireWiped(void *p) {
    if (p != nullptr) retireTableCall(wipeAndFree, reinterpret_cast<uint64_t>(p));
}

void retireRecords(unsigned char *records) {
    if (records != nullptr) retireWiped(records - kTableArrayHeader);
}

// ---- Storage of the indexed form: records, leaves and small roots come
// from a block pool of their own (core/arena.h) instead of the heap, so
// that the chunks a table's deletes empty go back to the system whole,
// however the heap's other allocations lie. ----

// 8-byte units: the alignment records, leaves and roots need, and no more
// rounding of a record than that.
constexpr size_t kStoreUnit = 8;
constexpr size_t kStoreExact = 4096;  // largest root taken from the pool
BlockPool &store = *new BlockPool(kStoreUnit, uint64_t(1) << 18);  // 2 MB growth steps

// Under the address sanitizer every block ends in a poisoned unit, so that a
// read past a record's stored bytes (table_storedBytes) is reported even
// where the next block is in use.
#if defined(TABLE_ASAN)
constexpr size_t kStoreRedzone = 1;
#else
constexpr size_t kStoreRedzone = 0;
#endif

uint32_t storeUnits(size_t bytes) {
    if (bytes == 0) bytes = 1;
    if (bytes / kStoreUnit >= (size_t(1) << 31)) qarelFatal("error allocating memory");
    return uint32_t((bytes + kStoreUnit - 1) / kStoreUnit + kStoreRedzone);
}

void *storeAlloc(size_t bytes) {
    uint32_t units = storeUnits(bytes);
    void *p = store.at(blockAlloc(store, units));
    TABLE_UNPOISON(p, size_t(units - kStoreRedzone) * kStoreUnit);
    TABLE_POISON(static_cast<unsigned char *>(p) + size_t(units - kStoreRedzone) * kStoreUnit, kStoreRedzone * kStoreUnit);
    return p;
}

// Token of a stored block: its index, its units above it, and whether it is
// wiped when freed.
uint64_t storeToken(const void *p, size_t bytes, bool wipe) {
    auto index = uint64_t((static_cast<const unsigned char *>(p) - store.arena.base) / kStoreUnit);
    return index | uint64_t(storeUnits(bytes)) << 32 | uint64_t(wipe) << 63;
}

void storeReclaim(uint64_t token) {
    auto index = uint32_t(token);
    auto units = uint32_t(token >> 32) & 0x7fffffffu;
    unsigned char *p = store.at(index);
    if (token >> 63) OPENSSL_cleanse(p, size_t(units) * kStoreUnit);
    TABLE_POISON(p, size_t(units) * kStoreUnit);
    blockFree(store, index, units);
}

// A block no reader was ever shown.
void storeFree(void *p, size_t bytes) { storeReclaim(storeToken(p, bytes, false)); }

// Retires a block of bytes bytes (wiped when freed if wipe).
void retireStored(void *p, size_t bytes, bool wipe) {
    if (p != nullptr) retireTableCall(storeReclaim, storeToken(p, bytes, wipe));
}

// A removed last record left behind in a live array.
struct tailSlot {
    table_head *tab;
    unsigned char *records;
    int index;
};

// Wipes the slot once no reader can hold it, when the array is still the
// table's and the slot still lies beyond its count (an append below the
// array's highest count takes a new array, so the slot was not reused).
void wipeTail(uint64_t token) {
    auto *t = reinterpret_cast<tailSlot *>(token);
    table_head *tab = t->tab;
    if (tab->records == t->records && t->index >= tab->count && t->index < arrayRoom(t->records))
        OPENSSL_cleanse(t->records + size_t(t->index) * size_t(tab->recordSize), size_t(tab->recordSize));
    free(t);
}

unsigned char *slotOf(unsigned char *records, const table_head *tab, int i) {
    return records + size_t(i) * size_t(tab->recordSize);
}

// Publishes a complete array holding count records; the old one is retired.
void publish(table_head *tab, unsigned char *fresh, int count, int capacity) {
    arrayCount(fresh).store(count, std::memory_order_relaxed);
    arraySeen(fresh) = count;
    unsigned char *old = tab->records;
    std::atomic_ref<unsigned char *>(tab->records).store(fresh, std::memory_order_release);
    tab->count = count;
    tab->capacity = capacity;
    retireRecords(old);
}

// Capacity for needed records by the resize rule, or the current one.
int capacityFor(const table_head *tab, int needed) {
    if (needed > tab->capacity || needed + 512 < tab->capacity) return needed + 256;
    return tab->capacity;
}

// A copy of the current array with room for count records, of which the
// first `upTo` are copied.
unsigned char *copyOf(table_head *tab, int upTo) {
    unsigned char *fresh = allocRecords(arrayRoom(tab->records), tab->recordSize);
    memcpy(fresh, tab->records, size_t(upTo) * size_t(tab->recordSize));
    return fresh;
}

void *indexedAdd(table_head *tab, const void *record);
void indexedDel(table_head *tab, const void *key);
int indexedFind(table_head *tab, const void *key);
void indexedWalk(table_head *tab, void (*fn)(void *record, int arg), int arg);
void indexedClear(table_head *tab);

// ---- Counted records: the id field of a record. ----

bool counted(const table_head *tab) { return tab->counterPairs > 0; }

CounterId idIn(const table_head *tab, const void *record) {
    CounterId id;
    memcpy(&id, static_cast<const unsigned char *>(record) + tab->counterOffset, sizeof(id));
    return id;
}

void releaseIdOf(const table_head *tab, const void *record) {
    if (record != nullptr) counterRelease(idIn(tab, record), uint32_t(tab->counterPairs));
}

// The record to store for record in a counted table, with the id it gets:
// the stored record's when it carries that one, else a fresh block (the
// stored record's block is released).  The copy lives in a command-thread
// buffer until the next call.
// Records may carry keys: the buffer is wiped after every add (table_add)
// and before a bigger one replaces it.
std::vector<unsigned char> &counterScratch() {
    thread_local std::vector<unsigned char> scratch;
    return scratch;
}

const void *withCounters(table_head *tab, const void *record) {
    std::vector<unsigned char> &scratch = counterScratch();
    if (scratch.size() < size_t(tab->recordSize)) {
        OPENSSL_cleanse(scratch.data(), scratch.size());
        std::vector<unsigned char>(size_t(tab->recordSize)).swap(scratch);
    }
    memcpy(scratch.data(), record, size_t(tab->recordSize));
    const void *stored = table_lookup(tab, record);
    CounterId id = idIn(tab, record);
    if (stored == nullptr || idIn(tab, stored) != id) {
        id = counterAlloc(uint32_t(tab->counterPairs));
        releaseIdOf(tab, stored);
    }
    memcpy(scratch.data() + tab->counterOffset, &id, sizeof(id));
    return scratch.data();
}

}  // namespace

void table_retireArray(unsigned char *records) { retireRecords(records); }

extern "C" {
#pragma GCC visibility push(default)

void table_init(table_head *tab, int recordSize, int keyWords) {
    // Readers may look a table up while it is set up (a list created by its
    // first line): the index word they load is stored as they load it.
    std::atomic_ref<table_index *>(tab->index).store(nullptr, std::memory_order_relaxed);
    headerInit(tab, recordSize, keyWords);
    tab->capacity = 1;
    unsigned char *fresh = allocRecords(1, recordSize);
    std::atomic_ref<unsigned char *>(tab->records).store(fresh, std::memory_order_release);
}

void table_deinit(table_head *tab) {
    Change change(tab, nullptr);
    if (tab->leaving != nullptr && tab->recordSize > 0)
        table_each<unsigned char>(tab, [tab](unsigned char &r) { tab->leaving(&r, nullptr); });
    if (counted(tab)) {
        table_each<unsigned char>(tab, [tab](unsigned char &r) { releaseIdOf(tab, &r); });
        tab->counterPairs = 0;
    }
    if (tab->index != nullptr) indexedClear(tab);
    unsigned char *old = tab->records;
    std::atomic_ref<unsigned char *>(tab->records).store(nullptr, std::memory_order_release);
    tab->count = 0;
    tab->recordSize = 0;
    tab->keyWords = 0;
    retireRecords(old);
}

int table_find(table_head *tab, const void *key) {
    if (tab->index != nullptr) return indexedFind(tab, key);
    return table_search(tab->records, tab->count, tab->recordSize, tab->keyWords, key);
}

void table_resize(table_head *tab, int needed) {
    Change change(tab, nullptr);
    if (tab->index != nullptr) return;
    int capacity = capacityFor(tab, needed);
    if (capacity == tab->capacity) return;
    int room = tab->records != nullptr ? arrayRoom(tab->records) : 0;
    // Growing within the room, or shrinking while the room is not far too
    // big, changes only the capacity.
    if (capacity <= room && (capacity > tab->capacity || room <= 2 * capacity + 1024)) {
        tab->capacity = capacity;
        return;
    }
    unsigned char *fresh = allocRecords(capacity > tab->capacity ? roomFor(capacity, needed) : capacity,
                                        tab->recordSize);
    if (tab->records != nullptr && tab->count > 0)
        memcpy(fresh, tab->records, size_t(tab->count) * size_t(tab->recordSize));
    publish(tab, fresh, tab->count, capacity);
}

void table_counters(table_head *tab, int offset, int pairs) {
    if (!counterLayoutValid(offset, pairs, tab->recordSize)) qarelFatal("bad counter layout");
    tab->counterOffset = offset;
    tab->counterPairs = pairs;
}

void table_onChange(table_head *tab, void (*changed)(table_head *tab, const void *key)) { tab->changed = changed; }

void table_onLeave(table_head *tab, void (*leaving)(const void *old, const void *replacement)) {
    tab->leaving = leaving;
}

void table_storedBytes(table_head *tab, size_t (*fn)(const void *record)) { tab->stored = fn; }

void table_retireWith(void (*fn)(uint64_t), uint64_t token) { retireTableCall(fn, token); }

namespace {
// The leaving callback for the stored record of key, if any.
void leaves(table_head *tab, const void *key, const void *replacement) {
    if (tab->leaving == nullptr) return;
    if (const void *old = table_lookup(tab, key)) tab->leaving(old, replacement);
}
}  // namespace

void table_restartCounters(table_head *tab, void *record) {
    if (!counted(tab)) return;
    auto *slot = static_cast<unsigned char *>(record);
    CounterId old = idIn(tab, slot);
    CounterId id = counterAlloc(uint32_t(tab->counterPairs));
    std::atomic_ref<CounterId>(*reinterpret_cast<CounterId *>(slot + tab->counterOffset))
        .store(id, std::memory_order_relaxed);
    counterRelease(old, uint32_t(tab->counterPairs));
}

void *table_add(table_head *tab, const void *record) {
    Change change(tab, record);
    struct wipeScratch {
        size_t n;
        ~wipeScratch() {
            if (n > 0) OPENSSL_cleanse(counterScratch().data(), n);
        }
    } wipe{counted(tab) ? size_t(tab->recordSize) : 0};
    if (tab->records != nullptr || tab->index != nullptr) leaves(tab, record, record);
    if (counted(tab)) record = withCounters(tab, record);
    if (tab->index != nullptr) return indexedAdd(tab, record);
    if (tab->records == nullptr) {
        int offset = tab->counterOffset, pairs = tab->counterPairs;
        auto changed = tab->changed;
        auto leaving = tab->leaving;
        auto stored = tab->stored;
        table_init(tab, tab->recordSize, tab->keyWords);
        tab->counterOffset = offset;
        tab->counterPairs = pairs;
        tab->changed = changed;
        tab->leaving = leaving;
        tab->stored = stored;
    }
    int i = table_find(tab, record);
    size_t size = size_t(tab->recordSize);
    if (i >= 0) {
        // Readers may be comparing or reading the record: a new array.
        int n = tab->count;
        unsigned char *fresh = copyOf(tab, n);
        memcpy(slotOf(fresh, tab, i), record, size);
        publish(tab, fresh, n, tab->capacity);
        return slotOf(fresh, tab, i);
    }
    int p = -i - 1;
    int n = tab->count;
    table_resize(tab, n + 1);
    int capacity = tab->capacity;
    if (p == n && n >= arraySeen(tab->records)) {
        // Append: the record is complete before readers count it.
        memcpy(slotOf(tab->records, tab, n), record, size);
        tab->count = n + 1;
        arraySeen(tab->records) = n + 1;
        arrayCount(tab->records).store(n + 1, std::memory_order_release);
        return slotOf(tab->records, tab, n);
    }
    unsigned char *fresh = copyOf(tab, p);
    memcpy(slotOf(fresh, tab, p), record, size);
    memcpy(slotOf(fresh, tab, p + 1), slotOf(tab->records, tab, p), size_t(n - p) * size);
    publish(tab, fresh, n + 1, capacity);
    return slotOf(fresh, tab, p);
}

void table_del(table_head *tab, const void *key) {
    Change change(tab, key);
    if (tab->records != nullptr || tab->index != nullptr) leaves(tab, key, nullptr);
    if (counted(tab)) releaseIdOf(tab, table_lookup(tab, key));
    if (tab->index != nullptr) {
        indexedDel(tab, key);
        return;
    }
    int i = table_find(tab, key);
    if (i < 0) return;
    int n = tab->count;
    size_t size = size_t(tab->recordSize);
    if (i == n - 1) {
        // Removing the last record only shortens the snapshot.
        tab->count = n - 1;
        arrayCount(tab->records).store(n - 1, std::memory_order_release);
    } else {
        unsigned char *fresh = copyOf(tab, i);
        memcpy(slotOf(fresh, tab, i), slotOf(tab->records, tab, i + 1), size_t(n - i - 1) * size);
        publish(tab, fresh, n - 1, tab->capacity);
    }
    table_resize(tab, n - 1);
}

void table_delWiped(table_head *tab, const void *key) {
    if (tab->index != nullptr) {
        Change change(tab, key);
        leaves(tab, key, nullptr);
        if (counted(tab)) releaseIdOf(tab, table_lookup(tab, key));
        indexedDel(tab, key);  // the record copy is wiped when it is freed
        return;
    }
    int i = table_find(tab, key);
    if (i < 0) return;
    unsigned char *records = tab->records;
    bool last = i == tab->count - 1;
    table_del(tab, key);
    // A middle record went with the old array; the last one stays behind in
    // this array until the grace period has passed.
    if (last && tab->records == records) {
        auto *t = static_cast<tailSlot *>(malloc(sizeof(tailSlot)));
        if (t == nullptr) qarelFatal("error allocating memory");
        *t = {tab, records, i};
        retireTableCall(wipeTail, reinterpret_cast<uint64_t>(t));
    }
}

void table_walk(table_head *tab, void (*fn)(void *record, int arg), int arg) {
    if (tab->index != nullptr) {
        indexedWalk(tab, fn, arg);
        return;
    }
    for (int i = 0;; i++) {
        unsigned char *recs = table_records(tab);
        if (i >= table_arrayCount(recs)) break;
        fn(recs + size_t(i) * size_t(tab->recordSize), arg);
    }
}

void hasht_init(table_head *tab, int recordSize, int keyWords) { table_init(tab, recordSize, keyWords); }
void hasht_deinit(table_head *tab) { table_deinit(tab); }
void *hasht_add(table_head *tab, const void *record) { return table_add(tab, record); }
void hasht_del(table_head *tab, const void *key) { table_del(tab, key); }
void hasht_walk(table_head *tab, void (*fn)(void *record, int arg), int arg) { table_walk(tab, fn, arg); }
void *hasht_find(table_head *tab, const void *key) { return table_lookup(tab, key); }

void *hasht_addinited(table_head *tab, const void *record, table_head *nested, int recordSize,
                      int keyWords) {
    void *found = table_lookup(tab, record);
    if (found != nullptr) return found;
    table_init(nested, recordSize, keyWords);
    return table_add(tab, record);
}
#pragma GCC visibility pop
}

// ---- The indexed form. ----

namespace {

int entryStride(int words) { return 8 * ((words * 4 + 7) / 8) + 8; }

unsigned char *leafAt(table_leaf *l, int i) { return const_cast<unsigned char *>(table_leafEntry(l, i)); }
unsigned char *rootAt(table_index *ix, int i) { return const_cast<unsigned char *>(table_indexEntry(ix, i)); }

void setPointer(unsigned char *entry, int words, const void *p) {
    std::atomic_ref<const void *>(*reinterpret_cast<const void **>(entry + 8 * ((words * 4 + 7) / 8)))
        .store(p, std::memory_order_release);
}
template <class T>
T *pointerOf(const unsigned char *entry, int words) {
    return *reinterpret_cast<T *const *>(entry + 8 * ((words * 4 + 7) / 8));
}

size_t leafBytes(int count, int stride) { return sizeof(table_leaf) + size_t(count) * size_t(stride); }

// Leaves and records leave a table through these.
void retireLeaf(table_leaf *l) {
    if (l != nullptr) retireStored(l, leafBytes(l->count, l->stride), false);
}
// The bytes of a record's stored copy.
size_t storedSize(const table_head *tab, const void *record) {
    size_t all = size_t(tab->recordSize > 0 ? tab->recordSize : 1);
    if (tab->stored == nullptr) return all;
    size_t bytes = tab->stored(record);
    return bytes > 0 && bytes < all ? bytes : all;
}
void retireRecord(table_head *tab, void *record) {
    retireStored(record, storedSize(tab, record), true);
}

table_leaf *newLeaf(int count, int stride) {
    auto *l = static_cast<table_leaf *>(storeAlloc(leafBytes(count, stride)));
    l->count = count;
    l->stride = stride;
    return l;
}

size_t rootBytes(int leaves, int stride) { return sizeof(table_index) + size_t(leaves > 0 ? leaves : 1) * size_t(stride); }

// Roots of large tables are mappings of their own, unmapped when freed:
// a root is copied on every split, so its sizes vary too much for pooled
// blocks to be reused.
void unmapRoot(uint64_t token) {
    auto *ix = reinterpret_cast<table_index *>(token);
    hugeUnmap(ix, rootBytes(ix->leaves, ix->stride));
}

void retireRoot(table_index *ix) {
    if (ix == nullptr) return;
    size_t bytes = rootBytes(ix->leaves, ix->stride);
    if (bytes > kStoreExact)
        retireTableCall(unmapRoot, reinterpret_cast<uint64_t>(ix));
    else
        retireStored(ix, bytes, false);
}

table_index *newRoot(int leaves, int stride, int64_t records) {
    size_t bytes = rootBytes(leaves, stride);
    void *p = bytes > kStoreExact ? hugeMap(bytes) : storeAlloc(bytes);
    if (p == nullptr) qarelFatal("error allocating memory");
    auto *ix = static_cast<table_index *>(p);
    ix->leaves = leaves;
    ix->stride = stride;
    ix->records = records;
    return ix;
}

// A root entry naming leaf l under the separator key.
void setRootEntry(table_index *ix, int i, const void *key, int words, const table_leaf *l) {
    memcpy(rootAt(ix, i), key, size_t(words) * 4);
    setPointer(rootAt(ix, i), words, l);
}

void publishRoot(table_head *tab, table_index *fresh) {
    table_index *old = tab->index;
    std::atomic_ref<table_index *>(tab->index).store(fresh, std::memory_order_release);
    tab->count = int32_t(fresh->records);
    retireRoot(old);
}

void setRecords(table_head *tab, int64_t records) {
    std::atomic_ref<int64_t>(tab->index->records).store(records, std::memory_order_relaxed);
    tab->count = int32_t(records);
}

// Copies entries [from, to) of leaf src to dst starting at entry at.
void copyEntries(table_leaf *dst, int at, const table_leaf *src, int from, int to) {
    if (to > from) memcpy(leafAt(dst, at), table_leafEntry(src, from), size_t(to - from) * size_t(src->stride));
}

// Replaces root entry i's leaf by `fresh` in place.
void swapLeaf(table_head *tab, int i, int words, table_leaf *fresh) {
    table_leaf *old = pointerOf<table_leaf>(table_indexEntry(tab->index, i), words);
    setPointer(rootAt(tab->index, i), words, fresh);
    retireLeaf(old);
}

// A new root: entries [0, at) and [at + drop, leaves) of the old one, with
// `add` entries from the caller in between (set by the caller).
table_index *spliceRoot(const table_index *ix, int at, int drop, int add, int64_t records) {
    table_index *fresh = newRoot(ix->leaves - drop + add, ix->stride, records);
    size_t stride = size_t(ix->stride);
    memcpy(rootAt(fresh, 0), table_indexEntry(ix, 0), size_t(at) * stride);
    memcpy(rootAt(fresh, at + add), table_indexEntry(ix, at + drop), size_t(ix->leaves - at - drop) * stride);
    return fresh;
}

void *indexedAdd(table_head *tab, const void *record) {
    int words = table_keyWords(tab);
    int stride = entryStride(words);
    const auto *key = static_cast<const int32_t *>(record);
    size_t bytes = storedSize(tab, record);
    void *copy = storeAlloc(bytes);
    memcpy(copy, record, tab->recordSize > 0 ? bytes : 0);
    table_index *ix = tab->index;
    if (ix->leaves == 0) {
        table_leaf *l = newLeaf(1, stride);
        memcpy(leafAt(l, 0), key, size_t(words) * 4);
        setPointer(leafAt(l, 0), words, copy);
        table_index *fresh = newRoot(1, ix->stride, 1);
        setRootEntry(fresh, 0, key, words, l);
        publishRoot(tab, fresh);
        return copy;
    }
    int li = table_leafFor(ix, key, words);
    table_leaf *l = pointerOf<table_leaf>(table_indexEntry(ix, li), words);
    int pos = table_leafSearch(l, key, words);
    if (pos >= 0) {
        // Readers may hold the old record: a new one in a new leaf.
        void *old = pointerOf<void>(table_leafEntry(l, pos), words);
        table_leaf *fresh = newLeaf(l->count, stride);
        copyEntries(fresh, 0, l, 0, l->count);
        setPointer(leafAt(fresh, pos), words, copy);
        swapLeaf(tab, li, words, fresh);
        retireRecord(tab, old);
        return copy;
    }
    int at = -pos - 1, n = l->count + 1;
    // The leaf with the new entry, built in place or as two halves.
    table_leaf *all = newLeaf(n, stride);
    copyEntries(all, 0, l, 0, at);
    memcpy(leafAt(all, at), key, size_t(words) * 4);
    setPointer(leafAt(all, at), words, copy);
    copyEntries(all, at + 1, l, at, l->count);
    if (n <= kTableLeafMax) {
        swapLeaf(tab, li, words, all);
        setRecords(tab, ix->records + 1);
        return copy;
    }
    int half = n / 2;
    table_leaf *left = newLeaf(half, stride), *right = newLeaf(n - half, stride);
    copyEntries(left, 0, all, 0, half);
    copyEntries(right, 0, all, half, n);
    storeFree(all, leafBytes(all->count, all->stride));
    table_index *fresh = spliceRoot(ix, li, 1, 2, ix->records + 1);
    setRootEntry(fresh, li, table_indexEntry(ix, li), words, left);
    setRootEntry(fresh, li + 1, table_leafEntry(right, 0), words, right);
    publishRoot(tab, fresh);
    retireLeaf(l);
    return copy;
}

void indexedDel(table_head *tab, const void *key) {
    int words = table_keyWords(tab);
    const auto *k = static_cast<const int32_t *>(key);
    table_index *ix = tab->index;
    if (ix->leaves == 0) return;
    int li = table_leafFor(ix, k, words);
    table_leaf *l = pointerOf<table_leaf>(table_indexEntry(ix, li), words);
    int pos = table_leafSearch(l, k, words);
    if (pos < 0) return;
    void *old = pointerOf<void>(table_leafEntry(l, pos), words);
    int n = l->count - 1;
    if (n == 0) {
        table_index *fresh = spliceRoot(ix, li, 1, 0, ix->records - 1);
        // The first leaf takes every key below the next separator.
        publishRoot(tab, fresh);
        retireLeaf(l);
        retireRecord(tab, old);
        return;
    }
    // A small leaf merges with a neighbour when both fit in half a leaf.
    int other = -1;
    if (n < kTableLeafMax / 4) {
        if (li + 1 < ix->leaves &&
            pointerOf<table_leaf>(table_indexEntry(ix, li + 1), words)->count + n <= kTableLeafMax / 2)
            other = li + 1;
        else if (li > 0 && pointerOf<table_leaf>(table_indexEntry(ix, li - 1), words)->count + n <= kTableLeafMax / 2)
            other = li - 1;
    }
    if (other < 0) {
        table_leaf *fresh = newLeaf(n, l->stride);
        copyEntries(fresh, 0, l, 0, pos);
        copyEntries(fresh, pos, l, pos + 1, l->count);
        swapLeaf(tab, li, words, fresh);
        setRecords(tab, ix->records - 1);
        retireRecord(tab, old);
        return;
    }
    int first = other < li ? other : li;
    table_leaf *a = pointerOf<table_leaf>(table_indexEntry(ix, first), words);
    table_leaf *b = pointerOf<table_leaf>(table_indexEntry(ix, first + 1), words);
    table_leaf *merged = newLeaf(a->count + b->count - 1, l->stride);
    int at = 0;
    for (table_leaf *part : {a, b}) {
        if (part == l) {
            copyEntries(merged, at, l, 0, pos);
            copyEntries(merged, at + pos, l, pos + 1, l->count);
            at += n;
        } else {
            copyEntries(merged, at, part, 0, part->count);
            at += part->count;
        }
    }
    table_index *fresh = spliceRoot(ix, first, 2, 1, ix->records - 1);
    setRootEntry(fresh, first, table_indexEntry(ix, first), words, merged);
    publishRoot(tab, fresh);
    retireLeaf(a);
    retireLeaf(b);
    retireRecord(tab, old);
}

int indexedFind(table_head *tab, const void *key) {
    int words = table_keyWords(tab);
    const table_index *ix = tab->index;
    if (ix->leaves == 0) return -1;
    int li = table_leafFor(ix, static_cast<const int32_t *>(key), words);
    int before = 0;
    for (int i = 0; i < li; i++) before += pointerOf<table_leaf>(table_indexEntry(ix, i), words)->count;
    int pos = table_leafSearch(pointerOf<table_leaf>(table_indexEntry(ix, li), words), static_cast<const int32_t *>(key), words);
    return pos >= 0 ? before + pos : -(before + (-pos - 1) + 1);
}

void indexedWalk(table_head *tab, void (*fn)(void *record, int arg), int arg) {
    table_each<unsigned char>(tab, [&](unsigned char &r) { fn(&r, arg); });
}

void indexedClear(table_head *tab) {
    table_index *ix = tab->index;
    int words = table_keyWords(tab);
    for (int i = 0; i < ix->leaves; i++) {
        table_leaf *l = pointerOf<table_leaf>(table_indexEntry(ix, i), words);
        for (int j = 0; j < l->count; j++) retireRecord(tab, pointerOf<void>(table_leafEntry(l, j), words));
        retireLeaf(l);
    }
    std::atomic_ref<table_index *>(tab->index).store(nullptr, std::memory_order_release);
    retireRoot(ix);
}

}  // namespace

void table_initIndexed(table_head *tab, int recordSize, int keyWords) {
    headerInit(tab, recordSize, keyWords);
    tab->records = nullptr;
    tab->capacity = 0;
    int words = keyWords < 2 ? 1 : keyWords;
    table_index *ix = newRoot(0, entryStride(words), 0);
    std::atomic_ref<table_index *>(tab->index).store(ix, std::memory_order_release);
}
