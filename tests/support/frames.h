// Small helpers for building frames and reading big-endian fields in tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hosts/test/testhost.h"

namespace frames {

using testhost::Bytes;

// MAC pair used by most scenarios: destination 02:00:00:00:00:02, source
// 02:00:00:00:00:01.
inline Bytes macs() { return testhost::hex("020000000002 020000000001"); }

inline void put16(Bytes &b, uint32_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
inline void put32(Bytes &b, uint32_t v) {
    put16(b, v >> 16);
    put16(b, v);
}
inline void append(Bytes &b, const Bytes &more) { b.insert(b.end(), more.begin(), more.end()); }

inline uint32_t get16(const Bytes &b, size_t off) { return uint32_t(b.at(off)) << 8 | b.at(off + 1); }
inline uint32_t get32(const Bytes &b, size_t off) { return get16(b, off) << 16 | get16(b, off + 2); }

// A payload of n bytes counting up from seed.
inline Bytes payload(size_t n, uint8_t seed = 0) {
    Bytes p(n);
    for (size_t i = 0; i < n; i++) p[i] = uint8_t(seed + i);
    return p;
}

// MAC pair, ethertype, payload.
inline Bytes eth(uint32_t ethertype, const Bytes &body) {
    Bytes f = macs();
    put16(f, ethertype);
    append(f, body);
    return f;
}

// MAC pair, one 802.1Q tag per entry of vlans (outermost first), then the
// ethertype and the body.
inline Bytes tagged(const std::vector<int> &vlans, uint32_t ethertype, const Bytes &body) {
    Bytes f = macs();
    for (int v : vlans) {
        put16(f, 0x8100);
        put16(f, uint32_t(v));
    }
    put16(f, ethertype);
    append(f, body);
    return f;
}

// A PPPoE session frame: version/type 0x11, code 0, session, length, PPP
// protocol, body.
inline Bytes pppoe(int session, uint32_t protocol, const Bytes &body) {
    Bytes f = macs();
    put16(f, 0x8864);
    f.push_back(0x11);
    f.push_back(0x00);
    put16(f, uint32_t(session));
    put16(f, uint32_t(body.size() + 2));
    put16(f, protocol);
    append(f, body);
    return f;
}

// A security group tag header with tag and the inner ethertype.
inline Bytes sgtTagged(int tag, uint32_t ethertype, const Bytes &body) {
    Bytes f = macs();
    Bytes h = testhost::hex("8909 0101 0001");
    append(f, h);
    put16(f, uint32_t(tag));
    put16(f, ethertype);
    append(f, body);
    return f;
}

// A frame injected on the CPU port: the output port, then the frame.
inline Bytes injected(int port, const Bytes &frame) {
    Bytes f;
    put32(f, uint32_t(port));
    append(f, frame);
    return f;
}

// The frame inside a punt: what follows the 4-byte interface header.
inline Bytes puntedFrame(const Bytes &punt) { return Bytes(punt.begin() + 4, punt.end()); }

// An IPv4 header (20 bytes, valid checksum, TTL 64) with a UDP datagram
// (checksum 0) carrying body.  Addresses are host-order words.
inline Bytes ipv4Udp(uint32_t src, uint32_t dst, int sport, int dport, const Bytes &body) {
    Bytes ip;
    int total = 20 + 8 + int(body.size());
    ip.push_back(0x45);
    ip.push_back(0);
    put16(ip, uint32_t(total));
    put32(ip, 0);
    ip.push_back(64);
    ip.push_back(17);
    put16(ip, 0);
    put32(ip, src);
    put32(ip, dst);
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2) sum += get16(ip, i);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    ip[10] = uint8_t(~sum >> 8);
    ip[11] = uint8_t(~sum);
    put16(ip, uint32_t(sport));
    put16(ip, uint32_t(dport));
    put16(ip, uint32_t(8 + body.size()));
    put16(ip, 0);
    append(ip, body);
    return ip;
}

// An ARP request body for Ethernet and IPv4.
inline Bytes arpRequest(uint32_t sender, uint32_t target) {
    Bytes a = testhost::hex("0001 0800 06 04 0001 020000000001");
    put32(a, sender);
    append(a, testhost::hex("000000000000"));
    put32(a, target);
    return a;
}

// Hex text of bytes, for packout lines.
inline std::string toHex(const Bytes &b) {
    static const char *digits = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

}  // namespace frames
