// Route generator, reference longest-prefix match and the null host's
// control-channel round trip used by the benchmarks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "bench/nullhost.h"
#include "bench/reflpm.h"
#include "bench/routegen.h"
#include "core/tree.h"
#include "state/tables.h"

namespace {

uint32_t mask4(int len) { return len == 0 ? 0 : ~0u << (32 - len); }

unsigned __int128 mask6(int len) {
    return len == 0 ? 0 : ~(unsigned __int128)0 << (128 - len);
}

TEST(RouteGen, SameSeedSameTableOtherSeedOther) {
    auto a = routegen::ipv4(5000, 9), b = routegen::ipv4(5000, 9), c = routegen::ipv4(5000, 10);
    ASSERT_EQ(a.size(), 5000u);
    bool same = true, differ = false;
    for (size_t i = 0; i < a.size(); i++) {
        same = same && a[i].addr == b[i].addr && a[i].len == b[i].len;
        differ = differ || a[i].addr != c[i].addr;
    }
    EXPECT_TRUE(same);
    EXPECT_TRUE(differ);
    auto x = routegen::ipv6(2000, 9), y = routegen::ipv6(2000, 9);
    for (size_t i = 0; i < x.size(); i++) ASSERT_EQ(key6(x[i].addr), key6(y[i].addr));
}

TEST(RouteGen, Ipv4PrefixesUniqueMaskedUnicastAndMostlySlash24) {
    const size_t n = 200000;
    auto t = routegen::ipv4(n, 3);
    ASSERT_EQ(t.size(), n);
    std::set<uint64_t> seen;
    size_t slash24 = 0;
    for (const auto &p : t) {
        ASSERT_GE(p.len, 8);
        ASSERT_LE(p.len, 24);
        ASSERT_EQ(p.addr & ~mask4(p.len), 0u) << routegen::text(p) << "/" << p.len;
        uint32_t top = p.addr >> 24;
        ASSERT_TRUE(top != 0 && top != 10 && top != 127 && top < 224) << routegen::text(p);
        ASSERT_TRUE(seen.insert(uint64_t(p.addr) << 8 | uint64_t(p.len)).second);
        slash24 += p.len == 24;
    }
    double share = double(slash24) / double(n);
    EXPECT_NEAR(share, 0.60, 0.03);
}

TEST(RouteGen, Ipv6PrefixesUniqueMaskedInRegistryBlocksAndMostlySlash48) {
    const size_t n = 100000;
    auto t = routegen::ipv6(n, 3);
    ASSERT_EQ(t.size(), n);
    std::set<std::pair<unsigned __int128, int>> seen;
    size_t slash48 = 0;
    for (const auto &p : t) {
        unsigned __int128 k = key6(p.addr);
        ASSERT_EQ(k & ~mask6(p.len), 0u) << routegen::text(p) << "/" << p.len;
        ASSERT_EQ(p.addr[0] >> 29, 1u) << routegen::text(p);  // 2000::/3
        ASSERT_TRUE(seen.insert({k, p.len}).second);
        slash48 += p.len == 48;
    }
    EXPECT_NEAR(double(slash48) / double(n), 0.50, 0.03);
}

TEST(RouteGen, AddressesFallInsideTheTable) {
    auto t4 = routegen::ipv4(3000, 4);
    RefLpm4 r4;
    for (size_t i = 0; i < t4.size(); i++) r4.add(t4[i].addr, t4[i].len, uint32_t(i));
    r4.build();
    for (uint32_t a : routegen::addrs4(t4, 20000, 5)) ASSERT_GE(r4.lookup(a), 0);
    auto t6 = routegen::ipv6(3000, 4);
    RefLpm6 r6;
    for (size_t i = 0; i < t6.size(); i++) r6.add(key6(t6[i].addr), t6[i].len, uint32_t(i));
    r6.build();
    for (const auto &a : routegen::addrs6(t6, 20000, 5)) ASSERT_GE(r6.lookup(key6(a.data())), 0);
}

// The reference against a plain scan of every prefix, on tables with nested
// prefixes, the default route and host routes.
TEST(RefLpm, AgreesWithALinearScan) {
    routegen::Rng rng(11);
    struct P {
        uint32_t addr;
        int len;
    };
    std::vector<P> table = {{0, 0}, {0x0a000000, 8}, {0x0a010000, 16}, {0x0a010200, 24}, {0x0a010203, 32}};
    for (int i = 0; i < 400; i++) {
        int len = int(rng.below(33));
        // Around 10/8 so that prefixes nest.
        uint32_t a = (0x0a000000u | (uint32_t(rng.next()) & 0x00ffffffu)) & mask4(len);
        table.push_back({a, len});
    }
    RefLpm4 ref;
    for (size_t i = 0; i < table.size(); i++) ref.add(table[i].addr, table[i].len, uint32_t(i));
    ref.build();
    for (int q = 0; q < 20000; q++) {
        uint32_t a = q % 2 ? uint32_t(rng.next()) : (0x0a000000u | (uint32_t(rng.next()) & 0x00ffffffu));
        int64_t want = -1;
        int best = -1;
        for (size_t i = 0; i < table.size(); i++) {
            // A repeated prefix keeps the last value, as in the reference.
            if ((a & mask4(table[i].len)) == table[i].addr && table[i].len >= best) {
                best = table[i].len;
                want = int64_t(i);
            }
        }
        ASSERT_EQ(ref.lookup(a), want) << std::hex << a;
    }
    RefLpm6 empty;
    empty.build();
    EXPECT_EQ(empty.lookup(1), -1);
}

// The programming benchmarks time lines until the reply of a stats line sent
// after them: every earlier line must be applied by then.
TEST(NullHost, StatsReplyComesAfterEveryEarlierLine) {
    setenv("qarelNOCMDS", "1", 1);
    nullhost::start(4, 3);
    nullhost::startCommandThread();
    auto table = routegen::ipv4(20000, 6);
    std::string text;
    for (const auto &p : table)
        text += "route4_add_" + routegen::text(p) + "_" + std::to_string(p.len) + "_4096_0_9\n";
    double seconds = nullhost::sendAndWait(text);
    EXPECT_GT(seconds, 0);
    int vrf = 9;
    auto *v = table_lookup_t<vrf2rib_entry>(&vrf2rib4_table, &vrf);
    ASSERT_NE(v, nullptr);
    static size_t routes = 0;
    tree_walk(&v->routes, [](void *, int) { routes++; }, 0);
    EXPECT_EQ(routes, table.size());
}

}  // namespace
