// The packet thread's cipher contexts keyed once per key record: frames
// after a rekey use the new key, a context keyed from a record that was
// freed is wiped, steady-state frames make no OpenSSL allocation, and no
// block OpenSSL frees still holds a key.
#include <gtest/gtest.h>
#include <malloc.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/retire.h"
#include "egress/crypt.h"
#include "state/crypto.h"
#include "state/keys.h"
#include "support/router.h"

namespace {

using namespace ipframes;
using router::kHostB;
using router::kMac1;

// OpenSSL's allocations, counted while counting is on, and every block it
// frees searched for the watched bytes (a key) unless cleansed first.  The
// functions are installed before main, ahead of OpenSSL's first allocation.
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
std::atomic<long> keyInFreed{0};
unsigned char watched[32];
std::atomic<size_t> watchedLen{0};

bool holdsWatched(const void *p) {
    size_t n = watchedLen.load(), size = malloc_usable_size(const_cast<void *>(p));
    if (n == 0 || size < n) return false;
    return memmem(p, size, watched, n) != nullptr;
}
void *countedMalloc(size_t n, const char *, int) {
    if (counting.load(std::memory_order_relaxed)) allocations++;
    return malloc(n);
}
void *countedRealloc(void *p, size_t n, const char *, int) {
    if (counting.load(std::memory_order_relaxed)) allocations++;
    if (p != nullptr && holdsWatched(p)) {
        // realloc would leave the old block unwiped: move it by hand
        size_t old = malloc_usable_size(p);
        void *q = malloc(n);
        if (q != nullptr) memcpy(q, p, old < n ? old : n);
        keyInFreed++;
        free(p);
        return q;
    }
    return realloc(p, n);
}
void countedFree(void *p, const char *, int) {
    if (p != nullptr && holdsWatched(p)) keyInFreed++;
    free(p);
}
const bool installed = CRYPTO_set_mem_functions(countedMalloc, countedRealloc, countedFree) == 1;

constexpr const char *kCommon4 = "300 130 1 192.0.2.1 198.51.100.2 02:00:00:00:0b:01 1 02:00:00:00:00:11";

Bytes keyBytes(int n, int seed) {
    Bytes b(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) b[size_t(i)] = uint8_t(seed * 29 + i * 7 + 3);
    return b;
}
std::string hexOf(const Bytes &b) {
    static const char *d = "0123456789abcdef";
    std::string s;
    for (uint8_t v : b) s += {d[v >> 4], d[v & 15]};
    return s;
}
std::string wireguardLine(const Bytes &tx) {
    return std::string("wireguard4 add ") + kCommon4 + " 1 2 3 " + hexOf(tx) + " " + hexOf(keyBytes(32, 99));
}

neigh_entry *neighbour() { return neigh_find(300); }

// An IPv4 packet sent through neighbour 300; the frame that left.
Bytes through(const Bytes &ip) {
    packetContext &c = testhost::context();
    refillContext(&c);
    int pos = 600;
    put16(c.data + pos, 0x0800);
    memcpy(c.data + pos + 2, ip.data(), ip.size());
    int len = pos + 2 + int(ip.size()) - QAREL_HEADROOM;
    c.sgt = 0;
    send2neigh(&c, neighbour(), pos, len, 0x0800);
    auto sent = testhost::takeSent();
    return sent.size() == 1 ? sent[0].frame : Bytes{};
}

// Whether the WireGuard transport frame f (Ethernet, IPv4, UDP) opens under
// key and carries ip.
bool wireguardOpens(const Bytes &f, const Bytes &key, const Bytes &ip) {
    size_t at = 14 + 20 + 8;
    if (f.size() < at + 32) return false;
    unsigned char nonce[12] = {0};
    memcpy(nonce + 4, &f[at + 8], 8);
    size_t n = f.size() - at - 32;
    Bytes plain(n + 16);
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    int out = 0;
    bool ok = EVP_DecryptInit_ex(c, EVP_chacha20_poly1305(), nullptr, key.data(), nonce) == 1 &&
              EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<unsigned char *>(&f[at + 16 + n])) == 1 &&
              EVP_DecryptUpdate(c, plain.data(), &out, &f[at + 16], int(n)) == 1 &&
              EVP_DecryptFinal_ex(c, plain.data() + out, &out) == 1;
    EVP_CIPHER_CTX_free(c);
    return ok && n >= ip.size() && memcmp(plain.data(), ip.data(), ip.size()) == 0;
}

struct KeyedContexts : router::Fixture {};

// Every rekey publishes a new record: the next frame is sealed with the new
// key (a context keyed from the old one would fail to open), the context of
// the retired record is wiped once it is freed, and the thread holds no more
// contexts after many rekeys than after one.  A record built in the slot of
// a freed one gets a context of its own (next test).
TEST_F(KeyedContexts, FollowTheKeyRecordThroughRekeyAndRetirement) {
    Bytes ip = udp4(V4{}, 1, 2, filler(40));
    Bytes key = keyBytes(32, 1);
    testhost::command(wireguardLine(key));
    ASSERT_TRUE(wireguardOpens(through(ip), key, ip));
    ASSERT_TRUE(wireguardOpens(through(ip), key, ip)) << "the kept context";
    retireDrain();
    through(ip);
    int held = keyedContexts();
    for (int round = 2; round < 8; round++) {
        SCOPED_TRACE(round);
        const keyRecord *old = neighbour()->keys;
        uint64_t oldGeneration = old->generation;
        EXPECT_TRUE(keyedContextFor(oldGeneration));
        Bytes next = keyBytes(32, round);
        testhost::command(wireguardLine(next));
        Bytes f = through(ip);
        EXPECT_TRUE(wireguardOpens(f, next, ip));
        EXPECT_FALSE(wireguardOpens(f, key, ip));
        retireDrain();
        EXPECT_TRUE(keyRecordWiped(old));
        EXPECT_TRUE(wireguardOpens(through(ip), next, ip));
        EXPECT_FALSE(keyedContextFor(oldGeneration)) << "wiped once its record was freed";
        EXPECT_EQ(keyedContexts(), held);
        key = next;
    }
}

// The same slot, the same pointer, new keys: one direction's record freed
// and its slot taken by the next record; the next frame must use the new
// key even though the record sits at the old address.
TEST_F(KeyedContexts, ARecordInAReusedSlotIsKeyedAgain) {
    Bytes ip = udp4(V4{}, 1, 2, filler(40));
    std::vector<std::pair<const keyRecord *, uint64_t>> seen;
    bool reused = false;
    for (int round = 0; round < 6; round++) {
        Bytes key = keyBytes(32, 60 + round);
        testhost::command(wireguardLine(key));
        const keyRecord *k = neighbour()->keys;
        for (auto &s : seen) reused |= s.first == k && s.second != k->generation;
        seen.push_back({k, k->generation});
        EXPECT_TRUE(wireguardOpens(through(ip), key, ip)) << round;
        retireDrain();
    }
    EXPECT_TRUE(reused) << "freed slots are taken again (last in, first out)";
}

// More tunnels than the thread keeps contexts in one table: records whose
// slots share an entry take turns in it, each frame under its own key.
TEST_F(KeyedContexts, ManyTunnelsEachSealWithTheirOwnKey) {
    constexpr int kTunnels = 160;
    Bytes ip = udp4(V4{}, 1, 2, filler(40));
    for (int i = 0; i < kTunnels; i++)
        testhost::command("wireguard4 add " + std::to_string(1000 + i) + " 130 1 192.0.2.1 198.51.100." +
                          std::to_string(10 + i) + " 02:00:00:00:0b:01 1 02:00:00:00:00:11 1 2 3 " +
                          hexOf(keyBytes(32, 100 + i)) + " " + hexOf(keyBytes(32, 99)));
    for (int pass = 0; pass < 2; pass++) {
        int opened = 0;
        for (int i = 0; i < kTunnels; i++) {
            packetContext &c = testhost::context();
            refillContext(&c);
            put16(c.data + 600, 0x0800);
            memcpy(c.data + 602, ip.data(), ip.size());
            send2neigh(&c, neigh_find(1000 + i), 600, 602 + int(ip.size()) - QAREL_HEADROOM, 0x0800);
            auto sent = testhost::takeSent();
            opened += sent.size() == 1 && wireguardOpens(sent[0].frame, keyBytes(32, 100 + i), ip);
        }
        EXPECT_EQ(opened, kTunnels) << "pass " << pass;
    }
}

// Steady state: after the first frame of each record, ESP-GCM, WireGuard
// and MACsec frames (sent and received) allocate nothing in OpenSSL.  Then
// every record is deleted: no block OpenSSL frees, then or at the next
// frame, holds the ESP key.
TEST_F(KeyedContexts, SteadyFramesAllocateNothingAndFreedContextsHoldNoKey) {
    ASSERT_TRUE(installed) << "OpenSSL allocated before the counting functions were installed";
    Bytes espKey = keyBytes(16, 7), wgKey = keyBytes(32, 8), msKey = keyBytes(16, 9);
    std::string esp = std::string("ipsec4 add ") + kCommon4 + " 8 16 0 aes128gcm none x " + hexOf(keyBytes(16, 6)) +
                      " 01020304 1 " + hexOf(espKey) + " 01020304";
    // and ESP AES-128-CBC with HMAC-SHA1 through neighbour 301
    std::string cbc = "ipsec4 add 301 130 1 192.0.2.1 198.51.100.3 02:00:00:00:0b:01 1 02:00:00:00:00:11 16 0 12 "
                      "aes128cbc sha1 x " +
                      hexOf(keyBytes(16, 10)) + " " + hexOf(keyBytes(20, 11)) + " 2 " + hexOf(keyBytes(16, 12)) + " " +
                      hexOf(keyBytes(20, 13));
    testhost::commands({"portvrf add 130 1", "myaddr4 add 192.0.2.1 32 x 1", esp, "route4 add 10.9.0.0 16 300 x 1",
                        cbc, "route4 add 10.10.0.0 16 301 x 1"});
    // MACsec on port 1 without the MACs in the ICV, receive key = transmit
    // key, so that a sent frame comes back in with its MACs swapped
    testhost::command("macsec add 1 35045 1 0 16 2 aes128gcm none " + hexOf(msKey) + " " + hexOf(msKey) +
                      " 0200000000110001 0200000000110001 00 00");
    V4 espDst, cbcDst;
    espDst.dst = "10.9.0.9";
    cbcDst.dst = "10.10.0.9";
    Bytes toEsp = udp4(espDst, 1, 2, filler(40));
    Bytes toCbc = udp4(cbcDst, 1, 2, filler(40));
    Bytes toPort1 = udp4(V4{}, 1, 2, filler(40));
    auto round = [&](int frames) {
        int ok = 0;
        for (int i = 0; i < frames; i++) {
            ok += send(toEsp).size() == 1;
            ok += send(toCbc).size() == 1;
            auto out = send(toPort1);
            if (out.size() != 1) continue;
            Bytes back = out[0].frame;
            std::swap_ranges(back.begin(), back.begin() + 6, back.begin() + 6);
            router::deliver(1, back);
            ok += testhost::takeSent().size() == 1;  // decrypted, routed out of port 1 again
        }
        return ok;
    };
    ASSERT_EQ(send(toEsp).size(), 1u) << "ESP";
    ASSERT_EQ(send(toCbc).size(), 1u) << "ESP CBC+HMAC";
    auto first = send(toPort1);
    ASSERT_EQ(first.size(), 1u) << "MACsec";
    ASSERT_EQ(round(2), 6);
    counting = true;
    int ok = round(200);
    counting = false;
    EXPECT_EQ(ok, 600);
    EXPECT_EQ(allocations.load(), 0) << "OpenSSL allocations in 200 rounds of steady frames";

    memcpy(watched, espKey.data(), espKey.size());
    watchedLen = espKey.size();
    // the search itself: a block freed without cleansing is found
    auto *probe = static_cast<unsigned char *>(OPENSSL_malloc(64));
    ASSERT_NE(probe, nullptr);
    memcpy(probe + 9, espKey.data(), espKey.size());
    OPENSSL_free(probe);
    ASSERT_EQ(keyInFreed.exchange(0), 1);
    testhost::command("ipsec4 del" + esp.substr(std::string("ipsec4 add").size()));
    testhost::command("route4 del 10.9.0.0 16 300 x 1");
    retireDrain();
    EXPECT_EQ(round(1), 3) << "the next frames sweep the context of the freed ESP record (CBC and MACsec frames still leave)";
    testhost::command("macsec del 1 35045 1 0 16 2 aes128gcm none " + hexOf(msKey) + " " + hexOf(msKey) +
                      " 0200000000110001 0200000000110001 00 00");
    retireDrain();
    watchedLen = 0;
    EXPECT_EQ(keyInFreed.load(), 0) << "freed blocks that still held the key";
}

// The HMAC of a key record from the digest states it keeps (state/hmac.h)
// equals OpenSSL's HMAC for every digest, whole or fed in pieces, with no
// OpenSSL allocation where the record keeps the states; SHA-3, which has no
// plain state, takes the EVP path and gives the same HMAC.
TEST_F(KeyedContexts, KeptHmacStatesGiveTheStandardHmacWithoutAllocating) {
    ASSERT_TRUE(installed) << "OpenSSL allocated before the counting functions were installed";
    struct DigestCase {
        const char *name;
        int keyLen;
        bool kept;
    };
    const DigestCase digests[] = {{"md5", 16, true},     {"sha1", 20, true},     {"sha224", 28, true},
                                  {"sha256", 32, true},  {"sha256", 100, true},  {"sha384", 48, true},
                                  {"sha512", 64, true},  {"sha512", 200, true},  {"sha3256", 32, false}};
    Bytes data = filler(1500);
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    ASSERT_NE(md, nullptr);
    for (const DigestCase &dc : digests) {
        const EVP_MD *digest = getHashAlg(dc.name);
        ASSERT_NE(digest, nullptr) << dc.name;
        Bytes key = keyBytes(dc.keyLen, 21);
        keyRecord *k = keyRecordNew();
        k->digest = digest;
        memcpy(k->hmac, key.data(), key.size());
        int len = dc.keyLen;
        myHmacSetup(digest, k->hmac, &len, kKeySize);
        k->hmacLen = len;
        hmacKeep(k);
        EXPECT_EQ(k->hmacKind != kHmacNone, dc.kept) << dc.name;
        for (int n : {0, 1, 55, 64, 129, 1400}) {
            unsigned char ref[EVP_MAX_MD_SIZE], whole[EVP_MAX_MD_SIZE], pieces[EVP_MAX_MD_SIZE];
            unsigned int refLen = 0;
            ASSERT_NE(HMAC(digest, key.data(), int(key.size()), data.data(), size_t(n), ref, &refLen), nullptr);
            allocations = 0;
            counting = true;
            bool okWhole = hmacOf(k, md, data.data(), n, whole);
            bool okPieces;
            {
                hmacRun h;
                okPieces = h.start(k, md) && h.update(data.data(), size_t(n / 3)) &&
                           h.update(data.data() + n / 3, size_t(n - n / 3)) && h.finish(pieces);
            }
            counting = false;
            ASSERT_TRUE(okWhole && okPieces) << dc.name << " " << n;
            EXPECT_EQ(memcmp(whole, ref, refLen), 0) << dc.name << " key " << dc.keyLen << ", " << n << " bytes";
            EXPECT_EQ(memcmp(pieces, ref, refLen), 0) << dc.name << " key " << dc.keyLen << ", " << n << " bytes";
            if (dc.kept) EXPECT_EQ(allocations.load(), 0) << dc.name << " " << n;
        }
        keyRecordFree(k);
    }
    EVP_MD_CTX_free(md);
}

}  // namespace
