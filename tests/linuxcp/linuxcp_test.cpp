// The kernel-to-data-plane translation of qarel-linuxcp: netlink messages
// (recorded from the kernel, or built with libnl for devices this kernel
// lacks) go in, command lines come out.
#include <gtest/gtest.h>
#include <netlink/addr.h>
#include <netlink/msg.h>
#include <netlink/route/link.h>
#include <netlink/route/link/vlan.h>
#include <netlink/route/link/vrf.h>
#include <netlink/route/neighbour.h>
#include <netlink/route/route.h>
#include <linux/nexthop.h>
#include <linux/rtnetlink.h>

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tools/linuxcp/kernel.h"
#include "tools/linuxcp/mirror.h"
#include "tools/linuxcp/routes.h"
#include "tests/support/resident.h"

namespace {

using lcp::Mirror;

struct Recorder {
    std::vector<std::string> lines;
    Mirror mirror{[this](const std::string &l) { lines.push_back(l); }};
    Recorder() { mirror.connected(); }
    // Lines sent since the last call.
    std::vector<std::string> take() {
        mirror.flush();
        std::vector<std::string> out;
        out.swap(lines);
        return out;
    }
};

std::vector<std::vector<unsigned char>> recordedMessages() {
    std::ifstream in(std::string(QAREL_SOURCE_DIR) + "/tests/linuxcp/kernel-messages.txt");
    std::vector<std::vector<unsigned char>> msgs;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream f(line);
        int type;
        std::string hex;
        f >> type >> hex;
        std::vector<unsigned char> m;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) m.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
        msgs.push_back(m);
    }
    return msgs;
}

void feed(Mirror &m, nl_msg *msg) {
    nlmsghdr *h = nlmsg_hdr(msg);
    ASSERT_GT(lcp::feedMessages(m, h, h->nlmsg_len), 0);
    nlmsg_free(msg);
}

nl_addr *addr(const char *text) {
    nl_addr *a = nullptr;
    EXPECT_EQ(nl_addr_parse(text, AF_UNSPEC, &a), 0) << text;
    return a;
}

void feedLink(Mirror &m, rtnl_link *l) {
    nl_msg *msg = nullptr;
    ASSERT_EQ(rtnl_link_build_add_request(l, NLM_F_CREATE, &msg), 0);
    feed(m, msg);
    rtnl_link_put(l);
}

rtnl_link *tap(int ifindex, const char *name, const char *mac) {
    rtnl_link *l = rtnl_link_alloc();
    rtnl_link_set_ifindex(l, ifindex);
    rtnl_link_set_name(l, name);
    nl_addr *a = addr(mac);
    rtnl_link_set_addr(l, a);
    nl_addr_put(a);
    rtnl_link_set_flags(l, IFF_UP);
    rtnl_link_set_mtu(l, 1500);
    return l;
}

void feedRoute(Mirror &m, uint32_t table, const char *dst, int oif, const char *gw) {
    rtnl_route *r = rtnl_route_alloc();
    rtnl_route_set_table(r, table);
    rtnl_route_set_type(r, RTN_UNICAST);
    nl_addr *d = addr(dst);
    rtnl_route_set_dst(r, d);
    nl_addr_put(d);
    rtnl_nexthop *nh = rtnl_route_nh_alloc();
    rtnl_route_nh_set_ifindex(nh, oif);
    nl_addr *g = addr(gw);
    rtnl_route_nh_set_gateway(nh, g);
    nl_addr_put(g);
    rtnl_route_add_nexthop(r, nh);
    nl_msg *msg = nullptr;
    ASSERT_EQ(rtnl_route_build_add_request(r, NLM_F_CREATE, &msg), 0);
    feed(m, msg);
    rtnl_route_put(r);
}

void feedNeigh(Mirror &m, int ifindex, const char *ip, const char *mac) {
    rtnl_neigh *n = rtnl_neigh_alloc();
    rtnl_neigh_set_ifindex(n, ifindex);
    nl_addr *d = addr(ip);
    rtnl_neigh_set_dst(n, d);
    nl_addr_put(d);
    nl_addr *l = addr(mac);
    rtnl_neigh_set_lladdr(n, l);
    nl_addr_put(l);
    rtnl_neigh_set_state(n, NUD_REACHABLE);
    nl_msg *msg = nullptr;
    ASSERT_EQ(rtnl_neigh_build_add_request(n, NLM_F_CREATE, &msg), 0);
    feed(m, msg);
    rtnl_neigh_put(n);
}

bool has(const std::vector<std::string> &v, const std::string &line) { return std::find(v.begin(), v.end(), line) != v.end(); }

}  // namespace

// The kernel's own notifications for a tap that gets addresses, neighbours,
// routes and then loses them again.
TEST(LinuxcpTranslation, RecordedKernelMessages) {
    Recorder r;
    r.mirror.addPort(2, 0);
    std::vector<std::string> all = r.take();
    for (const auto &m : recordedMessages()) {
        ASSERT_GE(lcp::feedMessages(r.mirror, m.data(), m.size()), 1);
        for (auto &l : r.take()) all.push_back(l);
    }
    // In this order, each once.
    const std::vector<std::string> expected = {
        "portvrf_add_0_1",
        "myaddr4_add_10.1.0.1_32_0_1",
        "myaddr4_add_10.1.0.0_24_0_1",
        "myaddr6_add_fd01::1_128_0_1",
        "neigh4_add_4096_10.1.0.2_02:00:00:00:01:02_1_02:00:00:00:01:01_0",
        "neigh6_add_4097_fd01::2_02:00:00:00:01:02_1_02:00:00:00:01:01_0",
        "route4_add_10.99.0.0_16_4096_0_1",
        "route6_add_fd99::_32_4097_0_1",
        "droproute4_add_10.66.0.0_16_1",
        "route4_del_10.99.0.0_16_4096_0_1",
        "neigh4_del_4096_10.1.0.2_02:00:00:00:01:02_1_02:00:00:00:01:01_0",
        "myaddr4_del_10.1.0.1_32_0_1",
    };
    size_t at = 0;
    for (const auto &line : all) {
        EXPECT_EQ(std::count(all.begin(), all.end(), line), 1) << line;
        if (at < expected.size() && line == expected[at]) at++;
    }
    EXPECT_EQ(at, expected.size()) << "missing from the lines sent: " << (at < expected.size() ? expected[at] : "");
    EXPECT_TRUE(has(all, "myaddr4_del_10.1.0.0_24_0_1"));
    // Nothing of the local table (broadcast, local addresses) is mirrored.
    for (const auto &line : all) EXPECT_EQ(line.find("255.255"), std::string::npos) << line;
}

// A VLAN device on a tap becomes a sub-interface; a VRF device maps its
// table to a VRF of its own, for the taps enslaved to it and their routes.
TEST(LinuxcpTranslation, VlanAndVrfDevices) {
    Recorder r;
    r.mirror.addPort(2, 0);
    feedLink(r.mirror, tap(2, "qa-p0", "02:00:00:00:01:01"));
    r.take();

    rtnl_link *vlan = rtnl_link_vlan_alloc();
    rtnl_link_set_ifindex(vlan, 7);
    rtnl_link_set_name(vlan, "qa-p0.100");
    rtnl_link_set_link(vlan, 2);
    rtnl_link_vlan_set_id(vlan, 100);
    nl_addr *mac = addr("02:00:00:00:01:01");
    rtnl_link_set_addr(vlan, mac);
    nl_addr_put(mac);
    feedLink(r.mirror, vlan);
    auto lines = r.take();
    EXPECT_TRUE(has(lines, "portvlan_add_128_0_100"));
    EXPECT_TRUE(has(lines, "portvrf_add_128_1"));
    feedNeigh(r.mirror, 7, "10.3.0.2", "02:00:00:00:03:02");
    EXPECT_EQ(r.take(), std::vector<std::string>{"neigh4_add_4096_10.3.0.2_02:00:00:00:03:02_1_02:00:00:00:01:01_128"});
    int parent = -1, tag = -1;
    ASSERT_TRUE(r.mirror.subifOf(128, &parent, &tag));
    EXPECT_EQ(parent, 0);
    EXPECT_EQ(tag, 100);

    rtnl_link *vrf = rtnl_link_vrf_alloc();
    rtnl_link_set_ifindex(vrf, 8);
    rtnl_link_set_name(vrf, "blue");
    ASSERT_EQ(rtnl_link_vrf_set_tableid(vrf, 10), 0);
    feedLink(r.mirror, vrf);
    rtnl_link *enslaved = tap(2, "qa-p0", "02:00:00:00:01:01");
    rtnl_link_set_master(enslaved, 8);
    feedLink(r.mirror, enslaved);
    lines = r.take();
    EXPECT_TRUE(has(lines, "portvrf_add_0_2")) << "the tap moves to the VRF of table 10";
    feedRoute(r.mirror, 10, "10.5.0.0/16", 2, "10.1.0.9");
    feedRoute(r.mirror, 20, "10.6.0.0/16", 2, "10.1.0.9");  // a table without a VRF device
    lines = r.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("route4_add_10.5.0.0_16_", 0), 0u);
    EXPECT_EQ(lines[0].substr(lines[0].size() - 4), "_0_2");
    // The gateway is not known yet: the kernel is asked to resolve it.
    auto want = r.mirror.takeResolves();
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(want.back().ifindex, 2);
    EXPECT_EQ(want.back().ip.text(), "10.1.0.9");
}

// Connection faults: a data plane that connects again gets everything
// again, a resync after lost notifications sends exactly the differences,
// and neighbour ids come back to the pool.
TEST(LinuxcpTranslation, ReconnectResyncAndIdReuse) {
    Recorder r;
    r.mirror.addPort(2, 0);
    lcp::Link l;
    l.ifindex = 2;
    l.name = "qa-p0";
    l.up = true;
    l.mtu = 1500;
    l.hasMac = true;
    l.mac = lcp::Mac{{2, 0, 0, 0, 1, 1}};
    r.mirror.link(l, false);
    auto ip = [](const char *s) {
        lcp::Ip v;
        v.family = strchr(s, ':') ? AF_INET6 : AF_INET;
        inet_pton(v.family, s, v.a);
        return v;
    };
    auto route = [&](const char *dst, int len, const char *gw) {
        lcp::Route rt;
        rt.dst = ip(dst);
        rt.dstLen = len;
        rt.oif = 2;
        rt.hasGw = true;
        rt.gw = ip(gw);
        return rt;
    };
    lcp::Neigh n;
    n.ifindex = 2;
    n.ip = ip("10.1.0.2");
    n.usable = true;
    n.mac = lcp::Mac{{2, 0, 0, 0, 1, 2}};
    r.mirror.neigh(n, false);
    r.mirror.route(route("10.8.0.0", 16, "10.1.0.2"), false);
    r.mirror.route(route("10.9.0.0", 16, "10.1.0.2"), false);
    auto first = r.take();
    EXPECT_EQ(first.size(), 4u);  // port, neighbour, two routes

    // The data plane goes away; 10.9/16 is deleted meanwhile.
    r.mirror.disconnected();
    r.mirror.route(route("10.9.0.0", 16, "10.1.0.2"), true);
    EXPECT_TRUE(r.take().empty()) << "nothing is sent without a data plane";
    r.mirror.connected();
    auto again = r.take();
    EXPECT_EQ(again, (std::vector<std::string>{"portvrf_add_0_1",
                                               "neigh4_add_4096_10.1.0.2_02:00:00:00:01:02_1_02:00:00:00:01:01_0",
                                               "route4_add_10.8.0.0_16_4096_0_1"}));

    // Lost notifications: the dump no longer has 10.8/16 but has 10.7/16.
    r.mirror.beginResync();
    r.mirror.link(l, false);
    r.mirror.neigh(n, false);
    r.mirror.route(route("10.7.0.0", 16, "10.1.0.2"), false);
    r.mirror.endResync();
    EXPECT_EQ(r.take(), (std::vector<std::string>{"route4_del_10.8.0.0_16_4096_0_1", "route4_add_10.7.0.0_16_4096_0_1"}));

    // A gateway change moves the route to a new id; the neighbour leaves and
    // its id is reused by the next one.
    r.mirror.route(route("10.7.0.0", 16, "10.1.0.3"), false);
    EXPECT_EQ(r.take(), std::vector<std::string>{"route4_add_10.7.0.0_16_4097_0_1"});
    r.mirror.neigh(n, true);
    EXPECT_EQ(r.take(), std::vector<std::string>{"neigh4_del_4096_10.1.0.2_02:00:00:00:01:02_1_02:00:00:00:01:01_0"});
    lcp::Neigh other = n;
    other.ip = ip("10.1.0.4");
    r.mirror.neigh(other, false);
    EXPECT_EQ(r.take(), std::vector<std::string>{"neigh4_add_4096_10.1.0.4_02:00:00:00:01:02_1_02:00:00:00:01:01_0"});
    // A MAC change keeps the id.
    other.mac.b[5] = 9;
    r.mirror.neigh(other, false);
    EXPECT_EQ(r.take(), std::vector<std::string>{"neigh4_add_4096_10.1.0.4_02:00:00:00:01:09_1_02:00:00:00:01:01_0"});
    // A neighbour that turns failed leaves the data plane.
    other.usable = false;
    r.mirror.neigh(other, false);
    EXPECT_EQ(r.take(), std::vector<std::string>{"neigh4_del_4096_10.1.0.4_02:00:00:00:01:09_1_02:00:00:00:01:01_0"});
    // Tap state and MTU that differ from the defaults, and back.
    l.up = false;
    l.mtu = 9000;
    r.mirror.link(l, false);
    auto down = r.take();
    EXPECT_TRUE(has(down, "state_0_0"));
    EXPECT_TRUE(has(down, "mtu_0_9000"));
    l.up = true;
    l.mtu = 1500;
    r.mirror.link(l, false);
    auto up = r.take();
    EXPECT_TRUE(has(up, "state_0_1"));
    EXPECT_TRUE(has(up, "mtu_0_1500"));
}

// A punt for a host behind a connected prefix asks the kernel to resolve
// it; one for the router itself does not; the number pending is bounded.
TEST(LinuxcpTranslation, PuntedTrafficResolvesHostsOfConnectedPrefixes) {
    Recorder r;
    r.mirror.addPort(2, 0);
    r.mirror.addPort(3, 1);
    lcp::Addr a;
    a.ifindex = 3;
    a.ip.family = AF_INET;
    inet_pton(AF_INET, "10.2.0.1", a.ip.a);
    a.prefixLen = 16;
    r.mirror.addr(a, false);
    lcp::Ip dst;
    dst.family = AF_INET;
    inet_pton(AF_INET, "10.2.0.1", dst.a);
    r.mirror.punted(0, dst);
    EXPECT_TRUE(r.mirror.takeResolves().empty());
    for (int i = 0; i < int(lcp::kMaxResolving) + 100; i++) {
        dst.a[2] = uint8_t(i >> 8);
        dst.a[3] = uint8_t(i);
        r.mirror.punted(0, dst);
        r.mirror.punted(0, dst);  // a second punt asks nothing new
    }
    auto want = r.mirror.takeResolves();
    EXPECT_EQ(want.size(), lcp::kMaxResolving - 0u);
    EXPECT_EQ(want.front().ifindex, 3) << "resolved on the interface with the prefix";
}

// The route records' hash table against an ordered map: random insertions
// and erasures (backward-shift deletion must leave every probe sequence
// whole), growth, and compaction after most of the table is gone.
TEST(LinuxcpRouteStore, MatchesAMapThroughInsertEraseAndCompaction) {
    lcp::RouteStore store;
    std::map<std::tuple<uint32_t, int, int, uint32_t>, uint32_t> ref;  // key -> record's table field copy
    uint64_t seed = 12345;
    auto rnd = [&] {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return uint32_t(seed >> 33);
    };
    auto key = [](uint32_t v, uint8_t *a) {
        memset(a, 0, 16);
        a[0] = uint8_t(v >> 24);
        a[1] = uint8_t(v >> 16);
        a[2] = uint8_t(v >> 8);
        a[3] = uint8_t(v);
    };
    uint8_t a[16];
    for (int round = 0; round < 200000; round++) {
        // Few distinct keys, so that erasures hit full clusters.
        uint32_t v = rnd() % 30000, table = 254 + rnd() % 2;
        int len = 24 + int(rnd() % 9);
        key(v, a);
        auto k = std::make_tuple(table, AF_INET, len, v);
        if (rnd() % 3 == 0) {
            uint32_t i = store.find(table, AF_INET, len, a);
            ASSERT_EQ(i != lcp::kNoRecord, ref.count(k) == 1) << round;
            if (i != lcp::kNoRecord) {
                store.erase(i);
                ref.erase(k);
            }
        } else {
            uint32_t i = store.insert(table, AF_INET, len, a);
            EXPECT_EQ(store[i].table, table);
            EXPECT_EQ(store[i].len, len);
            ref[k] = table;
        }
    }
    ASSERT_EQ(store.size(), ref.size());
    for (const auto &[k, t] : ref) {
        key(std::get<3>(k), a);
        ASSERT_NE(store.find(std::get<0>(k), AF_INET, std::get<2>(k), a), lcp::kNoRecord);
    }
    // An IPv6 key that shares its first four bytes is another route.
    key(7, a);
    a[15] = 1;
    EXPECT_EQ(store.find(254, AF_INET6, 24, a), lcp::kNoRecord);
    // All but a hundred go; compaction gives the memory back and keeps them.
    size_t full = store.bytes();
    size_t kept = 0;
    for (auto it = ref.begin(); it != ref.end();) {
        if (kept < 100) {
            kept++;
            ++it;
            continue;
        }
        key(std::get<3>(it->first), a);
        store.erase(store.find(std::get<0>(it->first), AF_INET, std::get<2>(it->first), a));
        it = ref.erase(it);
    }
    store.compact();
    EXPECT_LT(store.bytes() * 8, full);
    EXPECT_EQ(store.size(), 100u);
    for (const auto &[k, t] : ref) {
        key(std::get<3>(k), a);
        EXPECT_NE(store.find(std::get<0>(k), AF_INET, std::get<2>(k), a), lcp::kNoRecord);
    }
}

namespace {

lcp::Ip ipOf(const char *s) {
    lcp::Ip v;
    v.family = strchr(s, ':') ? AF_INET6 : AF_INET;
    inet_pton(v.family, s, v.a);
    return v;
}

lcp::Route routeVia(uint32_t net, int len, const char *gw, int oif = 2) {
    lcp::Route rt;
    rt.dst.family = AF_INET;
    rt.dst.a[0] = uint8_t(net >> 24);
    rt.dst.a[1] = uint8_t(net >> 16);
    rt.dst.a[2] = uint8_t(net >> 8);
    rt.dst.a[3] = uint8_t(net);
    rt.dstLen = len;
    rt.oif = oif;
    rt.hasGw = true;
    rt.gw = ipOf(gw);
    return rt;
}

// A router with one tap (ifindex 2, port 0) and a neighbour on it.
void oneTap(Recorder &r) {
    r.mirror.addPort(2, 0);
    lcp::Link l;
    l.ifindex = 2;
    l.name = "qa-p0";
    l.up = true;
    l.mtu = 1500;
    l.hasMac = true;
    l.mac = lcp::Mac{{2, 0, 0, 0, 1, 1}};
    r.mirror.link(l, false);
    lcp::Neigh n;
    n.ifindex = 2;
    n.ip = ipOf("10.1.0.2");
    n.usable = true;
    n.mac = lcp::Mac{{2, 0, 0, 0, 1, 2}};
    r.mirror.neigh(n, false);
    r.take();
}

}  // namespace

// Route lines go out in batches as the connection takes them: the batches
// add up to exactly what one flush sends, changes made between batches are
// folded in (a route added and deleted before its turn is never sent), and
// a neighbour id that queued route lines may still name in the data plane
// is not given to another gateway until they are sent.
TEST(LinuxcpTranslation, RouteLinesInBatches) {
    Recorder r;
    oneTap(r);
    for (uint32_t i = 0; i < 1000; i++) r.mirror.route(routeVia(0x0a000000 + (i << 8), 24, "10.1.0.2"), false);
    EXPECT_EQ(r.mirror.wantedLines() - r.mirror.programmed(), 1000u);
    EXPECT_FALSE(r.mirror.flush(300));
    EXPECT_EQ(r.lines.size(), 300u);
    EXPECT_TRUE(r.mirror.routesPending());
    // Meanwhile the last route goes and one is added.
    r.mirror.route(routeVia(0x0a000000 + (999 << 8), 24, "10.1.0.2"), true);
    r.mirror.route(routeVia(0x0a650000, 16, "10.1.0.2"), false);
    while (!r.mirror.flush(300)) {
    }
    std::vector<std::string> all;
    all.swap(r.lines);
    EXPECT_EQ(all.size(), 1000u);
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size()) << "a line sent twice";
    EXPECT_FALSE(has(all, "route4_add_10.3.231.0_24_4096_0_1")) << "deleted before its turn, yet sent";
    EXPECT_TRUE(has(all, "route4_add_10.101.0.0_16_4096_0_1"));
    EXPECT_TRUE(has(all, "route4_add_10.3.230.0_24_4096_0_1"));
    EXPECT_EQ(r.mirror.programmed(), r.mirror.wantedLines());
    EXPECT_EQ(r.mirror.count('r'), 1000u);
    EXPECT_EQ(r.mirror.routeCount(), 1000u);

    // Every route moves to 10.1.0.3 and the neighbour 10.1.0.2 goes: its id
    // is free, but the data plane still has routes to it until their lines
    // are sent, so a new neighbour gets another id.
    for (uint32_t i = 0; i < 999; i++) r.mirror.route(routeVia(0x0a000000 + (i << 8), 24, "10.1.0.3"), false);
    r.mirror.route(routeVia(0x0a650000, 16, "10.1.0.3"), false);
    lcp::Neigh gone;
    gone.ifindex = 2;
    gone.ip = ipOf("10.1.0.2");
    r.mirror.neigh(gone, true);
    EXPECT_FALSE(r.mirror.flush(10));
    lcp::Neigh other;
    other.ifindex = 2;
    other.ip = ipOf("10.1.0.9");
    other.usable = true;
    other.mac = lcp::Mac{{2, 0, 0, 0, 1, 9}};
    r.mirror.neigh(other, false);
    EXPECT_NE(r.mirror.neighbourIdOf(2, other.ip), 4096);
    while (!r.mirror.flush(100)) {
    }
    // Once they are, the id is free again.
    lcp::Neigh third = other;
    third.ip = ipOf("10.1.0.10");
    r.mirror.neigh(third, false);
    r.mirror.flush();
    EXPECT_EQ(r.mirror.neighbourIdOf(2, third.ip), 4096);
}

// A full table in few bytes a route: the records, their index and the
// interned next hops, measured as the process's resident memory.
TEST(LinuxcpTranslation, RouteMemoryPerRoute) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's shadow and quarantine are resident too";
#endif
    constexpr uint32_t kRoutes = 250000;
    long before = residentBytes();
    ASSERT_GT(before, 0);
    {
        Recorder r;
        oneTap(r);
        size_t lines = 0;
        for (uint32_t i = 0; i < kRoutes; i++)
            r.mirror.route(routeVia(0x0b000000 + i, 32, i % 2 ? "10.1.0.2" : "10.1.0.3"), false);
        // Sent as the connection would take them, a batch at a time.
        while (!r.mirror.flush(20000)) {
            lines += r.lines.size();
            std::vector<std::string>().swap(r.lines);
        }
        lines += r.lines.size();
        std::vector<std::string>().swap(r.lines);
        EXPECT_EQ(lines, size_t(kRoutes));
        long grown = residentBytes() - before;
        EXPECT_LE(grown / long(kRoutes), 300) << grown << " bytes resident for " << kRoutes << " routes";
        EXPECT_LE(r.mirror.routeBytes() / kRoutes, 100u);
        printf("resident %ld bytes, %ld a route; route records %zu bytes\n", grown, grown / long(kRoutes),
               r.mirror.routeBytes());
        // The table withdrawn: the records are compacted and the memory
        // goes back to the system.
        for (uint32_t i = 0; i < kRoutes; i++)
            r.mirror.route(routeVia(0x0b000000 + i, 32, i % 2 ? "10.1.0.2" : "10.1.0.3"), true);
        while (!r.mirror.flush(20000)) std::vector<std::string>().swap(r.lines);
        std::vector<std::string>().swap(r.lines);
        EXPECT_LT(r.mirror.routeBytes(), 1u << 20);
        long left = residentBytes() - before;
        printf("after the withdrawal %ld bytes resident\n", left);
        EXPECT_LE(left, grown / 4) << "of " << grown;
    }
}

// With the main table in VRF 2 (--vrf 2), a VRF device's table gets
// another VRF: the two tables' routes of one prefix stay apart.
TEST(LinuxcpTranslation, VrfDeviceNeverSharesTheMainTablesVrf) {
    std::vector<std::string> lines;
    Mirror m([&](const std::string &l) { lines.push_back(l); }, 2);
    m.connected();
    m.addPort(2, 0);
    lcp::Link vrf;
    vrf.ifindex = 8;
    vrf.name = "blue";
    vrf.kind = "vrf";
    vrf.vrfTable = 10;
    m.link(vrf, false);
    lcp::Route main = routeVia(0x0a050000, 16, "10.1.0.9");
    lcp::Route blue = main;
    blue.table = 10;
    m.route(main, false);
    m.route(blue, false);
    m.flush();
    EXPECT_TRUE(has(lines, "route4_add_10.5.0.0_16_4096_0_2"));
    EXPECT_TRUE(has(lines, "route4_add_10.5.0.0_16_4096_0_3")) << ::testing::PrintToString(lines);
}

namespace {

// A multipath route of (tap ifindex, gateway, libnl weight, nexthop flags)
// next hops, fed as the kernel's RTA_MULTIPATH message.
struct Path {
    int oif;
    const char *gw;
    int weight;  // rtnh_hops: the kernel's weight less one
    unsigned flags;
};
void feedMultipath(Mirror &m, const char *dst, const std::vector<Path> &paths, bool del = false) {
    rtnl_route *r = rtnl_route_alloc();
    rtnl_route_set_table(r, lcp::kTableMain);
    rtnl_route_set_type(r, RTN_UNICAST);
    nl_addr *d = addr(dst);
    rtnl_route_set_dst(r, d);
    nl_addr_put(d);
    for (const Path &p : paths) {
        rtnl_nexthop *nh = rtnl_route_nh_alloc();
        rtnl_route_nh_set_ifindex(nh, p.oif);
        nl_addr *g = addr(p.gw);
        rtnl_route_nh_set_gateway(nh, g);
        nl_addr_put(g);
        rtnl_route_nh_set_weight(nh, uint8_t(p.weight));
        rtnl_route_nh_set_flags(nh, p.flags);
        rtnl_route_add_nexthop(r, nh);
    }
    nl_msg *msg = nullptr;
    if (del)
        ASSERT_EQ(rtnl_route_build_del_request(r, 0, &msg), 0);
    else
        ASSERT_EQ(rtnl_route_build_add_request(r, NLM_F_CREATE, &msg), 0);
    feed(m, msg);
    rtnl_route_put(r);
}

lcp::Link tapLink(int ifindex, const char *name, uint8_t last) {
    lcp::Link l;
    l.ifindex = ifindex;
    l.name = name;
    l.up = true;
    l.mtu = 1500;
    l.hasMac = true;
    l.mac = lcp::Mac{{2, 0, 0, 0, last, 1}};
    return l;
}

}  // namespace

// A kernel multipath route becomes a next-hop group and a group route; a
// member whose link loses its carrier, goes down or that the kernel marks
// down leaves the group (the route line stays), and comes back.
TEST(LinuxcpTranslation, MultipathRoutesBecomeGroups) {
    Recorder r;
    r.mirror.addPort(2, 0);
    r.mirror.addPort(3, 1);
    lcp::Link p0 = tapLink(2, "qa-p0", 1), p1 = tapLink(3, "qa-p1", 2);
    r.mirror.link(p0, false);
    r.mirror.link(p1, false);
    r.take();
    const std::vector<Path> two = {{2, "10.1.0.2", 0, 0}, {3, "10.2.0.2", 1, 0}};
    feedMultipath(r.mirror, "10.9.0.0/24", two);
    EXPECT_EQ(r.take(), (std::vector<std::string>{"nhgroup_add_1_4096_1_4097_2", "grouproute4_add_10.9.0.0_24_1_0_1"}));
    // Another route over the same next hops shares the group.
    feedMultipath(r.mirror, "10.10.0.0/16", two);
    EXPECT_EQ(r.take(), std::vector<std::string>{"grouproute4_add_10.10.0.0_16_1_0_1"});

    struct Case {
        const char *what;
        std::function<void()> change;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"carrier off", [&] { p1.carrier = false; r.mirror.link(p1, false); }, {"nhgroup_add_1_4096_1"}},
        {"carrier on", [&] { p1.carrier = true; r.mirror.link(p1, false); }, {"nhgroup_add_1_4096_1_4097_2"}},
        {"tap down", [&] { p0.up = false; r.mirror.link(p0, false); }, {"state_0_0", "nhgroup_add_1_4097_2"}},
        {"tap up", [&] { p0.up = true; r.mirror.link(p0, false); }, {"state_0_1", "nhgroup_add_1_4096_1_4097_2"}},
        {"kernel marks one down",
         [&] { feedMultipath(r.mirror, "10.9.0.0/24", {{2, "10.1.0.2", 0, RTNH_F_LINKDOWN}, {3, "10.2.0.2", 1, 0}}); },
         {"nhgroup_add_1_4097_2"}},
        {"and up again", [&] { feedMultipath(r.mirror, "10.9.0.0/24", two); }, {"nhgroup_add_1_4096_1_4097_2"}},
        {"every member down: all stay",
         [&] {
             p0.carrier = p1.carrier = false;
             r.mirror.link(p0, false);
             r.mirror.link(p1, false);
         },
         {}},
    };
    for (const Case &c : cases) {
        c.change();
        auto got = r.take();
        std::vector<std::string> want = c.lines;
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << c.what;
    }
    p0.carrier = p1.carrier = true;
    r.mirror.link(p0, false);
    r.mirror.link(p1, false);
    r.take();
    // One route leaves: the group stays for the other; the last one takes
    // the group with it, after its route line.
    feedMultipath(r.mirror, "10.10.0.0/16", two, true);
    EXPECT_EQ(r.take(), std::vector<std::string>{"grouproute4_del_10.10.0.0_16_1_0_1"});
    feedMultipath(r.mirror, "10.9.0.0/24", two, true);
    EXPECT_EQ(r.take(), (std::vector<std::string>{"grouproute4_del_10.9.0.0_24_1_0_1", "nhgroup_del_1"}));
    // IPv6 (the freed ids are taken again), and a single next hop is a
    // plain route through the id its gateway had.
    feedMultipath(r.mirror, "2001:db8:9::/48", {{2, "fe80::2", 0, 0}, {3, "fe80::3", 0, 0}});
    EXPECT_EQ(r.take(), (std::vector<std::string>{"nhgroup_add_1_4096_1_4097_1", "grouproute6_add_2001:db8:9::_48_1_0_1"}));
    feedMultipath(r.mirror, "2001:db8:9::/48", {{3, "fe80::3", 0, 0}});
    EXPECT_EQ(r.take(), (std::vector<std::string>{"route6_add_2001:db8:9::_48_4097_0_1", "nhgroup_del_1"}));
    // The data plane's groups hold 32 members: a route of 40 names 32.
    std::vector<Path> many;
    std::vector<std::string> gateways;
    for (int i = 0; i < 40; i++) gateways.push_back("10.1.0." + std::to_string(10 + i));
    for (const auto &g : gateways) many.push_back({2, g.c_str(), 0, 0});
    feedMultipath(r.mirror, "10.11.0.0/16", many);
    auto lines = r.take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(std::count(lines[0].begin(), lines[0].end(), '_'), 2 + 2 * 32) << lines[0];
}

namespace {

// Raw netlink messages for nexthop objects and the routes through them (as
// the kernel sends them; libnl has no builder for the former).
struct RawMsg {
    std::vector<unsigned char> b;
    RawMsg(uint16_t type, const void *body, size_t size) {
        b.resize(NLMSG_LENGTH(size));
        auto *h = reinterpret_cast<nlmsghdr *>(b.data());
        h->nlmsg_type = type;
        memcpy(NLMSG_DATA(h), body, size);
        b.resize(NLMSG_ALIGN(b.size()));
    }
    RawMsg &attr(uint16_t type, const void *data, size_t size) {
        size_t at = b.size();
        b.resize(at + RTA_SPACE(size));
        auto *a = reinterpret_cast<rtattr *>(b.data() + at);
        a->rta_type = type;
        a->rta_len = uint16_t(RTA_LENGTH(size));
        if (size > 0) memcpy(RTA_DATA(a), data, size);
        return *this;
    }
    RawMsg &u32(uint16_t type, uint32_t v) { return attr(type, &v, 4); }
    void feed(Mirror &m) {
        reinterpret_cast<nlmsghdr *>(b.data())->nlmsg_len = uint32_t(b.size());
        ASSERT_EQ(lcp::feedMessages(m, b.data(), b.size()), 1);
    }
};

void nexthopVia(Mirror &m, uint32_t id, int oif, const char *gw) {
    nhmsg nh{};
    nh.nh_family = AF_INET;
    in_addr a;
    inet_pton(AF_INET, gw, &a);
    RawMsg(RTM_NEWNEXTHOP, &nh, sizeof(nh)).u32(NHA_ID, id).u32(NHA_OIF, uint32_t(oif)).attr(NHA_GATEWAY, &a, 4).feed(m);
}

// members: (id, weight) pairs, weight as in ip-nexthop (1 .. 256).
void nexthopGroup(Mirror &m, uint32_t id, const std::vector<std::pair<uint32_t, int>> &members) {
    nhmsg nh{};
    std::vector<nexthop_grp> g;
    for (const auto &[mid, w] : members) {
        nexthop_grp e{};
        e.id = mid;
        e.weight = uint8_t(w - 1);
        g.push_back(e);
    }
    RawMsg(RTM_NEWNEXTHOP, &nh, sizeof(nh)).u32(NHA_ID, id).attr(NHA_GROUP, g.data(), g.size() * sizeof(g[0])).feed(m);
}

void nexthopGone(Mirror &m, uint32_t id) {
    nhmsg nh{};
    RawMsg(RTM_DELNEXTHOP, &nh, sizeof(nh)).u32(NHA_ID, id).feed(m);
}

void routeVia(Mirror &m, const char *dst, int len, uint32_t nhid) {
    rtmsg rt{};
    rt.rtm_family = AF_INET;
    rt.rtm_dst_len = uint8_t(len);
    rt.rtm_table = RT_TABLE_MAIN;
    rt.rtm_type = RTN_UNICAST;
    in_addr a;
    inet_pton(AF_INET, dst, &a);
    RawMsg(RTM_NEWROUTE, &rt, sizeof(rt)).attr(RTA_DST, &a, 4).u32(RTA_NH_ID, nhid).feed(m);
}

}  // namespace

// Routes through kernel nexthop objects (FRR's way): a group object is a
// next-hop group whose line follows the object; a single one a plain
// route; a blackhole a drop route.  The kernel's silent removal of the
// objects on a link that loses its carrier, and of the routes through
// them, is followed; a group left empty takes its routes with it.
TEST(LinuxcpTranslation, NexthopObjects) {
    Recorder r;
    r.mirror.addPort(2, 0);
    r.mirror.addPort(3, 1);
    lcp::Link p0 = tapLink(2, "qa-p0", 1), p1 = tapLink(3, "qa-p1", 2);
    r.mirror.link(p0, false);
    r.mirror.link(p1, false);
    r.take();
    nexthopVia(r.mirror, 12, 2, "10.1.0.2");
    nexthopVia(r.mirror, 13, 3, "10.2.0.2");
    nexthopGroup(r.mirror, 20, {{12, 1}, {13, 2}});
    EXPECT_TRUE(r.take().empty()) << "objects alone program nothing";

    struct Case {
        const char *what;
        std::function<void()> change;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"route through the group", [&] { routeVia(r.mirror, "10.9.0.0", 24, 20); },
         {"nhgroup_add_1_4096_1_4097_2", "grouproute4_add_10.9.0.0_24_1_0_1"}},
        {"route through one object", [&] { routeVia(r.mirror, "10.7.0.0", 24, 13); },
         {"route4_add_10.7.0.0_24_4097_0_1"}},
        {"group replaced", [&] { nexthopGroup(r.mirror, 20, {{12, 1}}); }, {"nhgroup_add_1_4096_1"}},
        {"group back", [&] { nexthopGroup(r.mirror, 20, {{12, 1}, {13, 1}}); }, {"nhgroup_add_1_4096_1_4097_1"}},
        {"carrier lost: the kernel flushes object 13",
         [&] {
             p1.carrier = false;
             r.mirror.link(p1, false);
         },
         {"nhgroup_add_1_4096_1", "route4_del_10.7.0.0_24_4097_0_1"}},
        {"carrier back: nothing returns by itself",
         [&] {
             p1.carrier = true;
             r.mirror.link(p1, false);
         },
         {}},
        {"a blackhole object",
         [&] {
             nhmsg nh{};
             RawMsg(RTM_NEWNEXTHOP, &nh, sizeof(nh)).u32(NHA_ID, 30).attr(NHA_BLACKHOLE, nullptr, 0).feed(r.mirror);
             routeVia(r.mirror, "10.6.0.0", 24, 30);
         },
         {"droproute4_add_10.6.0.0_24_1"}},
        {"the group's last member goes", [&] { nexthopGone(r.mirror, 12); },
         {"grouproute4_del_10.9.0.0_24_1_0_1", "nhgroup_del_1"}},
    };
    for (const Case &c : cases) {
        c.change();
        auto got = r.take();
        std::vector<std::string> want = c.lines;
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << c.what;
    }
    EXPECT_EQ(r.mirror.routeCount(), 1u) << "only the blackhole route is left";
}
