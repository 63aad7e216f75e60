#include "core/arena.h"

#include <sys/mman.h>

#include "core/fatal.h"
#include "core/retire.h"

// The leak checker does not look into mappings of our own: the heap
// storage that records in an arena name would look leaked.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define ARENA_LEAK_ROOT(p, n) __lsan_register_root_region(p, n)
#else
#define ARENA_LEAK_ROOT(p, n) ((void)(p), (void)(n))
#endif

namespace {

constexpr size_t kHugePage = size_t(2) << 20;

void reserve(Arena &a) {
    // The whole 32-bit index space.  Where the address space is limited,
    // a quarter of the largest range the system grants, leaving room for
    // everything else.
    bool limited = false;
    for (uint64_t units = uint64_t(1) << 32; units >= a.chunkUnits; units /= 2) {
        size_t bytes = units * a.unitSize + kHugePage;
        void *p = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) {
            limited = true;
            continue;
        }
        if (limited && units / 4 >= a.chunkUnits) {
            munmap(p, bytes);
            units /= 4;
            bytes = units * a.unitSize + kHugePage;
            p = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (p == MAP_FAILED) break;
        }
        uintptr_t base = (reinterpret_cast<uintptr_t>(p) + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
        a.base = reinterpret_cast<unsigned char *>(base);
        a.capacity = units;
        madvise(a.base, units * a.unitSize, MADV_HUGEPAGE);  // a hint; without it, plain pages
        ARENA_LEAK_ROOT(a.base, units * a.unitSize);
        return;
    }
    qarelFatal("error allocating memory");
}

// Pools whose blocks are retired: the retirement token names the pool by
// its place here.
std::vector<BlockPool *> &pools() {
    static auto *list = new std::vector<BlockPool *>;
    return *list;
}

// Every pool in use gives back what it holds free once changes settle.
void trimPools() {
    for (BlockPool *pool : pools()) blockTrim(*pool);
}

uint64_t poolNumber(BlockPool &pool) {
    if (pool.number >= 0) return uint64_t(pool.number);
    auto &list = pools();
    try {
        if (list.empty()) retireOnSettle(&trimPools);
        list.push_back(&pool);
    } catch (...) {
        qarelFatal("error allocating memory");
    }
    if (list.size() > 256) qarelFatal("error allocating memory");  // the token's 8 bits
    pool.number = int(list.size() - 1);
    return uint64_t(pool.number);
}

// Units [index, index + units) enter (+1) or leave (-1) use, chunk by
// chunk: a block may straddle two chunks.
void account(BlockPool &pool, uint64_t index, uint64_t units, int sign) {
    uint64_t step = pool.arena.chunkUnits;
    uint64_t last = (index + units - 1) / step;
    if (pool.chunkLive.size() <= last) {
        try {
            pool.chunkLive.resize(last + 1, 0);
            pool.chunkDropped.resize(last + 1, 0);
        } catch (...) {
            qarelFatal("error allocating memory");
        }
    }
    for (uint64_t c = index / step, end = index + units; c <= last; c++) {
        uint64_t lo = c * step > index ? c * step : index;
        uint64_t hi = (c + 1) * step < end ? (c + 1) * step : end;
        auto n = uint32_t(hi - lo);
        if (sign > 0) {
            pool.chunkLive[c] += n;
            pool.chunkDropped[c] = 0;
        } else if ((pool.chunkLive[c] -= n) == 0) {
            // A whole chunk to give back: worth the early trim (core/retire.h).
            retireNoteFreed(step * pool.arena.unitSize);
        }
    }
    if (sign > 0)
        pool.liveUnits += units;
    else
        pool.liveUnits -= units;
}

// Token: pool number (8 bits), units (24 bits), index (32 bits).
void blockReclaim(uint64_t token) {
    BlockPool *pool = pools()[token >> 56];
    blockFree(*pool, uint32_t(token), uint32_t(token >> 32) & 0xffffff);
}

}  // namespace

uint32_t arenaAlloc(Arena &a, uint64_t units) {
    if (a.base == nullptr) reserve(a);
    if (a.next + units > a.committed) {
        uint64_t want = (a.next + units + a.chunkUnits - 1) / a.chunkUnits * a.chunkUnits;
        if (want > a.capacity) qarelFatal("error allocating memory");
        if (mprotect(a.base + a.committed * a.unitSize, (want - a.committed) * a.unitSize, PROT_READ | PROT_WRITE) != 0)
            qarelFatal("error allocating memory");
        a.committed = want;
    }
    uint32_t i = uint32_t(a.next);
    a.next += units;
    return i;
}

uint32_t blockAlloc(BlockPool &pool, uint32_t units) {
    poolNumber(pool);
    uint32_t i;
    if (units < pool.freeBlocks.size() && !pool.freeBlocks[units].empty()) {
        i = pool.freeBlocks[units].back();
        pool.freeBlocks[units].pop_back();
    } else {
        i = arenaAlloc(pool.arena, units);
    }
    account(pool, i, units, +1);
    return i;
}

void blockFree(BlockPool &pool, uint32_t index, uint32_t units) {
    if (index == 0) return;
    try {
        if (pool.freeBlocks.size() <= units) pool.freeBlocks.resize(units + 1);
        pool.freeBlocks[units].push_back(index);
    } catch (...) {
        qarelFatal("error allocating memory");
    }
    account(pool, index, units, -1);
    retireNoteFreed(size_t(units) * pool.arena.unitSize);
}

void blockTrim(BlockPool &pool) {
    Arena &a = pool.arena;
    if (a.base == nullptr) return;
    // Nothing in use: the free lists go, and blocks are handed out from the
    // first unit again, out of pages that read as zeros once dropped below.
    if (pool.liveUnits == 0 && a.next > 1) {
        for (auto &list : pool.freeBlocks) std::vector<uint32_t>().swap(list);
        a.next = 1;
    }
    uint64_t chunks = a.committed / a.chunkUnits;
    try {
        pool.chunkLive.resize(chunks > pool.chunkLive.size() ? chunks : pool.chunkLive.size(), 0);
        pool.chunkDropped.resize(pool.chunkLive.size(), 0);
    } catch (...) {
        qarelFatal("error allocating memory");
    }
    size_t bytes = a.unitSize * a.chunkUnits;
    // Runs of empty chunks in one call each.
    for (uint64_t c = 0; c < chunks;) {
        if (pool.chunkLive[c] != 0 || pool.chunkDropped[c]) {
            c++;
            continue;
        }
        uint64_t first = c;
        while (c < chunks && pool.chunkLive[c] == 0 && !pool.chunkDropped[c]) pool.chunkDropped[c++] = 1;
        madvise(a.base + first * bytes, (c - first) * bytes, MADV_DONTNEED);
    }
}

size_t blockResidentBound(const BlockPool &pool) {
    const Arena &a = pool.arena;
    uint64_t chunks = a.committed / a.chunkUnits, kept = 0;
    for (uint64_t c = 0; c < chunks; c++) kept += c >= pool.chunkDropped.size() || !pool.chunkDropped[c];
    return size_t(kept) * a.unitSize * a.chunkUnits;
}

void blockRetire(BlockPool &pool, uint32_t index, uint32_t units, int64_t graceUs) {
    if (index == 0) return;
    uint64_t token = poolNumber(pool) << 56 | uint64_t(units & 0xffffff) << 32 | index;
    retireLaterCall(&blockReclaim, token, graceUs);
}

void *hugeMap(size_t bytes) {
    // Below one huge page the hint would only round the mapping up to one.
    if (bytes < kHugePage) {
        void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        return p == MAP_FAILED ? nullptr : p;
    }
    size_t padded = (bytes + kHugePage - 1) & ~(kHugePage - 1);
    void *p = mmap(nullptr, padded + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
    if (p == MAP_FAILED) return nullptr;
    // Trim to a huge-page boundary so that the hint can take effect.
    uintptr_t start = reinterpret_cast<uintptr_t>(p);
    uintptr_t aligned = (start + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
    if (aligned > start) munmap(p, aligned - start);
    uintptr_t end = start + padded + kHugePage;
    if (end > aligned + padded) munmap(reinterpret_cast<void *>(aligned + padded), end - (aligned + padded));
    madvise(reinterpret_cast<void *>(aligned), padded, MADV_HUGEPAGE);
    return reinterpret_cast<void *>(aligned);
}

void hugeUnmap(void *p, size_t bytes) {
    if (p == nullptr) return;
    munmap(p, bytes < kHugePage ? bytes : (bytes + kHugePage - 1) & ~(kHugePage - 1));
}
