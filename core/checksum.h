// One's-complement checksum arithmetic shared by every stage that edits a
// header.  Stored checksum words are handled as read from the packet in host
// (little-endian) order; one's-complement sums do not depend on byte order,
// so adjustments computed on such values and stored back the same way are
// correct.
#pragma once

#include <cstdint>
#include <cstring>

extern "C" {
#pragma GCC visibility push(default)
// Adds every 16-bit word of buf[start .. start + count) in host order to sum
// (an odd last byte as 0..255) and folds the result twice.  Not complemented.
int calcIPsum(const unsigned char *buf, int start, int count, int sum);
#pragma GCC visibility pop
}

// 16-bit word at p in host order (the packet's bytes as stored).
inline uint16_t loadHost16(const unsigned char *p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}
inline void storeHost16(unsigned char *p, uint16_t v) { memcpy(p, &v, 2); }

// Big-endian field access.
inline uint16_t get16(const unsigned char *p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t get32(const unsigned char *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void put16(unsigned char *p, uint32_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void put32(unsigned char *p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// End-around carry of an adjusted checksum: (v + (v >> 16)) mod 65536 with a
// logical shift, which also absorbs a borrow.
inline uint16_t checksumFold(uint32_t v) { return uint16_t(v + (v >> 16)); }

// Incremental update of the checksum stored at p after fields changed:
// checksum + (sum of old words) - (sum of new words).  Words in host order.
inline void checksumAdjust(unsigned char *p, int32_t oldSum, int32_t newSum) {
    uint32_t v = uint32_t(loadHost16(p)) + uint32_t(oldSum) - uint32_t(newSum);
    storeHost16(p, checksumFold(v));
}

// Sum of the host-order words of a 32-bit big-endian field value.
inline int32_t wordSum32(uint32_t beValue) {
    unsigned char b[4];
    put32(b, beValue);
    return int32_t(loadHost16(b)) + int32_t(loadHost16(b + 2));
}

// Full IPv4 header checksum of the header at p (ihl words * 4 bytes), stored
// into its checksum field.
inline void ipv4HeaderChecksum(unsigned char *p, int headerBytes) {
    p[10] = p[11] = 0;
    int s = calcIPsum(p, 0, headerBytes, 0);
    storeHost16(p + 10, uint16_t(~s));
}
