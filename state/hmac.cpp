// HMAC from the digest states a key record keeps (state/hmac.h).  The plain
// digest functions are deprecated in OpenSSL 3.0 in favour of EVP, whose
// contexts allocate for every operation; they are the same implementations
// the default provider runs, and they are used here only for the states
// that avoid those allocations.
#include "state/hmac.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <cstring>

#include "state/keys.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

// The kind of digest d when its plain state can be kept, with its block.
int32_t kindOf(const EVP_MD *d, int *block) {
    if (d == nullptr) return kHmacNone;
    switch (EVP_MD_get_type(d)) {
        case NID_md5: *block = MD5_CBLOCK; return kHmacMd5;
        case NID_sha1: *block = SHA_CBLOCK; return kHmacSha1;
        case NID_sha224: *block = SHA256_CBLOCK; return kHmacSha224;
        case NID_sha256: *block = SHA256_CBLOCK; return kHmacSha256;
        case NID_sha384: *block = SHA512_CBLOCK; return kHmacSha384;
        case NID_sha512: *block = SHA512_CBLOCK; return kHmacSha512;
        default: return kHmacNone;
    }
}

bool begin(int32_t kind, hmacState &s) {
    switch (kind) {
        case kHmacMd5: return MD5_Init(&s.md5) == 1;
        case kHmacSha1: return SHA1_Init(&s.sha1) == 1;
        case kHmacSha224: return SHA224_Init(&s.sha256) == 1;
        case kHmacSha256: return SHA256_Init(&s.sha256) == 1;
        case kHmacSha384: return SHA384_Init(&s.sha512) == 1;
        case kHmacSha512: return SHA512_Init(&s.sha512) == 1;
        default: return false;
    }
}

}  // namespace

bool hmacFeed(int32_t kind, hmacState &s, const void *data, size_t n) {
    switch (kind) {
        case kHmacMd5: return MD5_Update(&s.md5, data, n) == 1;
        case kHmacSha1: return SHA1_Update(&s.sha1, data, n) == 1;
        case kHmacSha224: return SHA224_Update(&s.sha256, data, n) == 1;
        case kHmacSha256: return SHA256_Update(&s.sha256, data, n) == 1;
        case kHmacSha384: return SHA384_Update(&s.sha512, data, n) == 1;
        case kHmacSha512: return SHA512_Update(&s.sha512, data, n) == 1;
        default: return false;
    }
}

size_t hmacEnd(int32_t kind, hmacState &s, unsigned char *out) {
    switch (kind) {
        case kHmacMd5: return MD5_Final(out, &s.md5) == 1 ? MD5_DIGEST_LENGTH : 0;
        case kHmacSha1: return SHA1_Final(out, &s.sha1) == 1 ? SHA_DIGEST_LENGTH : 0;
        case kHmacSha224: return SHA224_Final(out, &s.sha256) == 1 ? SHA224_DIGEST_LENGTH : 0;
        case kHmacSha256: return SHA256_Final(out, &s.sha256) == 1 ? SHA256_DIGEST_LENGTH : 0;
        case kHmacSha384: return SHA384_Final(out, &s.sha512) == 1 ? SHA384_DIGEST_LENGTH : 0;
        case kHmacSha512: return SHA512_Final(out, &s.sha512) == 1 ? SHA512_DIGEST_LENGTH : 0;
        default: return 0;
    }
}

void hmacKeep(keyRecord *k) {
    OPENSSL_cleanse(&k->hmacInner, sizeof(k->hmacInner));
    OPENSSL_cleanse(&k->hmacOuter, sizeof(k->hmacOuter));
    k->hmacKind = kHmacNone;
    int block = 0;
    int32_t kind = kindOf(k->digest, &block);
    if (kind == kHmacNone || k->hmacLen != block) return;
    if (!begin(kind, k->hmacInner) || !hmacFeed(kind, k->hmacInner, k->hmac, size_t(block)) ||
        !begin(kind, k->hmacOuter) || !hmacFeed(kind, k->hmacOuter, k->hmac + block, size_t(block))) {
        OPENSSL_cleanse(&k->hmacInner, sizeof(k->hmacInner));
        OPENSSL_cleanse(&k->hmacOuter, sizeof(k->hmacOuter));
        return;
    }
    k->hmacKind = kind;
}

