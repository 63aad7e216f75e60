// Commands of the encrypted tunnels and MACsec family: ESP, OpenVPN and
// WireGuard tunnels (a transmit neighbour and a receive tunnel entry each)
// and the per-port MACsec parameters, with the algorithm names and the HMAC
// pad preparation they share.
#include "core/live.h"
#include "state/crypto.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "core/protocols.h"
#include "core/retire.h"
#include "runtime/convert.h"
#include "runtime/dispatch.h"
#include "state/tables.h"
#include "state/tunnel.h"

namespace {

struct cipherName {
    const char *name;
    const char *openssl;
};
const cipherName kCiphers[] = {
    {"none", "NULL"},
    {"des", "DES-CBC"},
    {"rc2", "RC2-CBC"},
    {"3des", "DES-EDE3-CBC"},
    {"blowfish", "BF-CBC"},
    {"aes128cbc", "AES-128-CBC"},
    {"aes192cbc", "AES-192-CBC"},
    {"aes256cbc", "AES-256-CBC"},
    {"aes128cfb", "AES-128-CFB"},
    {"aes192cfb", "AES-192-CFB"},
    {"aes256cfb", "AES-256-CFB"},
    {"aes128ecb", "AES-128-ECB"},
    {"aes192ecb", "AES-192-ECB"},
    {"aes256ecb", "AES-256-ECB"},
    {"aes128gcm", "AES-128-GCM"},
    {"aes192gcm", "AES-192-GCM"},
    {"aes256gcm", "AES-256-GCM"},
    {"aes128ctr", "AES-128-CTR"},
    {"aes192ctr", "AES-192-CTR"},
    {"aes256ctr", "AES-256-CTR"},
    {"aes128ofb", "AES-128-OFB"},
    {"aes192ofb", "AES-192-OFB"},
    {"aes256ofb", "AES-256-OFB"},
};
constexpr int kCipherCount = int(sizeof(kCiphers) / sizeof(kCiphers[0]));

struct digestName {
    const char *name;
    const char *openssl;
};
const digestName kDigests[] = {
    {"none", nullptr},  // EVP_md_null: block size 0
    {"md5", "MD5"},
    {"sha1", "SHA1"},
    {"sha224", "SHA2-224"},
    {"sha256", "SHA2-256"},
    {"sha384", "SHA2-384"},
    {"sha512", "SHA2-512"},
    {"sha3224", "SHA3-224"},
    {"sha3256", "SHA3-256"},
    {"sha3384", "SHA3-384"},
    {"sha3512", "SHA3-512"},
};
constexpr int kDigestCount = int(sizeof(kDigests) / sizeof(kDigests[0]));

// Fetched once; the packet path uses the handles without further lookups.
const EVP_CIPHER *fetchedCiphers[kCipherCount];
const EVP_MD *fetchedDigests[kDigestCount];
const EVP_CIPHER *chachaCipher;

const EVP_CIPHER *chacha() {
    if (chachaCipher == nullptr) chachaCipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    return chachaCipher;
}

// A key token into a key buffer of kKeySize bytes.  An odd last digit forms
// one byte.
int keyFromText(const char *text, unsigned char *out) {
    int n = str2key(text, out, kKeySize);
    size_t digits = strlen(text);
    if (digits % 2 == 1 && size_t(n) == digits / 2 && n < kKeySize) {
        const char last[3] = {'0', text[digits - 1], 0};
        n += str2key(last, out + n, 1);
    }
    return n;
}

// HMAC key token into pad blocks.
void hmacFromText(const EVP_MD *digest, const char *text, unsigned char *buf, int32_t *len) {
    int n = keyFromText(text, buf);
    myHmacSetup(digest, buf, &n, kKeySize);
    *len = n;
}

// ---- combinations the engine can run ----
//
// An add line whose algorithms and lengths the packet path could not use
// (it would drop every frame, or worse, hand a cipher that is not AEAD to an
// AEAD step) is refused whole with the reason.  The checks read the tokens
// only; a del line removes by key and is not checked.

bool isAead(const EVP_CIPHER *cipher) { return (EVP_CIPHER_get_flags(cipher) & EVP_CIPH_FLAG_AEAD_CIPHER) != 0; }

// Bytes a key token converts to in a key buffer.
int keyBytes(const char *text) { return keyTextBytes(text, kKeySize); }

// One refusal reason, formatted; null while none was found.
struct refusal {
    char text[160];
    bool found = false;
    template <class... A>
    void say(const char *format, A... a) {
        if (found) return;
        snprintf(text, sizeof(text), format, a...);
        found = true;
    }
    // Refuses c when a reason was found; true then.
    bool refuse(const cmdLine &c) const {
        if (found) commandRefused(c, text);
        return found;
    }
};

// A cipher key token: as long as the cipher's key (the null cipher has none).
void checkKey(refusal &r, const EVP_CIPHER *cipher, const char *cipherName, const char *what, const char *text) {
    int want = EVP_CIPHER_get_key_length(cipher), have = keyBytes(text);
    if (want > 0 && have != want) r.say("%s of %d bytes, %s takes %d", what, have, cipherName, want);
}

// The HMAC length: at most what the digest gives (exactly that when exact).
void checkHashLen(refusal &r, const EVP_MD *digest, const char *digestName, int32_t hashLen, bool exact) {
    int size = EVP_MD_get_size(digest);
    if (size < 0) size = 0;
    if (hashLen < 0 || hashLen > size || (exact && hashLen != 0 && hashLen != size))
        r.say("HMAC length %d, %s gives %s%d", hashLen, digestName, exact ? "" : "at most ", size);
}

// The block / IV length of a cipher used with an IV of block bytes in front
// of the data: the cipher's IV length when it has one, and whole blocks.
void checkBlock(refusal &r, const EVP_CIPHER *cipher, const char *cipherName, int32_t block) {
    int iv = EVP_CIPHER_get_iv_length(cipher), bs = EVP_CIPHER_get_block_size(cipher);
    if (block <= 0 || block > 256)
        r.say("block length %d outside 1..256", block);
    else if (iv > 0 && block != iv)
        r.say("IV length %d, %s takes %d", block, cipherName, iv);
    else if (bs > 1 && block % bs != 0)
        r.say("block length %d, %s works in blocks of %d", block, cipherName, bs);
}

// ESP: tokens 10 to 20.
bool espRefused(const cmdLine &c, const EVP_CIPHER *cipher, const EVP_MD *digest) {
    refusal r;
    const char *name = c.arg[13];
    int32_t block = toInt(c.arg[10]), tag = toInt(c.arg[11]), hash = toInt(c.arg[12]);
    if (tag < 0 || tag > 16) r.say("tag length %d outside 0..16", tag);
    if (tag > 0) {
        if (!isAead(cipher)) r.say("tag length %d with %s, which is not an AEAD cipher", tag, name);
        // 4 bytes of salt and the 8-byte IV of the packet make the nonce
        if (EVP_CIPHER_get_iv_length(cipher) != 12)
            r.say("%s takes a nonce of %d bytes, ESP gives 12", name, EVP_CIPHER_get_iv_length(cipher));
        if (block != 8) r.say("IV length %d, AEAD ESP carries 8", block);
        if (EVP_MD_get_block_size(digest) != 0) r.say("AEAD ESP takes its salt with digest none");
        for (int t : {17, 20})
            if (keyBytes(c.arg[t]) != 4) r.say("salt of %d bytes, AEAD ESP takes 4", keyBytes(c.arg[t]));
    } else {
        checkBlock(r, cipher, name, block);
    }
    checkHashLen(r, digest, c.arg[14], hash, false);
    checkKey(r, cipher, name, "receive key", c.arg[16]);
    checkKey(r, cipher, name, "transmit key", c.arg[19]);
    return r.refuse(c);
}

// OpenVPN: tokens 13 to 18; no tag, the whole digest.
bool openvpnRefused(const cmdLine &c, const EVP_CIPHER *cipher, const EVP_MD *digest) {
    refusal r;
    const char *name = c.arg[15];
    checkBlock(r, cipher, name, toInt(c.arg[13]));
    checkHashLen(r, digest, c.arg[16], toInt(c.arg[14]), true);
    checkKey(r, cipher, name, "cipher key", c.arg[17]);
    return r.refuse(c);
}

// WireGuard: two ChaCha20-Poly1305 keys.
bool wireguardRefused(const cmdLine &c, const EVP_CIPHER *cipher) {
    refusal r;
    checkKey(r, cipher, "chacha20-poly1305", "transmit key", c.arg[13]);
    checkKey(r, cipher, "chacha20-poly1305", "receive key", c.arg[14]);
    return r.refuse(c);
}

// MACsec: tokens 4 to 15.  The nonce is the IV token followed by the 4-byte
// packet number.
bool macsecRefused(const cmdLine &c, const EVP_CIPHER *cipher, const EVP_MD *digest) {
    refusal r;
    const char *name = c.arg[8];
    int32_t block = toInt(c.arg[4]), hash = toInt(c.arg[5]), tag = toInt(c.arg[6]), flags = toInt(c.arg[7]);
    bool aead = (flags >> 1 & 1) != 0;
    int iv = EVP_CIPHER_get_iv_length(cipher), bs = EVP_CIPHER_get_block_size(cipher);
    if (tag < 0 || tag > 16) r.say("tag length %d outside 0..16", tag);
    if (aead && !isAead(cipher)) r.say("AEAD flag with %s, which is not an AEAD cipher", name);
    if (tag > 0 && !isAead(cipher)) r.say("tag length %d with %s, which is not an AEAD cipher", tag, name);
    if (aead && tag <= 0) r.say("AEAD flag without a tag length");
    if (block < 0 || block > 256) r.say("block length %d outside 0..256", block);
    if (!aead && bs > 1 && block % bs != 0) r.say("block length %d, %s works in blocks of %d", block, name, bs);
    for (int t : {12, 13})
        if (iv > 0 && keyBytes(c.arg[t]) + 4 != iv)
            r.say("IV of %d bytes, %s takes %d with the packet number", keyBytes(c.arg[t]), name, iv - 4);
    checkHashLen(r, digest, c.arg[9], hash, false);
    checkKey(r, cipher, name, "receive key", c.arg[10]);
    checkKey(r, cipher, name, "transmit key", c.arg[11]);
    return r.refuse(c);
}

// The two halves of one tunnel line, built from zero, with the key record
// of each direction: tx for the neighbour, rx for the receive entry.
template <class Tun>
struct tunnelLine {
    neigh_entry n;
    Tun t;
    keyRecord *tx, *rx;
    tunnelLine() : tx(keyRecordNew()), rx(keyRecordNew()) {
        memset(&n, 0, sizeof(n));
        memset(&t, 0, sizeof(t));
        n.keys = tx;
        t.keys = rx;
    }
    // Key records that were not stored are wiped and given back at once: no
    // reader has seen them.
    ~tunnelLine() {
        keyRecordFree(tx);
        keyRecordFree(rx);
    }
    tunnelLine(const tunnelLine &) = delete;
    tunnelLine &operator=(const tunnelLine &) = delete;
};

// Tokens 2 to 9: tunnel id, tunnel interface, output port, local and remote
// address, MACs and VRF.
void commonTokens(cmdLine &c, tunnelLine<tun4_entry> &l) {
    l.n.id = toInt(c.arg[2]);
    l.t.neighbour = l.n.id;
    l.n.aclport = l.t.aclport = toInt(c.arg[3]);
    l.n.port = toInt(c.arg[4]);
    l.n.srcAddr[0] = l.t.dstAddr = toIp4(c.arg[5]);
    l.n.dstAddr[0] = l.t.srcAddr = toIp4(c.arg[6]);
    str2mac(l.n.dmac, c.arg[7]);
    l.n.vrf = toInt(c.arg[8]);
    str2mac(l.n.smac, c.arg[9]);
    l.n.tunFamily = 1;
}
void commonTokens(cmdLine &c, tunnelLine<tun6_entry> &l) {
    l.n.id = toInt(c.arg[2]);
    l.t.neighbour = l.n.id;
    l.n.aclport = l.t.aclport = toInt(c.arg[3]);
    l.n.port = toInt(c.arg[4]);
    toIp6(c.arg[5], l.n.srcAddr);
    memcpy(l.t.dstAddr, l.n.srcAddr, sizeof(l.t.dstAddr));
    toIp6(c.arg[6], l.n.dstAddr);
    memcpy(l.t.srcAddr, l.n.dstAddr, sizeof(l.t.srcAddr));
    str2mac(l.n.dmac, c.arg[7]);
    l.n.vrf = toInt(c.arg[8]);
    str2mac(l.n.smac, c.arg[9]);
    l.n.tunFamily = 2;
}

vrf2rib_entry *vrfOf(const tunnelLine<tun4_entry> &l) { return vrf2rib4_get(l.n.vrf); }
vrf2rib_entry *vrfOf(const tunnelLine<tun6_entry> &l) { return vrf2rib6_get(l.n.vrf); }

// Stores or removes both halves.
template <class Tun>
void storeTunnel(cmdLine &c, tunnelLine<Tun> &l) {
    vrf2rib_entry *v = vrfOf(l);
    if (c.del) {
        table_delWiped(&neigh_table, &l.n.id);
        table_delWiped(&v->tunnels, &l.t);
        return;
    }
    // The tables own the key records from here; a record they replace
    // retires its own (keysLeaving).
    table_add(&neigh_table, &l.n);
    l.tx = nullptr;
    table_add(&v->tunnels, &l.t);
    l.rx = nullptr;
}

// The neighbour code and the receive entry's protocol and kind of a line;
// the UDP kinds also take the local and remote port (tokens 10 and 11) and
// tunParam (token 12).
template <class Tun>
void startLine(cmdLine &c, tunnelLine<Tun> &l, int32_t command, int32_t protocol, int32_t kind) {
    cryptoCountersInit();
    commonTokens(c, l);
    l.n.command = command;
    l.t.protocol = protocol;
    l.t.kind = kind;
    if (protocol != kIpUdp) return;
    l.n.srcPort = l.t.dstPort = toInt(c.arg[10]);
    l.n.dstPort = toInt(c.arg[11]);
    tunSetPeerPort(l.t, l.n.dstPort);
    l.n.tunParam = toInt(c.arg[12]);
}

// Both directions use the same algorithms and lengths.
template <class Tun>
void algorithms(tunnelLine<Tun> &l, const EVP_CIPHER *cipher, const EVP_MD *digest, int32_t block, int32_t tag,
                int32_t hash) {
    for (keyRecord *k : {l.tx, l.rx}) {
        k->cipher = cipher;
        k->digest = digest;
        k->blockLen = block;
        k->tagLen = tag;
        k->hashLen = hash;
    }
}

template <class Tun>
int ipsecLine(cmdLine &c) {
    const EVP_CIPHER *cipher = getEncrAlg(c.arg[13]);
    const EVP_MD *digest = getHashAlg(c.arg[14]);
    if (cipher == nullptr || digest == nullptr) {
        // the name is not repeated: a shifted key could stand there
        commandRefused(c, cipher == nullptr ? "unknown cipher name (token 13)"
                                            : "unknown digest name (token 14)");
        return 0;
    }
    if (!c.del && espRefused(c, cipher, digest)) return 0;
    tunnelLine<Tun> l;
    startLine(c, l, kNeighEsp, kIpEsp, kTunEsp);
    algorithms(l, cipher, digest, toInt(c.arg[10]), toInt(c.arg[11]), toInt(c.arg[12]));
    l.rx->keyLen = keyFromText(c.arg[16], l.rx->key);
    hmacFromText(digest, c.arg[17], l.rx->hmac, &l.rx->hmacLen);
    hmacKeep(l.rx);
    l.n.tunParam = toInt(c.arg[18]);
    l.tx->keyLen = keyFromText(c.arg[19], l.tx->key);
    hmacFromText(digest, c.arg[20], l.tx->hmac, &l.tx->hmacLen);
    hmacKeep(l.tx);
    if (!c.del && RAND_bytes(l.tx->ivFixed, sizeof(l.tx->ivFixed)) != 1) {
        commandRefused(c, "no random bytes for the IVs");
        return 0;
    }
    storeTunnel(c, l);
    return 0;
}

template <class Tun>
int openvpnLine(cmdLine &c) {
    const EVP_CIPHER *cipher = getEncrAlg(c.arg[15]);
    const EVP_MD *digest = getHashAlg(c.arg[16]);
    if (cipher == nullptr || digest == nullptr) {
        // the name is not repeated: a shifted key could stand there
        commandRefused(c, cipher == nullptr ? "unknown cipher name (token 15)"
                                            : "unknown digest name (token 16)");
        return 0;
    }
    if (!c.del && openvpnRefused(c, cipher, digest)) return 0;
    tunnelLine<Tun> l;
    startLine(c, l, kNeighOpenvpn, kIpUdp, kTunOpenvpn);
    algorithms(l, cipher, digest, toInt(c.arg[13]), 0, toInt(c.arg[14]));
    // one cipher key and one HMAC key serve both directions
    l.tx->keyLen = l.rx->keyLen = keyFromText(c.arg[17], l.rx->key);
    memcpy(l.tx->key, l.rx->key, sizeof(l.tx->key));
    hmacFromText(digest, c.arg[18], l.rx->hmac, &l.rx->hmacLen);
    memcpy(l.tx->hmac, l.rx->hmac, sizeof(l.tx->hmac));
    l.tx->hmacLen = l.rx->hmacLen;
    hmacKeep(l.rx);
    hmacKeep(l.tx);
    storeTunnel(c, l);
    return 0;
}

template <class Tun>
int wireguardLine(cmdLine &c) {
    const EVP_CIPHER *cipher = chacha();
    if (cipher == nullptr) return 0;
    if (!c.del && wireguardRefused(c, cipher)) return 0;
    tunnelLine<Tun> l;
    startLine(c, l, kNeighWireguard, kIpUdp, kTunWireguard);
    algorithms(l, cipher, nullptr, 0, 16, 0);
    l.tx->keyLen = keyFromText(c.arg[13], l.tx->key);
    l.rx->keyLen = keyFromText(c.arg[14], l.rx->key);
    storeTunnel(c, l);
    return 0;
}

// The key record of one MACsec direction from the line's tokens: the
// shared settings (tokens 4 to 9) and the direction's key, IV and HMAC key.
keyRecord *macsecKeys(cmdLine &c, const EVP_CIPHER *cipher, const EVP_MD *digest, int keyToken, int ivToken,
                      int hmacToken) {
    keyRecord *k = keyRecordNew();
    k->cipher = cipher;
    k->digest = digest;
    k->blockLen = toInt(c.arg[4]);
    k->hashLen = toInt(c.arg[5]);
    k->tagLen = toInt(c.arg[6]);
    k->flags = toInt(c.arg[7]) & (kKeyMacs | kKeyAead);
    k->keyLen = keyFromText(c.arg[keyToken], k->key);
    k->ivLen = keyFromText(c.arg[ivToken], k->iv);
    hmacFromText(digest, c.arg[hmacToken], k->hmac, &k->hmacLen);
    hmacKeep(k);
    return k;
}

// Replaces a live key record field: readers that load it from now on see
// rec; the old record is wiped and freed after the grace period.
void replaceKeys(const keyRecord *&field, const keyRecord *rec) {
    const keyRecord *old = field;
    keysPublish(field, rec);
    keyRecordRetire(old);
}

// A record leaving a table retires the key records its replacement does
// not carry on.
void retireUnlessKept(const keyRecord *old, const keyRecord *kept) {
    if (old != nullptr && old != kept) table_retireWith(keyRecordRelease, reinterpret_cast<uint64_t>(old));
}

}  // namespace

CounterId cryptoRefusedCounter = kNoCounter;

void cryptoCountersInit() {
    if (cryptoRefusedCounter == kNoCounter) cryptoRefusedCounter = counterAlloc();
}

int64_t cryptoRefusedPackets() {
    return cryptoRefusedCounter == kNoCounter ? 0 : counterRead(cryptoRefusedCounter).packets;
}

extern "C" {
#pragma GCC visibility push(default)

const EVP_CIPHER *getEncrAlg(const char *name) {
    for (int i = 0; i < kCipherCount; i++) {
        if (strcmp(kCiphers[i].name, name) != 0) continue;
        if (fetchedCiphers[i] == nullptr) fetchedCiphers[i] = EVP_CIPHER_fetch(nullptr, kCiphers[i].openssl, nullptr);
        return fetchedCiphers[i];
    }
    return nullptr;
}

const EVP_MD *getHashAlg(const char *name) {
    for (int i = 0; i < kDigestCount; i++) {
        if (strcmp(kDigests[i].name, name) != 0) continue;
        if (fetchedDigests[i] == nullptr)
            fetchedDigests[i] =
                kDigests[i].openssl == nullptr ? EVP_md_null() : EVP_MD_fetch(nullptr, kDigests[i].openssl, nullptr);
        return fetchedDigests[i];
    }
    return nullptr;
}

void myHmacSetup(const EVP_MD *digest, unsigned char *buf, int *len, int size) {
    int n = EVP_MD_get_block_size(digest);
    if (n <= 0 || EVP_MD_get_size(digest) <= 0) {
        *len = 0;
        return;
    }
    if (2 * n > size) {
        OPENSSL_cleanse(buf, size_t(size));
        *len = 0;
        return;
    }
    int have = *len < 0 ? 0 : *len > size ? size : *len;
    if (have > n) {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int mdLen = 0;
        if (EVP_Digest(buf, size_t(have), md, &mdLen, digest, nullptr) != 1) mdLen = 0;
        memcpy(buf, md, mdLen);
        OPENSSL_cleanse(md, sizeof(md));
        have = int(mdLen);
    }
    memset(buf + have, 0, size_t(n - have));
    memcpy(buf + n, buf, size_t(n));
    for (int i = 0; i < n; i++) {
        buf[i] ^= 0x36;
        buf[n + i] ^= 0x5c;
    }
    *len = n;
}

#pragma GCC visibility pop
}  // extern "C"

int cmd_ipsec4(cmdLine &c) { return ipsecLine<tun4_entry>(c); }
int cmd_ipsec6(cmdLine &c) { return ipsecLine<tun6_entry>(c); }
int cmd_openvpn4(cmdLine &c) { return openvpnLine<tun4_entry>(c); }
int cmd_openvpn6(cmdLine &c) { return openvpnLine<tun6_entry>(c); }
int cmd_wireguard4(cmdLine &c) { return wireguardLine<tun4_entry>(c); }
int cmd_wireguard6(cmdLine &c) { return wireguardLine<tun6_entry>(c); }

// The port record is live: packet threads read it while the line changes
// it.  Each direction's settings and keys are a new key record published
// whole; the ethertype that turns MACsec on is written last.
int cmd_macsec(cmdLine &c) {
    if (!c.del) {
        const EVP_CIPHER *cipher = getEncrAlg(c.arg[8]);
        const EVP_MD *digest = cipher != nullptr ? getHashAlg(c.arg[9]) : nullptr;
        if (cipher != nullptr && digest != nullptr && macsecRefused(c, cipher, digest)) return 0;
    }
    cryptoCountersInit();
    port2vrf_entry *p = port2vrf_for(toInt(c.arg[2]));
    int32_t ethtype = toInt(c.arg[3]);
    liveStore(p->macsecTxSeq, 0);
    liveStore(p->macsecRxSeq, 0);
    table_restartCounters(&port2vrf_table, p);  // the MACsec counters start at 0
    if (c.del) {
        // off, then no key left once the frames in flight are done
        std::atomic_ref<int32_t>(p->macsecEthtype).store(0, std::memory_order_release);
        replaceKeys(p->macsecRx, nullptr);
        replaceKeys(p->macsecTx, nullptr);
        return 0;
    }
    const EVP_CIPHER *cipher = getEncrAlg(c.arg[8]);
    const EVP_MD *digest = cipher != nullptr ? getHashAlg(c.arg[9]) : nullptr;
    if (cipher == nullptr || digest == nullptr) {
        // off, the old keys kept
        std::atomic_ref<int32_t>(p->macsecEthtype).store(0, std::memory_order_release);
        return 0;
    }
    replaceKeys(p->macsecRx, macsecKeys(c, cipher, digest, 10, 12, 14));
    replaceKeys(p->macsecTx, macsecKeys(c, cipher, digest, 11, 13, 15));
    std::atomic_ref<int32_t>(p->macsecEthtype).store(ethtype, std::memory_order_release);
    return 0;
}

void neighKeysLeaving(const void *old, const void *replacement) {
    const auto *o = static_cast<const neigh_entry *>(old);
    const auto *r = static_cast<const neigh_entry *>(replacement);
    retireUnlessKept(neighKeys(o), r != nullptr ? neighKeys(r) : nullptr);
}

template <class Tun>
void tunKeysLeaving(const void *old, const void *replacement) {
    const auto *o = static_cast<const Tun *>(old);
    const auto *r = static_cast<const Tun *>(replacement);
    retireUnlessKept(o->keys, r != nullptr ? r->keys : nullptr);
}
template void tunKeysLeaving<tun4_entry>(const void *, const void *);
template void tunKeysLeaving<tun6_entry>(const void *, const void *);

void portKeysLeaving(const void *old, const void *replacement) {
    const auto *o = static_cast<const port2vrf_entry *>(old);
    const auto *r = static_cast<const port2vrf_entry *>(replacement);
    retireUnlessKept(o->macsecTx, r != nullptr ? r->macsecTx : nullptr);
    retireUnlessKept(o->macsecRx, r != nullptr ? r->macsecRx : nullptr);
}
