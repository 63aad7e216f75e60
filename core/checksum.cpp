#include "core/checksum.h"

extern "C" int calcIPsum(const unsigned char *buf, int start, int count, int sum) {
    // 64-bit accumulation: a 64 KiB range would overflow 32 bits.
    int64_t s = sum;
    int i = 0;
    for (; i + 1 < count; i += 2) s += loadHost16(buf + start + i);
    if (i < count) s += buf[start + i];
    s = (s >> 16) + (s & 0xffff);
    s = (s >> 16) + (s & 0xffff);
    return int(s);
}
