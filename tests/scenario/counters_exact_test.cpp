// Eight packet threads route a million frames while the command thread
// replaces the route, the neighbour and port records under them: every frame
// is counted exactly once in each counter it passes, summed over every block
// its records had; a record replaced afterwards restarts at 0; the export
// lines and the stats reply show the sums over the threads.  The same frame
// by frame and in bursts, with the route hits counted in the threads' rows
// and through their logs (core/counters.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/retire.h"
#include "support/router.h"

namespace {

using namespace router;
using namespace ipframes;

constexpr int kThreads = 8;
constexpr int64_t kPerThread = 125000;
constexpr int64_t kFrames = kThreads * kPerThread;

route4_entry *routeNow() { return route4_lpm(vrf2rib4_find(1), 0x0a020304); }

// The sum of pair k over a set of blocks.
CounterPair sumOf(const std::set<CounterId> &blocks, uint32_t k) {
    CounterPair sum{0, 0};
    for (CounterId b : blocks) {
        CounterPair c = counterRead(b + k);
        sum.packets += c.packets;
        sum.bytes += c.bytes;
    }
    return sum;
}

bool hasLine(const std::vector<std::string> &lines, const std::string &want) {
    return std::find(lines.begin(), lines.end(), want) != lines.end();
}

// How the threads hand their frames in, and whether route hits are logged.
struct Way {
    const char *name;
    bool bursts;
    bool logged;
};

void PrintTo(const Way &way, std::ostream *os) { *os << way.name; }

struct CountsStayExact : Fixture, ::testing::WithParamInterface<Way> {};

TEST_P(CountsStayExact, WhileRecordsAreReplaced) {
    const Way way = GetParam();
    struct Logs {
        explicit Logs(bool on) { counterLogSet(on ? CounterLogMode::On : CounterLogMode::Auto); }
        ~Logs() { counterLogSet(CounterLogMode::Auto); }
    } logs(way.logged);
    V4 v4;
    v4.dst = "10.2.3.4";
    const Bytes frame = eth(kMac0, kHostA, 0x0800, udp4(v4, 1, 2, filler(18)));
    const std::string neighLine = std::string("neigh4 add 200 10.2.0.2 ") + kHostB + " 1 " + kMac1 + " 1";
    const std::string routeLine = "route4 add 10.2.0.0 16 200 x 1";
    std::set<CounterId> routeBlocks, neighBlocks;
    auto note = [&] {
        routeBlocks.insert(routeNow()->counters);
        neighBlocks.insert(neigh_find(200)->counters);
    };
    int64_t sent = 0;
    auto drain = [&] {
        for (const auto &s : testhost::takeSent()) {
            EXPECT_EQ(s.port, 1);
            sent++;
        }
    };
    {
        // Inside a reader section for the whole run, the command thread keeps
        // every replaced block from being recycled before it is read below.
        ReaderSection holding;
        note();
        std::atomic<int> running{kThreads};
        std::atomic<int64_t> started{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++) {
            threads.emplace_back([&] {
                packetContext c;
                memset(&c, 0, sizeof(c));
                bool ready = initContext(&c) == 0;
                if (ready && way.bursts) {
                    // Bursts of 32 frames (the last one shorter) from port 0.
                    constexpr int kBurst = 32;
                    unsigned char *buffers[kBurst];
                    void *handles[kBurst];
                    int lengths[kBurst], ports[kBurst];
                    bool ok = true;
                    for (int k = 0; k < kBurst; k++) {
                        ok = ok && allocPack(&handles[k], &buffers[k], QAREL_BUFFER_SIZE, c.scar) == 0;
                        lengths[k] = int(frame.size());
                        ports[k] = 0;
                    }
                    for (int64_t i = 0; ok && i < kPerThread; i += kBurst) {
                        int n = int(std::min<int64_t>(kBurst, kPerThread - i));
                        for (int k = 0; k < n && ok; k++) {
                            // A buffer the host kept is replaced.
                            if (buffers[k] == nullptr)
                                ok = allocPack(&handles[k], &buffers[k], QAREL_BUFFER_SIZE, c.scar) == 0;
                            if (ok) memcpy(buffers[k] + QAREL_HEADROOM, frame.data(), frame.size());
                        }
                        if (!ok) break;
                        processDataBurst(&c, buffers, handles, lengths, ports, n);
                        if (i == 0) started.fetch_add(1);
                    }
                } else if (ready) {
                    for (int64_t i = 0; i < kPerThread; i++) {
                        if (c.data == nullptr && allocPack(&c.dataHandle, &c.data, QAREL_BUFFER_SIZE, c.scar) != 0)
                            break;
                        refillContext(&c);
                        memcpy(c.data + QAREL_HEADROOM, frame.data(), frame.size());
                        c.stat = ifaceStat[0];
                        processDataPacket(&c, int(frame.size()), 0);
                        if (i == 0) started.fetch_add(1);
                    }
                }
                running.fetch_sub(1);
            });
        }
        while (started.load() == 0) std::this_thread::yield();
        int rounds = 0;
        while (running.load() > 0) {
            testhost::command(routeLine);  // a new record: a new block
            testhost::command(neighLine);
            // port records next to the routed ones come and go, and port 0
            // is rewritten in place
            testhost::command(rounds % 2 ? "portvrf del 2 1" : "portvrf add 2 1");
            testhost::command("portvrf add 0 1");
            note();
            drain();
            rounds++;
        }
        for (auto &t : threads) t.join();
        drain();
        EXPECT_GT(rounds, 2);
        EXPECT_GT(routeBlocks.size(), 2u);
        EXPECT_GT(neighBlocks.size(), 2u);
    }

    EXPECT_EQ(sent, kFrames);
    const auto len = int64_t(frame.size());
    ifaceStat_entry in{}, out{};
    ASSERT_EQ(ifaceStatRead(0, &in), 0);
    ASSERT_EQ(ifaceStatRead(1, &out), 0);
    EXPECT_EQ(in.rxPackets, kFrames);
    EXPECT_EQ(in.rxBytes, kFrames * len);
    EXPECT_EQ(in.ipv4Packets, kFrames);
    EXPECT_EQ(in.dropPackets, 0);
    EXPECT_EQ(out.txPackets, kFrames);
    EXPECT_EQ(out.txBytes, kFrames * len);
    CounterPair routed = sumOf(routeBlocks, kRouteHits);
    EXPECT_EQ(routed.packets, kFrames);
    EXPECT_EQ(routed.bytes, kFrames * len);
    EXPECT_EQ(sumOf(neighBlocks, 0).packets, kFrames);
    EXPECT_EQ(counterReadAt(vrf2rib4_find(1)->counters).packets, kFrames);

    // A record replaced now restarts at 0; the block it had keeps its count.
    CounterId last = routeNow()->counters;
    CounterPair lastCount = counterRead(last);
    testhost::command(routeLine);
    EXPECT_NE(routeNow()->counters, last);
    EXPECT_EQ(counterReadAt(routeNow()->counters).packets, 0);
    EXPECT_EQ(counterRead(last).packets, lastCount.packets);
    retireDrain();

    // The lines the control plane reads are the sums over the threads.
    size_t seen = testhost::controlLines().size();
    testhost::command("stats_0");
    testhost::tick(150);
    auto lines = testhost::controlLines();
    lines.erase(lines.begin(), lines.begin() + long(seen));
    const std::string n = std::to_string(kFrames), b = std::to_string(kFrames * len);
    EXPECT_TRUE(hasLine(lines, "stats_txt 0 frames " + n));
    EXPECT_TRUE(hasLine(lines, "counter 0 " + n + " " + b + " 0 0 0 0"));
    EXPECT_TRUE(hasLine(lines, "counter 1 0 0 " + n + " " + b + " 0 0"));
    EXPECT_TRUE(hasLine(lines, "ethertype 0 2048 " + n + " " + b));
    EXPECT_TRUE(hasLine(lines, "vrf4_cnt 1 " + n + " " + b));
    EXPECT_TRUE(hasLine(lines, "route4_cnt 1 10.2.0.0 16 0 0 0 0"));
    CounterPair neigh = counterReadAt(neigh_find(200)->counters);
    EXPECT_TRUE(hasLine(lines, "neigh_cnt 200 " + std::to_string(neigh.packets) + " " + std::to_string(neigh.bytes)));
}

INSTANTIATE_TEST_SUITE_P(Ways, CountsStayExact,
                         ::testing::Values(Way{"frames", false, false}, Way{"bursts", true, false},
                                           Way{"framesLogged", false, true}, Way{"burstsLogged", true, true}),
                         [](const ::testing::TestParamInfo<Way> &i) { return std::string(i.param.name); });

}  // namespace

namespace {

// Four packet threads route frames to one route, two frame by frame and two
// in bursts, with its hits logged, while the command thread reads the
// route's hit pair: each read holds at least every frame whose call had
// returned before it started and at most those handed in before it ended,
// and never less than the read before; in the end every frame once.  With
// the folder, and with only the reads folding.
TEST_F(Fixture, CountsStayExactAtEveryReadWhileLoggedFramesFlow) {
    V4 v4;
    v4.dst = "10.2.3.4";
    const Bytes frame = eth(kMac0, kHostA, 0x0800, udp4(v4, 1, 2, filler(18)));
    const auto len = int64_t(frame.size());
    testhost::countSentOnly(true);
    for (CounterLogMode m : {CounterLogMode::On, CounterLogMode::OnWithoutFolder}) {
        SCOPED_TRACE(m == CounterLogMode::On ? "with the folder" : "reads only");
        counterLogSet(m);
        const CounterId &block = routeNow()->counters;
        const CounterPair before = counterReadAt(block, kRouteHits);
        constexpr int kThreads = 4, kBurst = 32;
        constexpr int64_t kCalls = 10000;
        std::atomic<int64_t> begun[kThreads] = {}, done[kThreads] = {};
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++) {
            threads.emplace_back([&, t] {
                packetContext c;
                memset(&c, 0, sizeof(c));
                bool ok = initContext(&c) == 0;
                const bool bursts = t >= 2;
                unsigned char *buffers[kBurst];
                void *handles[kBurst];
                int lengths[kBurst], ports[kBurst];
                for (int k = 0; k < kBurst && ok && bursts; k++) {
                    ok = allocPack(&handles[k], &buffers[k], QAREL_BUFFER_SIZE, c.scar) == 0;
                    lengths[k] = int(len);
                    ports[k] = 0;
                }
                ready.fetch_add(1);
                while (!go.load()) std::this_thread::yield();
                for (int64_t i = 0; ok && i < kCalls; i++) {
                    int n = bursts ? kBurst : 1;
                    begun[t].fetch_add(n);
                    if (bursts) {
                        for (int k = 0; k < kBurst; k++) memcpy(buffers[k] + QAREL_HEADROOM, frame.data(), frame.size());
                        processDataBurst(&c, buffers, handles, lengths, ports, kBurst);
                    } else {
                        memcpy(c.data + QAREL_HEADROOM, frame.data(), frame.size());
                        c.stat = ifaceStat[0];
                        processDataPacket(&c, int(len), 0);
                    }
                    done[t].fetch_add(n);
                }
            });
        }
        while (ready.load() < kThreads) std::this_thread::yield();
        go.store(true);
        const int64_t total = (2 + 2 * kBurst) * kCalls;
        CounterPair last = before;
        int64_t reads = 0;  // while frames were still to come
        std::string wrong;
        for (bool running = true; running && wrong.empty();) {
            int64_t low = 0, high = 0;
            for (auto &d : done) low += d.load();
            running = low < total;
            if (running) reads++;
            CounterPair c = counterReadAt(block, kRouteHits);
            for (auto &b : begun) high += b.load();
            int64_t p = c.packets - before.packets, b = c.bytes - before.bytes;
            if (p < low || p > high || c.packets < last.packets || b < low * len || b > high * len ||
                c.bytes < last.bytes)
                wrong = "read " + std::to_string(p) + " frames, " + std::to_string(low) + " to " +
                        std::to_string(high) + " handed in";
            last = c;
        }
        for (auto &t : threads) t.join();
        EXPECT_EQ(wrong, "");
        EXPECT_GT(reads, 1);
        CounterPair end = counterReadAt(block, kRouteHits);
        EXPECT_EQ(end.packets - before.packets, total);
        EXPECT_EQ(end.bytes - before.bytes, total * len);
        EXPECT_EQ(counterLogPending(), 0u);
    }
    counterLogSet(CounterLogMode::Auto);
    testhost::countSentOnly(false);
}

}  // namespace
