// Receive side of ESP, the OpenVPN data channel, WireGuard transport data
// and MACsec: integrity checks (tags, ICVs and HMACs compared in constant
// time), decryption in place, padding checks.  Every length read from the
// frame or the record is checked against the frame's end before use.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstring>

#include "core/checksum.h"
#include "core/headers.h"
#include "core/live.h"
#include "core/protocols.h"
#include "egress/crypt.h"
#include "ingress/stages.h"
#include "ingress/tunnel.h"
#include "state/tables.h"

namespace {

// Decrypts length bytes at p in place; every byte must come out.
inline bool decryptInPlace(EVP_CIPHER_CTX *c, unsigned char *p, int length) {
    int out = 0;
    return EVP_DecryptUpdate(c, p, &out, p, length) == 1 && out == length;
}

// The HMAC of length bytes at data equals the hashLen bytes at expect.
bool hmacMatches(packetContext *ctx, const keyRecord &k, const unsigned char *data, int length,
                 const unsigned char *expect) {
    unsigned char md[EVP_MAX_MD_SIZE];
    if (!hmacOf(&k, ctx->hashCtx, data, length, md)) return false;
    return CRYPTO_memcmp(md, expect, size_t(k.hashLen)) == 0;
}

// hashLen bytes of the digest can be compared.
inline bool hashLenFits(const EVP_MD *digest, int hashLen) {
    return hashLen == 0 || (hashLen > 0 && digest != nullptr && hashLen <= EVP_MD_get_size(digest));
}

// Ethertype of an inner packet given by its version nibble, or -1.
inline int ethertypeOfVersion(unsigned char first) {
    int ethertype = ipVersionEthertype(first);
    return ethertype != 0 ? ethertype : -1;
}

// Drops the frame: -1 for the tunnel receivers, non-zero for MACsec.
int drop(packetContext *ctx, int pos, int len) {
    doDrop(ctx, pos, len, DropReason::Crypto);
    return -1;
}

}  // namespace

template <class Tun>
int receiveEsp(packetContext *ctx, const Tun &t, int, int pos, int tp, int *len) {
    unsigned char *d = ctx->data;
    int l = *len;
    int end = frameEnd(l);
    // The entry's keys, once for the frame: all of one record.
    const keyRecord *kr = keysOf(t.keys);
    if (tp < 0 || end > QAREL_BUFFER_SIZE || tp > end || kr == nullptr) return drop(ctx, pos, l);
    const keyRecord &k = *kr;
    // The AEAD steps and the 12-byte nonce only for a cipher that has them.
    if (cipherIsAead(k.cipher) != (k.tagLen > 0)) {
        cryptoDrop(ctx, pos, l);
        return -1;
    }
    int hashLen = k.hashLen;
    if (!hashLenFits(k.digest, hashLen)) return drop(ctx, pos, l);
    int covered = end - tp - hashLen;  // SPI to the end of the ciphertext
    if (covered <= 0) return drop(ctx, pos, l);
    if (hashLen > 0) {
        if (!hmacMatches(ctx, k, d + tp, covered, d + tp + covered)) return drop(ctx, pos, l);
        l -= hashLen;
    }
    int payload, encrypted;
    if (k.tagLen <= 0) {
        int block = k.blockLen;
        if (block < 0 || k.cipher == nullptr || EVP_CIPHER_get_iv_length(k.cipher) > block)
            return drop(ctx, pos, l);
        payload = tp + EspHeader::kSize + block;
        encrypted = covered - EspHeader::kSize - block;
        if (encrypted < EspHeader::kTrailerSize) return drop(ctx, pos, l);
        EVP_CIPHER_CTX *c = cipherFor(ctx, &k, d + tp + EspHeader::kSize, 0, 0);
        if (c == nullptr) return drop(ctx, pos, l);
        if (!decryptInPlace(c, d + payload, encrypted)) return drop(ctx, pos, l);
    } else {
        int tagLen = k.tagLen;
        payload = tp + EspHeader::kSize + EspHeader::kAeadIvBytes;
        encrypted = covered - (payload - tp) - tagLen;
        if (tagLen > EspHeader::kMaxTag || encrypted < EspHeader::kTrailerSize) return drop(ctx, pos, l);
        unsigned char nonce[EspHeader::kNonceBytes];
        memcpy(nonce, k.hmac, EspHeader::kSaltBytes);
        memcpy(nonce + EspHeader::kSaltBytes, d + tp + EspHeader::kSize, EspHeader::kAeadIvBytes);
        int out = 0;
        EVP_CIPHER_CTX *c = cipherFor(ctx, &k, nonce, EspHeader::kNonceBytes, 0);
        if (c == nullptr) return drop(ctx, pos, l);
        if (EVP_DecryptUpdate(c, nullptr, &out, d + tp, EspHeader::kSize) != 1) return drop(ctx, pos, l);
        if (!decryptInPlace(c, d + payload, encrypted)) return drop(ctx, pos, l);
        if (!aeadSetTag(c, d + payload + encrypted, tagLen))
            return drop(ctx, pos, l);
        if (EVP_DecryptFinal_ex(c, d + payload + encrypted, &out) != 1) return drop(ctx, pos, l);
        l -= tagLen;
    }
    const unsigned char *trailer = d + payload + encrypted - EspHeader::kTrailerSize;
    int pad = trailer[EspHeader::kPadLength];
    if (pad + EspHeader::kTrailerSize > encrypted) return drop(ctx, pos, l);
    // The padding is 1, 2, 3, ... as every sender writes it.
    for (int i = 0; i < pad; i++)
        if (trailer[i - pad] != uint8_t(i + 1)) return drop(ctx, pos, l);
    int ethertype = protocolEthertype(trailer[EspHeader::kNextHeader]);
    if (ethertype == 0) return drop(ctx, pos, l);
    l -= pad + EspHeader::kTrailerSize;
    put16(d + payload - EthHeader::kTypeBytes, uint32_t(ethertype));
    *len = l;
    return payload - EthHeader::kTypeBytes;
}

template <class Tun>
int receiveOpenvpn(packetContext *ctx, const Tun &t, int, int pos, int tp, int *len) {
    unsigned char *d = ctx->data;
    int l = *len;
    int end = frameEnd(l);
    const keyRecord *kr = keysOf(t.keys);
    if (kr == nullptr) return drop(ctx, pos, l);
    const keyRecord &k = *kr;
    int hashLen = k.hashLen, block = k.blockLen;
    if (tp < 0 || end > QAREL_BUFFER_SIZE || !hashLenFits(k.digest, hashLen)) return drop(ctx, pos, l);
    int head = tp + UdpHeader::kSize;  // the HMAC
    int data = head + hashLen;         // IV and ciphertext
    if (end - data < 1) return drop(ctx, pos, l);
    if (hashLen > 0 && !hmacMatches(ctx, k, d + data, end - data, d + head)) return drop(ctx, pos, l);
    if (block <= 0 || k.cipher == nullptr || EVP_CIPHER_get_iv_length(k.cipher) > block)
        return drop(ctx, pos, l);
    int plain = data + block;
    int encrypted = end - plain;
    // packet id, time and at least one byte of the inner packet
    if (encrypted < OpenvpnHeader::kSize + 1) return drop(ctx, pos, l);
    EVP_CIPHER_CTX *c = cipherFor(ctx, &k, d + data, 0, 0);
    if (c == nullptr) return drop(ctx, pos, l);
    if (!decryptInPlace(c, d + plain, encrypted)) return drop(ctx, pos, l);
    // PKCS#7 padding: p bytes of value p, 1 <= p <= block.
    int pad = d[end - 1];
    if (pad < 1 || pad > block || pad > encrypted - (OpenvpnHeader::kSize + 1)) return drop(ctx, pos, l);
    for (int i = 2; i <= pad; i++)
        if (d[end - i] != pad) return drop(ctx, pos, l);
    int inner = plain + OpenvpnHeader::kSize;
    int ethertype = ethertypeOfVersion(d[inner]);
    if (ethertype < 0) return drop(ctx, pos, l);
    put16(d + inner - EthHeader::kTypeBytes, uint32_t(ethertype));
    *len = l - pad;
    return inner - EthHeader::kTypeBytes;
}

template <class Tun>
int receiveWireguard(packetContext *ctx, const Tun &t, int iface, int pos, int tp, int *len) {
    unsigned char *d = ctx->data;
    int l = *len;
    const keyRecord *k = keysOf(t.keys);
    int w = tp + UdpHeader::kSize;
    if (k == nullptr || !frameHas(w + WireguardHeader::kType, 4, l)) return drop(ctx, pos, l);
    if (WireguardHeader::type(d + w) != WireguardHeader::kTypeData) {
        // Handshakes and cookies belong to the control plane.
        doPunt(ctx, iface, pos, l, false, PuntReason::Control);
        return -1;
    }
    int payload = frameEnd(l) - w;
    constexpr int kOverhead = WireguardHeader::kSize + WireguardHeader::kTagBytes;
    if (payload < kOverhead) return drop(ctx, pos, l);
    int encrypted = payload - kOverhead;
    int nonce = w + WireguardHeader::kNonce;
    int inner = w + WireguardHeader::kSize;
    // The receiver index gives way to the nonce's zero bytes.
    memset(d + nonce, 0, size_t(WireguardHeader::kCounter - WireguardHeader::kNonce));
    int out = 0;
    EVP_CIPHER_CTX *c = cipherFor(ctx, k, d + nonce, 0, 0);
    if (c == nullptr) return drop(ctx, pos, l);
    if (!aeadSetTag(c, d + inner + encrypted, WireguardHeader::kTagBytes))
        return drop(ctx, pos, l);
    if (!decryptInPlace(c, d + inner, encrypted)) return drop(ctx, pos, l);
    if (EVP_DecryptFinal_ex(c, d + inner + encrypted, &out) != 1) return drop(ctx, pos, l);
    l -= WireguardHeader::kTagBytes;
    // A keepalive (no inner packet) ends here.
    if (encrypted < 1) return drop(ctx, pos, l);
    int ethertype = ethertypeOfVersion(d[inner]);
    if (ethertype < 0) return drop(ctx, pos, l);
    put16(d + inner - EthHeader::kTypeBytes, uint32_t(ethertype));
    *len = l;
    return inner - EthHeader::kTypeBytes;
}

template int receiveEsp(packetContext *, const tun4_entry &, int, int, int, int *);
template int receiveEsp(packetContext *, const tun6_entry &, int, int, int, int *);
template int receiveOpenvpn(packetContext *, const tun4_entry &, int, int, int, int *);
template int receiveOpenvpn(packetContext *, const tun6_entry &, int, int, int, int *);
template int receiveWireguard(packetContext *, const tun4_entry &, int, int, int, int *);
template int receiveWireguard(packetContext *, const tun6_entry &, int, int, int, int *);

int macsecReceive(packetContext *ctx, port2vrf_entry *prt, int iface, int *pos, int *len, int *ethertype) {
    unsigned char *d = ctx->data;
    int p = *pos, l = *len;
    counterCountAt(prt->counters, kMacsecRx, l);
    if (*ethertype != liveLoad(prt->macsecEthtype) || !MacsecTag::fits(p, l)) return drop(ctx, p, l);
    if (d[p + MacsecTag::kTciAn] != MacsecTag::kTciProtected) {
        doPunt(ctx, iface, p, l, false, PuntReason::Control);
        return 1;
    }
    // The port's receive keys and settings, once for the frame: all of one
    // record, whatever a rekey publishes meanwhile.
    const keyRecord *k = keysOf(prt->macsecRx);
    if (k == nullptr) return drop(ctx, p, l);
    int block = k->blockLen, tagLen = k->tagLen, hashLen = k->hashLen;
    bool aead = (k->flags & kKeyAead) != 0, macs = (k->flags & kKeyMacs) != 0;
    int ivLen = k->ivLen;
    const EVP_CIPHER *cipher = k->cipher;
    const EVP_MD *digest = k->digest;
    int shortLen = d[p + MacsecTag::kShortLength];
    uint32_t pn = get32(d + p + MacsecTag::kPn);
    std::atomic_ref<uint32_t>(prt->macsecRxSeq).store(pn, std::memory_order_relaxed);
    if (aead != cipherIsAead(cipher) || (!aead && tagLen != 0)) {
        cryptoDrop(ctx, p, l);
        return 1;
    }
    if (!hashLenFits(digest, hashLen) || ivLen < 0 || ivLen > 60 || tagLen < 0 || (aead && tagLen > 16))
        return drop(ctx, p, l);
    int data = p + MacsecTag::kSize;
    int n = frameEnd(l) - data - hashLen;
    if (shortLen > 0) {
        if (shortLen + tagLen > n) return drop(ctx, p, l);
        n = shortLen + tagLen;
    }
    if (n <= 0) return drop(ctx, p, l);
    if (!aead && block > 1 && n % block != 0) return drop(ctx, p, l);
    // The additional data: the MAC addresses where the port covers them,
    // then the SecTAG, side by side for one update.
    unsigned char aad[EthHeader::kMacs + MacsecTag::kSize];
    int aadLen = macs ? EthHeader::kMacs : 0;
    if (macs) memcpy(aad, d + QAREL_HEADROOM, EthHeader::kMacs);
    memcpy(aad + aadLen, d + p, MacsecTag::kSize);
    aadLen += MacsecTag::kSize;
    if (hashLen > 0) {
        hmacRun m;
        unsigned char md[EVP_MAX_MD_SIZE];
        if (!m.start(k, ctx->hashCtx) || !m.update(aad, size_t(aadLen)) || !m.update(d + data, size_t(n)) ||
            !m.finish(md))
            return drop(ctx, p, l);
        if (CRYPTO_memcmp(md, d + data + n, size_t(hashLen)) != 0) return drop(ctx, p, l);
    }
    unsigned char iv[64] = {0};
    memcpy(iv, k->iv, size_t(ivLen));
    memcpy(iv + ivLen, d + p + MacsecTag::kPn, MacsecTag::kPnBytes);
    EVP_CIPHER_CTX *c = cipherFor(ctx, k, iv, aead ? ivLen + MacsecTag::kPnBytes : 0, 0);
    if (c == nullptr) return drop(ctx, p, l);
    if (aead) {
        int out = 0;
        if (EVP_DecryptUpdate(c, nullptr, &out, aad, aadLen) != 1) return drop(ctx, p, l);
        n -= tagLen;
        if (n < 0) return drop(ctx, p, l);
        if (!decryptInPlace(c, d + data, n)) return drop(ctx, p, l);
        if (!aeadSetTag(c, d + data + n, tagLen)) return drop(ctx, p, l);
        if (EVP_DecryptFinal_ex(c, d + data + n, &out) != 1) return drop(ctx, p, l);
    } else if (!decryptInPlace(c, d + data, n)) {
        return drop(ctx, p, l);
    }
    // the inner ethertype is the first decrypted field
    if (n < 2) return drop(ctx, p, l);
    l = data + n - QAREL_HEADROOM;
    counterCountAt(prt->counters, kMacsecRxOk, l);
    *pos = data;
    *len = l;
    *ethertype = get16(d + data);
    return 0;
}
