// The label and bridge commands: the records they store, replacement with
// fresh counters, deletion, and the decapsulation entries of the bridge
// tunnels.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hosts/test/testhost.h"
#include "runtime/convert.h"
#include "state/tables.h"
#include "telemetry/console.h"

namespace {

using testhost::command;

// What the console prints for one word.
std::string console(const char *word) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    consoleCommand(out, word);
    fclose(out);
    std::string s(buf, len);
    free(buf);
    return s;
}

mpls_entry *label(int32_t value) { return table_lookup_t<mpls_entry>(&mpls_table, &value); }

bridge_entry *bridgeMac(int bridge, const char *mac) {
    unsigned char m[6] = {};
    str2mac(m, mac);
    bridge_entry key{};
    key.bridge = bridge;
    bridgeMacKey(m, &key.macLow, &key.macHigh);
    return table_lookup_t<bridge_entry>(&bridge_table, &key);
}

vrf2rib_entry *vrf(table_head *tab, int32_t v) { return table_lookup_t<vrf2rib_entry>(tab, &v); }

tun4_entry *tun4(int vrfNo, const char *src, const char *dst, int sport, int dport, int proto) {
    vrf2rib_entry *v = vrf(&vrf2rib4_table, vrfNo);
    if (v == nullptr) return nullptr;
    tun4_entry key{};
    key.srcPort = sport;
    key.dstPort = dport;
    key.srcAddr = toIp4(src);
    key.dstAddr = toIp4(dst);
    key.protocol = proto;
    // as a received packet from sport finds it: exact, then any source port
    tun4_entry *t = table_lookup_t<tun4_entry>(&v->tunnels, &key);
    if (t != nullptr || proto != 17) return t;
    key.srcPort = kTunAnyPort;
    return table_lookup_t<tun4_entry>(&v->tunnels, &key);
}

tun6_entry *tun6(int vrfNo, const char *src, const char *dst, int sport, int dport, int proto) {
    vrf2rib_entry *v = vrf(&vrf2rib6_table, vrfNo);
    if (v == nullptr) return nullptr;
    tun6_entry key{};
    key.srcPort = sport;
    key.dstPort = dport;
    toIp6(src, key.srcAddr);
    toIp6(dst, key.dstAddr);
    key.protocol = proto;
    // as a received packet from sport finds it: exact, then any source port
    tun6_entry *t = table_lookup_t<tun6_entry>(&v->tunnels, &key);
    if (t != nullptr || proto != 17) return t;
    key.srcPort = kTunAnyPort;
    return table_lookup_t<tun6_entry>(&v->tunnels, &key);
}

class LabelBridgeCommands : public ::testing::Test {
protected:
    void SetUp() override { testhost::start(2, 1); }
};

TEST_F(LabelBridgeCommands, LabelLinesStoreTheirFields) {
    struct Case {
        const char *line;
        int label, code, nexthop, port, vrf, version, label1, label2;
    };
    const Case cases[] = {
        {"mylabel4 add 100 5", 100, 1, 0, 0, 5, 4, 0, 0},
        {"mylabel6 add 101 7", 101, 1, 0, 0, 7, 6, 0, 0},
        {"unlabel4 add 102 4100", 102, 2, 4100, 0, 0, 4, 0, 0},
        {"unlabel6 add 103 4101", 103, 2, 4101, 0, 0, 6, 0, 0},
        {"label4 add 200 9 x 300", 200, 3, 9, 0, 0, 4, 300, 0},
        {"label6 add 201 9 x 301", 201, 3, 9, 0, 0, 6, 301, 0},
        {"vpnlabel4 add 202 9 x 16 17", 202, 9, 9, 0, 0, 4, 16, 17},
        {"vpnlabel6 add 203 9 x 16 17", 203, 9, 9, 0, 0, 6, 16, 17},
        {"pwhelab add 204 33", 204, 10, 0, 33, 0, 0, 0, 0},
        {"cpulabel add 205", 205, 6, 0, 0, 0, 0, 0, 0},
        {"bridgelabel add 4 500", 500, 5, 0, 4, 0, 0, 0, 0},
        // no validation: a label above 20 bits is kept as given
        {"label4 add 2000000 9 x 1048577", 2000000, 3, 9, 0, 0, 4, 1048577, 0},
    };
    for (const Case &c : cases) {
        command(c.line);
        mpls_entry *e = label(c.label);
        ASSERT_NE(e, nullptr) << c.line;
        EXPECT_EQ(e->command, c.code) << c.line;
        EXPECT_EQ(e->nexthop, c.nexthop) << c.line;
        EXPECT_EQ(e->port, c.port) << c.line;
        EXPECT_EQ(e->vrf, c.vrf) << c.line;
        EXPECT_EQ(e->ipVersion, c.version) << c.line;
        EXPECT_EQ(e->label1, c.label1) << c.line;
        EXPECT_EQ(e->label2, c.label2) << c.line;
        EXPECT_EQ(testhost::hits(e->counters).packets, 0) << c.line;
    }
    EXPECT_EQ(table_count(&mpls_table), int(sizeof(cases) / sizeof(cases[0])));
}

TEST_F(LabelBridgeCommands, LabelReplaceStartsFreshAndDeleteRemoves) {
    command("mylabel4 add 100 5");
    counterAdd(label(100)->counters, 7, 700);
    ASSERT_EQ(testhost::hits(label(100)->counters).bytes, 700);
    command("mylabel6 add 100 7");
    mpls_entry *e = label(100);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->vrf, 7);
    EXPECT_EQ(e->ipVersion, 6);
    EXPECT_EQ(testhost::hits(e->counters).packets, 0);
    EXPECT_EQ(testhost::hits(e->counters).bytes, 0);
    // a replacing line of another code clears what it does not set
    command("label4 add 100 9 x 300");
    EXPECT_EQ(label(100)->vrf, 0);
    EXPECT_EQ(table_count(&mpls_table), 1);

    command("cpulabel add 101");
    command("mylabel4 del 999 1");  // absent: nothing changes
    EXPECT_EQ(table_count(&mpls_table), 2);
    command("label4 del 100 0 x 0");
    EXPECT_EQ(label(100), nullptr);
    ASSERT_NE(label(101), nullptr);
    // bridgelabel deletes by its label token, the second one
    command("bridgelabel add 4 500");
    command("bridgelabel del 4 500");
    EXPECT_EQ(label(500), nullptr);
}

TEST_F(LabelBridgeCommands, LabelReplacementReleasesReplicationStorage) {
    // an entry that owns a replication list, as the multicast commands make
    command("cpulabel add 300");
    mpls_entry *e = label(300);
    table_init(&e->flood, 16, 2);
    ASSERT_NE(e->flood.records, nullptr);
    command("mylabel4 add 300 1");
    EXPECT_EQ(label(300)->flood.records, nullptr);
    // deleting such an entry releases it too (the sanitizer build checks
    // that neither path leaks)
    table_init(&label(300)->flood, 16, 2);
    command("mylabel4 del 300");
    EXPECT_EQ(label(300), nullptr);
}

TEST_F(LabelBridgeCommands, BridgeMacKeyAndPortEntries) {
    command("bridgemac add 5 00:11:22:33:44:55 7");
    bridge_entry *e = bridgeMac(5, "00:11:22:33:44:55");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->macLow, 0x22334455u);
    EXPECT_EQ(e->macHigh, 0x0011u);
    EXPECT_EQ(e->command, 1);
    EXPECT_EQ(e->port, 7);
    unsigned char mac[6];
    char text[128];
    bridgeMacOf(*e, mac);
    mac2str(mac, text);
    EXPECT_STREQ(text, "00:11:22:33:44:55");
    EXPECT_NE(console("b").find("00:11:22:33:44:55"), std::string::npos) << console("b");

    command("bridgevpls add 5 00:11:22:33:44:66 x 4100 16 17");
    e = bridgeMac(5, "00:11:22:33:44:66");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->command, 2);
    EXPECT_EQ(e->nexthop, 4100);
    EXPECT_EQ(e->label1, 16);
    EXPECT_EQ(e->label2, 17);

    command("routedmac add 6 00:11:22:33:44:55 4101");
    e = bridgeMac(6, "00:11:22:33:44:55");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->command, 3);
    EXPECT_EQ(e->nexthop, 4101);
    EXPECT_EQ(bridgeMac(5, "00:11:22:33:44:55")->command, 1);  // other bridge untouched

    // replace clears counters; del by key
    counterAdd(bridgeMac(5, "00:11:22:33:44:55")->counters + kBridgeSrcHits, 3, 0);
    ASSERT_EQ(testhost::hits(bridgeMac(5, "00:11:22:33:44:55")->counters, kBridgeSrcHits).packets, 3);
    command("bridgemac add 5 00:11:22:33:44:55 8");
    EXPECT_EQ(testhost::hits(bridgeMac(5, "00:11:22:33:44:55")->counters, kBridgeSrcHits).packets, 0);
    EXPECT_EQ(bridgeMac(5, "00:11:22:33:44:55")->port, 8);
    command("bridgemac del 5 00:11:22:33:44:55 8");
    EXPECT_EQ(bridgeMac(5, "00:11:22:33:44:55"), nullptr);
    EXPECT_EQ(table_count(&bridge_table), 2);
}

TEST_F(LabelBridgeCommands, VxlanWritesBothHalves) {
    command("bridgevxlan4 add 5 00:11:22:33:44:55 10.0.0.1 10.0.0.2 9 1000 3 40 100 200");
    bridge_entry *e = bridgeMac(5, "00:11:22:33:44:55");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->command, 4);
    EXPECT_EQ(e->ipVersion, 1);
    EXPECT_EQ(e->srcAddr[0], toIp4("10.0.0.1"));
    EXPECT_EQ(e->dstAddr[0], toIp4("10.0.0.2"));
    EXPECT_EQ(e->nexthop, 9);
    EXPECT_EQ(e->instance, 1000);
    EXPECT_EQ(e->srcPort, 100);
    EXPECT_EQ(e->dstPort, 200);
    tun4_entry *t = tun4(3, "10.0.0.2", "10.0.0.1", 200, 100, 17);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->kind, 3);
    EXPECT_EQ(t->aclport, 40);
    EXPECT_EQ(table_count(&vrf(&vrf2rib4_table, 3)->tunnels), 1);

    command("bridgevxlan4 del 5 00:11:22:33:44:55 10.0.0.1 10.0.0.2 9 1000 3 40 100 200");
    EXPECT_EQ(bridgeMac(5, "00:11:22:33:44:55"), nullptr);
    EXPECT_EQ(tun4(3, "10.0.0.2", "10.0.0.1", 200, 100, 17), nullptr);
    EXPECT_NE(vrf(&vrf2rib4_table, 3), nullptr);  // the VRF stays
}

// Every tunnel family: the bridge entry's code and fields and the swapped
// decapsulation key with its protocol and kind.
TEST_F(LabelBridgeCommands, TunnelFamiliesDecapsulationEntries) {
    struct Case {
        const char *line;
        int code, nexthop, instance, srcPort, dstPort, protocol, kind;
        bool v6;
    };
    const Case cases[] = {
        {"bridgevxlan6 add 5 00:00:00:00:00:01 2001:db8::1 2001:db8::2 9 77 3 40 4789 4790", 4, 9, 77, 4789,
         4790, 17, 3, true},
        {"bridgepckoudp4 add 5 00:00:00:00:00:02 10.0.0.1 10.0.0.2 1000 2000 9 3 41", 5, 9, 0, 1000, 2000, 17, 6,
         false},
        {"bridgepckoudp6 add 5 00:00:00:00:00:03 2001:db8::1 2001:db8::2 1000 2000 9 3 41", 5, 9, 0, 1000, 2000,
         17, 6, true},
        {"bridgeetherip4 add 5 00:00:00:00:00:04 10.0.0.1 10.0.0.2 9 3 42", 7, 9, 0, 0, 0, 97, 5, false},
        {"bridgeetherip6 add 5 00:00:00:00:00:05 2001:db8::1 2001:db8::2 9 3 42", 7, 9, 0, 0, 0, 97, 5, true},
        {"bridgeeoip4 add 5 00:00:00:00:00:06 10.0.0.1 10.0.0.2 9 1234 3 43", 8, 9, 1234, 0, 0, 47, 14, false},
        {"bridgeeoip6 add 5 00:00:00:00:00:07 2001:db8::1 2001:db8::2 9 1234 3 43", 8, 9, 1234, 0, 0, 47, 14,
         true},
        {"bridgesreth4 add 5 00:00:00:00:00:08 10.0.0.1 10.0.0.2 9 3 44", 6, 9, 0, 0, 0, 143, 15, false},
        {"bridgesreth6 add 5 00:00:00:00:00:09 2001:db8::1 2001:db8::2 9 3 44", 6, 9, 0, 0, 0, 143, 15, true},
    };
    for (const Case &c : cases) {
        command(c.line);
        char mac[32];
        const char *m = strstr(c.line, "00:00:00:00:00:");
        memcpy(mac, m, 17);
        mac[17] = 0;
        bridge_entry *e = bridgeMac(5, mac);
        ASSERT_NE(e, nullptr) << c.line;
        EXPECT_EQ(e->command, c.code) << c.line;
        EXPECT_EQ(e->ipVersion, c.v6 ? 2 : 1) << c.line;
        EXPECT_EQ(e->nexthop, c.nexthop) << c.line;
        EXPECT_EQ(e->instance, c.instance) << c.line;
        EXPECT_EQ(e->srcPort, c.srcPort) << c.line;
        EXPECT_EQ(e->dstPort, c.dstPort) << c.line;
        if (c.v6) {
            uint32_t src[4];
            toIp6("2001:db8::1", src);
            EXPECT_EQ(memcmp(e->srcAddr, src, 16), 0) << c.line;
            tun6_entry *t = tun6(3, "2001:db8::2", "2001:db8::1", c.dstPort, c.srcPort, c.protocol);
            ASSERT_NE(t, nullptr) << c.line;
            EXPECT_EQ(t->kind, c.kind) << c.line;
            EXPECT_EQ(tunPeerPort(*t), c.dstPort) << c.line;
        } else {
            EXPECT_EQ(e->srcAddr[0], toIp4("10.0.0.1")) << c.line;
            tun4_entry *t = tun4(3, "10.0.0.2", "10.0.0.1", c.dstPort, c.srcPort, c.protocol);
            ASSERT_NE(t, nullptr) << c.line;
            EXPECT_EQ(t->kind, c.kind) << c.line;
            EXPECT_EQ(tunPeerPort(*t), c.dstPort) << c.line;
        }
    }
    // the interface token of every family lands in aclport
    EXPECT_EQ(tun4(3, "10.0.0.2", "10.0.0.1", 2000, 1000, 17)->aclport, 41);
    EXPECT_EQ(tun4(3, "10.0.0.2", "10.0.0.1", 0, 0, 97)->aclport, 42);
    EXPECT_EQ(tun4(3, "10.0.0.2", "10.0.0.1", 0, 0, 47)->aclport, 43);
    EXPECT_EQ(tun4(3, "10.0.0.2", "10.0.0.1", 0, 0, 143)->aclport, 44);
    EXPECT_EQ(tun6(3, "2001:db8::2", "2001:db8::1", 4790, 4789, 17)->aclport, 40);

    // del with the same tokens removes both halves; the IPv6 VRF stays
    command("bridgeetherip6 del 5 00:00:00:00:00:05 2001:db8::1 2001:db8::2 9 3 42");
    EXPECT_EQ(bridgeMac(5, "00:00:00:00:00:05"), nullptr);
    EXPECT_EQ(tun6(3, "2001:db8::2", "2001:db8::1", 0, 0, 97), nullptr);
    EXPECT_NE(vrf(&vrf2rib6_table, 3), nullptr);
    // a del with other addresses leaves the old decapsulation entry
    command("bridgeeoip4 del 5 00:00:00:00:00:06 10.0.0.9 10.0.0.2 9 1234 3 43");
    EXPECT_EQ(bridgeMac(5, "00:00:00:00:00:06"), nullptr);
    EXPECT_NE(tun4(3, "10.0.0.2", "10.0.0.1", 0, 0, 47), nullptr);
}

TEST_F(LabelBridgeCommands, SrvHeadsHaveOneAddressAndNoTunnelEntry) {
    command("bridgesrv4 add 5 00:11:22:33:44:55 x 9 10.0.0.2");
    bridge_entry *e = bridgeMac(5, "00:11:22:33:44:55");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->command, 6);
    EXPECT_EQ(e->ipVersion, 1);
    EXPECT_EQ(e->nexthop, 9);
    EXPECT_EQ(e->srcAddr[0], toIp4("10.0.0.2"));
    EXPECT_EQ(e->dstAddr[0], toIp4("10.0.0.2"));
    command("bridgesrv6 add 5 00:11:22:33:44:66 x 9 fd00::2");
    e = bridgeMac(5, "00:11:22:33:44:66");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->ipVersion, 2);
    uint32_t a[4];
    toIp6("fd00::2", a);
    EXPECT_EQ(memcmp(e->srcAddr, a, 16), 0);
    EXPECT_EQ(memcmp(e->dstAddr, a, 16), 0);
    EXPECT_EQ(table_count(&vrf2rib4_table), 0);
    EXPECT_EQ(table_count(&vrf2rib6_table), 0);
}

}  // namespace
