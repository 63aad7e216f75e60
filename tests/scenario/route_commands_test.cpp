// Route and neighbour commands: what each line leaves in the VRF tables, the
// prefix trees and the neighbour table.
#include <gtest/gtest.h>

#include "hosts/test/testhost.h"
#include "runtime/convert.h"
#include "state/tables.h"

namespace {

route4_entry *find4(int vrf, const char *addr) {
    vrf2rib_entry *v = vrf2rib4_find(vrf);
    return v == nullptr ? nullptr : route4_lpm(v, toIp4(addr));
}

route6_entry *find6(int vrf, const char *addr) {
    vrf2rib_entry *v = vrf2rib6_find(vrf);
    if (v == nullptr) return nullptr;
    uint32_t a[4];
    toIp6(addr, a);
    return route6_lpm(v, a);
}

struct RouteCase {
    const char *name;
    std::vector<std::string> lines;
    int family;
    int vrf;
    const char *lookup;
    int maskLen;  // -1: no route expected
    int command = 0;
    int nexthop = 0;
    int label1 = 0;
    int label2 = 0;
    uint32_t target[4] = {};
};

class RouteCommand : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouteCommand, StoresTheRecord) {
    testhost::start(2, 1);
    const RouteCase &c = GetParam();
    testhost::commands(c.lines);
    const int32_t *found = nullptr;
    int command = 0, nexthop = 0, label1 = 0, label2 = 0;
    const uint32_t *target = nullptr;
    if (c.family == 4) {
        route4_entry *r = find4(c.vrf, c.lookup);
        if (r != nullptr) {
            found = &r->maskLen;
            command = r->command, nexthop = r->nexthop, label1 = r->label1, label2 = r->label2;
            target = r->target;
            EXPECT_EQ(testhost::hits(r->counters).packets, 0);
        }
    } else {
        route6_entry *r = find6(c.vrf, c.lookup);
        if (r != nullptr) {
            found = &r->maskLen;
            command = r->command, nexthop = r->nexthop, label1 = r->label1, label2 = r->label2;
            target = r->target;
        }
    }
    if (c.maskLen < 0) {
        EXPECT_EQ(found, nullptr);
        return;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(*found, c.maskLen);
    EXPECT_EQ(command, c.command);
    EXPECT_EQ(nexthop, c.nexthop);
    EXPECT_EQ(label1, c.label1);
    EXPECT_EQ(label2, c.label2);
    for (int i = 0; i < 4; i++) EXPECT_EQ(target[i], c.target[i]) << "target word " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, RouteCommand,
    ::testing::Values(
        RouteCase{"route", {"route4 add 10.0.0.0 8 5 x 1"}, 4, 1, "10.9.9.9", 8, 1, 5, 0, 0, {}},
        RouteCase{"replaced", {"route4 add 10.0.0.0 8 5 x 1", "route4 add 10.0.0.0 8 6 x 1"}, 4, 1, "10.1.1.1",
                  8, 1, 6, 0, 0, {}},
        RouteCase{"deleted", {"route4 add 10.0.0.0 8 5 x 1", "route4 del 10.0.0.0 8 5 x 1"}, 4, 1, "10.1.1.1", -1},
        RouteCase{"delAbsentKeepsOthers",
                  {"route4 add 10.0.0.0 8 5 x 1", "route4 del 10.1.0.0 16 5 x 1"},
                  4, 1, "10.1.1.1", 8, 1, 5, 0, 0, {}},
        RouteCase{"otherVrf", {"route4 add 10.0.0.0 8 5 x 1"}, 4, 2, "10.1.1.1", -1},
        RouteCase{"myaddr", {"myaddr4 add 10.0.0.1 32 x 3"}, 4, 3, "10.0.0.1", 32, 2, 0, 0, 0, {}},
        RouteCase{"labroute", {"labroute4 add 10.0.0.0 8 5 x 1 777"}, 4, 1, "10.0.0.9", 8, 3, 5, 777, 0, {}},
        RouteCase{"vpnroute", {"vpnroute4 add 10.0.0.0 8 5 x 1 777 888"}, 4, 1, "10.0.0.9", 8, 4, 5, 777, 888, {}},
        RouteCase{"srvroute",
                  {"srvroute4 add 10.0.0.0 8 5 x 1 fd00::1:2"},
                  4, 1, "10.0.0.9", 8, 5, 5, 0, 0, {0xfd000000, 0, 0, 0x00010002}},
        RouteCase{"polroute",
                  {"polroute4 add 10.0.0.0 8 5 x 1 00112233445566778899aabbccddeeff"},
                  4, 1, "10.0.0.9", 8, 9, 5, 0, 0, {0x00112233, 0x44556677, 0x8899aabb, 0xccddeeff}},
        RouteCase{"mpolrouteShortId",
                  {"mpolroute6 add 2001:db8:: 32 5 x 1 0102"},
                  6, 1, "2001:db8::1", 32, 10, 5, 0, 0, {0x01020000, 0, 0, 0}},
        RouteCase{"droproute6", {"droproute6 add 2001:db8:: 32 3"}, 6, 3, "2001:db8:1::1", 32, 11, 0, 0, 0, {}},
        RouteCase{"mysrv4", {"mysrv4 add 2 fd00::1 7"}, 6, 2, "fd00::1", 128, 6, 0, 0, 0, {7, 0, 0, 0}},
        RouteCase{"mysrv6", {"mysrv6 add 2 fd00::1 7"}, 6, 2, "fd00::1", 128, 7, 0, 0, 0, {7, 0, 0, 0}},
        RouteCase{"bridgesrv", {"bridgesrv add 9 4 fd00::9"}, 6, 4, "fd00::9", 128, 8, 0, 0, 0, {9, 0, 0, 0}},
        RouteCase{"mysrv4Del", {"mysrv4 add 2 fd00::1 7", "mysrv4 del 2 fd00::1 7"}, 6, 2, "fd00::1", -1},
        RouteCase{"longestWins",
                  {"route6 add 2001:db8:: 32 5 x 1", "route6 add 2001:db8:1:: 48 6 x 1", "route6 add ::1 127 7 x 1"},
                  6, 1, "2001:db8:1::5", 48, 1, 6, 0, 0, {}},
        RouteCase{"oddPrefix", {"route6 add ::1 127 7 x 1"}, 6, 1, "::", 127, 1, 7, 0, 0, {}},
        RouteCase{"neighHostRoute",
                  {"neigh4 add 100 10.1.0.2 02:00:00:00:00:01 1 02:00:00:00:00:02 0"},
                  4, 1, "10.1.0.2", 32, 1, 100, 0, 0, {}},
        RouteCase{"neigh6HostRoute",
                  {"neigh6 add 101 fe80::2 02:00:00:00:00:01 5 02:00:00:00:00:02 0"},
                  6, 5, "fe80::2", 128, 1, 101, 0, 0, {}},
        RouteCase{"pwheneiHostRoute",
                  {"pwhenei6 add 102 fe80::3 02:00:00:00:00:01 5 02:00:00:00:00:02 0 130 02:00:00:00:00:03 "
                   "02:00:00:00:00:04 16 17"},
                  6, 5, "fe80::3", 128, 1, 102, 0, 0, {}},
        RouteCase{"neigh6DelWithoutMacs",
                  {"neigh6 add 101 fe80::2 02:00:00:00:00:01 5 02:00:00:00:00:02 0", "neigh6 del 101 fe80::2 x 5"},
                  6, 5, "fe80::2", -1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(VrfCommands, NamingAVrfCreatesItWithItsTables) {
    testhost::start(2, 1);
    EXPECT_EQ(vrf2rib4_find(1), nullptr);
    testhost::command("route4 del 10.0.0.0 8 5 x 1");
    vrf2rib_entry *v = vrf2rib4_find(1);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->routes.recordSize, int(sizeof(route4_entry)));
    EXPECT_EQ(v->nat.keyWords, 5);
    EXPECT_EQ(v->tunnels.keyWords, 5);
    EXPECT_EQ(v->mcast.keyWords, 2);
    EXPECT_EQ(v->polkaIdx.keyWords, 1);
    EXPECT_NE(v->nat.records, nullptr);
    // the VRF-wide lists stay without storage until their first command
    EXPECT_EQ(v->copp.records, nullptr);
    EXPECT_EQ(v->pbr.records, nullptr);
    testhost::command("droproute6 add 2001:db8:: 32 3");
    vrf2rib_entry *v6 = vrf2rib6_find(3);
    ASSERT_NE(v6, nullptr);
    EXPECT_EQ(v6->routes.recordSize, int(sizeof(route6_entry)));
    EXPECT_EQ(v6->nat.keyWords, 11);
    EXPECT_EQ(v6->mcast.keyWords, 8);
    EXPECT_EQ(vrf2rib4_find(3), nullptr);
}

TEST(VrfCommands, RouteReplacementRestartsCounters) {
    testhost::start(2, 1);
    testhost::command("route4 add 10.0.0.0 8 5 x 1");
    route4_entry *r = find4(1, "10.0.0.1");
    ASSERT_NE(r, nullptr);
    counterAdd(r->counters + kRouteHits, 7, 0);
    counterAdd(r->counters + kRouteSourceHits, 0, 9);
    CounterId before = r->counters;
    ASSERT_EQ(testhost::hits(r->counters, kRouteSourceHits).bytes, 9);
    testhost::command("route4 add 10.0.0.0 8 6 x 1");
    route4_entry *again = find4(1, "10.0.0.1");
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again, r);  // a new copy; the old one is retired
    EXPECT_NE(again->counters, before);  // with a new block
    EXPECT_EQ(testhost::hits(again->counters, kRouteHits).packets, 0);
    EXPECT_EQ(testhost::hits(again->counters, kRouteSourceHits).bytes, 0);
    EXPECT_EQ(again->nexthop, 6);
}

TEST(VrfCommands, SamplerIntervalAndDel) {
    testhost::start(2, 1);
    testhost::command("sampler4 add 1 5");
    testhost::command("sampler6 add 2 9");
    EXPECT_EQ(vrf2rib4_find(1)->sampler, 5);
    EXPECT_EQ(vrf2rib6_find(2)->sampler, 9);
    testhost::command("sampler4 del 1 x");
    EXPECT_EQ(vrf2rib4_find(1)->sampler, 0);
    EXPECT_EQ(vrf2rib6_find(2)->sampler, 9);
}

neigh_entry *neigh(int id) { return neigh_find(id); }

TEST(NeighbourCommands, Neigh4ReplacesWholeRecord) {
    testhost::start(2, 1);
    testhost::command("neigh4 add 100 10.1.0.2 02:00:00:00:00:01 1 02:00:00:00:00:02 1");
    counterAdd(neigh(100)->counters, 3, 0);
    ASSERT_EQ(testhost::hits(neigh(100)->counters).packets, 3);
    testhost::command("neigh4 add 100 10.1.0.2 0a:0b:0c:0d:0e:0f 1 02:00:00:00:00:02 0");
    ASSERT_EQ(neigh_table.count, 1);
    neigh_entry *n = neigh(100);
    const unsigned char dmac[6] = {0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
    EXPECT_EQ(memcmp(n->dmac, dmac, 6), 0);
    EXPECT_EQ(testhost::hits(n->counters).packets, 0);
    EXPECT_EQ(n->command, 1);
    EXPECT_EQ(n->tunFamily, 0);
    EXPECT_EQ(n->vrf, 1);
    EXPECT_EQ(n->port, 0);
    EXPECT_EQ(n->aclport, 0);
}

TEST(NeighbourCommands, PseudowireHeadEndFields) {
    testhost::start(2, 1);
    testhost::command(
        "pwhenei4 add 300 10.5.0.1 02:00:00:00:00:01 2 02:00:00:00:00:02 1 140 02:00:00:00:00:03 "
        "02:00:00:00:00:04 1000 2000");
    neigh_entry *n = neigh(300);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->command, 13);
    EXPECT_EQ(n->vrf, 2);
    EXPECT_EQ(n->port, 1);
    EXPECT_EQ(n->aclport, 140);
    EXPECT_EQ(n->pwDmac[5], 3);
    EXPECT_EQ(n->pwSmac[5], 4);
    EXPECT_EQ(n->srcPort, 1000);
    EXPECT_EQ(n->dstPort, 2000);
    route4_entry *r = find4(2, "10.5.0.1");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->nexthop, 300);
    testhost::command("pwhenei4 del 300 10.5.0.1 x 2");
    EXPECT_EQ(neigh(300), nullptr);
    EXPECT_EQ(find4(2, "10.5.0.1"), nullptr);
}

TEST(NeighbourCommands, LabelStackNeighbourFieldsAndShortLines) {
    testhost::start(2, 1);
    testhost::command(
        "labsnei add 400 02:00:00:00:00:01 3 02:00:00:00:00:02 1 150 10 11 12 13 14 15 16 17 18 19 20");
    neigh_entry *n = neigh(400);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->command, 14);
    EXPECT_EQ(n->tunParam, 10);
    EXPECT_EQ(n->dstPort, 11);
    EXPECT_EQ(n->srcPort, 12);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(n->srcAddr[i], uint32_t(13 + i));
        EXPECT_EQ(n->dstAddr[i], uint32_t(17 + i));
    }
    EXPECT_EQ(n->aclport, 150);
    // no route for a label-stack neighbour
    EXPECT_EQ(vrf2rib4_find(3), nullptr);
    testhost::command("labsnei add 401");
    ASSERT_NE(neigh(401), nullptr);
    EXPECT_EQ(neigh(401)->tunParam, 0);
    EXPECT_EQ(neigh(401)->port, 0);
    testhost::command("labsnei del 400");
    EXPECT_EQ(neigh(400), nullptr);
    EXPECT_NE(neigh(401), nullptr);
}

}  // namespace
