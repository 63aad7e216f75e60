// Rekeying under traffic: packet threads send and receive MACsec and ESP
// frames while the command thread replaces the keys again and again.  Every
// frame sent must verify under exactly one whole key set (never half of an
// old and half of a new key or IV), and every received frame that is
// forwarded must come out whole.  Run under ThreadSanitizer as well.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/retire.h"
#include "state/keys.h"
#include "support/router.h"

namespace {

using namespace ipframes;
using router::kHostA;
using router::kHostB;
using router::kMac0;
using router::kMac1;

constexpr int kSets = 4;

// Key set j: the same line layout, different key, IV and salt bytes.
Bytes bytesOf(int n, int j, int salt) {
    Bytes b(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) b[size_t(i)] = uint8_t(j * 37 + salt * 11 + i * 7 + 1);
    return b;
}
std::string hexOf(const Bytes &b) {
    static const char *d = "0123456789abcdef";
    std::string s;
    for (uint8_t v : b) s += {d[v >> 4], d[v & 15]};
    return s;
}
struct KeySet {
    Bytes msTx, msRx, msTxIv, msRxIv;  // MACsec keys (16) and IVs (8)
    Bytes espTx, espRx, saltTx, saltRx;  // ESP keys (16) and salts (4)
};
// The receive keys stay the same bytes in every set (each line still
// builds new key records): every frame from outside must verify, so one
// checked with a record that is freed, wiped or half built shows as a drop.
KeySet keySet(int j) {
    return {bytesOf(16, j, 1), bytesOf(16, 0, 2), bytesOf(8, j, 3), bytesOf(8, 0, 4),
            bytesOf(16, j, 5), bytesOf(16, 0, 6), bytesOf(4, j, 7), bytesOf(4, 0, 8)};
}
std::string macsecLine(const KeySet &k) {
    return "macsec add 1 35045 1 0 16 3 aes128gcm none " + hexOf(k.msRx) + " " + hexOf(k.msTx) + " " +
           hexOf(k.msRxIv) + " " + hexOf(k.msTxIv) + " 00 00";
}
constexpr const char *kEsp = "300 130 2 192.0.2.1 198.51.100.2 02:00:00:00:0c:01 1 02:00:00:00:00:12";
constexpr uint32_t kSpi = 4660;
std::string espLine(const KeySet &k) {
    return std::string("ipsec4 add ") + kEsp + " 8 16 0 aes128gcm none x " + hexOf(k.espRx) + " " + hexOf(k.saltRx) +
           " " + std::to_string(kSpi) + " " + hexOf(k.espTx) + " " + hexOf(k.saltTx);
}

// AES-128-GCM with a 16-byte tag: seals plain (returns ciphertext and tag) or
// opens sealed (false when the tag does not verify).
Bytes seal(const Bytes &key, const Bytes &nonce, const Bytes &aad, const Bytes &plain) {
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    int n = 0;
    Bytes out(plain.size() + 16);
    EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr);
    EVP_EncryptInit_ex(c, nullptr, nullptr, key.data(), nonce.data());
    EVP_EncryptUpdate(c, nullptr, &n, aad.data(), int(aad.size()));
    EVP_EncryptUpdate(c, out.data(), &n, plain.data(), int(plain.size()));
    EVP_EncryptFinal_ex(c, out.data() + plain.size(), &n);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size());
    EVP_CIPHER_CTX_free(c);
    return out;
}
bool opens(const Bytes &key, const Bytes &nonce, const Bytes &aad, const unsigned char *sealed, size_t len) {
    if (len < 16) return false;
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    int n = 0;
    Bytes out(len + 1);
    EVP_DecryptInit_ex(c, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr);
    EVP_DecryptInit_ex(c, nullptr, nullptr, key.data(), nonce.data());
    EVP_DecryptUpdate(c, nullptr, &n, aad.data(), int(aad.size()));
    EVP_DecryptUpdate(c, out.data(), &n, sealed, int(len - 16));
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char *>(sealed + len - 16));
    bool ok = EVP_DecryptFinal_ex(c, out.data(), &n) == 1;
    EVP_CIPHER_CTX_free(c);
    return ok;
}
Bytes cut(const Bytes &f, size_t from, size_t n) { return Bytes(f.begin() + long(from), f.begin() + long(from + n)); }

// The key sets a sent frame verifies under.
int macsecSetsOf(const Bytes &f, const std::vector<KeySet> &sets) {
    if (f.size() < 20 + 16 || get16(f, 12) != 35045) return -1;
    Bytes aad = cat({cut(f, 0, 12), cut(f, 12, 8)});
    int found = 0;
    for (const KeySet &k : sets)
        if (opens(k.msTx, cat({k.msTxIv, cut(f, 16, 4)}), aad, f.data() + 20, f.size() - 20)) found++;
    return found;
}
int espSetsOf(const Bytes &f, const std::vector<KeySet> &sets) {
    size_t esp = 14 + 20;
    if (f.size() < esp + 16 + 16 || f[14 + 9] != 50) return -1;
    Bytes aad = cut(f, esp, 8);
    int found = 0;
    for (const KeySet &k : sets)
        if (opens(k.espTx, cat({k.saltTx, cut(f, esp + 8, 8)}), aad, f.data() + esp + 16, f.size() - esp - 16))
            found++;
    return found;
}

// Frames from outside sealed with key set j: MACsec on port 1 and ESP on
// port 2, each carrying an IPv4 packet for host A.
Bytes innerFor(int fill) {
    V4 v;
    v.src = "10.2.0.2";
    v.dst = "10.1.0.2";
    return udp4(v, 7, 8, filler(size_t(fill)));
}
Bytes macsecIn(const KeySet &k, uint32_t pn) {
    Bytes macs = cat({mac(kMac1), mac(kHostB)});
    Bytes tag = {0x88, 0xe5, 0x0c, 0, uint8_t(pn >> 24), uint8_t(pn >> 16), uint8_t(pn >> 8), uint8_t(pn)};
    Bytes plain = cat({Bytes{0x08, 0x00}, innerFor(60)});
    return cat({macs, tag, seal(k.msRx, cat({k.msRxIv, cut(tag, 4, 4)}), cat({macs, tag}), plain)});
}
Bytes espIn(const KeySet &k, uint32_t seq) {
    Bytes inner = innerFor(70);
    size_t pad = 4 - (inner.size() + 2) % 4;
    if (pad == 4) pad = 0;
    Bytes trailer;
    for (size_t i = 0; i < pad; i++) trailer.push_back(uint8_t(i + 1));
    trailer.push_back(uint8_t(pad));
    trailer.push_back(4);
    Bytes head = {0, 0, uint8_t(kSpi >> 8), uint8_t(kSpi), uint8_t(seq >> 24), uint8_t(seq >> 16), uint8_t(seq >> 8),
                  uint8_t(seq)};
    Bytes iv = bytesOf(8, int(seq), 9);
    Bytes body = cat({head, iv, seal(k.espRx, cat({k.saltRx, iv}), head, cat({inner, trailer}))});
    V4 o;
    o.src = "198.51.100.2";
    o.dst = "192.0.2.1";
    o.proto = 50;
    return eth("02:00:00:00:00:12", "02:00:00:00:0c:01", 0x0800, ipv4(o, body));
}

struct Rekey : router::Fixture {
    void SetUp() override {
        router::Fixture::SetUp();
        testhost::countSentOnly(false);
        router::routedPort(2, 1);
        testhost::commands({"portvrf add 130 1", "myaddr4 add 192.0.2.1 32 x 1", "route4 add 10.7.0.0 16 300 x 1"});
    }
};

TEST_F(Rekey, RekeyUnderTrafficUsesOneWholeKey) {
    std::vector<KeySet> sets;
    for (int j = 0; j < kSets; j++) sets.push_back(keySet(j));
    retireDrain();
    int live = keyRecordsLive();
    testhost::commands({macsecLine(sets[0]), espLine(sets[0])});
    constexpr int kThreads = 2, kRounds = 2000;
    // what each thread sends: to host B (MACsec out of port 1), through the
    // tunnel (ESP out of port 2), and the two sealed frames from outside
    Bytes toB, toTunnel;
    {
        V4 v;
        v.dst = "10.2.0.9";
        toB = eth(kMac0, kHostA, 0x0800, udp4(v, 1, 2, filler(50)));
        v.dst = "10.7.0.9";
        toTunnel = eth(kMac0, kHostA, 0x0800, udp4(v, 1, 2, filler(40)));
    }
    std::vector<Bytes> fromOutside = {macsecIn(sets[0], 7), espIn(sets[0], 9)};
    std::vector<int> inPorts = {1, 2};
    std::atomic<int> running{kThreads};
    auto worker = [&] {
        packetContext ctx;
        memset(&ctx, 0, sizeof(ctx));
        if (initContext(&ctx) == 0) {
            const Bytes *frames[4] = {&toB, &toTunnel, &fromOutside[0], &fromOutside[1]};
            const int ports[4] = {0, 0, inPorts[0], inPorts[1]};
            for (int i = 0; i < 4 * kRounds; i++) {
                if (ctx.data == nullptr && allocPack(&ctx.dataHandle, &ctx.data, QAREL_BUFFER_SIZE, ctx.scar) != 0) break;
                refillContext(&ctx);
                const Bytes &f = *frames[i % 4];
                memcpy(ctx.data + QAREL_HEADROOM, f.data(), f.size());
                ctx.stat = ifaceStat[ports[i % 4]];
                processDataPacket(&ctx, int(f.size()), ports[i % 4]);
            }
        }
        running.fetch_sub(1);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) threads.emplace_back(worker);
    // the command thread rekeys both until the traffic ends, at least a few
    // dozen times
    int rekeys = 0;
    for (; running.load() > 0 || rekeys < 40; rekeys++) {
        const KeySet &k = sets[size_t(rekeys % kSets)];
        testhost::commands({macsecLine(k), espLine(k)});
    }
    for (auto &t : threads) t.join();
    testhost::commands({macsecLine(sets[0]), espLine(sets[0])});
    retireDrain();

    int macsecOut = 0, espOut = 0, forwarded = 0;
    Bytes expectMacsec = eth(kHostA, kMac0, 0x0800, innerFor(60)), expectEsp = eth(kHostA, kMac0, 0x0800, innerFor(70));
    expectMacsec[14 + 8]--, expectEsp[14 + 8]--;  // TTL 63
    for (auto *e : {&expectMacsec, &expectEsp}) {
        Bytes ip = cut(*e, 14, e->size() - 14);
        ip[10] = ip[11] = 0;
        uint32_t s = 0;
        for (size_t i = 0; i < 20; i += 2) s += uint32_t(ip[i]) << 8 | ip[i + 1];
        while (s >> 16) s = (s & 0xffff) + (s >> 16);
        (*e)[14 + 10] = uint8_t(~s >> 8);
        (*e)[14 + 11] = uint8_t(~s);
    }
    for (const auto &s : testhost::takeSent()) {
        if (s.port == 1) {
            EXPECT_EQ(macsecSetsOf(s.frame, sets), 1) << "a MACsec frame sealed with a mixture of keys";
            macsecOut++;
        } else if (s.port == 2) {
            EXPECT_EQ(espSetsOf(s.frame, sets), 1) << "an ESP frame sealed with a mixture of keys";
            espOut++;
        } else if (s.port == 0) {
            EXPECT_TRUE(s.frame == expectMacsec || s.frame == expectEsp) << "a received frame came out damaged";
            forwarded++;
        }
    }
    EXPECT_EQ(macsecOut, kThreads * kRounds);
    EXPECT_EQ(espOut, kThreads * kRounds);
    EXPECT_EQ(forwarded, 2 * kThreads * kRounds);
    EXPECT_EQ(testhost::portStat(1)->dropPackets + testhost::portStat(2)->dropPackets, 0);
    // only the records of the last keys stay
    EXPECT_EQ(keyRecordsLive(), live + 4);
}

}  // namespace
