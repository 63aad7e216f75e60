// Translated TCP, UDP, ICMP and ICMPv6 packets, and translated SYNs whose
// MSS was clamped on the way in or out, written to pcap and decoded by
// tshark with checksum validation and by scapy.
#include <gtest/gtest.h>

#include "support/pcapout.h"
#include "support/router.h"

namespace {

using namespace router;
using namespace ipframes;
using pcapout::Frame;

struct NatOracle : Fixture {
    std::vector<Frame> frames;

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

// scapy checks of the transport checksum over the bytes as sent
const char *kIcmpOk = "scapy:checksum(bytes(p[IP].payload)) == 0";
const char *kIcmp6Ok = "scapy:in6_chksum(58, p[IPv6], bytes(p[IPv6].payload)) == 0";

TEST_F(NatOracle, TranslatedPacketsVerify) {
    testhost::commands({
        "natcfg4 add 1 10 permit 0 0 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0",
        "natcfg6 add 1 10 permit 0 0 :: :: :: :: 0 0 0 0 0 0 0 0 0 0",
        "nattrns4 add 1 6 10.1.0.2 40000 10.2.0.2 80 203.0.113.5 61000 10.2.0.9 8080",
        "nattrns4 add 1 17 10.1.0.2 5353 10.2.0.2 53 203.0.113.5 1 10.2.0.2 65535",
        "nattrns4 add 1 1 10.1.0.2 4660 10.2.0.2 4660 203.0.113.5 0 10.2.0.2 9999",
        "nattrns4 add 1 6 10.1.0.2 40001 10.2.0.2 443 203.0.113.6 40001 10.2.0.2 443",
        "nattrns6 add 1 6 2001:db8:1::2 40000 2001:db8:2::2 80 2001:db8:ff::1 1024 2001:db8:2::2 80",
        "nattrns6 add 1 17 2001:db8:1::2 1000 2001:db8:2::2 2000 fd00::5 3000 2001:db8:2::5 4000",
        "nattrns6 add 1 58 2001:db8:1::2 300 2001:db8:2::2 300 fd00::5 0 2001:db8:2::2 301",
        "nattrns6 add 1 6 2001:db8:1::2 40002 2001:db8:2::2 22 fd00::6 40002 2001:db8:2::2 22",
        "tcpmss4in add 0 1300",
        "tcpmss6out add 1 1220",
    });
    V4 t4;
    t4.proto = 6;
    {
        Bytes ip = ipv4(t4, tcp(40000, 80, 0x18, {}, filler(40)));
        fixL4(ip);
        route("tcp4", ip).expect = {{"ip.src", "203.0.113.5"},      {"ip.dst", "10.2.0.9"},
                                    {"tcp.srcport", "61000"},       {"tcp.dstport", "8080"},
                                    {"ip.checksum.status", "1"},    {"tcp.checksum.status", "1"}};
    }
    {
        route("udp4", udp4(V4{}, 5353, 53, filler(25))).expect = {{"ip.src", "203.0.113.5"},
                                                                  {"udp.srcport", "1"},
                                                                  {"udp.dstport", "65535"},
                                                                  {"ip.checksum.status", "1"},
                                                                  {"udp.checksum.status", "1"}};
    }
    {
        Bytes ip = udp4(V4{}, 5353, 53, filler(25));
        ip[26] = ip[27] = 0;
        route("udp4-nosum", ip).expect = {{"ip.src", "203.0.113.5"},
                                          {"udp.checksum", "0x0000"},
                                          {"ip.checksum.status", "1"},
                                          {"scapy:p[UDP].chksum", "0"}};
    }
    {
        V4 v;
        v.proto = 1;
        Bytes ip = ipv4(v, icmpEcho(8, 4660, filler(32)));
        fixL4(ip);
        route("icmp4", ip).expect = {{"ip.src", "203.0.113.5"}, {"icmp.ident", "9999"},
                                     {"icmp.checksum.status", "1"}, {"ip.checksum.status", "1"},
                                     {kIcmpOk, "True"}};
    }
    {
        // clamped on the way in (1460 to 1300), then translated
        Bytes ip = ipv4(t4, tcp(40001, 443, 0x02, Bytes{2, 4, 0x05, 0xb4, 1, 3, 3, 7, 0, 0, 0, 0}));
        fixL4(ip);
        route("syn4-clamped", ip).expect = {{"ip.src", "203.0.113.6"}, {"tcp.options.mss_val", "1300"},
                                            {"tcp.checksum.status", "1"}, {"ip.checksum.status", "1"},
                                            {"tcp.options.wscale.shift", "7"}};
    }
    V6 t6;
    t6.next = 6;
    {
        Bytes ip = ipv6(t6, tcp(40000, 80, 0x10, {}, filler(17)));
        fixL4(ip);
        route("tcp6", ip).expect = {{"ipv6.src", "2001:db8:ff::1"}, {"tcp.srcport", "1024"},
                                    {"tcp.checksum.status", "1"}};
    }
    {
        route("udp6", udp6(V6{}, 1000, 2000, filler(9))).expect = {{"ipv6.src", "fd00::5"},
                                                                   {"ipv6.dst", "2001:db8:2::5"},
                                                                   {"udp.srcport", "3000"},
                                                                   {"udp.dstport", "4000"},
                                                                   {"udp.checksum.status", "1"}};
    }
    {
        V6 v;
        v.next = 58;
        Bytes ip = ipv6(v, icmpEcho(128, 300, filler(24)));
        fixL4(ip);
        route("icmp6", ip).expect = {{"ipv6.src", "fd00::5"}, {"icmpv6.echo.identifier", "0x012d"},
                                     {"icmpv6.checksum.status", "1"}, {kIcmp6Ok, "True"}};
    }
    {
        // translated, then clamped on the way out (1440 to 1220)
        Bytes ip = ipv6(t6, tcp(40002, 22, 0x02, Bytes{2, 4, 0x05, 0xa0}));
        fixL4(ip);
        route("syn6-clamped", ip).expect = {{"ipv6.src", "fd00::6"}, {"tcp.options.mss_val", "1220"},
                                            {"tcp.checksum.status", "1"}};
    }
    std::string log;
    int status = pcapout::check(std::string(QAREL_BINARY_DIR) + "/nat_outputs", frames, log);
    EXPECT_EQ(status, 0) << log;
    EXPECT_NE(log.find(std::to_string(frames.size()) + " frames checked, 0 problems"), std::string::npos) << log;
}

}  // namespace
