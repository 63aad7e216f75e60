// Builders of Ethernet, IPv4, IPv6, TCP, UDP and ICMP test frames with
// correct lengths and checksums, and small readers for checking output.
#pragma once

#include <arpa/inet.h>

#include <algorithm>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace ipframes {

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes &b, size_t at, uint32_t v) {
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}
inline uint16_t get16(const Bytes &b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }
inline uint32_t get32(const Bytes &b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// One's-complement sum of big-endian words, not folded.
inline uint32_t sum16(const uint8_t *p, size_t n, uint32_t s = 0) {
    for (size_t i = 0; i + 1 < n; i += 2) s += uint32_t(p[i] << 8 | p[i + 1]);
    if (n & 1) s += uint32_t(p[n - 1] << 8);
    return s;
}
inline uint16_t fold(uint32_t s) {
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return uint16_t(~s);
}

inline Bytes addr4(const char *text) {
    Bytes b(4);
    inet_pton(AF_INET, text, b.data());
    return b;
}
inline Bytes addr6(const char *text) {
    Bytes b(16);
    inet_pton(AF_INET6, text, b.data());
    return b;
}
inline Bytes mac(const char *text) {
    Bytes b(6);
    unsigned v[6];
    sscanf(text, "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
    for (int i = 0; i < 6; i++) b[i] = uint8_t(v[i]);
    return b;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes eth(const char *dst, const char *src, uint16_t type, const Bytes &payload) {
    Bytes h = cat({mac(dst), mac(src), Bytes{uint8_t(type >> 8), uint8_t(type)}});
    return cat({h, payload});
}

struct V4 {
    const char *src = "10.1.0.2";
    const char *dst = "10.2.0.2";
    int proto = 17;
    int ttl = 64;
    int tos = 0;
    int id = 0x1234;
    int frag = 0;  // flags and offset word
    Bytes options;
};

inline uint16_t ipv4Sum(const Bytes &ip, size_t at = 0) {
    size_t ihl = size_t(ip[at] & 15) * 4;
    Bytes h(ip.begin() + long(at), ip.begin() + long(at + ihl));
    h[10] = h[11] = 0;
    return fold(sum16(h.data(), h.size()));
}

inline Bytes ipv4(const V4 &v, const Bytes &payload) {
    size_t ihl = 20 + v.options.size();
    Bytes h(ihl, 0);
    h[0] = uint8_t(0x40 | ihl / 4);
    h[1] = uint8_t(v.tos);
    put16(h, 2, uint32_t(ihl + payload.size()));
    put16(h, 4, uint32_t(v.id));
    put16(h, 6, uint32_t(v.frag));
    h[8] = uint8_t(v.ttl);
    h[9] = uint8_t(v.proto);
    Bytes s = addr4(v.src), d = addr4(v.dst);
    memcpy(&h[12], s.data(), 4);
    memcpy(&h[16], d.data(), 4);
    std::copy(v.options.begin(), v.options.end(), h.begin() + 20);
    put16(h, 10, ipv4Sum(h));
    return cat({h, payload});
}

struct V6 {
    const char *src = "2001:db8:1::2";
    const char *dst = "2001:db8:2::2";
    int next = 17;
    int hlim = 64;
    int tclass = 0;
    int flow = 0;
};

inline Bytes ipv6(const V6 &v, const Bytes &payload) {
    Bytes h(40, 0);
    uint32_t w = 0x60000000u | uint32_t(v.tclass) << 20 | uint32_t(v.flow);
    h[0] = uint8_t(w >> 24);
    h[1] = uint8_t(w >> 16);
    h[2] = uint8_t(w >> 8);
    h[3] = uint8_t(w);
    put16(h, 4, uint32_t(payload.size()));
    h[6] = uint8_t(v.next);
    h[7] = uint8_t(v.hlim);
    Bytes s = addr6(v.src), d = addr6(v.dst);
    memcpy(&h[8], s.data(), 16);
    memcpy(&h[24], d.data(), 16);
    return cat({h, payload});
}

// Transport checksum over the pseudo header of the given addresses.
inline uint16_t l4Sum(const Bytes &src, const Bytes &dst, int proto, const Bytes &seg) {
    uint32_t s = sum16(src.data(), src.size());
    s = sum16(dst.data(), dst.size(), s);
    s += uint32_t(proto);
    s += uint32_t(seg.size() & 0xffff) + uint32_t(seg.size() >> 16);
    return fold(sum16(seg.data(), seg.size(), s));
}

inline Bytes udp(int sport, int dport, const Bytes &payload) {
    Bytes h(8, 0);
    put16(h, 0, uint32_t(sport));
    put16(h, 2, uint32_t(dport));
    put16(h, 4, uint32_t(8 + payload.size()));
    return cat({h, payload});
}

inline Bytes tcp(int sport, int dport, int flags, const Bytes &options, const Bytes &payload = {}) {
    Bytes h(20 + options.size(), 0);
    put16(h, 0, uint32_t(sport));
    put16(h, 2, uint32_t(dport));
    put16(h, 4, 0x0102);
    put16(h, 6, 0x0304);
    h[12] = uint8_t((h.size() / 4) << 4);
    h[13] = uint8_t(flags);
    put16(h, 14, 0xffff);
    std::copy(options.begin(), options.end(), h.begin() + 20);
    return cat({h, payload});
}

// Fills the checksum of the UDP (offset 6) or TCP (offset 16) segment that
// follows an IPv4 or IPv6 header at ip[0].
inline void fixL4(Bytes &ip) {
    bool v6 = (ip[0] >> 4) == 6;
    size_t off = v6 ? 40 : size_t(ip[0] & 15) * 4;
    int proto = v6 ? ip[6] : ip[9];
    size_t at = proto == 6 ? 16 : proto == 17 ? 6 : proto == 1 || proto == 58 ? 2 : 0;
    if (at == 0) return;
    Bytes src(ip.begin() + (v6 ? 8 : 12), ip.begin() + (v6 ? 24 : 16));
    Bytes dst(ip.begin() + (v6 ? 24 : 16), ip.begin() + (v6 ? 40 : 20));
    ip[off + at] = ip[off + at + 1] = 0;
    Bytes seg(ip.begin() + long(off), ip.end());
    uint16_t s = proto == 1 ? fold(sum16(seg.data(), seg.size())) : l4Sum(src, dst, proto, seg);
    if (proto == 17 && s == 0) s = 0xffff;
    put16(ip, off + at, s);
}

inline Bytes icmpEcho(int type, int id, const Bytes &payload) {
    Bytes h(8, 0);
    h[0] = uint8_t(type);
    put16(h, 4, uint32_t(id));
    put16(h, 6, 1);
    return cat({h, payload});
}

inline Bytes filler(size_t n, uint8_t seed = 0) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = uint8_t(seed + i);
    return b;
}

// A UDP/IPv4 packet with valid checksums.
inline Bytes udp4(const V4 &v, int sport, int dport, const Bytes &payload) {
    V4 x = v;
    x.proto = 17;
    Bytes ip = ipv4(x, udp(sport, dport, payload));
    fixL4(ip);
    return ip;
}
inline Bytes udp6(const V6 &v, int sport, int dport, const Bytes &payload) {
    V6 x = v;
    x.next = 17;
    Bytes ip = ipv6(x, udp(sport, dport, payload));
    fixL4(ip);
    return ip;
}

// Whether the IPv4 header checksum at ip[at] verifies.
inline bool ipv4SumOk(const Bytes &b, size_t at) {
    size_t ihl = size_t(b[at] & 15) * 4;
    return fold(sum16(&b[at], ihl)) == 0;
}

// Whether the TCP/UDP checksum of the IP packet at b[at] verifies.
inline bool l4SumOk(const Bytes &b, size_t at) {
    Bytes ip(b.begin() + long(at), b.end());
    Bytes copy = ip;
    fixL4(copy);
    return copy == ip;
}

}  // namespace ipframes
