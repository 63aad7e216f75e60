// Routes, neighbours and VRFs change while a packet thread routes: every
// frame still ends exactly once (sent, punted or dropped) and, under the
// sanitizers, no lookup touches freed or moved storage.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/router.h"

namespace {

using namespace router;
using namespace ipframes;

TEST_F(Fixture, TablesChangeWhilePacketsAreRouted) {
    V4 v4;
    v4.dst = "10.2.3.4";
    V6 v6;
    v6.dst = "2001:db8:2::9";
    const Bytes f4 = eth(kMac0, kHostA, 0x0800, udp4(v4, 1, 2, filler(40)));
    const Bytes f6 = eth(kMac0, kHostA, 0x86dd, udp6(v6, 1, 2, filler(40)));
    std::atomic<bool> stop{false};
    std::atomic<int64_t> handled{0};
    std::thread packets([&] {
        packetContext c;
        memset(&c, 0, sizeof(c));
        if (initContext(&c) != 0) return;
        while (!stop.load(std::memory_order_relaxed)) {
            const Bytes &f = handled.load(std::memory_order_relaxed) % 2 ? f6 : f4;
            if (c.data == nullptr && allocPack(&c.dataHandle, &c.data, QAREL_BUFFER_SIZE, c.scar) != 0) return;
            refillContext(&c);
            memcpy(c.data + QAREL_HEADROOM, f.data(), f.size());
            c.stat = ifaceStat[0];
            processDataPacket(&c, int(f.size()), 0);
            handled.fetch_add(1, std::memory_order_relaxed);
        }
    });
    // wait until the packet thread runs, then churn the tables under it
    while (handled.load() == 0) std::this_thread::yield();
    for (int i = 0; i < 3000; i++) {
        std::string n = std::to_string(200 + i % 7);
        testhost::commands({
            "route4 add 10.2.0.0 16 " + n + " x 1",
            "route6 add 2001:db8:2:: 48 201 x 1",
            "neigh4 add " + n + " 10.2.9." + std::to_string(i % 200) + " " + kHostB + " 1 " + kMac1 + " 1",
            "route4 add 10.2.3.0 24 " + n + " x 1",
            "route4 del 10.2.3.0 24 " + n + " x 1",
            // a new VRF in front of VRF 1 moves its record in the table
            "route4 add 10.0.0.0 8 1 x -" + std::to_string(i),
            "neigh6 del 201 2001:db8:2::2 x 1",
            "neigh6 add 201 2001:db8:2::2 " + std::string(kHostB) + " 1 " + kMac1 + " 1",
        });
        if (i % 3 == 0) testhost::command("route4 del 10.2.0.0 16 x x 1");
        if (i % 5 == 0) testhost::command("neigh4 del " + n + " 10.2.9." + std::to_string(i % 200) + " x 1");
    }
    stop = true;
    packets.join();
    int64_t total = handled.load();
    ASSERT_GT(total, 0);
    auto sent = testhost::takeSent();
    int64_t routed = 0, punted = 0;
    for (const auto &s : sent) {
        if (s.port == 1) {
            routed++;
            EXPECT_EQ(Bytes(s.frame.begin(), s.frame.begin() + 6), mac(kHostB));
        } else if (s.port == kCpu) {
            punted++;
        } else {
            ADD_FAILURE() << "frame on port " << s.port;
        }
    }
    EXPECT_EQ(routed + punted + drops(), total);
    EXPECT_EQ(testhost::portStat(0)->rxPackets, total);
}

}  // namespace
