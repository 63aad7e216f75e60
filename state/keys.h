// Key records: the algorithms, lengths and key material of one direction of
// an encrypted tunnel or of MACsec, allocated apart from the records that
// use them.  A key record is never written once published: new keys build a
// new record, which the owner publishes with a release store (or a new
// table record); the old one is wiped and freed after the grace period.
// Packet threads load the pointer with acquire once per frame, so a frame
// uses one whole key record, old or new, never a mixture.
//
// Key records live in page-aligned slabs marked MADV_DONTDUMP, so that a
// core file holds none of them.
#pragma once

#include <openssl/evp.h>

#include <atomic>
#include <cstdint>

#include "state/hmac.h"

// Bytes of each key, HMAC pad and IV buffer.
constexpr int kKeySize = 384;

struct keyRecord {
    const EVP_CIPHER *cipher;
    const EVP_MD *digest;
    int32_t blockLen;  // IV length in front of the data (ESP, OpenVPN); padding block (MACsec)
    int32_t tagLen;    // AEAD tag length
    int32_t hashLen;   // HMAC bytes appended
    int32_t flags;     // MACsec: kKeyMacs, kKeyAead
    int32_t keyLen;
    int32_t hmacLen;   // pad block length (inner pad, then outer pad)
    int32_t ivLen;     // MACsec IV / salt
    uint32_t slot;        // index of the storage slot (set by keyRecordNew)
    uint64_t generation;  // unique to this allocation, never 0 (set by keyRecordNew)
    unsigned char key[kKeySize];
    unsigned char hmac[kKeySize];
    unsigned char iv[kKeySize];
    int32_t hmacKind;      // the digest of the two states below (state/hmac.h); kHmacNone: none kept
    hmacState hmacInner;   // the digest's state after the inner pad block (hmacKeep)
    hmacState hmacOuter;   // and after the outer pad block
    // ESP with an AEAD cipher, sending: the first half of every frame's
    // 8-byte IV, drawn when the record is built; the second half is the
    // frame's sequence number, so no IV repeats under the record's key.
    unsigned char ivFixed[4];
};

// MACsec flags of a key record.
enum : int32_t { kKeyMacs = 1, kKeyAead = 2 };

// The key record a packet thread uses for one frame: loaded once.
inline const keyRecord *keysOf(const keyRecord *const &field) {
    return std::atomic_ref<const keyRecord *>(const_cast<const keyRecord *&>(field)).load(std::memory_order_acquire);
}
// Command thread: publishes rec in a live field.
inline void keysPublish(const keyRecord *&field, const keyRecord *rec) {
    std::atomic_ref<const keyRecord *>(field).store(rec, std::memory_order_release);
}

// Command thread: a zero-filled key record to fill in before it is
// published; never null (a failed allocation is fatal).
keyRecord *keyRecordNew();
// Command thread: rec is no longer reachable for readers that start from
// now on; it is wiped and its slot reused once the grace period has passed.
// Null is ignored.
void keyRecordRetire(const keyRecord *rec);
// The retire callback that wipes and frees the record token names (for
// table_retireWith).
void keyRecordRelease(uint64_t token);
// Command thread: the same, for a record no reader has ever seen.
void keyRecordFree(keyRecord *rec);
// Any thread: whether the record that keyRecordNew gave generation in slot
// is still allocated.  Packet threads keep cipher contexts keyed from a
// record and wipe them once this turns false.
bool keyRecordLive(uint32_t slot, uint64_t generation);
// Any thread: a count that grows with every record freed (acquire load), so
// that packet threads look for contexts to wipe only when it changed.
uint64_t keyRecordFrees();
// Key records allocated and not yet freed (tests).
int keyRecordsLive();
// Whether the slot of a freed record holds nothing but the free-list link
// and the slot index in its first two words (tests).
bool keyRecordWiped(const keyRecord *rec);
// Whether p lies in key storage (tests).
bool keyStorageHolds(const void *p);
