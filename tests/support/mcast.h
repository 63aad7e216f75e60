// A replication test setup: five routed ports in VRF 1 (port 0 receives and
// takes labels, port 5 is the CPU port), five neighbours behind ports 1..4,
// local addresses for the multicast groups, and builders for BIER headers
// and label stack entries.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string>
#include <vector>

#include "hosts/test/testhost.h"
#include "state/tables.h"
#include "support/ipframes.h"

namespace mcast {

using ipframes::Bytes;
using ipframes::cat;

constexpr int kPorts = 6;
constexpr int kCpu = 5;
constexpr const char *kRxMac = "02:00:00:00:00:aa";  // the router on port 0
constexpr const char *kSender = "02:00:00:00:00:bb";

// Neighbour i (0..4) is id 4101 + i on port 1 + min(i, 3).
inline int neighId(int i) { return 4101 + i; }
inline int neighPort(int i) { return 1 + (i < 3 ? i : 3); }
inline std::string neighMac(int i) { return "02:00:00:00:0" + std::to_string(i + 1) + ":01"; }
inline std::string routerMac(int port) { return "02:00:00:00:01:0" + std::to_string(port); }

using Bits = std::array<uint32_t, 8>;

inline Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
inline Bytes lse(uint32_t label, uint32_t tc, bool bottom, uint32_t ttl) {
    return be32(label << 12 | tc << 9 | (bottom ? 0x100u : 0u) | (ttl & 0xFF));
}
// A 40-byte BIER header: nibble 5, version 0, length code 3 (256 bits),
// entropy 0, protocol, BFIR-id and the bit string, word 0 first.
inline Bytes bier(int proto, int bfir, const Bits &bits) {
    Bytes h = {0x50, 0x30, 0x00, 0x00, 0x00, uint8_t(proto), uint8_t(bfir >> 8), uint8_t(bfir)};
    for (uint32_t w : bits) h = cat({h, be32(w)});
    return h;
}
// The bit string words as command tokens.
inline std::string bitsText(const Bits &bits) {
    std::string s;
    for (uint32_t w : bits) s += " " + std::to_string(w);
    return s.substr(1);
}
inline Bits andBits(const Bits &a, const Bits &b) {
    Bits r{};
    for (int i = 0; i < 8; i++) r[i] = a[i] & b[i];
    return r;
}

// A frame as neighbour i receives it.
inline Bytes toNeigh(int i, uint16_t type, const Bytes &payload) {
    return ipframes::eth(neighMac(i).c_str(), routerMac(neighPort(i)).c_str(), type, payload);
}
// A frame as received on port 0.
inline Bytes fromSender(uint16_t type, const Bytes &payload) { return ipframes::eth(kRxMac, kSender, type, payload); }

struct Fixture : ::testing::Test {
    void SetUp() override {
        testhost::start(kPorts, kCpu);
        std::atomic_ref<int>(punts).store(10);
        std::vector<std::string> lines;
        for (int p = 0; p < 5; p++) lines.push_back("portvrf add " + std::to_string(p) + " 1");
        lines.push_back("mplspack add 0 1");
        for (int i = 0; i < 5; i++)
            lines.push_back("neigh4 add " + std::to_string(neighId(i)) + " 10.9.0." + std::to_string(i + 1) + " " +
                            neighMac(i) + " 1 " + routerMac(neighPort(i)) + " " + std::to_string(neighPort(i)));
        lines.push_back("myaddr4 add 232.0.0.0 8 0 1");
        lines.push_back("myaddr6 add ff3e:: 16 0 1");
        testhost::commands(lines);
        testhost::takeSent();
    }
    static int64_t drops(int port = 0) { return testhost::portStat(port)->dropPackets; }
    static mroute4_entry *route4(const char *group, const char *source) {
        vrf2rib_entry *v = vrf2rib4_find(1);
        if (v == nullptr) return nullptr;
        uint32_t key[2] = {ipframes::get32(ipframes::addr4(group), 0), ipframes::get32(ipframes::addr4(source), 0)};
        return table_lookup_t<mroute4_entry>(&v->mcast, key);
    }
    static mpls_entry *label(int32_t v) { return table_lookup_t<mpls_entry>(&mpls_table, &v); }
};

}  // namespace mcast
