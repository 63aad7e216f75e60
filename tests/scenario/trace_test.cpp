// Packet trace: the stages a traced frame passes and how it ended, the
// number of frames recorded, frames of several threads kept apart, and the
// drop and punt reason counters.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/trace.h"
#include "support/router.h"
#include "support/tunnelpair.h"
#include "telemetry/trace.h"

namespace {

using namespace ipframes;

struct Seen {
    uint64_t tag;
    int port;
    std::vector<TraceRecord> rec;
    std::string text;
};

std::vector<Seen> traced() {
    std::vector<Seen> out;
    traceFinished(
        true,
        [](const TraceFrame &f, void *arg) {
            Seen s{f.tag, f.port, std::vector<TraceRecord>(f.rec, f.rec + f.count), traceFrameText(f)};
            static_cast<std::vector<Seen> *>(arg)->push_back(s);
            return true;
        },
        &out);
    return out;
}

std::vector<TraceStage> stages(const Seen &s) {
    std::vector<TraceStage> v;
    for (const auto &r : s.rec) v.push_back(TraceStage(r.stage));
    return v;
}

const TraceRecord *find(const Seen &s, TraceStage st) {
    for (const auto &r : s.rec)
        if (TraceStage(r.stage) == st) return &r;
    return nullptr;
}

using S = TraceStage;
using Trace = router::Fixture;

TEST_F(Trace, RoutedFrameShowsPortRouteAndOutput) {
    ASSERT_EQ(traceArm(1, -1), 1);
    auto sent = send(udp4(V4{}, 1000, 2000, filler(40)));
    ASSERT_EQ(sent.size(), 1u);
    auto t = traced();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(stages(t[0]), (std::vector<S>{S::Receive, S::Port, S::Route, S::Sent}));
    const TraceRecord *port = find(t[0], S::Port), *route = find(t[0], S::Route), *out = find(t[0], S::Sent);
    EXPECT_EQ(port->code, 1);  // routed
    EXPECT_EQ(port->b, 1);     // in VRF 1
    EXPECT_EQ(route->a, 1);
    EXPECT_EQ(route->len, 32);  // the neighbour's host route
    EXPECT_EQ(route->b, 200);
    EXPECT_EQ(out->a, 1);
    EXPECT_EQ(out->b, int(sent[0].frame.size()));
    EXPECT_NE(t[0].text.find("route     vrf 1 10.2.0.2/32 route nexthop 200"), std::string::npos) << t[0].text;
    EXPECT_NE(t[0].text.find("ipv4 10.1.0.2 > 10.2.0.2 proto 17 ttl 64"), std::string::npos) << t[0].text;
    EXPECT_NE(t[0].text.find("sent      port 1 length "), std::string::npos) << t[0].text;
}

TEST_F(Trace, ListDenyAndTtlEndAsPuntsOrBudgetDrops) {
    testhost::command("inacl4 add 0 10 deny 0 0 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0");
    traceArm(2, -1);
    send(udp4(V4{}, 1000, 2000, filler(40)));
    router::setPunts(-1);
    send(udp4(V4{}, 1000, 2000, filler(40)));
    auto t = traced();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(stages(t[0]), (std::vector<S>{S::Receive, S::Port, S::Acl, S::Punted}));
    EXPECT_EQ(find(t[0], S::Acl)->a, 10);
    EXPECT_EQ(find(t[0], S::Acl)->code, 1);
    EXPECT_EQ(PuntReason(find(t[0], S::Punted)->code), PuntReason::Acl);
    EXPECT_NE(t[0].text.find("list      entry 10 deny"), std::string::npos) << t[0].text;
    // Without budget the same punt is refused and the frame dropped.
    EXPECT_EQ(stages(t[1]), (std::vector<S>{S::Receive, S::Port, S::Acl, S::Punted, S::Dropped}));
    EXPECT_EQ(DropReason(find(t[1], S::Dropped)->code), DropReason::PuntBudget);
    EXPECT_NE(t[1].text.find("punt      interface 0 reason acl refused"), std::string::npos) << t[1].text;

    // Port 1 has no list: an expired TTL is punted for what it is.
    router::setPunts(10);
    V4 expired;
    expired.ttl = 1;
    traceArm(1, 1);
    send(udp4(expired, 1000, 2000, filler(40)), 1);
    t = traced();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(PuntReason(find(t[0], S::Punted)->code), PuntReason::Ttl);
    EXPECT_EQ(puntReasonRead(1, PuntReason::Ttl).packets, 1);
    EXPECT_EQ(puntReasonRead(0, PuntReason::Acl).packets, 1);
    EXPECT_EQ(dropReasonRead(0, DropReason::PuntBudget).packets, 1);
    // The reasons go out with the table lines every 15 seconds.
    testhost::tick(150);
    EXPECT_EQ(testhost::waitControl("dropreason 0 budget ", 2000).rfind("dropreason 0 budget 1 ", 0), 0u);
    EXPECT_EQ(testhost::waitControl("puntreason 1 ttl ", 2000).rfind("puntreason 1 ttl 1 ", 0), 0u);
}

TEST_F(Trace, LabelSwitchedFrameShowsItsLabelEntry) {
    router::routedPort(0, 1, [](port2vrf_entry &e) { e.mplsPack = 1; });
    testhost::command("label4 add 100 200 x 300");
    traceArm(1, -1);
    Bytes ip = udp4(V4{}, 1000, 2000, filler(20));
    Bytes lse = {0x00, 0x06, 0x41, 0x40};  // label 100, bottom, TTL 64
    lse.insert(lse.end(), ip.begin(), ip.end());
    router::deliver(0, eth(router::kMac0, router::kHostA, 0x8847, lse));
    auto sent = testhost::takeSent();
    ASSERT_EQ(sent.size(), 1u);
    auto t = traced();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(stages(t[0]), (std::vector<S>{S::Receive, S::Port, S::Label, S::Sent}));
    EXPECT_EQ(find(t[0], S::Label)->key[0], 100u);
    EXPECT_NE(t[0].text.find("label 100 ttl 64"), std::string::npos) << t[0].text;
}

TEST_F(Trace, ArmedForThreeRecordsExactlyThreeAndOnlyOnItsPort) {
    EXPECT_EQ(traceArm(3, 0), 3);
    for (int i = 0; i < 2; i++) send(udp4(V4{}, 1000, 2000, filler(40)), 1);  // another port
    for (int i = 0; i < 5; i++) send(udp4(V4{}, 1000, 2000, filler(40)));
    auto t = traced();
    ASSERT_EQ(t.size(), 3u);
    for (size_t i = 0; i < t.size(); i++) {
        EXPECT_EQ(t[i].port, 0);
        EXPECT_EQ(t[i].tag, i + 1);  // numbered from 1, like the pcap host's replay numbers
    }
    EXPECT_FALSE(traceStillArmed());
}

// Cancelling (arming for no frames) ends the trace at once: nothing is left
// to read, and frames take the untraced lanes again (traceIdle is what the
// lanes test), as after a trace whose frames have all been recorded.
TEST_F(Trace, CancelledTraceLeavesFramesUntraced) {
    struct Case {
        const char *name;
        int arm, armPort;  // armed first (0: nothing)
        int frames;        // then sent on port 0
        bool cancel;       // then cancelled
        size_t traced;     // frames left to read
    };
    const Case cases[] = {
        {"cancel with nothing armed", 0, -1, 0, true, 0},
        {"cancel before any frame", 5, -1, 0, true, 0},
        {"cancel part way", 5, -1, 2, true, 0},
        {"cancel a trace of a port no frame came in on", 5, 2, 2, true, 0},
        {"trace that ran out", 2, -1, 3, false, 2},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        if (k.arm > 0) traceArm(k.arm, k.armPort);
        for (int i = 0; i < k.frames; i++) ASSERT_EQ(send(udp4(V4{}, 1000, 2000, filler(40))).size(), 1u);
        if (k.cancel) EXPECT_EQ(traceArm(0, -1), 0);
        EXPECT_FALSE(traceStillArmed());
        EXPECT_TRUE(traceIdle());
        EXPECT_EQ(traced().size(), k.traced);
        // Frames after it are not traced and leave the trace idle.
        ASSERT_EQ(send(udp4(V4{}, 1000, 2000, filler(40))).size(), 1u);
        EXPECT_TRUE(traceIdle());
        EXPECT_EQ(traced().size(), k.traced);
        char buf[8192];
        qarelTraceRead(buf, sizeof(buf));  // what the trace that ran out left
        EXPECT_EQ(qarelTraceRead(buf, sizeof(buf)), 0);
    }
}

TEST_F(Trace, FramesOfFourThreadsKeepTheirRecordsTogether) {
    constexpr int kPerThread = 200;
    traceArm(4 * kPerThread, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([t] {
            packetContext ctx;
            memset(&ctx, 0, sizeof(ctx));
            if (initContext(&ctx) != 0) return;
            V4 v;
            std::string dst = "10.2.0." + std::to_string(10 + t);  // the /16 route: one per thread
            v.dst = dst.c_str();
            Bytes f = eth(router::kMac0, router::kHostA, 0x0800, udp4(v, 1000 + t, 2000, filler(40)));
            for (int i = 0; i < kPerThread; i++) {
                if (ctx.data == nullptr && allocPack(&ctx.dataHandle, &ctx.data, QAREL_BUFFER_SIZE, ctx.scar) != 0)
                    return;
                refillContext(&ctx);
                memcpy(ctx.data + QAREL_HEADROOM, f.data(), f.size());
                ctx.stat = ifaceStat[0];
                qarelTraceTag((unsigned long long)(t * 1000 + i));
                processDataPacket(&ctx, int(f.size()), 0);
            }
        });
    }
    for (auto &th : threads) th.join();
    testhost::takeSent();
    auto t = traced();
    ASSERT_EQ(t.size(), size_t(4 * kPerThread));
    for (const auto &s : t) {
        int thread = int(s.tag / 1000);
        ASSERT_EQ(stages(s), (std::vector<S>{S::Receive, S::Port, S::Route, S::Sent}));
        // the frame's own destination and route, never another thread's
        EXPECT_NE(s.text.find("> 10.2.0." + std::to_string(10 + thread) + " "), std::string::npos) << s.text;
        EXPECT_EQ(find(s, S::Route)->len, 16);
    }
}

// Armings and cancellations while four packet threads route frames, some of
// them traced: every frame read belongs to the trace that was read and was
// recorded whole, no thread is left holding a frame of a cancelled trace,
// and once the traffic stops the trace is idle and a new arming records
// exactly its frames.
TEST_F(Trace, ArmAndCancelConcurrencyUnderTraffic) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 400;
    const std::vector<S> whole = {S::Receive, S::Port, S::Route, S::Sent};
    testhost::countSentOnly(true);
    std::atomic<bool> stop{false};
    std::atomic<int> running{0};
    std::atomic<int> leftHolding{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            packetContext ctx;
            memset(&ctx, 0, sizeof(ctx));
            if (initContext(&ctx) != 0) return;
            V4 v;
            std::string dst = "10.2.0." + std::to_string(30 + t);
            v.dst = dst.c_str();
            Bytes f = eth(router::kMac0, router::kHostA, 0x0800, udp4(v, 1000 + t, 2000, filler(40)));
            running.fetch_add(1);
            while (!stop.load(std::memory_order_relaxed)) {
                if (ctx.data == nullptr && allocPack(&ctx.dataHandle, &ctx.data, QAREL_BUFFER_SIZE, ctx.scar) != 0)
                    break;
                refillContext(&ctx);
                memcpy(ctx.data + QAREL_HEADROOM, f.data(), f.size());
                ctx.stat = ifaceStat[0];
                processDataPacket(&ctx, int(f.size()), 0);
                if (tlsTraceFrame != nullptr) leftHolding.fetch_add(1);
            }
        });
    }
    while (running.load() < kThreads) std::this_thread::yield();
    struct Read {
        size_t frames = 0, broken = 0;
        const std::vector<S> *whole;
    } read;
    read.whole = &whole;
    auto readSome = [&] {
        return traceFinished(
            false,
            [](const TraceFrame &f, void *arg) {
                auto *r = static_cast<Read *>(arg);
                std::vector<S> st;
                for (int i = 0; i < f.count; i++) st.push_back(S(f.rec[i].stage));
                r->frames++;
                if (st != *r->whole || f.port != 0) r->broken++;
                return true;
            },
            &read);
    };
    // A trace that never shows its frames fails the test instead of hanging it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int r = 0; r < kRounds; r++) {
        traceArm(1 + r % 5, r % 3 == 2 ? 1 : -1);  // a port-1 trace claims none of these frames
        // Every other round waits until the trace has recorded a frame.
        if (r % 2 == 1 && r % 3 != 2) {
            size_t before = read.frames;
            while (read.frames == before && std::chrono::steady_clock::now() < deadline) {
                readSome();
                std::this_thread::yield();
            }
            if (read.frames == before) {
                ADD_FAILURE() << "round " << r << ": the armed trace shows none of its frames";
                break;
            }
        }
        readSome();
        traceArm(0, -1);
    }
    stop.store(true);
    for (auto &th : threads) th.join();
    testhost::countSentOnly(false);
    EXPECT_GT(read.frames, 0u);
    EXPECT_EQ(read.broken, 0u);
    EXPECT_EQ(leftHolding.load(), 0);
    EXPECT_TRUE(traceIdle());
    EXPECT_FALSE(traceStillArmed());
    ASSERT_EQ(traceArm(3, -1), 3);
    for (int i = 0; i < 4; i++) send(udp4(V4{}, 1000, 2000, filler(40)));
    auto t = traced();
    ASSERT_EQ(t.size(), 3u);
    for (size_t i = 0; i < t.size(); i++) {
        EXPECT_EQ(t[i].tag, i + 1);
        EXPECT_EQ(stages(t[i]), whole);
    }
    EXPECT_TRUE(traceIdle());
}

// A host names the frames of a burst by their buffers: each traced frame
// carries its own tag whichever frames the trace takes (all, one port's, or
// those after an arming while the burst runs), and a later qarelTraceTag or
// an empty list replaces the burst's tags.  A burst that starts with no
// trace armed or running may take its frames past the trace (an arming
// applies from the next burst), so the arming while the burst runs replaces
// one armed for a port none of its frames comes in on.
TEST_F(Trace, FramesOfABurstCarryTheTagsOfTheirBuffers) {
    router::setPunts(-1);
    constexpr int kFrames = 6;
    const std::vector<int> ports = {0, 1, 0, 1, 0, 0};
    struct Case {
        const char *name;
        int armPort;    // armed before the burst
        int armAtSend;  // arm for any port while this send of the burst runs (-1: not)
        std::vector<int> traced;
    };
    const Case cases[] = {
        {"any port", -1, -1, {0, 1, 2, 3, 4, 5}},
        {"port 1 only", 1, -1, {1, 3}},
        {"armed while frame 2 is sent", 2, 2, {3, 4, 5}},
    };
    packetContext &ctx = testhost::context();
    std::vector<unsigned char *> buffers(kFrames);
    std::vector<Bytes> frames(kFrames);
    std::vector<int> lengths(kFrames);
    std::vector<std::string> dsts(kFrames);
    for (int i = 0; i < kFrames; i++) {
        void *handle = nullptr;
        ASSERT_EQ(allocPack(&handle, &buffers[i], QAREL_BUFFER_SIZE, ctx.scar), 0);
        dsts[i] = "10.2.0." + std::to_string(20 + i);
        V4 v;
        v.dst = dsts[i].c_str();
        frames[i] = eth(router::kMac0, router::kHostA, 0x0800, udp4(v, 1000, 2000, filler(40)));
        lengths[i] = int(frames[i].size());
    }
    for (size_t c = 0; c < std::size(cases); c++) {
        const Case &k = cases[c];
        SCOPED_TRACE(k.name);
        std::vector<unsigned long long> tags(kFrames);
        for (int i = 0; i < kFrames; i++) {
            memcpy(buffers[i] + QAREL_HEADROOM, frames[i].data(), frames[i].size());
            tags[i] = 1000 * (c + 1) + 100 + i;
        }
        traceArm(0, -1);
        traceArm(100, k.armPort);
        int sends = 0;
        testhost::onSend([&](int) {
            if (sends++ == k.armAtSend) traceArm(100, -1);
        });
        qarelTraceTagBurst(buffers.data(), tags.data(), kFrames);
        processDataBurst(&ctx, buffers.data(), nullptr, lengths.data(), ports.data(), kFrames);
        testhost::onSend({});
        EXPECT_EQ(sends, kFrames);
        auto t = traced();
        ASSERT_EQ(t.size(), k.traced.size());
        for (size_t j = 0; j < t.size(); j++) {
            int i = k.traced[j];
            EXPECT_EQ(t[j].tag, tags[size_t(i)]) << j;
            EXPECT_EQ(t[j].port, ports[size_t(i)]) << j;
            EXPECT_NE(t[j].text.find("> " + dsts[size_t(i)] + " "), std::string::npos) << t[j].text;
        }
    }
    testhost::takeSent();
    // The burst's buffers again, one frame each: a single tag wins, and an
    // emptied list leaves the arrival order.
    auto single = [&](int i) {
        memcpy(buffers[size_t(i)] + QAREL_HEADROOM, frames[size_t(i)].data(), frames[size_t(i)].size());
        processDataBurst(&ctx, &buffers[size_t(i)], nullptr, &lengths[size_t(i)], &ports[size_t(i)], 1);
    };
    traceArm(100, -1);
    qarelTraceTag(7);
    single(4);
    qarelTraceTagBurst(nullptr, nullptr, 0);
    single(5);
    auto t = traced();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].tag, 7u);
    EXPECT_EQ(t[1].tag, 2u);  // the trace's second frame, numbered from 1
    testhost::takeSent();
}

TEST_F(Trace, ReadByHostsInWholeBlocks) {
    traceArm(2, -1);
    send(udp4(V4{}, 1000, 2000, filler(40)));
    send(udp4(V4{}, 1000, 2000, filler(40)));
    char small[64];
    EXPECT_EQ(qarelTraceRead(small, sizeof(small)), 0) << "a block that does not fit stays";
    char buf[8192];
    int n = qarelTraceRead(buf, sizeof(buf));
    ASSERT_GT(n, 0);
    std::string text(buf, size_t(n));
    EXPECT_EQ(text.rfind("frame 1 port 0 port0 length ", 0), 0u) << text;
    EXPECT_NE(text.find("\nframe 2 port 0 "), std::string::npos) << text;
    EXPECT_EQ(qarelTraceRead(buf, sizeof(buf)), 0) << "each block is read once";
}

using TunnelTrace = tunnelpair::Tunnels;

TEST_F(TunnelTrace, DecapsulatedFrameContinuesOnTheTunnelInterface) {
    using namespace tunnelpair;
    const Kind &gre = kinds()[0];
    commands({tunnelLine(gre, kOuter4, true), tunnelLine(gre, kOuter4, false)});
    Bytes wire = hop(0, eth(kRouterA0, kHostA, 0x0800, innerPacket(false, true, 64)), 1);
    ASSERT_FALSE(wire.empty());
    traceArm(1, 2);
    ASSERT_FALSE(hop(2, wire, 3).empty());
    auto t = traced();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(stages(t[0]), (std::vector<S>{S::Receive, S::Port, S::Route, S::Tunnel, S::Port, S::Route, S::Sent}));
    EXPECT_EQ(find(t[0], S::Route)->code, 2);  // the outer packet is for the router
    EXPECT_EQ(find(t[0], S::Tunnel)->a, 400);  // and continues on interface 400
    EXPECT_EQ(t[0].rec[4].a, 400);
    EXPECT_EQ(t[0].rec[5].a, 2);  // routed in the tunnel interface's VRF
    EXPECT_EQ(t[0].rec[5].b, 700);  // towards host B's neighbour
}

// A frame that passes more stages than a record holds says that recording
// stopped, and still how it ended.
TEST_F(Trace, LoopingFrameStopsRecordingAtTheLimit) {
    traceArm(1, -1);
    // Nested VLAN tags on a chain of sub-interfaces: one stage per tag.
    std::string prev = "0";
    Bytes payload = udp4(V4{}, 1000, 2000, filler(20));
    Bytes tags;
    for (int i = 0; i < kTraceRecords; i++) {
        int subif = 1000 + i;
        testhost::command("portqinq add " + std::to_string(subif) + " 1 " + prev + " 0 " + std::to_string(i + 1));
        prev = std::to_string(subif);
        tags.insert(tags.end(), {0x81, 0x00, uint8_t((i + 1) >> 8), uint8_t(i + 1)});
    }
    Bytes frame = {0x02, 0, 0, 0, 0, 0x10, 0x02, 0, 0, 0, 0x0a, 0x01};
    frame.insert(frame.end(), tags.begin(), tags.end());
    frame.insert(frame.end(), {0x08, 0x00});
    frame.insert(frame.end(), payload.begin(), payload.end());
    router::deliver(0, frame);
    testhost::takeSent();
    auto t = traced();
    ASSERT_EQ(t.size(), 1u);
    ASSERT_EQ(t[0].rec.size(), size_t(kTraceRecords) - 2);
    EXPECT_NE(find(t[0], S::Limit), nullptr);
    auto last = S(t[0].rec.back().stage);
    EXPECT_TRUE(last == S::Dropped || last == S::Sent || last == S::Punted || last == S::Discarded) << t[0].text;
    EXPECT_NE(t[0].text.find("(recording stopped"), std::string::npos);
}

}  // namespace

namespace {

// Each way a frame ends counts under its own reason, on the receiving port.
struct ReasonCase {
    const char *name;
    std::vector<std::string> lines;
    ipframes::Bytes frame;  // an Ethernet frame received on port 0
    bool dropped;           // else punted
    int reason;             // DropReason or PuntReason
};

const std::string kAny4 = " 10 permit 0 0 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0";

ipframes::Bytes ip4frame(const V4 &v) {
    return eth(router::kMac0, router::kHostA, 0x0800, udp4(v, 1000, 2000, filler(40)));
}

std::vector<ReasonCase> reasonCases() {
    V4 fromFar;
    fromFar.src = "10.2.0.9";  // routed towards port 1, received on port 0
    V4 fragment;
    fragment.frag = 0x2000;
    ipframes::Bytes macsec = eth(router::kMac0, router::kHostA, 35045, {0x0c, 0, 0, 0, 0, 1});
    Bytes junk = filler(48);
    macsec.insert(macsec.end(), junk.begin(), junk.end());
    return {
        {"ratein", {"ratein add 2 200 100", "portvrf add 2 1"}, ip4frame(V4{}), true, int(DropReason::Policer)},
        {"qosMeterWithoutBudget", {"inqos4 add 0 5" + kAny4}, ip4frame(V4{}), true, int(DropReason::Policer)},
        {"macsecCheck",
         {"macsec add 0 35045 1 0 16 3 aes128gcm none 000102030405060708090a0b0c0d0e0f "
          "101112131415161718191a1b1c1d1e1f 2021222324252627 2829202122232425 00 00"},
         macsec, true, int(DropReason::Crypto)},
        {"strictSource", {"verify4 add 0 2"}, ip4frame(fromFar), false, int(PuntReason::Source)},
        {"fragmentForPolicyRouting", {"pbr4norm add 1 x x" + kAny4}, ip4frame(fragment), false,
         int(PuntReason::Fragment)},
        // a PPPoE session that does not exist, and a session header cut short
        {"pppoeUnknownSession", {}, eth(router::kMac0, router::kHostA, 0x8864, {0x11, 0, 0x12, 0x34, 0, 2, 0, 0x21}),
         true, int(DropReason::NoVlan)},
        {"pppoeCut", {}, eth(router::kMac0, router::kHostA, 0x8864, {0x11, 0, 0x12}), true,
         int(DropReason::Truncated)},
        // a service path and a label nothing is programmed for
        {"nshUnknownPath", {"nshpack add 0 1"},
         eth(router::kMac0, router::kHostA, 0x894f, {0x0f, 0xc2, 0x02, 0x03, 0, 0, 0x05, 0x07}), true,
         int(DropReason::NoRoute)},
        {"labelWithoutEntry", {"mplspack add 0 1"},
         eth(router::kMac0, router::kHostA, 0x8847, {0x00, 0x7d, 0x01, 0x40, 0x45, 0, 0, 20}), true,
         int(DropReason::NoRoute)},
        // an SGT header other than the one a tagging port expects
        {"badSgtHeader", {"sgttag add 0"}, ip4frame(V4{}), true, int(DropReason::BadHeader)},
    };
}

class Reasons : public router::Fixture, public ::testing::WithParamInterface<ReasonCase> {};

TEST_P(Reasons, CountUnderTheirOwnReason) {
    const ReasonCase &c = GetParam();
    int port = c.name == std::string("ratein") ? 2 : 0;
    testhost::commands(c.lines);
    router::setPunts(100);
    testhost::inject(port, c.frame);
    testhost::takeSent();
    for (int r = 0; r < int(DropReason::Count); r++)
        EXPECT_EQ(dropReasonRead(port, DropReason(r)).packets, c.dropped && r == c.reason ? 1 : 0)
            << dropReasonName(DropReason(r));
    for (int r = 0; r < int(PuntReason::Count); r++)
        EXPECT_EQ(puntReasonRead(port, PuntReason(r)).packets, !c.dropped && r == c.reason ? 1 : 0)
            << puntReasonName(PuntReason(r));
}

INSTANTIATE_TEST_SUITE_P(Ends, Reasons, ::testing::ValuesIn(reasonCases()),
                         [](const ::testing::TestParamInfo<ReasonCase> &info) { return std::string(info.param.name); });

}  // namespace
