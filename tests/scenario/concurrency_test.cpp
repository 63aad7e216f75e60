// Packet threads classify and forward while the command thread keeps
// changing the port, VLAN, session and bundle tables they read.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "hosts/test/testhost.h"
#include "state/tables.h"
#include "support/frames.h"

namespace {

using namespace frames;
using testhost::command;

// Runs 4 packet threads against stable paths while the command thread adds
// and removes port records numbered from churnBase on.  Returns the drops.
int64_t runWithChurn(int churnBase) {
    testhost::start(8, 7);
    punts = 1 << 30;
    // stable paths: port p (1..4) has a VLAN sub-interface 100 + p that goes
    // out of port 5, and a PPPoE session on sub-interface 200 + p
    for (int p = 1; p <= 4; p++) {
        std::string n = std::to_string(p);
        command("portvlan add " + std::to_string(100 + p) + " " + n + " " + std::to_string(10 + p));
        command("loconnifc add " + std::to_string(100 + p) + " 50");
        command("pppoe add " + std::to_string(200 + p) + " " + n + " " + std::to_string(4100 + p) + " 1 " +
                std::to_string(p) + " 0:0:0:0:0:1 0:0:0:0:0:2");
        command("loconnifc add " + std::to_string(200 + p) + " 5");
    }
    for (int b = 0; b < 16; b++) command("portbundle add 50 " + std::to_string(b) + " 5");

    std::atomic<bool> stop{false};
    constexpr int kFrames = 4000;
    auto worker = [&](int port) {
        packetContext ctx;
        memset(&ctx, 0, sizeof(ctx));
        if (initContext(&ctx) != 0) return;
        Bytes frames[3] = {tagged({10 + port}, 0x0800, payload(46)), pppoe(port, 0x0021, payload(46)),
                           eth(0x0806, payload(28))};
        for (int i = 0; i < kFrames; i++) {
            if (ctx.data == nullptr && allocPack(&ctx.dataHandle, &ctx.data, QAREL_BUFFER_SIZE, ctx.scar) != 0) return;
            refillContext(&ctx);
            const Bytes &f = frames[i % 3];
            memcpy(ctx.data + QAREL_HEADROOM, f.data(), f.size());
            ctx.stat = ifaceStat[port];
            processDataPacket(&ctx, int(f.size()), port);
        }
    };
    std::vector<std::thread> threads;
    for (int p = 1; p <= 4; p++) threads.emplace_back(worker, p);
    // the command thread churns records next to and in front of the ones in use
    std::thread churn([&] {
        for (int round = 0; !stop.load(); round++) {
            std::string r = std::to_string(round % 50);
            command("portvlan add " + std::to_string(300 + round % 50) + " 1 " + std::to_string(500 + round % 50));
            command("tcpmss4in add " + std::to_string(churnBase + round % 7) + " 1400");
            command("sgtset add " + std::to_string(churnBase + 90 + round % 20) + " 5");
            command("portbundle add 50 " + std::to_string(round % 16) + " 5");
            command("pppoe add 400 6 4200 1 " + r + " 0:0:0:0:0:1 0:0:0:0:0:2");
            if (round % 3 == 0) {
                command("portvlan del " + std::to_string(300 + round % 50) + " 1 " + std::to_string(500 + round % 50));
                command("portvrf del " + std::to_string(churnBase + round % 7) + " 0");
                command("portvrf del " + std::to_string(churnBase + 90 + round % 20) + " 0");
                command("pppoe del 400 6 4200 1 " + r);
            }
        }
    });
    for (auto &t : threads) t.join();
    stop = true;
    churn.join();

    // every frame was counted, and ended as a send, a punt or a drop
    auto sent = testhost::takeSent();
    int64_t drops = 0;
    for (int p = 1; p <= 4; p++) {
        EXPECT_EQ(testhost::portStat(p)->rxPackets, kFrames);
        drops += testhost::portStat(p)->dropPackets;
    }
    EXPECT_EQ(int64_t(sent.size()) + drops, 4 * kFrames);
    // ARP on the ports themselves needs no record: always punted
    size_t punted = 0;
    for (auto &s : sent) punted += s.port == 7;
    EXPECT_GE(punted, size_t(4 * (kFrames / 3)));
    return drops;
}

// Records inserted and removed behind the ones in use never move them: no
// frame of the stable paths is lost.
TEST(Concurrency, ChangesBehindTheRecordsInUse) { EXPECT_EQ(runWithChurn(1000), 0); }

// Records inserted in front move the ones in use; a lookup racing the move
// may miss (the table allows it) but every frame still ends exactly once and
// nothing is read outside the table.
TEST(Concurrency, ChangesInFrontOfTheRecordsInUse) { runWithChurn(0); }

}  // namespace
