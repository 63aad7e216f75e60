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

}  // namespace
