// Multicast routes, duplicate labels and BIER: the replication lists are
// programmed by command lines, frames enter on port 0, and every copy that
// leaves is compared byte for byte with a frame the test builds itself.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <thread>

#include "runtime/portstate.h"
#include "support/capture.h"
#include "support/mcast.h"
#include "telemetry/tablestats.h"

namespace {

using namespace mcast;
using ipframes::V4;
using ipframes::V6;
using testhost::command;
using testhost::commands;
using testhost::inject;
using testhost::takeSent;

struct Out {
    int port;
    Bytes frame;
};

std::vector<Out> sent() {
    std::vector<Out> out;
    for (auto &s : takeSent()) out.push_back({s.port, s.frame});
    return out;
}

// Compares the frames sent with the expected ones, in order.
void expectFrames(const std::vector<Out> &got, const std::vector<Out> &want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].port, want[i].port) << "copy " << i;
        EXPECT_EQ(testhost::Bytes(got[i].frame), want[i].frame) << "copy " << i;
    }
}

V4 group4(int ttl) {
    V4 v;
    v.src = "10.0.0.9";
    v.dst = "232.1.1.1";
    v.ttl = ttl;
    return v;
}

const Bits kBitsA = {0x80000000u, 0, 0, 0, 0, 0, 0, 0x1u};
const Bits kBitsB = {0, 0x00ff00ffu, 0, 0, 0, 0, 0, 0};

using Replication = Fixture;

TEST_F(Replication, Ipv4GroupWithEveryIpMemberKind) {
    commands({
        "mroute4 add 1 x 232.1.1.1 10.0.0.9 0 x 2 02:00:00:00:01:02 01:00:5e:01:01:01",
        "mlabroute4 add 1 x 232.1.1.1 10.0.0.9 0 x 4101 7001",
        "mbierroute4 add 1 x 232.1.1.1 10.0.0.9 0 x 4102 7002 x 17 9 " + bitsText(kBitsA),
        "mneiroute4 add 1 x 232.1.1.1 10.0.0.9 0 x 4103",
        "mbiervpnrou4 add 1 x 232.1.1.1 10.0.0.9 0 x 4104 7003 7004 x 18 3 " + bitsText(kBitsB),
        "mlocal4 add 1 x 232.1.1.1 10.0.0.9 0",
    });
    Bytes in = ipframes::udp4(group4(64), 5000, 6000, ipframes::filler(40));
    Bytes routed = ipframes::udp4(group4(63), 5000, 6000, ipframes::filler(40));
    Bytes frame = fromSender(0x0800, in);
    inject(0, frame);
    // kind order 1, 2, 4, 5, 6; labels carry traffic class 0, bottom of stack
    // and the decremented TTL; then the local copy goes to the control plane
    Bytes punted = cat({be32(0), fromSender(0x0800, routed)});
    expectFrames(sent(), {
                             {2, ipframes::eth("01:00:5e:01:01:01", "02:00:00:00:01:02", 0x0800, routed)},
                             {1, toNeigh(0, 0x8847, cat({lse(7001, 0, true, 63), routed}))},
                             {2, toNeigh(1, 0x8847, cat({lse(7002, 0, true, 63), bier(4, 17, kBitsA), routed}))},
                             {3, toNeigh(2, 0x0800, routed)},
                             {4, toNeigh(3, 0x8847, cat({lse(7003, 0, true, 63), bier(2, 18, kBitsB),
                                                         lse(7004, 0, true, 63), routed}))},
                             {kCpu, punted},
                         });
    CounterPair c = counterRead(route4("232.1.1.1", "10.0.0.9")->counter);
    EXPECT_EQ(c.packets, 1);
    EXPECT_EQ(c.bytes, int64_t(frame.size()));
    EXPECT_EQ(drops(), 0);
}

TEST_F(Replication, Ipv6GroupLabelsTakeTheHopLimitOrMplsTtl) {
    commands({
        "mroute6 add 1 x ff3e::5 2001:db8::9 0 x 1 02:00:00:00:01:01 33:33:00:00:00:05",
        "mbierroute6 add 1 x ff3e::5 2001:db8::9 0 x 4105 7010 x 4 1 " + bitsText(kBitsA),
    });
    V6 v;
    v.src = "2001:db8::9";
    v.dst = "ff3e::5";
    v.hlim = 10;
    Bytes in = ipframes::udp6(v, 1, 2, ipframes::filler(20));
    v.hlim = 9;
    Bytes routed = ipframes::udp6(v, 1, 2, ipframes::filler(20));
    inject(0, fromSender(0x86dd, in));
    expectFrames(sent(), {
                             {1, ipframes::eth("33:33:00:00:00:05", "02:00:00:00:01:01", 0x86dd, routed)},
                             {4, toNeigh(4, 0x8847, cat({lse(7010, 0, true, 9), bier(6, 4, kBitsA), routed}))},
                         });
    // with mplsttl6 255 every label carries TTL 255; the IP hop limit is
    // still the decremented one
    command("mplsttl6 add 0 0");  // 0 selects the fixed TTL 255
    inject(0, fromSender(0x86dd, in));
    auto out = sent();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].frame, toNeigh(4, 0x8847, cat({lse(7010, 0, true, 255), bier(6, 4, kBitsA), routed})));
}

TEST_F(Replication, ArrivalOnAnotherInterfaceIsDropped) {
    commands({
        "mneiroute4 add 1 x 232.1.1.1 10.0.0.9 0 x 4101",
        "mlocal4 add 1 x 232.1.1.1 10.0.0.9 0",
    });
    Bytes in = fromSender(0x0800, ipframes::udp4(group4(64), 1, 2, ipframes::filler(10)));
    inject(1, in);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(drops(1), 1);
    EXPECT_EQ(counterRead(route4("232.1.1.1", "10.0.0.9")->counter).packets, 0);
    // the same packet on the ingress interface is replicated and punted
    inject(0, in);
    EXPECT_EQ(sent().size(), 2u);
    // a later line that names another ingress moves the check
    command("mneiroute4 add 1 x 232.1.1.1 10.0.0.9 1 x 4101");
    inject(0, in);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(drops(0), 1);
}

TEST_F(Replication, TtlBelowThreeIsPuntedNotReplicated) {
    command("mneiroute4 add 1 x 232.1.1.1 10.0.0.9 0 x 4101");
    for (int ttl : {2, 3}) {
        Bytes in = fromSender(0x0800, ipframes::udp4(group4(ttl), 1, 2, ipframes::filler(10)));
        inject(0, in);
        auto out = sent();
        ASSERT_EQ(out.size(), 1u) << ttl;
        if (ttl == 2) {
            EXPECT_EQ(out[0].port, kCpu);
            EXPECT_EQ(out[0].frame, cat({be32(0), in}));
        } else {
            EXPECT_EQ(out[0].frame, toNeigh(0, 0x0800, ipframes::udp4(group4(2), 1, 2, ipframes::filler(10))));
        }
    }
}

TEST_F(Replication, MemberCommandsKeepOneMemberPerKeyAndNeverRemoveTheRoute) {
    struct Case {
        std::vector<std::string> lines;  // "G" stands for the case's own group
        int members;
        int local;
        int ingress;
    };
    const Case cases[] = {
        // del of a route that never existed creates it and deletes nothing
        {{"mroute4 del 1 x G 10.0.0.9 3 x 2 02:00:00:00:01:02 01:00:5e:01:01:01"}, 0, 0, 3},
        // the same neighbour twice is one member
        {{"mneiroute4 add 1 x G 10.0.0.9 0 x 4101", "mneiroute4 add 1 x G 10.0.0.9 0 x 4101"}, 1, 0, 0},
        // BIER members of one neighbour differ by their member key
        {{"mbierroute4 add 1 x G 10.0.0.9 0 x 4101 1 x 1 5 1 0 0 0 0 0 0 0",
          "mbierroute4 add 1 x G 10.0.0.9 0 x 4101 1 x 1 6 1 0 0 0 0 0 0 0",
          "mbierroute4 add 1 x G 10.0.0.9 0 x 4101 2 x 1 6 1 0 0 0 0 0 0 0"},
         2, 0, 0},
        // mlocal del clears the flag and keeps the members
        {{"mneiroute4 add 1 x G 10.0.0.9 0 x 4101", "mlocal4 add 1 x G 10.0.0.9 0", "mlocal4 del 1 x G 10.0.0.9 0"},
         1, 0, 0},
        {{"mneiroute4 add 1 x G 10.0.0.9 0 x 4101", "mlocal4 add 1 x G 10.0.0.9 2"}, 1, 1, 2},
        // deleting the last member leaves an empty route
        {{"mlabroute4 add 1 x G 10.0.0.9 0 x 4101 5", "mlabroute4 del 1 x G 10.0.0.9 0 x 4101 5"}, 0, 0, 0},
    };
    int n = 0;
    for (const Case &c : cases) {
        std::string group = "232.2.2." + std::to_string(++n);
        for (std::string line : c.lines) command(line.replace(line.find(" G "), 3, " " + group + " "));
        mroute4_entry *m = route4(group.c_str(), "10.0.0.9");
        ASSERT_NE(m, nullptr) << c.lines[0];
        EXPECT_EQ(table_count(&m->flood), c.members) << c.lines[0];
        EXPECT_EQ(m->local, c.local) << c.lines[0];
        EXPECT_EQ(m->ingress, c.ingress) << c.lines[0];
    }
}

TEST_F(Replication, DuplicateLabelReplicatesAndOptionallyRoutes) {
    commands({
        "duplabel4 add 1 x 300 x x 4101 8001",
        "duplabel4 add 1 x 300 x x 4102 8002",
        "route4 add 10.7.0.0 16 4103 x 1",
    });
    ASSERT_NE(label(300), nullptr);
    EXPECT_EQ(label(300)->command, 7);
    Bytes ip = ipframes::udp4(V4{"10.0.0.1", "10.7.0.1"}, 1, 2, ipframes::filler(12));
    Bytes in = fromSender(0x8847, cat({lse(300, 5, true, 64), ip}));
    inject(0, in);
    // traffic class and bottom of stack kept, TTL decremented; without the
    // local flag the packet ends with its copies
    expectFrames(sent(), {
                             {1, toNeigh(0, 0x8847, cat({lse(8001, 5, true, 63), ip}))},
                             {2, toNeigh(1, 0x8847, cat({lse(8002, 5, true, 63), ip}))},
                         });
    EXPECT_EQ(drops(), 0);
    // with the local flag the payload is also routed in the label's VRF
    command("duplabloc4 add 1 x 300");
    inject(0, in);
    Bytes routed = ipframes::udp4(V4{"10.0.0.1", "10.7.0.1", 17, 63}, 1, 2, ipframes::filler(12));
    auto out = sent();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[2].port, 3);
    EXPECT_EQ(out[2].frame, toNeigh(2, 0x0800, routed));
    // not the bottom of the stack: copies carry the rest of the stack, and the
    // local pass continues with the next label
    command("unlabel4 add 301 4104");
    inject(0, fromSender(0x8847, cat({lse(300, 0, false, 64), lse(301, 0, true, 9), ip})));
    expectFrames(sent(), {
                             {1, toNeigh(0, 0x8847, cat({lse(8001, 0, false, 63), lse(301, 0, true, 9), ip}))},
                             {2, toNeigh(1, 0x8847, cat({lse(8002, 0, false, 63), lse(301, 0, true, 9), ip}))},
                             {4, toNeigh(3, 0x0800, ip)},
                         });
    // duplabloc del keeps the members and stops the local pass
    command("duplabloc4 del 1 x 300");
    inject(0, in);
    EXPECT_EQ(sent().size(), 2u);
    EXPECT_EQ(table_count(&label(300)->flood), 2);
}

TEST_F(Replication, MemberAddedToAnOrdinaryLabelKeepsItsCode) {
    commands({"mylabel4 add 400 1", "bierlabel4 add 1 x 400 x x 4101 9 1 0 0 0 0 0 0 0"});
    EXPECT_EQ(label(400)->command, 1);
    EXPECT_EQ(table_count(&label(400)->flood), 1);
    // a later label line replaces the entry whole, members included
    command("mylabel4 add 400 1");
    EXPECT_EQ(table_count(&label(400)->flood), 0);
    command("bierlabloc4 add 1 x 400 1 0 0 0 0 0 0 0");
    EXPECT_EQ(label(400)->command, 8);
    command("bierlabloc4 del 1 x 400 1 0 0 0 0 0 0 0");
    EXPECT_EQ(label(400), nullptr);
}

// Five BIER neighbours, each owning a part of the bit string; the packet's
// bits select three of them.
struct BierFixture : Fixture {
    Bits owned[5];
    Bits local{};
    void SetUp() override {
        Fixture::SetUp();
        for (int i = 0; i < 5; i++) {
            owned[i] = Bits{};
            owned[i][i] = 0xF0000000u >> (4 * i);        // one nibble of word i
            owned[i][7] = 1u << (i + 8);                 // and one bit of the last word
            command("bierlabel4 add 1 x 500 x x " + std::to_string(neighId(i)) + " " + std::to_string(6000 + i) +
                    " " + bitsText(owned[i]));
        }
        local[7] = 0x1u;  // this router's bit
        command("bierlabloc4 add 1 x 500 " + bitsText(local));
        command("route4 add 10.7.0.0 16 4101 x 1");
    }
};

TEST_F(BierFixture, BitStringSelectsThreeOfFiveAndEachCopyIsMasked) {
    Bits packet{};
    for (int i : {0, 2, 4}) {
        packet[i] = owned[i][i] | 0x1u;  // plus bits nobody owns
        packet[7] |= owned[i][7];
    }
    packet[7] |= 0x1u;  // this router too
    Bytes ip = ipframes::udp4(V4{"10.0.0.1", "10.7.0.9"}, 1, 2, ipframes::filler(8));
    Bytes in = fromSender(0x8847, cat({lse(500, 3, true, 40), bier(4, 77, packet), ip}));
    inject(0, in);
    std::vector<Out> want;
    for (int i : {0, 2, 4})
        want.push_back({neighPort(i), toNeigh(i, 0x8847, cat({lse(6000 + i, 3, true, 39),
                                                               bier(4, 77, andBits(packet, owned[i])), ip}))});
    // the local bit delivers the inner IPv4 packet into routing
    want.push_back({1, toNeigh(0, 0x0800, ipframes::udp4(V4{"10.0.0.1", "10.7.0.9", 17, 63}, 1, 2,
                                                         ipframes::filler(8)))});
    expectFrames(sent(), want);
}

TEST_F(BierFixture, NoLocalBitReplicatesWithoutDelivering) {
    Bits packet{};
    packet[1] = owned[1][1];
    Bytes ip = ipframes::udp4(V4{"10.0.0.1", "10.7.0.9"}, 1, 2, ipframes::filler(8));
    inject(0, fromSender(0x8847, cat({lse(500, 0, true, 40), bier(4, 1, packet), ip})));
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, neighPort(1));
    EXPECT_EQ(drops(), 0);
}

TEST_F(BierFixture, MalformedBierIsDropped) {
    Bits all;
    all.fill(0xFFFFFFFFu);
    Bytes ip = ipframes::udp4(V4{"10.0.0.1", "10.7.0.9"}, 1, 2, ipframes::filler(8));
    Bytes good = bier(4, 1, all);
    Bytes wrongNibble = good;
    wrongNibble[0] = 0x60;
    Bytes unknownProto = good;
    unknownProto[5] = 9;
    const std::pair<const char *, Bytes> cases[] = {
        {"not bottom of stack", cat({lse(500, 0, false, 40), good, ip})},
        {"first byte not 0x50", cat({lse(500, 0, true, 40), wrongNibble, ip})},
        {"header cut short", cat({lse(500, 0, true, 40), Bytes(good.begin(), good.begin() + 39)})},
        {"protocol not handled", cat({lse(500, 0, true, 40), unknownProto, ip})},
    };
    testhost::guardFrameEnd(true);
    for (const auto &[name, stack] : cases) {
        int64_t before = drops();
        inject(0, fromSender(0x8847, stack));
        auto out = sent();
        EXPECT_EQ(drops(), before + 1) << name;
        // an unknown protocol is still replicated before it drops
        EXPECT_EQ(out.size(), std::string(name) == "protocol not handled" ? 5u : 0u) << name;
    }
    testhost::guardFrameEnd(false);
}

TEST_F(BierFixture, MplsPayloadContinuesWithTheNextLabel) {
    command("unlabel4 add 501 4102");
    Bits packet{};
    packet[7] = 0x1u;
    Bytes ip = ipframes::udp4(V4{"10.0.0.1", "10.7.0.9"}, 1, 2, ipframes::filler(8));
    inject(0, fromSender(0x8847, cat({lse(500, 0, true, 40), bier(2, 1, packet), lse(501, 0, true, 30), ip})));
    expectFrames(sent(), {{2, toNeigh(1, 0x0800, ip)}});
}

TEST_F(Replication, MoreMembersThanSpareBuffers) {
    for (int i = 0; i < 5; i++)
        command("mneiroute4 add 1 x 232.1.1.1 10.0.0.9 0 x " + std::to_string(neighId(i)));
    command("mlocal4 add 1 x 232.1.1.1 10.0.0.9 0");
    Bytes routed = ipframes::udp4(group4(63), 1, 2, ipframes::filler(30));
    Bytes in = fromSender(0x0800, ipframes::udp4(group4(64), 1, 2, ipframes::filler(30)));
    // the host keeps every buffer it sends, and has two more to give: the
    // spare in place and two new ones carry three copies, the last two
    // members are left out and counted, and the packet itself is still punted
    testhost::keepSentBuffers(true);
    testhost::failAllocAfter(2);
    packetContext &ctx = testhost::context();
    inject(0, in);
    auto out = sent();
    ASSERT_EQ(out.size(), 4u);
    for (int i = 0; i < 3; i++) EXPECT_EQ(out[i].frame, toNeigh(i, 0x0800, routed)) << i;
    EXPECT_EQ(out[3].port, kCpu);
    EXPECT_EQ(out[3].frame, cat({be32(0), fromSender(0x0800, routed)}));
    EXPECT_EQ(drops(), 0);
    EXPECT_EQ(copiesSkipped(0).packets, 2);
    EXPECT_EQ(copiesSkipped(0).bytes, 2 * int64_t(routed.size()));
    EXPECT_EQ(ctx.spare[3], nullptr);
    // with no spare buffer at all, nothing is copied and the packet is intact
    testhost::failAllocAfter(1);  // the new data buffer, then nothing
    inject(0, in);
    out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].frame, cat({be32(0), fromSender(0x0800, routed)}));
    EXPECT_EQ(copiesSkipped(0).packets, 7);
    EXPECT_EQ(drops(), 0);
}

TEST_F(Replication, SkippedMembersLeaveTheOthersAlone) {
    // a missing neighbour and an empty masked bit string send nothing; the
    // members around them do
    commands({
        "mneiroute4 add 1 x 232.1.1.1 10.0.0.9 0 x 4999",
        "mneiroute4 add 1 x 232.1.1.1 10.0.0.9 0 x 4101",
        "bierlabel4 add 1 x 600 x x 4101 1 0 0 0 0 0 0 0 1",
        "bierlabel4 add 1 x 600 x x 4102 2 0 0 0 0 0 0 0 2",
        "bierlabloc4 add 1 x 600 0 0 0 0 0 0 0 0",
    });
    Bytes ip = ipframes::udp4(group4(64), 1, 2, ipframes::filler(8));
    inject(0, fromSender(0x0800, ip));
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].frame, toNeigh(0, 0x0800, ipframes::udp4(group4(63), 1, 2, ipframes::filler(8))));
    Bits two{};
    two[7] = 2;
    inject(0, fromSender(0x8847, cat({lse(600, 0, true, 20), bier(4, 1, two), ip})));
    expectFrames(sent(), {{2, toNeigh(1, 0x8847, cat({lse(2, 0, true, 19), bier(4, 1, two), ip}))}});
    EXPECT_EQ(drops(), 0);
}

TEST_F(Replication, CounterLinesOfMulticastRoutes) {
    commands({"mneiroute4 add 1 x 232.1.1.1 10.0.0.9 0 x 4101", "mneiroute6 add 1 x ff3e::5 2001:db8::9 0 x 4101"});
    Bytes in = fromSender(0x0800, ipframes::udp4(group4(64), 1, 2, ipframes::filler(10)));
    inject(0, in);
    inject(0, in);
    EXPECT_EQ(captureLines([](FILE *f) { doStatRound_mcst4(f, route4("232.1.1.1", "10.0.0.9"), 1); }),
              "mroute4_cnt 1 10.0.0.9 232.1.1.1 2 " + std::to_string(2 * in.size()) + "\r\n");
    vrf2rib_entry *v6 = vrf2rib6_find(1);
    ASSERT_EQ(table_count(&v6->mcast), 1);
    EXPECT_EQ(captureLines([&](FILE *f) { doStatRound_mcst6(f, table_at<mroute6_entry>(&v6->mcast, 0), 1); }),
              "mroute6_cnt 1 2001:db8::9 ff3e::5 0 0\r\n");
}

// Members come and go while a packet thread replicates: every frame that
// leaves is one of the members' copies, and under the sanitizers no walk
// touches freed storage.
TEST_F(Replication, MembersChangeWhilePacketsFlow) {
    command("mneiroute4 add 1 x 232.1.1.1 10.0.0.9 0 x 4101");
    const Bytes in = fromSender(0x0800, ipframes::udp4(group4(64), 1, 2, ipframes::filler(30)));
    const Bytes routed = ipframes::udp4(group4(63), 1, 2, ipframes::filler(30));
    std::set<Bytes> copies;  // every copy a member may send
    for (int k = 0; k < 5; k++) copies.insert(toNeigh(k, 0x0800, routed));
    for (int p = 1; p < 5; p++)
        copies.insert(ipframes::eth("01:00:5e:01:01:01", routerMac(p).c_str(), 0x0800, routed));
    copies.insert(cat({be32(0), fromSender(0x0800, routed)}));  // the local copy
    qarelPuntLimit = 0;  // local copies go up without the per-port ceiling
    std::atomic<bool> stop{false};
    std::atomic<int64_t> handled{0};
    std::thread packets([&] {
        packetContext c;
        memset(&c, 0, sizeof(c));
        if (initContext(&c) != 0) return;
        while (!stop.load(std::memory_order_relaxed)) {
            if (c.data == nullptr && allocPack(&c.dataHandle, &c.data, QAREL_BUFFER_SIZE, c.scar) != 0) return;
            refillContext(&c);
            memcpy(c.data + QAREL_HEADROOM, in.data(), in.size());
            c.stat = ifaceStat[0];
            processDataPacket(&c, int(in.size()), 0);
            handled.fetch_add(1, std::memory_order_relaxed);
        }
    });
    while (handled.load() == 0) std::this_thread::yield();
    size_t seen = 0;
    for (int round = 0; round < 2000; round++) {
        int i = 1 + round % 4;
        std::string n = std::to_string(neighId(i));
        command("mneiroute4 add 1 x 232.1.1.1 10.0.0.9 0 x " + n);
        command("mroute4 add 1 x 232.1.1.1 10.0.0.9 0 x " + std::to_string(i) + " 02:00:00:00:01:0" +
                std::to_string(i) + " 01:00:5e:01:01:01");
        // a new route in front of this one moves its record in the table
        command("mneiroute4 add 1 x 232.0.0." + std::to_string(round % 200) + " 10.0.0.9 0 x 4101");
        command("mroute4 del 1 x 232.1.1.1 10.0.0.9 0 x " + std::to_string(i) + " x x");
        command("mneiroute4 del 1 x 232.1.1.1 10.0.0.9 0 x " + n);
        command(std::string("mlocal4 ") + (round % 2 ? "add" : "del") + " 1 x 232.1.1.1 10.0.0.9 0");
        if (round % 10 == 0) {
            for (auto &s : takeSent()) {
                seen++;
                ASSERT_TRUE(copies.count(s.frame)) << "unexpected frame on port " << s.port;
            }
        }
    }
    stop = true;
    packets.join();
    EXPECT_GT(handled.load(), 0);
    EXPECT_GT(seen, 0u);
    EXPECT_EQ(drops(), 0);
}

}  // namespace
