#include "core/retire.h"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <unistd.h>
#include <vector>

#include "core/fatal.h"

namespace {

// One slot per reading thread: its section sequence, odd while inside.
struct alignas(64) ReaderSlot {
    std::atomic<uint64_t> seq{0};
};

constexpr int kReaderSlots = 1024;
ReaderSlot readerSlots[kReaderSlots];
std::atomic<int> readerSlotsUsed{0};
// Threads beyond the slots share one counter of threads inside.
std::atomic<int> overflowInside{0};

struct ThreadReader {
    ReaderSlot *slot = nullptr;
    bool overflow = false;
    int depth = 0;
};
// Initial-exec: one load off the thread pointer, no __tls_get_addr call.
thread_local ThreadReader threadReader __attribute__((tls_model("initial-exec")));

struct Waiting {
    int slot;
    uint64_t seq;
};

struct Retired {
    void *ptr;
    void (*fn)(uint64_t);  // instead of free(ptr): fn(token)
    uint64_t token;
    int64_t freeAt;
    uint32_t waits;  // readers inside at retirement: the next entries of the queue's waits
    bool overflow;   // an overflow reader was inside
};

// Retired storage with one grace period, in retirement order, so that the
// times it may be freed only grow from front to back: a collection stops at
// the first entry that is not due.
struct RetireQueue {
    int64_t graceUs;
    std::deque<Retired> items;
    std::deque<Waiting> waits;
};

// Never destroyed: storage still waiting at exit stays reachable instead of
// being dropped by a static destructor.
std::vector<RetireQueue> &retireQueues() {
    static auto *queues = new std::vector<RetireQueue>;
    return *queues;
}
bool overflowSeenIdle = false;

RetireQueue &queueFor(int64_t graceUs) {
    auto &queues = retireQueues();
    for (auto &q : queues)
        if (q.graceUs == graceUs) return q;
    queues.push_back(RetireQueue{graceUs, {}, {}});
    return queues.back();
}

// Whether every reader that was inside when the front entry was retired
// has left its section since.
bool readersLeft(const RetireQueue &q) {
    const Retired &r = q.items.front();
    for (uint32_t i = 0; i < r.waits; i++) {
        const Waiting &w = q.waits[i];
        if (readerSlots[w.slot].seq.load(std::memory_order_acquire) == w.seq) return false;
    }
    return !r.overflow || overflowSeenIdle;
}

}  // namespace

void readerEnter() {
    ThreadReader &t = threadReader;
    if (t.depth++ > 0) return;
    if (t.slot == nullptr && !t.overflow) {
        int i = readerSlotsUsed.fetch_add(1, std::memory_order_relaxed);
        if (i < kReaderSlots)
            t.slot = &readerSlots[i];
        else
            t.overflow = true;
    }
    if (t.slot != nullptr) {
        t.slot->seq.store(t.slot->seq.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    } else {
        overflowInside.fetch_add(1, std::memory_order_relaxed);
    }
    // Either the writer sees this reader inside, or this reader sees what
    // the writer published before it retired the old storage.
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

void readerExit() {
    ThreadReader &t = threadReader;
    if (--t.depth > 0) return;
    if (t.slot != nullptr)
        t.slot->seq.store(t.slot->seq.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    else
        overflowInside.fetch_sub(1, std::memory_order_release);
}

int64_t monotonicUs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

namespace {

void retire(void *p, void (*fn)(uint64_t), uint64_t token, int64_t graceUs) {
    // Pairs with the fence in readerEnter: the storage was unpublished
    // before the readers are looked at.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    try {
        RetireQueue &q = queueFor(graceUs);
        Retired r{p, fn, token, monotonicUs() + graceUs, 0, false};
        int used = readerSlotsUsed.load(std::memory_order_acquire);
        if (used > kReaderSlots) used = kReaderSlots;
        for (int i = 0; i < used; i++) {
            uint64_t s = readerSlots[i].seq.load(std::memory_order_acquire);
            if (s & 1) {
                q.waits.push_back({i, s});
                r.waits++;
            }
        }
        if (overflowInside.load(std::memory_order_acquire) > 0) {
            r.overflow = true;
            overflowSeenIdle = false;
        }
        q.items.push_back(r);
    } catch (...) {
        qarelFatal("error allocating memory");
    }
    retireCollect();
}

}  // namespace

void retireLater(void *p, int64_t graceUs) {
    if (p == nullptr) return;
    retire(p, nullptr, 0, graceUs);
}

void retireLaterCall(void (*fn)(uint64_t token), uint64_t token, int64_t graceUs) {
    retire(nullptr, fn, token, graceUs);
}

int retireCollect() {
    if (overflowInside.load(std::memory_order_acquire) == 0) overflowSeenIdle = true;
    int64_t now = 0;
    size_t left = 0;
    for (auto &q : retireQueues()) {
        while (!q.items.empty()) {
            const Retired &r = q.items.front();
            if (now == 0) now = monotonicUs();
            if (r.freeAt > now || !readersLeft(q)) break;
            if (r.fn != nullptr)
                r.fn(r.token);
            else
                free(r.ptr);
            q.waits.erase(q.waits.begin(), q.waits.begin() + r.waits);
            q.items.pop_front();
        }
        left += q.items.size();
    }
    return int(left);
}

void retireDrain() {
    while (retireCollect() > 0) usleep(1000);
}
