// Port configuration, sub-interface and SGT commands: what each line leaves
// in the tables.
#include <gtest/gtest.h>

#include <cstddef>

#include "core/retire.h"
#include "hosts/test/testhost.h"
#include "state/tables.h"

namespace {

using testhost::command;


class Commands : public ::testing::Test {
protected:
    void SetUp() override { testhost::start(4, 3); }
};

port2vrf_entry *portRec(int port) {
    port2vrf_entry k{};
    k.port = port;
    return table_lookup_t<port2vrf_entry>(&port2vrf_table, &k);
}
template <class T>
T *find(table_head *t, std::initializer_list<int32_t> key) {
    int32_t k[4] = {};
    int i = 0;
    for (int32_t v : key) k[i++] = v;
    return table_lookup_t<T>(t, k);
}

TEST_F(Commands, OptionCreatesRecordAndDelKeepsIt) {
    command("tcpmss4in add 7 1400");
    port2vrf_entry *p = portRec(7);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->command, 0);
    EXPECT_EQ(p->monitorPort, -1);
    EXPECT_EQ(p->sgtSet, -1);
    EXPECT_EQ(p->tcpmss4in, 1400);
    command("tcpmss4in del 7 0");
    p = portRec(7);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->tcpmss4in, 0);
}

TEST_F(Commands, EveryOptionSetsItsOwnField) {
    struct Case {
        const char *name;
        int32_t port2vrf_entry::*field;
    };
    const Case cases[] = {
        {"tcpmss4in", &port2vrf_entry::tcpmss4in},   {"tcpmss6in", &port2vrf_entry::tcpmss6in},
        {"tcpmss4out", &port2vrf_entry::tcpmss4out}, {"tcpmss6out", &port2vrf_entry::tcpmss6out},
        {"ttlset4in", &port2vrf_entry::ttlset4in},   {"ttlset6in", &port2vrf_entry::ttlset6in},
        {"ttlset4out", &port2vrf_entry::ttlset4out}, {"ttlset6out", &port2vrf_entry::ttlset6out},
        {"verify4", &port2vrf_entry::verify4},       {"verify6", &port2vrf_entry::verify6},
        {"pmtud4in", &port2vrf_entry::pmtud4in},     {"pmtud6in", &port2vrf_entry::pmtud6in},
        {"pmtud4out", &port2vrf_entry::pmtud4out},   {"pmtud6out", &port2vrf_entry::pmtud6out},
        {"flowdis4", &port2vrf_entry::flowdis4},     {"flowdis6", &port2vrf_entry::flowdis6},
        {"mplspack", &port2vrf_entry::mplsPack},     {"nshpack", &port2vrf_entry::nshPack},
    };
    int value = 100;
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case &c = cases[i];
        value++;
        command(std::string(c.name) + "_add_9_" + std::to_string(value));
        port2vrf_entry *p = portRec(9);
        ASSERT_NE(p, nullptr) << c.name;
        EXPECT_EQ(p->*c.field, value) << c.name;
        // the previous command's field keeps its value
        if (i > 0) {
            EXPECT_EQ(p->*cases[i - 1].field, value - 1) << c.name;
        }
        // del is the same as add
        command(std::string(c.name) + "_del_9_" + std::to_string(value + 1000));
        EXPECT_EQ(portRec(9)->*c.field, value + 1000) << c.name;
        command(std::string(c.name) + "_add_9_" + std::to_string(value));
    }
}

TEST_F(Commands, LabelTtlFlag) {
    command("mplsttl4 add 3 0");
    EXPECT_EQ(portRec(3)->mplsttl4, 255);
    command("mplsttl4 add 3 1");
    EXPECT_EQ(portRec(3)->mplsttl4, 0);
    command("mplsttl6 del 3 0");
    EXPECT_EQ(portRec(3)->mplsttl6, 255);
}

TEST_F(Commands, ModeSwitchKeepsConnectFields) {
    command("portbridge add 3 9");
    EXPECT_EQ(portRec(3)->command, 2);
    EXPECT_EQ(portRec(3)->bridge, 9);
    command("portvrf add 3 5");
    EXPECT_EQ(portRec(3)->command, 1);
    EXPECT_EQ(portRec(3)->vrf, 5);
    EXPECT_EQ(portRec(3)->bridge, 0);
    command("nshconn add 3 77 4");
    EXPECT_EQ(portRec(3)->command, 6);
    EXPECT_EQ(portRec(3)->vrf, 0);
    EXPECT_EQ(portRec(3)->connTarget, 77);
    EXPECT_EQ(portRec(3)->connExtra, 4);
    command("loconnnei add 3 4100");
    EXPECT_EQ(portRec(3)->command, 5);
    EXPECT_EQ(portRec(3)->connTarget, 4100);
    EXPECT_EQ(portRec(3)->connExtra, 4);  // kept from the older mode
    command("loconnifc add 3 2");
    EXPECT_EQ(portRec(3)->command, 4);
    EXPECT_EQ(portRec(3)->connTarget, 2);
}

TEST_F(Commands, ModeDelRemovesRecordWithLists) {
    command("verify4 add 3 1");
    port2vrf_entry *p = portRec(3);
    // a list as the access-list commands would leave it
    table_init(&p->inacl4, sizeof(ace4_entry), 1);
    ace4_entry e{};
    table_add(&p->inacl4, &e);
    command("portvrf add 3 5");
    command("portvrf del 3 5");
    EXPECT_EQ(portRec(3), nullptr);
    command("sgttag add 3");
    p = portRec(3);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->inacl4.records, nullptr);
    EXPECT_EQ(p->inacl4.count, 0);
    EXPECT_EQ(p->verify4, 0);
    EXPECT_EQ(p->sgtTag, 1);
    EXPECT_EQ(p->monitorPort, -1);
}

TEST_F(Commands, DelOfMissingPortChangesNothing) {
    command("portvrf add 1 1");
    for (const char *line : {"loconnifc del 2 1", "portbridge del 2 1", "nshconn del 2 1 1", "loconnnei del 2 1"})
        command(line);
    EXPECT_EQ(table_count(&port2vrf_table), 1);
    EXPECT_NE(portRec(1), nullptr);
}

TEST_F(Commands, XconnectAddsAndRemovesItsLabel) {
    command("xconnect add 4 0 10 16 17 18");
    port2vrf_entry *p = portRec(4);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->command, 3);
    EXPECT_EQ(p->xconnNexthop, 10);
    EXPECT_EQ(p->connTarget, 16);
    EXPECT_EQ(p->connExtra, 18);
    auto *m = find<mpls_entry>(&mpls_table, {17});
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->command, 4);
    EXPECT_EQ(m->port, 4);
    command("xconnect del 4 0 10 16 17 18");
    EXPECT_EQ(portRec(4), nullptr);
    EXPECT_EQ(find<mpls_entry>(&mpls_table, {17}), nullptr);
    // without a port record the label still goes
    command("xconnect add 4 0 10 16 17 18");
    command("portvrf del 4 0");
    command("xconnect del 4 0 10 16 17 18");
    EXPECT_EQ(find<mpls_entry>(&mpls_table, {17}), nullptr);
}

TEST_F(Commands, MonitorAndSgt) {
    command("monitor add 2 3 x y 5 64");
    port2vrf_entry *p = portRec(2);
    EXPECT_EQ(p->monitorPort, 3);
    EXPECT_EQ(p->monitorSample, 5);
    EXPECT_EQ(p->monitorTruncate, 64);
    command("monitor del 2 3 x y 7 32");
    EXPECT_EQ(p->monitorPort, -1);
    EXPECT_EQ(p->monitorSample, 7);
    EXPECT_EQ(p->monitorTruncate, 32);
    command("sgtset add 2 300");
    EXPECT_EQ(p->sgtSet, 300);
    command("sgtset del 2 300");
    EXPECT_EQ(p->sgtSet, -1);
    command("sgttag add 2");
    EXPECT_EQ(p->sgtTag, 1);
    command("sgttag del 2");
    EXPECT_EQ(p->sgtTag, 0);
}

TEST_F(Commands, VlanRecordsBothWays) {
    command("portvlan add 100 1 7");
    auto *in = find<vlanin_entry>(&vlanin_table, {7, 1});
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->subif, 100);
    auto *out = find<vlanout_entry>(&vlanout_table, {100});
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->vlan, 7);
    EXPECT_EQ(out->port, 1);
    EXPECT_EQ(out->outerVlan, 0);
    EXPECT_EQ(out->viaSubif, 0);
    command("portqinq add 200 1 100 7 30");
    in = find<vlanin_entry>(&vlanin_table, {30, 100});
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->subif, 200);
    out = find<vlanout_entry>(&vlanout_table, {200});
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->vlan, 30);
    EXPECT_EQ(out->outerVlan, 7);
    EXPECT_EQ(out->port, 1);
    EXPECT_EQ(out->viaSubif, 100);
    command("portqinq del 200 1 100 7 30");
    EXPECT_EQ(find<vlanin_entry>(&vlanin_table, {30, 100}), nullptr);
    EXPECT_EQ(find<vlanout_entry>(&vlanout_table, {200}), nullptr);
    command("portvlan del 100 1 7");
    EXPECT_EQ(table_count(&vlanin_table), 0);
    EXPECT_EQ(table_count(&vlanout_table), 0);
    command("bundlevlan add 2 7 300");
    command("bundleqinq add 300 9 301");
    EXPECT_EQ(find<vlanin_entry>(&vlanin_table, {7, 2})->subif, 300);
    EXPECT_EQ(find<vlanin_entry>(&vlanin_table, {9, 300})->subif, 301);
    EXPECT_EQ(table_count(&vlanout_table), 0);
    command("bundlevlan del 2 7 300");
    EXPECT_EQ(find<vlanin_entry>(&vlanin_table, {7, 2}), nullptr);
}

TEST_F(Commands, VlanOutsideTwelveBitsIsRefused) {
    // Each line names one VLAN outside 0..4095 and stores nothing.
    const char *refused[] = {"portvlan add 100 1 4096", "portvlan add 100 1 -1", "portvlan add 100 1 65543",
                             "portqinq add 200 1 100 4096 30", "portqinq add 200 1 100 7 5000",
                             "bundlevlan add 2 4096 300", "bundleqinq add 300 -7 301"};
    for (const char *line : refused) {
        command(line);
        EXPECT_EQ(table_count(&vlanin_table), 0) << line;
        EXPECT_EQ(table_count(&vlanout_table), 0) << line;
    }
    // the ends of the range are stored
    command("portvlan add 100 1 4095");
    command("portvlan add 101 1 0");
    EXPECT_EQ(find<vlanout_entry>(&vlanout_table, {100})->vlan, 4095);
    EXPECT_EQ(find<vlanout_entry>(&vlanout_table, {101})->vlan, 0);
    // a del of such a line removes nothing and refuses nothing
    command("portvlan del 100 1 9999");
    EXPECT_EQ(table_count(&vlanout_table), 1);
}

TEST_F(Commands, XconnectRetiresReplicationStorageOfTheLabelItReplaces) {
    // Two labels, one owning a replication list as the multicast commands
    // make; xconnect over each: only the list is retired on top of what a
    // plain replacement retires.
    auto pendingAfterXconnect = [](int32_t label, bool withList) {
        command("cpulabel add " + std::to_string(label));
        if (withList) {
            auto *m = find<mpls_entry>(&mpls_table, {label});
            table_init(&m->flood, 16, 2);
            EXPECT_NE(m->flood.records, nullptr);
        }
        retireDrain();
        command("xconnect add 4 0 10 16 " + std::to_string(label) + " 18");
        EXPECT_EQ(find<mpls_entry>(&mpls_table, {label})->flood.records, nullptr);
        int pending = retireCollect();
        retireDrain();
        return pending;
    };
    int plain = pendingAfterXconnect(17, false);
    int withList = pendingAfterXconnect(27, true);
    EXPECT_EQ(withList, plain + 1);
    // del of the label with a list retires the list too
    auto *m = find<mpls_entry>(&mpls_table, {27});
    table_init(&m->flood, 16, 2);
    command("portvrf del 4 0");
    command("cpulabel add 17");  // keeps the table from shrinking to nothing
    retireDrain();
    int before = retireCollect();
    command("xconnect del 4 0 10 16 27 18");
    EXPECT_EQ(find<mpls_entry>(&mpls_table, {27}), nullptr);
    int afterDel = retireCollect();
    retireDrain();
    // compare with the del of a label without a list, also without the port
    // record (whose counter block would retire too)
    command("xconnect add 4 0 10 16 37 18");
    command("portvrf del 4 0");
    retireDrain();
    command("xconnect del 4 0 10 16 37 18");
    int plainDel = retireCollect();
    EXPECT_EQ(before, 0);
    EXPECT_EQ(afterDel, plainDel + 1);
}

TEST_F(Commands, BundleSlotsAndHairpin) {
    command("portbundle add 50 17 2");
    auto *b = find<bundle_entry>(&bundle_table, {50});
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->command, 1);
    for (int i = 0; i < 16; i++) EXPECT_EQ(b->members[i], i == 1 ? 2 : 0) << i;
    counterAdd(b->counters, 5, 0);  // a counter survives a slot change
    command("portbundle add 50 3 1");
    b = find<bundle_entry>(&bundle_table, {50});
    EXPECT_EQ(b->members[3], 1);
    EXPECT_EQ(b->members[1], 2);
    EXPECT_EQ(testhost::hits(b->counters).packets, 5);
    command("portbundle del 50 9 9");
    EXPECT_EQ(find<bundle_entry>(&bundle_table, {50}), nullptr);
    command("hairpin add 5 6");
    b = find<bundle_entry>(&bundle_table, {5});
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->command, 2);
    for (int m : b->members) EXPECT_EQ(m, 6);
    command("hairpin del 5 0");
    EXPECT_EQ(find<bundle_entry>(&bundle_table, {5}), nullptr);
}

TEST_F(Commands, PppoeSessionsWriteTheirNeighbour) {
    command("pppoe add 150 1 4100 3 77 00:11:22:33:44:55 00:66:77:88:99:aa");
    auto *s = find<pppoe_entry>(&pppoe_table, {1, 77});
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->aclport, 150);
    EXPECT_EQ(s->neighbor, 4100);
    auto *n = find<neigh_entry>(&neigh_table, {4100});
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->command, 2);
    EXPECT_EQ(n->vrf, 3);
    EXPECT_EQ(n->port, 1);
    EXPECT_EQ(n->aclport, 150);
    EXPECT_EQ(n->tunParam, 77);
    EXPECT_EQ(n->dmac[5], 0x55);
    EXPECT_EQ(n->smac[1], 0x66);
    EXPECT_EQ(n->smac[5], 0xaa);
    command("pppoe del 150 1 4100 3 77");
    EXPECT_EQ(find<pppoe_entry>(&pppoe_table, {1, 77}), nullptr);
    EXPECT_EQ(find<neigh_entry>(&neigh_table, {4100}), nullptr);

    command("pppwhe add 160 2 400 4200 3 88 0:0:0:0:0:1 0:0:0:0:0:2 0:0:0:0:0:3 0:0:0:0:0:4 1000 2000");
    s = find<pppoe_entry>(&pppoe_table, {400, 88});
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->aclport, 160);
    EXPECT_EQ(s->neighbor, 4200);
    n = find<neigh_entry>(&neigh_table, {4200});
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->command, 15);
    EXPECT_EQ(n->port, 2);
    EXPECT_EQ(n->aclport, 160);
    EXPECT_EQ(n->tunParam, 88);
    EXPECT_EQ(n->dmac[5], 1);
    EXPECT_EQ(n->smac[5], 2);
    EXPECT_EQ(n->pwDmac[5], 3);
    EXPECT_EQ(n->pwSmac[5], 4);
    EXPECT_EQ(n->srcPort, 1000);
    EXPECT_EQ(n->dstPort, 2000);
    command("pppwhe del 160 2 400 4200 3 88");
    EXPECT_EQ(find<pppoe_entry>(&pppoe_table, {400, 88}), nullptr);
    EXPECT_EQ(find<neigh_entry>(&neigh_table, {4200}), nullptr);
}

}  // namespace
