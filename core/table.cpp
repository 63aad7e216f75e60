#include "core/table.h"

#include <cstdlib>
#include <cstring>

#include "core/fatal.h"
#include "core/retire.h"

namespace {

unsigned char *allocRecords(int capacity, int recordSize) {
    size_t bytes = size_t(capacity > 0 ? capacity : 1) * size_t(recordSize > 0 ? recordSize : 1);
    auto *p = static_cast<unsigned char *>(calloc(1, bytes));
    if (p == nullptr) qarelFatal("error allocating memory");
    return p;
}

void publishCount(table_head *tab, int32_t count) {
    std::atomic_ref<int32_t>(tab->count).store(count, std::memory_order_release);
}

unsigned char *slot(table_head *tab, int i) {
    return tab->records + size_t(i) * size_t(tab->recordSize);
}

}  // namespace

extern "C" {

void table_init(table_head *tab, int recordSize, int keyWords) {
    tab->recordSize = recordSize;
    tab->keyWords = keyWords;
    tab->capacity = 1;
    publishCount(tab, 0);
    std::atomic_ref<unsigned char *>(tab->records)
        .store(allocRecords(1, recordSize), std::memory_order_release);
}

void table_deinit(table_head *tab) {
    unsigned char *old = tab->records;
    publishCount(tab, 0);
    std::atomic_ref<unsigned char *>(tab->records).store(nullptr, std::memory_order_release);
    tab->recordSize = 0;
    tab->keyWords = 0;
    retireLater(old, kArrayGraceUs);
}

int table_find(table_head *tab, const void *key) {
    return table_search(tab->records, tab->count, tab->recordSize, tab->keyWords, key);
}

void table_resize(table_head *tab, int needed) {
    if (!(needed > tab->capacity || needed + 512 < tab->capacity)) return;
    int capacity = needed + 256;
    unsigned char *fresh = allocRecords(capacity, tab->recordSize);
    unsigned char *old = tab->records;
    if (old != nullptr && tab->count > 0)
        memcpy(fresh, old, size_t(tab->count) * size_t(tab->recordSize));
    std::atomic_ref<unsigned char *>(tab->records).store(fresh, std::memory_order_release);
    tab->capacity = capacity;
    retireLater(old, kArrayGraceUs);
}

void *table_add(table_head *tab, const void *record) {
    if (tab->records == nullptr) table_init(tab, tab->recordSize, tab->keyWords);
    int i = table_find(tab, record);
    if (i >= 0) {
        memcpy(slot(tab, i), record, size_t(tab->recordSize));
        return slot(tab, i);
    }
    int p = -i - 1;
    table_resize(tab, tab->count + 1);
    if (p < tab->count)
        memmove(slot(tab, p + 1), slot(tab, p), size_t(tab->count - p) * size_t(tab->recordSize));
    publishCount(tab, tab->count + 1);
    memcpy(slot(tab, p), record, size_t(tab->recordSize));
    return slot(tab, p);
}

void table_del(table_head *tab, const void *key) {
    int i = table_find(tab, key);
    if (i < 0) return;
    if (i + 1 < tab->count)
        memmove(slot(tab, i), slot(tab, i + 1), size_t(tab->count - i - 1) * size_t(tab->recordSize));
    publishCount(tab, tab->count - 1);
    table_resize(tab, tab->count);
}

void table_walk(table_head *tab, void (*fn)(void *record, int arg), int arg) {
    for (int i = 0; i < table_count(tab); i++) fn(table_records(tab) + size_t(i) * size_t(tab->recordSize), arg);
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
