// Counter lines of the forwarding tables: exact formats, order and the
// records that produce no line.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/tree.h"
#include "hosts/test/testhost.h"
#include "state/tables.h"
#include "telemetry/tablestats.h"

namespace {

uint32_t ip4(const char *text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return ntohl(a.s_addr);
}

void ip6(const char *text, uint32_t out[4]) {
    uint32_t net[4] = {};
    inet_pton(AF_INET6, text, net);
    for (int i = 0; i < 4; i++) out[i] = ntohl(net[i]);
}

// Captures what an exporter writes.
template <class F>
std::string capture(F &&fn) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    fn(f);
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

vrf2rib_entry *makeVrf(int vrf, bool v6) { return v6 ? vrf2rib6_get(vrf) : vrf2rib4_get(vrf); }

// Counts into the pairs of the block a stored record got, as packet
// threads would.
template <class T>
void countIn(void *stored, const T &, std::initializer_list<CounterPair> pairs) {
    auto *rec = static_cast<T *>(stored);
    uint32_t k = 0;
    for (const CounterPair &p : pairs) counterAdd(rec->counters + k++, p.packets, p.bytes);
}

// The stored route of r's prefix (the most specific one when added).
route4_entry *routeOf(vrf2rib_entry *v, const route4_entry &r) {
    int32_t key[2] = {32, int32_t(r.addr)};
    return static_cast<route4_entry *>(tree_lpm(&v->routes, key));
}
route6_entry *routeOf(vrf2rib_entry *v, const route6_entry &r) {
    int32_t key[5] = {128, int32_t(r.addr[0]), int32_t(r.addr[1]), int32_t(r.addr[2]), int32_t(r.addr[3])};
    return static_cast<route6_entry *>(tree_lpm(&v->routes, key));
}

void addAce(table_head *list, int sequence, int64_t packets, int64_t bytes) {
    if (list->records == nullptr) table_init(list, sizeof(ace4_entry), 1);
    ace4_entry e{};
    e.sequence = sequence;
    e.counter = counterAlloc();
    counterAdd(e.counter, packets, bytes);
    table_add(list, &e);
}

void addNeigh(int id, int64_t packets, int64_t bytes) {
    neigh_entry n{};
    n.id = id;
    countIn(table_add(&neigh_table, &n), n, {{packets, bytes}});
}

class TableStats : public ::testing::Test {
protected:
    void SetUp() override { initGlobalTables(); }
};

TEST_F(TableStats, EmptyTablesWriteNothing) {
    EXPECT_EQ(capture(doStatRound_tablesSecond), "");
    EXPECT_EQ(capture(doStatRound_tablesFullBefore), "");
    EXPECT_EQ(capture(doStatRound_tablesFullAfter), "");
}

TEST_F(TableStats, BundlesThenVlansEverySecond) {
    vlanin_entry in{};
    in = {100, 1, 200, kNoCounter};  // plain tag 100 on port 1 -> subif 200
    countIn(table_add(&vlanin_table, &in), in, {{5, 500}});
    in = {300, 250, 260, kNoCounter};  // QinQ inner tag 300 on intermediate 250 -> 260
    countIn(table_add(&vlanin_table, &in), in, {{7, 700}});
    vlanout_entry out{};
    out = {200, 100, 0, 1, 0, kNoCounter};
    countIn(table_add(&vlanout_table, &out), out, {{3, 300}});
    out = {260, 300, 20, 1, 250, kNoCounter};
    countIn(table_add(&vlanout_table, &out), out, {{4, 400}});
    out = {270, 999, 0, 1, 0, kNoCounter};  // no receive side: no line
    countIn(table_add(&vlanout_table, &out), out, {{9, 900}});
    bundle_entry b{};
    b.id = 150;
    b.command = 1;
    countIn(table_add(&bundle_table, &b), b, {{11, 1100}});

    EXPECT_EQ(capture(doStatRound_tablesSecond),
              "counter 150 0 0 11 1100 0 0\r\n"
              "counter 200 5 500 3 300 0 0\r\n"
              "counter 260 7 700 4 400 0 0\r\n");
}

TEST_F(TableStats, PppoeSessionNeedsItsNeighbour) {
    pppoe_entry p{};
    p = {1, 7, 300, 5000, kNoCounter};
    countIn(table_add(&pppoe_table, &p), p, {{2, 200}});
    p = {1, 8, 301, 5001, kNoCounter};  // neighbour 5001 missing
    countIn(table_add(&pppoe_table, &p), p, {{3, 300}});
    addNeigh(5000, 9, 900);
    EXPECT_EQ(capture(doStatRound_tablesFullBefore), "counter 300 2 200 9 900 0 0\r\n");
}

TEST_F(TableStats, FullRoundInTableOrder) {
    nsh_entry n{};
    n.sp = 100;
    n.si = 255;
    n.counter = counterAlloc();
    counterAdd(n.counter, 1, 64);
    table_add(&nsh_table, &n);
    mpls_entry m{};
    m.label = 17;
    countIn(table_add(&mpls_table, &m), m, {{2, 128}});
    addNeigh(4096, 3, 192);
    bridge_entry br{};
    br.bridge = 5;
    br.macHigh = 0x0011;
    br.macLow = 0x223344a5;
    countIn(table_add(&bridge_table, &br), br, {{1, 2}, {3, 4}});
    makeVrf(9, false);  // nothing in it: only its vrf line
    vrf2rib_entry *v6 = makeVrf(2, true);
    counterAdd(v6->counters + 0, 5, 6);
    port2vrf_entry port{};
    port.port = 3;
    port.monitorPort = -1;
    table_add(&port2vrf_table, &port);  // no lists, no MACsec: no lines

    EXPECT_EQ(capture(doStatRound_tablesFullAfter),
              "nsh_cnt 100 255 1 64\r\n"
              "mpls_cnt 17 2 128\r\n"
              "neigh_cnt 4096 3 192\r\n"
              "bridge_cnt 5 00:11:22:33:44:a5 1 2 3 4\r\n"
              "vrf4_cnt 9 0 0\r\n"
              "vrf6_cnt 2 5 6\r\n");
}

TEST_F(TableStats, Ipv4VrfExport) {
    vrf2rib_entry *v = makeVrf(1, false);
    counterAdd(v->counters + 0, 10, 1000);
    route4_entry r{};
    r.maskLen = 8;
    r.addr = ip4("10.0.0.0");
    tree_add(&v->routes, &r);
    countIn(routeOf(v, r), r, {{1, 2}, {3, 4}});
    r = {};
    r.maskLen = 24;
    r.addr = ip4("192.168.1.0");
    tree_add(&v->routes, &r);
    countIn(routeOf(v, r), r, {{5, 0}});
    nat4_entry nat{};
    nat.srcPort = 1000;
    nat.dstPort = 80;
    nat.srcAddr = ip4("10.0.0.1");
    nat.dstAddr = ip4("192.0.2.1");
    nat.protocol = 6;
    nat.counter = counterAlloc();
    counterAdd(nat.counter, 7, 700);
    table_add(&v->nat, &nat);
    tun4_entry t{};
    t.srcAddr = ip4("10.0.0.2");
    t.dstAddr = ip4("10.0.0.1");
    t.protocol = 47;
    t.aclport = 40;
    t.neighbour = 4100;  // present
    countIn(table_add(&v->tunnels, &t), t, {{8, 800}});
    t.srcPort = 1702;
    t.dstPort = 1701;
    t.protocol = 17;
    t.neighbour = 4200;  // absent: tunnel line only
    countIn(table_add(&v->tunnels, &t), t, {{1, 100}});
    addNeigh(4100, 20, 2000);
    mroute4_entry mr{};
    mr.group = ip4("232.1.1.1");
    mr.source = ip4("10.9.9.9");
    mr.counter = counterAlloc();
    counterAdd(mr.counter, 4, 40);
    table_add(&v->mcast, &mr);
    polkaIdx_entry pi{};
    pi.index = 3;
    pi.nexthop = 9;
    pi.counter = counterAlloc();
    counterAdd(pi.counter, 6, 60);
    table_add(&v->polkaIdx, &pi);
    addAce(&v->copp, 10, 1, 11);
    addAce(&v->flowspec, 20, 2, 22);
    addAce(&v->pbr, 30, 3, 33);
    addAce(&v->natCfg, 40, 4, 44);
    addAce(&v->natCfg, 5, 5, 55);

    EXPECT_EQ(capture([&](FILE *f) { doStatRound_vrf(f, v, 4); }),
              "vrf4_cnt 1 10 1000\r\n"
              "route4_cnt 1 10.0.0.0 8 1 2 3 4\r\n"
              "route4_cnt 1 192.168.1.0 24 5 0 0 0\r\n"
              "nattrns4_cnt 1 6 10.0.0.1 192.0.2.1 1000 80 7 700\r\n"
              "tunnel4_cnt 1 47 10.0.0.2 10.0.0.1 0 0 8 800\r\n"
              "counter 40 8 800 20 2000 0 0\r\n"
              "tunnel4_cnt 1 17 10.0.0.2 10.0.0.1 1702 1701 1 100\r\n"
              "mroute4_cnt 1 10.9.9.9 232.1.1.1 4 40\r\n"
              "polka_cnt 1 3 6 60\r\n"
              "natacl4_cnt 1 5 5 55\r\n"
              "natacl4_cnt 1 40 4 44\r\n"
              "pbracl4_cnt 1 30 3 33\r\n"
              "coppacl4_cnt 1 10 1 11\r\n"
              "flowspec4_cnt 1 20 2 22\r\n");
}

TEST_F(TableStats, Ipv6VrfExport) {
    vrf2rib_entry *v = makeVrf(3, true);
    route6_entry r{};
    r.maskLen = 32;
    ip6("2001:db8::", r.addr);
    tree_add(&v->routes, &r);
    countIn(routeOf(v, r), r, {{1, 2}});
    nat6_entry nat{};
    ip6("fd00::1", nat.srcAddr);
    ip6("2001:db8::80", nat.dstAddr);
    nat.srcPort = 5;
    nat.dstPort = 6;
    nat.protocol = 17;
    nat.counter = counterAlloc();
    counterAdd(nat.counter, 3, 4);
    table_add(&v->nat, &nat);
    tun6_entry t{};
    ip6("fe80::2", t.srcAddr);
    ip6("fe80::1", t.dstAddr);
    t.protocol = 41;
    t.aclport = 50;
    t.neighbour = 5000;
    countIn(table_add(&v->tunnels, &t), t, {{7, 8}});
    addNeigh(5000, 1, 1);
    mroute6_entry mr{};
    ip6("ff3e::1", mr.group);
    ip6("2001:db8::9", mr.source);
    mr.counter = counterAlloc();
    counterAdd(mr.counter, 2, 3);
    table_add(&v->mcast, &mr);
    polkaIdx_entry pi{};
    pi.index = 4;
    pi.counter = counterAlloc();
    counterAdd(pi.counter, 1, 9);
    table_add(&v->polkaIdx, &pi);
    addAce(&v->pbr, 7, 1, 2);

    EXPECT_EQ(capture([&](FILE *f) { doStatRound_vrf(f, v, 6); }),
              "vrf6_cnt 3 0 0\r\n"
              "route6_cnt 3 2001:db8:: 32 1 2 0 0\r\n"
              "nattrns6_cnt 3 17 fd00::1 2001:db8::80 5 6 3 4\r\n"
              "tunnel6_cnt 3 41 fe80::2 fe80::1 0 0 7 8\r\n"
              "counter 50 7 8 1 1 0 0\r\n"
              "mroute6_cnt 3 2001:db8::9 ff3e::1 2 3\r\n"
              "mpolka_cnt 3 4 1 9\r\n"
              "pbracl6_cnt 3 7 1 2\r\n");
}

TEST_F(TableStats, PortExport) {
    port2vrf_entry p{};
    p.port = 7;
    p.monitorPort = -1;
    p.sgtSet = -1;
    auto *rec = static_cast<port2vrf_entry *>(table_add(&port2vrf_table, &p));
    table_init(&rec->insp4, sizeof(insp4_entry), 5);
    insp4_entry i4{};
    i4.srcPort = 1234;
    i4.dstPort = 80;
    i4.srcAddr = ip4("10.0.0.5");
    i4.dstAddr = ip4("10.0.0.6");
    i4.protocol = 6;
    i4.counter = counterAlloc(2);
    counterAdd(i4.counter + kInspRx, 1, 2);
    counterAdd(i4.counter + kInspTx, 3, 4);
    table_add(&rec->insp4, &i4);
    table_init(&rec->insp6, sizeof(insp6_entry), 11);
    insp6_entry i6{};
    ip6("::1", i6.srcAddr);
    ip6("::2", i6.dstAddr);
    i6.protocol = 17;
    i6.counter = counterAlloc(2);
    counterAdd(i6.counter + kInspRx, 5, 0);
    table_add(&rec->insp6, &i6);
    addAce(&rec->outqos6, 2, 8, 9);
    addAce(&rec->inacl4, 1, 6, 7);
    addAce(&rec->outacl4, 3, 0, 0);
    rec->macsecEthtype = 0x88e5;
    counterAdd(rec->counters + 0, 10, 1000);
    counterAdd(rec->counters + 1, 8, 800);
    counterAdd(rec->counters + 2, 4, 400);

    const char *expected =
        "inspect4_cnt 7 6 10.0.0.5 10.0.0.6 1234 80 1 2 3 4\r\n"
        "inspect6_cnt 7 17 ::1 ::2 0 0 5 0 0 0\r\n"
        "inacl4_cnt 7 1 6 7\r\n"
        "outacl4_cnt 7 3 0 0\r\n"
        "outqos6_cnt 7 2 8 9\r\n";
    EXPECT_EQ(capture([&](FILE *f) { doStatRound_port(f, rec); }),
              std::string(expected) + "macsec_cnt 7 10 1000 4 400 2 200\r\n");
    rec->macsecEthtype = 0;
    EXPECT_EQ(capture([&](FILE *f) { doStatRound_port(f, rec); }), expected);
}

// The same lines reach the control channel inside the export schedule:
// sessions before the ethertype lines, everything else after them.
TEST(TableStatsSchedule, FullExportPlacesTableLinesAroundEthertypes) {
    testhost::start(1, 0);
    addNeigh(5000, 9, 900);
    pppoe_entry p = {1, 7, 300, 5000, kNoCounter};
    countIn(table_add(&pppoe_table, &p), p, {{2, 200}});
    mpls_entry m{};
    m.label = 99;
    table_add(&mpls_table, &m);
    testhost::tick(150);
    std::vector<std::string> lines = testhost::controlLines();
    auto find = [&](const std::string &line) {
        for (size_t i = 0; i < lines.size(); i++)
            if (lines[i] == line) return int(i);
        return -1;
    };
    int pppoe = find("counter 300 2 200 9 900 0 0");
    int firstEthertype = find("ethertype 0 34887 0 0");
    int lastEthertype = find("ethertype 0 35151 0 0");
    int label = find("mpls_cnt 99 0 0");
    int neigh = find("neigh_cnt 5000 9 900");
    ASSERT_GE(pppoe, 0);
    ASSERT_GE(firstEthertype, 0);
    EXPECT_LT(pppoe, firstEthertype);
    EXPECT_GT(label, lastEthertype);
    EXPECT_GT(neigh, label);
}

}  // namespace
