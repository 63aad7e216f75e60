// The forwarding lookup structures against the prefix tree they are derived
// from and against a plain reference (one map per prefix length), through
// the route functions the commands use; and lock-free readers against a
// writer that keeps changing the routes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "core/fib.h"
#include "core/retire.h"
#include "state/tables.h"
#include "support/resident.h"

namespace {

class Fib : public ::testing::Test {
protected:
    void SetUp() override { initGlobalTables(); }
    void TearDown() override { retireDrain(); }
};

// ---- IPv4 ----

uint32_t mask4(int len) { return len == 0 ? 0 : ~uint32_t(0) << (32 - len); }

// Per prefix length, prefix -> the id stored there.
struct Ref4 {
    std::map<uint32_t, int32_t> byLen[33];
    int32_t lookup(uint32_t a) const {
        for (int len = 32; len >= 0; len--) {
            auto it = byLen[len].find(a & mask4(len));
            if (it != byLen[len].end()) return it->second;
        }
        return -1;
    }
    size_t size() const {
        size_t n = 0;
        for (auto &m : byLen) n += m.size();
        return n;
    }
};

int32_t idOf(const route4_entry *r) { return r == nullptr ? -1 : r->nexthop; }

// Random prefixes around a few anchors, so that prefixes of every length
// nest inside each other and share groups.
struct Gen4 {
    std::mt19937_64 rng;
    std::vector<uint32_t> anchors;
    explicit Gen4(uint64_t seed) : rng(seed) {
        for (int i = 0; i < 6; i++) anchors.push_back(uint32_t(rng()));
        anchors.push_back(0);
        anchors.push_back(0xffffffff);
    }
    uint32_t near() {
        uint32_t a = anchors[rng() % anchors.size()];
        int flip = int(rng() % 33);  // keep the top bits, vary the rest
        return flip == 0 ? a : a ^ (uint32_t(rng()) >> (32 - flip));
    }
    int len() { return int(rng() % 33); }
};

// Compares structure, tree and reference at every boundary of every
// stored prefix (first and last address, and one past either side) and at
// random addresses, near the anchors and anywhere.
void check4(vrf2rib_entry *v, const Ref4 &ref, Gen4 &g, const char *phase) {
    std::vector<uint32_t> probes;
    for (int len = 0; len <= 32; len++)
        for (auto &[p, id] : ref.byLen[len]) {
            uint32_t last = p | ~mask4(len);
            for (uint32_t a : {p, last, p - 1, last + 1}) probes.push_back(a);
        }
    for (int i = 0; i < 20000; i++) probes.push_back(i % 2 ? g.near() : uint32_t(g.rng()));
    int bad = 0;
    for (uint32_t a : probes) {
        int32_t key[2] = {32, int32_t(a)};
        int32_t want = ref.lookup(a);
        int32_t tree = idOf(static_cast<route4_entry *>(tree_lpm(&v->routes, key)));
        int32_t fib = idOf(route4_lpm(v, a));
        // An entry with a next hop class names the same next hop as the
        // record it stands for.
        uint32_t e = fib4_findEntry(v->fib4, a);
        int32_t hop = e & kFibHop ? fib4_hopOf(e) : fib;
        if ((want != tree || want != fib || hop != fib) && bad++ < 5)
            ADD_FAILURE() << phase << ": address " << std::hex << a << std::dec << " reference " << want << " tree "
                          << tree << " structure " << fib << " next hop class " << hop;
    }
    EXPECT_EQ(bad, 0) << phase;
}

void set4(Ref4 &ref, int vrf, uint32_t addr, int len, int32_t id) {
    route4_entry r;
    memset(&r, 0, sizeof(r));
    r.maskLen = len;
    r.addr = addr & mask4(len);
    r.command = kRouteNexthop;
    r.nexthop = id;
    route4_set(vrf, r);
    ref.byLen[len][r.addr] = id;
}

void clear4(Ref4 &ref, int vrf, uint32_t addr, int len) {
    route4_clear(vrf, len, addr & mask4(len));
    ref.byLen[len].erase(addr & mask4(len));
}

// Adds, replaces and deletes in phases; the table grows past the size at
// which the direct table widens to 24 bits and shrinks back below the size
// at which it narrows again, and ends empty.
TEST_F(Fib, RandomizedIPv4AgainstTree) {
    size_t nodesBefore = tree_nodesInUse();
    for (uint64_t seed : {1, 2}) {
        Gen4 g(seed);
        Ref4 ref;
        int vrf = int(seed);
        int32_t next = 1;
        vrf2rib_entry *v = vrf2rib4_get(vrf);
        auto addSome = [&](int n) {
            for (int i = 0; i < n; i++) set4(ref, vrf, g.near(), g.len(), next++);
        };
        auto replaceSome = [&](int n) {
            for (int i = 0; i < n; i++) {
                int len = g.len();
                if (ref.byLen[len].empty()) continue;
                auto it = ref.byLen[len].lower_bound(g.near() & mask4(len));
                if (it == ref.byLen[len].end()) it = ref.byLen[len].begin();
                set4(ref, vrf, it->first, len, next++);
            }
        };
        auto deleteSome = [&](size_t keep) {
            while (ref.size() > keep) {
                int len = g.len();
                if (ref.byLen[len].empty()) continue;
                auto it = ref.byLen[len].lower_bound(g.near() & mask4(len));
                if (it == ref.byLen[len].end()) it = ref.byLen[len].begin();
                clear4(ref, vrf, it->first, len);
                // and one that is not there
                clear4(ref, vrf, g.near(), g.len());
            }
        };
        addSome(300);
        check4(v, ref, g, "small adds");
        replaceSome(200);
        check4(v, ref, g, "small replaces");
        deleteSome(150);
        check4(v, ref, g, "small deletes");
        // Long prefixes spread over the whole space widen the direct table.
        while (v->fib4->table->topBits == 16 && ref.size() < 100000)
            set4(ref, vrf, uint32_t(g.rng()), 17 + int(g.rng() % 16), next++);
        EXPECT_EQ(v->fib4->table->topBits, 24);
        addSome(3000);
        check4(v, ref, g, "large adds");
        replaceSome(3000);
        check4(v, ref, g, "large replaces");
        deleteSome(1000);  // narrows it again
        EXPECT_EQ(v->fib4->table->topBits, 16);
        check4(v, ref, g, "large deletes");
        // /0 and /32 at the ends of the address space.
        for (uint32_t a : {0u, 0xffffffffu}) set4(ref, vrf, a, 32, next++);
        set4(ref, vrf, 0, 0, next++);
        check4(v, ref, g, "extremes");
        deleteSome(0);
        check4(v, ref, g, "empty");
    }
    EXPECT_EQ(fib4_groupsInUse(), 0u);  // every group collapsed away
    EXPECT_EQ(tree_nodesInUse(), nodesBefore);  // and every tree node
}

// ---- IPv6 ----

using A6 = std::array<uint32_t, 4>;

A6 mask6(const A6 &a, int len) {
    A6 out{};
    for (int w = 0; w < 4; w++) {
        int bits = len - 32 * w;
        out[w] = bits >= 32 ? a[w] : bits <= 0 ? 0 : a[w] & (~uint32_t(0) << (32 - bits));
    }
    return out;
}

struct Ref6 {
    std::map<A6, int32_t> byLen[129];
    int32_t lookup(const A6 &a) const {
        for (int len = 128; len >= 0; len--) {
            auto it = byLen[len].find(mask6(a, len));
            if (it != byLen[len].end()) return it->second;
        }
        return -1;
    }
    size_t size() const {
        size_t n = 0;
        for (auto &m : byLen) n += m.size();
        return n;
    }
};

A6 add6(A6 a, int64_t delta) {  // a + delta (delta is -1 or +1)
    for (int w = 3; w >= 0; w--) {
        uint32_t old = a[w];
        a[w] += uint32_t(delta);
        if ((delta > 0 && a[w] > old) || (delta < 0 && a[w] < old)) break;
    }
    return a;
}

struct Gen6 {
    std::mt19937_64 rng;
    std::vector<A6> anchors;
    explicit Gen6(uint64_t seed) : rng(seed) {
        for (int i = 0; i < 6; i++) anchors.push_back(random());
        anchors.push_back(A6{0, 0, 0, 0});
        anchors.push_back(A6{~0u, ~0u, ~0u, ~0u});
    }
    A6 random() { return A6{uint32_t(rng()), uint32_t(rng()), uint32_t(rng()), uint32_t(rng())}; }
    A6 near() {
        A6 a = anchors[rng() % anchors.size()];
        int keep = int(rng() % 129);  // the top bits kept
        A6 r = random();
        A6 m = mask6(A6{~0u, ~0u, ~0u, ~0u}, keep);
        for (int w = 0; w < 4; w++) a[w] = (a[w] & m[w]) | (r[w] & ~m[w]);
        return a;
    }
    int len() {
        // every length, with the common ones more often
        static const int common[] = {16, 22, 28, 29, 32, 34, 40, 46, 48, 52, 56, 64, 124, 126, 127, 128};
        return rng() % 3 ? int(rng() % 129) : common[rng() % (sizeof(common) / sizeof(common[0]))];
    }
};

int32_t idOf6(const route6_entry *r) { return r == nullptr ? -1 : r->nexthop; }

void check6(vrf2rib_entry *v, const Ref6 &ref, Gen6 &g, const char *phase) {
    std::vector<A6> probes;
    for (int len = 0; len <= 128; len++)
        for (auto &[p, id] : ref.byLen[len]) {
            A6 last = p;
            A6 m = mask6(A6{~0u, ~0u, ~0u, ~0u}, len);
            for (int w = 0; w < 4; w++) last[w] |= ~m[w];
            for (const A6 &a : {p, last, add6(p, -1), add6(last, 1)}) probes.push_back(a);
        }
    for (int i = 0; i < 20000; i++) probes.push_back(i % 2 ? g.near() : g.random());
    int bad = 0;
    // Bursts of every size up to kFibBurst, over the same probes.
    route6_entry *burst[kFibBurst];
    size_t burstAt = 0, burstSize = 0;
    for (size_t i = 0; i < probes.size(); i++) {
        const A6 &a = probes[i];
        if (i == burstAt + burstSize) {
            burstAt = i;
            burstSize = std::min(probes.size() - i, size_t(1) + i % kFibBurst);
            route6_lpmBurst(v, reinterpret_cast<const uint32_t(*)[4]>(probes[i].data()), int(burstSize), burst);
        }
        int32_t key[5] = {128, int32_t(a[0]), int32_t(a[1]), int32_t(a[2]), int32_t(a[3])};
        int32_t want = ref.lookup(a);
        int32_t tree = idOf6(static_cast<route6_entry *>(tree_lpm(&v->routes, key)));
        int32_t fib = idOf6(route6_lpm(v, a.data()));
        int32_t inBurst = idOf6(burst[i - burstAt]);
        if ((want != tree || want != fib || want != inBurst) && bad++ < 5)
            ADD_FAILURE() << phase << ": address " << std::hex << a[0] << ":" << a[1] << ":" << a[2] << ":" << a[3]
                          << std::dec << " reference " << want << " tree " << tree << " structure " << fib
                          << " in a burst " << inBurst;
    }
    EXPECT_EQ(bad, 0) << phase;
}

void set6Plain(int vrf, const A6 &addr, int len, int32_t id) {
    route6_entry r;
    memset(&r, 0, sizeof(r));
    r.maskLen = len;
    A6 p = mask6(addr, len);
    memcpy(r.addr, p.data(), sizeof(r.addr));
    r.command = kRouteNexthop;
    r.nexthop = id;
    route6_set(vrf, r);
}

void set6(Ref6 &ref, int vrf, const A6 &addr, int len, int32_t id) {
    route6_entry r;
    memset(&r, 0, sizeof(r));
    r.maskLen = len;
    A6 p = mask6(addr, len);
    memcpy(r.addr, p.data(), sizeof(r.addr));
    r.command = kRouteNexthop;
    r.nexthop = id;
    route6_set(vrf, r);
    ref.byLen[len][p] = id;
}

void clear6(Ref6 &ref, int vrf, const A6 &addr, int len) {
    A6 p = mask6(addr, len);
    route6_clear(vrf, len, p.data());
    ref.byLen[len].erase(p);
}

// Seeds 3 and 4 stay below the wide direct table; seed 5 adds enough
// routes for the 24-bit one and deletes back below the narrow mark.
TEST_F(Fib, RandomizedIPv6AgainstTree) {
    size_t nodesBefore = tree_nodesInUse();
    for (uint64_t seed : {3, 4, 5}) {
        int adds = seed == 5 ? 6000 : 1500;
        bool wideSeen = false;
        Gen6 g(seed);
        Ref6 ref;
        int vrf = int(seed);
        int32_t next = 1;
        vrf2rib_entry *v = vrf2rib6_get(vrf);
        auto pick = [&](int len) {
            auto it = ref.byLen[len].lower_bound(mask6(g.near(), len));
            if (it == ref.byLen[len].end()) it = ref.byLen[len].begin();
            return it->first;
        };
        auto deleteSome = [&](size_t keep) {
            while (ref.size() > keep) {
                int len = g.len();
                if (ref.byLen[len].empty()) continue;
                clear6(ref, vrf, pick(len), len);
                clear6(ref, vrf, g.near(), g.len());
            }
        };
        for (int round = 0; round < 3; round++) {
            for (int i = 0; i < adds; i++) set6(ref, vrf, g.near(), g.len(), next++);
            wideSeen = wideSeen || fib6_tableOf(v->fib6)->topBits == 24;
            check6(v, ref, g, "adds");
            for (int i = 0; i < 800; i++) {
                int len = g.len();
                if (!ref.byLen[len].empty()) set6(ref, vrf, pick(len), len, next++);
            }
            check6(v, ref, g, "replaces");
            deleteSome(ref.size() / 3);
            check6(v, ref, g, "deletes");
        }
        set6(ref, vrf, A6{0, 0, 0, 0}, 0, next++);
        set6(ref, vrf, A6{~0u, ~0u, ~0u, ~0u}, 128, next++);
        set6(ref, vrf, A6{0, 0, 0, 1}, 128, next++);
        check6(v, ref, g, "extremes");
        deleteSome(0);
        check6(v, ref, g, "empty");
        EXPECT_EQ(wideSeen, seed == 5) << seed;
        EXPECT_EQ(fib6_tableOf(v->fib6)->topBits, 16) << seed;
    }
    EXPECT_EQ(fib6_unitsInUse(), 0u);  // every node and leaf array handed back
    EXPECT_EQ(tree_nodesInUse(), nodesBefore);  // and every tree node
}

// Compact levels merge with the compact levels their slots name into
// 16-bit ones where few runs cross them: the loads of a lookup (the direct
// table's slot and one per level, fib6_loadsFor) in a small VRF's 16-bit
// direct table, for prefixes alone and for a level too full to merge.  The
// figures before the merge are in the comments.
TEST_F(Fib, IPv6LevelsMergeWhereFewRunsCrossThem) {
    const A6 p32{0x20010db8, 0, 0, 0}, p48{0x20010db8, 0x00010000, 0, 0}, p64{0x20010db8, 0x00010002, 0, 0};
    std::vector<std::pair<A6, int>> many{{p32, 32}};  // twenty /48s in one /40
    for (uint32_t k = 0; k < 20; k++) many.push_back({A6{0x20010db8, k << 16, 0, 0}, 48});
    struct Case {
        const char *name;
        std::vector<std::pair<A6, int>> routes;  // route i has next hop i + 1
        A6 probe;
        int32_t want;  // next hop, -1 for none
        int loads;
    };
    const Case cases[] = {
        {"a /32 alone", {{p32, 32}}, A6{0x20010db8, 0, 0, 1}, 1, 2},                       // 3 unmerged
        {"outside it", {{p32, 32}}, A6{0x20010db9, 0, 0, 1}, -1, 2},                       // 3
        {"a /48 alone below its /32", {{p32, 32}, {p48, 48}}, A6{0x20010db8, 0x00010000, 0, 5}, 2, 3},  // 5
        {"the /32 beside it", {{p32, 32}, {p48, 48}}, A6{0x20010db8, 0xff000000, 0, 1}, 1, 3},        // 4
        {"a /64 below the /48", {{p32, 32}, {p48, 48}, {p64, 64}}, A6{0x20010db8, 0x00010002, 0, 9}, 3, 4},  // 7
        {"the /48 around it", {{p32, 32}, {p48, 48}, {p64, 64}}, A6{0x20010db8, 0x00010003, 0, 9}, 2, 4},   // 7
        // the /40's level holds 41 runs: a full group, which nothing merges
        {"one of twenty /48s in a /40", many, A6{0x20010db8, 0x00050000, 1, 0}, 7, 4},  // 5
        {"the /32 past them", many, A6{0x20010db8, 0x00140000, 1, 0}, 1, 4},           // 5
    };
    int vrf = 60;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t i = 0; i < c.routes.size(); i++) set6Plain(vrf, c.routes[i].first, c.routes[i].second, int32_t(i + 1));
        vrf2rib_entry *v = vrf2rib6_find(vrf);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(idOf6(route6_lpm(v, c.probe.data())), c.want);
        uint8_t bytes[16];
        fib6_bytesOf(c.probe.data(), bytes);
        EXPECT_EQ(fib6_loadsFor(v->fib6, bytes), c.loads);
        for (const auto &[p, len] : c.routes) route6_clear(vrf, len, p.data());
        vrf++;
    }
}

// VRFs with ten routes of each family stay small: their structures, and
// what the process holds for them (a huge page per small table would be
// 2 MB each).
TEST_F(Fib, SmallVrfIsSmall) {
    Gen4 g4(9);
    Gen6 g6(9);
    constexpr int kVrfs = 16;
    // The first VRF brings the arenas into use; the others are measured.
    long before = 0;
    for (int vrf = 100; vrf < 100 + kVrfs + 1; vrf++) {
        if (vrf == 101) before = residentBytes();
        Ref4 ref4;
        Ref6 ref6;
        for (int i = 0; i < 10; i++) {
            set4(ref4, vrf, uint32_t(g4.rng()), 17 + i % 16, i + 1);
            set6(ref6, vrf, g6.random(), 20 + 10 * i, i + 1);
        }
        vrf2rib_entry *v = vrf2rib4_find(vrf);
        EXPECT_EQ(v->fib4->table->topBits, 16);
        EXPECT_LE(v->fib4->table->bytes + v->fib4->table->groups * 1024, size_t(2) << 20);
        check4(v, ref4, g4, "ten routes");
        check6(vrf2rib6_find(vrf), ref6, g6, "ten routes");
    }
    long grown = residentBytes() - before;
    ASSERT_GT(before, 0);
    EXPECT_LT(grown, long(kVrfs) * (2l << 20)) << "per VRF (both families): " << grown / kVrfs << " bytes";
}

// Routes that send to a next hop carry its class in their lookup entry
// while classes last; a class no route carries any more is free again once
// its grace period has passed, and then serves another next hop.  Routes of
// other codes, and next hops past the last class, keep plain entries.
TEST_F(Fib, NextHopClassesFollowTheRoutes) {
    constexpr int kVrf = 30, kHops = kFibHopClasses + 6;  // more next hops than classes
    auto addr = [](int i) { return 0x0a000000u + uint32_t(i) * 256; };
    auto set = [&](int i, int32_t code, int32_t nexthop) {
        route4_entry r;
        memset(&r, 0, sizeof(r));
        r.maskLen = 24;
        r.addr = addr(i);
        r.command = code;
        r.nexthop = nexthop;
        route4_set(kVrf, r);
    };
    // What the entry of route i says: its next hop by class, -1 when plain.
    vrf2rib_entry *v = nullptr;
    auto classed = [&](int i) {
        uint32_t e = fib4_findEntry(v->fib4, addr(i) + 7);
        EXPECT_NE(e, 0u);
        const route4_entry *r = route4_lpm(v, addr(i) + 7);
        EXPECT_TRUE(r != nullptr && r->addr == addr(i) && tree_recordAt(fib4_handle(e)) == r) << i;
        return e & kFibHop ? fib4_hopOf(e) : -1;
    };
    for (int i = 0; i < 2 * kHops; i++) set(i, kRouteNexthop, 5000 + i % kHops);
    set(2 * kHops, kRouteLabel, 5000);
    v = vrf2rib4_find(kVrf);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(fib4_hopClassesInUse(), kFibHopClasses - 1);
    for (int i = 0; i < 2 * kHops; i++) EXPECT_EQ(classed(i), i % kHops < kFibHopClasses - 1 ? 5000 + i % kHops : -1) << i;
    EXPECT_EQ(classed(2 * kHops), -1);
    // A replacement takes the new next hop's class.
    set(0, kRouteNexthop, 5001);
    EXPECT_EQ(classed(0), 5001);
    // Next hop 5000 has no route left (its label route does not count);
    // 5002's and 5003's go too: once their grace periods are over, two next
    // hops that had none get theirs, and one is left.
    route4_clear(kVrf, 24, addr(kHops));
    for (int i : {2, 3}) {
        route4_clear(kVrf, 24, addr(i));
        route4_clear(kVrf, 24, addr(kHops + i));
    }
    set(1000, kRouteNexthop, 5000 + kHops - 1);
    EXPECT_EQ(classed(1000), -1);  // the freed classes are still in their grace period
    retireDrain();
    EXPECT_EQ(fib4_hopClassesInUse(), kFibHopClasses - 4);
    set(1001, kRouteNexthop, 5000 + kHops - 1);
    set(1002, kRouteNexthop, 5000 + kHops - 2);
    EXPECT_EQ(classed(1001), 5000 + kHops - 1);
    EXPECT_EQ(classed(1002), 5000 + kHops - 2);
    // A class emptied, taken again and emptied once more stays taken
    // until the grace period after its last release.
    set(1003, kRouteNexthop, 7000);
    EXPECT_EQ(classed(1003), 7000);
    route4_clear(kVrf, 24, addr(1003));
    set(1003, kRouteNexthop, 7000);
    retireDrain();
    EXPECT_EQ(classed(1003), 7000);
    EXPECT_EQ(fib4_hopClassesInUse(), kFibHopClasses - 1);
    // Every route gone: every class free.
    for (int i : {0, 1, 1000, 1001, 1002, 1003}) route4_clear(kVrf, 24, addr(i));
    for (int i = 4; i <= 2 * kHops; i++) route4_clear(kVrf, 24, addr(i));
    retireDrain();
    EXPECT_EQ(fib4_hopClassesInUse(), 0);
}

// ---- Readers during changes ----

// Route ids are serial numbers.  Every id is marked before its route is
// installed; a lookup must return a record whose id was marked, whose
// prefix covers the address, and which stays unchanged while the reader is
// inside its section, even after the writer removed or replaced it and more
// than the grace period went by.  A default route that is never removed
// means a lookup never comes back empty.
TEST_F(Fib, ReadersSeeOnlyInstalledLiveRecords) {
    constexpr int kIds = 1 << 20;
    auto *installed = new std::atomic<bool>[kIds]();
    std::atomic<bool> stop{false};
    std::atomic<int64_t> failures{0}, lookups{0}, heldLong{0}, classed{0};
    route4_entry def;
    memset(&def, 0, sizeof(def));
    def.command = kRouteNexthop;
    def.nexthop = 1;
    installed[1].store(true);
    route4_set(9, def);
    vrf2rib_entry *v = vrf2rib4_find(9);
    ASSERT_NE(v, nullptr);
    auto reader = [&](uint64_t seed) {
        std::mt19937_64 rng(seed);
        while (!stop.load(std::memory_order_relaxed)) {
            ReaderSection section;
            uint32_t a = uint32_t(rng()) & 0x0fffffff;  // inside the churned /4
            route4_entry *r = route4_lpm(v, a);
            lookups.fetch_add(1, std::memory_order_relaxed);
            if (r == nullptr) {
                failures++;
                continue;
            }
            route4_entry seen;
            memcpy(&seen, r, sizeof(seen));
            // The entry read after the record may name a newer route of the
            // prefix, but any class it carries names that route's next hop,
            // as long as the reader stays inside its section.
            uint32_t e = fib4_findEntry(v->fib4, a);
            auto classOk = [&] {
                return !(e & kFibHop) ||
                       fib4_hopOf(e) == static_cast<const route4_entry *>(tree_recordAt(fib4_handle(e)))->nexthop;
            };
            if (!classOk()) failures++;
            if (e & kFibHop) classed.fetch_add(1, std::memory_order_relaxed);
            bool ok = seen.nexthop > 0 && seen.nexthop < kIds && installed[seen.nexthop].load() &&
                      seen.maskLen >= 0 && seen.maskLen <= 32 && ((a ^ seen.addr) & mask4(seen.maskLen)) == 0;
            // Now and then hold the record across several grace periods.
            if (rng() % 256 == 0) {
                int64_t until = monotonicUs() + 3 * kRecordGraceUs;
                while (monotonicUs() < until) route4_lpm(v, uint32_t(rng()));
                heldLong++;
            }
            if (memcmp(&seen, r, sizeof(seen)) != 0 || !classOk()) ok = false;
            if (!ok) failures++;
        }
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; i++) readers.emplace_back(reader, 100 + i);
    std::mt19937_64 rng(5);
    std::vector<std::pair<uint32_t, int>> live;
    int32_t next = 2;
    auto install = [&](uint32_t addr, int len) {
        route4_entry r;
        memset(&r, 0, sizeof(r));
        r.maskLen = len;
        r.addr = addr & mask4(len);
        r.command = kRouteNexthop;
        r.nexthop = next;
        installed[next].store(true);
        next++;
        route4_set(9, r);
        live.push_back({r.addr, len});
    };
    // Grows until the direct table widens and shrinks until it narrows,
    // twice; replaces and removes all the while.
    int widened = 0, narrowed = 0;
    for (int cycle = 0; cycle < 2 && next < kIds - 200000; cycle++) {
        while (v->fib4->table->topBits == 16 && live.size() < 100000) {
            install(uint32_t(rng()) & 0x0fffffff, (rng() % 8 ? 20 : 4) + int(rng() % 13));
            if (rng() % 4 == 0) {
                auto &p = live[rng() % live.size()];
                install(p.first, p.second);  // a replacement
            }
        }
        widened += v->fib4->table->topBits == 24;
        while (live.size() > 2000) {
            size_t i = rng() % live.size();
            route4_clear(9, live[i].second, live[i].first);
            live[i] = live.back();
            live.pop_back();
        }
        narrowed += v->fib4->table->topBits == 16;
    }
    EXPECT_EQ(widened, 2);
    EXPECT_EQ(narrowed, 2);
    // Keep changing until every reader has held records long enough.
    while (heldLong.load() < 30 && next < kIds - 2) {
        install(uint32_t(rng()) & 0x0fffffff, 8 + int(rng() % 25));
        size_t i = rng() % live.size();
        route4_clear(9, live[i].second, live[i].first);
        live[i] = live.back();
        live.pop_back();
    }
    stop = true;
    for (auto &t : readers) t.join();
    EXPECT_GT(lookups.load(), 0);
    EXPECT_GE(heldLong.load(), 30);
    EXPECT_GT(classed.load(), 0);  // entries with next hop classes were looked at
    EXPECT_EQ(failures.load(), 0);
    delete[] installed;
}

// One route whose next hop changes all the time: its class is freed and
// taken by the next next hop again and again.  A reader that holds an
// entry across several grace periods still reads the next hop of the
// record the entry names.
TEST_F(Fib, ReadersKeepTheNextHopOfTheirEntry) {
    std::atomic<bool> stop{false};
    std::atomic<int64_t> failures{0}, held{0};
    route4_entry r;
    memset(&r, 0, sizeof(r));
    r.maskLen = 8;
    r.addr = 0x0a000000;
    r.command = kRouteNexthop;
    r.nexthop = 1;
    route4_set(31, r);
    vrf2rib_entry *v = vrf2rib4_find(31);
    ASSERT_NE(v, nullptr);
    auto reader = [&] {
        while (!stop.load(std::memory_order_relaxed)) {
            ReaderSection section;
            uint32_t e = fib4_findEntry(v->fib4, 0x0a010203);
            if (!(e & kFibHop)) continue;
            int32_t want = static_cast<const route4_entry *>(tree_recordAt(fib4_handle(e)))->nexthop;
            int64_t until = monotonicUs() + 3 * kRecordGraceUs;
            bool ok = fib4_hopOf(e) == want;
            while (monotonicUs() < until) ok = ok && fib4_hopOf(e) == want;
            if (!ok) failures++;
            held++;
        }
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; i++) readers.emplace_back(reader);
    // The deadline only bounds a machine too loaded to schedule the readers.
    int64_t deadline = monotonicUs() + 60 * 1000 * 1000;
    while (held.load() < 50 && monotonicUs() < deadline) {
        r.nexthop++;
        route4_set(31, r);
        retireCollect();
    }
    stop = true;
    for (auto &t : readers) t.join();
    EXPECT_GE(held.load(), 50);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_LE(fib4_hopClassesInUse(), kFibHopClasses - 1);
}

// Resident pages of [p, p + bytes).
size_t residentPages(const void *p, size_t bytes) {
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> v((bytes + page - 1) / page);
    if (mincore(const_cast<void *>(p), bytes, v.data()) != 0) return size_t(-1);
    size_t n = 0;
    for (unsigned char c : v) n += c & 1;
    return n;
}

// Rounds of adding routes and removing them all, each followed by the idle
// step of a command thread, which hands the emptied groups and tree nodes
// back to the system (their pools start over).  Readers look up all the
// while and hold what they found across grace periods: what they find is
// an installed route that covers the address and stays unchanged while
// they are inside, and the default route when nothing longer is there.
TEST_F(Fib, LookupsDuringUpdatesGiveMemoryBack) {
    constexpr int kIds = 1 << 18;
    auto *installed = new std::atomic<bool>[kIds]();
    std::atomic<bool> stop{false};
    std::atomic<int64_t> failures{0}, lookups{0}, heldLong{0};
    route4_entry def;
    memset(&def, 0, sizeof(def));
    def.command = kRouteNexthop;
    def.nexthop = 1;
    installed[1].store(true);
    route4_set(41, def);
    vrf2rib_entry *v = vrf2rib4_find(41);
    ASSERT_NE(v, nullptr);
    auto reader = [&](uint64_t seed) {
        std::mt19937_64 rng(seed);
        while (!stop.load(std::memory_order_relaxed)) {
            ReaderSection section;
            uint32_t a = 0x20000000u | (uint32_t(rng()) & 0x0fffffffu);
            route4_entry *r = route4_lpm(v, a);
            lookups.fetch_add(1, std::memory_order_relaxed);
            if (r == nullptr) {
                failures++;
                continue;
            }
            route4_entry seen;
            memcpy(&seen, r, sizeof(seen));
            bool ok = seen.nexthop > 0 && seen.nexthop < kIds && installed[seen.nexthop].load() &&
                      seen.maskLen >= 0 && seen.maskLen <= 32 && ((a ^ seen.addr) & mask4(seen.maskLen)) == 0;
            if (rng() % 128 == 0) {
                int64_t until = monotonicUs() + 3 * kRecordGraceUs;
                while (monotonicUs() < until) route4_lpm(v, uint32_t(rng()));
                heldLong++;
            }
            if (memcmp(&seen, r, sizeof(seen)) != 0) ok = false;
            if (!ok) failures++;
        }
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; i++) readers.emplace_back(reader, 200 + i);
    std::mt19937_64 rng(7);
    int32_t next = 2;
    size_t nodesBefore = tree_nodesInUse();
    for (int round = 0; round < 3; round++) {
        std::vector<std::pair<uint32_t, int>> live;
        std::set<std::pair<uint32_t, int>> seenPrefixes;
        while (live.size() < 10000) {
            int len = 12 + int(rng() % 21);
            uint32_t addr = (0x20000000u | (uint32_t(rng()) & 0x0fffffffu)) & mask4(len);
            if (!seenPrefixes.insert({addr, len}).second) continue;
            route4_entry r;
            memset(&r, 0, sizeof(r));
            r.maskLen = len;
            r.addr = addr;
            r.command = kRouteNexthop;
            r.nexthop = next;
            installed[next].store(true);
            next++;
            route4_set(41, r);
            live.push_back({addr, len});
        }
        EXPECT_GT(fib4_groupsInUse(), 1000u);
        std::shuffle(live.begin(), live.end(), rng);
        for (auto &[addr, len] : live) route4_clear(41, len, addr);
        EXPECT_EQ(fib4_groupsInUse(), 0u);
        EXPECT_EQ(tree_nodesInUse(), nodesBefore);
        // What a command thread does while no line comes.
        for (int64_t wait; (wait = retireIdle()) >= 0;) usleep(useconds_t(wait));
        // The groups and nodes went back to the system.
        EXPECT_EQ(residentPages(fib4_groupBase, size_t(8) << 20), 0u) << "round " << round;
        EXPECT_EQ(residentPages(tree_nodeBase, size_t(2) << 20), 0u) << "round " << round;
    }
    // Keep the readers going until they have held records long enough.
    while (heldLong.load() < 20) std::this_thread::yield();
    stop = true;
    for (auto &t : readers) t.join();
    EXPECT_GT(lookups.load(), 0);
    EXPECT_EQ(failures.load(), 0);
    delete[] installed;
}

// The same for IPv6, with rounds that widen the direct table to 24 bits and
// narrow it back: readers looking up all the while find an installed route
// that covers the address (the default route when nothing longer is
// there), and every group and compact node goes back to the system.
TEST_F(Fib, IPv6LookupsDuringUpdatesAndWidening) {
    constexpr int kIds = 1 << 16;
    auto *installed = new std::atomic<bool>[kIds]();
    std::atomic<bool> stop{false};
    std::atomic<int64_t> failures{0}, lookups{0};
    set6Plain(42, A6{0, 0, 0, 0}, 0, 1);
    installed[1].store(true);
    vrf2rib_entry *v = vrf2rib6_find(42);
    ASSERT_NE(v, nullptr);
    // Addresses in a few /20s, so that levels below the direct table fill.
    auto address = [](std::mt19937_64 &rng) {
        return A6{0x20010000u | (uint32_t(rng() % 4) << 12) | (uint32_t(rng()) & 0xfffu), uint32_t(rng()),
                  uint32_t(rng()), uint32_t(rng())};
    };
    auto reader = [&](uint64_t seed) {
        std::mt19937_64 rng(seed);
        while (!stop.load(std::memory_order_relaxed)) {
            ReaderSection section;
            A6 a = address(rng);
            route6_entry *r = route6_lpm(v, a.data());
            lookups.fetch_add(1, std::memory_order_relaxed);
            if (r == nullptr) {
                failures++;
                continue;
            }
            route6_entry seen;
            memcpy(&seen, r, sizeof(seen));
            A6 p{seen.addr[0], seen.addr[1], seen.addr[2], seen.addr[3]};
            bool ok = seen.nexthop > 0 && seen.nexthop < kIds && installed[seen.nexthop].load() &&
                      seen.maskLen >= 0 && seen.maskLen <= 128 && mask6(a, seen.maskLen) == p;
            if (memcmp(&seen, r, sizeof(seen)) != 0) ok = false;
            if (!ok) failures++;
        }
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; i++) readers.emplace_back(reader, 300 + i);
    std::mt19937_64 rng(8);
    int32_t next = 2;
    bool wide = false;
    for (int round = 0; round < 2; round++) {
        std::vector<std::pair<A6, int>> live;
        std::set<std::pair<A6, int>> seenPrefixes;
        while (live.size() < size_t(kFib6WideRoutes) + 500) {
            int len = 17 + int(rng() % 48);
            A6 p = mask6(address(rng), len);
            if (!seenPrefixes.insert({p, len}).second) continue;
            installed[next].store(true);
            set6Plain(42, p, len, next++);
            live.push_back({p, len});
        }
        wide = wide || fib6_tableOf(v->fib6)->topBits == 24;
        EXPECT_GT(fib6_unitsInUse(), 100u);
        std::shuffle(live.begin(), live.end(), rng);
        for (auto &[p, len] : live) route6_clear(42, len, p.data());
        EXPECT_EQ(fib6_tableOf(v->fib6)->topBits, 16);
        EXPECT_EQ(fib6_unitsInUse(), 0u);
        for (int64_t wait; (wait = retireIdle()) >= 0;) usleep(useconds_t(wait));
        EXPECT_EQ(residentPages(fib6_compactBase, size_t(8) << 20), 0u) << "round " << round;
        if (fib6_groupBase != nullptr)
            EXPECT_EQ(residentPages(fib6_groupBase, size_t(8) << 20), 0u) << "round " << round;
    }
    EXPECT_TRUE(wide);
    while (lookups.load() < 10000) std::this_thread::yield();
    stop = true;
    for (auto &t : readers) t.join();
    EXPECT_EQ(failures.load(), 0);
    delete[] installed;
}

}  // namespace
