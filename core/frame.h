// Positions in a packet buffer and the bounds every read and write of a
// frame keeps to.
//
// Positions are byte offsets into the context's data buffer: a received frame
// starts at QAREL_HEADROOM, `pos` is the ethertype position being handled
// (kRxEthertypePos for a received frame) and `len` is the length value L: the
// frame's data ends at frameEnd(L), so whatever starts at p is bytesFrom(p, L)
// bytes long.  Headers are removed by moving pos forward and pushed by
// writing into the headroom below it; the payload never moves.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
#define QAREL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QAREL_ASAN 1
#endif
#endif
#if QAREL_ASAN
#include <sanitizer/asan_interface.h>
#endif

#include "qarel.h"

// Ethertype position of a received frame: behind the destination and source
// MAC addresses at the start of the headroom.
constexpr int kRxEthertypePos = QAREL_HEADROOM + 12;
// Offset where the data of a frame of length value len ends.
inline int frameEnd(int len) { return QAREL_HEADROOM + len; }
// Bytes from pos to the end of a frame of length value len.
inline int bytesFrom(int pos, int len) { return frameEnd(len) - pos; }
// True when the n bytes at pos lie inside the frame and the buffer.
inline bool frameHas(int pos, int n, int len) {
    return pos >= 0 && n >= 0 && len >= 0 && pos + n <= frameEnd(len) && pos + n <= QAREL_BUFFER_SIZE;
}
// True when n bytes can be pushed in front of pos.
inline bool headroomFor(int pos, int n) { return pos - n >= 0; }
// Marks the n bytes behind the end of a frame of length value len as part
// of the frame before a trailer is written there.  Only AddressSanitizer
// builds do anything: test hosts poison the buffer behind a frame's end to
// catch reads past it, and a trailer the frame grows into is no such read.
inline void frameGrow(unsigned char *data, int len, int n) {
#if QAREL_ASAN
    ASAN_UNPOISON_MEMORY_REGION(data + frameEnd(len), size_t(n));
#else
    (void)data, (void)len, (void)n;
#endif
}
