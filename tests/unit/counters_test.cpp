#include "core/counters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/retire.h"

TEST(Counters, ThreadsCountExactlyAndReadersSumTheShards) {
    CounterId a = counterAlloc();
    CounterId b = counterAlloc(3);
    ASSERT_NE(a, kNoCounter);
    ASSERT_NE(b, kNoCounter);
    EXPECT_NE(a, b);
    constexpr int kThreads = 8, kPerThread = 100000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            counterJoin();
            for (int i = 0; i < kPerThread; i++) {
                counterCount(a, 64);
                counterAdd(b + 2, 2, t);
            }
        });
    }
    for (auto &t : threads) t.join();
    CounterPair sa = counterRead(a);
    EXPECT_EQ(sa.packets, int64_t(kThreads) * kPerThread);
    EXPECT_EQ(sa.bytes, int64_t(kThreads) * kPerThread * 64);
    CounterPair range[3] = {};
    counterReadRange(b, 3, range);
    EXPECT_EQ(range[0].packets, 0);
    EXPECT_EQ(range[2].packets, int64_t(kThreads) * kPerThread * 2);
    EXPECT_EQ(range[2].bytes, int64_t(kPerThread) * (0 + 1 + 2 + 3 + 4 + 5 + 6 + 7));
}

TEST(Counters, SinkReadsZeroAndReleasedIdsComeBackZeroed) {
    counterCount(kNoCounter, 100);
    EXPECT_EQ(counterRead(kNoCounter).packets, 0);
    CounterId a = counterAlloc();
    counterCount(a, 10);
    std::thread other([&] { counterCount(a, 5); });
    other.join();
    EXPECT_EQ(counterRead(a).packets, 2);
    uint32_t used = counterInUse();
    counterRelease(a);
    EXPECT_EQ(counterInUse(), used - 1);
    retireDrain();
    CounterId again = counterAlloc();
    EXPECT_EQ(again, a);  // recycled after the grace period
    EXPECT_EQ(counterRead(again).packets, 0);
    EXPECT_EQ(counterRead(again).bytes, 0);
}

TEST(Counters, ShardOfAnEndedThreadKeepsItsCounts) {
    CounterId a = counterAlloc();
    for (int round = 0; round < 3; round++) {
        std::thread t([&] { counterCount(a, 1); });
        t.join();
    }
    EXPECT_EQ(counterRead(a).packets, 3);
}

namespace {

// Sets the hit logs' mode for one test and back to Auto after it.
struct LogMode {
    explicit LogMode(CounterLogMode mode) {
        counterLogSet(mode);
        // Nothing a test before left in the logs counts for this one.
        counterRead(kCounterSink);
    }
    ~LogMode() { counterLogSet(CounterLogMode::Auto); }
};

}  // namespace

// With nothing folding but the readers, a log takes kCounterLogEntries
// counts; the counts after that go straight into the row, and a read folds
// the log: every count is there once.
TEST(Counters, FullLogCountsInTheRowAndReadsFoldIt) {
    LogMode mode(CounterLogMode::OnWithoutFolder);
    CounterId a = counterAlloc(2);
    ASSERT_NE(a, kNoCounter);
    ASSERT_EQ(counterLogPending(), 0u);
    constexpr int64_t kCounts = 3 * int64_t(kCounterLogEntries) + 5;
    std::thread producer([&] {
        CounterPair *row = counterRow();
        for (int64_t i = 0; i < kCounts; i++) counterLogIn(row, a + 1, 100 + i % 3);
    });
    producer.join();
    EXPECT_EQ(counterLogPending(), uint64_t(kCounterLogEntries));
    CounterPair sums[2] = {};
    counterReadRange(a, 2, sums);
    EXPECT_EQ(counterLogPending(), 0u);
    EXPECT_EQ(sums[0].packets, 0);
    EXPECT_EQ(sums[1].packets, kCounts);
    int64_t bytes = 0;
    for (int64_t i = 0; i < kCounts; i++) bytes += 100 + i % 3;
    EXPECT_EQ(sums[1].bytes, bytes);
    // Folded, the log takes counts again.
    CounterPair *row = counterRow();
    for (int i = 0; i < 10; i++) counterLogIn(row, a, 1);
    EXPECT_EQ(counterLogPending(), 10u);
    EXPECT_EQ(counterRead(a).packets, 10);
    counterRelease(a, 2);
}

// A released block comes back (recycled, or its place claimed again) with
// 0 in every pair, also when counts of its old record still sat in a log:
// they are folded before the block is zeroed, not into its next record.
TEST(Counters, BlocksComeBackWithoutCountsLoggedForTheirOldRecord) {
    LogMode mode(CounterLogMode::OnWithoutFolder);
    struct Case {
        const char *name;
        bool placed;
    };
    for (Case c : {Case{"allocated", false}, Case{"placed", true}}) {
        SCOPED_TRACE(c.name);
        // A placed block far above any other test's.
        const CounterId place = kCounterPlaced + (1u << 22);
        CounterId a = c.placed ? counterClaim(place, 2) : counterAlloc(2);
        ASSERT_NE(a, kNoCounter);
        std::thread producer([&] {
            CounterPair *row = counterRow();
            for (int i = 0; i < 7; i++) counterLogIn(row, a + 1, 64);
        });
        producer.join();
        ASSERT_EQ(counterLogPending(), 7u);
        counterRelease(a, 2);
        retireDrain();
        CounterId again = c.placed ? counterClaim(place, 2) : counterAlloc(2);
        ASSERT_EQ(again, a);
        CounterPair sums[2] = {};
        counterReadRange(again, 2, sums);
        EXPECT_EQ(sums[1].packets, 0);
        EXPECT_EQ(sums[1].bytes, 0);
        // The new record's own counts are there.
        counterLogIn(counterRow(), again + 1, 10);
        EXPECT_EQ(counterRead(again + 1).packets, 1);
        EXPECT_EQ(counterRead(again + 1).bytes, 10);
        counterRelease(again, 2);
        retireDrain();
    }
}

// Threads count through their logs while the folder folds and a reader
// reads: every read holds at least every count that was published before it
// started, at most those begun before it ended, never less than the read
// before, and every count once in the end.
TEST(Counters, ReadsAreExactWhileThreadsLogAndTheFolderFolds) {
    for (CounterLogMode m : {CounterLogMode::On, CounterLogMode::OnWithoutFolder}) {
        SCOPED_TRACE(m == CounterLogMode::On ? "with the folder" : "readers only");
        LogMode mode(m);
        CounterId a = counterAlloc();
        ASSERT_NE(a, kNoCounter);
        constexpr int kThreads = 4, kPerThread = 60000;
        std::atomic<int64_t> begun[kThreads] = {}, done[kThreads] = {};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++) {
            threads.emplace_back([&, t] {
                CounterPair *row = counterRow();
                while (!go.load()) std::this_thread::yield();
                for (int i = 0; i < kPerThread; i++) {
                    begun[t].store(i + 1);
                    counterLogIn(row, a, 3);
                    done[t].store(i + 1);
                }
            });
        }
        go.store(true);
        // Packets and bytes are each exact; a read takes one after the
        // other, so they need not come from the same moment.
        CounterPair last{0, 0};
        int64_t reads = 0, total = int64_t(kThreads) * kPerThread;
        std::string wrong;
        for (bool running = true; running && wrong.empty(); reads++) {
            int64_t low = 0, high = 0;
            for (auto &d : done) low += d.load();
            running = low < total;
            CounterPair c = counterRead(a);
            for (auto &b : begun) high += b.load();
            if (c.packets < low || c.packets > high || c.packets < last.packets || c.bytes < 3 * low ||
                c.bytes > 3 * high || c.bytes < last.bytes)
                wrong = "read " + std::to_string(c.packets) + " packets " + std::to_string(c.bytes) + " bytes, " +
                        std::to_string(low) + " to " + std::to_string(high) + " published, last read " +
                        std::to_string(last.packets);
            last = c;
        }
        for (auto &t : threads) t.join();
        EXPECT_EQ(wrong, "");
        EXPECT_GT(reads, 1);
        EXPECT_EQ(counterRead(a).packets, total);
        counterRelease(a);
    }
}
