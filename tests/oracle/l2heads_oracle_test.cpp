// The frames that label switching and the bridge heads put on the wire,
// decoded by two independent implementations: tshark (with checksum
// validation) and scapy.  Each case programs one head, sends one frame
// through the pipeline, writes what leaves as a pcap and compares the
// decoders' fields with what the head must produce.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/checksum.h"
#include "hosts/test/testhost.h"
#include "state/tables.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Fields = std::map<std::string, std::string>;

Bytes macBytes(const char *text) {
    unsigned m[6];
    sscanf(text, "%x:%x:%x:%x:%x:%x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]);
    return Bytes(m, m + 6);
}

// A 60-byte Ethernet frame from the bridge's known source to dst.
Bytes innerFrame(const char *dst) {
    Bytes f = macBytes(dst);
    Bytes src = macBytes("00:00:00:00:0b:0b");
    f.insert(f.end(), src.begin(), src.end());
    f.push_back(0x88);
    f.push_back(0xb5);
    for (int i = 0; i < 46; i++) f.push_back(uint8_t(i * 7));
    return f;
}

void writePcap(const std::string &path, const std::vector<Bytes> &frames) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const uint32_t hdr[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 1};
    fwrite(hdr, sizeof(hdr), 1, f);
    for (const Bytes &b : frames) {
        const uint32_t rec[4] = {0, 0, uint32_t(b.size()), uint32_t(b.size())};
        fwrite(rec, sizeof(rec), 1, f);
        fwrite(b.data(), 1, b.size(), f);
    }
    fclose(f);
}

std::string run(const std::string &cmd) {
    std::string text;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) text.append(buf, n);
    pclose(p);
    return text;
}

const std::vector<std::string> kTsharkFields = {
    "frame.protocols", "eth.dst",      "eth.src",      "eth.type",       "ip.len",        "ip.ttl",
    "ip.proto",        "ip.id",        "ip.flags",     "ip.checksum.status", "udp.checksum.status", "ipv6.plen", "ipv6.nxt",
    "ipv6.hlim",       "udp.length",   "udp.srcport",  "udp.dstport",    "vxlan.vni",     "vxlan.flags",
    "mpls.label",      "mpls.exp",     "mpls.bottom",  "mpls.ttl",       "gre.flags_and_version",
    "gre.proto",       "gre.key",      "etherip.ver",  "_ws.malformed",  "_ws.expert.severity",
};

// tshark's view of the single frame of a pcap, one entry per field.
Fields tshark(const std::string &pcap, const std::string &decodeAs) {
    std::string cmd = "tshark -n -r " + pcap +
                      " -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -o tcp.check_checksum:TRUE" + decodeAs +
                      " -T fields -E separator=/t -E occurrence=a";
    for (const auto &f : kTsharkFields) cmd += " -e " + f;
    cmd += " 2>/dev/null";
    std::string line = run(cmd);
    Fields out;
    std::stringstream ss(line.substr(0, line.find('\n')));
    std::string value;
    for (const auto &f : kTsharkFields) {
        if (!std::getline(ss, value, '\t')) value.clear();
        out[f] = value;
    }
    return out;
}

// scapy's view: key=value lines of the first frame.
Fields scapy(const std::string &pcap, const std::string &kind) {
    std::string script = std::string(QAREL_SOURCE_DIR) + "/tests/oracle/decode_l2heads.py";
    std::string text = run("/usr/bin/python3 " + script + " " + pcap + " " + kind + " 2>&1");
    Fields out;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line) && line != "--") {
        auto eq = line.find('=');
        if (eq == std::string::npos) {
            out["error"] += line + "\n";
            continue;
        }
        out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

struct Head {
    const char *name;
    const char *line;      // programs the head for destination dst
    const char *dst;       // inner destination MAC
    const char *kind;      // what scapy decodes
    const char *decodeAs;  // extra tshark option
    Fields wantTshark;
    Fields wantScapy;
};

// Expectations shared by the IPv4 heads: outer header built from constants.
Fields v4(const std::string &len, const std::string &proto) {
    return {{"ipv4.len", len},    {"ipv4.ttl", "255"},          {"ipv4.proto", proto},     {"ipv4.id", "0"},
            {"ipv4.frag", "0"},   {"ipv4.src", "10.0.0.1"},     {"ipv4.dst", "10.0.0.2"},  {"ipv4.checksum_ok", "1"},
            {"ipv4.wire", len}};
}
Fields v6(const std::string &plen, const std::string &nh) {
    return {{"ipv6.plen", plen},         {"ipv6.nh", nh},             {"ipv6.hlim", "255"}, {"ipv6.tc", "0"},
            {"ipv6.fl", "0"},            {"ipv6.src", "2001:db8::1"}, {"ipv6.dst", "2001:db8::2"},
            {"ipv6.wire", plen}};
}
// a with the entries of b added or replaced
Fields merge(Fields a, const Fields &b) {
    for (const auto &[k, v] : b) a[k] = v;
    return a;
}
Fields inner(const char *dst) {
    return {{"inner.dst", dst}, {"inner.src", "00:00:00:00:0b:0b"}, {"inner.type", "0x88b5"}, {"inner.len", "60"}};
}

const char *kVxlanChain = "eth:ethertype:ip:udp:vxlan:eth:ethertype:data";

std::vector<Head> heads() {
    return {
        {"Vpls", "bridgevpls add 5 00:00:00:00:0c:01 x 4100 16 17", "00:00:00:00:0c:01", "vpls", "",
         {{"eth.type", "0x8847,0x88b5"}, {"mpls.label", "16,17"}, {"mpls.bottom", "0,1"}, {"mpls.ttl", "255,255"},
          {"mpls.exp", "0,0"}, {"eth.dst", "00:00:00:00:02:02,00:00:00:00:0c:01"}},
         merge({{"mpls0", "16/0/0/255"}, {"mpls1", "17/0/1/255"}}, inner("00:00:00:00:0c:01"))},
        {"RoutedMac", "routedmac add 5 00:00:00:00:0c:02 4100", "00:00:00:00:0c:02", "routedmac", "",
         {{"frame.protocols", "eth:ethertype:eth:ethertype:data"}, {"eth.type", "0x6558,0x88b5"},
          {"eth.dst", "00:00:00:00:02:02,00:00:00:00:0c:02"}},
         merge({{"outer.type", "0x6558"}}, inner("00:00:00:00:0c:02"))},
        {"Vxlan4", "bridgevxlan4 add 5 00:00:00:00:0c:03 10.0.0.1 10.0.0.2 4100 1000 3 40 4789 4789",
         "00:00:00:00:0c:03", "vxlan", "",
         {{"frame.protocols", kVxlanChain}, {"ip.len", "96"}, {"udp.length", "76"}, {"vxlan.vni", "1000"},
          {"ip.checksum.status", "1"}, {"ip.ttl", "255"}, {"vxlan.flags", "0x0800"}},
         merge(merge(v4("96", "17"), inner("00:00:00:00:0c:03")),
               {{"udp.len", "76"}, {"udp.wire", "76"}, {"udp.chksum", "0"}, {"udp.sport", "4789"},
                {"udp.dport", "4789"}, {"vxlan.flags", "0x8"}, {"vxlan.vni", "1000"}, {"vxlan.reserved", "0/0"}})},
        {"Vxlan6", "bridgevxlan6 add 5 00:00:00:00:0c:04 2001:db8::1 2001:db8::2 4100 70000 3 40 4789 4789",
         "00:00:00:00:0c:04", "vxlan", "",
         {{"frame.protocols", "eth:ethertype:ipv6:udp:vxlan:eth:ethertype:data"}, {"ipv6.plen", "76"},
          {"udp.length", "76"}, {"vxlan.vni", "70000"}, {"ipv6.hlim", "255"}, {"udp.checksum.status", "1"}},
         merge(merge(v6("76", "17"), inner("00:00:00:00:0c:04")),
               {{"udp.len", "76"}, {"udp.checksum_ok", "1"}, {"vxlan.vni", "70000"}, {"vxlan.flags", "0x8"}})},
        {"EthernetOverUdp4", "bridgepckoudp4 add 5 00:00:00:00:0c:05 10.0.0.1 10.0.0.2 2000 2001 4100 3 41",
         "00:00:00:00:0c:05", "pckoudp", " -d udp.port==2001,eth",
         {{"frame.protocols", "eth:ethertype:ip:udp:eth:ethertype:data"}, {"ip.len", "88"}, {"udp.length", "68"},
          {"udp.srcport", "2000"}, {"udp.dstport", "2001"}, {"ip.checksum.status", "1"}},
         merge(merge(v4("88", "17"), inner("00:00:00:00:0c:05")),
               {{"udp.len", "68"}, {"udp.sport", "2000"}, {"udp.dport", "2001"}})},
        {"EthernetOverUdp6", "bridgepckoudp6 add 5 00:00:00:00:0c:06 2001:db8::1 2001:db8::2 2000 2001 4100 3 41",
         "00:00:00:00:0c:06", "pckoudp", " -d udp.port==2001,eth",
         {{"frame.protocols", "eth:ethertype:ipv6:udp:eth:ethertype:data"}, {"ipv6.plen", "68"},
          {"udp.length", "68"}, {"udp.checksum.status", "1"}},
         merge(merge(v6("68", "17"), inner("00:00:00:00:0c:06")), {{"udp.len", "68"}, {"udp.checksum_ok", "1"}})},
        {"EthernetOverIp4", "bridgesreth4 add 5 00:00:00:00:0c:07 10.0.0.1 10.0.0.2 4100 3 42", "00:00:00:00:0c:07",
         "sreth", "",
         {{"frame.protocols", "eth:ethertype:ip:eth:ethertype:data"}, {"ip.len", "80"}, {"ip.proto", "143"},
          {"ip.checksum.status", "1"}},
         merge(v4("80", "143"), inner("00:00:00:00:0c:07"))},
        {"EthernetOverIp6", "bridgesreth6 add 5 00:00:00:00:0c:08 2001:db8::1 2001:db8::2 4100 3 42",
         "00:00:00:00:0c:08", "sreth", "",
         {{"frame.protocols", "eth:ethertype:ipv6:eth:ethertype:data"}, {"ipv6.plen", "60"}, {"ipv6.nxt", "143"}},
         merge(v6("60", "143"), inner("00:00:00:00:0c:08"))},
        {"SrvHead6", "bridgesrv6 add 5 00:00:00:00:0c:09 x 4100 2001:db8::2", "00:00:00:00:0c:09", "sreth", "",
         {{"frame.protocols", "eth:ethertype:ipv6:eth:ethertype:data"}, {"ipv6.plen", "60"}, {"ipv6.nxt", "143"}},
         merge(merge(v6("60", "143"), inner("00:00:00:00:0c:09")), {{"ipv6.src", "2001:db8::2"}})},
        {"EtherIp4", "bridgeetherip4 add 5 00:00:00:00:0c:0a 10.0.0.1 10.0.0.2 4100 3 43", "00:00:00:00:0c:0a",
         "etherip", "",
         {{"frame.protocols", "eth:ethertype:ip:etherip:eth:ethertype:data"}, {"ip.len", "82"}, {"ip.proto", "97"},
          {"etherip.ver", "3"}, {"ip.checksum.status", "1"}},
         merge(merge(v4("82", "97"), inner("00:00:00:00:0c:0a")), {{"etherip.version", "3"}, {"etherip.reserved", "0"}})},
        {"EtherIp6", "bridgeetherip6 add 5 00:00:00:00:0c:0b 2001:db8::1 2001:db8::2 4100 3 43", "00:00:00:00:0c:0b",
         "etherip", "",
         {{"frame.protocols", "eth:ethertype:ipv6:etherip:eth:ethertype:data"}, {"ipv6.plen", "62"},
          {"etherip.ver", "3"}},
         merge(merge(v6("62", "97"), inner("00:00:00:00:0c:0b")), {{"etherip.version", "3"}})},
        {"Eoip4", "bridgeeoip4 add 5 00:00:00:00:0c:0c 10.0.0.1 10.0.0.2 4100 1234 3 44", "00:00:00:00:0c:0c", "eoip",
         "",
         {{"frame.protocols", "eth:ethertype:ip:gre:eth:ethertype:data"}, {"ip.len", "88"}, {"ip.proto", "47"},
          {"gre.flags_and_version", "0x2001"}, {"gre.proto", "0x6400"}, {"gre.key", "0x003cd204"},
          {"ip.checksum.status", "1"}},
         merge(merge(v4("88", "47"), inner("00:00:00:00:0c:0c")),
               {{"gre.key_present", "1"}, {"gre.version", "1"}, {"gre.proto", "0x6400"}, {"gre.frame_len", "60"},
                {"gre.tunnel_id", "1234"}})},
        {"Eoip6", "bridgeeoip6 add 5 00:00:00:00:0c:0d 2001:db8::1 2001:db8::2 4100 77 3 44", "00:00:00:00:0c:0d",
         "eoip", "",
         {{"frame.protocols", "eth:ethertype:ipv6:gre:eth:ethertype:data"}, {"ipv6.plen", "68"},
          {"gre.key", "0x003c4d00"}},
         merge(merge(v6("68", "47"), inner("00:00:00:00:0c:0d")), {{"gre.frame_len", "60"}, {"gre.tunnel_id", "77"}})},
    };
}

void PrintTo(const Head &h, std::ostream *os) { *os << h.name; }

class L2Heads : public ::testing::TestWithParam<Head> {
protected:
    void SetUp() override {
        testhost::start(4, 3);
        testhost::commands({
            "portbridge add 0 5",
            "bridgemac add 5 00:00:00:00:0b:0b 0",
            "neigh4 add 4100 10.0.0.2 00:00:00:00:02:02 1 00:00:00:00:01:01 1",
        });
        pcap = std::string(QAREL_BINARY_DIR) + "/l2heads_" + std::to_string(getpid()) + ".pcap";
    }
    void TearDown() override { unlink(pcap.c_str()); }
    std::string pcap;
};

void expectFields(const Fields &got, const Fields &want, const char *who) {
    for (const auto &[k, v] : want) {
        auto it = got.find(k);
        ASSERT_NE(it, got.end()) << who << " has no " << k;
        EXPECT_EQ(it->second, v) << who << " " << k;
    }
}

TEST_P(L2Heads, DecodersAgree) {
    const Head &h = GetParam();
    testhost::command(h.line);
    testhost::takeSent();
    testhost::inject(0, innerFrame(h.dst));
    auto sent = testhost::takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].port, 1);
    writePcap(pcap, {Bytes(sent[0].frame.begin(), sent[0].frame.end())});

    Fields t = tshark(pcap, h.decodeAs);
    EXPECT_EQ(t["_ws.malformed"], "");
    // no warning or error (checksums, lengths); notes and chats are fine
    for (const char *bad : {"6291456", "8388608"}) EXPECT_EQ(t["_ws.expert.severity"].find(bad), std::string::npos);
    expectFields(t, h.wantTshark, "tshark");

    Fields s = scapy(pcap, h.kind);
    EXPECT_EQ(s["error"], "");
    expectFields(s, merge({{"outer.dst", "00:00:00:00:02:02"}, {"outer.src", "00:00:00:00:01:01"}}, h.wantScapy),
                 "scapy");
}

INSTANTIATE_TEST_SUITE_P(Heads, L2Heads, ::testing::ValuesIn(heads()),
                         [](const ::testing::TestParamInfo<Head> &i) { return std::string(i.param.name); });

// Label switching outputs: a swap and a vpnlabel push over an IPv4 payload.
TEST(MplsOracle, SwapAndPushDecode) {
    testhost::start(4, 3);
    testhost::commands({
        "portvrf add 0 1",
        "mplspack add 0 1",
        "neigh4 add 4100 10.0.0.2 00:00:00:00:02:02 1 00:00:00:00:01:01 1",
        "label4 add 100 4100 x 200",
        "vpnlabel4 add 101 4100 x 16 17",
    });
    Bytes ip = {0x45, 0, 0, 28, 0, 1, 0, 0, 64, 17, 0, 0, 192, 0, 2, 1, 198, 51, 100, 7,
                0x12, 0x34, 0x00, 0x35, 0, 8, 0, 0};
    ipv4HeaderChecksum(ip.data(), 20);
    auto frame = [&](uint32_t label, uint32_t tc) {
        Bytes f = macBytes("00:00:00:00:00:aa");
        Bytes s = macBytes("00:00:00:00:00:bb");
        f.insert(f.end(), s.begin(), s.end());
        uint32_t w = label << 12 | tc << 9 | 0x100 | 64;
        Bytes head = {0x88, 0x47, uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w)};
        f.insert(f.end(), head.begin(), head.end());
        f.insert(f.end(), ip.begin(), ip.end());
        return f;
    };
    testhost::takeSent();
    testhost::inject(0, frame(100, 5));
    testhost::inject(0, frame(101, 2));
    auto sent = testhost::takeSent();
    ASSERT_EQ(sent.size(), 2u);
    const struct {
        Fields tshark;
        Fields scapy;
    } want[] = {
        {{{"mpls.label", "200"}, {"mpls.exp", "5"}, {"mpls.bottom", "1"}, {"mpls.ttl", "63"},
          {"frame.protocols", "eth:ethertype:mpls:ip:udp"}, {"ip.checksum.status", "1"}, {"ip.ttl", "64"}},
         {{"mpls0", "200/5/1/63"}, {"payload.len", "28"}, {"payload.ipv4_checksum_ok", "1"}}},
        {{{"mpls.label", "16,17"}, {"mpls.exp", "2,2"}, {"mpls.bottom", "0,1"}, {"mpls.ttl", "63,63"},
          {"frame.protocols", "eth:ethertype:mpls:ip:udp"}, {"ip.checksum.status", "1"}},
         {{"mpls0", "16/2/0/63"}, {"mpls1", "17/2/1/63"}, {"payload.len", "28"}}},
    };
    std::string pcap = std::string(QAREL_BINARY_DIR) + "/mpls_" + std::to_string(getpid()) + ".pcap";
    for (int i = 0; i < 2; i++) {
        writePcap(pcap, {Bytes(sent[i].frame.begin(), sent[i].frame.end())});
        Fields t = tshark(pcap, "");
        EXPECT_EQ(t["_ws.malformed"], "");
        expectFields(t, want[i].tshark, "tshark");
        Fields s = scapy(pcap, "mpls");
        EXPECT_EQ(s["error"], "");
        expectFields(s, want[i].scapy, "scapy");
    }
    unlink(pcap.c_str());
}

}  // namespace
