// Records whose tag length or AEAD flag asks for AEAD steps their cipher
// does not have (or the other way round): every frame of each crypto kind
// is dropped and counted under "crypto", whatever the frame holds, and no
// AEAD call or nonce read is made.  The commands refuse such settings, so
// the records are edited after a valid command, as a faulty writer would.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/live.h"
#include "core/trace.h"
#include "state/crypto.h"
#include "support/router.h"

namespace {

using namespace ipframes;
using router::kHostB;
using router::kMac1;

constexpr const char *kCommon4 = "300 130 1 192.0.2.1 198.51.100.2 02:00:00:00:0b:01 1 02:00:00:00:00:11";
constexpr const char *kCommon6 = "300 130 1 2001:db8::1 2001:db8::2 02:00:00:00:0b:01 1 02:00:00:00:00:11";

std::string key(int bytes) { return std::string(size_t(bytes) * 2, 'a'); }

struct CryptoMismatch : router::Fixture {
    void SetUp() override {
        router::Fixture::SetUp();
        testhost::guardFrameEnd(true);
        testhost::commands({"portvrf add 130 1", "myaddr4 add 192.0.2.1 32 x 1", "myaddr6 add 2001:db8::1 128 x 1",
                            "route4 add 10.7.0.0 16 300 x 1", "route6 add 2001:db8:7:: 48 300 x 1"});
    }
    static int64_t cryptoDrops(int port) { return dropReasonRead(port, DropReason::Crypto).packets; }
    // Rewrites a stored key record (no packet thread runs here).
    static void edit(const keyRecord *k, const EVP_CIPHER *cipher, int tagLen) {
        ASSERT_NE(k, nullptr);
        const_cast<keyRecord *>(k)->cipher = cipher;
        const_cast<keyRecord *>(k)->tagLen = tagLen;
    }

    // ESP of the family with a CBC cipher and SHA-1, then the cipher and tag
    // length of both directions replaced; without hmac also the digest (none),
    // so that a received frame is not stopped by its HMAC before the cipher.
    static void esp(int family, const EVP_CIPHER *cipher, int tagLen, bool hmac = true) {
        testhost::command(std::string("ipsec") + std::to_string(family) + " add " + (family == 4 ? kCommon4 : kCommon6) +
                          " 16 0 12 aes128cbc sha1 x " + key(16) + " " + key(20) + " 1 " + key(16) + " " + key(20));
        neigh_entry *n = neigh_find(300);
        ASSERT_NE(n, nullptr);
        vrf2rib_entry *v = family == 4 ? vrf2rib4_find(1) : vrf2rib6_find(1);
        ASSERT_NE(v, nullptr);
        unsigned char *recs = table_records(&v->tunnels);
        ASSERT_EQ(table_arrayCount(recs), 1);
        const keyRecord *rx = family == 4 ? reinterpret_cast<tun4_entry *>(recs)->keys
                                          : reinterpret_cast<tun6_entry *>(recs)->keys;
        for (const keyRecord *k : {n->keys, rx}) {
            edit(k, cipher, tagLen);
            if (hmac) continue;
            const_cast<keyRecord *>(k)->digest = getHashAlg("none");
            const_cast<keyRecord *>(k)->hashLen = 0;
        }
    }
    // MACsec on port 1 with a CBC cipher, then its cipher, tag length and
    // AEAD flag replaced.
    static void macsec(const EVP_CIPHER *cipher, int tagLen, bool aead) {
        testhost::command("macsec add 1 35045 16 0 0 0 aes128cbc none " + key(16) + " " + key(16) + " " + key(12) +
                          " " + key(12) + " 00 00");
        int32_t port = 1;
        auto *p = table_lookup_t<port2vrf_entry>(&port2vrf_table, &port);
        ASSERT_NE(p, nullptr);
        for (const keyRecord *k : {p->macsecTx, p->macsecRx}) {
            edit(k, cipher, tagLen);
            const_cast<keyRecord *>(k)->flags = aead ? kKeyAead : 0;
        }
    }

    // A routed packet from host A that leaves through neighbour 300 (ESP) or
    // port 1 (MACsec).
    static std::vector<testhost::Sent> out(int family, bool toTunnel) {
        if (family == 4) {
            V4 v;
            v.dst = toTunnel ? "10.7.0.9" : "10.2.0.9";
            return send(udp4(v, 1, 2, filler(40)));
        }
        V6 v;
        v.dst = toTunnel ? "2001:db8:7::9" : "2001:db8:2::9";
        return send(udp6(v, 1, 2, filler(40)));
    }
    // An ESP packet from the tunnel's peer with any content, received on port 1.
    static void espIn(int family, size_t bytes) {
        Bytes body = filler(bytes, 0x5a);
        if (family == 4) {
            V4 v;
            v.src = "198.51.100.2";
            v.dst = "192.0.2.1";
            v.proto = 50;
            router::deliver(1, eth(kMac1, kHostB, 0x0800, ipv4(v, body)));
        } else {
            V6 v;
            v.src = "2001:db8::2";
            v.dst = "2001:db8::1";
            v.next = 50;
            router::deliver(1, eth(kMac1, kHostB, 0x86dd, ipv6(v, body)));
        }
    }
    // A MACsec frame from outside: the SecTAG and bytes (no key needed).
    static void macsecIn(size_t bytes) {
        Bytes body = cat({Bytes{0x0c, 0, 0, 0, 0, 7}, filler(bytes, 0x33)});
        router::deliver(1, eth(kMac1, kHostB, 0x88e5, body));
    }
};

struct Mismatch {
    const char *cipher;
    int tagLen;  // with the AEAD flag for MACsec
};

// Ciphers without AEAD steps with a tag length, and an AEAD cipher without.
const Mismatch kMismatches[] = {
    {"none", 16},      {"des", 16},       {"3des", 16},      {"blowfish", 16}, {"rc2", 16},   {"aes128cfb", 16},
    {"aes256cfb", 12}, {"aes128ofb", 16}, {"aes128ctr", 16}, {"aes256ctr", 8}, {"aes128cbc", 16},
    {"aes128ecb", 16}, {"aes128gcm", 0},
};

TEST_F(CryptoMismatch, EspFramesAreDroppedUnderCrypto) {
    for (int family : {4, 6}) {
        for (const Mismatch &m : kMismatches) {
            for (bool hmac : {true, false}) {
                SCOPED_TRACE(std::string(m.cipher) + " tag " + std::to_string(m.tagLen) + " ipv" + std::to_string(family) +
                             (hmac ? " sha1" : " no hmac"));
                const EVP_CIPHER *cipher = getEncrAlg(m.cipher);
                ASSERT_NE(cipher, nullptr);
                ASSERT_NE(getHashAlg("none"), nullptr);
                esp(family, cipher, m.tagLen, hmac);
                int64_t tx = cryptoDrops(0), rx = cryptoDrops(1);
                EXPECT_TRUE(out(family, true).empty());
                EXPECT_EQ(cryptoDrops(0), tx + 1);
                for (size_t bytes : {size_t(0), size_t(8), size_t(15), size_t(16), size_t(40), size_t(300)}) {
                    espIn(family, bytes);
                    EXPECT_TRUE(testhost::takeSent().empty()) << bytes;
                }
                EXPECT_EQ(cryptoDrops(1), rx + 6);
            }
        }
        // the same record with its own cipher and tag length sends again
        esp(family, getEncrAlg("aes128cbc"), 0);
        int64_t drops = cryptoDrops(0);
        EXPECT_EQ(out(family, true).size(), 1u);
        EXPECT_EQ(cryptoDrops(0), drops);
    }
}

TEST_F(CryptoMismatch, MacsecFramesAreDroppedUnderCrypto) {
    for (const Mismatch &m : kMismatches) {
        for (bool aead : {true, false}) {
            if (m.tagLen == 0 && !aead) continue;  // AEAD cipher: only the flag disagrees below
            SCOPED_TRACE(std::string(m.cipher) + " tag " + std::to_string(m.tagLen) + (aead ? " aead" : ""));
            const EVP_CIPHER *cipher = getEncrAlg(m.cipher);
            ASSERT_NE(cipher, nullptr);
            // an AEAD cipher with the flag clear; any other with the flag set
            // or a tag length alone
            macsec(cipher, m.tagLen, m.tagLen == 0 ? false : aead);
            int64_t tx = cryptoDrops(0), rx = cryptoDrops(1);
            for (int family : {4, 6}) EXPECT_TRUE(out(family, false).empty());
            EXPECT_EQ(cryptoDrops(0), tx + 2);
            for (size_t bytes : {size_t(0), size_t(2), size_t(16), size_t(47), size_t(48), size_t(300)}) {
                macsecIn(bytes);
                EXPECT_TRUE(testhost::takeSent().empty()) << bytes;
            }
            EXPECT_EQ(cryptoDrops(1), rx + 6);
        }
    }
    macsec(getEncrAlg("aes128cbc"), 0, false);
    int64_t drops = cryptoDrops(0);
    EXPECT_EQ(out(4, false).size(), 1u);
    EXPECT_EQ(cryptoDrops(0), drops);
}

}  // namespace
