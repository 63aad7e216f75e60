// The one-shot frame hash, the one's-complement sum and the incremental
// checksum helpers every header-editing stage uses.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/checksum.h"
#include "qarel.h"

namespace {

using Frame = std::vector<unsigned char>;

// A frame in a zeroed buffer large enough for every read of the hash.
Frame frame(std::initializer_list<unsigned char> head) {
    Frame f(128, 0);
    std::copy(head.begin(), head.end(), f.begin());
    return f;
}
Frame ipv4(uint32_t src, uint32_t dst, bool vlan0 = false) {
    Frame f = frame({0x02, 0, 0, 0, 0, 2, 0x02, 0, 0, 0, 0, 1});
    int at = 12;
    if (vlan0) {
        put16(&f[12], 0x8100);
        put16(&f[14], 0x2000);  // priority 1, VLAN 0
        at = 16;
    }
    put16(&f[size_t(at)], 0x0800);
    f[size_t(at) + 2] = 0x45;
    put32(&f[size_t(at) + 2 + 12], src);
    put32(&f[size_t(at) + 2 + 16], dst);
    return f;
}
int xorBytes(uint32_t v) { return int((v ^ v >> 8 ^ v >> 16 ^ v >> 24) & 0xff); }

TEST(FrameHash, AddressOrderDoesNotMatter) {
    EXPECT_EQ(hashDataPacket(ipv4(0x0a000001, 0xc0000201).data()), hashDataPacket(ipv4(0xc0000201, 0x0a000001).data()));
}

TEST(FrameHash, VlanZeroHashesLikeUntagged) {
    EXPECT_EQ(hashDataPacket(ipv4(0x0a000001, 0x0a000002, true).data()),
              hashDataPacket(ipv4(0x0a000001, 0x0a000002).data()));
}

// Changing one hashed field by an XOR delta changes the result by the XOR
// of the delta's four bytes: the fold is the XOR of the bytes of the word.
TEST(FrameHash, EachFieldContributesThroughTheFold) {
    struct Case {
        const char *what;
        Frame a, b;
        uint32_t delta;
    };
    Frame mac = ipv4(1, 2), mac2 = mac;
    mac2[3] ^= 0x5a;  // a destination MAC byte: word 0, bits 16..23
    Frame v6 = frame({0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 2, 0x86, 0xdd}), v6b = v6;
    v6b[14 + 8 + 5] ^= 0x33;   // source address
    v6b[14 + 24 + 15] ^= 0x0f;  // destination address
    Frame mpls = frame({0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 2, 0x88, 0x47, 0x00, 0x01, 0x01, 0xff}), mpls2 = mpls;
    mpls2[15] ^= 0x30;  // label bits 8..9
    mpls2[16] ^= 0xe1;  // label bits 0..3, and the S bit, which is not hashed
    mpls2[17] ^= 0x55;  // TTL, not hashed
    Frame pppoe = frame({0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 2, 0x88, 0x64, 0x11, 0, 0x12, 0x34}), pppoe2 = pppoe;
    pppoe2[17] ^= 0x0f;
    Frame tagged = frame({0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 2, 0x81, 0x00, 0x00, 0x07, 0x08, 0x06}), tagged2 = tagged;
    tagged2[15] ^= 0x21;
    tagged2[14] ^= 0xe0;  // priority bits are not hashed
    // behind an SGT header the IPv4 addresses still count
    Frame sgt = frame({0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 2, 0x89, 0x09, 1, 1, 0, 1, 0, 9, 0x08, 0x00}), sgt2 = sgt;
    sgt2[22 + 12] ^= 0x40;
    const Case cases[] = {
        {"mac", mac, mac2, 0x5au << 16},
        {"ipv6 addresses", v6, v6b, 0x33u << 16 ^ 0x0f},
        {"mpls label", mpls, mpls2, 0x30e},
        {"pppoe session", pppoe, pppoe2, 0x0f},
        {"vlan id", tagged, tagged2, 0x21},
        {"ipv4 behind sgt", sgt, sgt2, 0x40u << 24},
    };
    for (const Case &c : cases)
        EXPECT_EQ(hashDataPacket(c.a.data()) ^ hashDataPacket(c.b.data()), xorBytes(c.delta)) << c.what;
    // fields of other ethertypes add nothing
    Frame arp = frame({0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 2, 0x08, 0x06}), arp2 = arp;
    arp2[14 + 14] ^= 0xff;
    EXPECT_EQ(hashDataPacket(arp.data()), hashDataPacket(arp2.data()));
    EXPECT_EQ(hashDataPacket(arp.data()), xorBytes(1 ^ 2));
}

TEST(Checksum, OddCountAddsTheLastByteAlone) {
    const unsigned char b[3] = {0x12, 0x34, 0x56};
    EXPECT_EQ(calcIPsum(b, 0, 3, 0), 0x3412 + 0x56);
    EXPECT_EQ(calcIPsum(b, 1, 2, 0), 0x5634);
    EXPECT_EQ(calcIPsum(b, 0, 0, 7), 7);
    const unsigned char ff[4] = {0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(calcIPsum(ff, 0, 4, 0xffff), 0xffff);  // carries fold back in
}

// A header whose checksum verifies: the complemented sum over it is 0.
bool verifies(const unsigned char *h) { return uint16_t(~calcIPsum(h, 0, 20, 0)) == 0; }

void randomHeader(std::mt19937 &rng, unsigned char *h) {
    for (int i = 0; i < 20; i++) h[i] = uint8_t(rng());
    h[0] = 0x45;
    ipv4HeaderChecksum(h, 20);
}

TEST(Checksum, TtlSetUpOrDownStillVerifies) {
    std::mt19937 rng(7);
    for (int round = 0; round < 200; round++) {
        unsigned char h[20];
        randomHeader(rng, h);
        ASSERT_TRUE(verifies(h));
        int from = h[8], to = round % 2 ? 64 : 255 - round;
        if (round == 0) {
            h[8] = uint8_t(from = 10);
            ipv4HeaderChecksum(h, 20);
            to = 64;  // t - t' negative
        }
        // adjust with the word holding the TTL before and after
        int32_t before = loadHost16(h + 8);
        h[8] = uint8_t(to);
        int32_t after = loadHost16(h + 8);
        checksumAdjust(h + 10, before, after);
        EXPECT_TRUE(verifies(h)) << from << " -> " << to;
    }
}

TEST(Checksum, AddressRewriteMatchesAFullRecompute) {
    std::mt19937 rng(11);
    for (int round = 0; round < 500; round++) {
        unsigned char h[20];
        randomHeader(rng, h);
        uint32_t oldSrc = get32(h + 12), oldDst = get32(h + 16);
        uint32_t newSrc = round % 7 ? uint32_t(rng()) : 0xffffffff, newDst = round % 5 ? uint32_t(rng()) : 0;
        put32(h + 12, newSrc);
        put32(h + 16, newDst);
        checksumAdjust(h + 10, wordSum32(oldSrc) + wordSum32(oldDst), wordSum32(newSrc) + wordSum32(newDst));
        EXPECT_TRUE(verifies(h)) << round;
    }
}

TEST(Checksum, TtlDecrementAddsOne) {
    std::mt19937 rng(3);
    for (int round = 0; round < 200; round++) {
        unsigned char h[20];
        randomHeader(rng, h);
        if (h[8] == 0) h[8] = 1, ipv4HeaderChecksum(h, 20);
        h[8]--;
        // the TTL is the first byte of its word, the low byte in host order:
        // one less in the TTL adds 1 to the stored checksum word
        checksumAdjust(h + 10, 1, 0);
        EXPECT_TRUE(verifies(h)) << round;
    }
}

}  // namespace
