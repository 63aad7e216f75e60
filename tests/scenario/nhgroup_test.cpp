// Next-hop groups: the flow hash spreads a group route's flows over the
// members, a flow stays on its member, a replaced group moves only the flows
// whose member left or lost share, members behind a down link are left out,
// and a route whose group is gone drops.  Both families.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>

#include "core/trace.h"
#include "telemetry/trace.h"
#include "support/router.h"

namespace {

using namespace router;
using namespace ipframes;

constexpr const char *kMac2 = "02:00:00:00:00:12";
constexpr const char *kHostC = "02:00:00:00:0c:01";  // neighbours 300 / 301 on port 2
constexpr const char *kHostD = "02:00:00:00:0d:01";  // neighbours 310 / 311 on port 2
constexpr int kFlows = 256;

// The neighbour ids of one family: hosts B (port 1), C and D (port 2), A
// (port 0), the route line's name and a destination inside its prefix.
struct Family {
    const char *name;
    int b, c, d, a;
    const char *route;
};
void PrintTo(const Family &f, std::ostream *os) { *os << f.name; }
const Family kFamilies[] = {
    {"IPv4", 200, 300, 310, 100, "grouproute4 add 10.9.0.0 16 7 0 1"},
    {"IPv6", 201, 301, 311, 101, "grouproute6 add 2001:db8:9:: 48 7 0 1"},
};

struct Nhgroup : Fixture, ::testing::WithParamInterface<Family> {
    void SetUp() override {
        Fixture::SetUp();
        routedPort(2, 1);
        testhost::commands({
            std::string("neigh4 add 300 10.3.0.2 ") + kHostC + " 1 " + kMac2 + " 2",
            std::string("neigh4 add 310 10.3.0.3 ") + kHostD + " 1 " + kMac2 + " 2",
            std::string("neigh6 add 301 2001:db8:3::2 ") + kHostC + " 1 " + kMac2 + " 2",
            std::string("neigh6 add 311 2001:db8:3::3 ") + kHostD + " 1 " + kMac2 + " 2",
            GetParam().route,
        });
    }

    static bool v6() { return GetParam().b == 201; }

    // Flow i: UDP from source port 1000 + i, to the group route's prefix.
    static Bytes flow(int i, const char *src = nullptr) {
        if (v6()) {
            V6 v;
            v.src = src != nullptr ? src : "2001:db8:1::2";
            v.dst = "2001:db8:9::1";
            return udp6(v, 1000 + i, 53, filler(20));
        }
        V4 v;
        v.src = src != nullptr ? src : "10.1.0.2";
        v.dst = "10.9.0.1";
        return udp4(v, 1000 + i, 53, filler(20));
    }

    // The destination MAC flow i left with, "drop", or "punt".
    static std::string via(int i, const char *src = nullptr) {
        auto sent = send(flow(i, src));
        if (sent.empty()) return "drop";
        EXPECT_EQ(sent.size(), 1u);
        if (sent[0].port == kCpu) return "punt";
        char m[18];
        const auto &f = sent[0].frame;
        snprintf(m, sizeof(m), "%02x:%02x:%02x:%02x:%02x:%02x", f[0], f[1], f[2], f[3], f[4], f[5]);
        // the frame leaves the port of the neighbour it is addressed to
        EXPECT_EQ(sent[0].port, std::string(m) == kHostA ? 0 : std::string(m) == kHostB ? 1 : 2) << m;
        return m;
    }

    static std::vector<std::string> paths() {
        std::vector<std::string> out;
        for (int i = 0; i < kFlows; i++) out.push_back(via(i));
        return out;
    }

    static std::map<std::string, int> spread(const std::vector<std::string> &p) {
        std::map<std::string, int> n;
        for (const auto &m : p) n[m]++;
        return n;
    }

    static void group(const std::string &members) { testhost::command("nhgroup add 7 " + members); }
    static std::string ids(std::initializer_list<int> idsAndWeights) {
        std::string s;
        for (int v : idsAndWeights) s += std::to_string(v) + " ";
        return s;
    }
};

TEST_P(Nhgroup, FlowsSpreadOverTheMembersAndStayOnTheirs) {
    const Family &f = GetParam();
    group(ids({f.b, 1, f.c, 1}));
    auto first = paths();
    auto n = spread(first);
    ASSERT_EQ(n.size(), 2u) << "every flow reached one of the two members";
    EXPECT_GT(n[kHostB], kFlows / 4);
    EXPECT_GT(n[kHostC], kFlows / 4);
    EXPECT_EQ(paths(), first) << "a flow keeps its member";
    // The route and the members count every frame exactly.
    int32_t b = f.b, c = f.c;
    int64_t viaB = testhost::hits(neigh_find(b)->counters).packets;
    int64_t viaC = testhost::hits(neigh_find(c)->counters).packets;
    EXPECT_EQ(viaB, 2 * n[kHostB]);
    EXPECT_EQ(viaC, 2 * n[kHostC]);
}

TEST_P(Nhgroup, AReplacedGroupMovesOnlyTheFlowsThatMustMove) {
    const Family &f = GetParam();
    group(ids({f.b, 1, f.c, 1, f.d, 1}));
    auto three = paths();
    EXPECT_EQ(spread(three).size(), 3u);
    // C leaves: the flows of B and D stay, C's go to B or D.
    group(ids({f.b, 1, f.d, 1}));
    auto two = paths();
    for (int i = 0; i < kFlows; i++) {
        if (three[i] != kHostC)
            EXPECT_EQ(two[i], three[i]) << "flow " << i;
        else
            EXPECT_TRUE(two[i] == kHostB || two[i] == kHostD) << "flow " << i << " " << two[i];
    }
    // C comes back: a flow either stays or moves to C, and C gets its share.
    group(ids({f.b, 1, f.d, 1, f.c, 1}));
    auto again = paths();
    for (int i = 0; i < kFlows; i++) EXPECT_TRUE(again[i] == two[i] || again[i] == kHostC) << "flow " << i;
    EXPECT_GT(spread(again)[kHostC], kFlows / 6);
}

TEST_P(Nhgroup, MembersBehindADownLinkOrAbsentAreLeftOut) {
    const Family &f = GetParam();
    group(ids({f.b, 1, f.c, 1}));
    auto before = paths();
    testhost::setLinkState(2, 0);
    testhost::tick();
    auto down = paths();
    for (int i = 0; i < kFlows; i++) EXPECT_EQ(down[i], kHostB) << "flow " << i;
    testhost::setLinkState(2, 1);
    testhost::tick();
    EXPECT_EQ(paths(), before) << "the flows come back to their member";
    // Both links down: frames still go to their bucket's member.
    testhost::setLinkState(1, 0);
    testhost::setLinkState(2, 0);
    testhost::tick();
    EXPECT_EQ(paths(), before);
    testhost::setLinkState(1, 1);
    testhost::setLinkState(2, 1);
    testhost::tick();
    // Three members, one behind the down link: its flows spread over the
    // other two, whose flows stay.
    group(ids({f.a, 1, f.b, 1, f.c, 1}));
    auto three = paths();
    testhost::setLinkState(2, 0);
    testhost::tick();
    auto left = paths();
    std::map<std::string, int> movedTo;
    for (int i = 0; i < kFlows; i++) {
        if (three[i] != kHostC)
            EXPECT_EQ(left[i], three[i]) << "flow " << i;
        else
            movedTo[left[i]]++;
    }
    EXPECT_GT(movedTo[kHostA], 0);
    EXPECT_GT(movedTo[kHostB], 0);
    EXPECT_EQ(movedTo[kHostA] + movedTo[kHostB], spread(three)[kHostC]);
    testhost::setLinkState(2, 1);
    testhost::tick();
    // A member that is no neighbour: its flows go to the present one.
    group(ids({f.b, 1, 4999, 1}));
    auto absent = spread(paths());
    EXPECT_EQ(absent[kHostB], kFlows);
}

TEST_P(Nhgroup, ARouteWithoutItsGroupDrops) {
    const Family &f = GetParam();
    int64_t drops0 = dropReasonRead(0, DropReason::NoNeighbour).packets;
    EXPECT_EQ(via(1), "drop") << "no group 7 yet";
    group(ids({f.b, 1}));
    EXPECT_EQ(via(1), kHostB);
    testhost::command("nhgroup del 7");
    EXPECT_EQ(via(1), "drop");
    group("");  // a group without members
    EXPECT_EQ(via(1), "drop");
    EXPECT_EQ(dropReasonRead(0, DropReason::NoNeighbour).packets, drops0 + 3);
    group(ids({f.c, 1}));
    EXPECT_EQ(via(1), kHostC);
}

TEST_P(Nhgroup, StrictSourceCheckAcceptsAnyMembersInterface) {
    const Family &f = GetParam();
    // Sources of port 0's network route through group 8, which first holds
    // host A (port 0) and then only hosts on other ports.
    testhost::command(v6() ? "grouproute6 add 2001:db8:1:: 48 8 0 1" : "grouproute4 add 10.1.0.0 16 8 0 1");
    int32_t port = 0;
    port2vrf_entry e = *table_lookup_t<port2vrf_entry>(&port2vrf_table, &port);
    e.verify4 = e.verify6 = 2;
    table_add(&port2vrf_table, &e);
    group(ids({f.b, 1}));
    testhost::command("nhgroup add 8 " + ids({f.b, 1, f.a, 1}));
    // a source without a host route of its own
    const char *src = v6() ? "2001:db8:1::55" : "10.1.5.5";
    EXPECT_EQ(via(3, src), kHostB);
    testhost::command("nhgroup add 8 " + ids({f.b, 1, f.c, 1}));
    EXPECT_EQ(via(3, src), "punt");
}

// The trace names the group route and the group.
TEST_P(Nhgroup, TraceNamesTheGroupRoute) {
    const Family &f = GetParam();
    group(ids({f.b, 1}));
    ASSERT_EQ(traceArm(1, -1), 1);
    EXPECT_EQ(via(1), kHostB);
    std::string text;
    traceFinished(
        true,
        [](const TraceFrame &t, void *arg) {
            *static_cast<std::string *>(arg) += traceFrameText(t);
            return true;
        },
        &text);
    std::string want = v6() ? "route     vrf 1 2001:db8:9::/48 grouproute nexthop 7"
                            : "route     vrf 1 10.9.0.0/16 grouproute nexthop 7";
    EXPECT_NE(text.find(want), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Families, Nhgroup, ::testing::ValuesIn(kFamilies),
                         [](const auto &info) { return std::string(info.param.name); });

// The buckets follow the weights exactly: 128 split 3 : 1, and in thirds
// with the remainder to the first member.
TEST(NhgroupBuckets, SharesFollowTheWeights) {
    testhost::start(kPorts, kCpu);
    struct Case {
        std::string line;
        std::vector<int> buckets;
    };
    const Case cases[] = {
        {"nhgroup add 5 4096 3 4097 1", {96, 32}},
        {"nhgroup add 5 4096 1 4097 1 4098 1", {43, 43, 42}},
        {"nhgroup add 5 4096 1", {128}},
        {"nhgroup add 5 4096 256 4097 1", {128, 0}},
    };
    for (const auto &c : cases) {
        testhost::command(c.line);
        const nhgroup_entry *g = nhgroup_find(5);
        ASSERT_NE(g, nullptr) << c.line;
        ASSERT_EQ(g->members, int(c.buckets.size())) << c.line;
        std::vector<int> n(c.buckets.size());
        for (int b = 0; b < kNhgroupBuckets; b++) n.at(g->bucket[b])++;
        EXPECT_EQ(n, c.buckets) << c.line;
    }
}

TEST(NhgroupBuckets, BadLinesAreRefusedAndChangeNothing) {
    testhost::start(kPorts, kCpu);
    testhost::command("nhgroup add 5 4096 1 4097 1");
    const nhgroup_entry kept = *nhgroup_find(5);
    std::string many = "nhgroup add 5";
    for (int i = 0; i < 33; i++) many += " " + std::to_string(4096 + i) + " 1";
    const std::string refused[] = {
        "nhgroup add 5 4096",
        "nhgroup add 5 4096 0",
        "nhgroup add 5 4096 257",
        "nhgroup add 5 4096 1 4096 2",
        "nhgroup add 5 40x6 1",
        "nhgroup add 5 -1 1",
        "nhgroup add 0 4096 1",
        "nhgroup del 1073741824",
        many,
        "grouproute4 add 10.9.0.0 16 0 0 1",
        "grouproute6 add 2001:db8:: 32 5x 0 1",
    };
    for (const auto &line : refused) {
        testing::internal::CaptureStderr();
        testhost::command(line);
        std::string err = testing::internal::GetCapturedStderr();
        std::string name = line.substr(0, line.find(' '));
        EXPECT_EQ(err.rfind("command refused: " + name + ": ", 0), 0u) << line << "\n" << err;
        const nhgroup_entry *g = nhgroup_find(5);
        ASSERT_NE(g, nullptr) << line;
        EXPECT_EQ(memcmp(g, &kept, sizeof(kept)), 0) << line;
        EXPECT_EQ(vrf2rib4_find(1), nullptr) << line;
        EXPECT_EQ(vrf2rib6_find(1), nullptr) << line;
    }
}

// Groups change while a packet thread routes through them and another
// thread reads the link states: every frame ends exactly once, sent to a
// member or dropped while the group is gone.
TEST_F(Fixture, NhgroupConcurrencyMembersChangeUnderTraffic) {
    routedPort(2, 1);
    testhost::commands({
        std::string("neigh4 add 300 10.3.0.2 ") + kHostC + " 1 " + kMac2 + " 2",
        "grouproute4 add 10.9.0.0 16 7 0 1",
        "nhgroup add 7 200 1 300 1",
    });
    std::vector<Bytes> frames;
    for (int i = 0; i < 64; i++) {
        V4 v;
        v.dst = "10.9.0.1";
        frames.push_back(eth(kMac0, kHostA, 0x0800, udp4(v, 1000 + i, 53, filler(20))));
    }
    std::atomic<bool> stop{false};
    std::atomic<int64_t> handled{0};
    testhost::countSentOnly(true);
    std::thread packets([&] {
        packetContext c;
        memset(&c, 0, sizeof(c));
        if (initContext(&c) != 0) return;
        for (int64_t k = 0; !stop.load(std::memory_order_relaxed); k++) {
            const Bytes &f = frames[size_t(k) % frames.size()];
            if (c.data == nullptr && allocPack(&c.dataHandle, &c.data, QAREL_BUFFER_SIZE, c.scar) != 0) return;
            refillContext(&c);
            memcpy(c.data + QAREL_HEADROOM, f.data(), f.size());
            c.stat = ifaceStat[0];
            c.hash = 0;
            processDataPacket(&c, int(f.size()), 0);
            handled.fetch_add(1, std::memory_order_relaxed);
        }
    });
    // The export loop's part: port 2's link flaps while groups change.
    std::thread links([&] {
        for (int i = 0; !stop.load(std::memory_order_relaxed); i++) {
            testhost::setLinkState(2, i % 3 == 0 ? 0 : 1);
            nhgroup_watchLinks();
        }
    });
    while (handled.load() == 0) std::this_thread::yield();
    for (int i = 0; i < 2000; i++) {
        testhost::commands({
            "nhgroup add 7 200 1",
            "nhgroup add 7 200 1 300 2",
            "nhgroup add 7 300 1 200 1 4999 1",
        });
        if (i % 4 == 0) testhost::command("nhgroup del 7");
        if (i % 4 == 1) testhost::command("nhgroup add 7 300 1");
    }
    stop = true;
    packets.join();
    links.join();
    testhost::setLinkState(2, 1);
    int64_t total = handled.load();
    ASSERT_GT(total, 0);
    int64_t out = testhost::sentCount(1) + testhost::sentCount(2);
    EXPECT_GT(testhost::sentCount(1), 0);
    EXPECT_GT(testhost::sentCount(2), 0);
    EXPECT_EQ(testhost::sentCount(kCpu), 0);
    EXPECT_EQ(out + drops(), total);
    EXPECT_EQ(drops(), dropReasonRead(0, DropReason::NoNeighbour).packets);
}

}  // namespace
