// PolKA source routing: route ids are computed here by GF(2) arithmetic (the
// Chinese remainder over the nodes' polynomials), never by the library's
// tables, and must pick the expected output at every node.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "runtime/portstate.h"
#include "support/capture.h"
#include "support/gf2.h"
#include "support/srcroute.h"
#include "telemetry/tablestats.h"

namespace {

using namespace srcroute;
using gf2::Poly;
using ipframes::V4;
using testhost::command;
using testhost::commands;
using testhost::inject;
using testhost::takeSent;

// The nodes' polynomials with their x^16 term; pairwise coprime.
const Poly kA = 0x1002D, kB = 0x1100B, kC = 0x18BB7;

// A random polynomial of degree below bits.
Poly randomPoly(std::mt19937_64 &rng, int bits) {
    Poly p = (Poly(rng()) << 64) | rng();
    return bits >= 128 ? p : p & ((Poly(1) << bits) - 1);
}

// A route id with the given remainder modulo m, filling all 128 bits.
Poly withRemainder(std::mt19937_64 &rng, Poly r, Poly m) { return r ^ gf2::mul(randomPoly(rng, 112), m); }

std::string polyText(Poly p) { return std::to_string(unsigned(p & 0xFFFF)); }

struct Polka : Fixture {
    std::mt19937_64 rng{20261224};
    void SetUp() override {
        Fixture::SetUp();
        ASSERT_EQ(gf2::gcd(kA, kB), Poly(1));
        ASSERT_EQ(gf2::gcd(kA, kC), Poly(1));
        ASSERT_EQ(gf2::gcd(kB, kC), Poly(1));
        // node A is port 0 (VRF 1), B port 1 (VRF 2), C port 2 (VRF 3); at
        // every node index i leads to neighbour i, so a wrong remainder
        // shows as a wrong neighbour
        commands({"polkapoly add 0 " + polyText(kA), "polkapoly add 1 " + polyText(kB),
                  "polkapoly add 2 " + polyText(kC)});
        for (int vrf = 1; vrf <= 3; vrf++)
            for (int i = 1; i < 16; i++)
                command("polkaidx add " + std::to_string(i) + " " + std::to_string(vrf) + " " + std::to_string(neigh(i)));
    }
    static Bytes ip4(int ttl) {
        V4 v;
        v.src = "10.1.0.2";
        v.dst = "10.50.0.9";
        v.ttl = ttl;
        return ipframes::udp4(v, 1000, 2000, ipframes::filler(20));
    }
    // The one frame sent, which must leave port kOut.
    static Bytes one() {
        auto sent = takeSent();
        EXPECT_EQ(sent.size(), 1u);
        if (sent.size() != 1) return {};
        EXPECT_EQ(sent[0].port, kOut);
        return sent[0].frame;
    }
};

TEST_F(Polka, RouteIdFromTheHeadEndThroughThreeNodes) {
    // outputs 5 at A, 11 at B, and C is the last node (remainder 0)
    Poly id = gf2::crt({5, 11, 0}, {kA, kB, kC});
    ASSERT_EQ(gf2::mod(id, kA), Poly(5));
    ASSERT_EQ(gf2::mod(id, kC), Poly(0));
    Bytes rid = gf2::bytes(id);
    commands({"polroute4 add 10.50.0.0 16 " + std::to_string(neigh(15)) + " x 4 " + gf2::hex(id),
              "route4 add 10.50.0.0 16 " + std::to_string(neigh(14)) + " x 3"});
    inject(3, received(0x0800, ip4(64)));
    Bytes head = one();
    EXPECT_EQ(head, toNeigh(15, 0x8842, cat({polka(0, 63, 0x0800, rid), ip4(63)})));
    // each node decrements the PolKA TTL and leaves the rest alone
    inject(0, head);
    Bytes atA = one();
    EXPECT_EQ(atA, toNeigh(5, 0x8842, cat({polka(0, 62, 0x0800, rid), ip4(63)})));
    inject(1, atA);
    Bytes atB = one();
    EXPECT_EQ(atB, toNeigh(11, 0x8842, cat({polka(0, 61, 0x0800, rid), ip4(63)})));
    // at C the packet is local: IPv4 routed in C's VRF
    inject(2, atB);
    EXPECT_EQ(one(), toNeigh(14, 0x0800, ip4(62)));
    for (int p = 0; p < 3; p++) EXPECT_EQ(drops(p), 0);
    EXPECT_EQ(testhost::portStat(0)->polkaPackets, 1);
}

TEST_F(Polka, RandomRouteIdsSelectTheirIndexAtEveryNode) {
    const Poly polys[3] = {kA, kB, kC};
    for (int round = 0; round < 50; round++) {
        int node = round % 3;
        int out = 1 + int(rng() % 15);
        Poly id = withRemainder(rng, Poly(out), polys[node]);
        inject(node, received(0x8842, cat({polka(0, 9, 0x0800, gf2::bytes(id)), ip4(30)})));
        EXPECT_EQ(one(), toNeigh(out, 0x8842, cat({polka(0, 8, 0x0800, gf2::bytes(id)), ip4(30)}))) << round;
    }
}

TEST_F(Polka, TtlLimitIsTwo) {
    Poly id = withRemainder(rng, 3, kA);
    for (int ttl : {0, 1, 2}) {
        Bytes in = received(0x8842, cat({polka(0, ttl, 0x0800, gf2::bytes(id)), ip4(30)}));
        inject(0, in);
        auto sent = takeSent();
        ASSERT_EQ(sent.size(), 1u) << ttl;
        if (ttl < 2) {
            EXPECT_EQ(sent[0].port, kCpu) << ttl;
            EXPECT_EQ(testhost::Bytes(sent[0].frame), cat({be32(0), in})) << ttl;
        } else {
            EXPECT_EQ(testhost::Bytes(sent[0].frame),
                      toNeigh(3, 0x8842, cat({polka(0, 1, 0x0800, gf2::bytes(id)), ip4(30)})));
        }
    }
}

TEST_F(Polka, WhatCannotBeForwardedIsDropped) {
    Poly id = withRemainder(rng, 3, kA);
    Bytes good = cat({polka(0, 9, 0x0800, gf2::bytes(id)), ip4(30)});
    command("polkaidx del 3 1 0");
    struct Case {
        const char *what;
        int port;
        Bytes frame;
    };
    const Case cases[] = {
        {"index absent", 0, received(0x8842, good)},
        {"no polynomial on the port", 3, received(0x8842, good)},
        {"multipath without its polynomial", 0, received(0x8842, cat({polka(1, 9, 0x0800, gf2::bytes(id)), ip4(30)}))},
    };
    for (const Case &c : cases) {
        int64_t before = drops(c.port);
        inject(c.port, c.frame);
        EXPECT_TRUE(takeSent().empty()) << c.what;
        EXPECT_EQ(drops(c.port), before + 1) << c.what;
    }
    // a header cut anywhere inside its 20 bytes
    testhost::guardFrameEnd(true);
    for (size_t cut = 0; cut < 20; cut++) {
        int64_t before = drops();
        inject(0, received(0x8842, Bytes(good.begin(), good.begin() + long(cut))));
        EXPECT_TRUE(takeSent().empty()) << cut;
        EXPECT_EQ(drops(), before + 1) << cut;
    }
    testhost::guardFrameEnd(false);
    EXPECT_EQ(testhost::portStat(0)->polkaPackets, 22);
}

TEST_F(Polka, LocalDeliveryDispatchesTheNextProtocol) {
    command("route4 add 10.50.0.0 16 " + std::to_string(neigh(7)) + " x 1");
    Poly id = gf2::mul(randomPoly(rng, 112), kA);  // a multiple: remainder 0
    inject(0, received(0x8842, cat({polka(0, 9, 0x0800, gf2::bytes(id)), ip4(30)})));
    EXPECT_EQ(one(), toNeigh(7, 0x0800, ip4(29)));
    // an ARP payload is punted from the same interface
    Bytes arp = ipframes::filler(28);
    inject(0, received(0x8842, cat({polka(0, 9, 0x0806, gf2::bytes(id)), arp})));
    auto sent = takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].port, kCpu);
    EXPECT_EQ(testhost::Bytes(sent[0].frame), cat({be32(0), ipframes::mac(kRxMac), ipframes::mac(kSender), be16(0x0806), arp}));
}

struct Multipath : Polka {
    void SetUp() override {
        Polka::SetUp();
        // the multipath outputs of node A, in IPv6 VRF 1: positions 0..3
        commands({"mpolkapoly add 0 " + polyText(kA), "mpolkaidx add 10 1 " + std::to_string(neigh(1)),
                  "mpolkaidx add 20 1 " + std::to_string(neigh(2)), "mpolkaidx add 30 1 " + std::to_string(neigh(3)),
                  "mpolkaidx add 40 1 " + std::to_string(neigh(4)),
                  "route4 add 10.50.0.0 16 " + std::to_string(neigh(9)) + " x 1"});
    }
    Bytes frame(Poly bits, int ttl) {
        id = withRemainder(rng, bits, kA);
        return received(0x8842, cat({polka(1, ttl, 0x0800, gf2::bytes(id)), ip4(30)}));
    }
    Bytes copyTo(int i, int ttl) const {
        return toNeigh(i, 0x8842, cat({polka(1, ttl, 0x0800, gf2::bytes(id)), ip4(30)}));
    }
    Poly id = 0;
};

TEST_F(Multipath, ThreeOutputsSet) {
    inject(0, frame(0b1110, 9));
    auto sent = takeSent();
    ASSERT_EQ(sent.size(), 3u);
    for (int i = 0; i < 3; i++) EXPECT_EQ(testhost::Bytes(sent[size_t(i)].frame), copyTo(i + 1, 8)) << i;
    // bit 0 adds the local delivery after the copies
    inject(0, frame(0b11011, 9));
    sent = takeSent();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(testhost::Bytes(sent[0].frame), copyTo(1, 8));
    EXPECT_EQ(testhost::Bytes(sent[1].frame), copyTo(3, 8));
    EXPECT_EQ(testhost::Bytes(sent[2].frame), copyTo(4, 8));
    EXPECT_EQ(testhost::Bytes(sent[3].frame), toNeigh(9, 0x0800, ip4(29)));
    // bit 0 alone: only local
    inject(0, frame(0b1, 9));
    sent = takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(testhost::Bytes(sent[0].frame), toNeigh(9, 0x0800, ip4(29)));
    EXPECT_EQ(drops(), 0);
    // the unicast tables are not used by multipath, nor the other way round
    CounterPair c = counterRead(table_at<polkaIdx_entry>(&vrf2rib6_find(1)->polkaIdx, 0)->counter);
    EXPECT_EQ(c.packets, 2);
}

TEST_F(Multipath, CopiesWithoutSpareBuffersAreLeftOutAndCounted) {
    testhost::keepSentBuffers(true);
    testhost::failAllocAfter(1);
    inject(0, frame(0b1111, 9));
    auto sent = takeSent();
    // the spare in place and one new buffer carry two copies; the third is
    // left out; the packet itself is still delivered locally
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(testhost::Bytes(sent[0].frame), copyTo(1, 8));
    EXPECT_EQ(testhost::Bytes(sent[1].frame), copyTo(2, 8));
    EXPECT_EQ(testhost::Bytes(sent[2].frame), toNeigh(9, 0x0800, ip4(29)));
    EXPECT_EQ(copiesSkipped(0).packets, 1);
    EXPECT_EQ(drops(), 0);
}

TEST_F(Polka, CommandsAndCounterLines) {
    // polkaidx goes to the IPv4 VRF, mpolkaidx to the IPv6 VRF of the number
    commands({"polkaidx add 3 7 9", "mpolkaidx add 4 7 10"});
    vrf2rib_entry *v4 = vrf2rib4_find(7), *v6 = vrf2rib6_find(7);
    ASSERT_NE(v4, nullptr);
    ASSERT_NE(v6, nullptr);
    ASSERT_EQ(table_count(&v4->polkaIdx), 1);
    ASSERT_EQ(table_count(&v6->polkaIdx), 1);
    EXPECT_EQ(table_at<polkaIdx_entry>(&v4->polkaIdx, 0)->nexthop, 9);
    EXPECT_EQ(table_at<polkaIdx_entry>(&v6->polkaIdx, 0)->index, 4);
    // a polynomial's bits above 16 do not change its table
    command("polkapoly add 9 " + std::to_string(0x71021));
    int32_t nine = 9, zero = 0;
    auto *high = table_lookup_t<polkaPoly_entry>(&polkaPoly_table, &nine);
    auto *low = table_lookup_t<polkaPoly_entry>(&polkaPoly_table, &zero);
    ASSERT_NE(high, nullptr);
    uint32_t ccitt[256];
    crc16mktab(ccitt, 0x1021);
    EXPECT_EQ(memcmp(high->crcTable, ccitt, sizeof(ccitt)), 0);
    // traffic counts on the index entry; a replaced entry restarts at 0
    Poly id = withRemainder(rng, 3, kA);
    Bytes in = received(0x8842, cat({polka(0, 9, 0x0800, gf2::bytes(id)), ip4(30)}));
    inject(0, in);
    inject(0, in);
    takeSent();
    auto line = [](vrf2rib_entry *v, int vrf, bool multipath) {
        return captureLines([&](FILE *f) {
            table_each<polkaIdx_entry>(&v->polkaIdx, [&](const polkaIdx_entry &e) {
                if (e.index == 3 || multipath) (multipath ? doStatRound_polka6 : doStatRound_polka4)(f, &e, vrf);
            });
        });
    };
    EXPECT_EQ(line(vrf2rib4_find(1), 1, false), "polka_cnt 1 3 2 " + std::to_string(2 * in.size()) + "\r\n");
    EXPECT_EQ(line(v6, 7, true), "mpolka_cnt 7 4 0 0\r\n");
    EXPECT_EQ(counterRead(low->counter).packets, 2);
    command("polkaidx add 3 1 " + std::to_string(neigh(3)));
    EXPECT_EQ(line(vrf2rib4_find(1), 1, false), "polka_cnt 1 3 0 0\r\n");
    command("polkaidx del 3 1 0");
    EXPECT_EQ(line(vrf2rib4_find(1), 1, false), "");
}

}  // namespace
