// Shared pieces of the encrypted formats: HMAC from the precomputed pad
// blocks, cipher initialisation without reallocating the context, and the
// per-value sequence counters.
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <atomic>
#include <cstdint>

#include "qarel.h"
#include "state/crypto.h"
#include "state/keys.h"

extern "C" {
#pragma GCC visibility push(default)
// HMAC start: digest initialised and the inner pad block (padLen bytes at
// pads) fed.  0 on success.
int myHmacInit(EVP_MD_CTX *ctx, const EVP_MD *digest, const unsigned char *pads, int padLen);
// HMAC finish: the full digest written at out (room for EVP_MAX_MD_SIZE).
// 0 on success.
int myHmacEnd(EVP_MD_CTX *ctx, const EVP_MD *digest, const unsigned char *pads, int padLen, unsigned char *out);
#pragma GCC visibility pop
}
// HMAC of one contiguous range, written at out.  0 on success.
int myHmacOne(EVP_MD_CTX *ctx, const EVP_MD *digest, const unsigned char *pads, int padLen,
              const unsigned char *data, int length, unsigned char *out);

// One HMAC over key record k on the packet path: start, update as often as
// needed, finish.  A record with kept digest states (state/hmac.h) runs on
// copies of them on the stack, wiped when the object goes: no allocation,
// no pad block hashed.  Otherwise the thread's digest context md runs the
// EVP path from the pad blocks (myHmacInit, myHmacEnd).
class hmacRun {
public:
    hmacRun() = default;
    hmacRun(const hmacRun &) = delete;
    hmacRun &operator=(const hmacRun &) = delete;
    ~hmacRun();
    // false on failure
    bool start(const keyRecord *k, EVP_MD_CTX *md);
    bool update(const void *data, size_t length);
    // The full digest (room for EVP_MAX_MD_SIZE bytes at out).
    bool finish(unsigned char *out);

private:
    const keyRecord *k_ = nullptr;
    EVP_MD_CTX *md_ = nullptr;
    int32_t kind_ = kHmacNone;
    hmacState s_;
};

// The whole HMAC of length bytes at data over record k, at out.  False on
// failure.
bool hmacOf(const keyRecord *k, EVP_MD_CTX *md, const unsigned char *data, int length, unsigned char *out);

// Initialises the thread's cipher context for one packet: encrypt (enc 1) or
// decrypt (0) with key and iv, padding off.  A context already holding the
// same cipher is re-keyed in place, so the packet path allocates nothing.
// ivLen above 0 sets the AEAD nonce length first when it differs from the
// current one.  0 on success.
int cipherStart(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *cipher, const unsigned char *key, const unsigned char *iv,
                int ivLen, int enc);

// The packet thread's cipher context for record k in direction enc (1
// encrypt, 0 decrypt), with the frame's IV or nonce iv set: a context keyed
// once from k, kept per thread and record and reused until k is replaced
// (the hit is one compare of the record's generation), so a frame sets only
// its IV.  ivLen above 0 is the AEAD nonce length.  Falls back to
// re-keying ctx->encrCtx when no context can be kept.  Null on failure.
// Contexts of records that were freed are wiped (EVP_CIPHER_CTX_reset)
// the next time the thread takes one.
EVP_CIPHER_CTX *cipherFor(packetContext *ctx, const keyRecord *k, const unsigned char *iv, int ivLen, int enc);

// Tests: cipher contexts this thread holds keyed, and whether one of them is
// keyed from the record of generation gen.
int keyedContexts();
bool keyedContextFor(uint64_t generation);

// Whether cipher is an AEAD cipher (GCM, ChaCha20-Poly1305): only these may
// take additional data, a tag or a nonce length.  The packet path decides
// the AEAD steps from this, never from a configured tag length alone: a
// record whose tag length or AEAD flag disagrees with its cipher has its
// frames dropped under the crypto reason.
inline bool cipherIsAead(const EVP_CIPHER *cipher) {
    return cipher != nullptr && (EVP_CIPHER_get_flags(cipher) & EVP_CIPH_FLAG_AEAD_CIPHER) != 0;
}

// The AEAD tag of the frame just encrypted with c, tagLen bytes at out; on
// the receive side the tag the frame must carry, set before the final step.
// Through the provider's parameters directly: OpenSSL 3.0's
// EVP_CIPHER_CTX_ctrl builds the same parameter and takes a few hundred
// instructions more.  A cipher without provider parameters (an engine's)
// goes through the control call.  True on success.
inline bool aeadGetTag(EVP_CIPHER_CTX *c, unsigned char *out, int tagLen) {
    OSSL_PARAM p[2] = {OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, out, size_t(tagLen)), OSSL_PARAM_END};
    return EVP_CIPHER_CTX_get_params(c, p) == 1 || EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, tagLen, out) == 1;
}
inline bool aeadSetTag(EVP_CIPHER_CTX *c, unsigned char *tag, int tagLen) {
    OSSL_PARAM p[2] = {OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, size_t(tagLen)), OSSL_PARAM_END};
    return EVP_CIPHER_CTX_set_params(c, p) == 1 || EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, tagLen, tag) == 1;
}

// Counts a frame the crypto stages refuse (a record whose settings the
// cipher cannot run) as dropped from pos on the receiving port, under the
// crypto reason.  Packet path, any thread.
void cryptoDrop(packetContext *ctx, int pos, int len);

// Takes the next value of a sequence or nonce counter in one atomic step.
// The counter is 64 bits wide so that it never wraps: a value above the
// 32-bit range means the counter is spent and the frame must not be sent.
inline bool takeSequence(uint64_t &counter, uint32_t *value) {
    uint64_t v = std::atomic_ref<uint64_t>(counter).fetch_add(1, std::memory_order_relaxed);
    if (v > 0xffffffffull) return false;
    *value = uint32_t(v);
    return true;
}

// ESP sequence numbers, MACsec packet numbers and OpenVPN packet ids: 0 is
// reserved (RFC 4303 section 3.3.3, IEEE 802.1AE section 10.6) and
// receivers with a replay window drop it, so the first frame after
// (re)configuration carries 1 and the last one 2^32 - 1.
inline bool takeSequenceFromOne(uint64_t &counter, uint32_t *value) {
    uint32_t v;
    if (!takeSequence(counter, &v) || v == 0xffffffffu) return false;
    *value = v + 1;
    return true;
}

struct port2vrf_entry;

// Packet path: MACsec protection of the frame from the ethertype at *pos for
// port record prt (the last output feature); 0 continues with the new
// position, length and ethertype, non-zero drops silently.
int macsecProtect(packetContext *ctx, port2vrf_entry *prt, int *pos, int *len, int *ethertype);

// Packet path: counts one refused frame (the counter of state/crypto.h).
void cryptoRefused(int bytes);
