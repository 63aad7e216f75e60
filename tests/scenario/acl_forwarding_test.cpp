// Access lists, inspection, QoS meters, flowspec, policy routing, CoPP and
// NAT programmed by their command lines and applied to real frames routed
// from port 0 (host A) to port 1 (host B) and back.
#include <gtest/gtest.h>

#include <string>

#include "support/router.h"

namespace {

using namespace router;
using namespace ipframes;
using testhost::command;

constexpr size_t kEth = 14;

// The 17 tokens of an entry after its sequence, from the non-zero fields.
struct Ace {
    const char *action = "permit";
    int proto = 0, protoMask = 0;
    const char *src = "0.0.0.0", *srcMask = "0.0.0.0", *dst = "0.0.0.0", *dstMask = "0.0.0.0";
    int sport = 0, sportMask = 0, dport = 0, dportMask = 0, tos = 0, tosMask = 0, flow = 0, flowMask = 0;
    int sgt = 0, sgtMask = 0;
    std::string text() const {
        auto n = [](int v) { return " " + std::to_string(v); };
        return std::string(action) + n(proto) + n(protoMask) + " " + src + " " + srcMask + " " + dst + " " + dstMask +
               n(sport) + n(sportMask) + n(dport) + n(dportMask) + n(tos) + n(tosMask) + n(flow) + n(flowMask) +
               n(sgt) + n(sgtMask);
    }
};
Ace any6() {
    Ace a;
    a.src = a.srcMask = a.dst = a.dstMask = "::";
    return a;
}
Ace udpTo(int dport) {
    Ace a;
    a.proto = 17;
    a.protoMask = 255;
    a.dport = dport;
    a.dportMask = 65535;
    return a;
}
Ace udpAny() {
    Ace a = udpTo(0);
    a.dportMask = 0;
    return a;
}
Ace tcpAny() {
    Ace a;
    a.proto = 6;
    a.protoMask = 255;
    return a;
}

std::string line(const std::string &head, int seq, const Ace &a) {
    return head + " " + std::to_string(seq) + " " + a.text();
}

struct Lists : Fixture {
    void SetUp() override {
        Fixture::SetUp();
        // the way back, for frames received on port 1
        testhost::commands({"route4 add 10.1.0.0 16 100 x 1", "route6 add 2001:db8:1:: 48 101 x 1"});
    }
    // A frame from host B received on port 1.
    static std::vector<testhost::Sent> fromB(const Bytes &ip) {
        bool v6 = (ip[0] >> 4) == 6;
        deliver(1, ipframes::eth(kMac1, kHostB, v6 ? 0x86dd : 0x0800, ip));
        return testhost::takeSent();
    }
    static port2vrf_entry *port(int32_t id) { return table_lookup_t<port2vrf_entry>(&port2vrf_table, &id); }
    static CounterPair hits(const table_head &list, int32_t seq) {
        auto *e = table_lookup_t<ace4_entry>(&list, &seq);
        return e == nullptr ? CounterPair{-1, -1} : counterRead(e->counter);
    }
    // Where the single frame of sent went: its port, or -1 when none or
    // several left.
    static int where(const std::vector<testhost::Sent> &sent) { return sent.size() == 1 ? sent[0].port : -1; }
};

V4 from(const char *src, const char *dst) {
    V4 v;
    v.src = src;
    v.dst = dst;
    return v;
}

// One permit entry per case; the first packet matches it and is routed, the
// second does not and, denied by the end of the list, is punted.
TEST_F(Lists, EveryMatchField) {
    struct Case {
        const char *name;
        Ace ace;
        Bytes hit, miss;
    };
    V4 tos = from("10.1.0.2", "10.2.0.2"), tos0 = tos;
    tos.tos = 0xb9;
    V4 id1 = tos0, id2 = tos0;
    id1.id = 0x4321;
    id2.id = 0x4322;
    V4 t;
    t.proto = 6;
    Bytes tcpMiss = ipv4(t, tcp(1, 2, 0x10, {}));
    auto mk = [](auto edit) {
        Ace a;
        edit(a);
        return a;
    };
    std::vector<Case> cases = {
        {"source prefix", mk([](Ace &a) { a.src = "10.1.0.0", a.srcMask = "255.255.0.0"; }),
         udp4(from("10.1.9.9", "10.2.0.2"), 1, 2, {}), udp4(from("10.3.0.2", "10.2.0.2"), 1, 2, {})},
        {"destination host", mk([](Ace &a) { a.dst = "10.2.0.7", a.dstMask = "255.255.255.255"; }),
         udp4(from("10.1.0.2", "10.2.0.7"), 1, 2, {}), udp4(from("10.1.0.2", "10.2.0.6"), 1, 2, {})},
        {"protocol", udpAny(), udp4(V4{}, 1, 2, {}), tcpMiss},
        {"source port", mk([](Ace &a) { a.sport = 1000, a.sportMask = 65535; }), udp4(V4{}, 1000, 2, {}),
         udp4(V4{}, 1001, 2, {})},
        {"destination port range 8080-8095", mk([](Ace &a) { a.dport = 8080, a.dportMask = 65520; }),
         udp4(V4{}, 1, 8095, {}), udp4(V4{}, 1, 8096, {})},
        {"tos without the ECN bits", mk([](Ace &a) { a.tos = 0xb8, a.tosMask = 0xfc; }), udp4(tos, 1, 2, {}),
         udp4(tos0, 1, 2, {})},
        {"identification", mk([](Ace &a) { a.flow = 0x4321, a.flowMask = 0xffff; }), udp4(id1, 1, 2, {}),
         udp4(id2, 1, 2, {})},
        {"everything", Ace{}, udp4(V4{}, 1, 2, {}), {}},
    };
    for (const Case &c : cases) {
        command(line("inacl4 add 0", 10, c.ace));
        setPunts(10);
        EXPECT_EQ(where(send(c.hit)), 1) << c.name;
        EXPECT_EQ(hits(port(0)->inacl4, 10).packets, 1) << c.name;
        EXPECT_EQ(hits(port(0)->inacl4, 10).bytes, int64_t(c.hit.size())) << c.name;
        if (!c.miss.empty()) {
            EXPECT_EQ(where(send(c.miss)), kCpu) << c.name;
            EXPECT_EQ(punts, 9) << c.name;  // within the budget
            EXPECT_EQ(hits(port(0)->inacl4, 10).packets, 1) << c.name;
        }
        command("inacl4 del 0 10");
    }
}

TEST_F(Lists, EveryMatchFieldOfIPv6) {
    V6 base;
    V6 tc = base, fl = base;
    tc.tclass = 0x28;
    fl.flow = 0xabcde;
    struct Case {
        const char *name;
        Ace ace;
        Bytes hit, miss;
    };
    Ace src = any6(), dst = any6(), cls = any6(), flow = any6(), proto = any6(), never = any6();
    src.src = "2001:db8:1::";
    src.srcMask = "ffff:ffff:ffff::";
    dst.dst = "::2";
    dst.dstMask = "::ffff";  // the last word only
    cls.tos = 0x28;
    cls.tosMask = 0xff;
    flow.flow = 0xabcde;
    flow.flowMask = 0xfffff;
    proto.proto = 17;
    proto.protoMask = 255;
    // a value bit outside its mask: never matches, not even the address given
    never.src = "2001:db8:1::2";
    never.srcMask = "ffff::";
    V6 icmp = base;
    icmp.next = 58;
    V6 other = base;
    other.src = "2001:db8:3::2";
    V6 dst3 = base;
    dst3.dst = "2001:db8:2::3";
    Case cases[] = {
        {"source prefix", src, udp6(base, 1, 2, {}), udp6(other, 1, 2, {})},
        {"destination last word", dst, udp6(base, 1, 2, {}), udp6(dst3, 1, 2, {})},
        {"traffic class", cls, udp6(tc, 1, 2, {}), udp6(base, 1, 2, {})},
        {"flow label", flow, udp6(fl, 1, 2, {}), udp6(base, 1, 2, {})},
        {"protocol", proto, udp6(base, 1, 2, {}), ipv6(icmp, icmpEcho(128, 1, {}))},
        {"mask that never matches", never, {}, udp6(base, 1, 2, {})},
    };
    for (const Case &c : cases) {
        command(line("inacl6 add 0", 10, c.ace));
        setPunts(10);
        if (!c.hit.empty()) {
            EXPECT_EQ(where(send(c.hit)), 1) << c.name;
            EXPECT_EQ(hits(port(0)->inacl6, 10).packets, 1) << c.name;
        }
        EXPECT_EQ(where(send(c.miss)), kCpu) << c.name;
        EXPECT_EQ(punts, 9) << c.name;
        command("inacl6 del 0 10");
    }
}

TEST_F(Lists, SecurityGroupTag) {
    Ace a;
    a.sgt = 55;
    a.sgtMask = 0xffff;
    command(line("inacl4 add 0", 10, a));
    command("sgtset add 0 55");
    EXPECT_EQ(where(send(udp4(V4{}, 1, 2, {}))), 1);
    command("sgtset add 0 56");
    EXPECT_EQ(where(send(udp4(V4{}, 1, 2, {}))), kCpu);
    EXPECT_EQ(hits(port(0)->inacl4, 10).packets, 1);
}

// The lowest sequence decides whatever the order of the adds; deny and no
// match punt within the budget, punt goes without it.
TEST_F(Lists, FirstMatchBySequenceAndTheThreeActions) {
    Ace permitUdp = udpAny();
    Ace deny53 = udpTo(53), punt99 = udpTo(99);
    deny53.action = "deny";
    punt99.action = "punt";
    command(line("inacl4 add 0", 20, permitUdp));
    command(line("inacl4 add 0", 10, deny53));
    command(line("inacl4 add 0", 5, punt99));
    setPunts(1);
    EXPECT_EQ(where(send(udp4(V4{}, 1, 54, {}))), 1);
    EXPECT_EQ(where(send(udp4(V4{}, 1, 99, {}))), kCpu);
    EXPECT_EQ(punts, 1);  // punt: no budget
    EXPECT_EQ(where(send(udp4(V4{}, 1, 53, {}))), kCpu);
    EXPECT_EQ(punts, 0);
    EXPECT_EQ(where(send(udp4(V4{}, 1, 53, {}))), kCpu);
    EXPECT_EQ(punts, -1);
    int64_t before = drops();
    EXPECT_TRUE(send(udp4(V4{}, 1, 53, {})).empty());  // beyond the budget: dropped
    EXPECT_EQ(drops(), before + 1);
    V4 t;
    t.proto = 6;
    EXPECT_TRUE(send(ipv4(t, tcp(1, 2, 0x10, {}))).empty());  // no match
    EXPECT_EQ(hits(port(0)->inacl4, 20).packets, 1);
    EXPECT_EQ(hits(port(0)->inacl4, 10).packets, 3);
    EXPECT_EQ(hits(port(0)->inacl4, 5).packets, 1);
    // a fragment carries no reliable ports: punted within the budget even
    // though entry 20 would permit it
    setPunts(5);
    V4 frag;
    frag.frag = 0x2000;
    EXPECT_EQ(where(send(udp4(frag, 1, 54, {}))), kCpu);
    EXPECT_EQ(punts, 4);
    EXPECT_EQ(hits(port(0)->inacl4, 20).packets, 1);
}

// Port 1 filters what it receives and what it sends.
TEST_F(Lists, InboundAndOutboundListOnOnePort) {
    Ace deny9 = udpTo(9);
    deny9.action = "deny";
    command(line("inacl4 add 1", 10, udpTo(7)));
    command(line("outacl4 add 1", 10, deny9));
    command(line("outacl4 add 1", 20, Ace{}));
    setPunts(10);
    EXPECT_EQ(where(send(udp4(V4{}, 1, 8, {}))), 1);
    EXPECT_EQ(where(send(udp4(V4{}, 1, 9, {}))), kCpu);
    EXPECT_EQ(where(send(udp4(V4{}, 1, 7, {}))), 1);  // port 1's inbound list does not apply
    V4 back = from("10.2.0.2", "10.1.0.2");
    EXPECT_EQ(where(fromB(udp4(back, 1, 7, {}))), 0);
    EXPECT_EQ(where(fromB(udp4(back, 1, 8, {}))), kCpu);
    EXPECT_EQ(hits(port(1)->inacl4, 10).packets, 1);
    EXPECT_EQ(hits(port(1)->outacl4, 10).packets, 1);
    EXPECT_EQ(hits(port(1)->outacl4, 20).packets, 2);
    EXPECT_EQ(port(0)->inacl4.records, nullptr);  // no list on port 0: untouched
}

// Port 1 faces the outside: its inbound list refuses everything, so a reply
// gets in only once its conversation is in port 1's inspection table; the
// same entry, reversed, lets the inside's packets out past the outbound list.
TEST_F(Lists, InspectionPassesAConversationBothWays) {
    Ace deny;
    deny.action = "deny";
    command(line("inacl4 add 1", 10, deny));
    command(line("outacl4 add 1", 10, deny));
    V4 out = from("10.1.0.2", "10.2.0.2"), in = from("10.2.0.2", "10.1.0.2");
    out.proto = in.proto = 6;
    Bytes request = ipv4(out, tcp(40000, 80, 0x02, {})), reply = ipv4(in, tcp(80, 40000, 0x12, {}));
    fixL4(request);
    fixL4(reply);
    // before the conversation exists the reply is refused, like the request
    // (with the punt budget spent, refused means dropped)
    setPunts(-1);
    EXPECT_TRUE(fromB(reply).empty());
    EXPECT_TRUE(send(request).empty());
    // the flow in the orientation of frames received on port 1
    command("inspect4 add 1 6 10.2.0.2 80 10.1.0.2 40000");
    EXPECT_EQ(where(fromB(reply)), 0);
    EXPECT_EQ(where(send(request)), 1);
    EXPECT_EQ(where(send(request)), 1);
    // another conversation is still refused
    Bytes other = ipv4(in, tcp(81, 40000, 0x12, {}));
    EXPECT_TRUE(fromB(other).empty());
    auto *flow = table_at<insp4_entry>(&port(1)->insp4, 0);
    CounterPair rx = counterRead(flow->counter + kInspRx), tx = counterRead(flow->counter + kInspTx);
    // flows count whole frames (the MAC header included)
    size_t replyFrame = kEth + reply.size(), requestFrame = kEth + request.size();
    EXPECT_EQ(rx.packets, 1);
    EXPECT_EQ(rx.bytes, int64_t(replyFrame));
    EXPECT_EQ(tx.packets, 2);
    EXPECT_EQ(tx.bytes, 2 * int64_t(requestFrame));
    // entries were never consulted for the inspected packets
    EXPECT_EQ(hits(port(1)->inacl4, 10).packets, 2);
    EXPECT_EQ(hits(port(1)->outacl4, 10).packets, 1);
    // the export line carries the same counts
    testhost::tick(150);
    std::string want = "inspect4_cnt 1 6 10.2.0.2 10.1.0.2 80 40000 1 " + std::to_string(replyFrame) + " 2 " +
                       std::to_string(2 * requestFrame);
    EXPECT_EQ(testhost::waitControl("inspect4_cnt", 1000), want);
    // the conversation ends: the reply is refused again
    command("inspect4 del 1 6 10.2.0.2 80 10.1.0.2 40000");
    setPunts(-1);  // the export round refilled the budget
    EXPECT_TRUE(fromB(reply).empty());
}

TEST_F(Lists, InspectionOfIPv6) {
    Ace deny = any6();
    deny.action = "deny";
    command(line("inacl6 add 1", 10, deny));
    V6 in;
    in.src = "2001:db8:2::2";
    in.dst = "2001:db8:1::2";
    Bytes reply = udp6(in, 53, 5353, filler(10));
    setPunts(-1);
    EXPECT_TRUE(fromB(reply).empty());
    command("inspect6 add 1 17 2001:db8:2::2 53 2001:db8:1::2 5353");
    EXPECT_EQ(where(fromB(reply)), 0);
    EXPECT_EQ(counterRead(table_at<insp6_entry>(&port(1)->insp6, 0)->counter + kInspRx).packets, 1);
}

// Meter 5 polices UDP received on port 0 by bytes per 100 ms; DNS is
// exempted by a deny entry in front.
TEST_F(Lists, QosMeterBudgetPerTick) {
    Ace dns = udpTo(53), udp = udpAny();
    dns.action = "deny";
    command(line("inqos4 add 0 5", 10, dns));
    command(line("inqos4 add 0 5", 20, udp));
    Bytes pkt = udp4(V4{}, 1, 2, filler(72));  // 100 bytes
    ASSERT_EQ(pkt.size(), 100u);
    // the meter does not exist yet: the matching permit entry drops
    int64_t before = drops();
    EXPECT_TRUE(send(pkt).empty());
    EXPECT_EQ(drops(), before + 1);
    command("inqos add 5 250 100");  // 250 bytes per 100 ms
    EXPECT_TRUE(send(pkt).empty());  // a new meter passes nothing until the refill
    testhost::tick();
    int passed = 0;
    for (int i = 0; i < 5; i++) passed += where(send(pkt)) == 1;
    EXPECT_EQ(passed, 3);  // 250, 150, 50 left before each: the third ends below zero
    int32_t key[3] = {0, kPolicerQosIn, 5};
    EXPECT_EQ(table_lookup_t<policer_entry>(&policer_table, key)->available, -50);
    // the exempted traffic passes whatever the budget
    EXPECT_EQ(where(send(udp4(V4{}, 1, 53, {}))), 1);
    testhost::tick();
    passed = 0;
    for (int i = 0; i < 5; i++) passed += where(send(pkt)) == 1;
    EXPECT_EQ(passed, 3);  // the excess was not carried over
    EXPECT_EQ(hits(port(0)->inqos4, 20).packets, 12);
    EXPECT_EQ(hits(port(0)->inqos4, 10).packets, 1);
    // a QoS list punts fragments
    setPunts(3);
    V4 frag;
    frag.frag = 0x2000;
    EXPECT_EQ(where(send(udp4(frag, 1, 2, {}))), kCpu);
    EXPECT_EQ(punts, 2);
}

// The output meter charges T + 2 bytes on the way out of port 1.
TEST_F(Lists, OutputQosMeter) {
    command(line("outqos4 add 1 9", 10, Ace{}));
    command("outqos add 9 1000 100");
    testhost::tick();
    Bytes pkt = udp4(V4{}, 1, 2, filler(72));
    EXPECT_EQ(where(send(pkt)), 1);
    int32_t key[3] = {0, kPolicerQosOut, 9};
    EXPECT_EQ(table_lookup_t<policer_entry>(&policer_table, key)->available, 1000 - 102);
    command("outqos del 9 0 0");
    EXPECT_TRUE(send(pkt).empty());
}

// Flowspec polices per VRF entry; a port with flowdis4 set skips it and
// fragments are policed like the rest.
TEST_F(Lists, FlowspecPolicesTheVrf) {
    command(line("flowspec4 add 1 x 150 100", 10, udpAny()));
    command(line("flowspec6 add 1 x 0 100", 10, any6()));
    Bytes pkt = udp4(V4{}, 1, 2, filler(72));
    EXPECT_TRUE(send(pkt).empty());  // nothing available before the refill
    testhost::tick();
    EXPECT_EQ(where(send(pkt)), 1);
    EXPECT_EQ(where(send(pkt)), 1);
    EXPECT_TRUE(send(pkt).empty());
    V4 frag;
    frag.frag = 0x2000;
    testhost::tick();
    EXPECT_EQ(where(send(udp4(frag, 1, 2, filler(72)))), 1);
    command("flowdis4 add 0 1");
    for (int i = 0; i < 4; i++) EXPECT_EQ(where(send(pkt)), 1);
    // TCP does not match the UDP entry: not policed
    command("flowdis4 add 0 0");
    V4 t;
    t.proto = 6;
    for (int i = 0; i < 4; i++) EXPECT_EQ(where(send(ipv4(t, tcp(1, 2, 0x10, {})))), 1);
    // an allowance of 0 passes nothing, refill or not
    testhost::tick();
    EXPECT_TRUE(send(udp6(V6{}, 1, 2, {})).empty());
    EXPECT_EQ(hits(vrf2rib4_find(1)->flowspec, 10).packets, 5);
}

TEST_F(Lists, PolicyRoutingActions) {
    testhost::command("route4 add 10.2.0.0 16 100 x 2");  // VRF 2 sends 10.2/16 to host A
    command(line("pbr4norm add 1 x x", 10, udpTo(10)));
    command(line("pbr4vrf add 1 2 x", 20, udpTo(20)));
    command(line("pbr4hop add 1 2 100", 30, udpTo(30)));
    command(line("pbr4lab add 1 2 200 16", 40, udpTo(40)));
    Ace deny50 = udpTo(50);
    deny50.action = "deny";
    command(line("pbr4hop add 1 2 100", 50, deny50));
    command(line("pbr4vrf add 1 3 x", 60, udpTo(60)));  // VRF 3 does not exist
    struct Case {
        int dport;
        int port;  // -1: dropped
        uint16_t ethertype;
    } cases[] = {
        {10, 1, 0x0800},  // normal routing
        {20, 0, 0x0800},  // VRF 2's route
        {30, 0, 0x0800},  // neighbour 100
        {40, 1, 0x8847},  // label 16 to neighbour 200
        {50, 1, 0x0800},  // a matching deny entry routes normally
        {99, 1, 0x0800},  // no match
        {60, -1, 0},
    };
    for (const Case &c : cases) {
        Bytes ip = udp4(V4{}, 1, c.dport, filler(8));
        auto sent = send(ip);
        if (c.port < 0) {
            EXPECT_TRUE(sent.empty()) << c.dport;
            continue;
        }
        ASSERT_EQ(sent.size(), 1u) << c.dport;
        EXPECT_EQ(sent[0].port, c.port) << c.dport;
        EXPECT_EQ(get16(sent[0].frame, 12), c.ethertype) << c.dport;
        EXPECT_EQ(Bytes(sent[0].frame.begin(), sent[0].frame.begin() + 6), mac(c.port == 0 ? kHostA : kHostB))
            << c.dport;
        size_t ipAt = kEth;
        if (c.ethertype == 0x8847) {
            EXPECT_EQ(get32(sent[0].frame, kEth) >> 12, 16u);
            EXPECT_EQ(get32(sent[0].frame, kEth) & 0x100, 0x100u);
            EXPECT_EQ(get32(sent[0].frame, kEth) & 0xff, 63u);  // the decremented TTL
            ipAt += 4;
        }
        EXPECT_EQ(sent[0].frame[ipAt + 8], 63) << c.dport;
        EXPECT_TRUE(ipv4SumOk(sent[0].frame, ipAt)) << c.dport;
    }
    for (int seq : {10, 20, 30, 40, 50, 60}) EXPECT_EQ(hits(vrf2rib4_find(1)->pbr, seq).packets, 1) << seq;
    // a fragment is punted within the budget before the list is walked
    setPunts(4);
    V4 frag;
    frag.frag = 0x2000;
    EXPECT_EQ(where(send(udp4(frag, 1, 30, filler(8)))), kCpu);
    EXPECT_EQ(punts, 3);
    EXPECT_EQ(hits(vrf2rib4_find(1)->pbr, 30).packets, 1);
}

TEST_F(Lists, PolicyRoutingOfIPv6) {
    Ace udp = any6();
    udp.proto = 17;
    udp.protoMask = 255;
    command(line("pbr6hop add 1 1 101", 10, udp));
    auto sent = send(udp6(V6{}, 1, 2, {}));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].port, 0);
    EXPECT_EQ(sent[0].frame[kEth + 7], 63);
}

// Port rates from their lines: port 1 receives at most 200 bytes of IP per
// 100 ms and sends at most 150 bytes (counted from the ethertype on).
TEST_F(Lists, PortRatesFromTheirLines) {
    command("ratein add 1 200 100");
    command("rateout add 1 150 100");
    Bytes back = udp4(from("10.2.0.2", "10.1.0.2"), 1, 2, filler(72));  // 100 bytes
    Bytes there = udp4(V4{}, 1, 2, filler(72));
    int64_t before = drops(1);
    EXPECT_TRUE(fromB(back).empty());  // nothing before the first refill
    EXPECT_EQ(drops(1), before + 1);
    testhost::tick();
    EXPECT_EQ(where(fromB(back)), 0);
    EXPECT_EQ(where(fromB(back)), 0);
    EXPECT_TRUE(fromB(back).empty());
    EXPECT_EQ(where(send(there)), 1);
    EXPECT_EQ(where(send(there)), 1);
    EXPECT_TRUE(send(there).empty());  // the egress drops without counting
    int32_t in[3] = {0, kPolicerPortIn, 1}, out[3] = {0, kPolicerPortOut, 1};
    EXPECT_EQ(table_lookup_t<policer_entry>(&policer_table, in)->available, 0);
    EXPECT_EQ(table_lookup_t<policer_entry>(&policer_table, out)->available, 150 - 2 * 102);
    command("ratein del 1 0 0");
    for (int i = 0; i < 3; i++) EXPECT_EQ(where(fromB(back)), 0);
}

// Local delivery under a CoPP list: permit punts without budget, deny and
// no match drop, fragments punt within the budget.
TEST_F(Lists, ControlPlanePolicing) {
    testhost::command("myaddr4 add 10.1.0.1 32 x 1");
    V4 me = from("10.1.0.2", "10.1.0.1");
    setPunts(0);
    EXPECT_EQ(where(send(udp4(me, 1, 2, {}))), kCpu);  // no list: delivered
    Ace icmp, bgp;
    icmp.proto = 1;
    icmp.protoMask = 255;
    bgp = tcpAny();
    bgp.dport = 179;
    bgp.dportMask = 65535;
    bgp.action = "deny";
    command(line("copp4 add 1", 10, icmp));
    command(line("copp4 add 1", 20, bgp));
    V4 ping = me;
    ping.proto = 1;
    Bytes echo = ipv4(ping, icmpEcho(8, 1, {}));
    fixL4(echo);
    EXPECT_EQ(where(send(echo)), kCpu);
    EXPECT_EQ(punts, 0);
    V4 t = me;
    t.proto = 6;
    int64_t before = drops();
    EXPECT_TRUE(send(ipv4(t, tcp(1, 179, 0x02, {}))).empty());
    EXPECT_TRUE(send(udp4(me, 1, 2, {})).empty());
    EXPECT_EQ(drops(), before + 2);
    setPunts(2);
    V4 frag = ping;
    frag.frag = 0x2000;
    EXPECT_EQ(where(send(ipv4(frag, icmpEcho(8, 1, {})))), kCpu);
    EXPECT_EQ(punts, 1);
    EXPECT_EQ(hits(vrf2rib4_find(1)->copp, 10).packets, 1);
    EXPECT_EQ(hits(vrf2rib4_find(1)->copp, 20).packets, 1);
    // forwarded traffic is not policed by CoPP
    EXPECT_EQ(where(send(udp4(V4{}, 1, 2, {}))), 1);
}

// Counter lines of the lists after real frames: every list of a port and a
// VRF, in the export order, with the bytes each list counts.
TEST_F(Lists, TableCounterLinesFromFrames) {
    command(line("inacl4 add 0", 10, Ace{}));
    command(line("inacl6 add 0", 10, any6()));
    command(line("outacl4 add 1", 7, Ace{}));
    command(line("inqos4 add 0 3", 10, udpTo(53)));  // never matches below
    command(line("outqos4 add 1 4", 20, Ace{}));
    command("outqos add 4 100000 100");
    command(line("pbr4norm add 1 x x", 30, Ace{}));
    command(line("flowspec4 add 1 x 100000 100", 40, Ace{}));
    command(line("natcfg4 add 1", 50, tcpAny()));
    testhost::tick();
    Bytes a = udp4(V4{}, 1, 2, filler(10)), b = udp4(V4{}, 1, 2, filler(30));
    Bytes c = udp6(V6{}, 1, 2, filler(6));
    EXPECT_EQ(where(send(a)), 1);
    EXPECT_EQ(where(send(b)), 1);
    EXPECT_EQ(where(send(c)), 1);
    testhost::tick(149);
    std::string sa = std::to_string(a.size() + b.size());
    std::string q = std::to_string(a.size() + b.size() + 4);  // T + 2 each
    std::vector<std::string> want = {
        "pbracl4_cnt 1 30 2 " + sa,   "flowspec4_cnt 1 40 2 " + sa,        "inacl4_cnt 0 10 2 " + sa,
        "inacl6_cnt 0 10 1 " + std::to_string(c.size()), "inqos4_cnt 0 10 0 0", "outacl4_cnt 1 7 2 " + sa,
        "outqos4_cnt 1 20 2 " + q,    "natacl4_cnt 1 50 0 0",
    };
    ASSERT_FALSE(testhost::waitControl("outqos4_cnt", 2000).empty());
    std::vector<std::string> lines = testhost::controlLines();
    for (const std::string &w : want) {
        bool found = false;
        for (const std::string &l : lines) found = found || l == w;
        EXPECT_TRUE(found) << w;
    }
}

// Frames whose IP header claims more than they carry are dropped and counted
// before any list counts them; so is a translated segment too short for the
// fields NAT rewrites.
TEST_F(Lists, TruncatedFramesAreDroppedAndCounted) {
    command(line("inacl4 add 0", 10, Ace{}));
    command(line("natcfg4 add 1", 10, Ace{}));
    command("nattrns4 add 1 6 10.1.0.2 0 10.2.0.2 0 10.9.0.1 0 10.2.0.2 0");
    Bytes ip = udp4(V4{}, 1, 2, filler(40));
    Bytes cut(ip.begin(), ip.begin() + 30);  // the header says 68 bytes
    int64_t before = drops();
    deliver(0, ipframes::eth(kMac0, kHostA, 0x0800, cut));
    EXPECT_TRUE(testhost::takeSent().empty());
    EXPECT_EQ(drops(), before + 1);
    EXPECT_EQ(hits(port(0)->inacl4, 10).packets, 0);
    // TCP whose segment holds 10 bytes: the ports read 0 (the translation's
    // key) but the checksum to adjust is not there
    V4 t;
    t.proto = 6;
    Bytes shortTcp = ipv4(t, filler(10));
    shortTcp[20] = shortTcp[21] = shortTcp[22] = shortTcp[23] = 0;
    EXPECT_TRUE(send(shortTcp).empty());
    EXPECT_EQ(drops(), before + 2);
    EXPECT_EQ(counterRead(table_at<nat4_entry>(&vrf2rib4_find(1)->nat, 0)->counter).packets, 0);
}

}  // namespace
