// NSH and PolKA outputs written to pcap: NSH decoded by tshark and by
// scapy's NSH layer, PolKA field by field in scapy, the inner packets'
// checksums verified by both.
#include <gtest/gtest.h>

#include "support/gf2.h"
#include "support/pcapout.h"
#include "support/srcroute.h"

namespace {

using namespace srcroute;
using gf2::Poly;
using ipframes::V4;
using pcapout::Frame;
using pcapout::with;

struct SrcrouteOracle : Fixture {
    std::vector<Frame> frames;

    // Injects on port and keeps every frame that left, under the names.
    void outputs(int port, const Bytes &frame, const std::vector<std::string> &names) {
        testhost::inject(port, frame);
        auto sent = testhost::takeSent();
        EXPECT_EQ(sent.size(), names.size()) << names[0];
        for (size_t i = 0; i < sent.size() && i < names.size(); i++) frames.push_back({names[i], sent[i].frame, {}});
    }
    Frame &named(const std::string &name) { return pcapout::named(frames, name); }
};

Bytes ip4(int ttl) {
    V4 v;
    v.dst = "10.50.0.9";
    v.ttl = ttl;
    return ipframes::udp4(v, 1000, 2000, ipframes::filler(24));
}

TEST_F(SrcrouteOracle, NshAndPolkaOutputsDecode) {
    const Poly node = 0x1002D;  // node A's polynomial on port 0
    Poly id = gf2::crt({6}, {node}) ^ gf2::mul(Poly(0x1234567890abcdefULL) << 40, node);
    Poly multi = Poly(0b110) ^ gf2::mul(Poly(0xfedcba9876543210ULL) << 30, node);
    testhost::commands({
        "nshpack add 0 1",
        "nshnei add 100 255 " + std::to_string(neigh(1)) + " 100 254",
        "nshifc add 101 9 4 02:00:00:00:01:04 02:00:00:00:20:01 200 8",
        "nshconn add 2 100 255",
        "polroute4 add 10.50.0.0 16 " + std::to_string(neigh(15)) + " x 4 " + gf2::hex(id),
        "polkapoly add 0 " + std::to_string(unsigned(node & 0xFFFF)),
        "polkaidx add 6 1 " + std::to_string(neigh(6)),
        "mpolkapoly add 0 " + std::to_string(unsigned(node & 0xFFFF)),
        "mpolkaidx add 1 1 " + std::to_string(neigh(1)),
        "mpolkaidx add 2 1 " + std::to_string(neigh(2)),
    });
    // MD type 1 (16 bytes of context): scapy's NSH layer cannot dissect MD
    // type 2, whose variable-length field it counts by a field name instead
    // of a function; the MD type 2 frame of nshconn is left to tshark and to
    // scapy on the raw bytes
    outputs(0, received(0x894f, cat({nsh(63, 6, 1, 1, 100, 255), ip4(64)})), {"nshnei"});
    outputs(0, received(0x894f, cat({nsh(20, 6, 1, 1, 101, 9), ip4(64)})), {"nshifc"});
    outputs(2, ipframes::eth("02:00:00:00:40:01", "02:00:00:00:40:02", 0x0800, ip4(64)), {"nshconn"});
    outputs(3, received(0x0800, ip4(64)), {"polroute"});
    outputs(0, received(0x8842, cat({polka(0, 63, 0x0800, gf2::bytes(id)), ip4(63)})), {"polka"});
    outputs(0, received(0x8842, cat({polka(1, 40, 0x0800, gf2::bytes(multi)), ip4(63)})), {"mpolka1", "mpolka2"});

    const std::vector<std::pair<std::string, std::string>> ipOk = {{"ip.checksum.status", "1"},
                                                                   {"udp.checksum.status", "1"}};
    named("nshnei").expect = with(ipOk, {{"nsh.ttl", "0x003e"},
                                         {"nsh.spi", "100"},
                                         {"nsh.si", "254"},
                                         {"nsh.nextproto", "1"},
                                         {"nsh.length", "6"},
                                         {"scapy:p[NSH].ver", "0"},
                                         {"scapy:p[NSH].ttl", "62"},
                                         {"scapy:p[NSH].spi", "100"},
                                         {"scapy:p[NSH].si", "254"},
                                         {"scapy:p[NSH][IP].ttl", "64"},
                                         {"eth.dst", neighMac(1)}});
    named("nshifc").expect = with(ipOk, {{"nsh.ttl", "0x0013"},
                                         {"nsh.spi", "200"},
                                         {"nsh.si", "8"},
                                         {"nsh.mdtype", "1"},
                                         {"scapy:p[NSH].length", "6"},
                                         {"scapy:p[NSH].context_header.hex()", "c0de0002c0de0003c0de0004c0de0005"},
                                         {"scapy:p[NSH].spi", "200"},
                                         {"eth.dst", "02:00:00:00:20:01"}});
    named("nshconn").expect = with(ipOk, {{"nsh.ttl", "0x003e"},
                                          {"nsh.spi", "100"},
                                          {"nsh.si", "254"},
                                          {"nsh.mdtype", "2"},
                                          {"nsh.nextproto", "3"},
                                          {"eth.src", "02:00:00:00:01:04,02:00:00:00:40:02"},
                                          {"ip.ttl", "64"},
                                          {"scapy:bytes(p.payload)[:8].hex()", "0f820203000064fe"},
                                          {"scapy:Ether(bytes(p.payload)[8:])[IP].ttl", "64"}});
    auto polkaFields = [](int version, int ttl, Poly rid) {
        return std::vector<std::pair<std::string, std::string>>{
            {"eth.type", "0x8842"},
            {"scapy:p[PolKA].version", std::to_string(version)},
            {"scapy:p[PolKA].ttl", std::to_string(ttl)},
            {"scapy:hex(p[PolKA].proto)", "0x800"},
            {"scapy:p[PolKA].routeid.hex()", gf2::hex(rid)},
        };
    };
    // tshark has no PolKA dissector: the inner IPv4 and UDP checksums are
    // verified by scapy below the PolKA layer
    named("polroute").expect = with(polkaFields(0, 63, id), {{"scapy:p[PolKA][IP].ttl", "63"}});
    named("polka").expect = with(polkaFields(0, 62, id), {{"eth.dst", neighMac(6)}, {"scapy:p[PolKA][IP].ttl", "63"}});
    named("mpolka1").expect = with(polkaFields(1, 39, multi), {{"eth.dst", neighMac(1)}, {"scapy:p[UDP].dport", "2000"}});
    named("mpolka2").expect = with(polkaFields(1, 39, multi), {{"eth.dst", neighMac(2)}, {"scapy:p[UDP].dport", "2000"}});

    std::string log;
    int status = pcapout::check(std::string(QAREL_BINARY_DIR) + "/srcroute_outputs", frames, log);
    EXPECT_EQ(status, 0) << log;
    EXPECT_NE(log.find("7 frames checked, 0 problems"), std::string::npos) << log;
}

}  // namespace
