// Interface modes and commands that end in a neighbour: local connect to a
// neighbour, cross-connect pseudowires, PPPoE sessions and neighout.
#include <gtest/gtest.h>

#include "hosts/test/testhost.h"
#include "state/tables.h"
#include "support/frames.h"

namespace {

using namespace frames;
using testhost::command;
using testhost::commands;
using testhost::inject;
using testhost::takeSent;

class NeighbourModes : public ::testing::Test {
protected:
    void SetUp() override {
        testhost::start(8, 7);
        // neighbour 4100 behind port 2
        command("neigh4 add 4100 10.0.0.9 02:00:00:00:09:09 1 02:00:00:00:09:fe 2");
    }
    static Bytes neighMacs() { return testhost::hex("020000000909 0200000009fe"); }
};

TEST_F(NeighbourModes, LocalConnectToANeighbourRewritesTheMacs) {
    command("loconnnei add 1 4100");
    Bytes body = payload(46);
    inject(1, eth(0x0800, body));
    auto s = takeSent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].port, 2);
    Bytes want = neighMacs();
    put16(want, 0x0800);
    append(want, body);
    EXPECT_EQ(s[0].frame, want);
}

TEST_F(NeighbourModes, CrossConnectSendsAnEthernetPseudowire) {
    command("xconnect add 1 0 4100 16 17 18");
    Bytes f = eth(0x86dd, payload(46));
    inject(1, f);
    auto s = takeSent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].port, 2);
    Bytes want = neighMacs();
    put16(want, 0x8847);
    put32(want, 16u << 12 | 255);          // transport label
    put32(want, 18u << 12 | 0x100 | 255);  // pseudowire label, bottom of stack
    append(want, f);                       // the whole original frame
    EXPECT_EQ(s[0].frame, want);
}

TEST_F(NeighbourModes, PppoeSessionBothDirections) {
    commands({"pppoe add 150 3 4200 1 77 02:00:00:00:03:03 02:00:00:00:03:fe", "loconnifc add 150 1",
              "loconnnei add 1 4200"});
    Bytes body = payload(46);
    // into the session
    inject(1, eth(0x0800, body));
    auto s = takeSent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].port, 3);
    Bytes want = testhost::hex("020000000303 0200000003fe 8864 11 00 004d");
    put16(want, uint32_t(body.size() + 2));
    put16(want, 0x0021);
    append(want, body);
    EXPECT_EQ(s[0].frame, want);
    // out of it
    inject(3, pppoe(77, 0x0021, body));
    s = takeSent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].port, 1);
    EXPECT_EQ(s[0].frame, eth(0x0800, body));
}

TEST_F(NeighbourModes, NeighoutSendsThroughTheNeighbour) {
    Bytes body = payload(46);
    Bytes f = eth(0x0800, body);
    command("neighout add 2 " + std::to_string(f.size()) + " 4100 0 -1 0 " + toHex(f));
    auto s = takeSent();
    ASSERT_EQ(s.size(), 2u);
    Bytes want = neighMacs();
    put16(want, 0x0800);
    append(want, body);
    for (auto &x : s) {
        EXPECT_EQ(x.port, 2);
        EXPECT_EQ(x.frame, want);
    }
}

}  // namespace
