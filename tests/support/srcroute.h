// A source routing test setup: routed ports 0..4 (port 0 takes NSH, port 5
// is the CPU port), sixteen neighbours 4300..4315 behind port 4, and
// builders for NSH and PolKA headers.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "hosts/test/testhost.h"
#include "state/tables.h"
#include "support/ipframes.h"

namespace srcroute {

using ipframes::Bytes;
using ipframes::cat;

constexpr int kPorts = 6;
constexpr int kCpu = 5;
constexpr int kOut = 4;  // port of every neighbour
constexpr const char *kRouterOut = "02:00:00:00:01:04";
constexpr const char *kRxMac = "02:00:00:00:00:aa";
constexpr const char *kSender = "02:00:00:00:00:bb";

inline int neigh(int i) { return 4300 + i; }
inline std::string neighMac(int i) {
    char b[32];
    snprintf(b, sizeof(b), "02:00:00:00:10:%02x", i);
    return b;
}

inline Bytes be16(uint32_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
inline Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

// NSH base header and service path header: TTL in bits 6..11 of the first
// word, length in words in its low 6 bits; then metadata to fill the length.
inline Bytes nsh(int ttl, int words, int mdType, int next, uint32_t spi, int si) {
    uint32_t w = uint32_t(ttl & 0x3F) << 6 | uint32_t(words & 0x3F);
    Bytes h = cat({be16(w), Bytes{uint8_t(mdType), uint8_t(next)}, be32(spi << 8 | uint32_t(si & 0xFF))});
    for (int i = 2; i < words; i++) h = cat({h, be32(0xC0DE0000u + uint32_t(i))});
    return h;
}
// PolKA header: version, TTL, next protocol, route id.
inline Bytes polka(int version, int ttl, int next, const Bytes &routeId) {
    return cat({Bytes{uint8_t(version), uint8_t(ttl)}, be16(uint32_t(next)), routeId});
}

// A frame as received on a port, and as neighbour i receives it.
inline Bytes received(uint16_t type, const Bytes &payload) { return ipframes::eth(kRxMac, kSender, type, payload); }
inline Bytes toNeigh(int i, uint16_t type, const Bytes &payload) {
    return ipframes::eth(neighMac(i).c_str(), kRouterOut, type, payload);
}

struct Fixture : ::testing::Test {
    void SetUp() override {
        testhost::start(kPorts, kCpu);
        std::atomic_ref<int>(punts).store(10);
        std::vector<std::string> lines;
        for (int p = 0; p < 5; p++) lines.push_back("portvrf add " + std::to_string(p) + " " + std::to_string(p + 1));
        for (int i = 0; i < 16; i++)
            lines.push_back("neigh4 add " + std::to_string(neigh(i)) + " 10.99.0." + std::to_string(i + 1) + " " +
                            neighMac(i) + " 1 " + kRouterOut + " " + std::to_string(kOut));
        testhost::commands(lines);
        testhost::takeSent();
    }
    static int64_t drops(int port = 0) { return testhost::portStat(port)->dropPackets; }
};

}  // namespace srcroute
