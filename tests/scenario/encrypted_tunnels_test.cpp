// Encrypted tunnels and MACsec inside the process: what the commands store,
// the HMAC pad blocks, padding sizes on the wire, sequence numbers (distinct
// under contention, refused once spent) and that no key is ever printed.
#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "core/counters.h"
#include "core/retire.h"
#include "egress/crypt.h"
#include "runtime/convert.h"
#include "runtime/dispatch.h"
#include "state/crypto.h"
#include "support/router.h"
#include "telemetry/console.h"

namespace {

using namespace ipframes;
using router::kHostB;
using router::kMac1;

constexpr const char *kCommon4 = "300 130 1 192.0.2.1 198.51.100.2 02:00:00:00:0b:01 1 02:00:00:00:00:11";
constexpr const char *kCommon6 =
    "300 130 1 2001:db8::1 2001:db8::2 02:00:00:00:0b:01 1 02:00:00:00:00:11";

std::string hexKey(int n, uint8_t seed) {
    static const char *d = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < n; i++) {
        uint8_t v = uint8_t(seed + i * 13);
        s += d[v >> 4];
        s += d[v & 15];
    }
    return s;
}
Bytes keyOf(const std::string &hex) {
    Bytes b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return b;
}

neigh_entry *neighbour() { return neigh_find(300); }
tun4_entry *tunnel4(int srcPort, int dstPort, int proto) {
    tun4_entry key{};
    key.srcPort = srcPort;
    key.dstPort = dstPort;
    key.srcAddr = 0xc6336402;
    key.dstAddr = 0xc0000201;
    key.protocol = proto;
    return table_lookup_t<tun4_entry>(&vrf2rib4_get(1)->tunnels, &key);
}
port2vrf_entry *portRecord(int port) {
    int32_t key = port;
    return table_lookup_t<port2vrf_entry>(&port2vrf_table, &key);
}

struct Crypto : router::Fixture {};

// ---- names, key text and pad blocks ----

TEST_F(Crypto, AlgorithmNamesAreExactAndCaseSensitive) {
    for (const char *name : {"none", "des", "rc2", "3des", "blowfish", "aes128cbc", "aes192cbc", "aes256cbc",
                             "aes128cfb", "aes256cfb", "aes128ecb", "aes256ecb", "aes128gcm", "aes192gcm",
                             "aes256gcm", "aes128ctr", "aes256ctr", "aes128ofb", "aes256ofb"})
        EXPECT_NE(getEncrAlg(name), nullptr) << name;
    for (const char *name : {"AES128GCM", "aes128", "aes128gcm ", "", "chacha20"})
        EXPECT_EQ(getEncrAlg(name), nullptr) << name;
    for (const char *name : {"none", "md5", "sha1", "sha224", "sha256", "sha384", "sha512", "sha3224", "sha3256",
                             "sha3384", "sha3512"})
        EXPECT_NE(getHashAlg(name), nullptr) << name;
    for (const char *name : {"SHA1", "sha", "sha3", ""}) EXPECT_EQ(getHashAlg(name), nullptr) << name;
    EXPECT_EQ(EVP_MD_get_block_size(getHashAlg("none")), 0);
    EXPECT_EQ(EVP_CIPHER_get_key_length(getEncrAlg("aes256gcm")), 32);
}

// The pads give the standard HMAC: compared with OpenSSL's own HMAC.
TEST_F(Crypto, PadBlocksGiveTheStandardHmac) {
    struct PadCase {
        const char *digest;
        int keyLen;
    };
    for (PadCase pc : {PadCase{"sha1", 20}, PadCase{"sha256", 100}, PadCase{"sha256", 64}, PadCase{"md5", 0},
                       PadCase{"sha3256", 140}, PadCase{"sha512", 128}}) {
        const EVP_MD *md = getHashAlg(pc.digest);
        Bytes key = keyOf(hexKey(pc.keyLen, 3));
        unsigned char buf[384] = {0};
        if (!key.empty()) memcpy(buf, key.data(), key.size());
        int len = pc.keyLen;
        myHmacSetup(md, buf, &len, sizeof(buf));
        EXPECT_EQ(len, EVP_MD_get_block_size(md)) << pc.digest;
        const unsigned char msg[] = "the quick brown fox";
        unsigned char mine[EVP_MAX_MD_SIZE], ref[EVP_MAX_MD_SIZE];
        unsigned int refLen = 0;
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        ASSERT_EQ(myHmacOne(ctx, md, buf, len, msg, sizeof(msg), mine), 0);
        EVP_MD_CTX_free(ctx);
        HMAC(md, key.data(), int(key.size()), msg, sizeof(msg), ref, &refLen);
        EXPECT_EQ(memcmp(mine, ref, refLen), 0) << pc.digest << " key " << pc.keyLen;
    }
    // SHA-1 with a 20-byte key: 44 zero bytes, then 0x36 and 0x5c blocks.
    unsigned char buf[384];
    for (int i = 0; i < 20; i++) buf[i] = uint8_t(i + 1);
    int len = 20;
    myHmacSetup(getHashAlg("sha1"), buf, &len, sizeof(buf));
    ASSERT_EQ(len, 64);
    for (int i = 0; i < 64; i++) {
        uint8_t raw = i < 20 ? uint8_t(i + 1) : 0;
        EXPECT_EQ(buf[i], raw ^ 0x36) << i;
        EXPECT_EQ(buf[64 + i], raw ^ 0x5c) << i;
    }
    // The null digest leaves the key (the AEAD salt) as it is.
    unsigned char salt[384] = {9, 8, 7, 6};
    len = 4;
    myHmacSetup(getHashAlg("none"), salt, &len, sizeof(salt));
    EXPECT_EQ(len, 0);
    EXPECT_EQ(salt[0], 9);
    EXPECT_EQ(salt[3], 6);
}

TEST_F(Crypto, KeyTextIsBoundedAndAnOddLastDigitIsOneByte) {
    struct KeyCase {
        std::string text;
        int len;
        Bytes start;
    };
    for (const KeyCase &k : {KeyCase{"0a1B", 2, {0x0a, 0x1b}}, KeyCase{"", 0, {}}, KeyCase{"abc", 2, {0xab, 0x0c}},
                             KeyCase{std::string(1000, 'f'), 384, {0xff, 0xff}}}) {
        // the null cipher takes a key of any length
        testhost::command(std::string("ipsec4 add ") + kCommon4 + " 1 0 0 none none x 00 00 1 " + k.text + " 00");
        neigh_entry *n = neighbour();
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->keys->keyLen, k.len) << k.text;
        for (size_t i = 0; i < k.start.size(); i++) EXPECT_EQ(n->keys->key[i], k.start[i]) << k.text;
    }
}

// ---- what the commands store ----

TEST_F(Crypto, IpsecStoresBothHalvesAndIgnoresUnknownNames) {
    std::string line = std::string(" ") + kCommon4 + " 16 0 12 aes128cbc sha1 x " + hexKey(16, 1) + " " +
                       hexKey(20, 2) + " 4660 " + hexKey(16, 3) + " " + hexKey(20, 4);
    for (const char *bad : {"AES128CBC", "aes128cbcx"}) {
        std::string l = line;
        l.replace(l.find("aes128cbc"), 9, bad);
        testhost::command("ipsec4 add" + l);
        EXPECT_EQ(neighbour(), nullptr) << bad;
        EXPECT_EQ(tunnel4(0, 0, 50), nullptr) << bad;
    }
    testhost::command("ipsec4 add" + line);
    neigh_entry *n = neighbour();
    tun4_entry *t = tunnel4(0, 0, 50);
    ASSERT_NE(n, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(n->command, kNeighEsp);
    EXPECT_EQ(n->tunParam, 4660);
    EXPECT_EQ(n->aclport, 130);
    EXPECT_EQ(t->aclport, 130);
    EXPECT_EQ(t->neighbour, 300);
    EXPECT_EQ(t->kind, 7);
    EXPECT_EQ(n->keys->blockLen, 16);
    EXPECT_EQ(t->keys->hashLen, 12);
    EXPECT_EQ(n->keys->keyLen, 16);
    EXPECT_EQ(t->keys->keyLen, 16);
    EXPECT_EQ(Bytes(n->keys->key, n->keys->key + 16), keyOf(hexKey(16, 3)));
    EXPECT_EQ(Bytes(t->keys->key, t->keys->key + 16), keyOf(hexKey(16, 1)));
    EXPECT_EQ(n->keys->hmacLen, 64);
    EXPECT_EQ(t->keys->hmacLen, 64);
    EXPECT_EQ(t->keys->hmac[0], keyOf(hexKey(20, 2))[0] ^ 0x36);
    EXPECT_EQ(n->keys->hmac[64], keyOf(hexKey(20, 4))[0] ^ 0x5c);
    // a del with an unknown name deletes nothing; with known names both
    testhost::command("ipsec4 del" + std::string(" ") + kCommon4 + " 16 0 12 aes128cbc SHA1");
    EXPECT_NE(neighbour(), nullptr);
    EXPECT_NE(tunnel4(0, 0, 50), nullptr);
    testhost::command("ipsec4 del" + line);
    EXPECT_EQ(neighbour(), nullptr);
    EXPECT_EQ(tunnel4(0, 0, 50), nullptr);
}

TEST_F(Crypto, OpenvpnAndWireguardKeysGoWhereTheyBelong) {
    testhost::command(std::string("openvpn4 add ") + kCommon4 + " 1194 1195 77 16 32 aes256cbc sha256 " +
                      hexKey(32, 5) + " " + hexKey(32, 6));
    neigh_entry *n = neighbour();
    tun4_entry *t = tunnel4(1195, 1194, 17);
    ASSERT_NE(n, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(n->command, kNeighOpenvpn);
    EXPECT_EQ(t->kind, 8);
    EXPECT_EQ(n->srcPort, 1194);
    EXPECT_EQ(n->dstPort, 1195);
    EXPECT_EQ(n->tunParam, 77);
    EXPECT_EQ(Bytes(n->keys->key, n->keys->key + 32), keyOf(hexKey(32, 5)));
    EXPECT_EQ(Bytes(t->keys->key, t->keys->key + 32), keyOf(hexKey(32, 5)));
    EXPECT_EQ(memcmp(n->keys->hmac, t->keys->hmac, 128), 0);
    EXPECT_EQ(t->keys->hmacLen, 64);

    testhost::command(std::string("wireguard6 add ") + kCommon6 + " 51820 51821 16909060 " + hexKey(32, 7) + " " +
                      hexKey(32, 8));
    n = neighbour();
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->command, kNeighWireguard);
    EXPECT_EQ(n->tunFamily, 2);
    EXPECT_EQ(n->tunParam, 16909060);
    EXPECT_EQ(Bytes(n->keys->key, n->keys->key + 32), keyOf(hexKey(32, 7)));
    tun6_entry key{};
    key.srcPort = 51821;
    key.dstPort = 51820;
    toIp6("2001:db8::2", key.srcAddr);
    toIp6("2001:db8::1", key.dstAddr);
    key.protocol = 17;
    auto *t6 = table_lookup_t<tun6_entry>(&vrf2rib6_get(1)->tunnels, &key);
    ASSERT_NE(t6, nullptr);
    EXPECT_EQ(t6->kind, 9);
    EXPECT_EQ(Bytes(t6->keys->key, t6->keys->key + 32), keyOf(hexKey(32, 8)));
}

TEST_F(Crypto, MacsecWithAnUnknownCipherIsOffAndKeepsTheOldKeys) {
    std::string keys = " " + hexKey(16, 1) + " " + hexKey(16, 2) + " " + hexKey(8, 3) + " " + hexKey(8, 4) + " 00 00";
    testhost::command("macsec add 1 35045 1 0 16 3 aes128gcm none" + keys);
    port2vrf_entry *p = portRecord(1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->macsecEthtype, 35045);
    EXPECT_EQ(p->macsecTx->flags, kKeyMacs | kKeyAead);
    EXPECT_EQ(p->macsecRx->flags, kKeyMacs | kKeyAead);
    EXPECT_EQ(p->macsecRx->ivLen, 8);
    EXPECT_EQ(Bytes(p->macsecTx->key, p->macsecTx->key + 16), keyOf(hexKey(16, 2)));
    std::string other = " " + hexKey(16, 9) + " " + hexKey(16, 9) + " 00 00 00 00";
    testhost::command("macsec add 1 35045 1 0 16 3 AES128GCM none" + other);
    EXPECT_EQ(p->macsecEthtype, 0);
    EXPECT_EQ(Bytes(p->macsecTx->key, p->macsecTx->key + 16), keyOf(hexKey(16, 2)));
    testhost::command("macsec add 1 35045 1 0 16 3 aes128gcm sha0" + other);
    EXPECT_EQ(p->macsecEthtype, 0);
    testhost::command("macsec add 1 35045 1 0 16 3 aes128gcm none" + keys);
    EXPECT_EQ(p->macsecEthtype, 35045);
    testhost::command("macsec del 1 35045 1 0 16 3 aes128gcm none" + keys);
    EXPECT_EQ(p->macsecEthtype, 0);
}

// Deleted keys do not stay behind: the tunnel entry's slot in the live
// array and a disabled port's MACsec buffers are wiped after the grace
// period; a shorter MACsec key leaves nothing of the longer one.
TEST_F(Crypto, DeletedAndReplacedKeysAreWiped) {
    std::string rx = hexKey(32, 77);
    std::string line = std::string(" ") + kCommon4 + " 16 0 16 aes256cbc sha256 x " + rx + " " + hexKey(32, 2) +
                       " 5 " + hexKey(32, 3) + " " + hexKey(32, 4);
    retireDrain();
    int live = keyRecordsLive();
    testhost::command("ipsec4 add" + line);
    table_head *tunnels = &vrf2rib4_get(1)->tunnels;
    tun4_entry *t = tunnel4(0, 0, 50);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t, table_at<tun4_entry>(tunnels, table_count(tunnels) - 1)) << "the entry is the array's last";
    EXPECT_EQ(keyRecordsLive(), live + 2);
    const keyRecord *txKeys = neighbour()->keys, *rxKeys = t->keys;
    EXPECT_TRUE(keyStorageHolds(txKeys) && keyStorageHolds(rxKeys));
    unsigned char *records = table_records(tunnels);
    auto *slot = reinterpret_cast<unsigned char *>(t);
    testhost::command("ipsec4 del" + line);
    EXPECT_EQ(tunnel4(0, 0, 50), nullptr);
    retireDrain();
    ASSERT_EQ(table_records(tunnels), records) << "the array stayed";
    EXPECT_TRUE(std::all_of(slot, slot + sizeof(tun4_entry), [](unsigned char b) { return b == 0; }));
    // the key records went back wiped (their first word links the free slots)
    EXPECT_EQ(keyRecordsLive(), live);
    for (const keyRecord *k : {txKeys, rxKeys}) EXPECT_TRUE(keyRecordWiped(k));
    // a plain neighbour written in the tunnel neighbour's place retires its keys
    testhost::command("ipsec4 add" + line);
    txKeys = neighbour()->keys;
    testhost::command(std::string("neigh4 add 300 10.2.0.3 ") + kHostB + " 1 " + kMac1 + " 1");
    retireDrain();
    // (its stored record ends before the key field: none to read)
    EXPECT_EQ(neighbour()->command, kNeighPlain);
    EXPECT_EQ(neighKeys(neighbour()), nullptr);
    EXPECT_TRUE(keyRecordWiped(txKeys));
    EXPECT_EQ(keyRecordsLive(), live + 1);
    testhost::command("ipsec4 del" + line);
    retireDrain();
    EXPECT_EQ(keyRecordsLive(), live);

    std::string keys = " " + hexKey(32, 1) + " " + hexKey(32, 2) + " " + hexKey(8, 3) + " " + hexKey(8, 4) + " " +
                       hexKey(20, 5) + " " + hexKey(20, 6);
    testhost::command("macsec add 1 35045 1 12 16 3 aes256gcm sha1" + keys);
    port2vrf_entry *p = portRecord(1);
    const keyRecord *oldTx = p->macsecTx, *oldRx = p->macsecRx;
    // new keys: new records; the old ones are wiped after the grace period
    testhost::command("macsec add 1 35045 1 12 16 3 aes128gcm sha1 " + hexKey(16, 7) + " " + hexKey(16, 8) + " " +
                      hexKey(8, 3) + " " + hexKey(8, 4) + " " + hexKey(20, 5) + " " + hexKey(20, 6));
    ASSERT_NE(p->macsecTx, oldTx);
    ASSERT_NE(p->macsecRx, oldRx);
    EXPECT_EQ(p->macsecTx->keyLen, 16);
    EXPECT_EQ(Bytes(p->macsecTx->key, p->macsecTx->key + 16), keyOf(hexKey(16, 8)));
    EXPECT_EQ(Bytes(oldTx->key, oldTx->key + 32), keyOf(hexKey(32, 2))) << "kept for frames in flight";
    retireDrain();
    EXPECT_TRUE(keyRecordWiped(oldTx));
    EXPECT_TRUE(keyRecordWiped(oldRx));
    EXPECT_EQ(keyRecordsLive(), live + 2);
    const keyRecord *lastTx = p->macsecTx;
    testhost::command("macsec del 1 35045 1 12 16 3 aes128gcm sha1" + keys);
    EXPECT_EQ(p->macsecTx, nullptr);
    retireDrain();
    EXPECT_TRUE(keyRecordWiped(lastTx));
    EXPECT_EQ(keyRecordsLive(), live);
    // enabled again: new records with the line's keys
    testhost::command("macsec add 1 35045 1 12 16 3 aes256gcm sha1" + keys);
    retireDrain();
    ASSERT_NE(p->macsecTx, nullptr);
    EXPECT_EQ(p->macsecTx->keyLen, 32);
    EXPECT_EQ(Bytes(p->macsecTx->key, p->macsecTx->key + 32), keyOf(hexKey(32, 2)));
    // a port record that goes takes its key records along
    testhost::command("portvrf del 1 0");
    EXPECT_EQ(portRecord(1), nullptr);
    retireDrain();
    EXPECT_EQ(keyRecordsLive(), live);
}

// The VmFlags line of the mapping that holds p, from /proc/self/smaps.
std::string mappingFlags(const void *p) {
    FILE *f = fopen("/proc/self/smaps", "r");
    if (f == nullptr) return "";
    char line[512];
    bool inside = false;
    std::string flags;
    auto at = reinterpret_cast<uintptr_t>(p);
    while (fgets(line, sizeof(line), f) != nullptr) {
        unsigned long lo = 0, hi = 0;
        if (sscanf(line, "%lx-%lx ", &lo, &hi) == 2 && strchr(line, '-') < strchr(line, ' ')) {
            inside = at >= lo && at < hi;
        } else if (inside && strncmp(line, "VmFlags:", 8) == 0) {
            flags = line + 8;
            break;
        }
    }
    fclose(f);
    return flags;
}

// Key records are kept out of core files.
TEST_F(Crypto, KeyStorageIsNotDumped) {
    testhost::command(std::string("ipsec4 add ") + kCommon4 + " 16 0 12 aes128cbc sha1 x " + hexKey(16, 1) + " " +
                      hexKey(20, 2) + " 5 " + hexKey(16, 3) + " " + hexKey(20, 4));
    ASSERT_NE(neighbour(), nullptr);
    const keyRecord *k = neighbour()->keys;
    ASSERT_NE(k, nullptr);
    EXPECT_TRUE(keyStorageHolds(k));
    std::string flags = mappingFlags(k);
    ASSERT_FALSE(flags.empty());
    EXPECT_NE(flags.find(" dd"), std::string::npos) << flags;
    // the neighbour record itself holds no key byte
    const auto *rec = reinterpret_cast<const unsigned char *>(neighbour());
    Bytes key = keyOf(hexKey(16, 3));
    EXPECT_EQ(std::search(rec, rec + sizeof(neigh_entry), key.begin(), key.end()), rec + sizeof(neigh_entry));
}

// ---- combinations the engine cannot run ----

// Each line is refused whole with a reason on standard error and stores
// nothing; the same algorithms with fitting lengths are taken.
TEST_F(Crypto, CombinationsTheEngineCannotRunAreRefused) {
    auto key = [](const char *cipher) { return hexKey(EVP_CIPHER_get_key_length(getEncrAlg(cipher)), 9); };
    std::vector<std::string> refused;
    for (const char *c : {"none", "des", "rc2", "3des", "blowfish", "aes128cbc", "aes192cfb", "aes256ecb",
                          "aes128ctr", "aes256ofb"}) {
        // a tag length with a cipher that is not AEAD
        refused.push_back(std::string("ipsec4 add ") + kCommon4 + " 8 16 0 " + c + " none x " + key(c) +
                          " 01020304 1 " + key(c) + " 01020304");
        refused.push_back(std::string("macsec add 1 35045 16 0 16 3 ") + c + " none " + key(c) + " " + key(c) +
                          " " + hexKey(8, 1) + " " + hexKey(8, 2) + " 00 00");
        refused.push_back(std::string("macsec add 1 35045 16 0 16 0 ") + c + " none " + key(c) + " " + key(c) +
                          " " + hexKey(8, 1) + " " + hexKey(8, 2) + " 00 00");
    }
    std::string k16 = hexKey(16, 1), k32 = hexKey(32, 1), h20 = hexKey(20, 2), salt = "01020304";
    for (const std::string &l : {
             // nonce and IV sizes other than the cipher's
             std::string(kCommon4) + " 12 16 0 aes128gcm none x " + k16 + " " + salt + " 1 " + k16 + " " + salt,
             std::string(kCommon4) + " 8 16 0 aes128gcm none x " + k16 + " 0102030405060708 1 " + k16 + " " + salt,
             std::string(kCommon4) + " 8 16 0 aes128gcm sha1 x " + k16 + " " + salt + " 1 " + k16 + " " + salt,
             std::string(kCommon4) + " 8 0 12 aes128cbc sha1 x " + k16 + " " + h20 + " 1 " + k16 + " " + h20,
             std::string(kCommon4) + " 8 0 12 aes128ecb sha1 x " + k16 + " " + h20 + " 1 " + k16 + " " + h20,
             std::string(kCommon4) + " 8 17 0 aes128gcm none x " + k16 + " " + salt + " 1 " + k16 + " " + salt,
             // key lengths and HMAC lengths that do not fit
             std::string(kCommon4) + " 16 0 12 aes128cbc sha1 x " + k32 + " " + h20 + " 1 " + k16 + " " + h20,
             std::string(kCommon4) + " 16 0 12 aes128cbc sha1 x " + k16 + " " + h20 + " 1 " + hexKey(15, 1) + " " +
                 h20,
             std::string(kCommon4) + " 16 0 21 aes128cbc sha1 x " + k16 + " " + h20 + " 1 " + k16 + " " + h20,
         })
        refused.push_back("ipsec4 add " + l);
    refused.push_back(std::string("openvpn4 add ") + kCommon4 + " 1 2 3 16 32 aes256cbc sha256 " + k16 + " " + k32);
    refused.push_back(std::string("openvpn4 add ") + kCommon4 + " 1 2 3 16 20 aes256cbc sha256 " + k32 + " " + k32);
    refused.push_back(std::string("openvpn4 add ") + kCommon4 + " 1 2 3 8 32 aes256cbc sha256 " + k32 + " " + k32);
    // unknown algorithm names
    refused.push_back(std::string("ipsec4 add ") + kCommon4 + " 16 0 12 AES128CBC sha1 x " + k16 + " " + h20 +
                      " 1 " + k16 + " " + h20);
    refused.push_back(std::string("openvpn4 add ") + kCommon4 + " 1 2 3 16 32 aes256cbc sha0 " + k32 + " " + k32);
    refused.push_back(std::string("wireguard4 add ") + kCommon4 + " 1 2 3 " + k16 + " " + k32);
    refused.push_back(std::string("wireguard4 add ") + kCommon4 + " 1 2 3 " + k32 + " " + hexKey(33, 1));
    refused.push_back("macsec add 1 35045 1 0 16 3 aes128gcm none " + k16 + " " + k16 + " " + hexKey(12, 1) + " " +
                      hexKey(8, 1) + " 00 00");
    refused.push_back("macsec add 1 35045 1 0 16 3 aes128gcm none " + k32 + " " + k16 + " " + hexKey(8, 1) + " " +
                      hexKey(8, 1) + " 00 00");
    refused.push_back("macsec add 1 35045 1 0 0 3 aes128gcm none " + k16 + " " + k16 + " " + hexKey(8, 1) + " " +
                      hexKey(8, 1) + " 00 00");
    refused.push_back("macsec add 1 35045 8 0 0 0 aes128cbc none " + k16 + " " + k16 + " " + hexKey(12, 1) + " " +
                      hexKey(12, 1) + " 00 00");
    refused.push_back("macsec add 1 35045 16 21 0 0 aes128cbc sha1 " + k16 + " " + k16 + " " + hexKey(12, 1) + " " +
                      hexKey(12, 1) + " 00 00");
    for (const std::string &l : refused) {
        testing::internal::CaptureStderr();
        testhost::command(l);
        std::string err = testing::internal::GetCapturedStderr();
        std::string name = l.substr(0, l.find(' '));
        EXPECT_EQ(err.rfind("command refused: " + name + ": ", 0), 0u) << l << "\n" << err;
        EXPECT_EQ(neighbour(), nullptr) << l;
        EXPECT_TRUE(portRecord(1) == nullptr || portRecord(1)->macsecEthtype == 0) << l;
    }
    testing::internal::CaptureStderr();
    for (const std::string &l : {
             std::string("ipsec4 add ") + kCommon4 + " 8 16 0 aes128gcm none x " + k16 + " " + salt + " 1 " + k16 +
                 " " + salt,
             std::string("macsec add 1 35045 16 0 0 0 aes128cbc none ") + k16 + " " + k16 + " " + hexKey(12, 1) +
                 " " + hexKey(12, 1) + " 00 00",
         })
        testhost::command(l);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_NE(neighbour(), nullptr);
    ASSERT_NE(portRecord(1), nullptr);
    EXPECT_EQ(portRecord(1)->macsecEthtype, 35045);
}

// The echo masks by field: a '/' inside a field, a doubled separator or a
// missing field moves the keys to other token positions, and still no key
// text reaches standard output or standard error.
TEST_F(Crypto, ShiftedTokensEchoNoKeyText) {
    std::vector<std::string> keys;
    for (int i = 0; i < 8; i++) keys.push_back(hexKey(32, uint8_t(7 + i * 29)));
    std::string k16 = keys[0].substr(0, 32), salt = keys[1].substr(0, 8);
    std::string mac = " 02:00:00:00:0b:01 1 02:00:00:00:00:11";
    std::vector<std::string> lines = {
        // the local address written with its prefix length
        "ipsec4 add 300 130 1 192.0.2.1/32 198.51.100.2" + mac + " 8 16 0 aes128gcm none x " + k16 + " " + salt +
            " 1 " + k16 + " " + salt,
        // doubled separators
        "ipsec6 add 300 130 1 2001:db8::1 2001:db8::2" + mac + " 16 0 12 aes256cbc sha1 x  " + keys[2] + "__" +
            keys[3] + " 5 " + keys[2] + "  " + keys[3],
        // the placeholder field missing: keys one token early
        "ipsec4 add 300 130 1 192.0.2.1 198.51.100.2" + mac + " 16 0 12 aes256cbc sha1 " + keys[2] + " " + keys[3] +
            " 5 " + keys[2] + " " + keys[3],
        "openvpn6 add 300 130 1 2001:db8::1/128 2001:db8::2/128" + mac + " 1 2 3 16 32 aes256cbc sha256 " + keys[4] +
            " " + keys[5],
        "wireguard4 add 300 130 1 192.0.2.1//24 198.51.100.2" + mac + " 1 2 3 " + keys[6] + " " + keys[7],
        "wireguard6 add 300 130 1 2001:db8::1 2001:db8::2" + mac + " 1 2 " + keys[6] + " " + keys[7],
        "macsec add 1//35045 1 0 16 3 aes128gcm none " + k16 + " " + k16 + " " + keys[1].substr(0, 16) + " " +
            keys[1].substr(0, 16) + " 00 00",
        "macsec add 1 35045 1 0 16 3 aes128gcm none " + k16 + "/" + k16 + " " + keys[1].substr(0, 16),
    };
    int echo = printCmds;
    printCmds = 1;
    std::string text;
    for (const std::string &l : lines) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        testhost::command(l);
        fflush(stdout);
        text += testing::internal::GetCapturedStdout();
        text += testing::internal::GetCapturedStderr();
    }
    printCmds = echo;
    EXPECT_NE(text.find("rx: 'ipsec4' 'add' '300'"), std::string::npos) << text;
    EXPECT_NE(text.find("'192.0.2.1' '32'"), std::string::npos) << "fields before the keys are echoed";
    for (const std::string &k : keys)
        for (size_t i = 0; i + 8 <= k.size(); i += 2)
            EXPECT_EQ(text.find(k.substr(i, 8)), std::string::npos) << "key text " << k.substr(i, 8) << "\n" << text;
}

// ---- sizes on the wire ----

// Sends the ethertype and payload through neighbour 300 and returns the frame.
Bytes through(int ethertype, const Bytes &payload) {
    packetContext &c = testhost::context();
    refillContext(&c);
    int pos = 600;
    c.data[pos] = uint8_t(ethertype >> 8);
    c.data[pos + 1] = uint8_t(ethertype);
    memcpy(c.data + pos + 2, payload.data(), payload.size());
    int len = pos + 2 + int(payload.size()) - QAREL_HEADROOM;
    c.sgt = 0;
    send2neigh(&c, neighbour(), pos, len, ethertype);
    auto sent = testhost::takeSent();
    return sent.size() == 1 ? sent[0].frame : Bytes{};
}

TEST_F(Crypto, PaddingGivesTheDescribedLengths) {
    struct SizeCase {
        const char *line;
        size_t payload;
        size_t frame;  // whole Ethernet frame
    };
    std::string k16 = hexKey(16, 1), k32 = hexKey(32, 1), h20 = hexKey(20, 1), h32 = hexKey(32, 1);
    std::string espCbc = std::string("ipsec4 add ") + kCommon4 + " 16 0 12 aes128cbc sha1 x " + k16 + " " + h20 +
                         " 1 " + k16 + " " + h20;
    std::string espGcm = std::string("ipsec4 add ") + kCommon4 + " 8 16 0 aes128gcm none x " + k16 + " 01020304 1 " +
                         k16 + " 01020304";
    std::string ovpn = std::string("openvpn4 add ") + kCommon4 + " 1 2 3 16 32 aes256cbc sha256 " + k32 + " " + h32;
    std::string wg = std::string("wireguard4 add ") + kCommon4 + " 1 2 3 " + k32 + " " + k32;
    for (const SizeCase &sc : {
             // ESP CBC: 14 bytes, a full block of padding: 32 encrypted
             SizeCase{espCbc.c_str(), 14, 14 + 20 + 8 + 16 + 32 + 12},
             // ESP GCM: 61 bytes, padding 1: 64 encrypted and a 16-byte tag
             SizeCase{espGcm.c_str(), 61, 14 + 20 + 8 + 8 + 64 + 16},
             SizeCase{espGcm.c_str(), 62, 14 + 20 + 8 + 8 + 68 + 16},
             // OpenVPN: 8-byte header and 8 bytes: 16 bytes of padding
             SizeCase{ovpn.c_str(), 8, 14 + 20 + 8 + 32 + 16 + 32},
             SizeCase{ovpn.c_str(), 9, 14 + 20 + 8 + 32 + 16 + 32},
             // WireGuard: 32 bytes get 16 zero bytes
             SizeCase{wg.c_str(), 32, 14 + 20 + 8 + 16 + 48 + 16},
             SizeCase{wg.c_str(), 33, 14 + 20 + 8 + 16 + 48 + 16},
         }) {
        testhost::command(sc.line);
        Bytes payload = filler(sc.payload);
        payload[0] = 0x45;
        Bytes f = through(0x0800, payload);
        EXPECT_EQ(f.size(), sc.frame) << sc.line << " payload " << sc.payload;
    }
}

TEST_F(Crypto, MacsecPadsToTheBlockAndOmitsTheShortLengthFrom48) {
    testhost::command("macsec add 1 35045 16 0 0 0 aes128cbc none " + hexKey(16, 1) + " " + hexKey(16, 2) + " " +
                      hexKey(12, 3) + " " + hexKey(12, 4) + " 00 00");
    Bytes ip = udp4(V4{}, 1, 2, filler(70));  // 98 bytes, 100 from the ethertype
    auto sent = send(ip);
    ASSERT_EQ(sent.size(), 1u);
    const Bytes &f = sent[0].frame;
    ASSERT_EQ(f.size(), 12u + 8 + 112);
    EXPECT_EQ(get16(f, 12), 35045);
    EXPECT_EQ(f[14], 0x0c);
    EXPECT_EQ(f[15], 0);  // 112 >= 48
    EXPECT_EQ(get32(f, 16), 1u);  // the first packet number
}

// ---- sequence numbers ----

uint32_t espSequence(const Bytes &f) { return get32(f, 14 + 20 + 4); }

// ESP with GCM: an IV must never repeat under one key (a repeat gives the
// hash key away), so its second half counts with the sequence number and
// its first half is drawn again whenever the line is written, as the
// sequence then restarts.
TEST_F(Crypto, EspGcmIvsFollowTheSequenceUnderAFreshFixedHalf) {
    std::string k16 = hexKey(16, 1);
    std::string line = std::string("ipsec4 add ") + kCommon4 + " 8 16 0 aes128gcm none x " + k16 + " 01020304 1 " +
                       k16 + " 01020304";
    constexpr size_t kIv = 14 + 20 + 8;
    testhost::command(line);
    Bytes ip = udp4(V4{}, 1, 2, filler(10));
    Bytes a = through(0x0800, ip), b = through(0x0800, ip);
    std::atomic_ref<uint64_t>(neighbour()->seq).store(0x12345677);
    Bytes c = through(0x0800, ip);
    testhost::command(line);  // the same keys written again
    Bytes d = through(0x0800, ip);
    for (const Bytes *f : {&a, &b, &c, &d}) {
        ASSERT_GT(f->size(), kIv + 8);
        EXPECT_EQ(get32(*f, kIv + 4), espSequence(*f));
    }
    EXPECT_EQ(espSequence(c), 0x12345678u);
    EXPECT_EQ(get32(a, kIv), get32(b, kIv));
    EXPECT_EQ(get32(a, kIv), get32(c, kIv));
    // The sequence restarted at 1: a first half drawn again keeps the IV
    // apart from a's (a false failure has odds of 2^-32).
    EXPECT_EQ(espSequence(d), 1u);
    EXPECT_NE(get32(d, kIv), get32(a, kIv));
}

TEST_F(Crypto, SpentCountersRefuseUntilTheKeysAreRewritten) {
    std::string k16 = hexKey(16, 1), k32 = hexKey(32, 1), h32 = hexKey(32, 2);
    struct SpentCase {
        std::string line;
        uint64_t last;  // counter value whose frame is the last one sent
        size_t at;      // offset of the 32-bit number on the wire
        bool littleEndian;
        uint32_t onWire;
    };
    for (const SpentCase &sc :
         // ESP sequence numbers and OpenVPN ids start at 1 (0 is reserved),
         // so counter value 0xfffffffe is the last
         {SpentCase{std::string("ipsec4 add ") + kCommon4 + " 8 16 0 aes128gcm none x " + k16 + " 01020304 1 " + k16 +
                        " 01020304",
                    0xfffffffeull, 38, false, 0xffffffffu},
          SpentCase{std::string("openvpn4 add ") + kCommon4 + " 1 2 3 16 32 aes256cbc sha256 " + k32 + " " + h32,
                    0xfffffffeull, 0, false, 0},
          SpentCase{std::string("wireguard4 add ") + kCommon4 + " 1 2 3 " + k32 + " " + k32, 0xffffffffull, 50, true,
                    0xffffffffu}}) {
        testhost::command(sc.line);
        std::atomic_ref<uint64_t>(neighbour()->seq).store(sc.last);
        Bytes ip = udp4(V4{}, 1, 2, filler(10));
        int64_t refused = cryptoRefusedPackets();
        Bytes last = through(0x0800, ip);
        ASSERT_FALSE(last.empty()) << sc.line;
        if (sc.at != 0) {
            uint32_t v = sc.littleEndian ? uint32_t(last[sc.at]) | uint32_t(last[sc.at + 1]) << 8 |
                                               uint32_t(last[sc.at + 2]) << 16 | uint32_t(last[sc.at + 3]) << 24
                                         : get32(last, sc.at);
            EXPECT_EQ(v, sc.onWire) << sc.line;
        }
        for (int i = 0; i < 3; i++) EXPECT_TRUE(through(0x0800, ip).empty()) << sc.line;
        EXPECT_EQ(cryptoRefusedPackets(), refused + 3) << sc.line;
        testhost::command(sc.line);  // new keys: the counter restarts
        Bytes again = through(0x0800, ip);
        ASSERT_FALSE(again.empty()) << sc.line;
        if (sc.at == 38) {
            EXPECT_EQ(espSequence(again), 1u);
        }
    }
    // MACsec: the port's packet number, from 1 after every configuration
    std::string macsec = "macsec add 1 35045 1 0 16 3 aes128gcm none " + k16 + " " + k16 + " " + hexKey(8, 1) + " " +
                         hexKey(8, 1) + " 00 00";
    testhost::command(macsec);
    Bytes ip = udp4(V4{}, 1, 2, filler(10));
    auto first = send(ip);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(get32(first[0].frame, 16), 1u);
    std::atomic_ref<uint64_t>(portRecord(1)->macsecTxSeq).store(0xfffffffeull);
    auto sent = send(ip);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(get32(sent[0].frame, 16), 0xffffffffu);
    int64_t refused = cryptoRefusedPackets();
    EXPECT_TRUE(send(ip).empty());
    EXPECT_EQ(cryptoRefusedPackets(), refused + 1);
    testhost::command(macsec);
    auto again = send(ip);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(get32(again[0].frame, 16), 1u);
}

// Eight threads share one ESP neighbour: every frame gets its own number.
TEST_F(Crypto, EightThreadsGetDistinctSequenceNumbers) {
    std::string k16 = hexKey(16, 1);
    testhost::command(std::string("ipsec4 add ") + kCommon4 + " 8 16 0 aes128gcm none x " + k16 + " 01020304 1 " +
                      k16 + " 01020304");
    constexpr int kThreads = 8, kPerThread = 125000;
    neigh_entry *n = neighbour();
    std::vector<std::vector<uint32_t>> seen(kThreads);
    Bytes ip = udp4(V4{}, 1, 2, filler(4));
    auto worker = [&](int t) {
        packetContext ctx;
        memset(&ctx, 0, sizeof(ctx));
        if (initContext(&ctx) != 0) return;
        auto drain = [&] {
            for (auto &s : testhost::takeSent()) seen[size_t(t)].push_back(espSequence(s.frame));
        };
        for (int i = 0; i < kPerThread; i++) {
            int pos = 600;
            ctx.data[pos] = 0x08;
            ctx.data[pos + 1] = 0x00;
            memcpy(ctx.data + pos + 2, ip.data(), ip.size());
            ctx.sgt = 0;
            send2neigh(&ctx, n, pos, pos + 2 + int(ip.size()) - QAREL_HEADROOM, 0x0800);
            if (i % 4096 == 0) drain();
        }
        drain();
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) threads.emplace_back(worker, t);
    for (auto &t : threads) t.join();
    std::vector<uint32_t> all;
    for (auto &s : testhost::takeSent()) all.push_back(espSequence(s.frame));
    for (auto &v : seen) all.insert(all.end(), v.begin(), v.end());
    ASSERT_EQ(all.size(), size_t(kThreads) * kPerThread);
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a sequence number was used twice";
    EXPECT_EQ(all.front(), 1u);
    EXPECT_EQ(all.back(), uint32_t(kThreads * kPerThread));
}

// ---- keys are never printed ----

TEST_F(Crypto, NoKeyAppearsInAnyOutput) {
    std::vector<std::string> keys;
    for (int i = 0; i < 12; i++) keys.push_back(hexKey(16, uint8_t(40 + i * 17)));
    std::vector<std::string> lines = {
        std::string("ipsec4 add ") + kCommon4 + " 16 0 12 aes128cbc sha1 x " + keys[0] + " " + keys[1] + " 5 " +
            keys[2] + " " + keys[3],
        std::string("ipsec6 add ") + kCommon6 + " 8 16 0 aes128gcm none x " + keys[0] + " " + keys[1].substr(0, 8) +
            " 5 " + keys[2] + " " + keys[3].substr(0, 8),
        std::string("openvpn6 add ") + kCommon6 + " 1 2 3 16 32 aes128cbc sha256 " + keys[4] + " " + keys[5],
        std::string("wireguard4 add ") + kCommon4 + " 1 2 3 " + keys[6] + keys[6] + " " + keys[7] + keys[7],
        "macsec add 1 35045 1 0 16 3 aes128gcm sha1 " + keys[8] + " " + keys[9] + " " + keys[10].substr(0, 16) +
            " " + keys[11].substr(0, 16) + " " + keys[0] + " " + keys[1],
        std::string("openvpn4 add ") + kCommon4 + " 1 2 3 16 32 aes128cbc AES " + keys[4] + " " + keys[5],
    };
    fflush(stdout);
    fflush(stderr);
    std::string path = std::string(QAREL_BINARY_DIR) + "/keys-output.txt";
    FILE *capture = fopen(path.c_str(), "w+");
    ASSERT_NE(capture, nullptr);
    int savedOut = dup(1), savedErr = dup(2);
    dup2(fileno(capture), 1);
    dup2(fileno(capture), 2);
    int echo = printCmds;
    printCmds = 1;
    for (auto &l : lines) testhost::command(l);
    send(udp4(V4{}, 1, 2, filler(10)));
    for (char c = 'a'; c <= 'z'; c++) {
        if (c == 'x') continue;
        char word[2] = {c, 0};
        consoleCommand(stdout, word);
    }
    fflush(stdout);
    fflush(stderr);
    printCmds = echo;
    dup2(savedOut, 1);
    dup2(savedErr, 2);
    close(savedOut);
    close(savedErr);
    testhost::tick(150);  // one full round of the table lines
    std::string text;
    rewind(capture);
    char buf[4096];
    size_t got;
    while ((got = fread(buf, 1, sizeof(buf), capture)) > 0) text.append(buf, got);
    fclose(capture);
    testhost::waitControl("macsec_cnt", 2000);
    for (auto &l : testhost::controlLines()) text += l + "\n";
    EXPECT_NE(text.find("rx: 'ipsec4'"), std::string::npos) << "the echo was captured";
    EXPECT_NE(text.find("macsec_cnt"), std::string::npos) << "the table lines were captured";
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return char(tolower(ch)); });
    for (auto &k : keys) {
        // any 8 consecutive hex digits of a key
        for (size_t i = 0; i + 8 <= k.size(); i += 2)
            EXPECT_EQ(lower.find(k.substr(i, 8)), std::string::npos) << "key text " << k.substr(i, 8) << " in output";
    }
}

}  // namespace
