// Keyed tables: a sorted array of fixed-size records whose key is the
// record's leading 32-bit words, compared signed word by word.
//
// One writer (the command thread) changes a table; any number of readers
// search it at the same time without locks.  Every array carries its own
// record count in a small header in front of the records, so a reader that
// loads the array pointer (acquire) sees a consistent snapshot: all records
// of that moment in key order, each exactly once.  Appending at the end and
// removing the last record change the snapshot's count in place (the record
// is complete before it is counted); every other insert or delete builds a
// new array and publishes it with a release store.  Replaced arrays are
// retired and freed 10 ms later, which bounds how long a reader may use one.
// Overwriting a record with the same key copies over it in place, so a
// reader may see a mix of the old and new fields of that one record.
#pragma once

#include <atomic>
#include <cstdint>

extern "C" {

struct table_head {
    int32_t recordSize;  // bytes per record
    int32_t keyWords;    // leading 32-bit key words; below 2 means 1
    unsigned char *records;
    int32_t count;
    int32_t capacity;
};

void table_init(table_head *tab, int recordSize, int keyWords);
void table_deinit(table_head *tab);
int table_find(table_head *tab, const void *key);
void *table_add(table_head *tab, const void *record);
void table_del(table_head *tab, const void *key);
void table_walk(table_head *tab, void (*fn)(void *record, int arg), int arg);
void table_resize(table_head *tab, int needed);

void hasht_init(table_head *tab, int recordSize, int keyWords);
void hasht_deinit(table_head *tab);
void *hasht_add(table_head *tab, const void *record);
void hasht_del(table_head *tab, const void *key);
void hasht_walk(table_head *tab, void (*fn)(void *record, int arg), int arg);
void *hasht_addinited(table_head *tab, const void *record, table_head *nested, int recordSize,
                      int keyWords);
void *hasht_find(table_head *tab, const void *key);
}

// Bytes in front of an array's records: its snapshot count.
inline constexpr int kTableArrayHeader = 16;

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
inline int32_t table_count(const table_head *tab) { return table_arrayCount(table_records(tab)); }

// Retires an array taken out of a table header (for records that own a
// nested table and are replaced whole); freed after the array grace period.
void table_retireArray(unsigned char *records);

// Binary search over a snapshot of (records, count).  Returns the index of
// the key or -(insertion point + 1).
inline int table_search(const unsigned char *recs, int32_t count, int32_t recordSize,
                        int32_t keyWords, const void *key) {
    if (count <= 0 || recs == nullptr) return -1;
    const int32_t *k = static_cast<const int32_t *>(key);
    int words = keyWords < 2 ? 1 : keyWords;
    int lo = 0, hi = count - 1;
    while (lo <= hi) {
        int mid = int((unsigned(lo) + unsigned(hi)) >> 1);
        const int32_t *r = reinterpret_cast<const int32_t *>(recs + size_t(mid) * size_t(recordSize));
        int cmp = 0;
        for (int w = 0; w < words; w++) {
            if (r[w] != k[w]) {
                cmp = r[w] < k[w] ? -1 : 1;
                break;
            }
        }
        if (cmp == 0) return mid;
        if (cmp < 0)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return -(lo + 1);
}

// The lookup of the forwarding paths: pointer to the record or null.
inline void *table_lookup(const table_head *tab, const void *key) {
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
template <class T, class F>
inline void table_each(const table_head *tab, F &&fn) {
    for (int i = 0;; i++) {
        unsigned char *recs = table_records(tab);
        if (i >= table_arrayCount(recs)) break;
        fn(*reinterpret_cast<T *>(recs + size_t(i) * size_t(tab->recordSize)));
    }
}

// Shared counters in records: relaxed atomic adds, exact counts under
// contention are not required.
inline void counterAdd(int64_t &counter, int64_t value) {
    std::atomic_ref<int64_t>(counter).fetch_add(value, std::memory_order_relaxed);
}
inline int64_t counterGet(const int64_t &counter) {
    return std::atomic_ref<int64_t>(const_cast<int64_t &>(counter)).load(std::memory_order_relaxed);
}
// Adds one packet of the given length to a (bytes, packets) pair.
inline void countPacket(int64_t &packets, int64_t &bytes, int length) {
    counterAdd(packets, 1);
    counterAdd(bytes, length);
}
