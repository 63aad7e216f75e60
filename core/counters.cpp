#include "core/counters.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "core/fatal.h"
#include "core/retire.h"

constinit thread_local CounterPair *tlsCounterRow __attribute__((tls_model("initial-exec"))) = nullptr;

// In a line of its own: read by every frame, written only when it turns.
alignas(64) std::atomic<bool> counterLogOn{false};

namespace {

// Rows are reserved address ranges: pages are backed when first counted
// into, so a shard costs memory only for the ids it has touched.  Each
// starts with its log (core/counters.h).
constexpr size_t kRowBytes = size_t(kCounterCapacity) * sizeof(CounterPair);

CounterPair *rows[kCounterShards];
std::atomic<int> rowCount{0};
// Whether a shard's thread has ended; its counts stay and the next joining
// thread takes it over.
bool rowFree[kCounterShards];
std::mutex joinLock;
// The shard the logs are folded into (-1 until the first fold needs it).
std::atomic<int> foldShard{-1};
// Held by whoever folds: the folder thread, a reader, the command thread
// before it zeroes recycled pairs.  Never taken on the packet path; never
// destroyed (the folder may run while statics are torn down).
std::mutex &foldLock() {
    static auto *lock = new std::mutex;
    return *lock;
}

// Command thread state.
uint32_t nextId = kCounterSink;
uint32_t placedTop = kCounterPlaced;  // end of the highest placed block claimed
uint32_t inUse = 0;
uint32_t placedInUse = 0;
CounterLogMode logMode = CounterLogMode::Auto;
std::map<uint32_t, std::vector<CounterId>> &freeLists() {
    static auto *lists = new std::map<uint32_t, std::vector<CounterId>>;
    return *lists;
}

// Gives the shard back when its thread ends.
struct RowOwner {
    int shard = -1;
    ~RowOwner() {
        if (shard < 0) return;
        std::lock_guard<std::mutex> hold(joinLock);
        rowFree[shard] = true;
        tlsCounterRow = nullptr;
    }
};
thread_local RowOwner rowOwner;

void recycle(uint64_t token) {
    auto n = uint32_t(token >> 32);
    auto id = CounterId(token);
    try {
        freeLists()[n].push_back(id);
    } catch (...) {
        qarelFatal("error allocating memory");
    }
}

}  // namespace

namespace {

// A new shard with an empty log, published to the readers.  Under joinLock.
int newShard() {
    int count = rowCount.load(std::memory_order_relaxed);
    if (count >= kCounterShards) qarelFatal("too many counting threads");
    void *p = mmap(nullptr, kCounterLogBytes + kRowBytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) qarelFatal("error allocating memory");
    auto *row = reinterpret_cast<CounterPair *>(static_cast<unsigned char *>(p) + kCounterLogBytes);
    counterLogOf(row)->limit = kCounterLogEntries;
    rows[count] = row;
    rowCount.store(count + 1, std::memory_order_release);
    return count;
}

}  // namespace

CounterPair *counterJoin() {
    if (tlsCounterRow != nullptr) return tlsCounterRow;
    std::lock_guard<std::mutex> hold(joinLock);
    int count = rowCount.load(std::memory_order_relaxed);
    int shard = -1;
    for (int i = 0; i < count; i++) {
        if (rowFree[i]) {
            shard = i;
            break;
        }
    }
    if (shard < 0) shard = newShard();
    rowFree[shard] = false;
    rowOwner.shard = shard;
    tlsCounterRow = rows[shard];
    return tlsCounterRow;
}

namespace {

// ---- Folding the logs ----

int64_t relaxedLoad(const int64_t &v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); }
void relaxedAdd(int64_t &v, int64_t d) { __atomic_store_n(&v, relaxedLoad(v) + d, __ATOMIC_RELAXED); }

// Whether a log holds entries not yet folded.  Any thread, no lock: a tail
// that reads equal to the head was stored (release) after its entries were
// in the folded shard.
bool logPending(CounterLog *log) {
    return __atomic_load_n(&log->head, __ATOMIC_ACQUIRE) != __atomic_load_n(&log->tail, __ATOMIC_ACQUIRE);
}

// The folded shard, made on first need.  Under foldLock (joinLock taken
// inside it only here, and never the other way round).
CounterPair *foldRow() {
    int f = foldShard.load(std::memory_order_relaxed);
    if (f < 0) {
        std::lock_guard<std::mutex> hold(joinLock);
        f = newShard();
        foldShard.store(f, std::memory_order_relaxed);
    }
    return rows[f];
}

// Folds log up to its published head into into; returns the entries
// folded.  Under foldLock.  The pairs' lines are random ones in a row that
// may be far larger than the caches: each is prefetched a few entries ahead
// so that their misses overlap.
constexpr uint64_t kFoldAhead = 16;
uint64_t foldLog(CounterLog *log, CounterPair *into) {
    uint64_t t = __atomic_load_n(&log->tail, __ATOMIC_RELAXED);
    uint64_t h = __atomic_load_n(&log->head, __ATOMIC_ACQUIRE);
    if (h == t) return 0;
    auto pairOf = [&](uint64_t e) -> CounterPair & {
        return into[uint32_t(e) < kCounterCapacity ? uint32_t(e) : 0];
    };
    for (uint64_t i = t; i < h && i < t + kFoldAhead; i++)
        __builtin_prefetch(&pairOf(log->entries[i % kCounterLogEntries]), 1);
    for (uint64_t i = t; i < h; i++) {
        if (i + kFoldAhead < h) __builtin_prefetch(&pairOf(log->entries[(i + kFoldAhead) % kCounterLogEntries]), 1);
        uint64_t e = log->entries[i % kCounterLogEntries];
        CounterPair &c = pairOf(e);
        relaxedAdd(c.packets, 1);
        relaxedAdd(c.bytes, int64_t(e >> 32));
    }
    // The entries are in the folded shard before the tail says so, and read
    // before the producer may write their slots again.
    __atomic_store_n(&log->tail, h, __ATOMIC_RELEASE);
    __atomic_store_n(&log->limit, h + kCounterLogEntries, __ATOMIC_RELEASE);
    return h - t;
}

// Folds every log up to its head; returns the most entries one log had.
// Takes foldLock when some log has entries (a reader's look at idle logs
// costs a load of two lines per shard).
uint64_t foldAll() {
    int count = rowCount.load(std::memory_order_acquire);
    bool any = false;
    for (int s = 0; s < count && !any; s++) any = logPending(counterLogOf(rows[s]));
    if (!any) return 0;
    std::lock_guard<std::mutex> hold(foldLock());
    CounterPair *into = foldRow();
    count = rowCount.load(std::memory_order_acquire);
    uint64_t most = 0;
    for (int s = 0; s < count; s++) {
        uint64_t n = foldLog(counterLogOf(rows[s]), into);
        if (n > most) most = n;
    }
    return most;
}

// The folder thread: folds the logs while they are on, sleeping between
// rounds for as long as keeps every log between an eighth and a third full
// when it comes (fewer wake-ups cost less of its core; a full
// log only counts in the row again, so a late round costs speed, not
// counts), and waits for the logs to turn on while they are off.
struct Folder {
    std::mutex lock;
    std::condition_variable wake;
    bool run = false;   // the logs are on and the folder may fold
    bool stop = false;
    std::thread *thread = nullptr;
    pid_t pid = 0;  // of the process that started it (a forked child has no folder)
    clockid_t clock{};
    std::atomic<bool> clockSet{false};
};
Folder &folder() {
    static auto *f = new Folder;
    return *f;
}

void folderMain() {
    Folder &f = folder();
    // Short sleeps that end when asked to (the default slack is 50 us).
    prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
    pthread_setname_np(pthread_self(), "qarel-fold");
    if (pthread_getcpuclockid(pthread_self(), &f.clock) == 0) f.clockSet.store(true, std::memory_order_release);
    int64_t sleepUs = 100;
    std::unique_lock<std::mutex> hold(f.lock);
    while (!f.stop) {
        if (!f.run) {
            hold.unlock();
            foldAll();  // what the logs still hold
            hold.lock();
            if (!f.run && !f.stop) f.wake.wait(hold);
            continue;
        }
        hold.unlock();
        uint64_t most = foldAll();
        hold.lock();
        if (most > kCounterLogEntries / 3 && sleepUs > 10) sleepUs /= 2;
        if (most < kCounterLogEntries / 8 && sleepUs < 2000) sleepUs *= 2;
        f.wake.wait_for(hold, std::chrono::microseconds(sleepUs));
    }
}

// Stops and joins the folder when the library goes away (exit or unload),
// so that it never runs code that is unmapped.
struct FolderStop {
    ~FolderStop() {
        Folder &f = folder();
        {
            std::lock_guard<std::mutex> hold(f.lock);
            if (f.thread == nullptr || f.pid != getpid()) return;
            f.stop = true;
        }
        f.wake.notify_all();
        f.thread->join();
    }
} folderStop;

// Sets counterLogOn and the folder from the mode and the placed pairs in
// use.  Command thread.
void logApply() {
    static bool autoOn = false;
    if (placedInUse >= kCounterLogFromPairs) autoOn = true;
    if (placedInUse < kCounterLogFromPairs / 2) autoOn = false;
    bool on = logMode == CounterLogMode::On || logMode == CounterLogMode::OnWithoutFolder ||
              (logMode == CounterLogMode::Auto && autoOn);
    bool run = on && logMode != CounterLogMode::OnWithoutFolder;
    if (on == counterLogOn.load(std::memory_order_relaxed) && (!on || run == folder().run)) return;
    if (on) {
        std::lock_guard<std::mutex> hold(foldLock());
        foldRow();  // readers sum it from now on
    }
    counterLogOn.store(on, std::memory_order_relaxed);
    Folder &f = folder();
    std::lock_guard<std::mutex> hold(f.lock);
    f.run = run;
    if (run && f.thread == nullptr) {
        try {
            f.thread = new std::thread(folderMain);
        } catch (...) {
            qarelFatal("error starting the counter folder");
        }
        f.pid = getpid();
    }
    f.wake.notify_all();
}

// A recycled id still holds its old counts: zero it in every shard.  No
// reader can count into it, so plain relaxed stores suffice.  Pairs that
// read 0 already are left alone: an id that was never counted lies on pages
// no thread wrote, which stay unbacked.  The logs are folded first, under
// the fold lock held through the zeroing: every reader that counted into
// the old record has left and published its entries, so none of them is
// folded into the new one later.
void zeroShards(CounterId id, uint32_t n) {
    foldAll();
    std::lock_guard<std::mutex> hold(foldLock());
    int count = rowCount.load(std::memory_order_acquire);
    for (int s = 0; s < count; s++) {
        for (uint32_t k = 0; k < n; k++) {
            CounterPair &c = rows[s][id + k];
            std::atomic_ref<int64_t> packets(c.packets), bytes(c.bytes);
            if (packets.load(std::memory_order_relaxed) != 0) packets.store(0, std::memory_order_relaxed);
            if (bytes.load(std::memory_order_relaxed) != 0) bytes.store(0, std::memory_order_relaxed);
        }
    }
}

// A carry whose old block readers may still count into (counterCarryLater).
struct Carry {
    CounterId from, to;
    uint32_t n;
    CounterPair carried[kCounterSink];
};

// Every reader that could hold the old record has left and published its
// log entries: fold them, then add what from counted after the copy to to,
// in the folded shard, under the fold lock that all its writers hold.
void carryDue(uint64_t token) {
    auto *c = reinterpret_cast<Carry *>(token);
    foldAll();
    {
        std::lock_guard<std::mutex> hold(foldLock());
        CounterPair *into = foldRow();
        int count = rowCount.load(std::memory_order_acquire);
        for (uint32_t k = 0; k < c->n; k++) {
            CounterPair sum{0, 0};
            for (int s = 0; s < count; s++) {
                sum.packets += relaxedLoad(rows[s][c->from + k].packets);
                sum.bytes += relaxedLoad(rows[s][c->from + k].bytes);
            }
            int64_t packets = sum.packets - c->carried[k].packets, bytes = sum.bytes - c->carried[k].bytes;
            if (packets != 0) relaxedAdd(into[c->to + k].packets, packets);
            if (bytes != 0) relaxedAdd(into[c->to + k].bytes, bytes);
        }
    }
    delete c;
}

}  // namespace

CounterId counterAlloc(uint32_t n) {
    if (n == 0) return kNoCounter;
    CounterId id = kNoCounter;
    auto &lists = freeLists();
    auto it = lists.find(n);
    if (it != lists.end() && !it->second.empty()) {
        id = it->second.back();
        it->second.pop_back();
        zeroShards(id, n);
    } else {
        if (n > kCounterPlaced - nextId) return kNoCounter;
        // Never used before: every shard reads 0 there already.
        id = nextId;
        nextId += n;
    }
    inUse += n;
    return id;
}

CounterId counterClaim(CounterId id, uint32_t n) {
    if (id < kCounterPlaced || n > kCounterCapacity - id) qarelFatal("counter block outside the placed range");
    // Above every block claimed so far nothing was ever counted: the
    // pages there stay unbacked.
    if (id < placedTop) zeroShards(id, n);
    if (id + n > placedTop) placedTop = id + n;
    inUse += n;
    placedInUse += n;
    if (placedInUse >= kCounterLogFromPairs && placedInUse - n < kCounterLogFromPairs) logApply();
    return id;
}

void counterRelease(CounterId id, uint32_t n) {
    if (id < kCounterSink || n == 0) return;
    inUse -= n;
    // A placed block is taken again with its record's place.
    if (id >= kCounterPlaced) {
        placedInUse -= n;
        if (placedInUse < kCounterLogFromPairs / 2 && placedInUse + n >= kCounterLogFromPairs / 2) logApply();
        return;
    }
    retireLaterCall(&recycle, uint64_t(n) << 32 | id, kRecordGraceUs);
}

void counterCarryLater(CounterId from, CounterId to, uint32_t n, const CounterPair *carried) {
    if (from < kCounterSink || to < kCounterSink || n == 0 || n > kCounterSink) return;
    if (from > kCounterCapacity - n || to > kCounterCapacity - n) return;
    Carry *c = new (std::nothrow) Carry{from, to, n, {}};
    if (c == nullptr) qarelFatal("error allocating memory");
    for (uint32_t k = 0; k < n; k++) c->carried[k] = carried[k];
    retireLaterCall(&carryDue, reinterpret_cast<uint64_t>(c), kRecordGraceUs);
}

CounterPair counterRead(CounterId id) {
    CounterPair sum{0, 0};
    counterReadRange(id, 1, &sum);
    return sum;
}

void counterReadRange(CounterId id, uint32_t n, CounterPair *out) {
    if (id >= kCounterCapacity) return;
    if (n > kCounterCapacity - id) n = kCounterCapacity - id;
    foldAll();
    // Pairs in the sink read 0.
    uint32_t first = id < kCounterSink ? kCounterSink - id : 0;
    int count = rowCount.load(std::memory_order_acquire);
    for (int s = 0; s < count; s++) {
        for (uint32_t k = first; k < n; k++) {
            CounterPair &c = rows[s][id + k];
            out[k].packets += std::atomic_ref<int64_t>(c.packets).load(std::memory_order_relaxed);
            out[k].bytes += std::atomic_ref<int64_t>(c.bytes).load(std::memory_order_relaxed);
        }
    }
}

CounterPair counterReadAt(const CounterId &field, uint32_t k) { return counterRead(counterIdOf(field) + k); }

uint32_t counterInUse() { return inUse; }

void counterLogSet(CounterLogMode mode) {
    logMode = mode;
    logApply();
}

uint64_t counterLogPending() {
    uint64_t sum = 0;
    int count = rowCount.load(std::memory_order_acquire);
    for (int s = 0; s < count; s++) {
        CounterLog *log = counterLogOf(rows[s]);
        uint64_t tail = __atomic_load_n(&log->tail, __ATOMIC_ACQUIRE);  // first: the head is never below it
        sum += __atomic_load_n(&log->head, __ATOMIC_ACQUIRE) - tail;
    }
    return sum;
}

int64_t counterFolderCpuNs() {
    Folder &f = folder();
    if (!f.clockSet.load(std::memory_order_acquire)) return 0;
    timespec ts{};
    if (clock_gettime(f.clock, &ts) != 0) return 0;
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
