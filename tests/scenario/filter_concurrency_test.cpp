// Packet threads count into a list entry and a translation while the
// command thread inserts and removes their neighbours, so that the arrays
// holding them are copied and replaced under the threads: every frame is
// counted exactly once by the entry and by the translation.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/router.h"

namespace {

using namespace router;
using namespace ipframes;

const char *kAll = "0 0 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0";

TEST_F(Fixture, ListAndTranslationCountsStayExactWhileTablesChange) {
    testhost::commands({
        std::string("inacl4 add 0 500 permit ") + kAll,
        std::string("natcfg4 add 1 500 permit ") + kAll,
        "nattrns4 add 1 17 10.1.0.2 5000 10.2.0.2 53 10.9.0.1 6000 10.2.0.2 53",
    });
    const Bytes frame = eth(kMac0, kHostA, 0x0800, udp4(V4{}, 5000, 53, filler(30)));
    constexpr int kThreads = 4;
    std::atomic<int> running{0};
    std::atomic<bool> stop{false};
    std::atomic<int64_t> handled{0};
    auto worker = [&] {
        packetContext c;
        memset(&c, 0, sizeof(c));
        if (initContext(&c) != 0) return;
        running.fetch_add(1);
        int64_t n = 0;
        for (; !stop.load(std::memory_order_relaxed); n++) {
            if (c.data == nullptr && allocPack(&c.dataHandle, &c.data, QAREL_BUFFER_SIZE, c.scar) != 0) return;
            refillContext(&c);
            memcpy(c.data + QAREL_HEADROOM, frame.data(), frame.size());
            c.stat = ifaceStat[0];
            processDataPacket(&c, int(frame.size()), 0);
        }
        handled.fetch_add(n);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) threads.emplace_back(worker);
    while (running.load() < kThreads) std::this_thread::yield();
    // entries and translations in front of the ones in use, added and
    // removed, each change publishing a new array
    for (int i = 0; i < 2000; i++) {
        std::string seq = std::to_string(1 + i % 400), port = std::to_string(1 + i % 400);
        testhost::commands({
            "inacl4 add 0 " + seq + " deny 17 255 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 9 65535 0 0 0 0 0 0",
            "nattrns4 add 1 17 10.1.0.2 " + port + " 10.2.0.2 53 10.9.0.1 7000 10.2.0.2 53",
            "inspect4 add 0 17 10.1.0.2 " + port + " 10.2.0.2 53",
        });
        if (i % 2 == 1)
            testhost::commands({
                "inacl4 del 0 " + std::to_string(1 + (i - 1) % 400),
                "nattrns4 del 1 17 10.1.0.2 " + std::to_string(1 + (i - 1) % 400) + " 10.2.0.2 53",
                "inspect4 del 0 17 10.1.0.2 " + std::to_string(1 + (i - 1) % 400) + " 10.2.0.2 53",
            });
    }
    stop = true;
    for (auto &t : threads) t.join();
    const int64_t total = handled.load();
    ASSERT_GT(total, 0);
    int32_t seq = 500, port = 0;
    auto *prt = table_lookup_t<port2vrf_entry>(&port2vrf_table, &port);
    auto *e = table_lookup_t<ace4_entry>(&prt->inacl4, &seq);
    ASSERT_NE(e, nullptr);
    CounterPair c = counterRead(e->counter);
    EXPECT_EQ(c.packets, total);
    EXPECT_EQ(c.bytes, total * int64_t(frame.size() - 14));
    int32_t key[5] = {5000, 53, int32_t(0x0a010002), int32_t(0x0a020002), 17};
    auto *n = table_lookup_t<nat4_entry>(&vrf2rib4_find(1)->nat, key);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(counterRead(n->counter).packets, total);
    EXPECT_EQ(counterRead(n->counter).bytes, total * int64_t(frame.size()));
    auto sent = testhost::takeSent();
    const Bytes translated = addr4("10.9.0.1");
    int64_t out = 0;
    for (const auto &s : sent) out += s.port == 1 && Bytes(s.frame.begin() + 26, s.frame.begin() + 30) == translated;
    EXPECT_EQ(out, total);
}

}  // namespace
