// Label switching through the whole pipeline: frames are injected on a port
// that accepts MPLS, and what leaves (towards a neighbour, out of a port, or
// to the CPU port) is compared byte for byte.
#include <gtest/gtest.h>

#include "hosts/test/testhost.h"
#include "l2frames.h"
#include "state/tables.h"

namespace {

using namespace l2;
using testhost::command;
using testhost::commands;
using testhost::inject;
using testhost::takeSent;

constexpr int kCpu = 4;
const char *kPeer = "00:00:00:00:02:02";  // neighbour 4100 behind port 1
const char *kSelf = "00:00:00:00:01:01";
const char *kRxDst = "00:00:00:00:00:aa";
const char *kRxSrc = "00:00:00:00:00:bb";

class MplsSwitching : public ::testing::Test {
protected:
    void SetUp() override {
        testhost::start(5, kCpu);
        commands({
            "portvrf add 0 1",
            "mplspack add 0 1",
            "neigh4 add 4100 10.0.0.2 00:00:00:00:02:02 1 00:00:00:00:01:01 1",
        });
        takeSent();
        punts = 10;
    }
    // A labelled frame as received on port 0.
    static Bytes labelled(const Bytes &stack, const Bytes &payload) {
        return eth(kRxDst, kRxSrc, 0x8847, cat({stack, payload}));
    }
    static Bytes toPeer(uint32_t type, const Bytes &rest) { return eth(kPeer, kSelf, type, rest); }
    static mpls_entry *label(int32_t v) { return table_lookup_t<mpls_entry>(&mpls_table, &v); }
    static int64_t drops(int port = 0) { return testhost::portStat(port)->dropPackets; }
};

const Bytes kIp = ipv4("192.0.2.1", "198.51.100.7", 17, 64, filler(26));

TEST_F(MplsSwitching, SwapKeepsTrafficClassAndBottomAndDecrementsTtl) {
    command("label4 add 100 4100 x 200");
    Bytes in1 = labelled(lse(100, 5, true, 64), kIp);
    inject(0, in1);
    Bytes in2 = labelled(cat({lse(100, 2, false, 10), lse(999, 7, true, 5)}), kIp);
    inject(0, in2);
    auto out = sentTo(takeSent(), 1);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(hexOf(out[0]), hexOf(toPeer(0x8847, cat({lse(200, 5, true, 63), kIp}))));
    EXPECT_EQ(hexOf(out[1]), hexOf(toPeer(0x8847, cat({lse(200, 2, false, 9), lse(999, 7, true, 5), kIp}))));
    EXPECT_EQ(testhost::hits(label(100)->counters).packets, 2);
    EXPECT_EQ(testhost::hits(label(100)->counters).bytes, int64_t(in1.size() + in2.size()));
    EXPECT_EQ(testhost::portStat(0)->mplsPackets, 2);
}

TEST_F(MplsSwitching, TtlBelowThreeIsPuntedAsReceivedWithBudget) {
    command("label4 add 100 4100 x 200");
    for (uint32_t ttl : {0u, 1u, 2u}) {
        Bytes in = labelled(lse(100, 0, true, ttl), kIp);
        inject(0, in);
        auto sent = takeSent();
        ASSERT_EQ(sent.size(), 1u) << ttl;
        EXPECT_EQ(sent[0].port, kCpu);
        EXPECT_EQ(hexOf(sent[0].frame), hexOf(punt(0, in))) << ttl;
    }
    // TTL 3 is still swapped (to 2)
    inject(0, labelled(lse(100, 0, true, 3), kIp));
    auto out = sentTo(takeSent(), 1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(hexOf(out[0]), hexOf(toPeer(0x8847, cat({lse(200, 0, true, 2), kIp}))));
    // the TTL punt needs budget, the cpulabel punt does not
    command("cpulabel add 101");
    punts = -1;
    int64_t before = drops();
    inject(0, labelled(lse(100, 0, true, 2), kIp));
    EXPECT_TRUE(takeSent().empty());
    EXPECT_EQ(drops(), before + 1);
    Bytes toCpu = labelled(lse(101, 0, true, 64), kIp);
    inject(0, toCpu);
    auto sent = takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].port, kCpu);
    EXPECT_EQ(hexOf(sent[0].frame), hexOf(punt(0, toCpu)));
    // a label reached by popping is TTL-checked too
    punts = 10;
    command("mylabel4 add 102 1");
    inject(0, labelled(cat({lse(102, 0, false, 2), lse(100, 0, true, 64)}), kIp));
    sent = takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].port, kCpu);
}

TEST_F(MplsSwitching, UnlabelPopsTowardsTheNeighbour) {
    commands({"unlabel4 add 300 4100", "unlabel6 add 301 4100"});
    Bytes ip6 = ipv6(1, 2, 17, 9, filler(12));
    inject(0, labelled(lse(300, 0, true, 64), kIp));
    inject(0, labelled(lse(301, 0, true, 64), ip6));
    // not at the bottom: the rest of the stack leaves with the TTL carried down
    inject(0, labelled(cat({lse(300, 3, false, 40), lse(55, 1, true, 200)}), kIp));
    auto out = sentTo(takeSent(), 1);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(hexOf(out[0]), hexOf(toPeer(0x0800, kIp)));  // IP TTL untouched
    EXPECT_EQ(hexOf(out[1]), hexOf(toPeer(0x86dd, ip6)));
    EXPECT_EQ(hexOf(out[2]), hexOf(toPeer(0x8847, cat({lse(55, 1, true, 39), kIp}))));
}

TEST_F(MplsSwitching, MylabelThenUnlabelOnATwoLabelStack) {
    commands({"mylabel4 add 300 1", "unlabel4 add 400 4100", "unlabel4 add 401 4100"});
    // the second label's TTL 2 is overwritten by the first label's 50 before
    // it is checked, so the packet is not punted
    inject(0, labelled(cat({lse(300, 0, false, 50), lse(400, 0, true, 2)}), kIp));
    // three labels: mylabel copies 50 down, unlabel writes 49 into the third
    inject(0, labelled(cat({lse(300, 0, false, 50), lse(401, 0, false, 9), lse(77, 0, true, 9)}), kIp));
    auto out = sentTo(takeSent(), 1);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(hexOf(out[0]), hexOf(toPeer(0x0800, kIp)));
    EXPECT_EQ(hexOf(out[1]), hexOf(toPeer(0x8847, cat({lse(77, 0, true, 49), kIp}))));
    EXPECT_EQ(testhost::hits(label(300)->counters).packets, 2);
    EXPECT_EQ(testhost::hits(label(400)->counters).packets, 1);
    EXPECT_EQ(testhost::hits(label(401)->counters).packets, 1);
}

TEST_F(MplsSwitching, MylabelRoutesThePayloadInItsVrf) {
    commands({
        "mylabel4 add 300 5",
        "mylabel6 add 301 5",
        "neigh4 add 4101 20.0.0.1 00:00:00:00:03:03 5 00:00:00:00:01:02 2",
        "route4 add 198.51.100.0 24 4101 x 5",
        "neigh6 add 4102 2001:db8::99 00:00:00:00:03:04 5 00:00:00:00:01:03 3",
        "route6 add 2001:db8:: 64 4102 x 5",
        // routed output needs a record for the output interfaces
        "portvrf add 2 5",
        "portvrf add 3 5",
    });
    inject(0, labelled(lse(300, 0, true, 64), kIp));
    Bytes ip6 = ipv6(1, 2, 17, 9, filler(12));
    inject(0, labelled(lse(301, 0, true, 64), ip6));
    auto sent = takeSent();
    auto out = sentTo(sent, 2);
    ASSERT_EQ(out.size(), 1u);
    Bytes routed = kIp;
    routed[8] = 63;  // TTL decremented by IPv4 forwarding, checksum adjusted
    ipv4HeaderChecksum(routed.data(), 20);
    EXPECT_EQ(hexOf(out[0]), hexOf(eth("00:00:00:00:03:03", "00:00:00:00:01:02", 0x0800, routed)));
    out = sentTo(sent, 3);
    ASSERT_EQ(out.size(), 1u);
    Bytes routed6 = ip6;
    routed6[7] = 8;
    EXPECT_EQ(hexOf(out[0]), hexOf(eth("00:00:00:00:03:04", "00:00:00:00:01:03", 0x86dd, routed6)));
    // the VRF of the port (1) has no such route: only the label's VRF did it
    EXPECT_TRUE(sentTo(sent, 1).empty());
    // no route in the label's VRF: the control plane gets the labelled
    // frame, with the TTL already decremented by IP forwarding
    inject(0, labelled(lse(300, 0, true, 64), ipv4("192.0.2.1", "203.0.113.9", 17, 64, filler(8))));
    sent = takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].port, kCpu);
    Bytes lost = labelled(lse(300, 0, true, 64), ipv4("192.0.2.1", "203.0.113.9", 17, 63, filler(8)));
    EXPECT_EQ(hexOf(sent[0].frame), hexOf(punt(0, lost)));
}

TEST_F(MplsSwitching, VpnlabelGrowsTheStack) {
    command("vpnlabel4 add 500 4100 x 16 17");
    inject(0, labelled(lse(500, 3, true, 64), kIp));
    inject(0, labelled(cat({lse(500, 6, false, 8), lse(9, 0, true, 8)}), kIp));
    auto out = sentTo(takeSent(), 1);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(hexOf(out[0]), hexOf(toPeer(0x8847, cat({lse(16, 3, false, 63), lse(17, 3, true, 63), kIp}))));
    EXPECT_EQ(hexOf(out[1]),
              hexOf(toPeer(0x8847, cat({lse(16, 6, false, 7), lse(17, 6, false, 7), lse(9, 0, true, 8), kIp}))));
}

const Bytes kInner = eth("00:00:00:00:0c:0c", "00:00:00:00:0d:0d", 0x0800, ipv4("10.9.0.1", "10.9.0.2", 6, 5, filler(30)));

TEST_F(MplsSwitching, XconnectRunsBothWays) {
    command("xconnect add 2 0 4100 16 17 18");
    // port 2 -> pseudowire towards the neighbour: outer 16, inner 18
    inject(2, kInner);
    // pseudowire label 17 -> the carried frame leaves port 2
    inject(0, labelled(lse(17, 0, true, 64), kInner));
    auto sent = takeSent();
    auto pw = sentTo(sent, 1);
    ASSERT_EQ(pw.size(), 1u);
    EXPECT_EQ(hexOf(pw[0]), hexOf(toPeer(0x8847, cat({lse(16, 0, false, 255), lse(18, 0, true, 255), kInner}))));
    auto out = sentTo(sent, 2);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(hexOf(out[0]), hexOf(kInner));
}

TEST_F(MplsSwitching, BridgelabelBridgesTheCarriedFrame) {
    commands({
        "bridgelabel add 7 600",
        "bridgemac add 7 00:00:00:00:0c:0c 3",
        "bridgemac add 7 00:00:00:00:0d:0d 1",
    });
    inject(0, labelled(lse(600, 0, true, 64), kInner));
    auto out = sentTo(takeSent(), 3);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(hexOf(out[0]), hexOf(kInner));
    // an unknown inner source is punted without budget, with the inner
    // frame's own addresses so that the control plane can learn them
    punts = -1;
    Bytes stranger = eth("00:00:00:00:0c:0c", "00:00:00:00:0e:0e", 0x0800, filler(40));
    inject(0, labelled(lse(600, 0, true, 64), stranger));
    auto sent = takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].port, kCpu);
    EXPECT_EQ(hexOf(sent[0].frame), hexOf(punt(0, stranger)));
}

TEST_F(MplsSwitching, PwhelabReentersOnThePort) {
    commands({
        "pwhelab add 700 6",
        "pwhelab add 701 8",
        "portbridge add 8 9",
        "bridgemac add 9 00:00:00:00:0c:0c 3",
        "bridgemac add 9 00:00:00:00:0d:0d 2",
    });
    // interface 6 has no record: an ARP frame on it is punted with the inner
    // addresses and interface 6 in the punt header
    Bytes arp = eth("ff:ff:ff:ff:ff:ff", "00:00:00:00:0d:0d", 0x0806, filler(28));
    inject(0, labelled(lse(700, 0, true, 64), arp));
    auto sent = takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].port, kCpu);
    EXPECT_EQ(hexOf(sent[0].frame), hexOf(punt(6, arp)));
    // interface 8 is bridged: the inner frame is bridged there
    inject(0, labelled(lse(701, 0, true, 64), kInner));
    auto out = sentTo(takeSent(), 3);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(hexOf(out[0]), hexOf(kInner));
}

TEST_F(MplsSwitching, WhatCannotBeSwitchedIsDropped) {
    commands({"label4 add 100 4100 x 200", "label4 add 101 4999 x 200", "unlabel4 add 102 4100"});
    // a BIER label whose payload is no BIER header, an unknown code, an
    // address family that is neither 4 nor 6
    mpls_entry e{};
    for (int code : {8, 11}) {
        e.label = 110 + code;
        e.command = code;
        table_add(&mpls_table, &e);
    }
    label(102)->ipVersion = 5;
    struct Case {
        const char *what;
        Bytes frame;
    };
    const Case cases[] = {
        {"unknown label", labelled(lse(555, 0, true, 64), kIp)},
        {"absent neighbour", labelled(lse(101, 0, true, 64), kIp)},
        {"bierlabel", labelled(lse(118, 0, true, 64), kIp)},
        {"code 11", labelled(lse(121, 0, true, 64), kIp)},
        {"family 5", labelled(lse(102, 0, true, 64), kIp)},
        {"stack cut short", eth(kRxDst, kRxSrc, 0x8847, {0x00, 0x06, 0x41})},
        {"next label missing", labelled(lse(300, 0, false, 64), {})},
    };
    command("mylabel4 add 300 1");
    for (const Case &c : cases) {
        int64_t before = drops();
        inject(0, c.frame);
        EXPECT_TRUE(takeSent().empty()) << c.what;
        EXPECT_EQ(drops(), before + 1) << c.what;
    }
    // a port without mplspack drops labelled frames
    command("portvrf add 2 1");
    int64_t before = drops(2);
    inject(2, labelled(lse(100, 0, true, 64), kIp));
    EXPECT_TRUE(takeSent().empty());
    EXPECT_EQ(drops(2), before + 1);
    EXPECT_EQ(testhost::hits(label(100)->counters).packets, 0);
}

TEST_F(MplsSwitching, DropBytesCountFromTheLabelThatFailed) {
    commands({"mylabel4 add 300 1", "mylabel4 add 301 1"});
    // bytes from the ethertype position in front of the failing label
    struct Case {
        const char *what;
        Bytes frame;
        int64_t bytes;  // frame length less the MAC pair and the labels passed
    };
    const Bytes top = labelled(lse(555, 0, true, 64), kIp);
    const Bytes second = labelled(cat({lse(300, 0, false, 64), lse(555, 0, true, 64)}), kIp);
    const Bytes third = labelled(cat({lse(300, 0, false, 64), lse(301, 0, false, 64), lse(555, 0, true, 64)}), kIp);
    const Bytes cut = labelled(cat({lse(300, 0, false, 64), lse(301, 0, false, 64)}), {});
    const Case cases[] = {
        {"top label unknown", top, int64_t(top.size()) - 12},
        {"second label unknown", second, int64_t(second.size()) - 16},
        {"third label unknown", third, int64_t(third.size()) - 20},
        {"stack ends after two labels", cut, int64_t(cut.size()) - 16},
    };
    for (const Case &c : cases) {
        int64_t packets = testhost::portStat(0)->dropPackets, bytes = testhost::portStat(0)->dropBytes;
        inject(0, c.frame);
        EXPECT_TRUE(takeSent().empty()) << c.what;
        EXPECT_EQ(testhost::portStat(0)->dropPackets - packets, 1) << c.what;
        EXPECT_EQ(testhost::portStat(0)->dropBytes - bytes, c.bytes) << c.what;
    }
}

}  // namespace
