// Two tunnel ends inside one library, A and B, each with its own underlay
// VRF and inner VRF, for the tunnel scenarios and oracle tests:
//
//   host A --port 0-- [VRF 1 | iface 300] A [VRF 9]  --port 1-- underlay
//   host B --port 3-- [VRF 2 | iface 400] B [VRF 19] --port 2-- underlay
//
// A's tunnel is neighbour 500, B's is 600; a frame A sends on port 1 is fed to
// B on port 2 and the other way round.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "hosts/test/testhost.h"
#include "ingress/stages.h"
#include "state/tables.h"
#include "support/ipframes.h"

namespace tunnelpair {

using namespace ipframes;
using testhost::commands;
using testhost::takeSent;


constexpr int kCpu = 4;
constexpr const char *kRouterA0 = "02:00:00:00:a0:00";  // router, port 0
constexpr const char *kRouterA1 = "02:00:00:00:a1:00";  // A's underlay MAC
constexpr const char *kRouterB2 = "02:00:00:00:b2:00";  // B's underlay MAC
constexpr const char *kRouterB3 = "02:00:00:00:b3:00";  // router, port 3
constexpr const char *kHostA = "02:00:00:00:0a:01";
constexpr const char *kHostB = "02:00:00:00:0b:01";

// One tunnel command family: the extra tokens of A's and of B's line.
struct Kind {
    const char *name;
    const char *command;  // without the family digit
    std::string extraA;
    std::string extraB;
    int protocol;  // outer IP protocol
};

inline const std::vector<Kind> &kinds() {
    static const std::vector<Kind> k = {
        {"gre", "gre", "", "", 47},
        {"mgre", "mgre", "", "", 47},
        {"ipip", "ipip", "", "", 0},
        {"tmux", "tmux", "0", "0", 18},
        {"l3tp", "l3tp", "4660", "4661", 115},
        {"l2tp", "l2tp", "1701 1702 305419896", "1702 1701 305419897", 17},
        {"amt", "amt", "2268 40000", "40000 2268", 17},
        {"gtp", "gtp", "2152 2153 1234", "2153 2152 5678", 17},
    };
    return k;
}

struct Family {
    int digit;
    const char *localA, *localB, *group;
};
constexpr Family kOuter4{4, "10.9.0.1", "10.9.0.2", "224.1.1.1"};
constexpr Family kOuter6{6, "fd00:9::1", "fd00:9::2", "ff0e::1:1"};

inline std::string tunnelLine(const Kind &k, const Family &f, bool a, const char *op = "add") {
    std::string cmd = std::string(k.command) + std::to_string(f.digit) + " " + op + " ";
    const char *self = a ? f.localA : f.localB;
    const char *peer = a ? f.localB : f.localA;
    std::string id = a ? "500 300 1 " : "600 400 2 ";
    std::string dmac = a ? kRouterB2 : kRouterA1, smac = a ? kRouterA1 : kRouterB2;
    std::string vrf = a ? " 9 " : " 19 ";
    if (std::string(k.command) == "mgre")
        return cmd + id + self + " " + f.group + " " + peer + " " + dmac + vrf + smac;
    return cmd + id + self + " " + peer + " " + dmac + vrf + smac + " " + (a ? k.extraA : k.extraB);
}

struct Tunnels : ::testing::Test {
    void SetUp() override {
        testhost::start(5, kCpu);
        testhost::guardFrameEnd(true);
        std::atomic_ref<int>(punts).store(1 << 30);
        commands({
            "portvrf add 0 1",
            "portvrf add 1 9",
            "portvrf add 2 19",
            "portvrf add 3 2",
            "portvrf add 300 1",
            "portvrf add 400 2",
            std::string("neigh4 add 100 10.1.0.2 ") + kHostA + " 1 " + kRouterA0 + " 0",
            std::string("neigh6 add 101 2001:db8:1::2 ") + kHostA + " 1 " + kRouterA0 + " 0",
            std::string("neigh4 add 700 10.3.0.2 ") + kHostB + " 2 " + kRouterB3 + " 3",
            std::string("neigh6 add 701 2001:db8:3::2 ") + kHostB + " 2 " + kRouterB3 + " 3",
            "route4 add 10.3.0.0 16 500 x 1",
            "route6 add 2001:db8:3:: 48 500 x 1",
            "route4 add 10.1.0.0 16 600 x 2",
            "route6 add 2001:db8:1:: 48 600 x 2",
            "myaddr4 add 10.9.0.1 32 x 9",
            "myaddr4 add 10.9.0.2 32 x 19",
            "myaddr6 add fd00:9::1 128 x 9",
            "myaddr6 add fd00:9::2 128 x 19",
            "myaddr4 add 224.1.1.1 32 x 9",
            "myaddr4 add 224.1.1.1 32 x 19",
            "myaddr6 add ff0e::1:1 128 x 9",
            "myaddr6 add ff0e::1:1 128 x 19",
        });
    }

    static int64_t drops(int port) { return testhost::portStat(port)->dropPackets; }

    // Injects a frame and returns the single frame that left, checking its
    // port; empty when not exactly one frame left there.
    static Bytes hop(int in, const Bytes &frame, int out) {
        testhost::inject(in, frame);
        auto sent = takeSent();
        if (sent.size() != 1 || sent[0].port != out) return {};
        return sent[0].frame;
    }
};

inline Bytes innerPacket(bool v6, bool fromA, int ttl) {
    if (v6) {
        V6 v;
        v.src = fromA ? "2001:db8:1::2" : "2001:db8:3::2";
        v.dst = fromA ? "2001:db8:3::2" : "2001:db8:1::2";
        v.hlim = ttl;
        return udp6(v, 4000, 5000, filler(61, fromA ? 1 : 2));
    }
    V4 v;
    v.src = fromA ? "10.1.0.2" : "10.3.0.2";
    v.dst = fromA ? "10.3.0.2" : "10.1.0.2";
    v.ttl = ttl;
    return udp4(v, 4000, 5000, filler(61, fromA ? 1 : 2));
}

}  // namespace tunnelpair
