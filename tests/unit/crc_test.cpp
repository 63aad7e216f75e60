// The CRC-16 tables of PolKA polynomials.
#include <gtest/gtest.h>

#include "state/srcroute.h"

namespace {

TEST(Crc16Table, CcittPolynomial) {
    uint32_t t[256];
    crc16mktab(t, 4129);  // 0x1021
    const std::pair<int, uint32_t> known[] = {{0, 0}, {1, 0x1021}, {2, 0x2042}, {128, 0x9188}, {255, 0x1EF0}};
    for (auto [i, v] : known) EXPECT_EQ(t[i], v) << i;
    // bits above 16 do not change the table
    uint32_t high[256];
    crc16mktab(high, 0xABCD1021u);
    for (int i = 0; i < 256; i++) EXPECT_EQ(high[i], t[i]) << i;
}

}  // namespace
