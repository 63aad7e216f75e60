#include "core/table.h"

#include <cstdlib>
#include <cstring>

#include "core/fatal.h"
#include "core/retire.h"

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

void retireRecords(unsigned char *records) {
    if (records != nullptr) retireLater(records - kTableArrayHeader, kArrayGraceUs);
}

unsigned char *slotOf(unsigned char *records, const table_head *tab, int i) {
    return records + size_t(i) * size_t(tab->recordSize);
}

// Publishes a complete array holding count records; the old one is retired.
void publish(table_head *tab, unsigned char *fresh, int count, int capacity) {
    arrayCount(fresh).store(count, std::memory_order_relaxed);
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

}  // namespace

void table_retireArray(unsigned char *records) { retireRecords(records); }

extern "C" {

void table_init(table_head *tab, int recordSize, int keyWords) {
    tab->recordSize = recordSize;
    tab->keyWords = keyWords;
    tab->count = 0;
    tab->capacity = 1;
    unsigned char *fresh = allocRecords(1, recordSize);
    std::atomic_ref<unsigned char *>(tab->records).store(fresh, std::memory_order_release);
}

void table_deinit(table_head *tab) {
    unsigned char *old = tab->records;
    std::atomic_ref<unsigned char *>(tab->records).store(nullptr, std::memory_order_release);
    tab->count = 0;
    tab->recordSize = 0;
    tab->keyWords = 0;
    retireRecords(old);
}

int table_find(table_head *tab, const void *key) {
    return table_search(tab->records, tab->count, tab->recordSize, tab->keyWords, key);
}

void table_resize(table_head *tab, int needed) {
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

void *table_add(table_head *tab, const void *record) {
    if (tab->records == nullptr) table_init(tab, tab->recordSize, tab->keyWords);
    int i = table_find(tab, record);
    size_t size = size_t(tab->recordSize);
    if (i >= 0) {
        memcpy(slotOf(tab->records, tab, i), record, size);
        return slotOf(tab->records, tab, i);
    }
    int p = -i - 1;
    int n = tab->count;
    table_resize(tab, n + 1);
    int capacity = tab->capacity;
    if (p == n) {
        // Append: the record is complete before readers count it.
        memcpy(slotOf(tab->records, tab, n), record, size);
        tab->count = n + 1;
        arrayCount(tab->records).store(n + 1, std::memory_order_release);
        return slotOf(tab->records, tab, n);
    }
    unsigned char *fresh = allocRecords(arrayRoom(tab->records), tab->recordSize);
    memcpy(fresh, tab->records, size_t(p) * size);
    memcpy(slotOf(fresh, tab, p), record, size);
    memcpy(slotOf(fresh, tab, p + 1), slotOf(tab->records, tab, p), size_t(n - p) * size);
    publish(tab, fresh, n + 1, capacity);
    return slotOf(fresh, tab, p);
}

void table_del(table_head *tab, const void *key) {
    int i = table_find(tab, key);
    if (i < 0) return;
    int n = tab->count;
    size_t size = size_t(tab->recordSize);
    if (i == n - 1) {
        // Removing the last record only shortens the snapshot.
        tab->count = n - 1;
        arrayCount(tab->records).store(n - 1, std::memory_order_release);
    } else {
        unsigned char *fresh = allocRecords(arrayRoom(tab->records), tab->recordSize);
        memcpy(fresh, tab->records, size_t(i) * size);
        memcpy(slotOf(fresh, tab, i), slotOf(tab->records, tab, i + 1), size_t(n - i - 1) * size);
        publish(tab, fresh, n - 1, tab->capacity);
    }
    table_resize(tab, n - 1);
}

void table_walk(table_head *tab, void (*fn)(void *record, int arg), int arg) {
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
}
