// Frame builders and output helpers for the label switching and bridging
// scenarios.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/checksum.h"
#include "hosts/test/testhost.h"

namespace l2 {

using Bytes = std::vector<uint8_t>;

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes be16(uint32_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
inline Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

// MAC text "aa:bb:..." into bytes.
inline Bytes mac(const std::string &text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size() + 1; i += 3) out.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

inline Bytes eth(const std::string &dst, const std::string &src, uint32_t type, const Bytes &payload) {
    return cat({mac(dst), mac(src), be16(type), payload});
}

// One label stack entry.
inline Bytes lse(uint32_t label, uint32_t tc, bool bottom, uint32_t ttl) {
    return be32(label << 12 | tc << 9 | (bottom ? 0x100u : 0u) | (ttl & 0xFF));
}

inline Bytes ip4addr(const char *text) {
    unsigned a, b, c, d;
    sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d);
    return {uint8_t(a), uint8_t(b), uint8_t(c), uint8_t(d)};
}

// IPv4 packet with a correct header checksum.
inline Bytes ipv4(const char *src, const char *dst, uint8_t proto, uint8_t ttl, const Bytes &payload) {
    Bytes h = cat({{0x45, 0x00}, be16(uint32_t(20 + payload.size())), {0x12, 0x34, 0x00, 0x00, ttl, proto, 0, 0},
                   ip4addr(src), ip4addr(dst)});
    ipv4HeaderChecksum(h.data(), 20);
    return cat({h, payload});
}

// IPv6 packet between two addresses that differ in their last byte.
inline Bytes ipv6(uint8_t srcLast, uint8_t dstLast, uint8_t next, uint8_t hops, const Bytes &payload) {
    Bytes src = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, srcLast};
    Bytes dst = src;
    dst[15] = dstLast;
    return cat({{0x60, 0, 0, 0}, be16(uint32_t(payload.size())), {next, hops}, src, dst, payload});
}

inline Bytes filler(size_t n, uint8_t seed = 0) {
    Bytes out(n);
    for (size_t i = 0; i < n; i++) out[i] = uint8_t(seed + i);
    return out;
}

// The frames sent to one port since the last takeSent().
inline std::vector<Bytes> sentTo(const std::vector<testhost::Sent> &sent, int port) {
    std::vector<Bytes> out;
    for (const auto &s : sent)
        if (s.port == port) out.push_back(s.frame);
    return out;
}

// A punt as the CPU port sees it: interface number, then the frame.
inline Bytes punt(uint32_t iface, const Bytes &frame) { return cat({be32(iface), frame}); }

inline std::string hexOf(const Bytes &b) {
    static const char *d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < b.size(); i++) {
        if (i && i % 4 == 0) s += ' ';
        s += d[b[i] >> 4];
        s += d[b[i] & 15];
    }
    return s;
}

}  // namespace l2
