// The bridge stage through the whole pipeline: bridged ports, counters on
// both entries, unknown addresses, the bridged-port IP checks and the heads
// that send a bridged frame to a neighbour.
#include <gtest/gtest.h>

#include <cstddef>

#include "hosts/test/testhost.h"
#include "l2frames.h"
#include "runtime/convert.h"
#include "state/tables.h"

namespace {

using namespace l2;
using testhost::command;
using testhost::commands;
using testhost::inject;
using testhost::takeSent;

constexpr int kCpu = 4;
const char *kA = "00:00:00:00:0a:0a";  // behind port 1
const char *kB = "00:00:00:00:0b:0b";  // behind port 0
const char *kPeer = "00:00:00:00:02:02";
const char *kSelf = "00:00:00:00:01:01";

class BridgeStage : public ::testing::Test {
protected:
    void SetUp() override {
        testhost::start(5, kCpu);
        commands({
            "portbridge add 0 5",
            "bridgemac add 5 00:00:00:00:0a:0a 1",
            "bridgemac add 5 00:00:00:00:0b:0b 0",
            "neigh4 add 4100 10.0.0.2 00:00:00:00:02:02 1 00:00:00:00:01:01 2",
        });
        takeSent();
        punts = 10;
    }
    static bridge_entry *entry(int bridge, const char *m) {
        Bytes b = mac(m);
        bridge_entry key{};
        key.bridge = bridge;
        bridgeMacKey(b.data(), &key.macLow, &key.macHigh);
        return table_lookup_t<bridge_entry>(&bridge_table, &key);
    }
    static int64_t drops() { return testhost::portStat(0)->dropPackets; }
    static Bytes toPeer(uint32_t type, const Bytes &rest) { return eth(kPeer, kSelf, type, rest); }
};

TEST_F(BridgeStage, KnownPairIsForwardedAndCountedOnBothEntries) {
    Bytes f = eth(kA, kB, 0x88b5, filler(46));
    inject(0, f);
    inject(0, f);
    auto out = sentTo(takeSent(), 1);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(hexOf(out[0]), hexOf(f));
    EXPECT_EQ(testhost::hits(entry(5, kB)->counters, kBridgeSrcHits).packets, 2);
    EXPECT_EQ(testhost::hits(entry(5, kB)->counters, kBridgeSrcHits).bytes, int64_t(2 * f.size()));
    EXPECT_EQ(testhost::hits(entry(5, kB)->counters, kBridgeDstHits).packets, 0);
    EXPECT_EQ(testhost::hits(entry(5, kA)->counters, kBridgeDstHits).packets, 2);
    EXPECT_EQ(testhost::hits(entry(5, kA)->counters, kBridgeDstHits).bytes, int64_t(2 * f.size()));
    EXPECT_EQ(testhost::hits(entry(5, kA)->counters, kBridgeSrcHits).packets, 0);
}

TEST_F(BridgeStage, TaggedFrameIsBridgedWithItsTag) {
    Bytes f = eth(kA, kB, 0x8100, cat({be16(0x2064), be16(0x0800), ipv4("10.1.0.1", "10.1.0.2", 17, 9, filler(20))}));
    inject(0, f);
    auto out = sentTo(takeSent(), 1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(hexOf(out[0]), hexOf(f));
}

TEST_F(BridgeStage, UnknownAddressesArePuntedWithoutBudget) {
    punts = -1;
    struct Case {
        const char *what;
        Bytes frame;
    };
    const Case cases[] = {
        {"unknown source, known destination", eth(kA, "00:00:00:00:0e:0e", 0x88b5, filler(46))},
        {"unknown destination", eth("00:00:00:00:0e:0e", kB, 0x88b5, filler(46))},
        {"known address of another bridge", eth(kA, kB, 0x88b5, filler(46))},
    };
    command("portbridge add 2 6");
    for (const Case &c : cases) {
        int port = &c == &cases[2] ? 2 : 0;
        inject(port, c.frame);
        auto sent = takeSent();
        ASSERT_EQ(sent.size(), 1u) << c.what;
        EXPECT_EQ(sent[0].port, kCpu) << c.what;
        EXPECT_EQ(hexOf(sent[0].frame), hexOf(punt(uint32_t(port), c.frame))) << c.what;
    }
    // the known source was counted before the destination missed
    EXPECT_EQ(testhost::hits(entry(5, kB)->counters, kBridgeSrcHits).packets, 1);
}

TEST_F(BridgeStage, TransparentBridgingPayloadIsBridged) {
    Bytes inner = eth(kA, kB, 0x88b5, filler(46));
    inject(0, eth("00:00:00:00:01:01", "00:00:00:00:07:07", 0x6558, inner));
    auto out = sentTo(takeSent(), 1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(hexOf(out[0]), hexOf(inner));
    EXPECT_EQ(testhost::portStat(0)->bridgePackets, 1);
}

// MSS option value of a TCP SYN inside an IPv4 frame.
Bytes tcpSyn(uint16_t mss) {
    Bytes tcp = cat({be16(1234), be16(80), be32(1), be32(0), {0x60, 0x02}, be16(8192), {0, 0}, {0, 0},
                     {0x02, 0x04}, be16(mss)});
    return tcp;
}

uint16_t tcpChecksumOk(const Bytes &ip) {
    // pseudo header + segment must sum to 0xffff
    int ihl = (ip[0] & 15) * 4;
    int tl = ip[2] << 8 | ip[3];
    uint32_t sum = 0;
    for (int i = 12; i < 20; i += 2) sum += uint32_t(ip[i] << 8 | ip[i + 1]);
    sum += 6 + uint32_t(tl - ihl);
    for (int i = ihl; i < tl; i += 2) sum += uint32_t(ip[i] << 8 | (i + 1 < tl ? ip[i + 1] : 0));
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(sum);
}

Bytes withTcpChecksum(Bytes ip) {
    int ihl = (ip[0] & 15) * 4;
    ip[ihl + 16] = ip[ihl + 17] = 0;
    uint16_t s = tcpChecksumOk(ip);
    uint16_t c = uint16_t(~s);
    ip[ihl + 16] = uint8_t(c >> 8);
    ip[ihl + 17] = uint8_t(c);
    return ip;
}

TEST_F(BridgeStage, BridgedIpChecks) {
    Bytes good = ipv4("10.1.0.1", "10.1.0.2", 17, 9, filler(20));
    Bytes shortHl = good;
    shortHl[0] = 0x44;
    Bytes longTl = good;
    longTl[3] = uint8_t(longTl[3] + 1);
    struct Case {
        const char *what;
        uint32_t type;
        Bytes payload;
    };
    const Case drops_[] = {
        {"IPv4 header cut short", 0x0800, Bytes(good.begin(), good.begin() + 19)},
        {"IPv4 header length 4", 0x0800, shortHl},
        {"IPv4 total length beyond the data", 0x0800, longTl},
        {"IPv6 header cut short", 0x86dd, Bytes(39, 0x60)},
        {"IPv6 payload beyond the data", 0x86dd, [] {
             Bytes p = ipv6(1, 2, 17, 9, filler(8));
             p[5] = 9;
             return p;
         }()},
    };
    for (const Case &c : drops_) {
        int64_t before = drops();
        inject(0, eth(kA, kB, c.type, c.payload));
        EXPECT_TRUE(takeSent().empty()) << c.what;
        EXPECT_EQ(drops(), before + 1) << c.what;
    }
    // trailing bytes after the IP packet are kept: L is not trimmed here
    Bytes padded = eth(kA, kB, 0x0800, cat({good, {0xee, 0xee}}));
    inject(0, padded);
    auto out = sentTo(takeSent(), 1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(hexOf(out[0]), hexOf(padded));

    // path MTU: a 40-byte packet against a limit of 39 goes to the CPU
    // within the budget
    ASSERT_EQ(good.size(), 40u);
    command("pmtud4in add 0 39");
    inject(0, eth(kA, kB, 0x0800, good));
    auto sent = takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].port, kCpu);
    punts = -1;
    int64_t before = drops();
    inject(0, eth(kA, kB, 0x0800, good));
    EXPECT_TRUE(takeSent().empty());
    EXPECT_EQ(drops(), before + 1);
    command("pmtud4in add 0 40");
    inject(0, eth(kA, kB, 0x0800, good));
    EXPECT_EQ(sentTo(takeSent(), 1).size(), 1u);
    // IPv6 counts the fixed header in: 40 + 8 against 47 and 48
    punts = 10;
    Bytes six = ipv6(1, 2, 17, 9, filler(8));
    command("pmtud6in add 0 47");
    inject(0, eth(kA, kB, 0x86dd, six));
    sent = takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].port, kCpu);
    command("pmtud6in add 0 48");
    inject(0, eth(kA, kB, 0x86dd, six));
    EXPECT_EQ(sentTo(takeSent(), 1).size(), 1u);
}

TEST_F(BridgeStage, InboundListOfABridgedPort) {
    Bytes ip = ipv4("10.1.0.1", "10.1.0.2", 17, 9, filler(20));
    Bytes frag = ip;
    frag[6] = 0x20;  // more fragments
    ipv4HeaderChecksum(frag.data(), 20);
    Bytes ip6 = ipv6(1, 2, 17, 9, filler(16));
    Bytes frag6 = ipv6(1, 2, 44, 9, cat({{17, 0, 0, 1}, be32(7), filler(8)}));
    // never created: everything passes
    for (const Bytes &f : {eth(kA, kB, 0x0800, ip), eth(kA, kB, 0x0800, frag), eth(kA, kB, 0x86dd, ip6),
                           eth(kA, kB, 0x86dd, frag6)})
        inject(0, f);
    EXPECT_EQ(sentTo(takeSent(), 1).size(), 4u);
    // a created list that holds no entry hands everything to the control
    // plane within the budget, fragments first of all
    int32_t port = 0;
    auto *prt = table_lookup_t<port2vrf_entry>(&port2vrf_table, &port);
    ASSERT_NE(prt, nullptr);
    table_init(&prt->inacl4, sizeof(ace4_entry), 1);
    table_init(&prt->inacl6, sizeof(ace6_entry), 1);
    for (const Bytes &f : {eth(kA, kB, 0x0800, ip), eth(kA, kB, 0x0800, frag), eth(kA, kB, 0x86dd, ip6),
                           eth(kA, kB, 0x86dd, frag6)}) {
        inject(0, f);
        auto sent = takeSent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].port, kCpu);
        EXPECT_EQ(hexOf(sent[0].frame), hexOf(punt(0, f)));
    }
    punts = -1;
    int64_t before = drops();
    inject(0, eth(kA, kB, 0x0800, frag));
    EXPECT_TRUE(takeSent().empty());
    EXPECT_EQ(drops(), before + 1);

    // entries: 10 permits UDP from 10.1.0.1, 20 punts TCP; nothing else
    // matches.  Only the permit bridges; punt and no match go to the
    // control plane within the budget.
    ace4_entry permit{};
    permit.sequence = 10;
    permit.protocol = 17;
    permit.protocolMask = 255;
    permit.srcAddr = toIp4("10.1.0.1");
    permit.srcMask = 0xffffffffu;
    ace4_entry puntTcp{};
    puntTcp.sequence = 20;
    puntTcp.action = 2;
    puntTcp.protocol = 6;
    puntTcp.protocolMask = 255;
    permit.counter = counterAlloc();
    puntTcp.counter = counterAlloc();
    table_add(&prt->inacl4, &permit);
    table_add(&prt->inacl4, &puntTcp);
    ace6_entry permit6{};
    permit6.sequence = 10;
    permit6.protocol = 17;
    permit6.protocolMask = 255;
    permit6.counter = counterAlloc();
    table_add(&prt->inacl6, &permit6);
    inject(0, eth(kA, kB, 0x0800, ip));
    inject(0, eth(kA, kB, 0x86dd, ip6));
    EXPECT_EQ(sentTo(takeSent(), 1).size(), 2u);
    EXPECT_EQ(counterRead(permit.counter).packets, 1);
    EXPECT_EQ(counterRead(permit.counter).bytes, int64_t(ip.size()));
    EXPECT_EQ(counterRead(permit6.counter).packets, 1);
    for (const Bytes &f : {eth(kA, kB, 0x0800, ipv4("10.1.0.1", "10.1.0.2", 6, 9, filler(20))),
                           eth(kA, kB, 0x0800, ipv4("10.1.0.1", "10.1.0.2", 1, 9, filler(8))),
                           eth(kA, kB, 0x0800, ipv4("10.1.0.7", "10.1.0.2", 17, 9, filler(8)))}) {
        before = drops();
        inject(0, f);
        EXPECT_TRUE(takeSent().empty());
        EXPECT_EQ(drops(), before + 1);
    }
    EXPECT_EQ(counterRead(puntTcp.counter).packets, 1);  // the TCP one

    // Fragments of what the permits admit still go to the control plane:
    // their ports are not reliable, whatever the entries say.
    punts = 10;
    int64_t permitted = counterRead(permit.counter).packets, permitted6 = counterRead(permit6.counter).packets;
    for (const Bytes &f : {eth(kA, kB, 0x0800, frag), eth(kA, kB, 0x86dd, frag6)}) {
        inject(0, f);
        auto sent = takeSent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].port, kCpu);
        EXPECT_EQ(hexOf(sent[0].frame), hexOf(punt(0, f)));
    }
    EXPECT_EQ(counterRead(permit.counter).packets, permitted);
    EXPECT_EQ(counterRead(permit6.counter).packets, permitted6);
}

TEST_F(BridgeStage, SynMssIsClampedOnBridgedPorts) {
    command("tcpmss4in add 0 1400");
    Bytes syn = withTcpChecksum(ipv4("10.1.0.1", "10.1.0.2", 6, 9, tcpSyn(1460)));
    ASSERT_EQ(tcpChecksumOk(syn), 0xffff);
    inject(0, eth(kA, kB, 0x0800, syn));
    Bytes small = withTcpChecksum(ipv4("10.1.0.1", "10.1.0.2", 6, 9, tcpSyn(1300)));
    inject(0, eth(kA, kB, 0x0800, small));
    auto out = sentTo(takeSent(), 1);
    ASSERT_EQ(out.size(), 2u);
    Bytes ip(out[0].begin() + 14, out[0].end());
    EXPECT_EQ(ip[20 + 22] << 8 | ip[20 + 23], 1400);
    EXPECT_EQ(tcpChecksumOk(ip), 0xffff);
    EXPECT_EQ(hexOf(out[1]), hexOf(eth(kA, kB, 0x0800, small)));  // already below the clamp
}

TEST_F(BridgeStage, NeighbourHeads) {
    commands({
        "bridgevpls add 5 00:00:00:00:0c:0c x 4100 16 17",
        "routedmac add 5 00:00:00:00:0d:0d 4100",
        "bridgevxlan4 add 5 00:00:00:00:0e:0e 10.0.0.1 10.0.0.2 4100 1000 3 40 4789 4789",
        "bridgeetherip4 add 5 00:00:00:00:0f:0f 10.0.0.1 10.0.0.2 4100 3 41",
        "bridgevpls add 5 00:00:00:00:09:09 x 4999 16 17",
    });
    Bytes payload = filler(46);
    Bytes toC = eth("00:00:00:00:0c:0c", kB, 0x88b5, payload);
    Bytes toD = eth("00:00:00:00:0d:0d", kB, 0x88b5, payload);
    Bytes toE = eth("00:00:00:00:0e:0e", kB, 0x88b5, payload);
    Bytes toF = eth("00:00:00:00:0f:0f", kB, 0x88b5, payload);
    for (const Bytes &f : {toC, toD, toE, toF}) inject(0, f);
    auto out = sentTo(takeSent(), 2);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(hexOf(out[0]), hexOf(toPeer(0x8847, cat({lse(16, 0, false, 255), lse(17, 0, true, 255), toC}))));
    EXPECT_EQ(hexOf(out[1]), hexOf(toPeer(0x6558, toD)));
    // VXLAN of a 60-byte frame: UDP length 76, IPv4 total length 96
    ASSERT_EQ(toE.size(), 60u);
    Bytes vx = out[2];
    ASSERT_EQ(vx.size(), 14u + 96u);
    EXPECT_EQ(vx[12] << 8 | vx[13], 0x0800);
    EXPECT_EQ(vx[14 + 2] << 8 | vx[14 + 3], 96);
    EXPECT_EQ(vx[14 + 9], 17);
    EXPECT_EQ(vx[14 + 8], 255);
    EXPECT_EQ(vx[34 + 4] << 8 | vx[34 + 5], 76);
    EXPECT_EQ(hexOf(Bytes(vx.begin() + 42, vx.begin() + 50)), hexOf({0x08, 0, 0, 0, 0x00, 0x03, 0xe8, 0x00}));
    EXPECT_EQ(hexOf(Bytes(vx.begin() + 50, vx.end())), hexOf(toE));
    // EtherIP puts 0x30 0x00 directly in front of the destination MAC
    Bytes ei = out[3];
    ASSERT_EQ(ei.size(), 14u + 20u + 2u + 60u);
    EXPECT_EQ(ei[14 + 9], 97);
    EXPECT_EQ(ei[34], 0x30);
    EXPECT_EQ(ei[35], 0x00);
    EXPECT_EQ(hexOf(Bytes(ei.begin() + 36, ei.end())), hexOf(toF));

    // a head whose neighbour does not exist, and a code outside 1..8, drop
    int64_t before = drops();
    inject(0, eth("00:00:00:00:09:09", kB, 0x88b5, payload));
    entry(5, "00:00:00:00:0f:0f")->command = 9;
    inject(0, toF);
    EXPECT_TRUE(takeSent().empty());
    EXPECT_EQ(drops(), before + 2);
}

}  // namespace

namespace {

// A bridged port's inbound list programmed by its lines; its inspected
// flows are not consulted there, the list alone decides.
TEST_F(BridgeStage, BridgedListFromItsLinesWithoutInspection) {
    command("inacl4 add 0 10 permit 17 255 10.1.0.1 255.255.255.255 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0");
    // the UDP segment's ports are the filler's first bytes: 1 and 0x0203
    command("inspect4 add 0 6 10.1.0.1 1 10.1.0.2 515");
    inject(0, eth(kA, kB, 0x0800, ipv4("10.1.0.1", "10.1.0.2", 17, 9, filler(20))));
    EXPECT_EQ(sentTo(takeSent(), 1).size(), 1u);
    inject(0, eth(kA, kB, 0x0800, ipv4("10.1.0.1", "10.1.0.2", 6, 9, filler(20))));
    auto sent = takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].port, kCpu);
    EXPECT_EQ(punts, 9);
    int32_t port = 0, seq = 10;
    auto *prt = table_lookup_t<port2vrf_entry>(&port2vrf_table, &port);
    EXPECT_EQ(counterRead(table_lookup_t<ace4_entry>(&prt->inacl4, &seq)->counter).packets, 1);
    EXPECT_EQ(counterRead(table_at<insp4_entry>(&prt->insp4, 0)->counter + kInspRx).packets, 0);
}

}  // namespace
