// The ceiling on punts per port and second: a flood of frames that the
// outside can make the data plane punt (802.3 lengths, unknown bridge
// addresses, local delivery without CoPP) reaches the CPU port at most
// qarelPuntLimit times per port and second, and routed traffic on another
// port keeps flowing.
#include <gtest/gtest.h>

#include <map>

#include "support/router.h"

namespace {

using namespace router;
using namespace ipframes;

class PuntCeiling : public Fixture {
protected:
    void SetUp() override {
        Fixture::SetUp();
        testhost::commands({"myaddr4 add 10.1.0.1 32 x 1", "portbridge add 2 6"});
        V4 local;
        local.dst = "10.1.0.1";
        localFrame = ipframes::eth(kMac1, kHostB, 0x0800, udp4(local, 1, 2, {}));
        shortFrame = ipframes::eth(kMac1, kHostB, 0x0040, Bytes(64, 0x11));
        routed = udp4(V4{}, 1, 2, ipframes::filler(10));
    }
    // A bridged frame from a source address the bridge does not know.
    static Bytes unknownSource(int i) {
        Bytes f = ipframes::eth("00:00:00:00:0a:0a", "02:00:00:00:00:00", 0x88b5, Bytes(46, 0));
        f[8] = uint8_t(i >> 16);
        f[9] = uint8_t(i >> 8);
        f[10] = uint8_t(i);
        return f;
    }
    // Floods n frames, a third of each kind (ports 1 and 2), with one routed
    // frame on port 0 every 1000; returns the punts per interface word and
    // fails when a routed frame did not leave.
    std::map<uint32_t, int> flood(int n) {
        std::map<uint32_t, int> punted;
        int routedOut = 0, routedIn = 0;
        for (int i = 0; i < n; i++) {
            switch (i % 3) {
                case 0: deliver(1, shortFrame); break;
                case 1: deliver(1, localFrame); break;
                default: deliver(2, unknownSource(i)); break;
            }
            if (i % 1000 == 999) {
                routedIn++;
                deliver(0, ipframes::eth(kMac0, kHostA, 0x0800, routed));
                for (auto &s : testhost::takeSent()) {
                    if (s.port == kCpu)
                        punted[puntIface(s)]++;
                    else if (s.port == 1)
                        routedOut++;
                }
            }
        }
        for (auto &s : testhost::takeSent())
            if (s.port == kCpu) punted[puntIface(s)]++;
        EXPECT_EQ(routedOut, routedIn);
        return punted;
    }
    Bytes localFrame, shortFrame, routed;
};

TEST_F(PuntCeiling, FloodReachesTheCpuPortAtMostTheCeilingPerPortAndSecond) {
    ASSERT_EQ(qarelPuntLimit, 10000);
    int64_t drops1 = drops(1), drops2 = drops(2);
    auto punted = flood(1000000);
    EXPECT_EQ(punted[1], 10000);
    EXPECT_EQ(punted[2], 10000);
    EXPECT_EQ(punted.size(), 2u);
    EXPECT_EQ(testhost::portStat(kCpu)->txPackets, 20000);
    // the rest is dropped on the receiving ports
    EXPECT_EQ(drops(1) - drops1, 666667 - 10000);
    EXPECT_EQ(drops(2) - drops2, 333333 - 10000);
    EXPECT_EQ(drops(0), 0);

    // the next second allows as many again
    testhost::tick(10);
    punted = flood(30000);
    EXPECT_EQ(punted[1], 10000);
    EXPECT_EQ(punted[2], 10000);
}

TEST_F(PuntCeiling, SettingChangesAndTurnsOffTheCeiling) {
    qarelPuntLimit = 100;
    testhost::tick(10);
    auto punted = flood(3000);
    EXPECT_EQ(punted[1], 100);
    EXPECT_EQ(punted[2], 100);
    // 0: no ceiling, every punt of the flood reaches the CPU port
    qarelPuntLimit = 0;
    punted = flood(30000);
    EXPECT_EQ(punted[1], 20000);
    EXPECT_EQ(punted[2], 10000);
}

TEST_F(PuntCeiling, BudgetedPuntsStopAtTheBudgetWithoutSpendingTheCeiling) {
    // TTL 1 punts take the budget of 10 per tick; refused ones leave the
    // ceiling for the punts without budget.
    qarelPuntLimit = 50;
    testhost::tick(10);
    V4 expiring;
    expiring.ttl = 1;
    Bytes ttl1 = ipframes::eth(kMac1, kHostB, 0x0800, udp4(expiring, 1, 2, {}));
    setPunts(9);
    int sent = 0;
    for (int i = 0; i < 100; i++) {
        deliver(1, ttl1);
        sent += int(testhost::takeSent().size());
    }
    EXPECT_EQ(sent, 10);
    for (int i = 0; i < 100; i++) {
        deliver(1, shortFrame);
        sent += int(testhost::takeSent().size());
    }
    EXPECT_EQ(sent, 50);
}

}  // namespace
