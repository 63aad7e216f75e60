// HMAC from digest states kept in the key record: the command thread hashes
// the inner and the outer pad block once when it builds the record, and a
// frame continues copies of the two states on its stack.  OpenSSL 3.0's EVP
// digests allocate their provider context on every EVP_DigestInit_ex and
// EVP_MD_CTX_copy_ex (two allocations per HMAC, and two pad blocks hashed);
// the plain MD5, SHA-1 and SHA-2 states need neither.  Digests without such
// a state (SHA-3) keep the EVP path through the thread's digest context
// (hmacRun, egress/crypt.h).
#pragma once

#include <openssl/md5.h>
#include <openssl/sha.h>

#include <cstddef>
#include <cstdint>

struct keyRecord;

// A digest's state between two blocks.
union hmacState {
    MD5_CTX md5;
    SHA_CTX sha1;
    SHA256_CTX sha256;  // SHA-224 too
    SHA512_CTX sha512;  // SHA-384 too
};

// The digest whose states a record keeps (keyRecord::hmacKind).
enum : int32_t { kHmacNone = 0, kHmacMd5, kHmacSha1, kHmacSha224, kHmacSha256, kHmacSha384, kHmacSha512 };

// Command thread: the record's states from its digest and pad blocks (hmac,
// hmacLen bytes each), or kHmacNone when the digest has no plain state or
// the pads are not one block of it.  Call once the pads are in place.
void hmacKeep(keyRecord *k);

// The plain digest steps on a kept state of kind: more data, and the end
// (the digest at out; its length, or 0 on failure).
bool hmacFeed(int32_t kind, hmacState &s, const void *data, size_t n);
size_t hmacEnd(int32_t kind, hmacState &s, unsigned char *out);
