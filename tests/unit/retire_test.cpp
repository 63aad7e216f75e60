// Deferred reclamation under both reader modes: readers announced by a
// compiler barrier with the writer's membarrier, and readers that fence.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/retire.h"

namespace {

enum class Mode { Barrier, Fence };
void PrintTo(Mode m, std::ostream *os) { *os << (m == Mode::Barrier ? "membarrier" : "fence"); }

// Every case runs in its own process, so the mode is still open here.
class Retire : public ::testing::TestWithParam<Mode> {
protected:
    void SetUp() override {
        if (GetParam() == Mode::Fence) {
            ASSERT_TRUE(retireForceFenceReaders());
        } else if (!retireReadersUseBarrier()) {
            GTEST_SKIP() << "membarrier is not available here";
        }
        freedAt().clear();
    }
    // Time each retired token was freed, 0 while it is held.
    static std::vector<int64_t> &freedAt() {
        static std::vector<int64_t> times;
        return times;
    }
    static int64_t token() {
        freedAt().push_back(0);
        return int64_t(freedAt().size() - 1);
    }
    static void markFreed(uint64_t token) { freedAt()[token] = monotonicUs(); }
    static bool freed(int64_t token) { return freedAt()[size_t(token)] != 0; }
};

// A thread that sits inside a section until released.
struct Holder {
    std::atomic<int> stage{0};
    std::thread th;
    Holder() {
        th = std::thread([this] {
            ReaderSection reading;
            stage = 1;
            while (stage.load() != 2) std::this_thread::yield();
        });
        while (stage.load() != 1) std::this_thread::yield();
    }
    void release() {
        stage = 2;
        th.join();
    }
};

// Storage retired while a reader is inside its section waits for the reader,
// however long past the grace period; readers that entered later do not hold
// it back, nor do nested sections that have closed.
TEST_P(Retire, WaitsForReadersThatWereInside) {
    Holder reader;
    int64_t held = token();
    retireLaterCall(markFreed, uint64_t(held), 0);
    usleep(20000);
    EXPECT_EQ(retireCollect(), 1);
    EXPECT_FALSE(freed(held));
    {
        ReaderSection late;  // entered after the retirement
        reader.release();
        EXPECT_EQ(retireCollect(), 0);
        EXPECT_TRUE(freed(held));
    }
    {
        ReaderSection outer;
        ReaderSection nested;
    }
    int64_t idle = token();
    retireLaterCall(markFreed, uint64_t(idle), 0);
    EXPECT_EQ(retireCollect(), 0);  // nothing inside: freed at once
    EXPECT_TRUE(freed(idle));
}

// Threads beyond the reader slots share one count of threads inside; one of
// them inside holds what was retired meanwhile, and storage retired after it
// left is not held by it.
TEST_P(Retire, OverflowReadersHoldWhatWasRetired) {
    // Threads that have read once and stay alive take every slot (an ended
    // thread's slot would be given again).
    std::atomic<int> taken{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> owners;
    for (int i = 0; i < 1024; i++)
        owners.emplace_back([&] {
            { ReaderSection once; }
            taken++;
            while (!done.load()) usleep(1000);
        });
    while (taken.load() != 1024) usleep(1000);
    Holder overflow;
    int64_t held = token();
    retireLaterCall(markFreed, uint64_t(held), 0);
    // Another overflow reader comes and goes: the first is still inside.
    std::thread([] { ReaderSection passing; }).join();
    EXPECT_EQ(retireCollect(), 1);
    EXPECT_FALSE(freed(held));
    overflow.release();
    EXPECT_EQ(retireCollect(), 0);
    EXPECT_TRUE(freed(held));
    int64_t after = token();
    retireLaterCall(markFreed, uint64_t(after), 0);
    EXPECT_EQ(retireCollect(), 0);
    EXPECT_TRUE(freed(after));
    done = true;
    for (auto &t : owners) t.join();
}

// Threads that end give their slot back: thousands of short-lived reading
// threads, one after another, take a handful of slots and never reach the
// shared overflow count, and a thread that ends inside a section holds
// nothing back.
TEST_P(Retire, EndedThreadsGiveTheirSlotsBack) {
    int before = retireReaderSlotsTaken();
    for (int i = 0; i < 3000; i++) std::thread([] { ReaderSection once; }).join();
    EXPECT_LE(retireReaderSlotsTaken(), before + 2);
    std::thread([] { readerEnter(); }).join();  // ends with its section open
    int64_t held = token();
    retireLaterCall(markFreed, uint64_t(held), 0);
    EXPECT_EQ(retireCollect(), 0);
    EXPECT_TRUE(freed(held));
}

// Many retirements close together share batches; none is freed before its
// own grace period, and once all are due with nobody inside one collection
// frees them all.  A drain frees a batch still pending.
TEST_P(Retire, BatchesKeepEachGracePeriod) {
    constexpr int kCount = 300;
    std::vector<int64_t> retiredAt;
    int64_t lastDue = 0;
    for (int i = 0; i < kCount; i++) {
        int64_t grace = i % 3 == 0 ? kArrayGraceUs : kRecordGraceUs;
        retiredAt.push_back(monotonicUs());
        retireLaterCall(markFreed, uint64_t(token()), grace);
        lastDue = std::max(lastDue, monotonicUs() + grace);
        if (i % 10 == 0) retireCollect();
        int64_t until = monotonicUs() + 20;
        while (monotonicUs() < until) {
        }
    }
    EXPECT_GT(retireCollect(), 0);
    while (monotonicUs() < lastDue) usleep(500);
    EXPECT_EQ(retireCollect(), 0);
    for (int i = 0; i < kCount; i++) {
        int64_t grace = i % 3 == 0 ? kArrayGraceUs : kRecordGraceUs;
        ASSERT_TRUE(freed(i)) << i;
        EXPECT_GE(freedAt()[size_t(i)], retiredAt[size_t(i)] + grace) << i;
    }

    int64_t start = monotonicUs();
    for (int i = 0; i < 50; i++) retireLaterCall(markFreed, uint64_t(token()), kArrayGraceUs);
    retireLater(malloc(32), kRecordGraceUs);
    retireDrain();
    EXPECT_EQ(retireCollect(), 0);
    for (int i = kCount; i < kCount + 50; i++) {
        ASSERT_TRUE(freed(i)) << i;
        EXPECT_GE(freedAt()[size_t(i)], start + kArrayGraceUs) << i;
    }
}

// Readers that load a published object inside their sections never see it
// retired under them while the writer replaces it as fast as it can, with
// grace periods of zero (only the sections protect) and short ones (retired
// entries wait in batches for their look at the readers).
TEST_P(Retire, ReplacedObjectsStayValidForReadersInside) {
    constexpr uint32_t kLive = 0x600dcafe, kDead = 0xdeadbeef;
    struct Obj {
        std::atomic<uint32_t> magic{kLive};
    };
    static std::vector<Obj *> dead;
    dead.clear();
    std::atomic<Obj *> current{new Obj};
    std::atomic<bool> stop{false};
    std::atomic<long> sections{0}, badReads{0};
    std::vector<std::thread> readers;
    // Sections from shorter than the writer's retirement to longer than a
    // membarrier, the object checked throughout.
    for (int64_t holdUs : {0, 5, 50})
        readers.emplace_back([&, holdUs] {
            while (!stop.load(std::memory_order_relaxed)) {
                ReaderSection reading;
                Obj *o = current.load(std::memory_order_acquire);
                int64_t until = monotonicUs() + holdUs;
                do {
                    if (o->magic.load(std::memory_order_relaxed) != kLive) badReads++;
                } while (monotonicUs() < until);
                sections++;
            }
        });
    auto poison = [](uint64_t token) {
        Obj *o = reinterpret_cast<Obj *>(token);
        o->magic.store(kDead, std::memory_order_relaxed);
        dead.push_back(o);  // kept, so a late read sees the poison
    };
    for (int64_t grace : {int64_t(0), int64_t(300)}) {
        for (int i = 0; i < 20000; i++) {
            Obj *old = current.exchange(new Obj, std::memory_order_acq_rel);
            retireLaterCall(poison, reinterpret_cast<uint64_t>(old), grace);
        }
    }
    retireDrain();
    stop = true;
    for (auto &th : readers) th.join();
    EXPECT_GT(sections.load(), 0);
    EXPECT_EQ(badReads.load(), 0);
    EXPECT_EQ(dead.size(), 40000u);
    for (Obj *o : dead) delete o;
    delete current.load();
}

INSTANTIATE_TEST_SUITE_P(Readers, Retire, ::testing::Values(Mode::Barrier, Mode::Fence),
                         [](const ::testing::TestParamInfo<Mode> &info) {
                             return info.param == Mode::Barrier ? "membarrier" : "fence";
                         });

}  // namespace
