#include "runtime/convert.h"

#include <arpa/inet.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int32_t toInt(const char *text) {
    const char *p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') p++;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    uint32_t value = 0;
    while (*p >= '0' && *p <= '9') value = value * 10u + uint32_t(*p++ - '0');
    if (negative) value = 0u - value;
    return int32_t(value);
}

bool parseIp4(const char *text, uint32_t &out) {
    unsigned char b[4];
    if (inet_pton(AF_INET, text, b) != 1) {
        out = 0;
        return false;
    }
    out = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    return true;
}

uint32_t toIp4(const char *text) {
    uint32_t a;
    parseIp4(text, a);
    return a;
}

bool parseIp6(const char *text, uint32_t out[4]) {
    unsigned char b[16];
    bool ok = inet_pton(AF_INET6, text, b) == 1;
    if (!ok) memset(b, 0, sizeof(b));
    for (int i = 0; i < 4; i++)
        out[i] = uint32_t(b[4 * i]) << 24 | uint32_t(b[4 * i + 1]) << 16 | uint32_t(b[4 * i + 2]) << 8 |
                 b[4 * i + 3];
    return ok;
}

void toIp6(const char *text, uint32_t out[4]) { parseIp6(text, out); }

void ip4Text(uint32_t addr, char *out, int size) {
    unsigned char b[4] = {uint8_t(addr >> 24), uint8_t(addr >> 16), uint8_t(addr >> 8), uint8_t(addr)};
    if (inet_ntop(AF_INET, b, out, socklen_t(size)) == nullptr && size > 0) out[0] = 0;
}

void ip6Text(const uint32_t addr[4], char *out, int size) {
    unsigned char b[16];
    for (int i = 0; i < 4; i++) {
        b[4 * i] = uint8_t(addr[i] >> 24);
        b[4 * i + 1] = uint8_t(addr[i] >> 16);
        b[4 * i + 2] = uint8_t(addr[i] >> 8);
        b[4 * i + 3] = uint8_t(addr[i]);
    }
    if (inet_ntop(AF_INET6, b, out, socklen_t(size)) == nullptr && size > 0) out[0] = 0;
}

bool parseNumber(const char *text, int64_t min, int64_t max, int64_t &out) {
    const char *p = text;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (*p == 0 && p != text) return false;  // a sign alone
    uint64_t value = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        if (value > (uint64_t(INT64_MAX) - uint64_t(*p - '0')) / 10) return false;
        value = value * 10 + uint64_t(*p - '0');
    }
    if (*p != 0) return false;
    int64_t v = negative ? -int64_t(value) : int64_t(value);
    if (v < min || v > max) return false;
    out = v;
    return true;
}

bool parseRate(const char *text, double &out) {
    if (*text == 0) {
        out = 0;
        return true;
    }
    // strtod would skip blanks and take hexadecimal, "inf" and "nan"
    for (const char *p = text; *p != 0; p++)
        if (!((*p >= '0' && *p <= '9') || *p == '.' || *p == 'e' || *p == 'E' || *p == '+' || *p == '-'))
            return false;
    char *end = nullptr;
    double v = strtod(text, &end);
    if (end == text || *end != 0 || !std::isfinite(v) || v < 0) return false;
    out = v;
    return true;
}

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One field as %hhx reads it: blanks, optional 0x, hex digits, low 8 bits.
// Returns the position after the field, or null when no digit was found.
const char *readHexByte(const char *p, unsigned char *out) {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') p++;
    if (*p == '+') p++;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && hexDigit(p[2]) >= 0) p += 2;
    if (hexDigit(*p) < 0) return nullptr;
    unsigned value = 0;
    while (hexDigit(*p) >= 0) value = (value << 4 | unsigned(hexDigit(*p++))) & 0xffu;
    *out = uint8_t(value);
    return p;
}

}  // namespace

bool parseMac(const char *text, unsigned char mac[6]) {
    const char *p = text;
    for (int i = 0; i < 6; i++) {
        if (i > 0 && *p++ != ':') return false;
        int hi = hexDigit(*p);
        if (hi < 0) return false;
        p++;
        int lo = hexDigit(*p);
        if (lo >= 0) p++;
        mac[i] = uint8_t(lo >= 0 ? hi << 4 | lo : hi);
    }
    return *p == 0;
}

bool isHexText(const char *text) {
    for (const char *p = text; *p != 0; p++)
        if (hexDigit(*p) < 0) return false;
    return true;
}

int keyTextBytes(const char *text, int limit) {
    size_t n = (strlen(text) + 1) / 2;
    return n > size_t(limit) ? limit : int(n);
}

extern "C" {
#pragma GCC visibility push(default)

void str2mac(unsigned char *mac, const char *text) {
    const char *p = text;
    for (int i = 0; i < 6; i++) {
        if (i > 0) {
            if (*p != ':') return;
            p++;
        }
        p = readHexByte(p, &mac[i]);
        if (p == nullptr) return;
    }
}

int mac2str(const unsigned char *mac, char *buf) {
    return snprintf(buf, 128, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                    mac[5]);
}

int str2key(const char *text, unsigned char *out, int outSize) {
    int n = 0;
    for (const char *p = text; p[0] != 0 && p[1] != 0 && n < outSize; p += 2) {
        int hi = hexDigit(p[0]), lo = hexDigit(p[1]);
        out[n++] = uint8_t((hi < 0 ? 0 : hi) << 4 | (lo < 0 ? 0 : lo));
    }
    return n;
}
#pragma GCC visibility pop
}
