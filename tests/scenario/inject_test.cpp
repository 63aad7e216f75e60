// Frames the control plane sends with packout and neighout.
#include <gtest/gtest.h>

#include "hosts/test/testhost.h"
#include "state/tables.h"
#include "support/frames.h"

namespace {

using namespace frames;
using testhost::command;
using testhost::commands;
using testhost::takeSent;

class Inject : public ::testing::Test {
protected:
    void SetUp() override { testhost::start(8, 7); }
};

// packout line for frame f: count, length, port, sgt word, hash word.
std::string packout(int count, int length, int port, int sgt, uint32_t hash, const Bytes &f) {
    return "packout add " + std::to_string(count) + " " + std::to_string(length) + " " + std::to_string(port) +
           " 0 " + std::to_string(sgt) + " " + std::to_string(int32_t(hash)) + " " + toHex(f);
}

TEST_F(Inject, PackoutRepeatsTheFrame) {
    Bytes f = eth(0x0800, payload(46));
    command(packout(3, int(f.size()), 2, -1, 0, f));
    auto s = takeSent();
    ASSERT_EQ(s.size(), 3u);
    for (auto &x : s) {
        EXPECT_EQ(x.port, 2);
        EXPECT_EQ(x.frame, f);
    }
    command(packout(0, int(f.size()), 2, -1, 0, f));
    command(packout(-4, int(f.size()), 2, -1, 0, f));
    EXPECT_TRUE(takeSent().empty());
    // the command context still has every spare buffer
    for (int i = 0; i < 4; i++) EXPECT_NE(testhost::context().spare[i], nullptr);
}

TEST_F(Inject, LengthTokenDecidesWhatIsSent) {
    Bytes f = eth(0x0800, payload(20));
    command(packout(1, int(f.size()) + 6, 1, -1, 0, f));
    Bytes want = f;
    want.resize(f.size() + 6, 0);
    EXPECT_EQ(takeSent().at(0).frame, want);
    command(packout(1, 16, 1, -1, 0, f));
    EXPECT_EQ(takeSent().at(0).frame, Bytes(f.begin(), f.begin() + 16));
    // lengths that cannot be a frame or do not fit a buffer send nothing
    for (int bad : {13, 0, -1, 69133, 70000, 0x7fffffff}) command(packout(1, bad, 1, -1, 0, f));
    EXPECT_TRUE(takeSent().empty());
    // the longest frame that fits
    command(packout(1, 69132, 1, -1, 0, f));
    auto s = takeSent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].frame.size(), 69132u);
}

TEST_F(Inject, SgtWordControlsOutputFeatures) {
    command("sgttag add 2");
    Bytes body = payload(46);
    Bytes f = eth(0x0800, body);
    command(packout(1, int(f.size()), 2, -1, 0, f));
    EXPECT_EQ(takeSent().at(0).frame, f);
    command(packout(1, int(f.size()), 2, 0, 0, f));
    EXPECT_EQ(takeSent().at(0).frame, sgtTagged(0, 0x0800, body));
    command(packout(1, int(f.size()), 2, 300, 0, f));
    EXPECT_EQ(takeSent().at(0).frame, sgtTagged(300, 0x0800, body));
    EXPECT_EQ(testhost::portStat(2)->txPackets, 3);
}

TEST_F(Inject, HashWordSteersTheBundleMember) {
    command("portbundle add 50 0 1");
    command("portbundle add 50 5 2");
    Bytes f = eth(0x0800, payload(46));
    struct Case {
        uint32_t hash;
        int port;
    };
    // every half and nibble of the word takes part in the bucket
    const Case cases[] = {{0, 1},    {5, 2},           {0x50, 2},      {0x0500, 2},
                          {0x5000, 2}, {0x00050000, 2}, {0x50000000, 2}, {0x00050005, 1},
                          {9, 0}};
    for (const Case &c : cases) {
        command(packout(1, int(f.size()), 50, -1, c.hash, f));
        auto s = takeSent();
        ASSERT_EQ(s.size(), 1u);
        EXPECT_EQ(s[0].port, c.port) << std::hex << c.hash;
    }    // a VLAN sub-interface of the bundle adds its VLAN id on the way out
    command("portvlan add 300 50 5");
    command(packout(1, int(f.size()), 300, -1, 0, f));
    auto s = takeSent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].port, 2);
    EXPECT_EQ(s[0].frame, tagged({5}, 0x0800, payload(46)));
}

// Members are ports: a member that is a sub-interface is not resolved again
// and, being no data port, sends nothing.
TEST_F(Inject, BundleMemberIsNotResolvedAgain) {
    commands({"portvlan add 100 1 7", "portbundle add 50 0 100"});
    Bytes f = eth(0x0800, payload(46));
    command(packout(1, int(f.size()), 50, -1, 0, f));
    EXPECT_TRUE(takeSent().empty());
    EXPECT_EQ(testhost::portStat(1)->txPackets, 0);
}

TEST_F(Inject, PackoutThroughAHairpin) {
    commands({"hairpin add 5 6", "loconnifc add 6 3"});
    Bytes f = eth(0x0800, payload(46));
    command(packout(2, int(f.size()), 5, -1, 0, f));
    auto s = takeSent();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].port, 3);
    EXPECT_EQ(s[1].frame, f);
}

TEST_F(Inject, NeighoutStopsQuietly) {
    Bytes f = eth(0x0800, payload(46));
    std::string tail = " 0 -1 0 " + toHex(f);
    command("neighout add 2 " + std::to_string(f.size()) + " 4100" + tail);  // no neighbour
    neigh_entry n{};
    n.id = 4100;
    n.command = 99;  // an encapsulation that sends nothing
    table_add(&neigh_table, &n);
    command("neighout add 2 " + std::to_string(f.size()) + " 4100" + tail);
    EXPECT_TRUE(takeSent().empty());
    for (int i = 0; i < 4; i++) EXPECT_NE(testhost::context().spare[i], nullptr);
}

TEST_F(Inject, RepeatCountAboveTheLimitSendsNothing) {
    Bytes f = eth(0x0800, payload(46));
    std::string frame = " " + std::to_string(f.size()) + " ";
    std::string tail = " 0 -1 0 " + toHex(f);
    commands({"neigh4 add 4100 10.0.0.2 00:00:00:00:02:02 1 00:00:00:00:01:01 2"});
    takeSent();
    struct Case {
        const char *count;
        size_t sent;
    };
    // the count is read without wrapping: numbers past 32 or 64 bits are
    // above the limit, not their low bits
    const Case cases[] = {{"65536", 65536},         {"65537", 0}, {"4294967297", 0},
                          {"99999999999999999999", 0}, {"1", 1},     {"-65537", 0}};
    for (const Case &c : cases) {
        command("packout add " + std::string(c.count) + frame + "2" + tail);
        EXPECT_EQ(takeSent().size(), c.sent) << "packout " << c.count;
        command("neighout add " + std::string(c.count) + frame + "4100" + tail);
        EXPECT_EQ(takeSent().size(), c.sent) << "neighout " << c.count;
    }
    // the limit is a setting
    qarelRepeatLimit = 3;
    command(packout(4, int(f.size()), 2, -1, 0, f));
    EXPECT_TRUE(takeSent().empty());
    command(packout(3, int(f.size()), 2, -1, 0, f));
    EXPECT_EQ(takeSent().size(), 3u);
}

}  // namespace
