// NAT programmed by nattrns and natcfg lines and applied to routed frames:
// addresses, ports and echo identifiers rewritten with checksums that still
// verify, the selection list punting flows without a translation.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "support/router.h"

namespace {

using namespace router;
using namespace ipframes;
using testhost::command;

constexpr size_t kEth = 14;
const char *kAll4 = "permit 0 0 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0";
const char *kAll6 = "permit 0 0 :: :: :: :: 0 0 0 0 0 0 0 0 0 0";

struct Nat : Fixture {
    void SetUp() override {
        Fixture::SetUp();
        command(std::string("natcfg4 add 1 100 ") + kAll4);
        command(std::string("natcfg6 add 1 100 ") + kAll6);
        command("route4 add 10.1.0.0 16 100 x 1");
    }
    // Routes ip and returns the IP packet that left port 1, or nothing.
    static Bytes through(const Bytes &ip) {
        auto sent = send(ip);
        if (sent.size() != 1 || sent[0].port != 1) return {};
        return Bytes(sent[0].frame.begin() + kEth, sent[0].frame.end());
    }
};

std::string ip4Of(const Bytes &b, size_t at) {
    char t[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &b[at], t, sizeof(t));
    return t;
}
std::string ip6Of(const Bytes &b, size_t at) {
    char t[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &b[at], t, sizeof(t));
    return t;
}

TEST_F(Nat, TcpAndUdpRewriteWithValidChecksums) {
    command("nattrns4 add 1 6 10.1.0.2 40000 10.2.0.2 80 10.9.0.1 50000 10.2.0.7 8080");
    command("nattrns4 add 1 17 10.1.0.2 5000 10.2.0.2 53 198.51.100.1 6000 10.2.0.2 53");
    V4 t;
    t.proto = 6;
    Bytes syn = ipv4(t, tcp(40000, 80, 0x02, {}, filler(11)));
    fixL4(syn);
    Bytes out = through(syn);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(ip4Of(out, 12), "10.9.0.1");
    EXPECT_EQ(ip4Of(out, 16), "10.2.0.7");
    EXPECT_EQ(get16(out, 20), 50000);
    EXPECT_EQ(get16(out, 22), 8080);
    EXPECT_TRUE(ipv4SumOk(out, 0));
    EXPECT_TRUE(l4SumOk(out, 0));
    EXPECT_EQ(out[8], 63);

    Bytes dns = udp4(V4{}, 5000, 53, filler(33));
    out = through(dns);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(ip4Of(out, 12), "198.51.100.1");
    EXPECT_EQ(get16(out, 20), 6000);
    EXPECT_TRUE(ipv4SumOk(out, 0));
    EXPECT_TRUE(l4SumOk(out, 0));
    // a UDP checksum of 0 (none) stays 0
    dns[26] = dns[27] = 0;
    out = through(dns);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(get16(out, 26), 0);
    EXPECT_EQ(ip4Of(out, 12), "198.51.100.1");
    EXPECT_TRUE(ipv4SumOk(out, 0));

    testhost::tick(150);
    std::string want = "nattrns4_cnt 1 17 10.1.0.2 10.2.0.2 5000 53 2 " + std::to_string(2 * (kEth + dns.size()));
    ASSERT_FALSE(testhost::waitControl("nattrns4_cnt 1 17", 1000).empty());
    bool found = false;
    for (const auto &l : testhost::controlLines()) found = found || l == want;
    EXPECT_TRUE(found) << want;
}

TEST_F(Nat, EchoIdentifiers) {
    // the identifier is both ports of the key; the new one is newDstPort
    command("nattrns4 add 1 1 10.1.0.2 77 10.2.0.2 77 10.9.0.1 1234 10.2.0.2 4321");
    command("nattrns6 add 1 58 2001:db8:1::2 77 2001:db8:2::2 77 fd00::77 1 2001:db8:2::2 65535");
    V4 p;
    p.proto = 1;
    Bytes echo = ipv4(p, icmpEcho(8, 77, filler(20)));
    fixL4(echo);
    Bytes out = through(echo);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(get16(out, 24), 4321);
    EXPECT_EQ(ip4Of(out, 12), "10.9.0.1");
    EXPECT_TRUE(ipv4SumOk(out, 0));
    EXPECT_TRUE(l4SumOk(out, 0));  // ICMP: over the message alone

    V6 q;
    q.next = 58;
    Bytes echo6 = ipv6(q, icmpEcho(128, 77, filler(20)));
    fixL4(echo6);
    out = through(echo6);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(ip6Of(out, 8), "fd00::77");
    EXPECT_EQ(get16(out, 44), 65535);
    EXPECT_TRUE(l4SumOk(out, 0));  // ICMPv6: over the pseudo header too
}

// Many translations with values from the corners and at random: the
// adjusted checksums verify for every protocol and both families.
TEST_F(Nat, AdjustmentsVerifyAcrossValues) {
    std::mt19937 rng(12345);
    const int corners[] = {0, 1, 65535};
    const int protos4[] = {6, 17, 1}, protos6[] = {6, 17, 58};
    auto port = [&](int i) { return i < 3 ? corners[i] : int(rng() % 65536); };
    auto a4 = [&](int i) {
        if (i == 0) return std::string("0.0.0.0");
        if (i == 1) return std::string("255.255.255.255");
        uint32_t v = rng();
        return std::to_string(v >> 24) + "." + std::to_string(v >> 16 & 255) + "." + std::to_string(v >> 8 & 255) +
               "." + std::to_string(v & 255);
    };
    for (int i = 0; i < 60; i++) {
        int proto = protos4[i % 3];
        int sp = port(i % 4), dp = port((i + 1) % 4), nsp = port((i + 2) % 4), ndp = port((i + 3) % 4);
        if (proto == 1) sp = dp;
        std::string ns = a4(i % 5);
        command("nattrns4 add 1 " + std::to_string(proto) + " 10.1.0.2 " + std::to_string(sp) + " 10.2.0.2 " +
                std::to_string(dp) + " " + ns + " " + std::to_string(nsp) + " 10.2.0.2 " + std::to_string(ndp));
        V4 v;
        v.proto = proto;
        v.id = int(rng() & 0xffff);
        Bytes pl = filler(size_t(rng() % 40), uint8_t(rng()));
        Bytes ip = proto == 6 ? ipv4(v, tcp(sp, dp, 0x18, {}, pl))
                   : proto == 17 ? ipv4(v, udp(sp, dp, pl))
                                 : ipv4(v, icmpEcho(8, sp, pl));
        fixL4(ip);
        Bytes out = through(ip);
        ASSERT_FALSE(out.empty()) << i;
        EXPECT_EQ(ip4Of(out, 12), ns) << i;
        EXPECT_TRUE(ipv4SumOk(out, 0)) << i;
        EXPECT_TRUE(l4SumOk(out, 0)) << i << " proto " << proto;
    }
    for (int i = 0; i < 30; i++) {
        int proto = protos6[i % 3];
        int sp = port(i % 4), dp = port((i + 1) % 4), nsp = port((i + 2) % 4), ndp = port((i + 3) % 4);
        if (proto == 58) sp = dp;
        char ns[64];
        snprintf(ns, sizeof(ns), "%x:%x::%x:%x", unsigned(rng() & 0xffff), unsigned(rng() & 0xffff),
                 unsigned(rng() & 0xffff), unsigned(rng() & 0xffff));
        command("nattrns6 add 1 " + std::to_string(proto) + " 2001:db8:1::2 " + std::to_string(sp) +
                " 2001:db8:2::2 " + std::to_string(dp) + " " + ns + " " + std::to_string(nsp) + " 2001:db8:2::9 " +
                std::to_string(ndp));
        V6 v;
        v.next = proto;
        Bytes pl = filler(size_t(rng() % 40), uint8_t(rng()));
        Bytes ip = proto == 6 ? ipv6(v, tcp(sp, dp, 0x18, {}, pl))
                   : proto == 17 ? ipv6(v, udp(sp, dp, pl))
                                 : ipv6(v, icmpEcho(128, sp, pl));
        fixL4(ip);
        Bytes out = through(ip);
        ASSERT_FALSE(out.empty()) << i;
        EXPECT_EQ(ip6Of(out, 24), "2001:db8:2::9") << i;
        EXPECT_TRUE(l4SumOk(out, 0)) << i << " proto " << proto;
    }
}

// Without a translation the selection list decides: a permit entry punts
// the flow (without budget) for the control plane to translate, other
// entries and no match pass it untranslated.  Fragments are not translated.
TEST_F(Nat, SelectionListAndFragments) {
    command("natcfg4 del 1 100");
    command("natcfg4 add 1 10 permit 6 255 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0");
    command("natcfg4 add 1 20 deny 17 255 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0");
    command("nattrns4 add 1 17 10.1.0.2 1 10.2.0.2 2 10.9.0.1 1 10.2.0.2 2");
    setPunts(0);
    V4 t;
    t.proto = 6;
    Bytes tcpSeg = ipv4(t, tcp(1, 2, 0x02, {}));
    fixL4(tcpSeg);
    auto sent = send(tcpSeg);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].port, kCpu);
    EXPECT_EQ(punts, 0);
    Bytes other = udp4(V4{}, 3, 4, {});
    EXPECT_EQ(through(other).size(), other.size());
    EXPECT_EQ(ip4Of(through(other), 12), "10.1.0.2");
    // the translated flow, whole and as a fragment
    EXPECT_EQ(ip4Of(through(udp4(V4{}, 1, 2, {})), 12), "10.9.0.1");
    V4 frag;
    frag.frag = 0x2000;
    EXPECT_EQ(ip4Of(through(udp4(frag, 1, 2, {})), 12), "10.1.0.2");
    vrf2rib_entry *v = vrf2rib4_find(1);
    int32_t seq = 10;
    EXPECT_EQ(counterRead(table_lookup_t<ace4_entry>(&v->natCfg, &seq)->counter).packets, 1);
    seq = 20;
    EXPECT_EQ(counterRead(table_lookup_t<ace4_entry>(&v->natCfg, &seq)->counter).packets, 2);
    // the fragment was not counted by the translation
    EXPECT_EQ(counterRead(table_at<nat4_entry>(&v->nat, 0)->counter).packets, 1);
}

// Lists after NAT see the translated packet: port 1's outbound list admits
// only the new source.
TEST_F(Nat, LaterListsSeeTheTranslatedPacket) {
    command("nattrns4 add 1 17 10.1.0.2 1 10.2.0.2 2 10.9.0.1 1 10.2.0.2 2");
    command("outacl4 add 1 10 permit 0 0 10.9.0.1 255.255.255.255 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0");
    setPunts(-1);
    EXPECT_FALSE(through(udp4(V4{}, 1, 2, {})).empty());
    EXPECT_TRUE(through(udp4(V4{}, 1, 3, {})).empty());  // untranslated: refused
}

}  // namespace
