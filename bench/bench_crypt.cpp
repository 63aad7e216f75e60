// Encryption pipelines: frames per second through processDataPacket on the
// null host into an ESP (AES-128-GCM, AES-128-CBC with HMAC-SHA1-96) or
// WireGuard neighbour, or out of a MACsec (GCM-AES-128) port, at 64-byte and
// 1400-byte frames; each beside the raw OpenSSL EVP calls the format needs,
// on a buffer of the same size in the same run: once with the cipher keyed
// for every frame (BM_RawEvp), and once as a tuned loop would run them, with
// a context keyed once per thread and only the IV or nonce set per frame,
// HMAC from digest states keyed once (BM_KeyedEvp, the fair reference).
//
// Every pipeline benchmark checks afterwards that each frame left on the
// expected port; one that drops reports an error instead of a rate.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/nullhost.h"
#include "qarel.h"

namespace {

constexpr int kInPort = 0;
constexpr int kOutPort = 1;
constexpr int kMacsecPort = 2;

const std::string kKey16 = "000102030405060708090a0b0c0d0e0f";
const std::string kKey32 = kKey16 + "101112131415161718191a1b1c1d1e1f";
const std::string kSha1Key = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3";

enum Kind { kEspGcm, kEspCbc, kWireguard, kMacsec };

void put16(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// Ethernet + IPv4 + UDP to dst, length bytes in all.
std::vector<uint8_t> frame(uint32_t dst, int length) {
    std::vector<uint8_t> f(size_t(length), 0);
    const uint8_t router[6] = {2, 0, 0, 0, 0, 1}, host[6] = {2, 0, 0, 0, 0, 2};
    memcpy(&f[0], router, 6);
    memcpy(&f[6], host, 6);
    put16(&f[12], 0x0800);
    uint8_t *ip = &f[14];
    ip[0] = 0x45;
    put16(ip + 2, uint32_t(length - 14));
    ip[8] = 64;
    ip[9] = 17;
    put16(ip + 12, 0x0a01);
    put16(ip + 14, 0x0002);
    put16(ip + 16, uint32_t(dst >> 16));
    put16(ip + 18, dst & 0xffff);
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += uint32_t(ip[i] << 8 | ip[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    put16(ip + 10, ~sum & 0xffff);
    put16(ip + 20, 4000);
    put16(ip + 22, 4001);
    put16(ip + 24, uint32_t(length - 34));
    return f;
}

struct Setup {
    Setup() {
        nullhost::start(4, 3);
        const std::string common = "_130_1_192.0.2.1_198.51.100.2_02:00:00:00:0b:01_1_02:00:00:00:00:11";
        for (const char *c : {"portvrf_add_0_1", "portvrf_add_1_1", "portvrf_add_2_1", "portvrf_add_130_1"})
            nullhost::command(c);
        nullhost::command("ipsec4_add_5000" + common + "_8_16_0_aes128gcm_none_0_" + kKey16 + "_01020304_1_" +
                          kKey16 + "_01020304");
        nullhost::command("ipsec4_add_5001" + common + "_16_0_12_aes128cbc_sha1_0_" + kKey16 + "_" + kSha1Key +
                          "_2_" + kKey16 + "_" + kSha1Key);
        nullhost::command("wireguard4_add_5002" + common + "_51820_51821_3_" + kKey32 + "_" + kKey32);
        nullhost::command("neigh4_add_5003_10.3.0.2_02:00:00:00:0b:02_1_02:00:00:00:00:12_2");
        nullhost::command("macsec_add_2_35045_1_0_16_3_aes128gcm_none_" + kKey16 + "_" + kKey16 +
                          "_0200000000120001_0200000000120001_00_00");
        nullhost::command("route4_add_10.5.0.0_16_5000_x_1");
        nullhost::command("route4_add_10.6.0.0_16_5001_x_1");
        nullhost::command("route4_add_10.7.0.0_16_5002_x_1");
        nullhost::command("route4_add_10.3.0.0_16_5003_x_1");
    }
};

Setup &setup() {
    static Setup s;
    return s;
}

uint32_t destinationOf(Kind k) {
    switch (k) {
        case kEspGcm:
            return 0x0a050001;
        case kEspCbc:
            return 0x0a060001;
        case kWireguard:
            return 0x0a070001;
        default:
            return 0x0a030001;
    }
}

void BM_Pipeline(benchmark::State &state, Kind kind, int length) {
    setup();
    packetContext ctx;
    nullhost::initThreadContext(ctx);
    std::vector<uint8_t> f = frame(destinationOf(kind), length);
    int out = kind == kMacsec ? kMacsecPort : kOutPort;
    uint64_t before = nullhost::sentByThisThread(out);
    for (auto _ : state) {
        memcpy(ctx.data + QAREL_HEADROOM, f.data(), f.size());
        ctx.stat = ifaceStat[kInPort];
        processDataPacket(&ctx, length, kInPort);
    }
    uint64_t sent = nullhost::sentByThisThread(out) - before;
    if (sent != uint64_t(state.iterations())) state.SkipWithError("frames did not leave on the expected port");
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// The EVP work of one frame of the format on a buffer of the payload size:
// cipher re-keyed in place (same cipher), AAD, encryption, tag; for CBC the
// HMAC from precomputed pads with plain digest calls.
void BM_RawEvp(benchmark::State &state, Kind kind, int length) {
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    EVP_MD_CTX *m = EVP_MD_CTX_new();
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr,
                                          kind == kEspCbc      ? "AES-128-CBC"
                                          : kind == kWireguard ? "ChaCha20-Poly1305"
                                                               : "AES-128-GCM",
                                          nullptr);
    EVP_MD *md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    unsigned char key[32] = {1}, iv[16] = {2}, aad[16] = {3}, pads[128] = {4}, digest[64];
    // the bytes each format encrypts for an IPv4 frame of this length
    int payload = length - 14;
    int n = kind == kMacsec ? length - 12 : kind == kEspCbc ? (payload + 2 + 15) / 16 * 16 : (payload + 2 + 3) / 4 * 4;
    if (kind == kWireguard) n = (payload / 16 + 1) * 16;
    std::vector<unsigned char> buf(size_t(n) + 64, 0x5a);
    EVP_CipherInit_ex(c, cipher, nullptr, key, iv, 1);
    bool ok = true;
    for (auto _ : state) {
        int outl = 0;
        ok &= EVP_CipherInit_ex(c, nullptr, nullptr, key, iv, 1) == 1;
        EVP_CIPHER_CTX_set_padding(c, 0);
        if (kind != kEspCbc) {
            ok &= EVP_EncryptUpdate(c, nullptr, &outl, aad, kind == kMacsec ? 20 : 8) == 1 || kind == kWireguard;
            ok &= EVP_EncryptUpdate(c, buf.data(), &outl, buf.data(), n) == 1;
            ok &= EVP_EncryptFinal_ex(c, buf.data() + n, &outl) == 1;
            ok &= EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, buf.data() + n) == 1;
        } else {
            ok &= EVP_EncryptUpdate(c, buf.data(), &outl, buf.data(), n) == 1;
            unsigned int dl = 0;
            ok &= EVP_DigestInit_ex(m, md, nullptr) == 1;
            EVP_DigestUpdate(m, pads, 64);
            EVP_DigestUpdate(m, buf.data(), size_t(n) + 24);
            EVP_DigestFinal_ex(m, digest, &dl);
            EVP_DigestInit_ex(m, md, nullptr);
            EVP_DigestUpdate(m, pads + 64, 64);
            EVP_DigestUpdate(m, digest, dl);
            EVP_DigestFinal_ex(m, buf.data() + n, &dl);
        }
        benchmark::DoNotOptimize(buf.data());
    }
    if (!ok) state.SkipWithError("EVP call failed");
    state.SetItemsProcessed(int64_t(state.iterations()));
    EVP_CIPHER_free(cipher);
    EVP_MD_free(md);
    EVP_MD_CTX_free(m);
    EVP_CIPHER_CTX_free(c);
}

// The same EVP work with the key set once: per frame only the IV or nonce
// (a counter, as the formats send), AAD, encryption and tag; for CBC the
// HMAC continues copies of inner and outer digest states keyed once.
void BM_KeyedEvp(benchmark::State &state, Kind kind, int length) {
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    EVP_MD_CTX *inner = EVP_MD_CTX_new(), *outer = EVP_MD_CTX_new(), *m = EVP_MD_CTX_new();
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr,
                                          kind == kEspCbc      ? "AES-128-CBC"
                                          : kind == kWireguard ? "ChaCha20-Poly1305"
                                                               : "AES-128-GCM",
                                          nullptr);
    EVP_MD *md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    unsigned char key[32] = {1}, iv[16] = {2}, aad[16] = {3}, pads[128] = {4}, digest[64];
    int payload = length - 14;
    int n = kind == kMacsec ? length - 12 : kind == kEspCbc ? (payload + 2 + 15) / 16 * 16 : (payload + 2 + 3) / 4 * 4;
    if (kind == kWireguard) n = (payload / 16 + 1) * 16;
    std::vector<unsigned char> buf(size_t(n) + 64, 0x5a);
    bool ok = EVP_CipherInit_ex(c, cipher, nullptr, key, iv, 1) == 1;
    EVP_CIPHER_CTX_set_padding(c, 0);
    ok &= EVP_DigestInit_ex(inner, md, nullptr) == 1 && EVP_DigestUpdate(inner, pads, 64) == 1;
    ok &= EVP_DigestInit_ex(outer, md, nullptr) == 1 && EVP_DigestUpdate(outer, pads + 64, 64) == 1;
    uint64_t counter = 0;
    for (auto _ : state) {
        int outl = 0;
        counter++;
        memcpy(iv + 4, &counter, sizeof(counter));
        if (kind != kEspCbc) {
            ok &= EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, iv, 1) == 1;
            ok &= EVP_EncryptUpdate(c, nullptr, &outl, aad, kind == kMacsec ? 20 : 8) == 1 || kind == kWireguard;
            ok &= EVP_EncryptUpdate(c, buf.data(), &outl, buf.data(), n) == 1;
            ok &= EVP_EncryptFinal_ex(c, buf.data() + n, &outl) == 1;
            ok &= EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, buf.data() + n) == 1;
        } else {
            ok &= EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, iv, 1) == 1;
            ok &= EVP_EncryptUpdate(c, buf.data(), &outl, buf.data(), n) == 1;
            unsigned int dl = 0;
            ok &= EVP_MD_CTX_copy_ex(m, inner) == 1;
            EVP_DigestUpdate(m, buf.data(), size_t(n) + 24);
            EVP_DigestFinal_ex(m, digest, &dl);
            ok &= EVP_MD_CTX_copy_ex(m, outer) == 1;
            EVP_DigestUpdate(m, digest, dl);
            EVP_DigestFinal_ex(m, buf.data() + n, &dl);
        }
        benchmark::DoNotOptimize(buf.data());
    }
    if (!ok) state.SkipWithError("EVP call failed");
    state.SetItemsProcessed(int64_t(state.iterations()));
    EVP_CIPHER_free(cipher);
    EVP_MD_free(md);
    EVP_MD_CTX_free(m);
    EVP_MD_CTX_free(outer);
    EVP_MD_CTX_free(inner);
    EVP_CIPHER_CTX_free(c);
}

#define QAREL_CRYPT_BENCH(name, kind)                                            \
    BENCHMARK_CAPTURE(BM_Pipeline, name##_64, kind, 64)->UseRealTime();     \
    BENCHMARK_CAPTURE(BM_RawEvp, name##_64, kind, 64)->UseRealTime();       \
    BENCHMARK_CAPTURE(BM_KeyedEvp, name##_64, kind, 64)->UseRealTime();     \
    BENCHMARK_CAPTURE(BM_Pipeline, name##_1400, kind, 1400)->UseRealTime(); \
    BENCHMARK_CAPTURE(BM_RawEvp, name##_1400, kind, 1400)->UseRealTime();   \
    BENCHMARK_CAPTURE(BM_KeyedEvp, name##_1400, kind, 1400)->UseRealTime();

QAREL_CRYPT_BENCH(esp_gcm, kEspGcm)
QAREL_CRYPT_BENCH(esp_cbc_sha1, kEspCbc)
QAREL_CRYPT_BENCH(wireguard, kWireguard)
QAREL_CRYPT_BENCH(macsec, kMacsec)

}  // namespace

BENCHMARK_MAIN();
