// NSH service chains: forward by (path, index) to a neighbour or out of a
// port with the header rewritten, end the chain into routing, MPLS or a new
// pass of the Ethernet frame, and the TTL, index and bound rules.
#include <gtest/gtest.h>

#include <cstdio>

#include "support/capture.h"
#include "support/srcroute.h"
#include "telemetry/tablestats.h"

namespace {

using namespace srcroute;
using ipframes::V4;
using ipframes::V6;
using testhost::command;
using testhost::commands;
using testhost::inject;
using testhost::takeSent;

struct Nsh : Fixture {
    void SetUp() override {
        Fixture::SetUp();
        commands({
            "nshpack add 0 1",
            "nshnei add 100 255 " + std::to_string(neigh(1)) + " 100 254",
            "nshifc add 101 9 4 02:00:00:00:01:04 02:00:00:00:20:01 200 8",
            "nshnei add 9000000 5 " + std::to_string(neigh(2)) + " 9000001 4",
            "nshloc add 300 1 1",
            "nshloc add 300 0 1",
            "route4 add 10.50.0.0 16 " + std::to_string(neigh(6)) + " x 1",
            "route6 add 2001:db8:50:: 48 " + std::to_string(neigh(7)) + " x 1",
            "unlabel4 add 700 " + std::to_string(neigh(8)),
        });
    }
    static Bytes ip4(int ttl) {
        V4 v;
        v.dst = "10.50.0.9";
        v.ttl = ttl;
        return ipframes::udp4(v, 1, 2, ipframes::filler(16));
    }
    static Bytes ip6(int hlim) {
        V6 v;
        v.dst = "2001:db8:50::9";
        v.hlim = hlim;
        return ipframes::udp6(v, 1, 2, ipframes::filler(16));
    }
};

TEST_F(Nsh, ForwardAndRewrite) {
    struct Case {
        const char *what;
        Bytes in;      // NSH header and payload as received on port 0
        int port;      // where the frame leaves
        Bytes expect;  // the frame that leaves
    };
    const Bytes inner = ip4(64);
    const Case cases[] = {
        {"to a neighbour", cat({nsh(63, 2, 2, 1, 100, 255), inner}), kOut,
         toNeigh(1, 0x894f, cat({nsh(62, 2, 2, 1, 100, 254), inner}))},
        {"out of a port with the entry's MACs", cat({nsh(10, 2, 2, 1, 101, 9), inner}), 4,
         ipframes::eth("02:00:00:00:20:01", "02:00:00:00:01:04", 0x894f, cat({nsh(9, 2, 2, 1, 200, 8), inner}))},
        {"TTL 2 leaves with 1", cat({nsh(2, 2, 2, 1, 100, 255), inner}), kOut,
         toNeigh(1, 0x894f, cat({nsh(1, 2, 2, 1, 100, 254), inner}))},
        {"path id with its top bit set", cat({nsh(63, 2, 2, 1, 9000000, 5), inner}), kOut,
         toNeigh(2, 0x894f, cat({nsh(62, 2, 2, 1, 9000001, 4), inner}))},
        {"metadata kept as it is", cat({nsh(63, 6, 1, 1, 100, 255), inner}), kOut,
         toNeigh(1, 0x894f, cat({nsh(62, 6, 1, 1, 100, 254), inner}))},
    };
    for (const Case &c : cases) {
        inject(0, received(0x894f, c.in));
        auto sent = takeSent();
        ASSERT_EQ(sent.size(), 1u) << c.what;
        EXPECT_EQ(sent[0].port, c.port) << c.what;
        EXPECT_EQ(testhost::Bytes(sent[0].frame), c.expect) << c.what;
    }
    EXPECT_EQ(drops(), 0);
    EXPECT_EQ(testhost::portStat(0)->nshPackets, 5);
}

TEST_F(Nsh, EndOfChain) {
    struct Case {
        const char *what;
        Bytes in;
        Bytes expect;  // what leaves port kOut
    };
    const Case cases[] = {
        {"IPv4 routed in the entry's VRF", cat({nsh(63, 2, 2, 1, 300, 1), ip4(64)}), toNeigh(6, 0x0800, ip4(63))},
        {"IPv4 behind metadata", cat({nsh(63, 5, 1, 1, 300, 1), ip4(64)}), toNeigh(6, 0x0800, ip4(63))},
        {"service index 0", cat({nsh(63, 2, 2, 1, 300, 0), ip4(64)}), toNeigh(6, 0x0800, ip4(63))},
        {"IPv6", cat({nsh(63, 2, 2, 2, 300, 1), ip6(64)}), toNeigh(7, 0x86dd, ip6(63))},
        {"MPLS", cat({nsh(63, 2, 2, 5, 300, 1), be32(700u << 12 | 0x100 | 64), ip4(64)}),
         toNeigh(8, 0x0800, ip4(64))},
        {"Ethernet: a new pass on the same interface",
         cat({nsh(63, 2, 2, 3, 300, 1), ipframes::eth("02:00:00:00:30:01", "02:00:00:00:30:02", 0x0800, ip4(64))}),
         toNeigh(6, 0x0800, ip4(63))},
    };
    for (const Case &c : cases) {
        inject(0, received(0x894f, c.in));
        auto sent = takeSent();
        ASSERT_EQ(sent.size(), 1u) << c.what;
        EXPECT_EQ(sent[0].port, kOut) << c.what;
        EXPECT_EQ(testhost::Bytes(sent[0].frame), c.expect) << c.what;
    }
    EXPECT_EQ(drops(), 0);
    // an inner Ethernet frame that is punted carries the outer MAC header
    Bytes arp = ipframes::filler(28);
    inject(0, received(0x894f, cat({nsh(63, 2, 2, 3, 300, 1),
                                    ipframes::eth("02:00:00:00:30:01", "02:00:00:00:30:02", 0x0806, arp)})));
    auto sent = takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].port, kCpu);
    EXPECT_EQ(testhost::Bytes(sent[0].frame),
              cat({be32(0), ipframes::mac(kRxMac), ipframes::mac(kSender), be16(0x0806), arp}));
    // a next protocol that is not handled ends the packet, uncounted
    inject(0, received(0x894f, cat({nsh(63, 2, 2, 7, 300, 1), ip4(64)})));
    EXPECT_TRUE(takeSent().empty());
    EXPECT_EQ(drops(), 0);
}

TEST_F(Nsh, PuntsAndDrops) {
    const Bytes inner = ip4(64);
    const Bytes good = cat({nsh(63, 2, 2, 1, 100, 255), inner});
    Bytes versionSet = good;
    versionSet[0] |= 0x40;
    Bytes oBit = good;
    oBit[0] |= 0x20;
    const Bytes longHeader = nsh(63, 40, 2, 1, 300, 1);  // 160 bytes announced
    struct Case {
        const char *what;
        Bytes in;
        bool punted;
    };
    const Case cases[] = {
        {"TTL 1", cat({nsh(1, 2, 2, 1, 100, 255), inner}), true},
        {"TTL 0", cat({nsh(0, 2, 2, 1, 100, 255), inner}), true},
        {"unknown path", cat({nsh(63, 2, 2, 1, 555, 255), inner}), false},
        {"unknown index", cat({nsh(63, 2, 2, 1, 100, 0), inner}), false},
        {"version not 0", versionSet, false},
        {"O bit set", oBit, false},
        {"length beyond the frame", Bytes(longHeader.begin(), longHeader.begin() + 40), false},
        {"length below the base header", cat({nsh(63, 1, 2, 1, 300, 1), inner}), false},
    };
    for (const Case &c : cases) {
        Bytes frame = received(0x894f, c.in);
        int64_t before = drops();
        inject(0, frame);
        auto sent = takeSent();
        if (c.punted) {
            ASSERT_EQ(sent.size(), 1u) << c.what;
            EXPECT_EQ(sent[0].port, kCpu) << c.what;
            EXPECT_EQ(testhost::Bytes(sent[0].frame), cat({be32(0), frame})) << c.what;
            EXPECT_EQ(drops(), before) << c.what;
        } else {
            EXPECT_TRUE(sent.empty()) << c.what;
            EXPECT_EQ(drops(), before + 1) << c.what;
        }
    }
    // a header cut anywhere inside its 8 bytes
    testhost::guardFrameEnd(true);
    for (size_t cut = 0; cut < 8; cut++) {
        int64_t before = drops();
        inject(0, received(0x894f, Bytes(good.begin(), good.begin() + long(cut))));
        EXPECT_TRUE(takeSent().empty()) << cut;
        EXPECT_EQ(drops(), before + 1) << cut;
    }
    testhost::guardFrameEnd(false);
    // a port without nshpack refuses NSH
    int64_t before = drops(1);
    inject(1, received(0x894f, good));
    EXPECT_TRUE(takeSent().empty());
    EXPECT_EQ(drops(1), before + 1);
}

TEST_F(Nsh, ServiceChainPortWrapsTheFrame) {
    // port 2 puts every frame into path 100, index 255
    command("nshconn add 2 100 255");
    Bytes in = ipframes::eth("02:00:00:00:40:01", "02:00:00:00:40:02", 0x0800, ip4(64));
    inject(2, in);
    auto sent = takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(testhost::Bytes(sent[0].frame), toNeigh(1, 0x894f, cat({nsh(62, 2, 2, 3, 100, 254), in})));
}

TEST_F(Nsh, CommandsAndCounterLines) {
    command("nshifc add 100 255 7 00:00:00:00:00:01 00:00:00:00:00:02 100 254");
    int32_t key[2] = {100, 255};
    auto *e = table_lookup_t<nsh_entry>(&nsh_table, key);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->command, 1);
    EXPECT_EQ(e->target, 7);
    EXPECT_EQ(e->newPath, 25854u);
    EXPECT_EQ(e->srcMac[5], 1);
    EXPECT_EQ(e->dstMac[5], 2);
    // traffic counts on the entry, a replaced entry restarts at 0
    command("nshnei add 100 255 " + std::to_string(neigh(1)) + " 100 254");
    Bytes in = received(0x894f, cat({nsh(63, 2, 2, 1, 100, 255), ip4(64)}));
    inject(0, in);
    inject(0, in);
    takeSent();
    auto line = [](const int32_t k[2]) {
        auto *rec = table_lookup_t<nsh_entry>(&nsh_table, k);
        if (rec == nullptr) return std::string();
        return captureLines([&](FILE *f) { doStatRound_nsh(f, rec); });
    };
    EXPECT_EQ(line(key), "nsh_cnt 100 255 2 " + std::to_string(2 * in.size()) + "\r\n");
    command("nshnei add 100 255 " + std::to_string(neigh(1)) + " 100 254");
    EXPECT_EQ(line(key), "nsh_cnt 100 255 0 0\r\n");
    // del removes the entry whatever its code
    command("nshloc del 100 255");
    EXPECT_EQ(line(key), "");
}

}  // namespace
