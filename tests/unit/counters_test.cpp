#include "core/counters.h"

#include <gtest/gtest.h>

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
