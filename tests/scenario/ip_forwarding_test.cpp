// IPv4 and IPv6 forwarding: header checks, TTL rules, source checks, path
// MTU, MSS clamp, sampler, route commands and local delivery.
#include <gtest/gtest.h>

#include <cstddef>

#include "ingress/ip.h"
#include "runtime/portstate.h"
#include "support/router.h"

namespace {

using namespace router;
using namespace ipframes;

using Routing = Fixture;

constexpr size_t kEth = 14;

// Checks one routed IPv4 frame leaving port 1 towards host B.
void expectRouted4(const testhost::Sent &s, const Bytes &in, int ttl) {
    EXPECT_EQ(s.port, 1);
    ASSERT_EQ(s.frame.size(), kEth + in.size());
    EXPECT_EQ(Bytes(s.frame.begin(), s.frame.begin() + 6), mac(kHostB));
    EXPECT_EQ(Bytes(s.frame.begin() + 6, s.frame.begin() + 12), mac(kMac1));
    EXPECT_EQ(get16(s.frame, 12), 0x0800);
    EXPECT_EQ(s.frame[kEth + 8], ttl);
    EXPECT_TRUE(ipv4SumOk(s.frame, kEth));
    // everything but TTL and checksum is unchanged
    Bytes out(s.frame.begin() + kEth, s.frame.end());
    Bytes a = in, b = out;
    a[8] = b[8] = 0;
    a[10] = a[11] = b[10] = b[11] = 0;
    EXPECT_EQ(a, b);
}

TEST_F(Routing, Ipv4RoutedWithRewrittenMacsAndCounters) {
    Bytes ip = udp4(V4{}, 1000, 2000, filler(40));
    auto sent = send(ip);
    ASSERT_EQ(sent.size(), 1u);
    expectRouted4(sent[0], ip, 63);
    vrf2rib_entry *v = vrf2rib4_find(1);
    EXPECT_EQ(testhost::hits(v->counters).packets, 1);
    EXPECT_EQ(testhost::hits(v->counters).bytes, int64_t(ip.size() + kEth));
    route4_entry *r = route4_lpm(v, 0x0a020002);
    // the host route of neighbour 200 is the longest match
    EXPECT_EQ(r->maskLen, 32);
    EXPECT_EQ(testhost::hits(r->counters).packets, 1);
    EXPECT_EQ(testhost::hits(neigh_find(200)->counters).packets, 1);
    EXPECT_EQ(testhost::hits(neigh_find(200)->counters).bytes, int64_t(ip.size() + kEth));
    EXPECT_EQ(testhost::portStat(1)->txPackets, 1);
    EXPECT_EQ(drops(), 0);
    EXPECT_NE(testhost::context().hash, 0u);
}

TEST_F(Routing, Ipv6RoutedWithHopLimitDecrement) {
    Bytes ip = udp6(V6{}, 1000, 2000, filler(30));
    auto sent = send(ip);
    ASSERT_EQ(sent.size(), 1u);
    const Bytes &f = sent[0].frame;
    EXPECT_EQ(sent[0].port, 1);
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 6), mac(kHostB));
    EXPECT_EQ(get16(f, 12), 0x86dd);
    EXPECT_EQ(f[kEth + 7], 63);
    Bytes out(f.begin() + kEth, f.end());
    out[7] = 64;
    EXPECT_EQ(out, ip);
    EXPECT_EQ(testhost::hits(vrf2rib6_find(1)->counters).packets, 1);
}

struct TtlCase {
    const char *name;
    int family;
    int ttl;
    int ttlsetIn;
    int ttlsetOut;
    int expect;  // TTL on the wire, or -1 for a budgeted punt
};

class TtlRules : public Fixture, public ::testing::WithParamInterface<TtlCase> {};

TEST_P(TtlRules, Apply) {
    const TtlCase &c = GetParam();
    routedPort(0, 1, [&](port2vrf_entry &e) { e.ttlset4in = e.ttlset6in = c.ttlsetIn; });
    routedPort(1, 1, [&](port2vrf_entry &e) { e.ttlset4out = e.ttlset6out = c.ttlsetOut; });
    V4 v4;
    v4.ttl = c.ttl;
    V6 v6;
    v6.hlim = c.ttl;
    Bytes ip = c.family == 4 ? udp4(v4, 1, 2, filler(20)) : udp6(v6, 1, 2, filler(20));
    auto sent = send(ip);
    ASSERT_EQ(sent.size(), 1u);
    if (c.expect < 0) {
        EXPECT_EQ(sent[0].port, kCpu);
        EXPECT_EQ(puntIface(sent[0]), 0u);
        EXPECT_EQ(punts, 9);  // budgeted
        return;
    }
    EXPECT_EQ(sent[0].port, 1);
    EXPECT_EQ(sent[0].frame[kEth + (c.family == 4 ? 8 : 7)], c.expect);
    if (c.family == 4) {
        EXPECT_TRUE(ipv4SumOk(sent[0].frame, kEth));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TtlRules,
                         ::testing::Values(TtlCase{"v4ttl0", 4, 0, 0, 0, -1}, TtlCase{"v4ttl1", 4, 1, 0, 0, -1},
                                           TtlCase{"v4ttl2", 4, 2, 0, 0, -1}, TtlCase{"v4ttl3", 4, 3, 0, 0, 2},
                                           TtlCase{"v4ttl255", 4, 255, 0, 0, 254},
                                           TtlCase{"v4setIn", 4, 200, 64, 0, 64},
                                           TtlCase{"v4setInUp", 4, 10, 64, 0, 64},
                                           TtlCase{"v4setOut", 4, 200, 0, 5, 5},
                                           TtlCase{"v4setInStillPuntsLow", 4, 2, 64, 0, -1},
                                           TtlCase{"v6hlim2", 6, 2, 0, 0, -1}, TtlCase{"v6hlim3", 6, 3, 0, 0, 2},
                                           TtlCase{"v6setIn", 6, 200, 64, 0, 64},
                                           TtlCase{"v6setOut", 6, 200, 0, 9, 9}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Routing, TrailingBytesAfterThePacketAreCut) {
    Bytes ip = udp4(V4{}, 1, 2, filler(6));  // 20 + 8 + 6 = 34 bytes
    Bytes padded = cat({ip, Bytes(6, 0xee)});
    auto sent = send(padded);
    ASSERT_EQ(sent.size(), 1u);
    expectRouted4(sent[0], ip, 63);
    Bytes ip6 = udp6(V6{}, 1, 2, filler(6));
    sent = send(cat({ip6, Bytes(7, 0xee)}));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].frame.size(), kEth + ip6.size());
}

TEST_F(Routing, MalformedHeadersAreDropped) {
    Bytes good = udp4(V4{}, 1, 2, filler(20));
    Bytes longer = good;
    put16(longer, 2, uint32_t(good.size() + 1));  // claims more than was received
    Bytes v5 = good;
    v5[0] = 0x55;
    Bytes ihl4 = good;
    ihl4[0] = 0x44;
    Bytes shortTotal = good;
    put16(shortTotal, 2, 19);  // less than the header
    Bytes stub(good.begin(), good.begin() + 12);
    Bytes six = udp6(V6{}, 1, 2, filler(20));
    Bytes sixLonger = six;
    put16(sixLonger, 4, uint32_t(six.size() - 40 + 1));
    Bytes sixFragStub = ipv6(V6{.next = 44}, Bytes{17, 0, 0});  // fragment header cut short
    int64_t expected = 0;
    for (const Bytes &b : {longer, v5, ihl4, shortTotal, stub, sixLonger, sixFragStub}) {
        EXPECT_TRUE(send(b).empty());
        EXPECT_EQ(drops(), ++expected);
    }
    EXPECT_EQ(testhost::hits(vrf2rib4_find(1)->counters).packets, 0);
}

TEST_F(Routing, NoVrfDropsAndNoRoutePunts) {
    routedPort(2, 9);  // VRF 9 never named by a route command
    deliver(2, eth(kMac0, kHostA, 0x0800, udp4(V4{}, 1, 2, {})));
    EXPECT_TRUE(testhost::takeSent().empty());
    EXPECT_EQ(drops(2), 1);
    V4 v;
    v.dst = "192.0.2.1";
    auto sent = send(udp4(v, 1, 2, {}));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].port, kCpu);
    // punt format: interface, MAC pair, ethertype, packet with new TTL
    EXPECT_EQ(puntIface(sent[0]), 0u);
    EXPECT_EQ(Bytes(sent[0].frame.begin() + 4, sent[0].frame.begin() + 10), mac(kMac0));
    EXPECT_EQ(get16(sent[0].frame, 16), 0x0800);
    EXPECT_EQ(sent[0].frame[18 + 8], 63);
    // without budget the no-route punt becomes a drop
    setPunts(-1);
    EXPECT_TRUE(send(udp4(v, 1, 2, {})).empty());
    EXPECT_EQ(drops(), 1);
}

TEST_F(Routing, MissingNeighbourOrOutputRecordDrops) {
    testhost::command("route4 add 10.3.0.0 16 999 x 1");
    V4 v;
    v.dst = "10.3.0.1";
    EXPECT_TRUE(send(udp4(v, 1, 2, {})).empty());
    EXPECT_EQ(drops(), 1);
    // neighbour on an interface without a port record
    testhost::command(std::string("neigh4 add 300 10.4.0.2 ") + kHostB + " 1 " + kMac1 + " 2");
    v.dst = "10.4.0.2";
    EXPECT_TRUE(send(udp4(v, 1, 2, {})).empty());
    EXPECT_EQ(drops(), 2);
}

struct VerifyCase {
    const char *name;
    int mode;
    const char *src;
    const char *expect;  // "fwd", "punt", "drop"
};

class SourceCheck : public Fixture, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(SourceCheck, Decides) {
    const VerifyCase &c = GetParam();
    routedPort(0, 1, [&](port2vrf_entry &e) { e.verify4 = c.mode; });
    testhost::commands({"route4 add 10.1.0.0 16 100 x 1", "droproute4 add 10.66.0.0 16 1"});
    V4 v;
    v.src = c.src;
    auto sent = send(udp4(v, 1, 2, {}));
    std::string got = sent.empty() ? "drop" : sent[0].port == kCpu ? "punt" : "fwd";
    EXPECT_EQ(got, c.expect);
    if (got == "drop") {
        EXPECT_EQ(drops(), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SourceCheck,
    ::testing::Values(VerifyCase{"offAnySource", 0, "192.0.2.9", "fwd"},
                      VerifyCase{"looseKnown", 1, "10.2.9.9", "fwd"},  // route via port 1 is enough
                      VerifyCase{"looseUnknown", 1, "192.0.2.9", "punt"},
                      VerifyCase{"strictRightPort", 2, "10.1.7.7", "fwd"},
                      VerifyCase{"strictWrongPort", 2, "10.2.9.9", "punt"},
                      VerifyCase{"dropRoute", 1, "10.66.1.1", "drop"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Routing, SourceCheckCountsOnTheSourceRoute) {
    routedPort(0, 1, [](port2vrf_entry &e) { e.verify6 = 2; });
    testhost::command("route6 add 2001:db8:1:: 48 101 x 1");
    Bytes ip = udp6(V6{}, 1, 2, {});
    ASSERT_EQ(send(ip).size(), 1u);
    uint32_t a[4] = {0x20010db8, 0x00010000, 0, 0x00000002};  // host route of 101
    route6_entry *r = route6_lpm(vrf2rib6_find(1), a);
    EXPECT_EQ(testhost::hits(r->counters, kRouteSourceHits).packets, 1);
    EXPECT_EQ(testhost::hits(r->counters, kRouteSourceHits).bytes, int64_t(kEth + ip.size()));
    EXPECT_EQ(testhost::hits(r->counters).packets, 0);
}

TEST_F(Routing, PathMtuPuntsBigPacketsInAndOut) {
    routedPort(0, 1, [](port2vrf_entry &e) { e.pmtud4in = 100; });
    routedPort(1, 1, [](port2vrf_entry &e) { e.pmtud6out = 100; });
    auto sent = send(udp4(V4{}, 1, 2, filler(72)));  // T = 100
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].port, 1);
    sent = send(udp4(V4{}, 1, 2, filler(73)));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].port, kCpu);
    sent = send(udp6(V6{}, 1, 2, filler(52)));  // T = 100
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].port, 1);
    sent = send(udp6(V6{}, 1, 2, filler(53)));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].port, kCpu);
    EXPECT_EQ(punts, 8);
}

Bytes mssOption(int mss) { return Bytes{2, 4, uint8_t(mss >> 8), uint8_t(mss), 1, 1, 1, 0}; }

struct MssCase {
    const char *name;
    int family;
    bool out;  // clamp configured on the output port
    int flags;
    Bytes options;
    int clamp;
    int expect;  // MSS read back, -1 when the options must be unchanged
    size_t at = 2;  // offset of the MSS value in the options
};

class MssClamp : public Fixture, public ::testing::WithParamInterface<MssCase> {};

TEST_P(MssClamp, Clamps) {
    const MssCase &c = GetParam();
    routedPort(c.out ? 1 : 0, 1, [&](port2vrf_entry &e) {
        if (c.out)
            e.tcpmss4out = e.tcpmss6out = c.clamp;
        else
            e.tcpmss4in = e.tcpmss6in = c.clamp;
    });
    Bytes seg = tcp(1234, 80, c.flags, c.options);
    V4 v4;
    v4.proto = 6;
    V6 v6;
    v6.next = 6;
    Bytes ip = c.family == 4 ? ipv4(v4, seg) : ipv6(v6, seg);
    fixL4(ip);
    auto sent = send(ip);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].port, 1);
    size_t tp = kEth + (c.family == 4 ? 20 : 40);
    Bytes opts(sent[0].frame.begin() + long(tp + 20), sent[0].frame.end());
    if (c.expect < 0)
        EXPECT_EQ(opts, c.options);
    else
        EXPECT_EQ(get16(opts, c.at), c.expect);
    EXPECT_TRUE(l4SumOk(sent[0].frame, kEth));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MssClamp,
    ::testing::Values(MssCase{"v4in", 4, false, 0x02, mssOption(1460), 1400, 1400},
                      MssCase{"v4out", 4, true, 0x12, mssOption(1460), 1300, 1300},
                      MssCase{"v6in", 6, false, 0x02, mssOption(1460), 1220, 1220},
                      MssCase{"v6out", 6, true, 0x02, mssOption(9000), 1400, 1400},
                      MssCase{"belowClamp", 4, false, 0x02, mssOption(1460), 1500, -1},
                      MssCase{"notSyn", 4, false, 0x10, mssOption(1460), 1400, -1},
                      MssCase{"noMssOption", 4, false, 0x02, Bytes{1, 1, 1, 1, 3, 3, 7, 0}, 1400, -1},
                      MssCase{"endOfListFirst", 4, false, 0x02, Bytes{0, 0, 0, 0, 2, 4, 5, 0xb4}, 1400, -1},
                      MssCase{"zeroLengthOptionDoesNotStall", 4, false, 0x02,
                              Bytes{8, 0, 1, 1, 2, 4, 5, 0xb4}, 1400, 1400, 6}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Routing, SamplerCopiesEveryNthPacketAndStillForwards) {
    testhost::command("sampler4 add 1 2");
    Bytes ip = udp4(V4{}, 1, 2, filler(10));
    std::vector<int> copies;
    for (int i = 0; i < 5; i++) {
        auto sent = send(ip);
        int cpu = 0, fwd = 0;
        for (auto &s : sent) {
            if (s.port == kCpu) {
                cpu++;
                EXPECT_EQ(puntIface(s), 0x80000000u);
                EXPECT_EQ(Bytes(s.frame.begin() + 4, s.frame.begin() + 10), mac(kMac0));
                EXPECT_EQ(get16(s.frame, 16), 0x0800);
                EXPECT_EQ(s.frame.size(), 18 + ip.size());
                EXPECT_EQ(s.frame[18 + 8], 63);  // after the TTL step
            } else {
                fwd++;
                expectRouted4(s, ip, 63);
            }
        }
        EXPECT_EQ(fwd, 1);
        if (cpu) copies.push_back(i);
    }
    EXPECT_EQ(copies, (std::vector<int>{0, 2, 4}));
    EXPECT_EQ(testhost::portStat(kCpu)->txPackets, 3);
}

TEST_F(Routing, SamplerWithoutSpareBufferForwardsWithoutTheCopy) {
    testhost::command("sampler4 add 1 1");
    testhost::failAllocAfter(0);
    packetContext &c = testhost::context();
    c.spare[2] = nullptr;  // no free slot: the copy cannot be made
    c.spareHandle[2] = nullptr;
    Bytes ip = udp4(V4{}, 1, 2, filler(10));
    auto sent = send(ip);
    ASSERT_EQ(sent.size(), 1u);
    expectRouted4(sent[0], ip, 63);
    EXPECT_EQ(drops(), 0);
    // the left-out copy is counted on the receiving port, from the IP header
    CounterPair skipped = copiesSkipped(0);
    EXPECT_EQ(skipped.packets, 1);
    EXPECT_EQ(skipped.bytes, int64_t(ip.size()));
}

TEST_F(Routing, LocalAddressWithoutCoppPuntsWithoutBudget) {
    testhost::commands({"myaddr4 add 10.1.0.1 32 x 1", "myaddr6 add 2001:db8:1::1 128 x 1"});
    setPunts(-5);
    V4 v;
    v.dst = "10.1.0.1";
    auto sent = send(udp4(v, 1, 2, {}));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].port, kCpu);
    V6 v6;
    v6.dst = "2001:db8:1::1";
    sent = send(udp6(v6, 1, 2, {}));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].port, kCpu);
    EXPECT_EQ(punts, -5);
}

TEST_F(Routing, ControlProtocolsAreAlwaysPunted) {
    setPunts(-1);
    V4 rsvp;
    rsvp.proto = 46;
    auto sent = send(ipv4(rsvp, filler(8)));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].port, kCpu);
    V6 hbh;
    hbh.next = 0;
    sent = send(ipv6(hbh, filler(8)));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].port, kCpu);
    // a hop-by-hop header behind a fragment header counts too
    V6 frag;
    frag.next = 44;
    sent = send(ipv6(frag, cat({Bytes{0, 0, 0, 0, 0, 0, 0, 1}, filler(8)})));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].port, kCpu);
}

TEST_F(Routing, DropRouteDiscards) {
    testhost::command("droproute4 add 10.2.0.0 16 1");
    V4 v;
    v.dst = "10.2.5.5";
    EXPECT_TRUE(send(udp4(v, 1, 2, {})).empty());
    EXPECT_EQ(drops(), 1);
}

// Routes that push headers: the frame leaves towards neighbour 200 with the
// pushed header in front of the (TTL-decremented) IP packet.
struct PushCase {
    const char *name;
    std::string route;
    int mplsttl;
    uint16_t ethertype;
    Bytes header;  // expected bytes between the MAC header and the IP packet
};

class PushRoutes : public Fixture, public ::testing::WithParamInterface<PushCase> {};

TEST_P(PushRoutes, WriteTheirHeader) {
    const PushCase &c = GetParam();
    routedPort(0, 1, [&](port2vrf_entry &e) { e.mplsttl4 = c.mplsttl; });
    testhost::command(c.route);
    V4 v;
    v.dst = "10.9.0.1";
    Bytes ip = udp4(v, 1, 2, filler(12));
    auto sent = send(ip);
    ASSERT_EQ(sent.size(), 1u);
    const Bytes &f = sent[0].frame;
    EXPECT_EQ(sent[0].port, 1);
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 6), mac(kHostB));
    EXPECT_EQ(get16(f, 12), c.ethertype);
    ASSERT_EQ(f.size(), kEth + c.header.size() + ip.size());
    EXPECT_EQ(Bytes(f.begin() + kEth, f.begin() + long(kEth + c.header.size())), c.header);
    EXPECT_EQ(f[kEth + c.header.size() + 8], 63);
}

Bytes srv6Header(size_t payload) {
    Bytes h = cat({Bytes{0x60, 0, 0, 0, uint8_t(payload >> 8), uint8_t(payload), 4, 255}, addr6("fd00::7"),
                   addr6("fd00::7")});
    return h;
}

Bytes polka(uint8_t version, uint8_t ttl) {
    return cat({Bytes{version, ttl, 0x08, 0x00}, testhost::hex("00112233445566778899aabbccddeeff")});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PushRoutes,
    ::testing::Values(
        PushCase{"labrouteCopiesTtl", "labroute4 add 10.9.0.0 16 200 x 1 1000", 0, 0x8847, Bytes{0x00, 0x3e, 0x81, 63}},
        PushCase{"labrouteTtl255", "labroute4 add 10.9.0.0 16 200 x 1 1000", 255, 0x8847,
                 Bytes{0x00, 0x3e, 0x81, 0xff}},
        PushCase{"vpnroute", "vpnroute4 add 10.9.0.0 16 200 x 1 1000 1048575", 0, 0x8847,
                 Bytes{0x00, 0x3e, 0x80, 63, 0xff, 0xff, 0xf1, 63}},
        PushCase{"srvroute", "srvroute4 add 10.9.0.0 16 200 x 1 fd00::7", 0, 0x86dd, srv6Header(20 + 8 + 12)},
        PushCase{"polroute", "polroute4 add 10.9.0.0 16 200 x 1 00112233445566778899aabbccddeeff", 0, 0x8842,
                 polka(0, 63)},
        PushCase{"mpolroute", "mpolroute4 add 10.9.0.0 16 200 x 1 00112233445566778899aabbccddeeff", 255, 0x8842,
                 polka(1, 255)}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Routing, LocalSidDecapsulatesIntoAnotherVrf) {
    // VRF 7 routes the inner IPv4 packet out of port 1
    testhost::commands({"mysrv4 add 1 fd00::4 7", "mysrv6 add 1 fd00::6 7",
                        std::string("neigh4 add 700 10.7.0.2 ") + kHostB + " 7 " + kMac1 + " 1",
                        std::string("neigh6 add 701 2001:db8:7::2 ") + kHostB + " 7 " + kMac1 + " 1"});
    V4 inner4;
    inner4.dst = "10.7.0.2";
    Bytes in4 = udp4(inner4, 1, 2, filler(8));
    V6 outer;
    outer.dst = "fd00::4";
    outer.next = 4;
    auto sent = send(ipv6(outer, in4));
    ASSERT_EQ(sent.size(), 1u);
    expectRouted4(sent[0], in4, 63);
    V6 inner6;
    inner6.dst = "2001:db8:7::2";
    Bytes in6 = udp6(inner6, 1, 2, filler(8));
    outer.dst = "fd00::6";
    outer.next = 41;
    sent = send(ipv6(outer, in6));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].frame.size(), kEth + in6.size());
    EXPECT_EQ(sent[0].frame[kEth + 7], 63);
    EXPECT_EQ(testhost::hits(vrf2rib4_find(7)->counters).packets, 1);
    EXPECT_EQ(testhost::hits(vrf2rib6_find(7)->counters).packets, 1);
    EXPECT_EQ(testhost::hits(vrf2rib6_find(1)->counters).packets, 2);
}

TEST_F(Routing, NestedLocalSidsEndWithTheFrame) {
    // a SID whose payload is routed back into the same VRF: each pass
    // consumes one header, so a deep nest ends in a drop, not a loop
    testhost::command("mysrv6 add 1 fd00::6 1");
    V6 outer;
    outer.dst = "fd00::6";
    outer.next = 41;
    Bytes pkt = ipv6(outer, {});
    for (int i = 0; i < 300; i++) pkt = ipv6(outer, pkt);
    // the innermost header has a payload length of 0 and goes to the SID
    // again, whose payload is then empty
    EXPECT_TRUE(send(pkt).empty());
    EXPECT_EQ(drops(), 1);
}

// Access lists built directly (their commands come with the filter family).
void addAce4(table_head &list, int seq, int action, int proto, int dport = 0, int dportMask = 0) {
    if (list.records == nullptr) table_init(&list, sizeof(ace4_entry), 1);
    ace4_entry e{};
    e.sequence = seq;
    e.action = action;
    e.protocol = proto;
    e.protocolMask = proto ? 255 : 0;
    e.dstPort = dport;
    e.dstPortMask = dportMask;
    e.counter = counterAlloc();
    table_add(&list, &e);
}

TEST_F(Routing, InboundListPermitsDeniesAndPunts) {
    routedPort(0, 1, [](port2vrf_entry &e) {
        addAce4(e.inacl4, 10, 0, 17, 53, 0xffff);
        addAce4(e.inacl4, 20, 2, 17, 99, 0xffff);
    });
    setPunts(0);
    EXPECT_EQ(send(udp4(V4{}, 1, 53, {}))[0].port, 1);
    EXPECT_EQ(send(udp4(V4{}, 1, 99, {}))[0].port, kCpu);  // punt action: no budget
    EXPECT_EQ(punts, 0);
    EXPECT_EQ(send(udp4(V4{}, 1, 54, {}))[0].port, kCpu);  // no match: budgeted punt
    EXPECT_EQ(punts, -1);
    EXPECT_TRUE(send(udp4(V4{}, 1, 54, {})).empty());
    V4 frag;
    frag.frag = 0x2000;  // more fragments: no reliable ports
    setPunts(5);
    EXPECT_EQ(send(udp4(frag, 1, 53, {}))[0].port, kCpu);
    EXPECT_EQ(punts, 4);
}

TEST_F(Routing, CoppDecidesLocalDelivery) {
    testhost::command("myaddr4 add 10.1.0.1 32 x 1");
    vrf2rib_entry *v = vrf2rib4_find(1);
    table_init(&v->copp, sizeof(ace4_entry), 1);
    V4 to;
    to.dst = "10.1.0.1";
    EXPECT_TRUE(send(udp4(to, 1, 2, {})).empty());  // empty list drops
    addAce4(v->copp, 10, 0, 17);
    addAce4(v->copp, 20, 1, 6);
    EXPECT_EQ(send(udp4(to, 1, 2, {}))[0].port, kCpu);
    to.proto = 6;
    EXPECT_TRUE(send(ipv4(to, tcp(1, 2, 0x10, {}))).empty());  // deny
    to.proto = 1;
    EXPECT_TRUE(send(ipv4(to, icmpEcho(8, 5, {}))).empty());  // no match
    EXPECT_EQ(drops(), 3);
}

// TTL or hop limit 1 and 2 on a packet for one of the router's own
// addresses (direct eBGP sends TTL 1) is local delivery: punted without
// budget with its TTL as it came, under control-plane policing; to any other
// destination it stays a budgeted TTL-expiry punt, also inside a connected
// prefix that the control plane takes (a myaddr route shorter than a host).
TEST_F(Routing, LowTtlToOwnAddressIsLocalDelivery) {
    testhost::commands({"myaddr4 add 10.1.0.1 32 x 1", "myaddr6 add 2001:db8:1::1 128 x 1",
                        "myaddr4 add 10.7.0.0 24 x 1", "myaddr6 add 2001:db8:7:: 64 x 1"});
    struct Case {
        int family, ttl;
        const char *dst;
        bool local;
    } cases[] = {
        {4, 1, "10.1.0.1", true},   {4, 2, "10.1.0.1", true},   {4, 0, "10.1.0.1", true},
        {6, 1, "2001:db8:1::1", true}, {6, 2, "2001:db8:1::1", true},
        {4, 1, "10.7.0.9", false},  {6, 1, "2001:db8:7::9", false}, {4, 1, "10.2.0.2", false},
        {6, 1, "2001:db8:2::2", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.dst) + " ttl " + std::to_string(c.ttl));
        setPunts(-5);  // no budget left: only a punt without budget gets through
        V4 v4;
        v4.dst = c.dst;
        v4.ttl = c.ttl;
        V6 v6;
        v6.dst = c.dst;
        v6.hlim = c.ttl;
        auto sent = send(c.family == 4 ? udp4(v4, 1, 179, {}) : udp6(v6, 1, 179, {}));
        if (!c.local) {
            EXPECT_TRUE(sent.empty()) << "a TTL expiry must take the budget";
            EXPECT_EQ(punts, -5);
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].port, kCpu);
        EXPECT_EQ(punts, -5);
        // interface, MAC pair, ethertype, then the packet with its TTL unchanged
        EXPECT_EQ(sent[0].frame[4 + 12 + 2 + (c.family == 4 ? 8 : 7)], c.ttl);
        if (c.family == 4) {
            EXPECT_TRUE(ipv4SumOk(sent[0].frame, 4 + 14));
        }
    }
    // Control-plane policing decides: an empty list drops.
    vrf2rib_entry *v = vrf2rib4_find(1);
    table_init(&v->copp, sizeof(ace4_entry), 1);
    V4 to;
    to.dst = "10.1.0.1";
    to.ttl = 1;
    EXPECT_TRUE(send(udp4(to, 1, 179, {})).empty());
    addAce4(v->copp, 10, 0, 17);
    EXPECT_EQ(send(udp4(to, 1, 179, {}))[0].port, kCpu);
}

TEST_F(Routing, PolicyRoutingSendsToANeighbour) {
    vrf2rib_entry *v = vrf2rib4_find(1);
    table_init(&v->pbr, sizeof(ace4_entry), 1);
    addAce4(v->pbr, 10, 0, 17, 7, 0xffff);
    int32_t seq = 10;
    auto *e = table_lookup_t<ace4_entry>(&v->pbr, &seq);
    e->pbrCommand = 3;
    e->pbrNexthop = 100;  // back out of port 0
    auto sent = send(udp4(V4{}, 1, 7, {}));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].port, 0);
    EXPECT_EQ(Bytes(sent[0].frame.begin(), sent[0].frame.begin() + 6), mac(kHostA));
    EXPECT_EQ(counterRead(e->counter).packets, 1);
    sent = send(udp4(V4{}, 1, 8, {}));  // no match: the route decides
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].port, 1);
}

}  // namespace

namespace {

TEST_F(Routing, BridgeSidHandsTheInnerFrameToTheBridge) {
    const char *dst = "02:00:00:00:0e:01", *src = "02:00:00:00:0e:02";
    testhost::commands({"bridgesrv add 9 1 fd00::9", std::string("bridgemac add 9 ") + dst + " 1",
                        std::string("bridgemac add 9 ") + src + " 0"});
    Bytes inner = eth(dst, src, 0x0800, udp4(V4{}, 7, 8, filler(20)));
    V6 outer;
    outer.dst = "fd00::9";
    outer.next = 143;
    auto sent = send(ipv6(outer, inner));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].port, 1);
    EXPECT_EQ(sent[0].frame, inner);
    EXPECT_EQ(testhost::hits(vrf2rib6_find(1)->counters).packets, 1);
}

}  // namespace

namespace {

TEST_F(Routing, LaterFragmentsAreNotClamped) {
    routedPort(0, 1, [](port2vrf_entry &e) { e.tcpmss4in = 1000; });
    // a later fragment whose payload happens to look like a SYN with an MSS
    V4 v;
    v.proto = 6;
    v.frag = 0x0010;  // offset 128 bytes
    Bytes ip = ipv4(v, tcp(1, 2, 0x02, Bytes{2, 4, 0x05, 0xb4}));
    auto sent = send(ip);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].port, 1);
    EXPECT_EQ(Bytes(sent[0].frame.begin() + kEth + 20, sent[0].frame.end()), Bytes(ip.begin() + 20, ip.end()));
    // the first fragment is clamped
    v.frag = 0x2000;
    ip = ipv4(v, tcp(1, 2, 0x02, Bytes{2, 4, 0x05, 0xb4}));
    sent = send(ip);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(get16(sent[0].frame, kEth + 20 + 22), 1000);
}

}  // namespace

namespace {

TEST_F(Routing, ForwardingCountersReachTheControlPlane) {
    Bytes ip = udp4(V4{}, 1, 2, filler(20));
    ASSERT_EQ(send(ip).size(), 1u);
    testhost::tick(150);  // one full export round: every 15 s
    std::string bytes = std::to_string(kEth + ip.size());
    EXPECT_EQ(testhost::waitControl("vrf4_cnt 1 ", 1000), "vrf4_cnt 1 1 " + bytes);
    EXPECT_EQ(testhost::waitControl("route4_cnt 1 10.2.0.2 ", 1000), "route4_cnt 1 10.2.0.2 32 1 " + bytes + " 0 0");
    EXPECT_EQ(testhost::waitControl("neigh_cnt 200 ", 1000), "neigh_cnt 200 1 " + bytes);
}

}  // namespace
