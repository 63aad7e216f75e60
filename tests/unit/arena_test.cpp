// Block pools give memory back: the pages of a growth step (chunk) with no
// block in use are dropped when the pool is trimmed, a block still waiting
// out its grace period keeps its chunk, and a pool with nothing in use
// starts over from its first unit.  Residency is read from the kernel
// (mincore), not from the pool's own bookkeeping.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "core/arena.h"
#include "core/retire.h"

namespace {

constexpr size_t kChunk = size_t(2) << 20;

// Resident pages of [p, p + bytes).
size_t residentPages(const void *p, size_t bytes) {
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> v((bytes + page - 1) / page);
    if (mincore(const_cast<void *>(p), bytes, v.data()) != 0) return size_t(-1);
    size_t n = 0;
    for (unsigned char c : v) n += c & 1;
    return n;
}

size_t chunkPages() { return kChunk / size_t(sysconf(_SC_PAGESIZE)); }

// Pools are registered for the life of the process: static storage.
BlockPool &kilo = *new BlockPool(1024, 2048);  // 1 KB blocks, 2 MB chunks
BlockPool &eights = *new BlockPool(8, uint64_t(1) << 18);  // 8-byte units, 2 MB chunks

unsigned char *chunkOf(BlockPool &pool, uint64_t c) { return pool.arena.base + c * kChunk; }

TEST(BlockPool, EmptyChunksGiveTheirPagesBack) {
    // Units 1 .. 3 * 2048: chunk 0 (from unit 1), chunks 1 and 2 whole.
    std::vector<uint32_t> blocks;
    for (int i = 1; i < 3 * 2048; i++) blocks.push_back(blockAlloc(kilo, 1));
    ASSERT_EQ(blocks.front(), 1u);
    for (uint32_t b : blocks) memset(kilo.at(b), 0x5a, 1024);
    for (uint64_t c = 0; c < 3; c++) EXPECT_EQ(residentPages(chunkOf(kilo, c), kChunk), chunkPages()) << c;

    // Chunk 1 emptied, chunk 2 half emptied.
    for (uint32_t b : blocks)
        if ((b >= 2048 && b < 2 * 2048) || (b >= 2 * 2048 && b % 2 == 0)) blockFree(kilo, b, 1);
    blockTrim(kilo);
    EXPECT_EQ(residentPages(chunkOf(kilo, 0), kChunk), chunkPages());
    EXPECT_EQ(residentPages(chunkOf(kilo, 1), kChunk), 0u);
    EXPECT_EQ(residentPages(chunkOf(kilo, 2), kChunk), chunkPages());
    EXPECT_EQ(kilo.chunkDropped[1], 1);
    // The blocks kept theirs.
    for (uint32_t b : blocks) {
        if (b < 2048 || (b >= 2 * 2048 && b % 2 == 1)) {
            ASSERT_EQ(kilo.at(b)[1023], 0x5a) << b;
        }
    }

    // A block handed out again from a dropped chunk reads as zeros.
    bool reused = false;
    for (int i = 0; i < 2048 && !reused; i++) {
        uint32_t b = blockAlloc(kilo, 1);
        if (b / 2048 != 1) continue;
        reused = true;
        for (int k = 0; k < 1024; k++) ASSERT_EQ(kilo.at(b)[k], 0) << b;
        kilo.at(b)[0] = 1;
        EXPECT_EQ(kilo.chunkDropped[1], 0);
    }
    EXPECT_TRUE(reused);
}

TEST(BlockPool, RetiredBlocksKeepTheirChunkUntilFreed) {
    std::vector<uint32_t> blocks;
    for (int i = 1; i < 2 * 2048; i++) blocks.push_back(blockAlloc(kilo, 1));
    for (uint32_t b : blocks) memset(kilo.at(b), 0x33, 1024);
    // Chunk 1 retired whole: readers may still hold its blocks.
    for (uint32_t b : blocks)
        if (b >= 2048) blockRetire(kilo, b, 1, 1000000);
    blockTrim(kilo);
    EXPECT_EQ(residentPages(chunkOf(kilo, 1), kChunk), chunkPages());
    for (uint32_t b : blocks) ASSERT_EQ(kilo.at(b)[512], 0x33) << b;
    retireDrain();
    blockTrim(kilo);
    EXPECT_EQ(residentPages(chunkOf(kilo, 1), kChunk), 0u);
    EXPECT_EQ(residentPages(chunkOf(kilo, 0), kChunk), chunkPages());
}

TEST(BlockPool, EmptyPoolStartsOver) {
    std::vector<uint32_t> blocks;
    for (int i = 0; i < 5000; i++) blocks.push_back(blockAlloc(kilo, 1 + i % 3));
    for (uint32_t b : blocks) memset(kilo.at(b), 0x77, 1024);
    uint64_t committed = kilo.arena.committed;
    for (size_t i = 0; i < blocks.size(); i++) blockFree(kilo, blocks[i], uint32_t(1 + i % 3));
    EXPECT_EQ(kilo.liveUnits, 0u);
    blockTrim(kilo);
    EXPECT_EQ(kilo.arena.next, 1u);
    for (auto &list : kilo.freeBlocks) EXPECT_EQ(list.capacity(), 0u);
    EXPECT_EQ(residentPages(kilo.arena.base, committed * 1024), 0u);
    // Handed out from the start again, zeroed.
    uint32_t b = blockAlloc(kilo, 3);
    EXPECT_EQ(b, 1u);
    for (int k = 0; k < 3 * 1024; k++) ASSERT_EQ(kilo.at(b)[k], 0);
    EXPECT_EQ(kilo.arena.committed, committed);  // the range stays usable
}

TEST(BlockPool, BlocksAcrossChunksCountInBoth) {
    // 6-unit blocks (from unit 1): one of them straddles the first chunk boundary.
    constexpr uint64_t kUnits = uint64_t(1) << 18;
    std::vector<uint32_t> blocks;
    while (blocks.empty() || blocks.back() + 6 < kUnits + 1000) blocks.push_back(blockAlloc(eights, 6));
    uint32_t straddler = 0;
    for (uint32_t b : blocks)
        if (b < kUnits && b + 6 > kUnits) straddler = b;
    ASSERT_NE(straddler, 0u);
    for (uint32_t b : blocks) memset(eights.at(b), 0x11, 48);
    // Everything but the straddler goes: neither chunk may drop its pages.
    for (uint32_t b : blocks)
        if (b != straddler) blockFree(eights, b, 6);
    blockTrim(eights);
    EXPECT_GT(residentPages(chunkOf(eights, 0) + kChunk - 4096, 4096), 0u);
    EXPECT_GT(residentPages(chunkOf(eights, 1), 4096), 0u);
    for (int k = 0; k < 48; k++) ASSERT_EQ(eights.at(straddler)[k], 0x11);
    blockFree(eights, straddler, 6);
    blockTrim(eights);
    EXPECT_EQ(residentPages(chunkOf(eights, 0), 2 * kChunk), 0u);
    EXPECT_EQ(eights.arena.next, 1u);
}

// Freed blocks are given back without any call of the test's own once
// changes settle: the idle step of the retirement trims every pool.
TEST(BlockPool, SettledChangesTrimThePools) {
    std::vector<uint32_t> blocks;
    for (int i = 1; i < 3 * 2048; i++) blocks.push_back(blockAlloc(kilo, 1));
    for (uint32_t b : blocks) memset(kilo.at(b), 0x42, 1024);
    for (uint32_t b : blocks) blockRetire(kilo, b, 1, kRecordGraceUs);
    // What a command thread does while no line comes.
    for (int64_t wait; (wait = retireIdle()) >= 0;) usleep(useconds_t(wait));
    EXPECT_EQ(kilo.arena.next, 1u);
    EXPECT_EQ(residentPages(kilo.arena.base, 3 * kChunk), 0u);
}

}  // namespace
