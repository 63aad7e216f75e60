// Keyed tables: ordering, signed keys, replace, delete, capacity rule and the
// nested-table insert.
#include <gtest/gtest.h>

#include <cstddef>

#include <atomic>
#include <map>
#include <random>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/counters.h"
#include "core/retire.h"
#include "core/table.h"

namespace {

struct rec {
    int32_t k1, k2;
    CounterId counter;
    int32_t payload;
};

std::vector<int> keysOf(table_head &t) {
    std::vector<int> out;
    table_each<rec>(&t, [&](rec &r) { out.push_back(r.k1); });
    return out;
}

rec make(int k1, int k2 = 0, int payload = 0) { return rec{k1, k2, 0, payload}; }

TEST(KeyedTable, FindReportsInsertionPoints) {
    table_head t;
    table_init(&t, sizeof(rec), 1);
    rec k = make(15);
    EXPECT_EQ(table_find(&t, &k), -1);
    rec a = make(10), b = make(20);
    table_add(&t, &a);
    table_add(&t, &b);
    struct {
        int key, want;
    } cases[] = {{5, -1}, {10, 0}, {15, -2}, {20, 1}, {25, -3}};
    for (auto c : cases) {
        rec q = make(c.key);
        EXPECT_EQ(table_find(&t, &q), c.want) << "key " << c.key;
    }
}

TEST(KeyedTable, SignedOrderAndMultiWordKeys) {
    table_head t;
    table_init(&t, sizeof(rec), 0);  // 0 key words: first word alone
    for (int k : {5, 0, -1, INT32_MIN, INT32_MAX, -7}) {
        rec r = make(k);
        table_add(&t, &r);
    }
    EXPECT_EQ(keysOf(t), (std::vector<int>{INT32_MIN, -7, -1, 0, 5, INT32_MAX}));

    table_head two;
    table_init(&two, sizeof(rec), 2);
    rec r1 = make(1, 5), r2 = make(1, -5), r3 = make(0, 9);
    table_add(&two, &r1);
    table_add(&two, &r2);
    table_add(&two, &r3);
    ASSERT_EQ(two.count, 3);
    EXPECT_EQ(table_at<rec>(&two, 0)->k2, 9);
    EXPECT_EQ(table_at<rec>(&two, 1)->k2, -5);
    EXPECT_EQ(table_at<rec>(&two, 2)->k2, 5);
    rec q = make(1, -5);
    EXPECT_EQ(static_cast<rec *>(hasht_find(&two, &q))->k2, -5);
    rec miss = make(1, 6);
    EXPECT_EQ(hasht_find(&two, &miss), nullptr);
}

// Both forms of a table, for the cases that hold for either.
struct Form {
    const char *name;
    void (*init)(table_head *, int, int);
};
const Form kForms[] = {{"flat", table_init}, {"indexed", table_initIndexed}};

// A same-key add stores a new copy: a reader that holds the old record
// keeps reading it whole (counter included), the table has the new one.
TEST(KeyedTable, ReplaceStoresANewCopyAndKeepsCount) {
    for (const Form &f : kForms) {
        table_head t{};
        f.init(&t, sizeof(rec), 1);
        rec a = make(3, 0, 111), other = make(5);
        auto *stored = static_cast<rec *>(table_add(&t, &a));
        table_add(&t, &other);
        stored->counter = 42;  // a plain field: the table does not count
        rec b = make(3, 0, 222);
        auto *again = static_cast<rec *>(table_add(&t, &b));
        EXPECT_NE(again, stored) << f.name;
        EXPECT_EQ(table_lookup(&t, &b), again) << f.name;
        EXPECT_EQ(table_count(&t), 2) << f.name;
        EXPECT_EQ(again->payload, 222) << f.name;
        EXPECT_EQ(again->counter, 0u) << f.name;
        EXPECT_EQ(stored->payload, 111) << f.name;
        EXPECT_EQ(stored->counter, 42u) << f.name;
        retireDrain();
    }
}

// A counted table owns the ids in its records: a fresh record gets a block,
// a changed copy of the stored record keeps it (the old copy, still held by
// readers, names the same block), a replacement restarts at 0, records that
// move keep their counts, and removal and deinit release the blocks.
TEST(KeyedTable, CountedRecordsOwnTheirBlocks) {
    for (const Form &f : kForms) {
        table_head t{};
        f.init(&t, sizeof(rec), 1);
        table_counters(&t, offsetof(rec, counter), 2);
        uint32_t used = counterInUse();
        rec a = make(30, 0, 1);
        auto *stored = static_cast<rec *>(table_add(&t, &a));
        CounterId first = stored->counter;
        EXPECT_GE(first, kCounterSink) << f.name;
        EXPECT_EQ(counterInUse(), used + 2) << f.name;
        counterCount(first + 1, 10);

        rec edited = *stored;
        edited.payload = 2;
        rec *old = stored;
        stored = static_cast<rec *>(table_add(&t, &edited));
        EXPECT_EQ(stored->counter, first) << f.name;
        EXPECT_EQ(old->counter, first) << f.name;
        EXPECT_EQ(counterReadAt(stored->counter, 1).bytes, 10) << f.name;

        for (int k = 0; k < 100; k++) {  // records in front: it moves
            rec r = make(k == 30 ? 1000 : k);
            table_add(&t, &r);
        }
        int32_t key = 30;
        stored = table_lookup_t<rec>(&t, &key);
        EXPECT_EQ(stored->counter, first) << f.name;
        EXPECT_EQ(counterReadAt(stored->counter, 1).packets, 1) << f.name;
        EXPECT_EQ(counterInUse(), used + 2 * 101) << f.name;

        rec fresh = make(30, 0, 3);  // a new record for the key restarts at 0
        stored = static_cast<rec *>(table_add(&t, &fresh));
        EXPECT_NE(stored->counter, first) << f.name;
        EXPECT_EQ(counterReadAt(stored->counter, 1).packets, 0) << f.name;
        EXPECT_EQ(stored->payload, 3) << f.name;
        EXPECT_EQ(counterInUse(), used + 2 * 101) << f.name;

        table_del(&t, &key);
        EXPECT_EQ(counterInUse(), used + 2 * 100) << f.name;
        table_deinit(&t);
        EXPECT_EQ(counterInUse(), used) << f.name;
        retireDrain();
    }
}

// A reader that took a snapshot (array and count) before the last record
// was removed may still compare its last slot: the next append must not
// write there.
TEST(KeyedTable, AppendAfterRemovingTheLastLeavesOldSnapshotsAlone) {
    table_head t;
    table_init(&t, sizeof(rec), 1);
    for (int k : {1, 2, 3}) {
        rec r = make(k, 0, k * 10);
        table_add(&t, &r);
    }
    unsigned char *snapshot = table_records(&t);
    int32_t snapshotCount = table_arrayCount(snapshot);
    rec three = make(3);
    table_del(&t, &three);
    rec four = make(4, 0, 40);
    table_add(&t, &four);
    ASSERT_EQ(snapshotCount, 3);
    const rec *slot = reinterpret_cast<const rec *>(snapshot) + 2;
    EXPECT_EQ(slot->k1, 3);
    EXPECT_EQ(slot->payload, 30);
    EXPECT_EQ(table_search(snapshot, snapshotCount, t.recordSize, t.keyWords, &four), -4);
    EXPECT_EQ(keysOf(t), (std::vector<int>{1, 2, 4}));
    EXPECT_EQ(table_lookup_t<rec>(&t, &four)->payload, 40);
    // Appending past everything ever counted still extends in place.
    unsigned char *now = table_records(&t);
    rec five = make(5);
    table_add(&t, &five);
    EXPECT_EQ(table_records(&t), now);
    retireDrain();
}

// Random inserts, overwrites and deletes in an indexed table against a
// map: contents, key order, counts, positions, and leaves that split and
// merge down to an empty table.
TEST(KeyedTable, IndexedMatchesAMapUnderRandomChanges) {
    table_head t{};
    table_initIndexed(&t, sizeof(rec), 2);
    std::map<std::pair<int, int>, int> model;
    std::mt19937 rng(11);
    auto check = [&](const char *phase) {
        std::vector<std::pair<int, int>> walked;
        std::vector<int> payloads;
        table_each<rec>(&t, [&](rec &r) {
            walked.push_back({r.k1, r.k2});
            payloads.push_back(r.payload);
        });
        std::vector<std::pair<int, int>> want;
        std::vector<int> wantPayloads;
        for (auto &[k, v] : model) {
            want.push_back(k);
            wantPayloads.push_back(v);
        }
        EXPECT_EQ(walked, want) << phase;
        EXPECT_EQ(payloads, wantPayloads) << phase;
        EXPECT_EQ(table_count(&t), int(model.size())) << phase;
        EXPECT_EQ(t.count, int(model.size())) << phase;
        int i = 0;
        for (auto &[k, v] : model) {
            rec q = make(k.first, k.second);
            ASSERT_EQ(table_find(&t, &q), i++) << phase;
            rec *r = table_lookup_t<rec>(&t, &q);
            ASSERT_NE(r, nullptr) << phase;
            ASSERT_EQ(r->payload, v) << phase;
        }
        for (int n = 0; n < 2000; n++) {
            rec q = make(int(rng() % 4000) - 2000, int(rng() % 4) - 2);
            bool present = model.count({q.k1, q.k2}) != 0;
            ASSERT_EQ(table_lookup(&t, &q) != nullptr, present) << phase;
            if (!present) {
                auto below = model.lower_bound({q.k1, q.k2});
                ASSERT_EQ(table_find(&t, &q), -int(std::distance(model.begin(), below)) - 1) << phase;
            }
        }
    };
    auto randomKey = [&] { return std::pair<int, int>{int(rng() % 4000) - 2000, int(rng() % 4) - 2}; };
    for (int round = 0; round < 3; round++) {
        for (int n = 0; n < 6000; n++) {
            auto k = randomKey();
            int payload = int(rng());
            rec r = make(k.first, k.second, payload);
            table_add(&t, &r);
            model[k] = payload;
        }
        check("inserts and overwrites");
        for (int n = 0; n < 7000; n++) {
            auto k = randomKey();
            rec q = make(k.first, k.second);
            table_del(&t, &q);
            model.erase(k);
        }
        check("deletes");
    }
    while (!model.empty()) {
        auto it = model.begin();
        std::advance(it, rng() % model.size());
        rec q = make(it->first.first, it->first.second);
        table_del(&t, &q);
        model.erase(it);
    }
    check("empty");
    EXPECT_EQ(t.index->leaves, 0);
    rec again = make(1, 1, 5);
    table_add(&t, &again);
    model[{1, 1}] = 5;
    check("refilled");
    table_deinit(&t);
    EXPECT_EQ(table_count(&t), 0);
    EXPECT_EQ(table_lookup(&t, &again), nullptr);
    retireDrain();
}

TEST(KeyedTable, DeleteMissingChangesNothing) {
    table_head t;
    table_init(&t, sizeof(rec), 1);
    rec q = make(9);
    table_del(&t, &q);
    EXPECT_EQ(t.count, 0);
    for (int k : {1, 2, 3}) {
        rec r = make(k);
        table_add(&t, &r);
    }
    table_del(&t, &q);
    EXPECT_EQ(keysOf(t), (std::vector<int>{1, 2, 3}));
    rec two = make(2);
    table_del(&t, &two);
    EXPECT_EQ(keysOf(t), (std::vector<int>{1, 3}));
}

// Records of one kind whose stored copy holds only their leading fields.
struct kinded {
    int32_t key;
    int32_t kind;  // 1: short
    int32_t head;
    int32_t pad;
    int64_t tail[6];
};
size_t kindedBytes(const void *r) {
    return static_cast<const kinded *>(r)->kind == 1 ? offsetof(kinded, tail) : sizeof(kinded);
}

// An indexed table with table_storedBytes: a short record's copy holds its
// leading fields, a long one all of them, whichever replaces which; a
// reader holding a replaced copy still reads it; under the address
// sanitizer a read past a short copy is reported.
TEST(KeyedTable, ShortRecordsStoreTheirLeadingFields) {
    table_head t{};
    table_initIndexed(&t, sizeof(kinded), 1);
    table_storedBytes(&t, kindedBytes);
    struct Step {
        int key, kind, head;
    } steps[] = {{7, 1, 10}, {8, 2, 20}, {7, 2, 11}, {8, 1, 21}, {7, 1, 12}, {9, 1, 30}};
    std::map<int, const kinded *> held;
    std::map<int, int> heads;
    for (const Step &s : steps) {
        kinded r{};
        r.key = s.key;
        r.kind = s.kind;
        r.head = s.head;
        for (int i = 0; i < 6; i++) r.tail[i] = s.head * 100 + i;
        const kinded *old = held[s.key];
        auto *stored = static_cast<const kinded *>(table_add(&t, &r));
        ASSERT_EQ(table_lookup(&t, &r), stored);
        EXPECT_EQ(stored->kind, s.kind);
        EXPECT_EQ(stored->head, s.head);
        if (s.kind != 1) {
            for (int i = 0; i < 6; i++) EXPECT_EQ(stored->tail[i], s.head * 100 + i) << s.key;
        }
        if (old != nullptr) {
            EXPECT_EQ(old->head, heads[s.key]) << "the replaced copy, still held";
        }
        held[s.key] = stored;
        heads[s.key] = s.head;
    }
    EXPECT_EQ(table_count(&t), 3);
#if defined(__SANITIZE_ADDRESS__)
    const kinded *shortOne = held[9];
    EXPECT_DEATH(
        {
            volatile int64_t v = shortOne->tail[0];
            (void)v;
        },
        "use-after-poison");
#endif
    for (int k : {7, 8, 9}) table_del(&t, &k);
    EXPECT_EQ(table_count(&t), 0);
    retireDrain();
}

TEST(KeyedTable, CapacityGrowsAndShrinksByTheRule) {
    table_head t;
    table_init(&t, sizeof(rec), 1);
    EXPECT_EQ(t.capacity, 1);
    int next = 0;
    auto add = [&] {
        rec r = make(next++);
        table_add(&t, &r);
    };
    add();
    EXPECT_EQ(t.capacity, 1);
    add();
    EXPECT_EQ(t.capacity, 258);
    while (t.count < 258) add();
    EXPECT_EQ(t.capacity, 258);
    add();  // the 259th
    EXPECT_EQ(t.capacity, 515);
    while (t.count < 515) add();
    EXPECT_EQ(t.capacity, 515);
    // Deleting keeps 515 until only 2 remain; that delete shrinks to 258.
    while (t.count > 3) {
        rec r = make(t.count - 1);
        table_del(&t, &r);
        ASSERT_EQ(t.capacity, 515) << "count " << t.count;
    }
    rec r = make(2);
    table_del(&t, &r);
    EXPECT_EQ(t.count, 2);
    EXPECT_EQ(t.capacity, 258);
    EXPECT_EQ(keysOf(t), (std::vector<int>{0, 1}));
    // Old arrays wait out their grace period instead of blocking the writer.
    EXPECT_GT(retireCollect(), 0);
    retireDrain();
    EXPECT_EQ(retireCollect(), 0);
}

// Filling a table in key order keeps the described capacity values but does
// not copy the whole array every 256 records: the room beneath the capacity
// grows geometrically.
TEST(KeyedTable, FillingInKeyOrderCopiesRarely) {
    table_head t;
    table_init(&t, sizeof(rec), 1);
    int replaced = 0;
    unsigned char *last = t.records;
    for (int k = 0; k < 100000; k++) {
        rec r = make(k);
        table_add(&t, &r);
        if (t.records != last) replaced++;
        last = t.records;
        if (k == 1) ASSERT_EQ(t.capacity, 258);
        if (k == 258) ASSERT_EQ(t.capacity, 515);
        ASSERT_GE(t.capacity, t.count);
        ASSERT_LE(t.capacity, t.count + 256);
    }
    EXPECT_LT(replaced, 40);
    EXPECT_EQ(table_count(&t), 100000);
    for (int k = 0; k < 100000; k += 997) {
        rec q = make(k);
        ASSERT_NE(table_lookup(&t, &q), nullptr) << k;
    }
    // Emptying it again follows the shrink rule, and the storage shrinks too.
    for (int k = 99999; k >= 0; k--) {
        rec q = make(k);
        table_del(&t, &q);
        ASSERT_LE(t.capacity, t.count + 512 + 256);
    }
    EXPECT_EQ(t.count, 0);
    EXPECT_LE(t.capacity, 512);
    retireDrain();
}

struct outer {
    int32_t key;
    table_head nested;
};

TEST(KeyedTable, AddInitedCreatesNestedTableOnce) {
    table_head t;
    table_init(&t, sizeof(outer), 1);
    outer o{};
    o.key = 7;
    auto *stored = static_cast<outer *>(hasht_addinited(&t, &o, &o.nested, sizeof(rec), 2));
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->nested.recordSize, int(sizeof(rec)));
    EXPECT_EQ(stored->nested.keyWords, 2);
    EXPECT_EQ(stored->nested.capacity, 1);
    rec r = make(1);
    table_add(&stored->nested, &r);

    outer again{};
    again.key = 7;
    auto *same = static_cast<outer *>(hasht_addinited(&t, &again, &again.nested, 99, 3));
    EXPECT_EQ(same, stored);
    EXPECT_EQ(same->nested.recordSize, int(sizeof(rec)));
    EXPECT_EQ(same->nested.count, 1);
    EXPECT_EQ(again.nested.recordSize, 0);  // scratch header left untouched
}

TEST(KeyedTable, DeinitClearsHeaderButKeepsCapacity) {
    table_head t;
    table_init(&t, sizeof(rec), 1);
    rec a = make(1), b = make(2);
    table_add(&t, &a);
    table_add(&t, &b);
    table_deinit(&t);
    EXPECT_EQ(t.records, nullptr);
    EXPECT_EQ(t.count, 0);
    EXPECT_EQ(t.recordSize, 0);
    EXPECT_EQ(t.capacity, 258);
    EXPECT_EQ(table_lookup(&t, &a), nullptr);
}

// Readers never miss a record that stays in the table while the writer
// inserts and deletes others around it, also across array replacements and
// however long the scheduler stops a reader inside its section.
TEST(KeyedTable, ReadersAlwaysSeeRecordsThatStay) {
    for (const Form &f : kForms) {
        table_head t{};
        f.init(&t, sizeof(rec), 1);
        for (int k = 0; k < 2000; k += 2) {
            rec r = make(k, 0, k);
            table_add(&t, &r);
        }
        std::atomic<bool> stop{false};
        std::atomic<long> misses{0}, lookups{0}, walks{0}, badWalks{0};
        std::vector<std::thread> readers;
        for (int r = 0; r < 3; r++) {
            readers.emplace_back([&, r] {
                unsigned seed = unsigned(r) * 7919u;
                while (!stop.load(std::memory_order_relaxed)) {
                    ReaderSection reading;
                    seed = seed * 1103515245u + 12345u;
                    int key = int(seed >> 8) % 1000 * 2;
                    auto *found = table_lookup_t<rec>(&t, &key);
                    if (found == nullptr || found->payload != key) misses++;
                    // An odd key is either absent or its own record.
                    int odd = key + 1;
                    auto *maybe = table_lookup_t<rec>(&t, &odd);
                    if (maybe != nullptr && (maybe->k1 != odd || maybe->payload != odd)) misses++;
                    lookups++;
                }
            });
        }
        // Walks of an indexed table see one snapshot: strictly ascending
        // keys, every record that stays, each once.
        std::thread walker([&] {
            while (!stop.load(std::memory_order_relaxed) && f.init == table_initIndexed) {
                int last = -1, even = 0;
                bool ordered = true;
                table_each<rec>(&t, [&](rec &r) {
                    if (r.k1 <= last || r.payload != r.k1) ordered = false;
                    last = r.k1;
                    if (r.k1 % 2 == 0) even++;
                });
                if (!ordered || even != 1000) badWalks++;
                walks++;
            }
        });
        for (int round = 0; round < 20; round++) {
            for (int k = 1999; k > 0; k -= 2) {
                rec r = make(k, 0, k);
                table_add(&t, &r);
            }
            for (int k = 1; k < 2000; k += 4) {  // overwrites of records that stay
                rec r = make(k - 1, 0, k - 1);
                table_add(&t, &r);
            }
            for (int k = 1; k < 2000; k += 2) {
                rec r = make(k);
                table_del(&t, &r);
            }
            retireCollect();
        }
        stop = true;
        for (auto &th : readers) th.join();
        walker.join();
        EXPECT_GT(lookups.load(), 0) << f.name;
        EXPECT_EQ(misses.load(), 0) << f.name;
        EXPECT_EQ(badWalks.load(), 0) << f.name;
        EXPECT_EQ(table_count(&t), 1000) << f.name;
        retireDrain();
    }
}

}  // namespace
