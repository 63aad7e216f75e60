// Every neighbour encapsulation over IPv4 and IPv6 outer headers, written to
// pcap and decoded by tshark (checksum validation on) and scapy.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "hosts/test/testhost.h"
#include "ingress/stages.h"
#include "state/tables.h"
#include "support/ipframes.h"
#include "support/pcapout.h"

namespace {

using namespace ipframes;
using pcapout::Frame;

constexpr const char *kDmac = "02:00:00:00:0b:01";
constexpr const char *kSmac = "02:00:00:00:00:11";

// The payloads a neighbour is handed: ethertype and the bytes after it.
struct Payload {
    const char *name;
    int ethertype;
    Bytes bytes;
};

Payload ipv4Payload() {
    V4 v;
    v.ttl = 63;
    return {"ipv4", 0x0800, udp4(v, 40001, 40002, filler(72))};  // 100 bytes
}
Payload ipv6Payload() {
    V6 v;
    v.hlim = 63;
    return {"ipv6", 0x86dd, udp6(v, 40001, 40002, filler(52))};  // 100 bytes
}
Payload ethernetPayload() {
    Bytes inner = eth("02:00:00:00:0c:01", "02:00:00:00:0c:02", 0x0800, udp4(V4{}, 40003, 40004, filler(20)));
    return {"ether", 0x6558, inner};
}
Payload mplsPayload() {
    Bytes label = {0x00, 0x06, 0x41, 0x40};  // label 100, bottom of stack, TTL 64
    return {"mpls", 0x8847, cat({label, udp4(V4{}, 40003, 40004, filler(20))})};
}

neigh_entry baseNeigh(int command, int family) {
    neigh_entry n;
    memset(&n, 0, sizeof(n));
    n.id = 5000;
    n.command = command;
    n.tunFamily = family;
    n.port = 1;
    n.aclport = 1;
    Bytes d = mac(kDmac), s = mac(kSmac);
    memcpy(n.dmac, d.data(), 6);
    memcpy(n.smac, s.data(), 6);
    if (family == 1) {
        n.srcAddr[0] = 0xc0000201;  // 192.0.2.1
        n.dstAddr[0] = 0xc6336402;  // 198.51.100.2
    } else {
        uint32_t src[4] = {0x20010db8, 0x00000100, 0, 1}, dst[4] = {0x20010db8, 0x00000200, 0, 2};
        memcpy(n.srcAddr, src, 16);
        memcpy(n.dstAddr, dst, 16);
    }
    return n;
}

// Sends the payload through the neighbour and returns the frame that left,
// or an empty frame when nothing did.
Bytes through(const neigh_entry &rec, const Payload &pl) {
    table_add(&neigh_table, &rec);
    neigh_entry *n = neigh_find(rec.id);
    packetContext &c = testhost::context();
    refillContext(&c);
    int pos = 600;
    c.data[pos] = uint8_t(pl.ethertype >> 8);
    c.data[pos + 1] = uint8_t(pl.ethertype);
    memcpy(c.data + pos + 2, pl.bytes.data(), pl.bytes.size());
    int len = pos + 2 + int(pl.bytes.size()) - QAREL_HEADROOM;
    c.hash = 0;
    c.sgt = 0;
    send2neigh(&c, n, pos, len, pl.ethertype);
    auto sent = testhost::takeSent();
    if (sent.size() != 1) return {};
    EXPECT_EQ(sent[0].port, 1);
    return sent[0].frame;
}

std::string num(long v) { return std::to_string(v); }

// Fields of the outer header every tunnel frame carries.
void outerFields(Frame &f, int family, int proto, size_t innerLen, size_t extra) {
    if (family == 1) {
        f.expect.push_back({"scapy:p[IP].proto", num(proto)});
        f.expect.push_back({"scapy:p[IP].ttl", "255"});
        f.expect.push_back({"scapy:p[IP].id", "0"});
        f.expect.push_back({"scapy:p[IP].len", num(long(20 + extra + innerLen))});
        f.expect.push_back({"scapy:p[IP].src", "192.0.2.1"});
        f.expect.push_back({"scapy:p[IP].dst", "198.51.100.2"});
    } else {
        f.expect.push_back({"scapy:p[IPv6].nh", num(proto)});
        f.expect.push_back({"scapy:p[IPv6].hlim", "255"});
        f.expect.push_back({"scapy:p[IPv6].plen", num(long(extra + innerLen))});
        f.expect.push_back({"scapy:p[IPv6].src", "2001:db8:0:100::1"});
        f.expect.push_back({"scapy:p[IPv6].dst", "2001:db8:0:200::2"});
    }
}

// Whether the inner packet follows unchanged at the end of the frame.
bool endsWith(const Bytes &f, const Bytes &inner) {
    return f.size() >= inner.size() && std::equal(inner.begin(), inner.end(), f.end() - long(inner.size()));
}

struct EncapOracle : ::testing::Test {
    void SetUp() override { testhost::start(2, 0); }
    std::vector<Frame> frames;

    Frame &add(const std::string &name, const neigh_entry &n, const Payload &pl) {
        frames.push_back({name + "/" + pl.name, through(n, pl), {}});
        Frame &f = frames.back();
        EXPECT_FALSE(f.bytes.empty()) << f.name << " sent nothing";
        if (!f.bytes.empty()) {
            EXPECT_EQ(Bytes(f.bytes.begin(), f.bytes.begin() + 6), mac(kDmac)) << f.name;
            EXPECT_EQ(Bytes(f.bytes.begin() + 6, f.bytes.begin() + 12), mac(kSmac)) << f.name;
        }
        return f;
    }

    void verify(const char *base) {
        std::string log;
        int status = pcapout::check(std::string(QAREL_BINARY_DIR) + "/" + base, frames, log);
        EXPECT_EQ(status, 0) << log;
        EXPECT_NE(log.find(std::to_string(frames.size()) + " frames checked, 0 problems"), std::string::npos)
            << log;
    }
};

TEST_F(EncapOracle, TunnelEncapsulationsOverIpv4AndIpv6) {
    for (int family : {1, 2}) {
        const char *fam = family == 1 ? "outer4" : "outer6";
        for (const Payload &pl : {ipv4Payload(), ipv6Payload()}) {
            size_t n = pl.bytes.size();
            std::string ppp = pl.ethertype == 0x0800 ? "0x0021" : "0x0057";
            {
                Frame &f = add(std::string("gre-") + fam, baseNeigh(3, family), pl);
                outerFields(f, family, 47, n, 4);
                f.expect.push_back({"gre.proto", pl.ethertype == 0x0800 ? "0x0800" : "0x86dd"});
                f.expect.push_back({"scapy:p[GRE].proto", num(pl.ethertype)});
                EXPECT_TRUE(endsWith(f.bytes, pl.bytes));
            }
            {
                neigh_entry nb = baseNeigh(4, family);
                nb.tunParam = 0x12345678;
                nb.srcPort = 1701;
                nb.dstPort = 1701;
                Frame &f = add(std::string("l2tp2-") + fam, nb, pl);
                outerFields(f, family, 17, n, 8 + 10 + 2);
                f.expect.push_back({"l2tp.tunnel", "4660"});
                f.expect.push_back({"l2tp.session", "22136"});
                f.expect.push_back({"ppp.protocol", ppp});
                f.expect.push_back({"scapy:p[UDP].len", num(long(8 + 10 + 2 + n))});
                f.expect.push_back({"scapy:p[L2TP].tunnel_id", "4660"});
                f.expect.push_back({"scapy:p[L2TP].session_id", "22136"});
                EXPECT_TRUE(endsWith(f.bytes, pl.bytes));
            }
            {
                Frame &f = add(std::string("ipip-") + fam, baseNeigh(5, family), pl);
                int proto = pl.ethertype == 0x0800 ? 4 : 41;
                outerFields(f, family, proto, n, 0);
                EXPECT_TRUE(endsWith(f.bytes, pl.bytes));
                EXPECT_EQ(f.bytes.size(), 14 + (family == 1 ? 20 : 40) + n);
            }
            {
                neigh_entry nb = baseNeigh(9, family);
                nb.srcPort = 40000;
                nb.dstPort = 2268;
                Frame &f = add(std::string("amt-") + fam, nb, pl);
                outerFields(f, family, 17, n, 8 + 2);
                f.expect.push_back({"amt.type", "6"});
                f.expect.push_back({"scapy:p[UDP].dport", "2268"});
                f.expect.push_back({"scapy:bytes(p[UDP].payload)[:2].hex()", "0600"});
                EXPECT_TRUE(endsWith(f.bytes, pl.bytes));
            }
            {
                neigh_entry nb = baseNeigh(10, family);
                nb.srcPort = 2152;
                nb.dstPort = 2152;
                nb.tunParam = 0x0a0b0c0d;
                Frame &f = add(std::string("gtp-") + fam, nb, pl);
                outerFields(f, family, 17, n, 8 + 8);
                f.expect.push_back({"gtp.teid", "0x0a0b0c0d"});
                f.expect.push_back({"gtp.length", num(long(n))});
                f.expect.push_back({"gtp.message", "0xff"});
                f.expect.push_back({"scapy:p[GTP_U_Header].teid", num(0x0a0b0c0d)});
                f.expect.push_back({"scapy:p[GTP_U_Header].length", num(long(n))});
                f.expect.push_back({"scapy:p[UDP].len", num(long(16 + n))});
                EXPECT_TRUE(endsWith(f.bytes, pl.bytes));
            }
            {
                neigh_entry nb = baseNeigh(11, family);
                nb.tunParam = 0x00c0ffee;
                Frame &f = add(std::string("l2tp3-") + fam, nb, pl);
                outerFields(f, family, 115, n, 4 + 2);
                f.expect.push_back({"l2tp.sid", "0x00c0ffee"});
                size_t at = 14 + (family == 1 ? 20 : 40);
                EXPECT_EQ(get32(f.bytes, at), 0x00c0ffeeu);
                EXPECT_EQ(get16(f.bytes, at + 4), pl.ethertype == 0x0800 ? 0x0021 : 0x0057);
                EXPECT_TRUE(endsWith(f.bytes, pl.bytes));
            }
            {
                Frame &f = add(std::string("tmux-") + fam, baseNeigh(12, family), pl);
                outerFields(f, family, 18, n, 4);
                size_t at = 14 + (family == 1 ? 20 : 40);
                int proto = pl.ethertype == 0x0800 ? 4 : 41;
                EXPECT_EQ(get16(f.bytes, at), 4 + n);
                EXPECT_EQ(f.bytes[at + 2], proto);
                EXPECT_EQ(f.bytes[at + 3], f.bytes[at] ^ f.bytes[at + 1] ^ f.bytes[at + 2]);
                char tmux[16];
                snprintf(tmux, sizeof(tmux), "%04x%02x%02x", unsigned(4 + n), unsigned(proto),
                         unsigned(((4 + n) >> 8) ^ ((4 + n) & 0xff) ^ unsigned(proto)));
                f.expect.push_back({"scapy:bytes(p.payload.payload)[:4].hex()", tmux});
                EXPECT_TRUE(endsWith(f.bytes, pl.bytes));
            }
        }
        // Ethernet and MPLS payloads through the tunnels that carry them
        {
            Payload pl = ethernetPayload();
            Frame &f = add(std::string("ipip-") + fam, baseNeigh(5, family), pl);
            outerFields(f, family, 143, pl.bytes.size(), 0);
            Frame &g = add(std::string("gre-") + fam, baseNeigh(3, family), pl);
            g.expect.push_back({"gre.proto", "0x6558"});
            g.expect.push_back({"eth.type", family == 1 ? "0x0800,0x0800" : "0x86dd,0x0800"});
            neigh_entry nb = baseNeigh(4, family);
            nb.srcPort = nb.dstPort = 1701;
            Frame &h = add(std::string("l2tp2-") + fam, nb, pl);
            EXPECT_EQ(get32(h.bytes, h.bytes.size() - pl.bytes.size() - 4), 0x00310001u);
        }
        {
            Payload pl = mplsPayload();
            Frame &f = add(std::string("gre-") + fam, baseNeigh(3, family), pl);
            f.expect.push_back({"gre.proto", "0x8847"});
            f.expect.push_back({"mpls.label", "100"});
            Frame &g = add(std::string("ipip-") + fam, baseNeigh(5, family), pl);
            outerFields(g, family, 137, pl.bytes.size(), 0);
        }
    }
    verify("encap_tunnels");
}

TEST_F(EncapOracle, PlainPppoeLabelsAndPseudowires) {
    for (const Payload &pl : {ipv4Payload(), ipv6Payload()}) {
        size_t n = pl.bytes.size();
        std::string ppp = pl.ethertype == 0x0800 ? "0x0021" : "0x0057";
        {
            Frame &f = add("plain", baseNeigh(1, 0), pl);
            EXPECT_EQ(f.bytes.size(), 14 + n);
            EXPECT_TRUE(endsWith(f.bytes, pl.bytes));
            EXPECT_EQ(get16(f.bytes, 12), pl.ethertype);
        }
        {
            neigh_entry nb = baseNeigh(2, 0);
            nb.tunParam = 0x7abcd;  // only the low 16 bits are the session
            Frame &f = add("pppoe", nb, pl);
            f.expect.push_back({"pppoe.session_id", "0xabcd"});
            f.expect.push_back({"pppoe.payload_length", num(long(n + 2))});
            f.expect.push_back({"ppp.protocol", ppp});
            f.expect.push_back({"scapy:p[PPPoE].len", num(long(n + 2))});
            f.expect.push_back({"scapy:p[PPPoE].sessionid", num(0xabcd)});
            f.expect.push_back({"scapy:p[PPP].proto", num(pl.ethertype == 0x0800 ? 0x21 : 0x57)});
            EXPECT_TRUE(endsWith(f.bytes, pl.bytes));
        }
        {
            neigh_entry nb = baseNeigh(14, 0);
            nb.tunParam = 3;
            nb.dstPort = 16;
            nb.srcPort = 17;
            nb.srcAddr[0] = 0x100000 | 18;  // only the low 20 bits reach the wire
            Frame &f = add("labels3", nb, pl);
            f.expect.push_back({"mpls.label", "18,17,16"});
            f.expect.push_back({"mpls.bottom", "0,0,1"});
            f.expect.push_back({"mpls.ttl", "255,255,255"});
            EXPECT_EQ(f.bytes.size(), 14 + 12 + n);
            EXPECT_TRUE(endsWith(f.bytes, pl.bytes));
        }
        {
            neigh_entry nb = baseNeigh(14, 0);
            nb.tunParam = 11;  // capped at ten labels
            nb.dstPort = 1;
            nb.srcPort = 2;
            for (int i = 0; i < 4; i++) {
                nb.srcAddr[i] = uint32_t(3 + i);
                nb.dstAddr[i] = uint32_t(7 + i);
            }
            Frame &f = add("labels10", nb, pl);
            f.expect.push_back({"mpls.label", "10,9,8,7,6,5,4,3,2,1"});
            f.expect.push_back({"mpls.bottom", "0,0,0,0,0,0,0,0,0,1"});
            EXPECT_EQ(f.bytes.size(), 14 + 40 + n);
        }
        {
            neigh_entry nb = baseNeigh(14, 0);
            nb.tunParam = 0;
            Frame &f = add("labels0", nb, pl);
            EXPECT_EQ(f.bytes.size(), 14 + n);
            EXPECT_EQ(get16(f.bytes, 12), pl.ethertype);
        }
        {
            neigh_entry nb = baseNeigh(13, 0);
            Bytes od = mac("02:00:00:00:0d:01"), os = mac("02:00:00:00:0d:02");
            memcpy(nb.pwDmac, od.data(), 6);
            memcpy(nb.pwSmac, os.data(), 6);
            nb.srcPort = 3000;  // transport
            nb.dstPort = 4000;  // pseudowire
            frames.push_back({std::string("pwhe/") + pl.name, through(nb, pl), {}});
            Frame &f = frames.back();
            ASSERT_EQ(f.bytes.size(), 14 + 8 + 14 + n);
            EXPECT_EQ(Bytes(f.bytes.begin(), f.bytes.begin() + 6), od);
            EXPECT_EQ(Bytes(f.bytes.begin() + 6, f.bytes.begin() + 12), os);
            // inner Ethernet header carries the neighbour's MACs
            EXPECT_EQ(Bytes(f.bytes.begin() + 22, f.bytes.begin() + 28), mac(kDmac));
            EXPECT_EQ(Bytes(f.bytes.begin() + 28, f.bytes.begin() + 34), mac(kSmac));
            f.expect.push_back({"mpls.label", "3000,4000"});
            f.expect.push_back({"mpls.bottom", "0,1"});
            EXPECT_TRUE(endsWith(f.bytes, pl.bytes));
        }
        {
            neigh_entry nb = baseNeigh(15, 0);
            Bytes od = mac("02:00:00:00:0d:01"), os = mac("02:00:00:00:0d:02");
            memcpy(nb.pwDmac, od.data(), 6);
            memcpy(nb.pwSmac, os.data(), 6);
            nb.srcPort = 3000;
            nb.dstPort = 4000;
            nb.tunParam = 0x0042;
            frames.push_back({std::string("pppoe-pw/") + pl.name, through(nb, pl), {}});
            Frame &f = frames.back();
            ASSERT_EQ(f.bytes.size(), 14 + 8 + 14 + 8 + n);
            EXPECT_EQ(get16(f.bytes, 22 + 12), 0x8864);
            EXPECT_EQ(get16(f.bytes, 22 + 14 + 2), 0x0042);  // session
            EXPECT_EQ(get16(f.bytes, 22 + 14 + 4), n + 2);   // PPPoE length
            f.expect.push_back({"mpls.label", "3000,4000"});
            f.expect.push_back({"mpls.bottom", "0,1"});
            EXPECT_TRUE(endsWith(f.bytes, pl.bytes));
        }
    }
    {
        Payload pl = ethernetPayload();
        neigh_entry nb = baseNeigh(2, 0);
        nb.tunParam = 7;
        Frame &f = add("pppoe", nb, pl);
        // protocol 0x0031 and the bridging header in front of the inner MACs
        EXPECT_EQ(get32(f.bytes, 20), 0x00310001u);
        f.expect.push_back({"pppoe.payload_length", num(long(pl.bytes.size() + 4))});
        f.expect.push_back({"ppp.protocol", "0x0031"});
        EXPECT_TRUE(endsWith(f.bytes, pl.bytes));
    }
    {
        Payload pl = mplsPayload();
        neigh_entry nb = baseNeigh(14, 0);
        nb.tunParam = 3;
        nb.dstPort = 16;
        nb.srcPort = 17;
        nb.srcAddr[0] = 18;
        Frame &f = add("labels3", nb, pl);
        // over an MPLS payload none of the pushed labels is the bottom
        f.expect.push_back({"mpls.label", "18,17,16,100"});
        f.expect.push_back({"mpls.bottom", "0,0,0,1"});
    }
    verify("encap_plain");
}

TEST_F(EncapOracle, UncarriedPayloadsAndUnknownCodesAreDropped) {
    Payload polka = {"polka", 0x8842, filler(40)};
    Payload odd = {"odd", 0x1234, filler(40)};
    for (int code : {5, 12}) EXPECT_TRUE(through(baseNeigh(code, 1), polka).empty()) << code;
    for (int code : {2, 4, 5, 11, 12}) EXPECT_TRUE(through(baseNeigh(code, 2), odd).empty()) << code;
    for (int code : {0, 16, -1, 1000}) EXPECT_TRUE(through(baseNeigh(code, 1), ipv4Payload()).empty()) << code;
    // PPPoE carries PolKA
    EXPECT_FALSE(through(baseNeigh(2, 0), polka).empty());
    // every attempt was counted on the neighbour
    EXPECT_EQ(testhost::hits(neigh_find(5000)->counters).packets, 1);
}

TEST_F(EncapOracle, HeadersThatWouldNotFitAreDropped) {
    packetContext &c = testhost::context();
    neigh_entry rec = baseNeigh(3, 2);
    table_add(&neigh_table, &rec);
    neigh_entry *n = neigh_find(rec.id);
    for (int pos : {0, 20, 60, 100}) {
        c.data[pos] = 0x08;
        c.data[pos + 1] = 0x00;
        send2neigh(&c, n, pos, 200, 0x0800);
        EXPECT_TRUE(testhost::takeSent().empty()) << pos;
    }
    c.data[120] = 0x08;
    c.data[121] = 0x00;
    send2neigh(&c, n, 120, 200, 0x0800);
    EXPECT_EQ(testhost::takeSent().size(), 1u);
}

}  // namespace
