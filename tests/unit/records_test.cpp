// Layout of the forwarding records and creation of the global tables.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "state/tables.h"

namespace {

// The key of a record is its leading words: each key field must sit at the
// word position the table compares.
TEST(Records, KeyFieldsAreTheLeadingWords) {
    struct Case {
        const char *name;
        size_t offset;
        size_t word;
    };
    const Case cases[] = {
        {"bridge.macLow", offsetof(bridge_entry, macLow), 1},
        {"bridge.macHigh", offsetof(bridge_entry, macHigh), 2},
        {"nsh.si", offsetof(nsh_entry, si), 1},
        {"vlanin.port", offsetof(vlanin_entry, port), 1},
        {"pppoe.session", offsetof(pppoe_entry, session), 1},
        {"policer.kind", offsetof(policer_entry, kind), 1},
        {"policer.id", offsetof(policer_entry, id), 2},
        {"route4.addr", offsetof(route4_entry, addr), 1},
        {"route6.addr", offsetof(route6_entry, addr), 1},
        {"nat4.protocol", offsetof(nat4_entry, protocol), 4},
        {"nat6.protocol", offsetof(nat6_entry, protocol), 10},
        {"tun4.protocol", offsetof(tun4_entry, protocol), 4},
        {"tun6.dstAddr", offsetof(tun6_entry, dstAddr), 6},
        {"tun6.protocol", offsetof(tun6_entry, protocol), 10},
        {"insp4.protocol", offsetof(insp4_entry, protocol), 4},
        {"insp6.protocol", offsetof(insp6_entry, protocol), 10},
        {"mroute4.source", offsetof(mroute4_entry, source), 1},
        {"mroute6.source", offsetof(mroute6_entry, source), 4},
        {"flood.memberKey", offsetof(flood_entry, memberKey), 2},
    };
    for (const Case &c : cases) EXPECT_EQ(c.offset, c.word * 4) << c.name;
}

// Groups of fields sit where their users expect them relative to each other.
TEST(Records, FieldGroupsFollowTheirOrder) {
    EXPECT_LT(offsetof(port2vrf_entry, sgtTag), offsetof(port2vrf_entry, insp4));
    EXPECT_LT(offsetof(port2vrf_entry, outqos6), offsetof(port2vrf_entry, macsecEthtype));
    EXPECT_EQ(offsetof(port2vrf_entry, macsecRx) + sizeof(void *), sizeof(port2vrf_entry));
    EXPECT_LT(offsetof(vrf2rib_entry, routes), offsetof(vrf2rib_entry, nat));
    EXPECT_LT(offsetof(vrf2rib_entry, pbr), offsetof(vrf2rib_entry, natCfg));
    EXPECT_GT(offsetof(mpls_entry, flood), offsetof(mpls_entry, bierLocal));
    // a packet key built as an entry: the address block is followed by the
    // protocol pair in both families
    EXPECT_EQ(offsetof(ace6_entry, protocol), offsetof(ace6_entry, srcAddr) + 64);
    EXPECT_EQ(offsetof(ace4_entry, protocol), offsetof(ace4_entry, srcAddr) + 16);
    EXPECT_EQ(offsetof(ace4_entry, srcAddr), offsetof(ace6_entry, srcAddr));
    EXPECT_EQ(offsetof(neigh_entry, smac), offsetof(neigh_entry, dmac) + 6);
    EXPECT_EQ(offsetof(neigh_entry, pwSmac), offsetof(neigh_entry, pwDmac) + 6);
    EXPECT_EQ(offsetof(bundle_entry, members) + 64, sizeof(bundle_entry));
    EXPECT_EQ(sizeof(polkaPoly_entry), offsetof(polkaPoly_entry, crcTable) + 1024);
}

TEST(Records, GlobalTablesStartEmpty) {
    initGlobalTables();
    struct Case {
        const char *name;
        table_head *tab;
        size_t recordSize;
        int keyWords;
    };
    const Case cases[] = {
        {"polkaPoly", &polkaPoly_table, sizeof(polkaPoly_entry), 1},
        {"mpolkaPoly", &mpolkaPoly_table, sizeof(polkaPoly_entry), 1},
        {"nsh", &nsh_table, sizeof(nsh_entry), 2},
        {"mpls", &mpls_table, sizeof(mpls_entry), 1},
        {"port2vrf", &port2vrf_table, sizeof(port2vrf_entry), 1},
        {"vrf2rib4", &vrf2rib4_table, sizeof(vrf2rib_entry), 1},
        {"vrf2rib6", &vrf2rib6_table, sizeof(vrf2rib_entry), 1},
        {"neigh", &neigh_table, sizeof(neigh_entry), 1},
        {"vlanin", &vlanin_table, sizeof(vlanin_entry), 2},
        {"vlanout", &vlanout_table, sizeof(vlanout_entry), 1},
        {"bridge", &bridge_table, sizeof(bridge_entry), 3},
        {"bundle", &bundle_table, sizeof(bundle_entry), 1},
        {"pppoe", &pppoe_table, sizeof(pppoe_entry), 2},
        {"policer", &policer_table, sizeof(policer_entry), 3},
    };
    const int32_t zeroKey[4] = {0, 0, 0, 0};
    for (const Case &c : cases) {
        EXPECT_EQ(c.tab->count, 0) << c.name;
        EXPECT_EQ(table_count(c.tab), 0) << c.name;
        if (c.tab == &neigh_table || c.tab == &bridge_table) {  // large, filled in random order
            EXPECT_NE(c.tab->index, nullptr) << c.name;
        } else {
            EXPECT_EQ(c.tab->capacity, 1) << c.name;
            EXPECT_NE(c.tab->records, nullptr) << c.name;
        }
        EXPECT_EQ(size_t(c.tab->recordSize), c.recordSize) << c.name;
        EXPECT_EQ(c.tab->keyWords, c.keyWords) << c.name;
        EXPECT_EQ(table_find(c.tab, zeroKey), -1) << c.name;
    }
}

// Records that differ only in the last key word are distinct entries; a
// difference outside the key replaces.
TEST(Records, BridgeKeyCoversTheWholeMac) {
    initGlobalTables();
    bridge_entry a{}, b{};
    a.bridge = b.bridge = 5;
    a.macLow = b.macLow = 0x22334455;
    a.macHigh = 0x0011;
    b.macHigh = 0x0012;
    a.port = 7;
    b.port = 8;
    table_add(&bridge_table, &a);
    table_add(&bridge_table, &b);
    ASSERT_EQ(bridge_table.count, 2);
    auto *found = table_lookup_t<bridge_entry>(&bridge_table, &b);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->port, 8);
    a.port = 9;
    table_add(&bridge_table, &a);
    EXPECT_EQ(bridge_table.count, 2);
    EXPECT_EQ(table_lookup_t<bridge_entry>(&bridge_table, &a)->port, 9);
}

TEST(Records, Tunnel6KeyIncludesProtocolButNotKind) {
    table_head tunnels{};
    table_init(&tunnels, sizeof(tun6_entry), kTun6KeyWords);
    tun6_entry t{};
    t.srcAddr[0] = 0x20010db8;
    t.dstAddr[3] = 1;
    t.protocol = 47;
    t.kind = 1;
    table_add(&tunnels, &t);
    tun6_entry probe = t;
    probe.kind = 7;
    EXPECT_NE(table_lookup(&tunnels, &probe), nullptr);
    probe.protocol = 41;
    EXPECT_EQ(table_lookup(&tunnels, &probe), nullptr);
    probe = t;
    probe.dstAddr[3] = 2;
    EXPECT_EQ(table_lookup(&tunnels, &probe), nullptr);
    table_deinit(&tunnels);
}

// Keys live in key records of their own: a plain neighbour, a tunnel entry
// and a port record carry a pointer each, no key buffers.
TEST(Records, KeyBuffersLiveOutsideTheRecords) {
    EXPECT_LE(sizeof(neigh_entry), 300u);
    EXPECT_LE(sizeof(tun4_entry), 128u);
    EXPECT_LE(sizeof(tun6_entry), 128u);
    EXPECT_LT(sizeof(port2vrf_entry), 1024u);
    EXPECT_GE(sizeof(keyRecord), 3u * kKeySize);
}

}  // namespace
