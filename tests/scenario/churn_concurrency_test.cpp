// Eight packet threads route, label-switch and bridge while the command
// thread adds, replaces and deletes the routes, neighbours, labels and MAC
// entries they use.  Every frame ends exactly once (sent, or dropped and
// counted); under the sanitizers no lookup touches freed or moved storage,
// and the thread sanitizer build (tools/dev.sh tsan) reports no race.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hosts/test/testhost.h"
#include "state/tables.h"
#include "support/ipframes.h"

namespace {

using namespace ipframes;
using testhost::command;

constexpr int kCpu = 7;
constexpr int kIn = 0;       // routed, accepts labels
constexpr int kOut = 1;      // where the neighbours are
constexpr int kBridged = 2;  // member of bridge 5
constexpr int kThreads = 8;
constexpr int kKeys = 64;    // prefixes, neighbours, labels and MACs in play

const char *kSelf = "02:00:00:00:00:10";
const char *kHost = "02:00:00:00:0a:01";

std::string macOf(int i) {
    char m[32];
    snprintf(m, sizeof(m), "00:00:00:00:%02x:%02x", 0x10 + i / 256, i % 256);
    return m;
}
std::string n(int v) { return std::to_string(v); }

// Lines of command thread changes: QAREL_CHURN_CHANGES in the environment,
// else 200000 (a quarter per family).
int churnChanges() {
    const char *e = getenv("QAREL_CHURN_CHANGES");
    int v = e != nullptr ? atoi(e) : 0;
    return v > 0 ? v : 200000;
}

// The frames the packet threads send, by key.
struct Frames {
    std::vector<Bytes> v4, v6, mpls, bridged;
};

Frames buildFrames() {
    Frames f;
    for (int k = 0; k < kKeys; k++) {
        V4 a;
        std::string dst4 = "10.9." + n(k) + ".7";
        a.dst = dst4.c_str();
        f.v4.push_back(eth(kSelf, kHost, 0x0800, udp4(a, 1, 2, filler(30))));
        V6 b;
        std::string dst6 = "2001:db8:9:" + n(k) + "::7";
        b.dst = dst6.c_str();
        f.v6.push_back(eth(kSelf, kHost, 0x86dd, udp6(b, 1, 2, filler(30))));
        Bytes lse;
        uint32_t word = uint32_t(1000 + k) << 12 | 0x100 | 64;
        for (int s = 24; s >= 0; s -= 8) lse.push_back(uint8_t(word >> s));
        Bytes labelled = lse;
        Bytes inner = udp4(a, 1, 2, filler(30));
        labelled.insert(labelled.end(), inner.begin(), inner.end());
        f.mpls.push_back(eth(kSelf, kHost, 0x8847, labelled));
        f.bridged.push_back(eth(macOf(k).c_str(), "00:00:00:00:0f:0f", 0x88b5, filler(46)));
    }
    return f;
}

// The state the churn starts from: every key present.
void program() {
    testhost::commands({"portvrf add 0 1", "mplspack add 0 1", "portvrf add 1 1", "portbridge add 2 5",
                        "bridgemac add 5 00:00:00:00:0f:0f 2"});
    for (int k = 0; k < kKeys; k++) {
        std::string id = n(4100 + k);
        command("neigh4 add " + id + " 10.1.0." + n(k + 2) + " " + macOf(k) + " 1 " + kSelf + " 1");
        command("route4 add 10.9." + n(k) + ".0 24 " + id + " x 1");
        command("route6 add 2001:db8:9:" + n(k) + ":: 64 " + id + " x 1");
        command("label4 add " + n(1000 + k) + " " + id + " x " + n(2000 + k));
        command("bridgemac add 5 " + macOf(k) + " 3");
    }
}

// One change of family (i % 4) on key (i / 4 % kKeys): every other change
// of a key deletes it, the next adds it back with new values.
void change(int i) {
    int k = i / 4 % kKeys;
    bool del = (i / 4 / kKeys) % 2 == 1;
    int round = i / 4 / kKeys;
    std::string id = n(4100 + k);
    switch (i % 4) {
        case 0:
            command(std::string("route4 ") + (del ? "del" : "add") + " 10.9." + n(k) + ".0 24 " + id + " x 1");
            command("route6 add 2001:db8:9:" + n(k) + ":: 64 " + id + " x 1");
            break;
        case 1:
            command(std::string("neigh4 ") + (del ? "del" : "add") + " " + id + " 10.1.0." + n(k + 2) + " " +
                    macOf((k + round) % kKeys) + " 1 " + kSelf + " 1");
            break;
        case 2:
            command(std::string("label4 ") + (del ? "del" : "add") + " " + n(1000 + k) + " " + id + " x " +
                    n(2000 + round % 1000));
            break;
        default:
            command(std::string("bridgemac ") + (del ? "del" : "add") + " 5 " + macOf(k) + " " + n(3 + round % 3));
            break;
    }
}

TEST(ChurnConcurrency, EightPacketThreadsWhileRoutesNeighboursLabelsAndMacsChange) {
    testhost::start(8, kCpu);
    program();
    testhost::countSentOnly(true);
    const Frames frames = buildFrames();
    std::atomic<bool> stop{false};
    std::atomic<int> running{0};
    std::atomic<int64_t> received[8] = {};
    auto worker = [&](int t) {
        packetContext ctx;
        memset(&ctx, 0, sizeof(ctx));
        if (initContext(&ctx) != 0) return;
        running.fetch_add(1);
        int64_t count[8] = {};
        for (int i = 0; !stop.load(std::memory_order_relaxed); i++) {
            int k = (i * 7 + t) % kKeys;
            const Bytes *f;
            int port = kIn;
            switch ((i + t) % 4) {
                case 0: f = &frames.v4[size_t(k)]; break;
                case 1: f = &frames.v6[size_t(k)]; break;
                case 2: f = &frames.mpls[size_t(k)]; break;
                default:
                    f = &frames.bridged[size_t(k)];
                    port = kBridged;
                    break;
            }
            if (ctx.data == nullptr && allocPack(&ctx.dataHandle, &ctx.data, QAREL_BUFFER_SIZE, ctx.scar) != 0)
                return;
            refillContext(&ctx);
            memcpy(ctx.data + QAREL_HEADROOM, f->data(), f->size());
            ctx.stat = ifaceStat[port];
            processDataPacket(&ctx, int(f->size()), port);
            count[port]++;
            // Room for the command thread on a machine with fewer cores.
            if (i % 64 == 63) std::this_thread::yield();
        }
        for (int p = 0; p < 8; p++) received[p].fetch_add(count[p]);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) threads.emplace_back(worker, t);
    while (running.load() < kThreads) std::this_thread::yield();

    int changes = churnChanges();
    for (int i = 0; i < changes; i++) change(i);
    stop = true;
    for (auto &t : threads) t.join();

    int64_t in = received[kIn].load() + received[kBridged].load();
    ASSERT_GT(in, 0);
    EXPECT_EQ(testhost::portStat(kIn)->rxPackets, received[kIn].load());
    EXPECT_EQ(testhost::portStat(kBridged)->rxPackets, received[kBridged].load());
    int64_t sent = 0;
    for (int p = 0; p < 8; p++) sent += testhost::sentCount(p);
    int64_t dropped = testhost::portStat(kIn)->dropPackets + testhost::portStat(kBridged)->dropPackets;
    EXPECT_EQ(sent + dropped, in) << "every frame ends exactly once";
    // with every key present at the start and half of the time, most frames
    // leave: towards the neighbours or the bridge port
    EXPECT_GT(testhost::sentCount(kOut) + testhost::sentCount(3), in / 4);
}

}  // namespace
