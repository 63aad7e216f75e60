#include "core/retire.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <unistd.h>
#include <vector>

#include <sys/syscall.h>
#if __has_include(<linux/membarrier.h>)
#include <linux/membarrier.h>
#define QAREL_MEMBARRIER_H 1
#endif

#include "core/fatal.h"

// ThreadSanitizer does not know that membarrier orders the readers' plain
// accesses, so a build for it keeps the fence on the reader side.
#if defined(__SANITIZE_THREAD__)
#define QAREL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QAREL_TSAN 1
#endif
#endif

#if defined(__NR_membarrier) && defined(QAREL_MEMBARRIER_H) && !defined(QAREL_TSAN)
#define QAREL_MEMBARRIER 1
#endif

constinit thread_local std::atomic<uint64_t> *readerFast __attribute__((tls_model("initial-exec"))) = nullptr;
constinit thread_local int readerDepth __attribute__((tls_model("initial-exec"))) = 0;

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

// What only the out-of-line forms of a thread's sections use.
struct ThreadSlot {
    ReaderSlot *slot = nullptr;
    bool overflow = false;
};
thread_local ThreadSlot threadSlot;

// Slots of threads that ended, for the next thread that reads: a host that
// starts and stops packet threads (or a benchmark, thousands of times) would
// otherwise spend the slots, and every later thread would announce its
// sections on the one shared overflow counter.
std::mutex slotLock;
std::vector<int> &freeSlots() {
    static auto *slots = new std::vector<int>;
    return *slots;
}

// Gives the thread's slot back when the thread ends.  A section left open
// by an ending thread is closed: the thread holds nothing any more.  A
// retirement that waits for the slot's old sequence sees it change.
struct SlotOwner {
    int slot = -1;
    ~SlotOwner() {
        if (slot < 0) return;
        std::atomic<uint64_t> &seq = readerSlots[slot].seq;
        uint64_t s = seq.load(std::memory_order_relaxed);
        if (s & 1) seq.store(s + 1, std::memory_order_release);
        threadSlot.slot = nullptr;
        readerFast = nullptr;
        readerDepth = 0;
        std::lock_guard<std::mutex> hold(slotLock);
        try {
            freeSlots().push_back(slot);
        } catch (...) {
            // the slot stays taken; nothing else is lost
        }
    }
};
thread_local SlotOwner slotOwner;

// The calling thread's first section: a slot given back by an ended
// thread, else a fresh one, else the overflow counter.
__attribute__((noinline)) void takeSlot(ThreadSlot &t) {
    int i = -1;
    {
        std::lock_guard<std::mutex> hold(slotLock);
        auto &slots = freeSlots();
        if (!slots.empty()) {
            i = slots.back();
            slots.pop_back();
        }
    }
    if (i < 0) i = readerSlotsUsed.fetch_add(1, std::memory_order_relaxed);
    if (i >= kReaderSlots) {
        t.overflow = true;
        return;
    }
    t.slot = &readerSlots[i];
    slotOwner.slot = i;
}

// How a reader's announcement is ordered before its loads.  kFence: a full
// fence in every outermost readerEnter.  kBarrier: only a compiler barrier;
// before it looks at the slots the writer makes every running thread of the
// process execute a full barrier (membarrier), which stands in for the
// fences of all readers at once.  Chosen once, before the first section or
// snapshot (both go through modeOnce), and never changed.
enum : int { kUnset = 0, kFence = 1, kBarrier = 2 };
std::atomic<int> readerMode{kUnset};
std::once_flag modeOnce;

#ifdef QAREL_MEMBARRIER
bool registerMembarrier() {
    if (getenv("qarelNOMEMBARRIER") != nullptr) return false;
    long cmds = syscall(__NR_membarrier, MEMBARRIER_CMD_QUERY, 0);
    if (cmds < 0 || (cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0 ||
        (cmds & MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0)
        return false;
    return syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0) == 0;
}
#else
bool registerMembarrier() { return false; }
#endif

// Registration completes before the mode says kBarrier: the release store
// pairs with the readers' acquire load, and every snapshot passes the same
// once_flag first, so the writer never looks at the slots under another
// mode than a reader used.
__attribute__((noinline)) void decideMode() {
    std::call_once(modeOnce, [] {
        readerMode.store(registerMembarrier() ? kBarrier : kFence, std::memory_order_release);
    });
}

int chosenMode() {
    int m = readerMode.load(std::memory_order_acquire);
    if (m != kUnset) return m;
    decideMode();
    return readerMode.load(std::memory_order_acquire);
}

}  // namespace

// The outermost entry of a thread without the inline form: its first
// section, the fence mode, or a thread beyond the slots.
void readerEnterSlow() {
    ThreadSlot &t = threadSlot;
    if (t.slot == nullptr && !t.overflow) takeSlot(t);
    if (t.slot != nullptr) {
        t.slot->seq.store(t.slot->seq.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    } else {
        overflowInside.fetch_add(1, std::memory_order_relaxed);
    }
    // Either the writer sees this reader inside, or this reader sees what
    // the writer unpublished before it looked at the readers (retire.h).
    if (readerMode.load(std::memory_order_acquire) == kBarrier) {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        // The mode never changes once chosen: the thread's later sections
        // take the inline form.
        if (t.slot != nullptr) readerFast = &t.slot->seq;
    } else {
        chosenMode();
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
}

void readerExitSlow() {
    ThreadSlot &t = threadSlot;
    if (t.slot != nullptr)
        t.slot->seq.store(t.slot->seq.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    else
        overflowInside.fetch_sub(1, std::memory_order_release);
}

bool retireForceFenceReaders() {
    std::call_once(modeOnce, [] { readerMode.store(kFence, std::memory_order_release); });
    return readerMode.load(std::memory_order_acquire) == kFence;
}

bool retireReadersUseBarrier() { return chosenMode() == kBarrier; }

int retireReaderSlotsTaken() {
    int used = readerSlotsUsed.load(std::memory_order_acquire);
    return used < kReaderSlots ? used : kReaderSlots;
}

int64_t monotonicUs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

namespace {

// A batch of retirements shares one look at the readers (one barrier, one
// snapshot of the slots).  In kBarrier mode a batch closes when the last
// barrier is kBarrierGapUs old, when it holds kBatchMax entries, or as soon
// as one of its entries is due, so that batching never holds an entry past
// its grace period.  In kFence mode the barrier is a plain fence and every
// collection closes the batch.
constexpr int64_t kBarrierGapUs = 500;
constexpr size_t kBatchMax = 4096;

struct Waiting {
    int slot;
    uint64_t seq;
};

struct Retired {
    void *ptr;
    void (*fn)(uint64_t);  // instead of free(ptr): fn(token)
    uint64_t token;
    int64_t freeAt;
};

// Consecutive entries of one queue retired before one snapshot, and the
// readers that snapshot saw inside.  Readers seen to have left are dropped
// from waits, so a batch is clear once waits is empty and no overflow
// reader holds it.
struct Batch {
    uint64_t gen;  // snapshot number
    size_t count;  // entries of the queue's front that belong to it
    bool overflow; // an overflow reader was inside at the snapshot
    std::vector<Waiting> waits;
};

// Retired storage with one grace period, in retirement order, so that the
// times it may be freed only grow from front to back: a collection stops at
// the first entry that is not due.  The entries behind those the batches
// count are pending: not yet covered by a snapshot, never freed.
struct RetireQueue {
    int64_t graceUs;
    std::deque<Retired> items;
    std::deque<Batch> batches;
    size_t settled = 0;  // entries counted by batches
};

// Never destroyed: storage still waiting at exit stays reachable instead of
// being dropped by a static destructor.
std::vector<RetireQueue> &retireQueues() {
    static auto *queues = new std::vector<RetireQueue>;
    return *queues;
}

// Command-thread state of the batching.
size_t pendingCount = 0;
int64_t pendingDueAt = INT64_MAX;  // earliest freeAt among pending entries
int64_t lastBarrierUs = INT64_MIN / 2;
uint64_t snapshotGen = 0;
// Latest snapshot after which the overflow readers were all seen outside:
// batches up to it are not held by overflow readers.
uint64_t overflowIdleGen = 0;

RetireQueue &queueFor(int64_t graceUs) {
    auto &queues = retireQueues();
    for (auto &q : queues)
        if (q.graceUs == graceUs) return q;
    queues.push_back(RetireQueue{graceUs, {}, {}, 0});
    return queues.back();
}

// The writer's half of the pairing with readerEnter: after it, every reader
// either is seen inside by the slot loads that follow or its loads in the
// section see what was unpublished before.
void readerBarrier() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
#ifdef QAREL_MEMBARRIER
    if (chosenMode() == kBarrier && syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0)
        qarelFatal("error in membarrier after its registration");
#endif
}

// Closes the pending batch.  Its entries were unpublished before they were
// retired, so before this barrier; looking at the readers later than at each
// retirement is still sound: a reader that entered after an unpublish and
// before the barrier either has its odd sequence seen here or, its store
// being ordered after the barrier in its thread, loads only what replaced
// the storage.  A later look only adds readers to wait for.
void closeBatch(int64_t now) {
    readerBarrier();
    snapshotGen++;
    std::vector<Waiting> inside;
    int used = readerSlotsUsed.load(std::memory_order_acquire);
    if (used > kReaderSlots) used = kReaderSlots;
    for (int i = 0; i < used; i++) {
        uint64_t s = readerSlots[i].seq.load(std::memory_order_acquire);
        if (s & 1) inside.push_back({i, s});
    }
    // The overflow count is announced by a read-modify-write; the barrier
    // above orders it like a slot's store.
    bool overflow = overflowInside.load(std::memory_order_acquire) > 0;
    for (auto &q : retireQueues()) {
        size_t fresh = q.items.size() - q.settled;
        if (fresh == 0) continue;
        q.batches.push_back(Batch{snapshotGen, fresh, overflow, inside});
        q.settled += fresh;
    }
    pendingCount = 0;
    pendingDueAt = INT64_MAX;
    lastBarrierUs = now;
}

// Whether every reader that the batch's snapshot saw inside has left since.
bool batchClear(Batch &b) {
    for (size_t i = 0; i < b.waits.size();) {
        const Waiting &w = b.waits[i];
        if (readerSlots[w.slot].seq.load(std::memory_order_acquire) == w.seq) return false;
        b.waits[i] = b.waits.back();
        b.waits.pop_back();
    }
    if (b.overflow && overflowIdleGen < b.gen) return false;
    b.overflow = false;
    return true;
}

// Bytes of retired storage freed since the heap was last trimmed.
size_t freedSinceTrim = 0;
int64_t lastRetireUs = 0;  // when storage was last retired
constexpr size_t kTrimBytes = size_t(1) << 20;
constexpr int64_t kIdleUs = 10000;
// Less than kTrimBytes freed: given back after a longer quiet spell, so
// that a control plane sending a line now and then does not pay a trim
// per line.
constexpr int64_t kQuietUs = 1000000;

// When the freed storage may go back to the system (INT64_MAX: none freed).
int64_t trimDueAt() {
    if (freedSinceTrim == 0) return INT64_MAX;
    return lastRetireUs + (freedSinceTrim >= kTrimBytes ? kIdleUs : kQuietUs);
}
// An idle command thread looks again this often while a reader that was
// inside holds storage that is due.
constexpr int64_t kRecheckUs = 2000;

std::vector<void (*)()> &settleHooks() {
    static auto *hooks = new std::vector<void (*)()>;
    return *hooks;
}

int collect(bool force, bool idle = false) {
    try {
        // Seen outside now, so outside after every snapshot taken so far.
        if (overflowInside.load(std::memory_order_acquire) == 0) overflowIdleGen = snapshotGen;
        int64_t now = 0;
        if (pendingCount > 0) {
            now = monotonicUs();
            if (force || chosenMode() != kBarrier || pendingDueAt <= now || pendingCount >= kBatchMax ||
                now - lastBarrierUs >= kBarrierGapUs)
                closeBatch(now);
        }
        size_t left = 0;
        for (auto &q : retireQueues()) {
            while (!q.batches.empty()) {
                Batch &b = q.batches.front();
                if (now == 0) now = monotonicUs();
                if (q.items.front().freeAt > now || !batchClear(b)) break;
                while (b.count > 0 && q.items.front().freeAt <= now) {
                    const Retired &r = q.items.front();
                    if (r.fn != nullptr) {
                        r.fn(r.token);
                    } else {
                        freedSinceTrim += malloc_usable_size(r.ptr);
                        free(r.ptr);
                    }
                    q.items.pop_front();
                    b.count--;
                    q.settled--;
                }
                if (b.count > 0) break;
                q.batches.pop_front();
            }
            left += q.items.size();
        }
        // A burst of changes has settled (nothing retired for a while):
        // what the burst's freed storage took goes back to the system
        // instead of staying resident.  Never in the middle of a burst,
        // where it would slow every line.
        if (freedSinceTrim > 0 && (now != 0 || idle)) {
            if (now == 0) now = monotonicUs();
            if (now >= trimDueAt()) {
                malloc_trim(0);
                freedSinceTrim = 0;
                for (auto fn : settleHooks()) fn();
            }
        }
        return int(left);
    } catch (...) {
        qarelFatal("error allocating memory");
    }
}

void retire(void *p, void (*fn)(uint64_t), uint64_t token, int64_t graceUs) {
    try {
        RetireQueue &q = queueFor(graceUs);
        lastRetireUs = monotonicUs();
        int64_t freeAt = lastRetireUs + graceUs;
        q.items.push_back(Retired{p, fn, token, freeAt});
        pendingCount++;
        if (freeAt < pendingDueAt) pendingDueAt = freeAt;
    } catch (...) {
        qarelFatal("error allocating memory");
    }
    collect(false);
}

}  // namespace

void retireLater(void *p, int64_t graceUs) {
    if (p == nullptr) return;
    retire(p, nullptr, 0, graceUs);
}

void retireLaterCall(void (*fn)(uint64_t token), uint64_t token, int64_t graceUs) {
    retire(nullptr, fn, token, graceUs);
}

int retireCollect() { return collect(false); }

void retireNoteFreed(size_t bytes) { freedSinceTrim += bytes; }

void retireOnSettle(void (*fn)()) {
    try {
        settleHooks().push_back(fn);
    } catch (...) {
        qarelFatal("error allocating memory");
    }
}

int64_t retireIdle() {
    collect(false, true);
    int64_t due = INT64_MAX;
    for (auto &q : retireQueues())
        if (!q.items.empty() && q.items.front().freeAt < due) due = q.items.front().freeAt;
    int64_t trimAt = trimDueAt();
    if (due == INT64_MAX && trimAt == INT64_MAX) return -1;
    int64_t now = monotonicUs();
    if (due != INT64_MAX) return due > now ? due - now : kRecheckUs;
    return trimAt > now ? trimAt - now : 0;
}

void retireDrain() {
    while (collect(true) > 0) usleep(1000);
}
