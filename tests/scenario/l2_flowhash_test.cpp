// The flow hash contributions of the bridge stage (the two MAC addresses) and
// of label switching (every label looked up), seen through the bundle member
// each frame leaves on.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "hosts/test/testhost.h"
#include "l2frames.h"

namespace {

using namespace l2;
using testhost::command;
using testhost::inject;
using testhost::takeSent;

constexpr int kBundle = 100;

// Bundle member slot of a flow hash word.
int bucketOf(uint32_t h) {
    h = (h ^ (h >> 16)) & 0xFFFF;
    h = (h & 0xFF) ^ (h >> 8);
    return int((h & 0x0F) ^ (h >> 4));
}

uint32_t macWords(const Bytes &m) {
    return (uint32_t(m[0]) << 8 | m[1]) ^ (uint32_t(m[2]) << 24 | uint32_t(m[3]) << 16 | uint32_t(m[4]) << 8 | m[5]);
}

class FlowHash : public ::testing::Test {
protected:
    void SetUp() override {
        // ports 1..16 are the members of slots 0..15; 17 is the CPU port
        testhost::start(18, 17);
        for (int slot = 0; slot < 16; slot++)
            command("portbundle add " + std::to_string(kBundle) + " " + std::to_string(slot) + " " +
                    std::to_string(slot + 1));
        takeSent();
    }
};

TEST_F(FlowHash, BridgeStageHashesBothAddresses) {
    command("portbridge add 0 5");
    const char *pairs[][2] = {
        {"00:00:00:00:00:01", "00:00:00:00:00:02"}, {"02:11:22:33:44:55", "02:66:77:88:99:aa"},
        {"00:1b:2c:3d:4e:5f", "0a:0b:0c:0d:0e:0f"}, {"12:34:56:78:9a:bc", "fe:dc:ba:98:76:54"},
        {"00:00:00:00:10:00", "00:00:00:00:00:20"},
    };
    std::vector<int> buckets;
    for (auto &p : pairs) {
        command(std::string("bridgemac add 5 ") + p[0] + " " + std::to_string(kBundle));
        command(std::string("bridgemac add 5 ") + p[1] + " 0");
        inject(0, eth(p[0], p[1], 0x88b5, filler(46)));
        auto sent = takeSent();
        ASSERT_EQ(sent.size(), 1u) << p[0];
        int want = bucketOf(macWords(mac(p[0])) ^ macWords(mac(p[1])));
        EXPECT_EQ(sent[0].port, want + 1) << p[0] << " " << p[1];
        buckets.push_back(want);
    }
    // the cases do not all land in one slot, so the check tells them apart
    EXPECT_NE(std::count(buckets.begin(), buckets.end(), buckets[0]), int(buckets.size()));
}

TEST_F(FlowHash, EveryLabelLookedUpIsHashed) {
    testhost::commands({
        "portvrf add 0 1",
        "mplspack add 0 1",
        "neigh4 add 4100 10.0.0.2 00:00:00:00:02:02 1 00:00:00:00:01:01 " + std::to_string(kBundle),
    });
    Bytes ip = ipv4("192.0.2.1", "198.51.100.7", 17, 64, filler(12));
    const uint32_t labels[][2] = {{16, 0}, {1000, 0}, {0x12345, 0}, {77, 0x54321}, {300, 999}};
    std::vector<int> buckets;
    for (auto &l : labels) {
        Bytes stack;
        uint32_t hash = l[0];
        if (l[1] == 0) {
            command("label4 add " + std::to_string(l[0]) + " 4100 x 50");
            stack = lse(l[0], 0, true, 64);
        } else {
            // a popped label and the swapped one below it both count
            command("mylabel4 add " + std::to_string(l[0]) + " 1");
            command("label4 add " + std::to_string(l[1]) + " 4100 x 50");
            stack = cat({lse(l[0], 0, false, 64), lse(l[1], 0, true, 64)});
            hash ^= l[1];
        }
        inject(0, eth("00:00:00:00:00:aa", "00:00:00:00:00:bb", 0x8847, cat({stack, ip})));
        auto sent = takeSent();
        ASSERT_EQ(sent.size(), 1u) << l[0];
        EXPECT_EQ(sent[0].port, bucketOf(hash) + 1) << l[0];
        buckets.push_back(bucketOf(hash));
    }
    EXPECT_NE(std::count(buckets.begin(), buckets.end(), buckets[0]), int(buckets.size()));
}

}  // namespace
