#include "core/retire.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <ctime>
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
thread_local ThreadReader threadReader;

struct Waiting {
    int slot;
    uint64_t seq;
};

struct Retired {
    void *ptr;
    void (*fn)(uint64_t);  // instead of free(ptr): fn(token)
    uint64_t token;
    int64_t freeAt;
    uint32_t firstWait, waits;  // readers inside at retirement, in waitList
    bool overflow;              // an overflow reader was inside
};

// Never destroyed: storage still waiting at exit stays reachable instead of
// being dropped by a static destructor.
std::vector<Retired> &retiredList() {
    static auto *list = new std::vector<Retired>;
    return *list;
}
std::vector<Waiting> &waitList() {
    static auto *list = new std::vector<Waiting>;
    return *list;
}
bool overflowSeenIdle = false;
// Earliest time at which anything on the list may be freed.
int64_t nextDue = INT64_MAX;

bool readersLeft(const Retired &r) {
    const auto &waits = waitList();
    for (uint32_t i = 0; i < r.waits; i++) {
        const Waiting &w = waits[r.firstWait + i];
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
        auto &waits = waitList();
        Retired r{p, fn, token, monotonicUs() + graceUs, uint32_t(waits.size()), 0, false};
        int used = readerSlotsUsed.load(std::memory_order_acquire);
        if (used > kReaderSlots) used = kReaderSlots;
        for (int i = 0; i < used; i++) {
            uint64_t s = readerSlots[i].seq.load(std::memory_order_acquire);
            if (s & 1) {
                waits.push_back({i, s});
                r.waits++;
            }
        }
        if (overflowInside.load(std::memory_order_acquire) > 0) {
            r.overflow = true;
            overflowSeenIdle = false;
        }
        retiredList().push_back(r);
        if (r.freeAt < nextDue) nextDue = r.freeAt;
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
    auto &list = retiredList();
    if (list.empty()) return 0;
    if (overflowInside.load(std::memory_order_acquire) == 0) overflowSeenIdle = true;
    int64_t now = monotonicUs();
    // Nothing is due yet: the command thread does not walk the list for
    // every line it runs.
    if (now < nextDue) return int(list.size());
    nextDue = INT64_MAX;
    auto &waits = waitList();
    size_t kept = 0, keptWaits = 0;
    for (size_t i = 0; i < list.size(); i++) {
        Retired r = list[i];
        if (r.freeAt <= now && readersLeft(r)) {
            if (r.fn != nullptr)
                r.fn(r.token);
            else
                free(r.ptr);
            continue;
        }
        // Compact the wait entries of what stays; they only move down.
        for (uint32_t w = 0; w < r.waits; w++) waits[keptWaits + w] = waits[r.firstWait + w];
        r.firstWait = uint32_t(keptWaits);
        keptWaits += r.waits;
        if (r.freeAt < nextDue) nextDue = r.freeAt;
        list[kept++] = r;
    }
    list.resize(kept);
    waits.resize(keptWaits);
    return int(kept);
}

void retireDrain() {
    while (retireCollect() > 0) usleep(1000);
}
