// Every kind of replica (Ethernet copy, neighbour copy, one label, BIER
// encapsulation with and without a VPN label, BIER relabelling, duplicate
// label) written to pcap and decoded by tshark with checksum validation and
// by scapy, whose BIER layer reads the BIER header field by field.
#include <gtest/gtest.h>

#include "support/mcast.h"
#include "support/pcapout.h"

namespace {

using namespace mcast;
using ipframes::V4;
using ipframes::V6;
using pcapout::Frame;
using pcapout::with;

struct ReplicationOracle : Fixture {
    std::vector<Frame> frames;

    // Injects frame on port 0 and records every copy under the given names,
    // in the order they leave.
    void copies(const Bytes &frame, const std::vector<std::string> &names) {
        testhost::inject(0, frame);
        auto sent = testhost::takeSent();
        EXPECT_EQ(sent.size(), names.size()) << names[0];
        for (size_t i = 0; i < sent.size() && i < names.size(); i++) frames.push_back({names[i], sent[i].frame, {}});
    }
    Frame &named(const std::string &name) { return pcapout::named(frames, name); }
};

TEST_F(ReplicationOracle, EveryCopyKindDecodes) {
    const Bits bitsA = {0x80000001u, 0, 0, 0, 0, 0, 0x10u, 0xF00Fu};
    const Bits bitsB = {0, 0, 0, 0, 0, 0, 0, 0x3u};
    testhost::commands({
        "mroute4 add 1 x 232.1.1.1 10.0.0.9 0 x 2 02:00:00:00:01:02 01:00:5e:01:01:01",
        "mlabroute4 add 1 x 232.1.1.1 10.0.0.9 0 x 4101 7001",
        "mbierroute4 add 1 x 232.1.1.1 10.0.0.9 0 x 4102 7002 x 300 9 " + bitsText(bitsA),
        "mneiroute4 add 1 x 232.1.1.1 10.0.0.9 0 x 4103",
        "mbiervpnrou4 add 1 x 232.1.1.1 10.0.0.9 0 x 4104 7003 7004 x 301 3 " + bitsText(bitsB),
        "mbierroute6 add 1 x ff3e::5 2001:db8::9 0 x 4105 7010 x 302 1 " + bitsText(bitsA),
        "bierlabel4 add 1 x 500 x x 4101 6000 " + bitsText(bitsB),
        "bierlabloc4 add 1 x 500 0 0 0 0 0 0 0 0",
        "duplabel4 add 1 x 300 x x 4102 8001",
    });
    V4 v4;
    v4.src = "10.0.0.9";
    v4.dst = "232.1.1.1";
    v4.ttl = 64;
    Bytes ip4 = ipframes::udp4(v4, 5000, 6000, ipframes::filler(40));
    copies(fromSender(0x0800, ip4), {"ethernet4", "label4", "bier4", "neighbour4", "biervpn4"});
    V6 v6;
    v6.src = "2001:db8::9";
    v6.dst = "ff3e::5";
    v6.hlim = 30;
    Bytes ip6 = ipframes::udp6(v6, 5000, 6000, ipframes::filler(40));
    copies(fromSender(0x86dd, ip6), {"bier6"});
    Bits all;
    all.fill(0xFFFFFFFFu);
    copies(fromSender(0x8847, cat({lse(500, 2, true, 50), bier(4, 77, all), ip4})), {"bierlabel"});
    copies(fromSender(0x8847, cat({lse(300, 5, true, 20), ip4})), {"duplabel"});

    const std::vector<std::pair<std::string, std::string>> ip4ok = {
        {"ip.checksum.status", "1"}, {"udp.checksum.status", "1"}};
    named("ethernet4").expect =
        with(ip4ok, {{"eth.dst", "01:00:5e:01:01:01"}, {"eth.src", "02:00:00:00:01:02"}, {"ip.ttl", "63"}});
    named("neighbour4").expect = with(ip4ok, {{"eth.dst", neighMac(2)}, {"eth.src", routerMac(3)}, {"ip.ttl", "63"}});
    named("label4").expect = with(ip4ok, {{"eth.dst", neighMac(0)},
                                          {"mpls.label", "7001"},
                                          {"mpls.bottom", "1"},
                                          {"mpls.exp", "0"},
                                          {"mpls.ttl", "63"},
                                          {"ip.ttl", "63"}});
    auto bierFields = [](int proto, int bfir, const std::string &bits) {
        return std::vector<std::pair<std::string, std::string>>{
            {"scapy:p[BIER].id", "5"},
            {"scapy:p[BIER].version", "0"},
            {"scapy:p[BIER].length", "3"},
            {"scapy:p[BIER].entropy", "0"},
            {"scapy:p[BIER].OAM", "0"},
            {"scapy:p[BIER].DSCP", "0"},
            {"scapy:p[BIER].Proto", std::to_string(proto)},
            {"scapy:p[BIER].BFRID", std::to_string(bfir)},
            {"scapy:bytes(p[BIER])[8:40].hex()", bits},
        };
    };
    const std::string hexA = "80000001" + std::string(40, '0') + "00000010" + "0000f00f";
    const std::string hexB = std::string(56, '0') + "00000003";
    named("bier4").expect = with(bierFields(4, 300, hexA), {{"mpls.label", "7002"},
                                                             {"mpls.ttl", "63"},
                                                             {"scapy:bier_inner(p[BIER]).ttl", "63"},
                                                             {"scapy:bier_inner(p[BIER]).dst", "232.1.1.1"}});
    named("biervpn4").expect = with(bierFields(2, 301, hexB), {{"mpls.label", "7003"},
                                                                {"scapy:bier_inner(p[BIER]).label", "7004"},
                                                                {"scapy:bier_inner(p[BIER]).s", "1"},
                                                                {"scapy:bier_inner(p[BIER]).ttl", "63"},
                                                                {"scapy:bier_inner(p[BIER])[IP].ttl", "63"}});
    named("bier6").expect = with(bierFields(6, 302, hexA), {{"mpls.label", "7010"},
                                                             {"mpls.ttl", "29"},
                                                             {"scapy:bier_inner(p[BIER]).hlim", "29"},
                                                             {"scapy:bier_inner(p[BIER]).dst", "ff3e::5"}});
    // relabelled BIER: the bit string masked by the member's, the received
    // header otherwise kept, traffic class kept, TTL decremented
    named("bierlabel").expect = with(bierFields(4, 77, hexB), {{"mpls.label", "6000"},
                                                                {"mpls.exp", "2"},
                                                                {"mpls.ttl", "49"},
                                                                {"scapy:bier_inner(p[BIER]).ttl", "64"}});
    named("duplabel").expect =
        with(ip4ok, {{"mpls.label", "8001"}, {"mpls.exp", "5"}, {"mpls.ttl", "19"}, {"ip.ttl", "64"}});

    std::string log;
    int status = pcapout::check(std::string(QAREL_BINARY_DIR) + "/replication_outputs", frames, log);
    EXPECT_EQ(status, 0) << log;
    EXPECT_NE(log.find(std::to_string(frames.size()) + " frames checked, 0 problems"), std::string::npos) << log;
    EXPECT_EQ(frames.size(), 8u);
}

}  // namespace
