// Algorithm names, key text and HMAC pad blocks of the encrypted tunnels and
// MACsec.
#pragma once

#include <openssl/evp.h>

#include <cstdint>

#include "core/counters.h"

extern "C" {
#pragma GCC visibility push(default)
// The cipher of an algorithm name ("aes128gcm", "3des", ...), or null for a
// name that is not known (exact, case-sensitive).  Command thread only: the
// handles are fetched once and kept for the life of the process.
const EVP_CIPHER *getEncrAlg(const char *name);
// The digest of an algorithm name ("sha256", "none", ...), or null.
const EVP_MD *getHashAlg(const char *name);
// Turns the raw key in buf (*len bytes, buf holds size bytes) into the HMAC
// inner pad block followed by the outer pad block, and sets *len to the
// block size.  A key longer than the block is replaced by its digest first.
// The null digest (block size 0) leaves the key and sets *len to 0.  A
// digest whose two blocks do not fit in size sets *len to 0.
void myHmacSetup(const EVP_MD *digest, unsigned char *buf, int *len, int size);
#pragma GCC visibility pop
}

// Leaving callbacks (core/table.h) of the tables whose records own key
// records: the neighbours, each VRF's tunnel entries and the port records.
// Command thread.
void neighKeysLeaving(const void *old, const void *replacement);
template <class Tun>
void tunKeysLeaving(const void *old, const void *replacement);
void portKeysLeaving(const void *old, const void *replacement);

// Frames refused because their neighbour's or port's counter was spent
// (1 packet and the frame length each): the counter egress counts into.
extern CounterId cryptoRefusedCounter;
// Any thread: the refused frames so far.
int64_t cryptoRefusedPackets();
// Command thread: makes sure the refusal counter exists.
void cryptoCountersInit();
