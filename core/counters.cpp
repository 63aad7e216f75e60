#include "core/counters.h"

#include <sys/mman.h>

#include <map>
#include <mutex>
#include <vector>

#include "core/fatal.h"
#include "core/retire.h"

constinit thread_local CounterPair *tlsCounterRow __attribute__((tls_model("initial-exec"))) = nullptr;

namespace {

// Rows are reserved address ranges: pages are backed when first counted
// into, so a shard costs memory only for the ids it has touched.
constexpr size_t kRowBytes = size_t(kCounterCapacity) * sizeof(CounterPair);

CounterPair *rows[kCounterShards];
std::atomic<int> rowCount{0};
// Whether a shard's thread has ended; its counts stay and the next joining
// thread takes it over.
bool rowFree[kCounterShards];
std::mutex joinLock;

// Command thread state.
uint32_t nextId = kCounterSink;
uint32_t placedTop = kCounterPlaced;  // end of the highest placed block claimed
uint32_t inUse = 0;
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
    if (shard < 0) {
        if (count >= kCounterShards) qarelFatal("too many counting threads");
        void *p = mmap(nullptr, kRowBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) qarelFatal("error allocating memory");
        shard = count;
        rows[shard] = static_cast<CounterPair *>(p);
        rowCount.store(count + 1, std::memory_order_release);
    }
    rowFree[shard] = false;
    rowOwner.shard = shard;
    tlsCounterRow = rows[shard];
    return tlsCounterRow;
}

namespace {

// A recycled id still holds its old counts: zero it in every shard.  No
// reader can count into it, so plain relaxed stores suffice.  Pairs that
// read 0 already are left alone: an id that was never counted lies on pages
// no thread wrote, which stay unbacked.
void zeroShards(CounterId id, uint32_t n) {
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
    return id;
}

void counterRelease(CounterId id, uint32_t n) {
    if (id < kCounterSink || n == 0) return;
    inUse -= n;
    // A placed block is taken again with its record's place.
    if (id >= kCounterPlaced) return;
    retireLaterCall(&recycle, uint64_t(n) << 32 | id, kRecordGraceUs);
}

CounterPair counterRead(CounterId id) {
    CounterPair sum{0, 0};
    counterReadRange(id, 1, &sum);
    return sum;
}

void counterReadRange(CounterId id, uint32_t n, CounterPair *out) {
    if (id >= kCounterCapacity) return;
    if (n > kCounterCapacity - id) n = kCounterCapacity - id;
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
