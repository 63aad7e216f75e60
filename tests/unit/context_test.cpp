// Packet contexts: allocation order, refill, and the shift/unshift of spare
// buffers that replication nests on.
#include <gtest/gtest.h>

#include <cstring>

#include "hosts/test/testhost.h"

namespace {

packetContext fresh() {
    packetContext c;
    memset(&c, 0, sizeof(c));
    return c;
}

TEST(Context, InitStopsAtFirstFailingAllocation) {
    testhost::failAllocAfter(2);
    packetContext c = fresh();
    EXPECT_EQ(initContext(&c), 1);
    EXPECT_NE(c.encrCtx, nullptr);
    EXPECT_NE(c.hashCtx, nullptr);
    EXPECT_NE(c.spare[0], nullptr);
    EXPECT_NE(c.spare[1], nullptr);
    EXPECT_EQ(c.spare[2], nullptr);
    EXPECT_EQ(c.data, nullptr);
    testhost::failAllocAfter(-1);
    EXPECT_EQ(refillContext(&c), 0);
    for (auto *s : c.spare) EXPECT_NE(s, nullptr);
}

TEST(Context, ShiftNeedsSpareTwoAndAllocatesSpareThree) {
    packetContext o = fresh();
    ASSERT_EQ(initContext(&o), 0);
    packetContext n = fresh();

    unsigned char *s2 = o.spare[2];
    o.spare[2] = nullptr;
    packetContext before = o;
    EXPECT_EQ(shiftContext(&n, &o), 1);
    EXPECT_EQ(memcmp(&before, &o, sizeof(o)), 0);
    o.spare[2] = s2;

    o.spare[3] = nullptr;
    o.spareHandle[3] = nullptr;
    ASSERT_EQ(shiftContext(&n, &o), 0);
    EXPECT_NE(o.spare[3], nullptr);
    EXPECT_EQ(n.data, o.spare[3]);
    EXPECT_EQ(n.spare[0], nullptr);
    EXPECT_EQ(n.hdr, o.hdr);
}

TEST(Context, ShiftUnshiftRestoresAndNestsThreeDeep) {
    packetContext o = fresh();
    ASSERT_EQ(initContext(&o), 0);
    packetContext saved = o;
    packetContext n = fresh();
    ASSERT_EQ(shiftContext(&n, &o), 0);
    unshiftContext(&n, &o);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(o.spare[i], saved.spare[i]);
        EXPECT_EQ(o.spareHandle[i], saved.spareHandle[i]);
    }

    packetContext l1 = fresh(), l2 = fresh(), l3 = fresh(), l4 = fresh();
    EXPECT_EQ(shiftContext(&l1, &o), 0);
    EXPECT_EQ(shiftContext(&l2, &l1), 0);
    EXPECT_EQ(shiftContext(&l3, &l2), 0);
    EXPECT_EQ(shiftContext(&l4, &l3), 1);
}

TEST(Context, BufferKeptByHostIsGoneAfterUnshift) {
    packetContext o = fresh();
    ASSERT_EQ(initContext(&o), 0);
    packetContext n = fresh();
    ASSERT_EQ(shiftContext(&n, &o), 0);
    // The host kept the copy's buffer: the sender clears it in the context.
    n.data = nullptr;
    n.dataHandle = nullptr;
    unshiftContext(&n, &o);
    EXPECT_EQ(o.spare[3], nullptr);
    EXPECT_NE(o.spare[2], nullptr);
}

}  // namespace
