// Ingress dispatch: classification by port, VLAN and PPPoE session, the
// per-interface stage, punts, drops and the CPU port.
#include <gtest/gtest.h>

#include <cstring>

#include "hosts/test/testhost.h"
#include "ingress/stages.h"
#include "runtime/portstate.h"
#include "state/tables.h"
#include "support/frames.h"

namespace {

using namespace frames;
using testhost::command;
using testhost::commands;
using testhost::inject;
using testhost::takeSent;

constexpr int kCpu = 7;

class Dispatch : public ::testing::Test {
protected:
    void SetUp() override {
        testhost::start(8, kCpu);
        testhost::tick();  // punt budget 10
    }
    static const ifaceStat_entry *st(int port) { return testhost::portStat(port); }
    // The one frame sent since the last call; fails when there is not
    // exactly one.
    static testhost::Sent one() {
        auto s = takeSent();
        EXPECT_EQ(s.size(), 1u);
        return s.empty() ? testhost::Sent{-1, {}} : s[0];
    }
    // What a punt of frame (received as is) on iface looks like.
    static Bytes punt(int iface, const Bytes &frame) {
        Bytes p;
        put32(p, uint32_t(iface));
        append(p, frame);
        return p;
    }
};

void setBudget(int v) { punts = v; }

TEST_F(Dispatch, UnconfiguredPortDropsIpAndPuntsArpWithoutBudget) {
    Bytes ip = eth(0x0800, payload(46));
    inject(1, ip);
    EXPECT_TRUE(takeSent().empty());
    EXPECT_EQ(st(1)->rxPackets, 1);
    EXPECT_EQ(st(1)->rxBytes, 60);
    EXPECT_EQ(st(1)->dropPackets, 1);
    EXPECT_EQ(st(1)->dropBytes, 48);  // from the ethertype on
    EXPECT_EQ(st(1)->ipv4Packets, 0);

    setBudget(-5);
    Bytes arp = eth(0x0806, payload(28));
    inject(1, arp);
    auto s = one();
    EXPECT_EQ(s.port, kCpu);
    EXPECT_EQ(s.frame, punt(1, arp));
    EXPECT_EQ(punts, -5);
    EXPECT_EQ(st(kCpu)->txPackets, 1);
    EXPECT_EQ(st(kCpu)->txBytes, int64_t(arp.size() + 4));
}

TEST_F(Dispatch, EveryUnconfiguredEthertypeEndsAsListed) {
    struct Case {
        uint32_t ethertype;
        bool punted;
    };
    const Case cases[] = {{0x0800, false}, {0x86dd, false}, {0x6558, false}, {0x8842, false},
                          {0x8847, false}, {0x894f, false}, {0x0806, true},  {0x8809, true},
                          {0x8863, true},  {0x88cc, true},  {0x88e5, true},  {0x05dc, true},
                          {0x0040, true},  {0x88b5, true},  {0x8909, true}};
    for (const Case &c : cases) {
        int64_t drops = st(2)->dropPackets;
        inject(2, eth(c.ethertype, payload(40)));
        EXPECT_EQ(takeSent().size(), c.punted ? 1u : 0u) << std::hex << c.ethertype;
        EXPECT_EQ(st(2)->dropPackets - drops, c.punted ? 0 : 1) << std::hex << c.ethertype;
    }
    // nothing was counted by ethertype on an unconfigured port
    EXPECT_EQ(st(2)->ipv4Packets + st(2)->ipv6Packets + st(2)->mplsPackets + st(2)->bridgePackets +
                  st(2)->polkaPackets + st(2)->nshPackets,
              0);
}

TEST_F(Dispatch, PuntBudgetLetsElevenThroughPerPeriod) {
    command("portvrf add 3 1");
    Bytes f = eth(0x88b5, payload(30));
    Bytes len8023 = eth(0x0030, payload(48));
    int punted = 0;
    for (int i = 0; i < 14; i++) {
        inject(i % 2 ? 2 : 3, f);  // configured and unconfigured share it
        punted += int(takeSent().size());
    }
    EXPECT_EQ(punted, 11);
    EXPECT_EQ(st(2)->dropPackets + st(3)->dropPackets, 3);
    // 802.3 length frames pass with the budget spent
    inject(3, len8023);
    EXPECT_EQ(takeSent().size(), 1u);
    // the export tick resets it
    testhost::tick();
    punted = 0;
    for (int i = 0; i < 12; i++) {
        inject(2, f);
        punted += int(takeSent().size());
    }
    EXPECT_EQ(punted, 11);
}

TEST_F(Dispatch, PuntWithoutRoomSpendsNoBudget) {
    // A punt needs 16 bytes in front of its position and a position inside
    // the frame; one that has neither is dropped and leaves the budget.
    Bytes f = eth(0x88b5, payload(30));
    packetContext &ctx = testhost::context();
    ctx.stat = ifaceStat[1];
    memcpy(ctx.data + QAREL_HEADROOM, f.data(), f.size());
    setBudget(1);
    for (int pos : {10, QAREL_HEADROOM + int(f.size()) + 1}) {
        doPunt(&ctx, 1, pos, int(f.size()), true, PuntReason::Unknown);
        EXPECT_TRUE(takeSent().empty()) << pos;
        EXPECT_EQ(punts, 1) << pos;
    }
    EXPECT_EQ(st(1)->dropPackets, 2);
    doPunt(&ctx, 1, QAREL_HEADROOM + 12, int(f.size()), true, PuntReason::Unknown);
    EXPECT_EQ(one().frame, punt(1, f));
    EXPECT_EQ(punts, 0);
}

TEST_F(Dispatch, PushedVlanIdKeepsToTwelveBits) {
    // A record holding more than 12 bits (only a direct write can make one)
    // leaves priority and drop-eligible bits 0.
    commands({"portvlan add 100 1 7", "portqinq add 200 1 100 7 30", "loconnifc add 2 100", "loconnifc add 3 200"});
    vlanout_entry k{};
    k.subif = 100;
    table_lookup_t<vlanout_entry>(&vlanout_table, &k)->vlan = 0xf007;
    k.subif = 200;
    auto *q = table_lookup_t<vlanout_entry>(&vlanout_table, &k);
    q->vlan = 0x301e;
    q->outerVlan = 0x5007;
    Bytes body = payload(46);
    inject(2, eth(0x0800, body));
    EXPECT_EQ(one().frame, tagged({7}, 0x0800, body));
    inject(3, eth(0x0800, body));
    EXPECT_EQ(one().frame, tagged({7, 30}, 0x0800, body));
}

TEST_F(Dispatch, ConfiguredDispatchCountsAndRefuses) {
    struct Case {
        const char *setup;  // commands for port 4, separated by ';'
        uint32_t ethertype;
        int64_t ifaceStat_entry::*counter;
        int64_t counted;
        bool dropped;  // dropped by the dispatch itself
    };
    const Case cases[] = {
        {"verify4 add 4 0", 0x0800, &ifaceStat_entry::ipv4Packets, 0, true},
        {"portbridge add 4 1", 0x86dd, &ifaceStat_entry::ipv6Packets, 0, false},
        {"portvrf add 4 1", 0x0800, &ifaceStat_entry::ipv4Packets, 1, false},
        {"portvrf add 4 1", 0x86dd, &ifaceStat_entry::ipv6Packets, 1, false},
        {"portvrf add 4 1", 0x8847, &ifaceStat_entry::mplsPackets, 0, true},
        {"mplspack add 4 1", 0x8847, &ifaceStat_entry::mplsPackets, 1, false},
        {"portvrf add 4 1", 0x894f, &ifaceStat_entry::nshPackets, 0, true},
        {"portvrf add 4 1", 0x6558, &ifaceStat_entry::bridgePackets, 1, true},
        {"portvrf add 4 1", 0x8842, &ifaceStat_entry::polkaPackets, 1, false},
    };
    for (const Case &c : cases) {
        command("portvrf del 4 0");
        command(c.setup);
        ifaceStat_entry before = *st(4);
        inject(4, eth(c.ethertype, payload(50)));
        takeSent();
        EXPECT_EQ(st(4)->*c.counter - before.*c.counter, c.counted) << c.setup << " " << std::hex << c.ethertype;
        if (c.dropped) {
            EXPECT_EQ(st(4)->dropPackets - before.dropPackets, 1) << c.setup;
        }
    }
    // bridged mode hands every other ethertype to the bridge stage, which
    // punts until bridging exists; IP goes through the bridged-port checks
    command("portbridge add 5 3");
    Bytes tagged7 = tagged({7}, 0x0800, payload(40));
    inject(5, tagged7);
    EXPECT_EQ(st(5)->vlanPackets, 0);  // the tag is the bridge's business
}

TEST_F(Dispatch, PuntFromVlanSubinterfaceNamesTheSubinterface) {
    command("portvlan add 100 1 7");
    Bytes body = payload(28, 9);
    Bytes f = tagged({7}, 0x0806, body);
    inject(1, f);
    auto s = one();
    // header: sub-interface, MAC pair, then from the inner ethertype on
    Bytes want = punt(100, eth(0x0806, body));
    EXPECT_EQ(s.frame, want);
    EXPECT_EQ(st(1)->vlanPackets, 1);
    EXPECT_EQ(st(1)->vlanBytes, int64_t(f.size()));
    vlanin_entry k{7, 1, 0, 0};
    auto *v = table_lookup_t<vlanin_entry>(&vlanin_table, &k);
    EXPECT_EQ(testhost::hits(v->counters).packets, 1);
    EXPECT_EQ(testhost::hits(v->counters).bytes, int64_t(f.size()));
    // an unknown tag drops; the priority bits do not take part
    inject(1, tagged({8}, 0x0806, body));
    EXPECT_TRUE(takeSent().empty());
    EXPECT_EQ(st(1)->dropPackets, 1);
    inject(1, tagged({0xe007}, 0x0806, body));
    EXPECT_EQ(one().frame, want);
}

TEST_F(Dispatch, VlanBothDirections) {
    commands({"portvlan add 100 1 7", "loconnifc add 100 2", "loconnifc add 2 100"});
    Bytes body = payload(46);
    inject(1, tagged({7}, 0x0800, body));
    auto s = one();
    EXPECT_EQ(s.port, 2);
    EXPECT_EQ(s.frame, eth(0x0800, body));
    inject(2, eth(0x0800, body));
    s = one();
    EXPECT_EQ(s.port, 1);
    EXPECT_EQ(s.frame, tagged({7}, 0x0800, body));
    vlanout_entry k{100, 0, 0, 0, 0, 0};
    auto *v = table_lookup_t<vlanout_entry>(&vlanout_table, &k);
    EXPECT_EQ(testhost::hits(v->counters).packets, 1);
    EXPECT_EQ(testhost::hits(v->counters).bytes, int64_t(eth(0x0800, body).size()));  // the frame as handed to the sub-interface
    EXPECT_EQ(st(1)->txPackets, 1);
    EXPECT_EQ(st(1)->txBytes, int64_t(body.size() + 18));
}

TEST_F(Dispatch, QinqBothDirectionsWithTheMiddleFeatures) {
    commands({"portvlan add 100 1 7", "portqinq add 200 1 100 7 30", "loconnifc add 200 2",
              "loconnifc add 2 200"});
    Bytes body = payload(46);
    inject(1, tagged({7, 30}, 0x86dd, body));
    auto s = one();
    EXPECT_EQ(s.port, 2);
    EXPECT_EQ(s.frame, eth(0x86dd, body));
    inject(2, eth(0x86dd, body));
    s = one();
    EXPECT_EQ(s.port, 1);
    EXPECT_EQ(s.frame, tagged({7, 30}, 0x86dd, body));
    // the intermediate sub-interface's output features sit between the tags
    commands({"sgttag add 100", "sgtset add 2 55"});
    inject(2, eth(0x86dd, body));
    Bytes want = macs();
    append(want, testhost::hex("8100 0007 8909 0101 0001 0037 8100 001e 86dd"));
    append(want, body);
    EXPECT_EQ(one().frame, want);
}

TEST_F(Dispatch, BundleMemberFollowsTheFlowHash) {
    commands({"portbundle add 50 0 1", "portbundle add 50 5 2", "portvlan add 300 4 5", "portvlan add 301 4 9",
              "loconnifc add 3 50", "loconnifc add 300 50", "loconnifc add 301 50"});
    Bytes body = payload(46);
    inject(3, eth(0x0800, body));  // hash 0: slot 0
    EXPECT_EQ(one().port, 1);
    inject(4, tagged({5}, 0x0800, body));  // the VLAN id is the hash: slot 5
    EXPECT_EQ(one().port, 2);
    inject(4, tagged({9}, 0x0800, body));  // slot 9 never set: port 0
    EXPECT_EQ(one().port, 0);
    // a PPPoE session id is the hash: 0x0c picks slot 12
    commands({"portbundle add 50 12 6", "pppoe add 150 4 4100 1 12 0:0:0:0:0:1 0:0:0:0:0:2", "loconnifc add 150 50"});
    inject(4, pppoe(12, 0x0021, body));
    EXPECT_EQ(one().port, 6);
    bundle_entry k{};
    k.id = 50;
    EXPECT_EQ(testhost::hits(table_lookup_t<bundle_entry>(&bundle_table, &k)->counters).packets, 4);
}

TEST_F(Dispatch, HairpinPairReentersOnThePeer) {
    commands({"hairpin add 5 6", "hairpin add 6 5", "loconnifc add 1 5", "loconnifc add 6 3", "loconnifc add 3 6",
              "loconnifc add 5 1"});
    Bytes f = eth(0x0800, payload(46));
    inject(1, f);
    auto s = one();
    EXPECT_EQ(s.port, 3);
    EXPECT_EQ(s.frame, f);
    inject(3, f);
    s = one();
    EXPECT_EQ(s.port, 1);
    EXPECT_EQ(s.frame, f);
    // each pass counts on the port it was received on: once on the port
    // and once on the hairpin peer, in both directions
    for (int port : {1, 3, 5, 6}) {
        EXPECT_EQ(st(port)->rxPackets, 1) << port;
        EXPECT_EQ(st(port)->rxBytes, int64_t(f.size())) << port;
    }
    // what the peer cannot forward is punted as received on the peer
    command("portvrf del 6 0");
    inject(1, eth(0x0806, payload(28)));
    s = one();
    EXPECT_EQ(s.port, kCpu);
    EXPECT_EQ(get32(s.frame, 0), 6u);
    for (int i = 0; i < 4; i++) EXPECT_NE(testhost::context().spare[i], nullptr) << i;
}

TEST_F(Dispatch, HairpinLoopEndsWhenSpareBuffersRunOut) {
    commands({"hairpin add 5 5", "loconnifc add 5 5", "loconnifc add 1 5"});
    inject(1, eth(0x0800, payload(46)));
    EXPECT_TRUE(takeSent().empty());
    // one pass for the frame on port 1, then one per spare-buffer level on
    // the hairpin's peer
    EXPECT_EQ(st(1)->rxPackets, 1);
    EXPECT_EQ(st(5)->rxPackets, 3);
    EXPECT_EQ(st(5)->rxBytes, 3 * 60);
    // the pass that finds no spare buffer left counts the frame as a loop
    EXPECT_EQ(dropReasonRead(5, DropReason::Loop).packets, 1);
}

TEST_F(Dispatch, PppoeSessions) {
    commands({"pppoe add 150 1 4100 3 77 00:11:22:33:44:55 00:66:77:88:99:aa", "loconnifc add 150 2"});
    Bytes body = payload(40);
    struct Case {
        uint32_t protocol;
        uint32_t ethertype;
    };
    const Case mapped[] = {{0x0021, 0x0800}, {0x0057, 0x86dd}, {0x0281, 0x8847}, {0x004a, 0x8909},
                           {0x004b, 0x894f}, {0x004d, 0x8842}, {0x0053, 0x88e5}};
    int64_t sessionBytes = 0;
    for (const Case &c : mapped) {
        inject(1, pppoe(77, c.protocol, body));
        sessionBytes += int64_t(pppoe(77, c.protocol, body).size());
        auto s = one();
        EXPECT_EQ(s.port, 2);
        EXPECT_EQ(s.frame, eth(c.ethertype, body)) << std::hex << c.protocol;
    }
    // bridged frames: the 2-byte bridging header goes too
    Bytes bridged = testhost::hex("0000");
    append(bridged, eth(0x0800, body));
    inject(1, pppoe(77, 0x0031, bridged));
    sessionBytes += int64_t(pppoe(77, 0x0031, bridged).size());
    EXPECT_EQ(one().frame, eth(0x6558, eth(0x0800, body)));
    pppoe_entry k{1, 77, 0, 0, 0};
    EXPECT_EQ(testhost::hits(table_lookup_t<pppoe_entry>(&pppoe_table, &k)->counters).packets, 8);
    EXPECT_EQ(testhost::hits(table_lookup_t<pppoe_entry>(&pppoe_table, &k)->counters).bytes, sessionBytes);
    EXPECT_EQ(st(1)->pppoePackets, 8);
    EXPECT_EQ(st(1)->pppoeBytes, sessionBytes);

    // control protocols go up without budget, as received on the port
    setBudget(-1);
    for (uint32_t proto : {0xc021u, 0x8021u, 0x8057u}) {
        Bytes f = pppoe(77, proto, body);
        inject(1, f);
        auto s = one();
        EXPECT_EQ(s.port, kCpu);
        EXPECT_EQ(s.frame, punt(1, f)) << std::hex << proto;
    }
    // unmapped protocols and unknown sessions drop
    int64_t drops = st(1)->dropPackets;
    inject(1, pppoe(77, 0x0023, body));
    inject(1, pppoe(78, 0x0021, body));
    EXPECT_TRUE(takeSent().empty());
    EXPECT_EQ(st(1)->dropPackets - drops, 2);
}

TEST_F(Dispatch, CpuPortInjectionLeavesUnmodified) {
    // output features of port 2 would change or drop the frame
    commands({"sgttag add 2", "rateout add 2 0 1", "portvlan add 100 1 7"});
    port2vrf_entry pk{};
    pk.port = 2;
    table_lookup_t<port2vrf_entry>(&port2vrf_table, &pk)->rateOut = 2;
    Bytes f = eth(0x0800, payload(46));
    inject(kCpu, injected(2, f));
    auto s = one();
    EXPECT_EQ(s.port, 2);
    EXPECT_EQ(s.frame, f);
    EXPECT_EQ(testhost::context().sgt, -1);
    // a sub-interface still gets its tag
    inject(kCpu, injected(100, f));
    s = one();
    EXPECT_EQ(s.port, 1);
    EXPECT_EQ(s.frame, tagged({7}, 0x0800, payload(46)));
    // the MAC words make the hash: 02000000 ^ 00020200 ^ 00000001 -> slot 3
    commands({"portbundle add 60 3 4"});
    inject(kCpu, injected(60, f));
    EXPECT_EQ(one().port, 4);
    // too short to hold a port and an ethertype
    inject(kCpu, testhost::hex("00000002 020000000002 020000000001 08"));
    EXPECT_TRUE(takeSent().empty());
    EXPECT_EQ(st(kCpu)->dropPackets, 1);
}

TEST_F(Dispatch, MonitorSamplesAndTruncates) {
    commands({"monitor add 1 3 0 0 3 20", "loconnifc add 1 2"});
    std::vector<Bytes> in;
    for (int i = 0; i < 7; i++) in.push_back(eth(0x0800, payload(46, uint8_t(i * 16))));
    std::vector<testhost::Sent> out;
    for (auto &f : in) {
        inject(1, f);
        for (auto &s : takeSent()) out.push_back(s);
    }
    std::vector<Bytes> copies, forwarded;
    for (auto &s : out) (s.port == 3 ? copies : forwarded).push_back(s.frame);
    EXPECT_EQ(forwarded, in);
    ASSERT_EQ(copies.size(), 3u);
    for (int k = 0; k < 3; k++) {
        const Bytes &src = in[size_t(k * 3)];  // frames 1, 4, 7
        EXPECT_EQ(copies[size_t(k)], Bytes(src.begin(), src.begin() + 12 + 20)) << k;
    }
    // a truncation above the frame length copies the whole frame
    command("monitor add 1 3 0 0 1 5000");
    inject(1, in[0]);
    EXPECT_EQ(takeSent().size(), 2u);
}

TEST_F(Dispatch, MonitorWithoutSpareBufferForwardsWithoutTheCopy) {
    commands({"monitor add 1 3 0 0 1 64", "loconnifc add 1 2"});
    testhost::context().spare[3] = nullptr;
    testhost::context().spareHandle[3] = nullptr;
    testhost::failAllocAfter(0);
    Bytes f = eth(0x0800, payload(46));
    inject(1, f);
    auto s = one();
    EXPECT_EQ(s.port, 2);
    EXPECT_EQ(s.frame, f);
    EXPECT_EQ(st(1)->dropPackets, 0);
    CounterPair skipped = copiesSkipped(1);
    EXPECT_EQ(skipped.packets, 1);
    EXPECT_EQ(skipped.bytes, int64_t(f.size()) - 12);  // from the ethertype on
    EXPECT_EQ(copiesSkipped(2).packets, 0);
}

TEST_F(Dispatch, SgtHeaderTakenSetAndInserted) {
    commands({"sgttag add 1", "loconnifc add 1 2"});
    Bytes body = payload(46);
    inject(1, eth(0x0800, body));  // untagged: dropped
    EXPECT_TRUE(takeSent().empty());
    EXPECT_EQ(st(1)->dropPackets, 1);
    inject(1, sgtTagged(300, 0x0800, body));
    EXPECT_EQ(one().frame, eth(0x0800, body));
    EXPECT_EQ(testhost::context().sgt, 300);
    command("sgttag add 2");
    inject(1, sgtTagged(300, 0x0800, body));
    EXPECT_EQ(one().frame, sgtTagged(300, 0x0800, body));
    command("sgtset add 1 55");
    inject(1, sgtTagged(300, 0x0800, body));
    EXPECT_EQ(one().frame, sgtTagged(55, 0x0800, body));
    // a header with other option bytes is not a tag
    Bytes wrong = macs();
    append(wrong, testhost::hex("8909 0101 0002 012c 0800"));
    append(wrong, body);
    inject(1, wrong);
    EXPECT_TRUE(takeSent().empty());
    EXPECT_EQ(st(1)->dropPackets, 2);
}

TEST_F(Dispatch, IngressAndEgressPolicers) {
    commands({"loconnifc add 1 2", "loconnifc add 3 4"});
    port2vrf_entry pk{};
    pk.port = 1;
    table_lookup_t<port2vrf_entry>(&port2vrf_table, &pk)->rateIn = 1;
    Bytes f = eth(0x0800, payload(46));
    inject(1, f);  // no policer record: drop
    EXPECT_TRUE(takeSent().empty());
    EXPECT_EQ(st(1)->dropPackets, 1);
    policer_entry in{0, 5, 1, 1000, 1};
    table_add(&policer_table, &in);
    inject(1, f);  // one byte left lets a whole frame through
    EXPECT_EQ(one().port, 2);
    policer_entry *pin = table_lookup_t<policer_entry>(&policer_table, &in);
    EXPECT_EQ(pin->available, 1 - 46);
    inject(1, f);
    EXPECT_TRUE(takeSent().empty());
    EXPECT_EQ(st(1)->dropPackets, 2);
    testhost::tick();  // refill
    inject(1, f);
    EXPECT_EQ(one().port, 2);

    pk.port = 4;
    port2vrf_entry *out = port2vrf_for(4);
    out->rateOut = 4;
    policer_entry eg{0, 6, 4, 100, 0};
    table_add(&policer_table, &eg);
    inject(3, f);  // egress drops silently
    EXPECT_TRUE(takeSent().empty());
    EXPECT_EQ(st(3)->dropPackets, 0);
    EXPECT_EQ(st(4)->txPackets, 0);
    testhost::tick();
    inject(3, f);
    EXPECT_EQ(one().port, 4);
    EXPECT_EQ(table_lookup_t<policer_entry>(&policer_table, &eg)->available, 100 - 48);
}

TEST_F(Dispatch, PositionBoundsLimitDecapsulation) {
    // a chain of sub-interfaces, each tag leading to the next
    int iface = 1;
    for (int i = 0; i < 125; i++) {
        command("bundlevlan add " + std::to_string(iface) + " 1 " + std::to_string(1000 + i));
        iface = 1000 + i;
    }
    Bytes body = payload(28);
    std::vector<int> tags124(124, 1), tags125(125, 1);
    setBudget(-1);
    inject(1, tagged(tags124, 0x0806, body));  // inner ethertype at 1020
    auto s = one();
    EXPECT_EQ(get32(s.frame, 0), uint32_t(1123));
    EXPECT_EQ(s.frame, punt(1123, eth(0x0806, body)));
    inject(1, tagged(tags125, 0x0806, body));  // inner ethertype at 1024
    EXPECT_TRUE(takeSent().empty());
    EXPECT_EQ(st(1)->dropPackets, 1);

    // re-entry below the headroom limit drops, configured or not
    command("portvrf add 9 1");
    packetContext &ctx = testhost::context();
    ctx.stat = ifaceStat[1];
    for (int iface : {9, 10}) {
        int64_t d = st(1)->dropPackets;
        ctx.data[124] = 0x08;
        ctx.data[125] = 0x06;
        processFrom(&ctx, iface, 124, 100);
        EXPECT_EQ(st(1)->dropPackets - d, 1) << iface;
        ctx.data[126] = 0x08;
        ctx.data[127] = 0x06;
        processFrom(&ctx, iface, 126, 100);
        EXPECT_EQ(takeSent().size(), 1u) << iface;
    }
}

TEST_F(Dispatch, EgressDropsSilentlyOutsideTheDataPorts) {
    commands({"loconnifc add 1 8", "loconnifc add 2 -1"});
    inject(1, eth(0x0800, payload(46)));
    inject(2, eth(0x0800, payload(46)));
    EXPECT_TRUE(takeSent().empty());
    for (int p = 0; p < 8; p++) {
        EXPECT_EQ(st(p)->txPackets, 0);
        EXPECT_EQ(st(p)->dropPackets, 0);
    }
}

TEST_F(Dispatch, CrossConnectAndServiceChainHeaders) {
    // a neighbour whose encapsulation code sends nothing, so the buffer
    // keeps what the dispatch wrote
    neigh_entry n{};
    n.id = 10;
    n.command = 99;
    table_add(&neigh_table, &n);
    command("xconnect add 1 0 10 16 17 18");
    Bytes f = eth(0x0800, payload(46));
    inject(1, f);
    const unsigned char *d = testhost::context().data;
    EXPECT_EQ(d[502] << 8 | d[503], 0x8847);
    EXPECT_EQ(uint32_t(d[504]) << 24 | d[505] << 16 | d[506] << 8 | d[507], 16u << 12 | 255);
    EXPECT_EQ(uint32_t(d[508]) << 24 | d[509] << 16 | d[510] << 8 | d[511], 18u << 12 | 0x100 | 255);
    EXPECT_EQ(Bytes(d + 512, d + 524), macs());
    EXPECT_EQ(st(1)->dropPackets, 0);
    // a missing neighbour drops
    command("xconnect add 1 0 11 16 17 18");
    inject(1, f);
    EXPECT_EQ(st(1)->dropPackets, 1);
    command("loconnnei add 1 12");
    inject(1, f);
    EXPECT_EQ(st(1)->dropPackets, 2);

    command("nshconn add 2 0x5 7");  // path id reads as 0
    command("nshconn add 2 1234 7");
    inject(2, f);
    d = testhost::context().data;
    EXPECT_EQ(Bytes(d + 504, d + 508), testhost::hex("0fc20203"));
    EXPECT_EQ(uint32_t(d[508]) << 24 | d[509] << 16 | d[510] << 8 | d[511], 1234u << 8 | 7);
    EXPECT_EQ(Bytes(d + 512, d + 524), macs());
}

}  // namespace
