// processDataPacket must stay inside the buffer for a frame of any length and
// content; the sanitizer build turns any stray access into a failure.
#include <gtest/gtest.h>

#include <random>

#include "hosts/test/testhost.h"

namespace {

TEST(FrameBounds, EveryLengthOnUnconfiguredPortsIsCounted) {
    testhost::start(3, 2);
    std::mt19937 rng(7);
    std::vector<int> lengths;
    for (int n = 0; n <= 600; n++) lengths.push_back(n);
    for (int n : {1499, 1500, 1514, 1518, 9000, 65535, QAREL_BUFFER_SIZE - QAREL_HEADROOM}) lengths.push_back(n);
    int64_t frames = 0;
    for (int port : {0, 1}) {
        for (int n : lengths) {
            testhost::Bytes f(static_cast<size_t>(n));
            for (auto &b : f) b = uint8_t(rng());
            // Half the frames carry ethertypes the dispatch acts on.
            static const uint16_t types[] = {0x0800, 0x86dd, 0x8100, 0x8864, 0x8847, 0x0806, 0x6558, 0x8909};
            if (n >= 14 && (n & 1)) {
                uint16_t t = types[size_t(n / 2) % 8];
                f[12] = uint8_t(t >> 8);
                f[13] = uint8_t(t);
            }
            testhost::inject(port, f);
            frames++;
        }
    }
    int64_t rx = testhost::portStat(0)->rxPackets + testhost::portStat(1)->rxPackets;
    EXPECT_EQ(rx, frames);
    testhost::takeSent();
}

}  // namespace
