#include "core/arena.h"

#include <sys/mman.h>

#include "core/fatal.h"
#include "core/retire.h"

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

uint64_t poolNumber(BlockPool &pool) {
    auto &list = pools();
    for (size_t i = 0; i < list.size(); i++)
        if (list[i] == &pool) return i;
    list.push_back(&pool);
    return list.size() - 1;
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
    if (units < pool.freeBlocks.size() && !pool.freeBlocks[units].empty()) {
        uint32_t i = pool.freeBlocks[units].back();
        pool.freeBlocks[units].pop_back();
        return i;
    }
    return arenaAlloc(pool.arena, units);
}

void blockFree(BlockPool &pool, uint32_t index, uint32_t units) {
    if (index == 0) return;
    try {
        if (pool.freeBlocks.size() <= units) pool.freeBlocks.resize(units + 1);
        pool.freeBlocks[units].push_back(index);
    } catch (...) {
        qarelFatal("error allocating memory");
    }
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
