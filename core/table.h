// Keyed tables: fixed-size records whose key is the record's leading 32-bit
// words, compared signed word by word, kept in key order.
//
// One writer (the command thread) changes a table; any number of readers
// search it at the same time without locks.  A table has one of two forms.
//
// Flat (table_init): a sorted array of the records.  Every array carries
// its own record count in a small header in front of the records, so a
// reader that loads the array pointer (acquire) sees a consistent snapshot:
// all records of that moment in key order, each exactly once.  Appending at
// the end and removing the last record change the snapshot's count in place
// (the record is complete before it is counted; a slot once counted is
// never written again in that array, so an append after a removal builds a
// new array); every other insert or delete, and every overwrite of a record
// with the same key, builds a new array and publishes it with a release
// store.  Replaced arrays are retired and freed 10 ms later, once no reader
// that was inside is still there.  Inserts out of key order cost O(n).
//
// Indexed (table_initIndexed), for large tables filled in random order:
// each record is stored on its own and never written after publication
// (an overwrite stores a new copy; fields that packet threads change, such
// as sequence numbers, are theirs alone), and may hold only the leading
// fields a record of its kind uses (table_storedBytes); the records are named by leaves of
// up to 64 (key, record) pairs in key order under one sorted root array of
// (first key, leaf).  A leaf is never changed once published: an insert or
// delete copies one leaf and publishes it in its root entry with a release
// store, and only a leaf split, merge or removal builds a new root.  An
// insert costs a search of O(log n), one leaf copy (at most 64 entries) and,
// every few dozen inserts, a split that copies the root (n / 32 entries).  Records, leaves and roots that leave
// the table are retired like arrays.  Indexed tables have no array: callers
// use the lookup, the walks and the count only.
//
// Counted records (table_counters) hold a CounterId naming a block of
// counter pairs (core/counters.h), and the table owns those ids: a record
// stored with id 0 gets a fresh block (a record replaced that way restarts
// at 0), a record stored with the id it already has keeps it (a copy of the
// stored record changed and stored again), and a removed record's block is
// released.  Copies of a record in the old and the new array name the same
// block, so a count that lands in the old array while a new one is
// published is not lost.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/retire.h"

extern "C" {
#pragma GCC visibility push(default)

struct table_index;

struct table_head {
    int32_t recordSize;  // bytes per record
    int32_t keyWords;    // leading 32-bit key words; below 2 means 1
    unsigned char *records;  // flat form: the published array
    int32_t count;
    int32_t capacity;
    table_index *index;  // indexed form: the published root; null for flat tables
    int32_t counterOffset;  // byte offset of the records' CounterId
    int32_t counterPairs;   // pairs per record, 0 when not counted
    // Called on the command thread after every change, before the storage
    // it replaced is retired; key is the changed record's key, or null when
    // the whole table changed.  Null: none.
    void (*changed)(table_head *tab, const void *key);
    // Called on the command thread for every stored record that leaves the
    // table: overwritten (replacement is the record taking its place),
    // removed or dropped with the table (replacement null), while it is
    // still stored.  Null: none.
    void (*leaving)(const void *old, const void *replacement);
    // Indexed form: the leading bytes of a record that its stored copy
    // holds (key and counter id included, at most recordSize), for records
    // whose later fields only some kinds use; readers of a stored record
    // read no further.  Null: recordSize.
    size_t (*stored)(const void *record);
};

void table_init(table_head *tab, int recordSize, int keyWords);
// An empty table of the indexed form.
void table_initIndexed(table_head *tab, int recordSize, int keyWords);
void table_deinit(table_head *tab);
int table_find(table_head *tab, const void *key);
void *table_add(table_head *tab, const void *record);
void table_del(table_head *tab, const void *key);
// table_del for records that hold key material: nothing of the record stays
// in memory once the grace period has passed.  The table must live at least
// as long (a global table or a VRF's table).  Command thread only.
void table_delWiped(table_head *tab, const void *key);
void table_walk(table_head *tab, void (*fn)(void *record, int arg), int arg);
void table_resize(table_head *tab, int needed);
// Marks the records of an empty table as counted: a CounterId at byte
// offset naming pairs consecutive pairs (1 .. kCounterSink).
void table_counters(table_head *tab, int offset, int pairs);
// Command thread: sets the change callback of a table (see table_head).
void table_onChange(table_head *tab, void (*changed)(table_head *tab, const void *key));
// Command thread: sets the leaving callback of a table (see table_head).
void table_onLeave(table_head *tab, void (*leaving)(const void *old, const void *replacement));
// Command thread, on an empty indexed table: sets how many bytes of a
// record its stored copy holds (see table_head).  fn depends only on fields
// within those bytes, so that it gives the same for the copy.
void table_storedBytes(table_head *tab, size_t (*fn)(const void *record));
// Command thread: calls fn(token) once no reader can still hold what the
// current change of a table replaces (from a leaving callback: after the
// change is published); outside a change, as retireLaterCall would.
void table_retireWith(void (*fn)(uint64_t), uint64_t token);
// Command thread: gives a stored record of a counted table a fresh block
// (its counters restart at 0) and releases the old one.
void table_restartCounters(table_head *tab, void *record);

void hasht_init(table_head *tab, int recordSize, int keyWords);
void hasht_deinit(table_head *tab);
void *hasht_add(table_head *tab, const void *record);
void hasht_del(table_head *tab, const void *key);
void hasht_walk(table_head *tab, void (*fn)(void *record, int arg), int arg);
void *hasht_addinited(table_head *tab, const void *record, table_head *nested, int recordSize,
                      int keyWords);
void *hasht_find(table_head *tab, const void *key);
#pragma GCC visibility pop
}

// Bytes in front of an array's records: its snapshot count.
inline constexpr int kTableArrayHeader = 16;

// ---- The indexed form.  A root and its leaves are immutable once
// published, except for the leaf pointer of a root entry, which the writer
// replaces with a release store. ----

// Largest number of records one leaf names.
inline constexpr int kTableLeafMax = 64;

struct table_leaf {
    int32_t count;
    int32_t stride;  // bytes per entry: key words, then the record pointer
    // count entries follow
};

struct table_index {
    int32_t leaves;   // root entries
    int32_t stride;   // bytes per entry: first key words, then the leaf pointer
    int64_t records;  // records named by all leaves; rewritten in place (relaxed)
    // leaves entries follow
};

inline int table_keyWords(const table_head *tab) { return tab->keyWords < 2 ? 1 : tab->keyWords; }

// Signed comparison of two keys of `words` words.
inline int table_keyCompare(const int32_t *a, const int32_t *b, int words) {
    for (int w = 0; w < words; w++)
        if (a[w] != b[w]) return a[w] < b[w] ? -1 : 1;
    return 0;
}

inline const unsigned char *table_indexEntry(const table_index *ix, int i) {
    return reinterpret_cast<const unsigned char *>(ix + 1) + size_t(i) * size_t(ix->stride);
}
inline const unsigned char *table_leafEntry(const table_leaf *l, int i) {
    return reinterpret_cast<const unsigned char *>(l + 1) + size_t(i) * size_t(l->stride);
}
// The pointer stored after an entry's key words.
template <class T>
inline T *table_entryPointer(const unsigned char *entry, int words) {
    return std::atomic_ref<T *>(*reinterpret_cast<T **>(const_cast<unsigned char *>(entry) + 8 * ((words * 4 + 7) / 8)))
        .load(std::memory_order_acquire);
}

inline table_index *table_indexOf(const table_head *tab) {
    return std::atomic_ref<table_index *>(const_cast<table_head *>(tab)->index).load(std::memory_order_acquire);
}

// The leaf of the root that may hold key: the last whose first key is not
// above it (the first leaf takes every smaller key).
inline int table_leafFor(const table_index *ix, const int32_t *key, int words) {
    int lo = 1, hi = ix->leaves - 1, found = 0;
    while (lo <= hi) {
        int mid = int((unsigned(lo) + unsigned(hi)) >> 1);
        if (table_keyCompare(reinterpret_cast<const int32_t *>(table_indexEntry(ix, mid)), key, words) <= 0) {
            found = mid;
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    return found;
}

// Binary search over count entries stride bytes apart from base, each
// starting with its key words: the index of key, or -(insertion point + 1).
inline int table_searchEntries(const unsigned char *base, int count, size_t stride, const int32_t *key, int words) {
    int lo = 0, hi = count - 1;
    while (lo <= hi) {
        int mid = int((unsigned(lo) + unsigned(hi)) >> 1);
        int cmp = table_keyCompare(reinterpret_cast<const int32_t *>(base + size_t(mid) * stride), key, words);
        if (cmp == 0) return mid;
        if (cmp < 0)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return -(lo + 1);
}

// Position of key in a leaf, or -(insertion point + 1).
inline int table_leafSearch(const table_leaf *l, const int32_t *key, int words) {
    return table_searchEntries(table_leafEntry(l, 0), l->count, size_t(l->stride), key, words);
}

inline void *table_indexLookup(const table_head *tab, const table_index *ix, const void *key) {
    if (ix->leaves == 0) return nullptr;
    int words = table_keyWords(tab);
    const int32_t *k = static_cast<const int32_t *>(key);
    const table_leaf *l = table_entryPointer<const table_leaf>(table_indexEntry(ix, table_leafFor(ix, k, words)), words);
    int i = table_leafSearch(l, k, words);
    return i < 0 ? nullptr : table_entryPointer<void>(table_leafEntry(l, i), words);
}

// The count of the records of one published array.
inline int32_t table_arrayCount(const unsigned char *records) {
    if (records == nullptr) return 0;
    return std::atomic_ref<int32_t>(*reinterpret_cast<int32_t *>(const_cast<unsigned char *>(records) -
                                                                  kTableArrayHeader))
        .load(std::memory_order_acquire);
}

// Reader side: the published array, and the count of the array published now.
inline unsigned char *table_records(const table_head *tab) {
    return std::atomic_ref<unsigned char *>(const_cast<table_head *>(tab)->records)
        .load(std::memory_order_acquire);
}
inline int32_t table_count(const table_head *tab) {
    if (const table_index *ix = table_indexOf(tab))
        return int32_t(std::atomic_ref<int64_t>(const_cast<table_index *>(ix)->records).load(std::memory_order_relaxed));
    return table_arrayCount(table_records(tab));
}

// Retires an array taken out of a table header (for records that own a
// nested table and are replaced whole); freed after the array grace period.
void table_retireArray(unsigned char *records);

// Binary search over a snapshot of (records, count).  Returns the index of
// the key or -(insertion point + 1).
inline int table_search(const unsigned char *recs, int32_t count, int32_t recordSize,
                        int32_t keyWords, const void *key) {
    if (count <= 0 || recs == nullptr) return -1;
    int words = keyWords < 2 ? 1 : keyWords;
    return table_searchEntries(recs, count, size_t(recordSize), static_cast<const int32_t *>(key), words);
}

// The lookup of the forwarding paths: pointer to the record or null.
inline void *table_lookup(const table_head *tab, const void *key) {
    if (const table_index *ix = table_indexOf(tab)) return table_indexLookup(tab, ix, key);
    unsigned char *recs = table_records(tab);
    int32_t count = table_arrayCount(recs);
    int i = table_search(recs, count, tab->recordSize, tab->keyWords, key);
    if (i < 0) return nullptr;
    return recs + size_t(i) * size_t(tab->recordSize);
}

// Typed views for C++ callers.
template <class T>
inline T *table_lookup_t(const table_head *tab, const void *key) {
    return static_cast<T *>(table_lookup(tab, key));
}
template <class T>
inline T *table_at(const table_head *tab, int index) {
    return reinterpret_cast<T *>(table_records(tab) + size_t(index) * size_t(tab->recordSize));
}

// Visits every record in key order, re-reading the published array at every
// step so a walk stays inside an array while the writer changes the table; a
// record moved meanwhile may be skipped or visited twice.
// An indexed table is walked over the root published when the walk starts,
// inside a reader section, so every record of that moment is visited once.
template <class T, class F>
inline void table_each(const table_head *tab, F &&fn) {
    if (table_indexOf(tab) != nullptr) {
        ReaderSection section;
        const table_index *ix = table_indexOf(tab);
        if (ix == nullptr) return;
        int words = table_keyWords(tab);
        for (int i = 0; i < ix->leaves; i++) {
            const table_leaf *l = table_entryPointer<const table_leaf>(table_indexEntry(ix, i), words);
            for (int j = 0; j < l->count; j++) fn(*table_entryPointer<T>(table_leafEntry(l, j), words));
        }
        return;
    }
    for (int i = 0;; i++) {
        unsigned char *recs = table_records(tab);
        if (i >= table_arrayCount(recs)) break;
        fn(*reinterpret_cast<T *>(recs + size_t(i) * size_t(tab->recordSize)));
    }
}
