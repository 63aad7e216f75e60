// Encrypted encapsulation: ESP, the OpenVPN data channel, WireGuard
// transport data and MACsec, built in place in the data buffer with the
// packet thread's cipher and digest contexts.
#include "egress/crypt.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <new>

#include "core/checksum.h"
#include "core/counters.h"
#include "core/frame.h"
#include "core/headers.h"
#include "core/live.h"
#include "core/trace.h"
#include "egress/keyed.h"
#include "egress/neigh.h"
#include "runtime/ifacestat.h"
#include "state/tables.h"

constinit thread_local keyedTable *keyedOfThread __attribute__((tls_model("initial-exec"))) = nullptr;

namespace {

// Room for n more bytes in front of pos, keeping what the output stage needs.
inline bool room(int pos, int n) { return pos - n >= kEgressReserve; }
// Room for n more bytes behind the frame of length value len in data; when
// there is, they become part of the frame.
inline bool tailroom(unsigned char *data, int len, int n) {
    if (n < 0 || frameEnd(len) + n > QAREL_BUFFER_SIZE) return false;
    frameGrow(data, len, n);
    return true;
}

// Largest digest output the packet path writes.
constexpr int kMaxDigest = EVP_MAX_MD_SIZE;

// The digest's output length when hashLen bytes of it can be taken, else -1.
inline int digestFor(const EVP_MD *digest, int hashLen) {
    if (digest == nullptr) return -1;
    int size = EVP_MD_get_size(digest);
    if (hashLen < 0 || hashLen > size) return -1;
    return size;
}

inline void put32le(unsigned char *p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// Encrypts length bytes at p in place; every byte must come out (a block
// cipher with a partial block would leave plaintext behind).
inline bool encryptInPlace(EVP_CIPHER_CTX *c, unsigned char *p, int length) {
    int out = 0;
    return EVP_EncryptUpdate(c, p, &out, p, length) == 1 && out == length;
}

// IVs and nonce halves come from a per-thread pool filled by RAND_bytes a
// few kilobytes at a time: one DRBG call per frame costs more than the
// encryption of a 1400-byte frame.  Each byte is handed out once; bytes
// handed out are not wiped, they go on the wire in the frame's header, and
// the next refill writes over them.  The pool
// lives on the heap, made at the thread's first refill: kept in thread-local
// storage it would take 4 KB of the static TLS block, and a library whose
// block does not fit the few hundred bytes glibc keeps spare cannot be
// loaded with dlopen.
constexpr int kRandomPool = 4096;
thread_local unsigned char *randomPool __attribute__((tls_model("initial-exec"))) = nullptr;
thread_local int randomUsed __attribute__((tls_model("initial-exec"))) = kRandomPool;

// Wipes and frees the thread's pool when the thread ends.
struct randomOwner {
    ~randomOwner() {
        if (randomPool == nullptr) return;
        OPENSSL_cleanse(randomPool, kRandomPool);
        delete[] randomPool;
        randomPool = nullptr;
        randomUsed = kRandomPool;
    }
};
thread_local randomOwner randomOwnerOfThread;

bool refillRandom() {
    if (randomPool == nullptr) {
        randomPool = new (std::nothrow) unsigned char[kRandomPool];
        if (randomPool == nullptr) return false;
        (void)&randomOwnerOfThread;  // its destructor wipes and frees the pool
    }
    if (RAND_bytes(randomPool, kRandomPool) != 1) return false;
    randomUsed = 0;
    return true;
}

inline bool randomBytes(unsigned char *out, int n) {
    if (n < 0 || n > kRandomPool) return false;
    if (randomUsed + n > kRandomPool && !refillRandom()) return false;
    memcpy(out, randomPool + randomUsed, size_t(n));
    randomUsed += n;
    return true;
}

// Frees the thread's table, wiping every key schedule, when the thread ends.
struct keyedOwner {
    ~keyedOwner() {
        keyedTable *t = keyedOfThread;
        if (t == nullptr) return;
        for (keyedEntry &e : t->entry) EVP_CIPHER_CTX_free(e.c);
        delete t;
        keyedOfThread = nullptr;
    }
};
thread_local keyedOwner keyedOwnerOfThread;

inline keyedEntry &entryFor(keyedTable *t, const keyRecord *k, int enc) {
    return t->entry[(k->slot * 2 + uint32_t(enc != 0)) & (kKeyedSlots - 1)];
}
inline bool keyedFrom(const keyedEntry &e, const keyRecord *k, int ivLen) {
    return e.generation == k->generation && e.cipher == k->cipher && e.ivLen == ivLen;
}

// Wipes the contexts whose record has been freed.
void sweepKeyed(keyedTable *t) {
    for (keyedEntry &e : t->entry) {
        if (e.generation == 0 || keyRecordLive(e.slot, e.generation)) continue;
        EVP_CIPHER_CTX_reset(e.c);
        e.generation = 0;
        e.cipher = nullptr;
    }
}

// Keys c from k for direction enc: cipher, nonce length, key, padding off.
bool keyContext(EVP_CIPHER_CTX *c, const keyRecord *k, int ivLen, int enc) {
    if (EVP_CipherInit_ex(c, k->cipher, nullptr, nullptr, nullptr, enc) != 1) return false;
    if (ivLen > 0 && ivLen != EVP_CIPHER_CTX_get_iv_length(c) &&
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, ivLen, nullptr) != 1)
        return false;
    if (EVP_CipherInit_ex(c, nullptr, nullptr, k->key, nullptr, enc) != 1) return false;
    return EVP_CIPHER_CTX_set_padding(c, 0) == 1;
}

// The frame's IV into a context keyed before.  A GCM context takes the
// whole nonce as its fixed IV part (EVP_CTRL_GCM_SET_IV_FIXED with length
// -1, as a provider parameter): the same state as EVP_CipherInit_ex with
// only the IV (nonce buffered, hash and counters started anew at the next
// update), at about a third of its cost in OpenSSL 3.0, which asks the
// provider for the IV length and runs the whole init path each time.
inline EVP_CIPHER_CTX *withIv(const keyedEntry &e, const unsigned char *iv, int enc) {
    if (e.ivParam) {
        OSSL_PARAM p[2] = {
            OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED, const_cast<unsigned char *>(iv), size_t(-1)),
            OSSL_PARAM_END};
        if (EVP_CIPHER_CTX_set_params(e.c, p) == 1) return e.c;
    }
    return EVP_CipherInit_ex(e.c, nullptr, nullptr, nullptr, iv, enc) == 1 ? e.c : nullptr;
}

// Whether contexts of cipher take their nonce as a parameter (withIv): GCM
// from a provider.
inline bool ivByParam(const EVP_CIPHER *cipher) {
    return EVP_CIPHER_get_mode(cipher) == EVP_CIPH_GCM_MODE && EVP_CIPHER_get0_provider(cipher) != nullptr;
}

// cipherFor when the thread's entry for k is not ready: the table made,
// contexts of freed records wiped, the entry keyed from k.
EVP_CIPHER_CTX *cipherSlow(packetContext *ctx, const keyRecord *k, const unsigned char *iv, int ivLen, int enc) {
    keyedTable *t = keyedOfThread;
    if (t == nullptr) {
        t = new (std::nothrow) keyedTable();
        if (t == nullptr) goto rekey;
        (void)&keyedOwnerOfThread;  // its destructor frees the table
        keyedOfThread = t;
    }
    {
        uint64_t frees = keyRecordFrees();
        if (t->frees != frees) {
            t->frees = frees;
            sweepKeyed(t);
        }
        keyedEntry &e = entryFor(t, k, enc);
        if (keyedFrom(e, k, ivLen)) return withIv(e, iv, enc);
        if (e.c == nullptr) e.c = EVP_CIPHER_CTX_new();
        if (e.c == nullptr) goto rekey;
        e.generation = 0;
        if (!keyContext(e.c, k, ivLen, enc)) {
            EVP_CIPHER_CTX_reset(e.c);
            e.cipher = nullptr;
            return nullptr;
        }
        e.generation = k->generation;
        e.cipher = k->cipher;
        e.slot = k->slot;
        e.ivLen = ivLen;
        e.ivParam = ivByParam(k->cipher);
        return withIv(e, iv, enc);
    }
rekey:
    // No memory for a kept context: the thread's one context, re-keyed.
    return cipherStart(ctx->encrCtx, k->cipher, k->key, iv, ivLen, enc) == 0 ? ctx->encrCtx : nullptr;
}

}  // namespace

int myHmacInit(EVP_MD_CTX *ctx, const EVP_MD *digest, const unsigned char *pads, int padLen) {
    if (EVP_DigestInit_ex(ctx, digest, nullptr) != 1) return 1;
    if (EVP_DigestUpdate(ctx, pads, size_t(padLen)) != 1) return 1;
    return 0;
}

int myHmacEnd(EVP_MD_CTX *ctx, const EVP_MD *digest, const unsigned char *pads, int padLen, unsigned char *out) {
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx, out, &n) != 1) return 1;
    if (EVP_DigestInit_ex(ctx, digest, nullptr) != 1) return 1;
    if (EVP_DigestUpdate(ctx, pads + padLen, size_t(padLen)) != 1) return 1;
    if (EVP_DigestUpdate(ctx, out, n) != 1) return 1;
    if (EVP_DigestFinal_ex(ctx, out, &n) != 1) return 1;
    return 0;
}

int myHmacOne(EVP_MD_CTX *ctx, const EVP_MD *digest, const unsigned char *pads, int padLen,
              const unsigned char *data, int length, unsigned char *out) {
    if (myHmacInit(ctx, digest, pads, padLen) != 0) return 1;
    if (EVP_DigestUpdate(ctx, data, size_t(length)) != 1) return 1;
    return myHmacEnd(ctx, digest, pads, padLen, out);
}

hmacRun::~hmacRun() {
    if (kind_ != kHmacNone) OPENSSL_cleanse(&s_, sizeof(s_));
}

bool hmacRun::start(const keyRecord *k, EVP_MD_CTX *md) {
    k_ = k;
    md_ = md;
    kind_ = k->hmacKind;
    if (kind_ == kHmacNone) return myHmacInit(md, k->digest, k->hmac, k->hmacLen) == 0;
    memcpy(&s_, &k->hmacInner, sizeof(s_));
    return true;
}

bool hmacRun::update(const void *data, size_t length) {
    if (kind_ == kHmacNone) return EVP_DigestUpdate(md_, data, length) == 1;
    return hmacFeed(kind_, s_, data, length);
}

bool hmacRun::finish(unsigned char *out) {
    if (kind_ == kHmacNone) return myHmacEnd(md_, k_->digest, k_->hmac, k_->hmacLen, out) == 0;
    size_t n = hmacEnd(kind_, s_, out);
    if (n == 0) return false;
    memcpy(&s_, &k_->hmacOuter, sizeof(s_));
    return hmacFeed(kind_, s_, out, n) && hmacEnd(kind_, s_, out) == n;
}

bool hmacOf(const keyRecord *k, EVP_MD_CTX *md, const unsigned char *data, int length, unsigned char *out) {
    hmacRun h;
    return h.start(k, md) && h.update(data, size_t(length)) && h.finish(out);
}

int cipherStart(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *cipher, const unsigned char *key, const unsigned char *iv,
                int ivLen, int enc) {
    if (cipher == nullptr) return 1;
    if (EVP_CIPHER_CTX_get0_cipher(ctx) != cipher &&
        EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, enc) != 1)
        return 1;
    if (ivLen > 0 && ivLen != EVP_CIPHER_CTX_get_iv_length(ctx) &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, ivLen, nullptr) != 1)
        return 1;
    if (EVP_CipherInit_ex(ctx, nullptr, nullptr, key, iv, enc) != 1) return 1;
    if (EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) return 1;
    return 0;
}

EVP_CIPHER_CTX *cipherFor(packetContext *ctx, const keyRecord *k, const unsigned char *iv, int ivLen, int enc) {
    if (k->cipher == nullptr) return nullptr;
    keyedTable *t = keyedOfThread;
    if (t != nullptr && t->frees == keyRecordFrees()) {
        keyedEntry &e = entryFor(t, k, enc);
        if (keyedFrom(e, k, ivLen)) return withIv(e, iv, enc);
    }
    return cipherSlow(ctx, k, iv, ivLen, enc);
}

void cryptoDrop(packetContext *ctx, int pos, int len) {
    int bytes = bytesFrom(pos, len);
    if (bytes < 0) bytes = 0;
    ifaceCount(ifaceBlockOf(ctx->stat), kIfaceDrop, bytes);
    countDropReason(ifacePortOf(ctx->stat), DropReason::Crypto, bytes);
    if (traceOn()) traceAppend(TraceStage::Dropped, int(DropReason::Crypto), 0, bytes);
}

void cryptoRefused(int bytes) { counterCount(cryptoRefusedCounter, bytes); }

int encapEsp(packetContext *ctx, neigh_entry *n, int *pos, int *len, int ethertype) {
    int nextHeader = ipProtocolOf(ethertype);
    if (nextHeader < 0) return 1;
    unsigned char *d = ctx->data;
    int p = *pos + EthHeader::kTypeBytes, l = *len;
    int payload = frameEnd(l) - p;
    // The neighbour's keys, once for the frame: all of one record.
    const keyRecord *k = keysOf(n->keys);
    if (k == nullptr) return 1;
    int tagLen = k->tagLen, block = k->blockLen, hashLen = k->hashLen;
    bool aead = cipherIsAead(k->cipher);
    if (aead != (tagLen > 0)) {
        cryptoDrop(ctx, *pos, l);
        return 1;
    }
    constexpr int kTrailer = EspHeader::kTrailerSize;
    constexpr int kAeadHead = EspHeader::kSize + EspHeader::kAeadIvBytes;
    int pad;
    if (aead) {
        pad = EspHeader::kAeadAlign - (payload + kTrailer) % EspHeader::kAeadAlign;
        if (pad == 0) pad = EspHeader::kAeadAlign;
        if (tagLen > EspHeader::kMaxTag || !room(p, kAeadHead)) return 1;
    } else {
        if (block <= 0 || block > 256 || !room(p, block + EspHeader::kSize)) return 1;
        if (hashLen > 0 && digestFor(k->digest, hashLen) < 0) return 1;
        pad = block - (payload + kTrailer) % block;
    }
    int encrypted = payload + pad + kTrailer;
    if (!tailroom(ctx->data, l, pad + kTrailer + (aead ? tagLen : kMaxDigest))) return 1;
    uint32_t seq;
    if (!takeSequenceFromOne(n->seq, &seq)) {
        cryptoRefused(frameEnd(l) - *pos);
        return 1;
    }
    unsigned char *trailer = d + frameEnd(l);
    for (int i = 0; i < pad; i++) trailer[i] = uint8_t(i + 1);
    trailer[pad + EspHeader::kPadLength] = uint8_t(pad);
    trailer[pad + EspHeader::kNextHeader] = uint8_t(nextHeader);
    l += pad + kTrailer;
    int out = 0;
    if (aead) {
        unsigned char nonce[EspHeader::kNonceBytes];
        unsigned char *iv = nonce + EspHeader::kSaltBytes;
        memcpy(nonce, k->hmac, EspHeader::kSaltBytes);
        // A counter, not random bytes: 64 random bits would repeat an IV
        // (and so give away the GCM hash key) with odds near 40 % within
        // the 2^32 frames a sequence number allows.
        memcpy(iv, k->ivFixed, sizeof(k->ivFixed));
        put32(iv + sizeof(k->ivFixed), seq);
        unsigned char *h = d + p - kAeadHead;
        put32(h + EspHeader::kSpi, uint32_t(n->tunParam));
        put32(h + EspHeader::kSeq, seq);
        memcpy(h + EspHeader::kSize, iv, EspHeader::kAeadIvBytes);
        EVP_CIPHER_CTX *c = cipherFor(ctx, k, nonce, EspHeader::kNonceBytes, 1);
        if (c == nullptr) return 1;
        if (EVP_EncryptUpdate(c, nullptr, &out, h, EspHeader::kSize) != 1) return 1;
        if (!encryptInPlace(c, d + p, encrypted)) return 1;
        if (EVP_EncryptFinal_ex(c, d + p + encrypted, &out) != 1) return 1;
        if (!aeadGetTag(c, d + p + encrypted, tagLen)) return 1;
        l += tagLen;
        p -= kAeadHead;
    } else {
        unsigned char *iv = d + p - block;
        if (!randomBytes(iv, block)) return 1;
        if (EVP_CIPHER_get_iv_length(k->cipher) > block) return 1;
        EVP_CIPHER_CTX *c = cipherFor(ctx, k, iv, 0, 1);
        if (c == nullptr) return 1;
        if (!encryptInPlace(c, d + p, encrypted)) return 1;
        p -= block + EspHeader::kSize;
        put32(d + p + EspHeader::kSpi, uint32_t(n->tunParam));
        put32(d + p + EspHeader::kSeq, seq);
        if (hashLen > 0) {
            int covered = EspHeader::kSize + block + encrypted;
            if (!hmacOf(k, ctx->hashCtx, d + p, covered, d + p + covered)) return 1;
            l += hashLen;
        }
    }
    *pos = p;
    *len = l;
    return 0;
}

int encapOpenvpn(packetContext *ctx, neigh_entry *n, int *pos, int *len, int) {
    unsigned char *d = ctx->data;
    int p = *pos, l = *len;
    const keyRecord *k = keysOf(n->keys);
    if (k == nullptr) return 1;
    int block = k->blockLen, hashLen = k->hashLen;
    // The packet id and time take the inner ethertype's place and 6 bytes
    // in front of it.
    constexpr int kHead = OpenvpnHeader::kSize - EthHeader::kTypeBytes;
    if (block <= 0 || block > 256 || !room(p, kHead + block + (hashLen > 0 ? hashLen : 0))) return 1;
    // The whole digest is written in front of the IV, so it must be exactly
    // the configured HMAC length.
    if (hashLen > 0 && digestFor(k->digest, hashLen) != hashLen) return 1;
    if (hashLen < 0) return 1;
    p -= kHead;
    int plain = frameEnd(l) - p;
    int pad = block - plain % block;
    if (!tailroom(ctx->data, l, pad)) return 1;
    uint32_t seq;
    if (!takeSequenceFromOne(n->seq, &seq)) {
        cryptoRefused(frameEnd(l) - *pos);
        return 1;
    }
    put32(d + p + OpenvpnHeader::kPacketId, seq);
    put32(d + p + OpenvpnHeader::kTime, uint32_t(n->tunParam));
    memset(d + frameEnd(l), pad, size_t(pad));
    l += pad;
    unsigned char *iv = d + p - block;
    if (!randomBytes(iv, block)) return 1;
    if (EVP_CIPHER_get_iv_length(k->cipher) > block) return 1;
    EVP_CIPHER_CTX *c = cipherFor(ctx, k, iv, 0, 1);
    if (c == nullptr) return 1;
    if (!encryptInPlace(c, d + p, plain + pad)) return 1;
    p -= block;
    if (hashLen > 0) {
        if (!hmacOf(k, ctx->hashCtx, d + p, block + plain + pad, d + p - hashLen)) return 1;
        p -= hashLen;
    }
    *pos = p;
    *len = l;
    return 0;
}

int encapWireguard(packetContext *ctx, neigh_entry *n, int *pos, int *len, int) {
    unsigned char *d = ctx->data;
    int p = *pos + EthHeader::kTypeBytes, l = *len;
    const keyRecord *k = keysOf(n->keys);
    if (k == nullptr || !room(p, WireguardHeader::kSize)) return 1;
    int plain = frameEnd(l) - p;
    int pad = WireguardHeader::kAlign - plain % WireguardHeader::kAlign;
    if (!tailroom(ctx->data, l, pad + WireguardHeader::kTagBytes)) return 1;
    uint32_t counter;
    if (!takeSequence(n->seq, &counter)) {
        cryptoRefused(frameEnd(l) - *pos);
        return 1;
    }
    memset(d + frameEnd(l), 0, size_t(pad));
    l += pad;
    plain += pad;
    unsigned char nonce[WireguardHeader::kNonceBytes] = {0};
    put32le(nonce + WireguardHeader::kCounter - WireguardHeader::kNonce, counter);
    int out = 0;
    EVP_CIPHER_CTX *c = cipherFor(ctx, k, nonce, 0, 1);
    if (c == nullptr) return 1;
    if (!encryptInPlace(c, d + p, plain)) return 1;
    if (EVP_EncryptFinal_ex(c, d + p + plain, &out) != 1) return 1;
    if (!aeadGetTag(c, d + p + plain, WireguardHeader::kTagBytes)) return 1;
    l += WireguardHeader::kTagBytes;
    p -= WireguardHeader::kSize;
    unsigned char *h = d + p;
    put32le(h + WireguardHeader::kType, WireguardHeader::kTypeData);
    put32(h + WireguardHeader::kReceiver, uint32_t(n->tunParam));
    put32le(h + WireguardHeader::kCounter, counter);
    put32le(h + WireguardHeader::kCounter + 4, 0);  // high word of the counter
    *pos = p;
    *len = l;
    return 0;
}

int macsecProtect(packetContext *ctx, port2vrf_entry *prt, int *pos, int *len, int *ethertype) {
    unsigned char *d = ctx->data;
    int p = *pos, l = *len;
    counterCountAt(prt->counters, kMacsecTx, l);
    // The port's transmit keys and settings, once for the frame: all of one
    // record, whatever a rekey publishes meanwhile.
    const keyRecord *k = keysOf(prt->macsecTx);
    if (k == nullptr) return 1;
    int block = k->blockLen, tagLen = k->tagLen, hashLen = k->hashLen;
    bool aead = (k->flags & kKeyAead) != 0, macs = (k->flags & kKeyMacs) != 0;
    int ivLen = k->ivLen;
    int32_t ethtype = liveLoad(prt->macsecEthtype);
    const EVP_CIPHER *cipher = k->cipher;
    const EVP_MD *digest = k->digest;
    if (!headroomFor(p, MacsecTag::kSize) || ivLen < 0 || ivLen > 60 || block > 256) return 1;
    if (aead != cipherIsAead(cipher) || (!aead && tagLen != 0)) {
        cryptoDrop(ctx, p, l);
        return 1;
    }
    if (aead && (tagLen <= 0 || tagLen > 16)) return 1;
    if (hashLen > 0 && digestFor(digest, hashLen) < 0) return 1;
    int h = frameEnd(l) - p;
    int pad = block > 1 && h % block != 0 ? block - h % block : 0;
    if (!tailroom(ctx->data, l, pad + (aead ? tagLen : 0) + (hashLen > 0 ? kMaxDigest : 0))) return 1;
    uint32_t pn;
    if (!takeSequenceFromOne(prt->macsecTxSeq, &pn)) {
        cryptoRefused(h);
        return 1;
    }
    memset(d + frameEnd(l), 0, size_t(pad));
    l += pad;
    h += pad;
    unsigned char iv[64] = {0};
    memcpy(iv, k->iv, size_t(ivLen));
    put32(iv + ivLen, pn);
    // The additional data: the MAC addresses where the port covers them,
    // then the SecTAG, side by side for one update.
    unsigned char aad[EthHeader::kMacs + MacsecTag::kSize];
    int aadLen = macs ? EthHeader::kMacs : 0;
    if (macs) memcpy(aad, ctx->hdr, EthHeader::kMacs);
    unsigned char *tag = aad + aadLen;
    aadLen += MacsecTag::kSize;
    put16(tag + MacsecTag::kType, uint32_t(ethtype));
    tag[MacsecTag::kTciAn] = MacsecTag::kTciProtected;
    tag[MacsecTag::kShortLength] = uint8_t(h < MacsecTag::kShortLimit ? h : 0);
    put32(tag + MacsecTag::kPn, pn);
    EVP_CIPHER_CTX *c = cipherFor(ctx, k, iv, aead ? ivLen + MacsecTag::kPnBytes : 0, 1);
    if (c == nullptr) return 1;
    int out = 0;
    if (aead) {
        if (EVP_EncryptUpdate(c, nullptr, &out, aad, aadLen) != 1) return 1;
        if (!encryptInPlace(c, d + p, h)) return 1;
        if (EVP_EncryptFinal_ex(c, d + p + h, &out) != 1) return 1;
        if (!aeadGetTag(c, d + p + h, tagLen)) return 1;
        l += tagLen;
        h += tagLen;
    } else if (!encryptInPlace(c, d + p, h)) {
        return 1;
    }
    if (hashLen > 0) {
        hmacRun m;
        if (!m.start(k, ctx->hashCtx) || !m.update(aad, size_t(aadLen)) || !m.update(d + p, size_t(h)) ||
            !m.finish(d + p + h))
            return 1;
        l += hashLen;
    }
    p -= MacsecTag::kSize;
    memcpy(d + p, tag, MacsecTag::kSize);
    *pos = p;
    *len = l;
    *ethertype = ethtype;
    return 0;
}
