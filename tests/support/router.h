// A small routed test setup: four data ports (port 3 is the CPU port), two
// routed ports in VRF 1 with a neighbour each, and helpers to deliver IP
// frames and read what came out.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "hosts/test/testhost.h"
#include "ingress/stages.h"
#include "state/tables.h"
#include "support/ipframes.h"

namespace router {

using ipframes::Bytes;

constexpr int kPorts = 4;
constexpr int kCpu = 3;

// MACs of the setup: the router's on port 0 and 1, and the neighbours'.
constexpr const char *kMac0 = "02:00:00:00:00:10";
constexpr const char *kMac1 = "02:00:00:00:00:11";
constexpr const char *kHostA = "02:00:00:00:0a:01";  // neighbour 100 on port 0
constexpr const char *kHostB = "02:00:00:00:0b:01";  // neighbour 200 on port 1

inline void setPunts(int n) { std::atomic_ref<int>(punts).store(n); }

// Puts a port in routed mode in vrf (portvrf); edit then changes options
// of the stored record directly.
inline void routedPort(int port, int vrf, const std::function<void(port2vrf_entry &)> &edit = {}) {
    testhost::command("portvrf add " + std::to_string(port) + " " + std::to_string(vrf));
    if (!edit) return;
    int32_t key = port;
    port2vrf_entry e = *table_lookup_t<port2vrf_entry>(&port2vrf_table, &key);
    edit(e);
    table_add(&port2vrf_table, &e);
}

// Hands an Ethernet frame to the ingress dispatch as received on port.
inline void deliver(int port, const Bytes &frame) { testhost::inject(port, frame); }

struct Fixture : ::testing::Test {
    void SetUp() override {
        testhost::start(kPorts, kCpu);
        setPunts(10);
        routedPort(0, 1);
        routedPort(1, 1);
        testhost::commands({
            std::string("neigh4 add 100 10.1.0.2 ") + kHostA + " 1 " + kMac0 + " 0",
            std::string("neigh4 add 200 10.2.0.2 ") + kHostB + " 1 " + kMac1 + " 1",
            std::string("neigh6 add 101 2001:db8:1::2 ") + kHostA + " 1 " + kMac0 + " 0",
            std::string("neigh6 add 201 2001:db8:2::2 ") + kHostB + " 1 " + kMac1 + " 1",
            "route4 add 10.2.0.0 16 200 x 1",
            "route6 add 2001:db8:2:: 48 201 x 1",
        });
    }

    // Delivers a frame on port 0 (from host A) and returns what was sent.
    static std::vector<testhost::Sent> send(const Bytes &ip, int port = 0) {
        bool v6 = (ip[0] >> 4) == 6;
        deliver(port, ipframes::eth(kMac0, kHostA, v6 ? 0x86dd : 0x0800, ip));
        return testhost::takeSent();
    }

    static int64_t drops(int port = 0) { return testhost::portStat(port)->dropPackets; }
};

// The 4-byte interface word in front of a punt or sampler copy.
inline uint32_t puntIface(const testhost::Sent &s) { return ipframes::get32(s.frame, 0); }

}  // namespace router
