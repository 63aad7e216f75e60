// Rekeying under traffic: packet threads send and receive MACsec and ESP
// frames, and OpenVPN and WireGuard frames, while the command thread
// replaces the keys again and again.  Every frame sent must verify under
// exactly one whole key set (never half of an old and half of a new key or
// IV), and every received frame that is forwarded must come out whole.  Run
// under ThreadSanitizer as well.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/retire.h"
#include "core/trace.h"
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

// ---- OpenVPN and WireGuard. ----

// Key set j of the two tunnels: OpenVPN's one cipher key and one HMAC key
// serve both directions, so they change with every set; WireGuard's receive
// key is the same bytes in every set (each line still builds new records),
// so that every WireGuard frame from outside must open.
struct TunnelKeys {
    Bytes ovKey, ovHmac, wgTx, wgRx;
};
TunnelKeys tunnelKeys(int j) { return {bytesOf(16, j, 21), bytesOf(20, j, 22), bytesOf(32, j, 23), bytesOf(32, 0, 24)}; }
// Tunnel 300 (interface 130) and 301 (interface 131) out of port 2; the
// OpenVPN data channel's second header word is 77, WireGuard's peer index 9.
constexpr uint32_t kOvWord = 77, kWgIndex = 9;
std::string openvpnLine(const TunnelKeys &k) {
    return std::string("openvpn4 add ") + kEsp + " 1194 1195 " + std::to_string(kOvWord) + " 16 20 aes128cbc sha1 " +
           hexOf(k.ovKey) + " " + hexOf(k.ovHmac);
}
std::string wireguardLine(const TunnelKeys &k) {
    return "wireguard4 add 301 131 2 192.0.2.1 198.51.100.3 02:00:00:00:0c:02 1 02:00:00:00:00:12 51820 51821 " +
           std::to_string(kWgIndex) + " " + hexOf(k.wgTx) + " " + hexOf(k.wgRx);
}

// AES-128-CBC over whole blocks, without padding of its own.
Bytes cbc(const Bytes &key, const Bytes &iv, const Bytes &in, bool encrypt) {
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    Bytes out(in.size() + 16);
    EVP_CipherInit_ex(c, EVP_aes_128_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_CipherUpdate(c, out.data(), &n, in.data(), int(in.size()));
    EVP_CipherFinal_ex(c, out.data() + n, &m);
    EVP_CIPHER_CTX_free(c);
    out.resize(size_t(n + m));
    return out;
}
Bytes hmacSha1(const Bytes &key, const Bytes &data) {
    Bytes md(20);
    unsigned int n = 0;
    HMAC(EVP_sha1(), key.data(), int(key.size()), data.data(), data.size(), md.data(), &n);
    return md;
}
// ChaCha20-Poly1305 without additional data: seals plain (ciphertext and
// tag) or opens sealed (empty when the tag does not verify).
Bytes chachaSeal(const Bytes &key, const Bytes &nonce, const Bytes &plain) {
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    int n = 0;
    Bytes out(plain.size() + 16);
    EVP_EncryptInit_ex(c, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data());
    EVP_EncryptUpdate(c, out.data(), &n, plain.data(), int(plain.size()));
    EVP_EncryptFinal_ex(c, out.data() + plain.size(), &n);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plain.size());
    EVP_CIPHER_CTX_free(c);
    return out;
}
Bytes chachaOpen(const Bytes &key, const Bytes &nonce, const Bytes &sealed) {
    if (sealed.size() < 16) return {};
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    int n = 0;
    Bytes out(sealed.size());
    EVP_DecryptInit_ex(c, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data());
    EVP_DecryptUpdate(c, out.data(), &n, sealed.data(), int(sealed.size() - 16));
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<unsigned char *>(sealed.data() + sealed.size() - 16));
    bool ok = EVP_DecryptFinal_ex(c, out.data(), &n) == 1;
    EVP_CIPHER_CTX_free(c);
    if (!ok) return {};
    out.resize(sealed.size() - 16);
    return out;
}
Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
Bytes le64(uint64_t v) {
    Bytes b(8);
    for (int i = 0; i < 8; i++) b[size_t(i)] = uint8_t(v >> (8 * i));
    return b;
}
bool startsWith(const Bytes &b, const Bytes &prefix) {
    return b.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), b.begin());
}
// An IPv4 packet as the router forwards it: TTL one less, checksum anew.
Bytes forwardedIp(Bytes ip) {
    ip[8]--;
    ip[10] = ip[11] = 0;
    uint32_t s = 0;
    for (size_t i = 0; i < 20; i += 2) s += uint32_t(ip[i]) << 8 | ip[i + 1];
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    ip[10] = uint8_t(~s >> 8);
    ip[11] = uint8_t(~s);
    return ip;
}

// Where the tunnel payload of a frame sent out of port 2 starts (behind
// Ethernet, IPv4 and UDP), when its UDP destination port is dport.
constexpr size_t kUdpPayload = 14 + 20 + 8;
bool sentTo(const Bytes &f, int dport) {
    return f.size() > kUdpPayload && get16(f, 12) == 0x0800 && f[14 + 9] == 17 && get16(f, 14 + 20 + 2) == dport;
}

// The key sets an OpenVPN frame sent into the tunnel verifies under: its
// HMAC (of IV and ciphertext) matches and the ciphertext opens, under the
// same set, to the packet id, word 77, the packet and its PKCS#7 padding.
int openvpnSetsOf(const Bytes &f, const std::vector<TunnelKeys> &sets, const Bytes &packet) {
    if (!sentTo(f, 1195) || f.size() < kUdpPayload + 20 + 16 + 16) return -1;
    Bytes mac = cut(f, kUdpPayload, 20), iv = cut(f, kUdpPayload + 20, 16);
    Bytes ct = cut(f, kUdpPayload + 36, f.size() - kUdpPayload - 36);
    if (ct.size() % 16 != 0) return -1;
    int found = 0;
    for (const TunnelKeys &k : sets) {
        if (hmacSha1(k.ovHmac, cat({iv, ct})) != mac) continue;
        Bytes plain = cbc(k.ovKey, iv, ct, false);
        size_t pad = plain.back();
        if (pad < 1 || pad > 16 || plain.size() != 8 + packet.size() + pad) continue;
        if (get32(plain, 4) != kOvWord || !std::equal(packet.begin(), packet.end(), plain.begin() + 8)) continue;
        found++;
    }
    return found;
}
// The key sets a WireGuard frame sent into the tunnel opens under, to the
// packet and its zero padding: type 4, the peer index, the little-endian
// counter (the nonce's last 8 bytes), ciphertext and tag.
int wireguardSetsOf(const Bytes &f, const std::vector<TunnelKeys> &sets, const Bytes &packet) {
    if (!sentTo(f, 51821) || f.size() < kUdpPayload + 16 + 16) return -1;
    if (get32(f, kUdpPayload) != 0x04000000 || get32(f, kUdpPayload + 4) != kWgIndex) return -1;
    Bytes nonce = cat({Bytes(4, 0), cut(f, kUdpPayload + 8, 8)});
    Bytes sealed = cut(f, kUdpPayload + 16, f.size() - kUdpPayload - 16);
    int found = 0;
    for (const TunnelKeys &k : sets) {
        Bytes plain = chachaOpen(k.wgTx, nonce, sealed);
        if (plain.size() % 16 == 0 && startsWith(plain, packet)) found++;
    }
    return found;
}

// Frames from the tunnels' far ends, for host A: OpenVPN sealed with set k
// (HMAC, IV, ciphertext of packet id, word and packet), WireGuard with the
// receive key.
Bytes openvpnIn(const TunnelKeys &k, uint32_t id) {
    Bytes plain = cat({be32(id), be32(kOvWord), innerFor(60)});
    size_t pad = 16 - plain.size() % 16;
    plain.insert(plain.end(), pad, uint8_t(pad));
    Bytes iv = bytesOf(16, int(id), 9);
    Bytes ct = cbc(k.ovKey, iv, plain, true);
    V4 o;
    o.src = "198.51.100.2";
    o.dst = "192.0.2.1";
    return eth("02:00:00:00:00:12", "02:00:00:00:0c:01", 0x0800, udp4(o, 1195, 1194, cat({hmacSha1(k.ovHmac, cat({iv, ct})), iv, ct})));
}
Bytes wireguardIn(const TunnelKeys &k, uint64_t counter) {
    Bytes plain = innerFor(70);
    plain.insert(plain.end(), 16 - plain.size() % 16, 0);
    Bytes head = cat({Bytes{4, 0, 0, 0}, be32(1), le64(counter)});
    Bytes sealed = chachaSeal(k.wgRx, cat({Bytes(4, 0), le64(counter)}), plain);
    V4 o;
    o.src = "198.51.100.3";
    o.dst = "192.0.2.1";
    return eth("02:00:00:00:00:12", "02:00:00:00:0c:02", 0x0800, udp4(o, 51821, 51820, cat({head, sealed})));
}

int64_t cryptoDrops(int port) { return dropReasonRead(port, DropReason::Crypto).packets; }

TEST_F(Rekey, TunnelRekeyUnderTrafficUsesOneWholeKey) {
    std::vector<TunnelKeys> sets;
    for (int j = 0; j < kSets; j++) sets.push_back(tunnelKeys(j));
    testhost::commands({"portvrf add 131 1", "route4 add 10.8.0.0 16 301 x 1"});
    retireDrain();
    int live = keyRecordsLive();
    testhost::commands({openvpnLine(sets[0]), wireguardLine(sets[0])});
    constexpr int kThreads = 2, kRounds = 1500;
    // what each thread sends: into the OpenVPN tunnel and into the WireGuard
    // tunnel (out of port 2), and from outside an OpenVPN frame under set 0,
    // one under set 1, and a WireGuard frame
    Bytes toOpenvpn, toWireguard;
    {
        V4 v;
        v.dst = "10.7.0.9";
        toOpenvpn = udp4(v, 1, 2, filler(40));
        v.dst = "10.8.0.9";
        toWireguard = udp4(v, 3, 4, filler(45));
    }
    const Bytes frames[5] = {eth(kMac0, kHostA, 0x0800, toOpenvpn), eth(kMac0, kHostA, 0x0800, toWireguard),
                             openvpnIn(sets[0], 7), openvpnIn(sets[1], 8), wireguardIn(sets[0], 9)};
    const int ports[5] = {0, 0, 2, 2, 2};
    std::atomic<int> running{kThreads};
    auto worker = [&] {
        packetContext ctx;
        memset(&ctx, 0, sizeof(ctx));
        if (initContext(&ctx) == 0) {
            for (int i = 0; i < 5 * kRounds; i++) {
                if (ctx.data == nullptr && allocPack(&ctx.dataHandle, &ctx.data, QAREL_BUFFER_SIZE, ctx.scar) != 0) break;
                refillContext(&ctx);
                const Bytes &f = frames[i % 5];
                memcpy(ctx.data + QAREL_HEADROOM, f.data(), f.size());
                ctx.stat = ifaceStat[ports[i % 5]];
                processDataPacket(&ctx, int(f.size()), ports[i % 5]);
            }
        }
        running.fetch_sub(1);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) threads.emplace_back(worker);
    int rekeys = 0;
    for (; running.load() > 0 || rekeys < 40; rekeys++) {
        const TunnelKeys &k = sets[size_t(rekeys % kSets)];
        testhost::commands({openvpnLine(k), wireguardLine(k)});
    }
    for (auto &t : threads) t.join();

    const Bytes ovPacket = forwardedIp(toOpenvpn), wgPacket = forwardedIp(toWireguard);
    const Bytes fromOpenvpn = eth(kHostA, kMac0, 0x0800, forwardedIp(innerFor(60)));
    const Bytes fromWireguard = eth(kHostA, kMac0, 0x0800, forwardedIp(innerFor(70)));
    int openvpnOut = 0, wireguardOut = 0, openvpnForwarded = 0, wireguardForwarded = 0;
    for (const auto &s : testhost::takeSent()) {
        if (s.port == 2 && sentTo(s.frame, 1195)) {
            EXPECT_EQ(openvpnSetsOf(s.frame, sets, ovPacket), 1) << "an OpenVPN frame sealed with a mixture of keys";
            openvpnOut++;
        } else if (s.port == 2 && sentTo(s.frame, 51821)) {
            EXPECT_EQ(wireguardSetsOf(s.frame, sets, wgPacket), 1) << "a WireGuard frame sealed with a mixture of keys";
            wireguardOut++;
        } else if (s.port == 0 && s.frame == fromOpenvpn) {
            openvpnForwarded++;
        } else if (s.port == 0 && s.frame == fromWireguard) {
            wireguardForwarded++;
        } else {
            ADD_FAILURE() << "an unexpected frame out of port " << s.port << " (" << s.frame.size() << " bytes)";
        }
    }
    EXPECT_EQ(openvpnOut, kThreads * kRounds);
    EXPECT_EQ(wireguardOut, kThreads * kRounds);
    EXPECT_EQ(wireguardForwarded, kThreads * kRounds);
    // An OpenVPN frame from outside opens under the set in force when it
    // came, or is dropped as a crypto failure; nothing else ends it.
    EXPECT_EQ(openvpnForwarded + cryptoDrops(2), 2 * kThreads * kRounds);
    EXPECT_EQ(testhost::portStat(2)->dropPackets, cryptoDrops(2));

    // Settled on set 0: the frame under set 0 comes through, the one under
    // set 1 is a crypto drop.
    testhost::commands({openvpnLine(sets[0]), wireguardLine(sets[0])});
    int64_t before = cryptoDrops(2);
    router::deliver(2, frames[2]);
    auto sent = testhost::takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].frame, fromOpenvpn);
    router::deliver(2, frames[3]);
    EXPECT_TRUE(testhost::takeSent().empty());
    EXPECT_EQ(cryptoDrops(2), before + 1);
    retireDrain();
    // only the records of the last keys stay
    EXPECT_EQ(keyRecordsLive(), live + 4);
}

}  // namespace
