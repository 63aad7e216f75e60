// Inputs found by the fuzz targets (tests/fuzz), each reduced to the frame
// or command lines that reproduce it on the routed test setup.
#include <gtest/gtest.h>

#include "support/router.h"

namespace {

using namespace router;
using namespace ipframes;

// A sampler copy of a packet whose IP header sits deeper than an untagged
// frame's (behind a VLAN tag or a label) was built over the MAC header area:
// the copy and any later punt of the packet lost the MAC pair.
struct DeepHeaderCase {
    const char *name;
    std::vector<std::string> setup;
    Bytes layer;         // between the MAC pair and the IP header, ethertype first
    uint32_t iface;      // interface the packet is routed from
};

void PrintTo(const DeepHeaderCase &c, std::ostream *os) { *os << c.name; }

struct SamplerDeepHeader : Fixture, ::testing::WithParamInterface<DeepHeaderCase> {
    void SetUp() override {
        Fixture::SetUp();
        testhost::commands(GetParam().setup);
        testhost::command("sampler4 add 1 1");
    }
};

TEST_P(SamplerDeepHeader, CopyAndPuntKeepTheMacPair) {
    const auto &c = GetParam();
    Bytes macs = cat({mac(kMac0), mac(kHostA)});
    for (bool routed : {true, false}) {
        V4 v;
        v.dst = routed ? "10.2.0.9" : "10.99.0.9";  // no route: punted after the copy
        Bytes ip = udp4(v, 1, 2, filler(12));
        deliver(0, cat({macs, c.layer, ip}));
        auto sent = testhost::takeSent();
        ASSERT_EQ(sent.size(), 2u) << (routed ? "routed" : "punted");
        const auto &copy = sent[0];
        EXPECT_EQ(copy.port, kCpu);
        EXPECT_EQ(puntIface(copy), c.iface | 0x80000000u);
        EXPECT_EQ(Bytes(copy.frame.begin() + 4, copy.frame.begin() + 16), macs);
        EXPECT_EQ(get16(copy.frame, 16), 0x0800);
        ASSERT_EQ(copy.frame.size(), 18 + ip.size());
        EXPECT_EQ(copy.frame[18 + 8], 63);
        if (routed) {
            EXPECT_EQ(sent[1].port, 1);
            EXPECT_EQ(Bytes(sent[1].frame.begin() + 14, sent[1].frame.end()).size(), ip.size());
        } else {
            const auto &punt = sent[1];
            EXPECT_EQ(punt.port, kCpu);
            EXPECT_EQ(puntIface(punt), c.iface);
            EXPECT_EQ(Bytes(punt.frame.begin() + 4, punt.frame.begin() + 16), macs);
            EXPECT_EQ(get16(punt.frame, 16), 0x0800);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SamplerDeepHeader,
    ::testing::Values(
        DeepHeaderCase{"vlan", {"portvlan add 100 0 10", "portvrf add 100 1"}, Bytes{0x81, 0x00, 0x00, 0x0a, 0x08, 0x00},
                       100},
        DeepHeaderCase{"qinq",
                       {"portvlan add 100 0 10", "portqinq add 101 0 100 10 20", "portvrf add 101 1"},
                       Bytes{0x81, 0x00, 0x00, 0x0a, 0x81, 0x00, 0x00, 0x14, 0x08, 0x00},
                       101},
        DeepHeaderCase{"label", {"mplspack add 0 1", "mylabel4 add 77 1"}, Bytes{0x88, 0x47, 0x00, 0x04, 0xd1, 0x40}, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// A prefix length longer than the address was stored (the tree counted the
// record's other fields as address bits), and removing it walked the key
// past its address words.  Such lines now change nothing.
struct PrefixCase {
    const char *name;
    int family;
    const char *add;
    const char *del;
};

void PrintTo(const PrefixCase &c, std::ostream *os) { *os << c.name; }

struct PrefixBeyondAddress : Fixture, ::testing::WithParamInterface<PrefixCase> {};

int routeCount(table_head &vrfs, int vrf) {
    int32_t key = vrf;
    auto *v = table_lookup_t<vrf2rib_entry>(&vrfs, &key);
    if (v == nullptr) return -1;
    static int n;
    n = 0;
    tree_walk(&v->routes, [](void *, int) { n++; }, 0);
    return n;
}

TEST_P(PrefixBeyondAddress, IsIgnoredOnAddAndDelete) {
    const auto &c = GetParam();
    table_head &vrfs = c.family == 6 ? vrf2rib6_table : vrf2rib4_table;
    int before = routeCount(vrfs, 1);
    testhost::command(c.add);
    EXPECT_EQ(routeCount(vrfs, 1), before);
    testhost::command(c.del);
    EXPECT_EQ(routeCount(vrfs, 1), before);
    // The routes of the setup still forward.
    auto sent = send(udp4(V4{}, 1, 2, filler(8)));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].port, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrefixBeyondAddress,
    ::testing::Values(PrefixCase{"v4len33", 4, "route4 add 10.2.0.0 33 200 x 1", "route4 del 10.2.0.0 33 x 1"},
                      PrefixCase{"v4len64", 4, "route4 add 10.2.0.0 64 200 x 1", "route4 del 10.2.0.0 64 x 1"},
                      PrefixCase{"v4label", 4, "labroute4 add 10.2.0.0 48 200 x 1 7", "labroute4 del 10.2.0.0 48 x 1"},
                      PrefixCase{"v4drop", 4, "droproute4 add 10.2.0.0 300 1", "droproute4 del 10.2.0.0 300 1"},
                      PrefixCase{"v4negative", 4, "route4 add 10.2.0.0 -8 200 x 1", "route4 del 10.2.0.0 -8 x 1"},
                      PrefixCase{"v4local", 4, "myaddr4 add 10.2.0.1 40 x 1", "myaddr4 del 10.2.0.1 40 x 1"},
                      PrefixCase{"v6len129", 6, "route6 add 2001:db8:2:: 129 201 x 1", "route6 del 2001:db8:2:: 129 x 1"},
                      PrefixCase{"v6len256", 6, "route6 add 2001:db8:2:: 256 201 x 1", "route6 del 2001:db8:2:: 256 x 1"},
                      PrefixCase{"v6drop", 6, "droproute6 add 2001:db8:2:: 200 1", "droproute6 del 2001:db8:2:: 200 1"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
