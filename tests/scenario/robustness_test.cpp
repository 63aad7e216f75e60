// Hostile input: frames cut inside every header the dispatch reads, and
// random frames of every length on configured and unconfigured ports.  The
// test host poisons the buffer behind each frame's end, so under the address
// sanitizer a read past the end fails the run.
#include <gtest/gtest.h>

#include <climits>
#include <random>

#include "hosts/test/testhost.h"
#include "state/tables.h"
#include "support/frames.h"
#include "support/ipframes.h"

namespace {

using namespace frames;
using testhost::commands;
using testhost::inject;
using testhost::injectLength;
using testhost::takeSent;

constexpr int kCpu = 7;
constexpr int kMonitor = 6;

class Robust : public ::testing::Test {
protected:
    void SetUp() override {
        testhost::start(8, kCpu);
        testhost::guardFrameEnd(true);
        punts = 1 << 30;  // budgeted punts must not turn into drops here
    }
};

// Every prefix of a frame that ends inside the headers is dropped and
// counted; the whole frame is forwarded or punted.
TEST_F(Robust, FramesCutInsideAHeaderAreDroppedAndCounted) {
    commands({"portvlan add 100 1 7", "loconnifc add 100 2", "pppoe add 150 3 4100 1 77 0:0:0:0:0:1 0:0:0:0:0:2",
              "loconnifc add 150 2", "pppoe add 151 3 4101 1 78 0:0:0:0:0:1 0:0:0:0:0:2", "loconnifc add 151 2",
              "sgttag add 4", "loconnifc add 4 2", "portvlan add 101 5 8", "portqinq add 201 5 101 8 9",
              "loconnifc add 201 2"});
    struct Case {
        const char *what;
        int port;
        Bytes frame;
        size_t headerEnd;  // bytes up to and including the last header read
    };
    Bytes bridgeHeader = testhost::hex("0000");
    Bytes qinq = tagged({8, 9}, 0x0800, {});
    const Case cases[] = {
        {"ethertype", 0, eth(0x0806, {}), 14},
        {"vlan tag", 1, tagged({7}, 0x0800, {}), 18},
        {"qinq tags", 5, qinq, 22},
        {"pppoe header", 3, pppoe(77, 0x0021, {}), 22},
        {"pppoe bridging header", 3, pppoe(78, 0x0031, bridgeHeader), 24},
        {"sgt header", 4, sgtTagged(300, 0x0800, {}), 22},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(c.frame.size(), c.headerEnd) << c.what;
        for (size_t cut = 0; cut < c.headerEnd; cut++) {
            int64_t drops = testhost::portStat(c.port)->dropPackets;
            inject(c.port, Bytes(c.frame.begin(), c.frame.begin() + long(cut)));
            EXPECT_TRUE(takeSent().empty()) << c.what << " cut at " << cut;
            EXPECT_EQ(testhost::portStat(c.port)->dropPackets - drops, 1) << c.what << " cut at " << cut;
        }
        int64_t drops = testhost::portStat(c.port)->dropPackets;
        inject(c.port, c.frame);
        EXPECT_EQ(takeSent().size(), 1u) << c.what;
        EXPECT_EQ(testhost::portStat(c.port)->dropPackets, drops) << c.what;
    }
}

// A length value the buffer cannot hold, or a negative one, is counted as
// received and dropped without reading the frame.
TEST_F(Robust, ImpossibleLengthsFromTheHost) {
    commands({"loconnifc add 1 2"});
    Bytes f = eth(0x0806, payload(46));
    for (int port : {0, 1, kCpu}) {
        for (int length : {-1, -12, -524, INT_MIN, 69121, 1 << 30, INT_MAX}) {
            int64_t rx = testhost::portStat(port)->rxPackets, drops = testhost::portStat(port)->dropPackets;
            injectLength(port, f, length);
            EXPECT_TRUE(takeSent().empty()) << port << " " << length;
            EXPECT_EQ(testhost::portStat(port)->rxPackets - rx, 1);
            EXPECT_EQ(testhost::portStat(port)->dropPackets - drops, 1);
        }
    }
    EXPECT_EQ(testhost::portStat(1)->rxBytes, 0);
}

// Random frames of every length from 0 to 700 bytes and a few large ones,
// with ethertypes that lead into each stage.  Apart from the CPU port every
// frame ends exactly once: sent (or punted) or dropped and counted.
TEST_F(Robust, RandomFramesOfEveryLength) {
    commands({
        "sgttag add 1", "monitor add 1 6 0 0 2 30", "loconnifc add 1 2",  // tagged, monitored
        "loconnifc add 2 100", "portvlan add 100 4 7", "loconnifc add 100 5",  // VLAN both ways
        "portbridge add 3 9",                                                   // bridged
        "pppoe add 150 4 4100 1 77 0:0:0:0:0:1 0:0:0:0:0:2", "loconnifc add 150 5",
        "hairpin add 200 201", "hairpin add 201 200", "loconnifc add 5 200",   // into a hairpin
        "portvlan add 300 201 5", "loconnifc add 300 3",
    });
    std::mt19937 rng(12345);
    const uint32_t ethertypes[] = {0x8100, 0x8864, 0x8909, 0x0800, 0x86dd, 0x0806, 0x6558,
                                   0x8847, 0x894f, 0x8842, 0x0040, 0x88b5};
    const int ports[] = {0, 1, 2, 3, 4, 5, kCpu};
    std::vector<int> lengths;
    for (int n = 0; n <= 700; n++) lengths.push_back(n);
    for (int n : {1500, 9000, 65535, 69000, 69119, 69120}) lengths.push_back(n);
    int frames = 0;
    for (int length : lengths) {
        for (int port : ports) {
            Bytes f(static_cast<size_t>(length));
            for (auto &b : f) b = uint8_t(rng());
            if (length >= 14) {
                uint32_t et = ethertypes[rng() % std::size(ethertypes)];
                f[12] = uint8_t(et >> 8);
                f[13] = uint8_t(et);
                // steer some frames into the configured VLAN, session and tag
                if (length >= 18 && et == 0x8100 && rng() % 2) f[15] = 7, f[14] = uint8_t(rng() & 0xf0);
                if (length >= 20 && et == 0x8864 && rng() % 2) f[16] = 0, f[17] = 77;
                if (length >= 22 && port == 1 && rng() % 2) {
                    const uint8_t h[6] = {0x89, 0x09, 0x01, 0x01, 0x00, 0x01};
                    std::copy(h, h + 6, f.begin() + 12);
                }
            }
            int64_t drops = testhost::portStat(port)->dropPackets;
            inject(port, f);
            frames++;
            auto sent = takeSent();
            if (port == kCpu) continue;  // injected frames may leave nowhere
            size_t out = 0;
            for (auto &s : sent) out += s.port == kMonitor ? 0 : 1;
            EXPECT_EQ(int64_t(out) + testhost::portStat(port)->dropPackets - drops, 1)
                << "port " << port << " length " << length << " ethertype " << std::hex
                << (length >= 14 ? get16(f, 12) : 0);
            for (auto &s : sent) {
                if (s.port == kMonitor) {
                    EXPECT_LE(s.frame.size(), 12u + 30u);
                }
            }
        }
    }
    EXPECT_EQ(frames, int(lengths.size() * std::size(ports)));
    for (int i = 0; i < 4; i++) EXPECT_NE(testhost::context().spare[i], nullptr);
}

// IPv4, IPv6 and labelled frames cut at every length, on a routed port that
// also switches labels: every header the forwarding stages read (IP header
// and options, extension headers, transport ports, label stack, the frame
// a pseudowire carries) is cut somewhere.  Each cut frame ends exactly once,
// sent or dropped and counted, and under the address sanitizer no stage
// reads behind its end.
TEST_F(Robust, RoutedAndLabelledFramesCutAtEveryLength) {
    commands({
        "portvrf add 0 1", "mplspack add 0 1", "portvrf add 1 1", "tcpmss4in add 0 1300", "tcpmss6in add 0 1300",
        "verify4 add 0 1", "verify6 add 0 1",
        "neigh4 add 4100 10.1.0.2 02:00:00:00:0b:01 1 02:00:00:00:00:10 1",
        "neigh6 add 4101 2001:db8:1::2 02:00:00:00:0b:01 1 02:00:00:00:00:10 1",
        "route4 add 10.2.0.0 16 4100 x 1", "route6 add 2001:db8:2:: 48 4101 x 1",
        "route4 add 10.1.0.0 16 4100 x 1", "route6 add 2001:db8:1:: 48 4101 x 1",
        "labroute4 add 10.3.0.0 16 4100 x 1 300", "myaddr4 add 10.9.0.1 32 x 1",
        "label4 add 100 4100 x 200", "mylabel4 add 101 1", "mylabel6 add 102 1", "unlabel4 add 103 4100",
        "vpnlabel4 add 104 4100 x 400 500", "pwhelab add 105 1", "loconnifc add 1 2",
    });
    auto lse = [](int label, bool bottom, int ttl) {
        uint32_t w = uint32_t(label) << 12 | (bottom ? 0x100u : 0u) | uint32_t(ttl);
        return Bytes{uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w)};
    };
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes &p : parts) append(out, p);
        return out;
    };
    using ipframes::V4;
    using ipframes::V6;
    V4 udp4;
    udp4.dst = "10.2.3.4";
    V4 tcp4 = udp4;
    tcp4.proto = 6;
    tcp4.options = Bytes{0x94, 0x04, 0x00, 0x00};  // router alert
    V4 labelled4 = udp4;
    labelled4.dst = "10.3.0.9";
    V4 local4 = udp4;
    local4.dst = "10.9.0.1";
    V6 udp6;
    udp6.dst = "2001:db8:2::9";
    V6 frag6 = udp6;
    frag6.next = 44;
    const Bytes syn = ipframes::tcp(1, 2, 0x02, Bytes{2, 4, 5, 0xb4, 1, 1, 4, 2});
    const Bytes ip4 = ipframes::udp4(udp4, 1000, 2000, ipframes::filler(20));
    const Bytes ip6 = ipframes::udp6(udp6, 1000, 2000, ipframes::filler(20));
    const Bytes inner = frames::eth(0x0800, ip4);
    struct Case {
        const char *what;
        uint32_t ethertype;
        Bytes payload;
    };
    const Case cases[] = {
        {"ipv4 udp", 0x0800, ip4},
        {"ipv4 tcp syn with options", 0x0800, ipframes::ipv4(tcp4, syn)},
        {"ipv4 to a labelled route", 0x0800, ipframes::udp4(labelled4, 1, 2, ipframes::filler(8))},
        {"ipv4 to a local address", 0x0800, ipframes::udp4(local4, 1, 2, ipframes::filler(8))},
        {"ipv6 udp", 0x86dd, ip6},
        {"ipv6 tcp syn", 0x86dd, [&] {
             V6 t = udp6;
             t.next = 6;
             return ipframes::ipv6(t, syn);
         }()},
        {"ipv6 fragment header", 0x86dd, ipframes::ipv6(frag6, cat({{17, 0, 0, 1}, {0, 0, 0, 7}, ipframes::filler(16)}))},
        {"label swap", 0x8847, cat({lse(100, true, 64), ip4})},
        {"label into the vrf, ipv4", 0x8847, cat({lse(101, true, 64), ip4})},
        {"label into the vrf, ipv6", 0x8847, cat({lse(102, true, 64), ip6})},
        {"two labels, then pop", 0x8847, cat({lse(101, false, 64), lse(103, true, 64), ip4})},
        {"vpn label", 0x8847, cat({lse(104, true, 64), ip4})},
        {"pseudowire into a port", 0x8847, cat({lse(105, true, 64), inner})},
    };
    for (const Case &c : cases) {
        Bytes whole = frames::eth(c.ethertype, c.payload);
        for (size_t cut = 0; cut <= whole.size(); cut++) {
            int64_t rx = testhost::portStat(0)->rxPackets, drops = testhost::portStat(0)->dropPackets;
            inject(0, Bytes(whole.begin(), whole.begin() + long(cut)));
            size_t out = takeSent().size();
            EXPECT_EQ(testhost::portStat(0)->rxPackets - rx, 1);
            EXPECT_EQ(int64_t(out) + testhost::portStat(0)->dropPackets - drops, 1) << c.what << " cut at " << cut;
            // below the ethertype and the first header nothing can leave
            if (cut < 14 + 4) {
                EXPECT_EQ(out, 0u) << c.what << " cut at " << cut;
            }
        }
        // whole, the frame leaves
        inject(0, whole);
        EXPECT_EQ(takeSent().size(), 1u) << c.what;
    }
}

}  // namespace
