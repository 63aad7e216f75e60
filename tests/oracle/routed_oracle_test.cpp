// Every routed output (plain, labelled, VPN, SRv6, PolKA; TTL set on the way
// in and out, MSS clamped) written to pcap and decoded by tshark with
// checksum validation and by scapy.
#include <gtest/gtest.h>

#include "support/pcapout.h"
#include "support/router.h"

namespace {

using namespace router;
using namespace ipframes;
using pcapout::Frame;

struct RoutedOracle : Fixture {
    std::vector<Frame> frames;

    // Routes ip (received on port 0) and keeps the one frame that left port 1.
    Frame &route(const std::string &name, const Bytes &ip) {
        auto sent = send(ip);
        frames.push_back({name, {}, {}});
        EXPECT_EQ(sent.size(), 1u) << name;
        if (sent.size() == 1) {
            EXPECT_EQ(sent[0].port, 1) << name;
            frames.back().bytes = sent[0].frame;
        }
        return frames.back();
    }
};

TEST_F(RoutedOracle, EveryRouteCommandOutput) {
    testhost::commands({
        "labroute4 add 10.9.0.0 16 200 x 1 1000",
        "vpnroute4 add 10.10.0.0 16 200 x 1 1001 1002",
        "srvroute4 add 10.11.0.0 16 200 x 1 fd00::11",
        "polroute4 add 10.12.0.0 16 200 x 1 000102030405060708090a0b0c0d0e0f",
        "labroute6 add 2001:db8:9:: 48 200 x 1 2000",
        "vpnroute6 add 2001:db8:10:: 48 200 x 1 2001 2002",
        "srvroute6 add 2001:db8:11:: 48 201 x 1 fd00::12",
        "mpolroute6 add 2001:db8:12:: 48 201 x 1 000102030405060708090a0b0c0d0e0f",
    });
    routedPort(0, 1, [](port2vrf_entry &e) {
        e.mplsttl6 = 255;
        e.tcpmss4in = 1300;
    });
    V4 v4;
    v4.ttl = 100;
    V6 v6;
    v6.hlim = 100;
    auto to4 = [&](const char *dst) {
        V4 v = v4;
        v.dst = dst;
        return udp4(v, 40010, 40011, filler(30));
    };
    auto to6 = [&](const char *dst) {
        V6 v = v6;
        v.dst = dst;
        return udp6(v, 40010, 40011, filler(30));
    };
    {
        Frame &f = route("route4", to4("10.2.0.2"));
        f.expect = {{"ip.ttl", "99"}, {"ip.checksum.status", "1"}, {"udp.checksum.status", "1"},
                    {"eth.dst", kHostB}, {"eth.src", kMac1}};
    }
    {
        Frame &f = route("route6", to6("2001:db8:2::2"));
        f.expect = {{"ipv6.hlim", "99"}, {"udp.checksum.status", "1"}, {"ipv6.plen", "38"}};
    }
    {
        Frame &f = route("labroute4", to4("10.9.0.1"));
        f.expect = {{"mpls.label", "1000"}, {"mpls.bottom", "1"}, {"mpls.ttl", "99"}, {"ip.ttl", "99"},
                    {"ip.checksum.status", "1"}};
    }
    {
        Frame &f = route("vpnroute4", to4("10.10.0.1"));
        f.expect = {{"mpls.label", "1001,1002"}, {"mpls.bottom", "0,1"}, {"mpls.ttl", "99,99"}};
    }
    {
        Frame &f = route("srvroute4", to4("10.11.0.1"));
        f.expect = {{"ipv6.nxt", "4"},          {"ipv6.plen", "58"},    {"ipv6.src", "fd00::11"},
                    {"ipv6.dst", "fd00::11"},   {"ipv6.hlim", "255"},   {"ip.ttl", "99"},
                    {"ip.checksum.status", "1"}, {"udp.checksum.status", "1"}};
    }
    {
        Frame &f = route("polroute4", to4("10.12.0.1"));
        f.expect = {{"eth.type", "0x8842"},
                    {"scapy:bytes(p.payload)[:4].hex()", "00630800"},
                    {"scapy:bytes(p.payload)[4:20].hex()", "000102030405060708090a0b0c0d0e0f"},
                    {"scapy:IP(bytes(p.payload)[20:]).ttl", "99"}};
    }
    {
        Frame &f = route("labroute6", to6("2001:db8:9::1"));
        f.expect = {{"mpls.label", "2000"}, {"mpls.ttl", "255"}, {"ipv6.hlim", "99"}};
    }
    {
        Frame &f = route("vpnroute6", to6("2001:db8:10::1"));
        f.expect = {{"mpls.label", "2001,2002"}, {"mpls.bottom", "0,1"}, {"mpls.ttl", "255,255"}};
    }
    {
        Frame &f = route("srvroute6", to6("2001:db8:11::1"));
        f.expect = {{"ipv6.nxt", "41,17"}, {"ipv6.plen", "78,38"}, {"ipv6.src", "fd00::12,2001:db8:1::2"},
                    {"ipv6.hlim", "255,99"}, {"udp.checksum.status", "1"}};
    }
    {
        Frame &f = route("mpolroute6", to6("2001:db8:12::1"));
        f.expect = {{"scapy:bytes(p.payload)[:4].hex()", "01ff86dd"},
                    {"scapy:IPv6(bytes(p.payload)[20:]).hlim", "99"}};
    }
    {
        // a SYN clamped on the way in, with its TTL set on the way out
        routedPort(1, 1, [](port2vrf_entry &e) { e.ttlset4out = 7; });
        V4 v = v4;
        v.proto = 6;
        v.dst = "10.2.0.2";
        Bytes ip = ipv4(v, tcp(40012, 80, 0x02, Bytes{2, 4, 0x05, 0xb4}));
        fixL4(ip);
        Frame &f = route("syn4", ip);
        f.expect = {{"tcp.options.mss_val", "1300"}, {"tcp.checksum.status", "1"}, {"ip.ttl", "7"},
                    {"ip.checksum.status", "1"}};
    }
    std::string log;
    int status = pcapout::check(std::string(QAREL_BINARY_DIR) + "/routed_outputs", frames, log);
    EXPECT_EQ(status, 0) << log;
    EXPECT_NE(log.find(std::to_string(frames.size()) + " frames checked, 0 problems"), std::string::npos) << log;
}

}  // namespace
