// Re-entry into classification: every path that classifies a frame again
// (service chains, tunnel termination, hairpins, injection) is bounded per
// frame; a frame past the bound is dropped and counted under "loop".
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "core/trace.h"
#include "hosts/test/testhost.h"
#include "state/tables.h"
#include "support/frames.h"
#include "support/ipframes.h"

namespace {

using namespace ipframes;
using frames::toHex;
using testhost::command;
using testhost::commands;
using testhost::inject;
using testhost::takeSent;

constexpr int kCpu = 7;

struct Reentry : ::testing::Test {
    void SetUp() override {
        testhost::start(8, kCpu);
        testhost::guardFrameEnd(true);
        std::atomic_ref<int>(punts).store(1 << 30);
    }
    static int64_t loops(int port) { return dropReasonRead(port, DropReason::Loop).packets; }
    static int64_t drops(int port) { return testhost::portStat(port)->dropPackets; }
    static void spareBuffersBack() {
        for (int i = 0; i < 4; i++) EXPECT_NE(testhost::context().spare[i], nullptr) << i;
    }
};

Bytes frame(uint16_t type, size_t n = 46) {
    return eth("02:00:00:00:00:aa", "02:00:00:00:00:bb", type, filler(n));
}

std::string packout(int port, const Bytes &f) {
    return "packout add 1 " + std::to_string(f.size()) + " " + std::to_string(port) + " 0 -1 0 " + toHex(f);
}

// A port in service chain mode whose path ends here with an Ethernet
// payload: the frame comes back to the same port with the same headers.
TEST_F(Reentry, ServiceChainEndingOnItsOwnPort) {
    commands({"nshconn add 0 5 7", "nshloc add 5 7 1"});
    for (uint16_t type : {0x0800, 0x86dd, 0x0806, 0x894f}) {
        inject(0, frame(type));
        EXPECT_TRUE(takeSent().empty()) << type;
    }
    EXPECT_EQ(loops(0), 4);
    EXPECT_EQ(drops(0), 4);
    // the same frame injected by the control plane into that port, from a
    // hairpin (packout itself leaves without classification)
    commands({"hairpin add 20 0"});
    command(packout(20, frame(0x0800)));
    EXPECT_TRUE(takeSent().empty());
    EXPECT_EQ(loops(0), 5);
    spareBuffersBack();
    // a chain that leaves the loop forwards again
    commands({"nshloc del 5 7 1", "portvrf add 1 1", "nshifc add 5 7 1 02:00:00:00:01:01 02:00:00:00:02:02 6 6"});
    inject(0, frame(0x0800));
    auto sent = takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].port, 1);
    EXPECT_EQ(loops(0), 5);
}

// IPv4 in IPv4 from 10.9.0.2 to 10.9.0.1, levels deep around a UDP packet.
Bytes nestedIpip(int levels) {
    V4 in;
    in.src = "10.1.0.2";
    in.dst = "10.3.0.2";
    Bytes p = udp4(in, 4000, 5000, filler(32));
    for (int i = 0; i < levels; i++) {
        V4 o;
        o.src = "10.9.0.2";
        o.dst = "10.9.0.1";
        o.proto = 4;
        p = ipv4(o, p);
    }
    return eth("02:00:00:00:a1:00", "02:00:00:00:b2:00", 0x0800, p);
}

// The tunnel interface is in the underlay VRF: every inner IPIP header is
// the tunnel's again, so the frame is classified once per header.  A few
// levels are forwarded; a frame nested past the bound is a loop.
TEST_F(Reentry, NestedTunnelHeaders) {
    commands({"portvrf add 1 9", "portvrf add 300 9", "portvrf add 3 9",
              "ipip4 add 500 300 1 10.9.0.1 10.9.0.2 02:00:00:00:b2:00 9 02:00:00:00:a1:00",
              "myaddr4 add 10.9.0.1 32 x 9", "neigh4 add 700 10.3.0.2 02:00:00:00:0b:01 9 02:00:00:00:b3:00 3",
              "route4 add 10.3.0.0 16 700 x 9"});
    for (int levels : {1, 4, 8}) {
        inject(1, nestedIpip(levels));
        auto sent = takeSent();
        ASSERT_EQ(sent.size(), 1u) << levels;
        EXPECT_EQ(sent[0].port, 3);
    }
    EXPECT_EQ(drops(1), 0);
    inject(1, nestedIpip(20));
    EXPECT_TRUE(takeSent().empty());
    EXPECT_EQ(loops(1), 1);
    EXPECT_EQ(drops(1), 1);
}

// A GRE tunnel whose underlay leaves through a hairpin whose peer ends the
// same tunnel into the VRF that routes into it again: each round takes a
// spare buffer, and the round that finds none ends as a loop.
TEST_F(Reentry, TunnelThroughAHairpinIntoItself) {
    commands({"portvrf add 0 1", "portvrf add 300 1", "portvrf add 6 9", "hairpin add 5 6",
              "gre4 add 500 300 5 10.9.0.1 10.9.0.1 02:00:00:00:b2:00 9 02:00:00:00:a1:00",
              "myaddr4 add 10.9.0.1 32 x 9", "route4 add 10.3.0.0 16 500 x 1"});
    V4 v;
    v.dst = "10.3.0.2";
    inject(0, eth("02:00:00:00:a0:00", "02:00:00:00:0a:01", 0x0800, udp4(v, 1, 2, filler(30))));
    EXPECT_TRUE(takeSent().empty());
    EXPECT_EQ(loops(6), 1);
    EXPECT_EQ(testhost::portStat(6)->rxPackets, 3);
    spareBuffersBack();
    // from the command thread: the same loop, through neighbour output
    command("neighout add 1 60 500 0 -1 0 " + toHex(eth("02:00:00:00:a0:00", "02:00:00:00:0a:01", 0x0800,
                                                           udp4(v, 1, 2, filler(18)))));
    EXPECT_TRUE(takeSent().empty());
    EXPECT_EQ(loops(6), 2);
    spareBuffersBack();
}

}  // namespace
