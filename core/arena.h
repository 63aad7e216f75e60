// Arenas: one address range reserved up front and made usable chunk by
// chunk as allocation reaches it, so nothing a reader may be reading ever
// moves and a 32-bit index turns into an address by adding it to the base.
// Unit 0 is never handed out, so index 0 can mean "none".  The ranges are
// hinted for transparent huge pages where the system offers them (lookups
// touch random places of large arenas); without them, plain pages.
//
// Command thread only: allocation, release and the free lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct Arena {
    unsigned char *base = nullptr;
    size_t unitSize;
    uint64_t chunkUnits;     // growth step; unitSize * chunkUnits is a multiple of 2 MB
    uint64_t capacity = 0;   // units reserved (at most 2^32)
    uint64_t committed = 0;  // units usable
    uint64_t next = 1;       // next free unit
};

// `units` consecutive zeroed units (never handed out before); returns the
// first one's index.  Reserves the range on first use.  Fatal when the
// range is spent.
uint32_t arenaAlloc(Arena &a, uint64_t units);
// Bytes of address range made usable so far.
inline size_t arenaCommitted(const Arena &a) { return size_t(a.committed) * a.unitSize; }

// An arena of blocks of 1..maxUnits units with a free list per size.  A
// released block goes back to its list only after the grace period and
// after every reader that was inside has left (core/retire.h), so a
// lock-free reader never sees a block reused under it.  Reused blocks are
// not cleared.
//
// Memory goes back to the system once changes have settled (the idle step
// of core/retire.h): a growth step (chunk) that holds no block in use has
// its pages dropped (MADV_DONTNEED; the range stays mapped and reads as
// zeros, so a block of it on a free list is simply faulted in again when it
// is handed out), and a pool with no block in use at all starts over from
// its first unit with empty free lists.  Never while a reader may hold a
// block of the chunk: a retired block stays in use until it is freed.
// Pools are never destroyed (the command thread may still free into them
// while the process exits): allocate them with new.
struct BlockPool {
    Arena arena;
    std::vector<std::vector<uint32_t>> freeBlocks;  // by units
    std::vector<uint32_t> chunkLive;     // units in use (or retired) per chunk
    std::vector<uint8_t> chunkDropped;   // per chunk: pages given back, none in use since
    uint64_t liveUnits = 0;
    int number = -1;  // place in the list of pools, once registered

    BlockPool(size_t unitSize, uint64_t chunkUnits) : arena{nullptr, unitSize, chunkUnits} {}
    unsigned char *at(uint32_t index) const { return arena.base + size_t(index) * arena.unitSize; }
};

uint32_t blockAlloc(BlockPool &pool, uint32_t units);
// Hands a block back once readers can no longer see it.
void blockRetire(BlockPool &pool, uint32_t index, uint32_t units, int64_t graceUs);
// Hands a block back at once: for blocks no reader was ever shown.
void blockFree(BlockPool &pool, uint32_t index, uint32_t units);
// Gives the pages of chunks without blocks in use back to the system (and
// starts an empty pool over).  Run by the retirement's idle step; for tests.
void blockTrim(BlockPool &pool);
// Bytes of the pool's chunks that hold pages that may be resident (chunks
// made usable and not given back since), for tests and memory figures.
size_t blockResidentBound(const BlockPool &pool);

// A private zero-filled mapping of bytes; from one huge page (2 MB) up,
// aligned to and hinted for huge pages where offered.  Null when the system
// refuses.  Freed with hugeUnmap and the same size.
void *hugeMap(size_t bytes);
void hugeUnmap(void *p, size_t bytes);
