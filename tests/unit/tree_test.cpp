// Prefix trees: lookup semantics, walk order, the compressed shape after
// every kind of change, randomized comparison against a plain
// longest-prefix match, and lookups racing the writer.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "core/retire.h"
#include "core/tree.h"

namespace {

struct Rec4 {
    int32_t maskLen;
    uint32_t addr;
    int32_t id;
    int32_t pad;
    int64_t packets;
};

struct Rec6 {
    int32_t maskLen;
    uint32_t addr[4];
    int32_t id;
    int64_t packets;
};

// Trees stay reachable for the whole process (their headers are never freed).
tree_head *newTree(int recordSize) {
    static auto *all = new std::vector<tree_head *>;
    all->push_back(new tree_head);
    tree_init(all->back(), recordSize);
    return all->back();
}

// Frees any storage retired through core/retire.h once its grace period is over.
class Tree : public ::testing::Test {
protected:
    void TearDown() override { retireDrain(); }
};

uint32_t ip4(const char *text) {
    in_addr a;
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return ntohl(a.s_addr);
}

std::array<uint32_t, 4> ip6(const char *text) {
    unsigned char b[16];
    EXPECT_EQ(inet_pton(AF_INET6, text, b), 1) << text;
    std::array<uint32_t, 4> w;
    for (int i = 0; i < 4; i++)
        w[i] = uint32_t(b[4 * i]) << 24 | uint32_t(b[4 * i + 1]) << 16 | uint32_t(b[4 * i + 2]) << 8 | b[4 * i + 3];
    return w;
}

Rec4 rec4(const char *addr, int len, int id = 0) {
    Rec4 r{};
    r.maskLen = len;
    r.addr = ip4(addr);
    r.id = id;
    return r;
}

Rec6 rec6(const char *addr, int len, int id = 0) {
    Rec6 r{};
    r.maskLen = len;
    auto w = ip6(addr);
    memcpy(r.addr, w.data(), 16);
    r.id = id;
    return r;
}

Rec4 *lpm4(tree_head *t, const char *addr) {
    Rec4 k = rec4(addr, 32);
    return static_cast<Rec4 *>(tree_lpm(t, &k));
}

Rec6 *lpm6(tree_head *t, const char *addr) {
    Rec6 k = rec6(addr, 128);
    return static_cast<Rec6 *>(tree_lpm(t, &k));
}

// id of the record found, -1 for none.
int id4(tree_head *t, const char *addr) {
    Rec4 *r = lpm4(t, addr);
    return r ? r->id : -1;
}

int id6(tree_head *t, const char *addr) {
    Rec6 *r = lpm6(t, addr);
    return r ? r->id : -1;
}

std::vector<int> walkIds(tree_head *t) {
    static std::vector<int> *out;
    std::vector<int> ids;
    out = &ids;
    // Both record layouts keep id right after the address; the walk only
    // needs the record type of the tree, given by its size.
    if (t->recordSize == int(sizeof(Rec4)))
        tree_walk(t, [](void *r, int) { out->push_back(static_cast<Rec4 *>(r)->id); }, 0);
    else
        tree_walk(t, [](void *r, int) { out->push_back(static_cast<Rec6 *>(r)->id); }, 0);
    return ids;
}

// ---- Generic keys for the randomized tests: length + 4 address words. ----

struct Key {
    int32_t len;
    uint32_t w[4];
};

uint32_t maskWord(uint32_t word, int bitsInWord) {
    if (bitsInWord <= 0) return 0;
    if (bitsInWord >= 32) return word;
    return word & ~(0xffffffffu >> bitsInWord);
}

Key masked(const Key &k, int len) {
    Key m{};
    m.len = len;
    for (int i = 0; i < 4; i++) m.w[i] = maskWord(k.w[i], len - 32 * i);
    return m;
}

bool operator<(const Key &a, const Key &b) {
    if (a.len != b.len) return a.len < b.len;
    return memcmp(a.w, b.w, sizeof a.w) < 0;
}

bool sameKey(const Key &a, const void *rec, int words) {
    const auto *r = static_cast<const int32_t *>(rec);
    if (r[0] != a.len) return false;
    for (int i = 0; i < words; i++)
        if (uint32_t(r[1 + i]) != a.w[i]) return false;
    return true;
}

unsigned bitOf(const Key &k, int i) {
    return (k.w[i >> 5] >> (31 - (i & 31))) & 1;
}

// Stored record for a generic key, in the layout of the tree's family.
struct AnyRec {
    std::vector<unsigned char> bytes;
};

AnyRec makeRec(const Key &k, int words, int id) {
    AnyRec r;
    if (words == 1) {
        Rec4 x{};
        x.maskLen = k.len;
        x.addr = k.w[0];
        x.id = id;
        r.bytes.assign(reinterpret_cast<unsigned char *>(&x), reinterpret_cast<unsigned char *>(&x) + sizeof x);
    } else {
        Rec6 x{};
        x.maskLen = k.len;
        memcpy(x.addr, k.w, 16);
        x.id = id;
        r.bytes.assign(reinterpret_cast<unsigned char *>(&x), reinterpret_cast<unsigned char *>(&x) + sizeof x);
    }
    return r;
}

int recId(const void *rec, int words) {
    return words == 1 ? static_cast<const Rec4 *>(rec)->id : static_cast<const Rec6 *>(rec)->id;
}

// Plain longest-prefix match: one map entry per stored prefix.
struct RefLpm {
    std::map<Key, int> routes;  // masked key -> id
    std::map<int, int> lengths; // length -> number of routes
    void add(const Key &k, int id) {
        auto [it, fresh] = routes.insert_or_assign(k, id);
        if (fresh) lengths[k.len]++;
    }
    void del(const Key &k) {
        if (routes.erase(k) && --lengths[k.len] == 0) lengths.erase(k.len);
    }
    // Returns the matched key's id or -1, and the key itself.
    int lookup(const Key &addr, Key *found) const {
        for (auto it = lengths.rbegin(); it != lengths.rend(); ++it) {
            Key m = masked(addr, it->first);
            auto r = routes.find(m);
            if (r != routes.end()) {
                *found = m;
                return r->second;
            }
        }
        return -1;
    }
};

// Random keys clustered around a few bases so that prefixes nest deeply and
// many lengths fall on stride boundaries.
struct KeyGen {
    std::mt19937_64 rng;
    int bits;
    std::vector<Key> bases;
    KeyGen(uint64_t seed, int bits, int nbases) : rng(seed), bits(bits) {
        for (int i = 0; i < nbases; i++) bases.push_back(randomAddr());
    }
    Key randomAddr() {
        Key k{};
        k.len = bits;
        for (int i = 0; i < bits / 32; i++) k.w[i] = uint32_t(rng());
        return k;
    }
    int randomLen() {
        switch (rng() % 4) {
            case 0: return int(rng() % (bits / 8 + 1)) * 8;  // stride boundary
            case 1: return bits == 32 ? 24 : 48;             // the common lengths
            default: return int(rng() % (bits + 1));
        }
    }
    // An address near a base: the base with a random tail flipped.
    Key nearAddr() {
        Key k = bases[rng() % bases.size()];
        int keep = int(rng() % (bits + 1));
        Key r = randomAddr();
        for (int i = 0; i < bits; i++) {
            unsigned b = i < keep ? bitOf(k, i) : bitOf(r, i);
            uint32_t mask = 1u << (31 - (i & 31));
            k.w[i >> 5] = b ? (k.w[i >> 5] | mask) : (k.w[i >> 5] & ~mask);
        }
        return k;
    }
    Key prefix() { return masked(nearAddr(), randomLen()); }
};

// ---- Shape of the compressed tree. ----

// Checks every node and leaf below the root: deeper than its parent, on
// the side of its key's bit at the parent's depth, with the parent's bits;
// a leaf's record has no children, a node stores a record of its own
// length and has a child, or parts two paths.  Returns the nodes seen;
// *records gets the records stored.
size_t expectShape(const tree_head *t, size_t *records) {
    size_t nodes = 0;
    *records = t->root.value != 0 ? 1 : 0;
    struct Item {
        uint32_t slot;
        const tree_node *parent;
        unsigned bit;
    };
    std::vector<Item> stack;
    auto children = [&](const tree_node *n) {
        if (n->zero) stack.push_back({n->zero, n, 0});
        if (n->one) stack.push_back({n->one, n, 1});
    };
    children(&t->root);
    while (!stack.empty()) {
        Item it = stack.back();
        stack.pop_back();
        const uint32_t *key = tree_keyBelow(it.slot);
        int32_t len = tree_lenBelow(it.slot);
        EXPECT_GT(len, it.parent->len);
        EXPECT_EQ(tree_bit(key, it.parent->len), it.bit) << "prefix of length " << len;
        if (it.parent != &t->root) {
            EXPECT_TRUE(tree_samePrefix(key, tree_keyBelow(uint32_t(it.parent - tree_nodeBase)), it.parent->len));
        }
        if (it.slot & kTreeLeaf) {
            ++*records;
            continue;
        }
        nodes++;
        const tree_node *n = tree_nodeAt(it.slot);
        if (n->value != 0) {
            ++*records;
            EXPECT_EQ(*static_cast<const int32_t *>(tree_recordAt(n->value)), n->len);
            EXPECT_TRUE(n->zero != 0 || n->one != 0) << "a node with a record and no children";
        } else {
            EXPECT_TRUE(n->zero != 0 && n->one != 0) << "a node without record and without two children";
        }
        if (::testing::Test::HasFailure()) return nodes;
        children(n);
    }
    return nodes;
}

// Adds, replaces and removes of nesting prefixes: after each batch the shape
// holds, there are fewer nodes than records, lookups agree with the plain
// match, and once everything is removed the nodes are all given back.
void runShape(uint64_t seed, int bits, int ops, int checkEvery) {
    int words = bits / 32;
    size_t nodesBefore = tree_nodesInUse();
    tree_head *t = newTree(words == 1 ? sizeof(Rec4) : sizeof(Rec6));
    RefLpm ref;
    KeyGen gen(seed, bits, 3);
    std::vector<Key> added;
    auto check = [&](int op) {
        size_t records = 0;
        size_t nodes = expectShape(t, &records);
        EXPECT_EQ(records, ref.routes.size()) << "after operation " << op;
        // Every node holds two of record and children: fewer than records.
        EXPECT_LE(nodes, records == 0 ? 0 : records - 1) << "after operation " << op;
        EXPECT_EQ(tree_nodesInUse() - nodesBefore, nodes) << "after operation " << op;
        for (int i = 0; i < 64; i++) {
            Key addr = i % 4 ? gen.nearAddr() : gen.randomAddr();
            addr.len = bits;
            Key found{};
            int want = ref.lookup(addr, &found);
            const void *got = tree_lpm(t, &addr);
            ASSERT_EQ(got == nullptr ? -1 : recId(got, words), want) << "after operation " << op;
        }
    };
    for (int op = 1; op <= ops; op++) {
        bool remove = !added.empty() && gen.rng() % 3 == 0;
        if (remove) {
            // Mostly prefixes that exist, sometimes ones that may not.
            Key k = gen.rng() % 4 ? added[gen.rng() % added.size()] : gen.prefix();
            tree_del(t, &k);
            ref.del(k);
        } else {
            Key k = gen.rng() % 5 == 0 && !added.empty() ? added[gen.rng() % added.size()] : gen.prefix();
            AnyRec r = makeRec(k, words, op);
            tree_add(t, r.bytes.data());
            ref.add(k, op);
            added.push_back(k);
        }
        if (op % checkEvery == 0) {
            check(op);
            if (::testing::Test::HasFailure()) return;
        }
    }
    for (const Key &k : added) {
        tree_del(t, &k);
        ref.del(k);
    }
    check(ops + 1);
    EXPECT_EQ(t->root.zero | t->root.one | t->root.value, 0u);
    EXPECT_EQ(tree_nodesInUse(), nodesBefore);
}

}  // namespace

// ---- Lookup semantics. ----

TEST_F(Tree, EmptyTreeFindsNothing) {
    tree_head *t4 = newTree(sizeof(Rec4));
    tree_head *t6 = newTree(sizeof(Rec6));
    for (const char *a : {"0.0.0.0", "10.1.2.3", "255.255.255.255"}) EXPECT_EQ(lpm4(t4, a), nullptr) << a;
    for (const char *a : {"::", "2001:db8::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"})
        EXPECT_EQ(lpm6(t6, a), nullptr) << a;
    EXPECT_TRUE(walkIds(t4).empty());
}

TEST_F(Tree, DefaultRouteMatchesEverything) {
    tree_head *t4 = newTree(sizeof(Rec4));
    tree_head *t6 = newTree(sizeof(Rec6));
    Rec4 d4 = rec4("0.0.0.0", 0, 7);
    Rec6 d6 = rec6("::", 0, 8);
    tree_add(t4, &d4);
    tree_add(t6, &d6);
    for (const char *a : {"0.0.0.0", "10.1.2.3", "128.0.0.1", "255.255.255.255"}) EXPECT_EQ(id4(t4, a), 7) << a;
    for (const char *a : {"::", "2001:db8::1", "8000::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"})
        EXPECT_EQ(id6(t6, a), 8) << a;
    tree_del(t4, &d4);
    EXPECT_EQ(lpm4(t4, "10.1.2.3"), nullptr);
}

TEST_F(Tree, LongestPrefixWinsAndRemovalFallsBack) {
    tree_head *t = newTree(sizeof(Rec4));
    Rec4 r8 = rec4("10.0.0.0", 8, 8), r16 = rec4("10.1.0.0", 16, 16), r0 = rec4("0.0.0.0", 0, 0);
    tree_add(t, &r8);
    tree_add(t, &r16);
    struct Case {
        const char *addr;
        int want;
    };
    for (Case c : {Case{"10.1.2.3", 16}, {"10.2.3.4", 8}, {"11.0.0.1", -1}, {"10.0.0.0", 8}, {"10.1.255.255", 16}})
        EXPECT_EQ(id4(t, c.addr), c.want) << c.addr;
    tree_add(t, &r0);
    EXPECT_EQ(id4(t, "11.0.0.1"), 0);
    tree_del(t, &r0);
    tree_del(t, &r8);
    for (Case c : {Case{"10.2.3.4", -1}, {"10.1.2.3", 16}, {"11.0.0.1", -1}}) EXPECT_EQ(id4(t, c.addr), c.want) << c.addr;
    EXPECT_EQ(walkIds(t), std::vector<int>{16});
}

// A reader that holds the record of a prefix while it is re-added keeps
// seeing that record whole; later lookups see the new copy.  The old one
// is retired: its storage comes back only after the grace period.
TEST_F(Tree, ReAddPublishesANewCopy) {
    tree_head *t = newTree(sizeof(Rec4));
    Rec4 a = rec4("192.168.0.0", 16, 1);
    a.packets = 99;
    tree_add(t, &a);
    Rec4 *stored = lpm4(t, "192.168.1.1");
    ASSERT_NE(stored, nullptr);
    EXPECT_NE(stored, &a);  // the tree keeps its own copy
    stored->packets = 1234;
    Rec4 b = rec4("192.168.0.0", 16, 2);
    tree_add(t, &b);
    Rec4 *now = lpm4(t, "192.168.1.1");
    ASSERT_NE(now, nullptr);
    EXPECT_NE(now, stored);
    EXPECT_EQ(memcmp(now, &b, sizeof b), 0);  // every byte, counters included
    EXPECT_EQ(stored->id, 1);
    EXPECT_EQ(stored->packets, 1234);
    EXPECT_EQ(walkIds(t), std::vector<int>{2});
    // Replacing the record of a prefix with a longer prefix below it: the
    // addresses of the shorter one between find the new copy.
    Rec4 deeper = rec4("192.168.7.0", 24, 3);
    tree_add(t, &deeper);
    Rec4 c = rec4("192.168.0.0", 16, 4);
    tree_add(t, &c);
    for (const char *addr : {"192.168.1.1", "192.168.7.200", "192.168.8.1"}) {
        Rec4 *r = lpm4(t, addr);
        ASSERT_NE(r, nullptr) << addr;
        EXPECT_EQ(r->id, std::string(addr) == "192.168.7.200" ? 3 : 4) << addr;
    }
}

TEST_F(Tree, RemovingAbsentPrefixChangesNothing) {
    tree_head *t = newTree(sizeof(Rec4));
    Rec4 r = rec4("10.1.2.0", 24, 24);
    tree_add(t, &r);
    Rec4 *stored = lpm4(t, "10.1.2.3");
    // Never added, on the path of the /24 (nodes exist), beside it, and below it.
    for (Rec4 k : {rec4("10.0.0.0", 8), rec4("10.1.0.0", 16), rec4("10.1.2.0", 23), rec4("10.1.3.0", 24),
                   rec4("10.1.2.0", 25), rec4("0.0.0.0", 0), rec4("99.0.0.0", 8)})
        tree_del(t, &k);
    EXPECT_EQ(lpm4(t, "10.1.2.3"), stored);
    EXPECT_EQ(stored->id, 24);
    EXPECT_EQ(lpm4(t, "10.1.3.3"), nullptr);
    EXPECT_EQ(walkIds(t), std::vector<int>{24});
}

TEST_F(Tree, OddLengthsCoverExactlyTheirRange) {
    tree_head *t4 = newTree(sizeof(Rec4));
    tree_head *t6 = newTree(sizeof(Rec6));
    Rec4 p12 = rec4("172.16.0.0", 12, 12), p31 = rec4("172.20.0.6", 31, 31);
    tree_add(t4, &p12);
    tree_add(t4, &p31);
    struct Case4 {
        const char *addr;
        int want;
    };
    for (Case4 c : {Case4{"172.16.0.0", 12}, {"172.31.255.255", 12}, {"172.24.1.2", 12}, {"172.15.255.255", -1},
                    {"172.32.0.0", -1}, {"172.20.0.6", 31}, {"172.20.0.7", 31}, {"172.20.0.5", 12},
                    {"172.20.0.8", 12}})
        EXPECT_EQ(id4(t4, c.addr), c.want) << c.addr;
    // Every address of a /20 inside the /12.
    Rec4 k = rec4("172.17.240.0", 32);
    for (uint32_t i = 0; i < 4096; i++) {
        k.addr = ip4("172.17.240.0") + i;
        Rec4 *r = static_cast<Rec4 *>(tree_lpm(t4, &k));
        ASSERT_TRUE(r && r->id == 12) << i;
    }

    Rec6 p127 = rec6("2001:db8::10", 127, 127), p13 = rec6("2001:db8::", 13, 13);
    tree_add(t6, &p127);
    tree_add(t6, &p13);
    struct Case6 {
        const char *addr;
        int want;
    };
    for (Case6 c : {Case6{"2001:db8::10", 127}, {"2001:db8::11", 127}, {"2001:db8::12", 13}, {"2001:db8::f", 13},
                    {"2000::", 13}, {"2007:ffff::1", 13}, {"2008::", -1}, {"1fff:ffff::", -1}})
        EXPECT_EQ(id6(t6, c.addr), c.want) << c.addr;
}

TEST_F(Tree, InvalidLengthsAreIgnored) {
    tree_head *t = newTree(sizeof(Rec4));
    Rec4 neg = rec4("10.0.0.0", -1, 1);
    Rec4 huge = rec4("10.0.0.0", 1 << 30, 2);
    Rec4 beyond = rec4("10.0.0.0", (int(sizeof(Rec4)) / 4 - 1) * 32 + 1, 3);
    tree_add(t, &neg);
    tree_add(t, &huge);
    tree_add(t, &beyond);
    EXPECT_EQ(lpm4(t, "10.1.2.3"), nullptr);  // a negative length is no default route
    EXPECT_TRUE(walkIds(t).empty());
    Rec4 d = rec4("0.0.0.0", 0, 0);
    tree_add(t, &d);
    tree_del(t, &neg);  // must not remove the default route
    tree_del(t, &huge);
    EXPECT_EQ(id4(t, "10.1.2.3"), 0);
}

// The root lives inside the tree header, which lives inside a record of a
// keyed table that may move; nothing may point back at the root.
TEST_F(Tree, HeaderCanMove) {
    tree_head *t = newTree(sizeof(Rec4));
    Rec4 d = rec4("0.0.0.0", 0, 5);
    tree_add(t, &d);
    tree_head *moved = newTree(sizeof(Rec4));
    memcpy(moved, t, sizeof *t);
    // The old place now holds another tree.
    tree_init(t, sizeof(Rec4));
    Rec4 other0 = rec4("0.0.0.0", 0, 9), other8 = rec4("2.0.0.0", 8, 10);
    tree_add(t, &other0);
    tree_add(t, &other8);
    EXPECT_EQ(id4(moved, "1.2.3.4"), 5);
    EXPECT_EQ(id4(moved, "2.2.3.4"), 5);
    Rec4 r = rec4("1.0.0.0", 8, 8);
    tree_add(moved, &r);
    EXPECT_EQ(id4(moved, "1.2.3.4"), 8);
    EXPECT_EQ(id4(moved, "2.2.3.4"), 5);
    EXPECT_EQ(id4(t, "2.2.3.4"), 10);
    EXPECT_EQ(id4(t, "1.2.3.4"), 9);
}

// ---- Storage: arena growth and the reuse of removed records. ----

// Enough prefixes to grow the node and record arenas several times over,
// with a second tree of the other family interleaved in the same arenas.
TEST_F(Tree, ArenasGrowWithoutDisturbingStoredRoutes) {
    tree_head *t6 = newTree(sizeof(Rec6));
    tree_head *t4 = newTree(sizeof(Rec4));
    constexpr int kRoutes = 60000;
    auto key6 = [](int i) {
        Rec6 r = rec6("2001:db8::", 128, i);
        r.addr[3] = uint32_t(i) * 3;
        return r;
    };
    for (int i = 0; i < kRoutes; i++) {
        Rec6 r6 = key6(i);
        tree_add(t6, &r6);
        Rec4 r4 = rec4("10.0.0.0", 32, i);
        r4.addr += uint32_t(i) * 7;
        tree_add(t4, &r4);
    }
    for (int i = 0; i < kRoutes; i++) {
        Rec6 k6 = key6(i);
        Rec6 *got6 = static_cast<Rec6 *>(tree_lpm(t6, &k6));
        ASSERT_TRUE(got6 && got6->id == i && memcmp(got6->addr, k6.addr, 16) == 0) << i;
        Rec4 k4 = rec4("10.0.0.0", 32);
        k4.addr += uint32_t(i) * 7;
        Rec4 *got4 = static_cast<Rec4 *>(tree_lpm(t4, &k4));
        ASSERT_TRUE(got4 && got4->id == i) << i;
    }
    EXPECT_EQ(walkIds(t6).size(), size_t(kRoutes));
    EXPECT_EQ(walkIds(t4).size(), size_t(kRoutes));
}

// A counted tree of records of at least 48 bytes with two pairs each gives
// every record the block its handle places: blocks never overlap, a copy
// that carries the stored record's id starts from its counts, a fresh record
// restarts at 0, and a place taken again after removal reads 0.  Smaller
// records get blocks from the allocator.
TEST_F(Tree, CountedRecordsTakeTheBlockTheirPlaceNames) {
    struct Route48 {
        int32_t maskLen;
        uint32_t addr;
        int32_t command;
        CounterId counters;
        int32_t rest[8];
    };
    static_assert(sizeof(Route48) == 48);
    tree_head *t = newTree(sizeof(Route48));
    tree_counters(t, offsetof(Route48, counters), 2);
    uint32_t used = counterInUse();
    auto make = [](uint32_t i) {
        Route48 r{};
        r.maskLen = 24;
        r.addr = 0x0a000000u + (i << 8);
        r.command = int32_t(i);
        return r;
    };
    auto stored = [&](uint32_t i) {
        uint32_t key[2] = {32, 0x0a000001u + (i << 8)};
        return static_cast<Route48 *>(tree_lpm(t, key));
    };
    auto handleOf = [](const void *r) { return uint32_t((static_cast<const unsigned char *>(r) - tree_recordBase) / 8); };
    constexpr uint32_t kCount = 50;
    for (uint32_t i = 0; i < kCount; i++) {
        Route48 r = make(i);
        tree_add(t, &r);
    }
    std::vector<CounterId> ids;
    for (uint32_t i = 0; i < kCount; i++) {
        Route48 *r = stored(i);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->counters, tree_placedCounters(handleOf(r))) << i;
        ids.push_back(r->counters);
        counterCount(r->counters + 1, 100 + i);
    }
    std::sort(ids.begin(), ids.end());
    for (size_t i = 1; i < ids.size(); i++) EXPECT_GE(ids[i], ids[i - 1] + 2);
    EXPECT_GE(ids.front(), kCounterPlaced);
    EXPECT_EQ(counterInUse(), used + 2 * kCount);

    Route48 carried = *stored(7);
    tree_add(t, &carried);
    Route48 *copy = stored(7);
    EXPECT_NE(copy->counters, carried.counters);
    EXPECT_EQ(copy->counters, tree_placedCounters(handleOf(copy)));
    EXPECT_EQ(counterReadAt(copy->counters, 1).packets, 1);
    EXPECT_EQ(counterReadAt(copy->counters, 1).bytes, 107);
    Route48 fresh = make(8);
    tree_add(t, &fresh);
    EXPECT_EQ(counterReadAt(stored(8)->counters, 1).packets, 0);
    EXPECT_EQ(counterInUse(), used + 2 * kCount);

    for (uint32_t i = 0; i < kCount; i++) {
        Route48 r = make(i);
        tree_del(t, &r);
    }
    EXPECT_EQ(counterInUse(), used);
    retireDrain();
    for (uint32_t i = 0; i < kCount; i++) {
        Route48 r = make(i);
        tree_add(t, &r);
    }
    for (uint32_t i = 0; i < kCount; i++) {
        CounterPair p = counterReadAt(stored(i)->counters, 1);
        EXPECT_EQ(p.packets, 0) << i;
        EXPECT_EQ(p.bytes, 0) << i;
    }

    tree_head *small = newTree(sizeof(Rec4));
    tree_counters(small, offsetof(Rec4, id), 2);
    Rec4 r = rec4("10.9.0.0", 16);
    tree_add(small, &r);
    CounterId id = static_cast<Rec4 *>(tree_lpm(small, &r))->id;
    EXPECT_GE(id, kCounterSink);
    EXPECT_LT(id, kCounterPlaced);
}

// A record replaced by a copy that carries its counters moves to a block of
// its own (its place's), but a reader inside its section still holds the
// old record and counts into the old block.  Whatever it counts there, into
// the rows or through the logs, reaches the copy once the old record is
// retired, also when the copy was replaced again meanwhile.
TEST_F(Tree, CountsStayExactWhenReadersOutliveAReplacedRecord) {
    struct Route48 {
        int32_t maskLen;
        uint32_t addr;
        int32_t command;
        CounterId counters;
        int32_t rest[8];
    };
    tree_head *t = newTree(sizeof(Route48));
    tree_counters(t, offsetof(Route48, counters), 2);
    struct Case {
        bool logged;
        int replacements;
    };
    for (Case c : {Case{false, 1}, Case{true, 1}, Case{false, 2}, Case{true, 3}}) {
        SCOPED_TRACE(testing::Message() << "logged " << c.logged << " replacements " << c.replacements);
        counterLogSet(c.logged ? CounterLogMode::OnWithoutFolder : CounterLogMode::Off);
        Route48 r{};
        r.maskLen = 24;
        r.addr = 0x0b000000u + (uint32_t(c.replacements) << 16) + (c.logged ? 1u << 8 : 0);
        tree_add(t, &r);
        uint32_t key[2] = {32, r.addr + 1};
        auto stored = [&] { return static_cast<const Route48 *>(tree_lpm(t, key)); };
        constexpr int kBefore = 300, kAfter = 500;
        std::atomic<int> stage{0};
        std::thread reader([&] {
            ReaderSection section;
            const Route48 *held = stored();
            CounterPair *row = counterRow();
            auto count = [&](int frames) {
                for (int i = 0; i < frames; i++) {
                    counterCountHit(row, c.logged, counterIdOf(held->counters), 60);
                    counterCountHit(row, c.logged, counterIdOf(held->counters) + 1, 1);
                }
            };
            count(kBefore);
            stage.store(1);
            while (stage.load() != 2) std::this_thread::yield();
            count(kAfter);
        });
        while (stage.load() != 1) std::this_thread::yield();
        CounterId first = stored()->counters;
        for (int i = 0; i < c.replacements; i++) {
            Route48 copy = *stored();
            tree_add(t, &copy);
        }
        ASSERT_NE(stored()->counters, first);
        EXPECT_EQ(counterReadAt(stored()->counters, 0).packets, kBefore);
        stage.store(2);
        reader.join();
        retireDrain();
        CounterPair hits = counterReadAt(stored()->counters, 0), bits = counterReadAt(stored()->counters, 1);
        EXPECT_EQ(hits.packets, kBefore + kAfter);
        EXPECT_EQ(hits.bytes, 60 * (kBefore + kAfter));
        EXPECT_EQ(bits.packets, kBefore + kAfter);
        EXPECT_EQ(bits.bytes, kBefore + kAfter);
        tree_del(t, &r);
    }
    counterLogSet(CounterLogMode::Auto);
    retireDrain();
}

// A removed record's storage is not handed out again before its retirement
// is over (a reader may still use it), and is reused after it, so that
// churn does not grow the tree without bound.
TEST_F(Tree, RemovedRecordStorageWaitsOutTheGracePeriod) {
    tree_head *t = newTree(sizeof(Rec4));
    constexpr int kCount = 200;
    auto route = [](int batch, int i) { return rec4("10.0.0.0", 24, batch * kCount + i); };
    auto addBatch = [&](int batch) {
        std::vector<const void *> stored;
        for (int i = 0; i < kCount; i++) {
            Rec4 r = route(batch, i);
            r.addr += uint32_t(batch * kCount + i) << 8;
            tree_add(t, &r);
            Rec4 k = r;
            k.maskLen = 32;
            stored.push_back(tree_lpm(t, &k));
        }
        return stored;
    };
    auto delBatch = [&](int batch) {
        for (int i = 0; i < kCount; i++) {
            Rec4 r = route(batch, i);
            r.addr += uint32_t(batch * kCount + i) << 8;
            tree_del(t, &r);
        }
    };
    std::vector<const void *> first = addBatch(0);
    int64_t removedFrom = monotonicUs();
    delBatch(0);
    std::vector<const void *> second = addBatch(1);
    int64_t secondDone = monotonicUs();
    // Storage of a removed record may come back only once its grace period
    // has passed; on a slow run the whole batch may legitimately be reused.
    int reused = 0;
    for (const void *p : second) reused += int(std::count(first.begin(), first.end(), p));
    if (reused > 0) {
        EXPECT_GE(secondDone, removedFrom + kRecordGraceUs) << reused << " reused early";
    }
    if (secondDone < removedFrom + kRecordGraceUs) {
        EXPECT_GE(retireCollect(), kCount - reused);
    }
    while (retireCollect() > 0) std::this_thread::yield();
    EXPECT_GE(monotonicUs(), removedFrom + kRecordGraceUs);
    std::vector<const void *> third = addBatch(2);
    // What the second batch did not take of the first batch's storage, the
    // third takes now; none of it twice, none of what batch 1 still holds.
    int fromFirst = 0;
    for (const void *p : third) {
        EXPECT_LE(std::count(first.begin(), first.end(), p), 1);
        EXPECT_EQ(std::count(second.begin(), second.end(), p), 0);
        fromFirst += int(std::count(first.begin(), first.end(), p));
    }
    EXPECT_EQ(fromFirst, kCount - reused);
    // Every route of the live batches still finds its own record.
    for (int batch : {1, 2})
        for (int i = 0; i < kCount; i++) {
            Rec4 k = route(batch, i);
            k.addr += uint32_t(batch * kCount + i) << 8;
            k.maskLen = 32;
            const Rec4 *got = static_cast<const Rec4 *>(tree_lpm(t, &k));
            ASSERT_TRUE(got && got->id == batch * kCount + i) << batch << " " << i;
        }
    EXPECT_EQ(walkIds(t).size(), size_t(2 * kCount));
}

// A reader inside its section when a record is removed keeps the record's
// storage, and that of the node that held it, from being reused until it
// leaves, however long that takes.
TEST_F(Tree, RemovedRecordWaitsForReadersInsideTheirSection) {
    tree_head *t = newTree(sizeof(Rec4));
    Rec4 r25 = rec4("10.1.2.0", 25, 25), r = rec4("10.1.2.0", 24, 1);
    tree_add(t, &r25);
    // The /24 above the /25 leaf takes a node.
    uint32_t none = 0;
    tree_pos at = kTreeOff;
    tree_put(t, &r, &none, &at);
    const tree_node *heldNode = at.node;
    ASSERT_NE(heldNode, nullptr);
    const void *held = lpm4(t, "10.1.2.200");
    std::atomic<int> stage{0};
    std::thread reader([&] {
        ReaderSection section;
        stage.store(1);
        while (stage.load() != 2) std::this_thread::yield();
    });
    while (stage.load() != 1) std::this_thread::yield();
    tree_del(t, &r);
    int64_t start = monotonicUs();
    while (monotonicUs() < start + 2 * kRecordGraceUs) std::this_thread::yield();
    EXPECT_EQ(retireCollect(), 2);  // grace over, reader still inside: the record and its node
    tree_put(t, &r, &none, &at);
    EXPECT_NE(lpm4(t, "10.1.2.200"), held);
    EXPECT_NE(at.node, heldNode);
    stage.store(2);
    reader.join();
    EXPECT_EQ(retireCollect(), 0);
    tree_del(t, &r);
    // Both came back: the next record and node are the held ones.
    tree_put(t, &r, &none, &at);
    EXPECT_EQ(lpm4(t, "10.1.2.200"), held);
    EXPECT_EQ(at.node, heldNode);
    EXPECT_EQ(id4(t, "10.1.2.3"), 25);
}

// A replaced record stays reachable through the caller's lookup structure
// until the caller retires it: a reader that enters after the tree took the
// copy may still count into the old record's block, so that block is not
// handed out again while the reader is inside, however long that takes.
TEST_F(Tree, ReplacedRecordsBlockWaitsForReadersThatEnteredBeforeItsRetirement) {
    tree_head *t = newTree(sizeof(Rec4));
    tree_counters(t, offsetof(Rec4, id), 2);
    uint32_t used = counterInUse();
    Rec4 r = rec4("10.7.0.0", 16);
    tree_add(t, &r);
    CounterId was = static_cast<Rec4 *>(tree_lpm(t, &r))->id;
    ASSERT_GE(was, kCounterSink);
    ASSERT_LT(was, kCounterPlaced);
    uint32_t old = 0;
    tree_put(t, &r, &old);
    ASSERT_NE(old, 0u);
    ASSERT_NE(static_cast<Rec4 *>(tree_lpm(t, &r))->id, was);
    std::atomic<int> stage{0};
    std::thread reader([&] {
        ReaderSection section;
        stage.store(1);
        while (stage.load() != 2) std::this_thread::yield();
    });
    while (stage.load() != 1) std::this_thread::yield();
    tree_retireRecord(t, old);
    int64_t start = monotonicUs();
    while (monotonicUs() < start + 2 * kRecordGraceUs) std::this_thread::yield();
    retireCollect();
    CounterId next = counterAlloc(2);
    EXPECT_NE(next, was);
    counterRelease(next, 2);
    stage.store(2);
    reader.join();
    tree_del(t, &r);
    retireDrain();
    EXPECT_EQ(counterInUse(), used);
}

// ---- Walk order: zero side before one side, a node after its subtree. ----

TEST_F(Tree, WalkIsPostOrderZeroSideFirst) {
    tree_head *t = newTree(sizeof(Rec4));
    struct P {
        const char *addr;
        int len;
        int id;
    };
    // Added in scrambled order; expected walk order is by id.
    for (P p : {P{"0.0.0.0", 0, 7}, P{"128.0.0.0", 1, 6}, P{"10.0.0.0", 8, 3}, P{"10.1.0.0", 16, 2},
                P{"10.0.0.0", 16, 1}, P{"192.168.0.0", 16, 5}, P{"10.128.0.0", 9, 4}}) {
        Rec4 r = rec4(p.addr, p.len, p.id);
        tree_add(t, &r);
    }
    EXPECT_EQ(walkIds(t), (std::vector<int>{1, 2, 4, 3, 5, 6, 7}));
}

TEST_F(Tree, WalkOrderRandomized) {
    tree_head *t = newTree(sizeof(Rec6));
    KeyGen gen(7, 128, 6);
    std::map<Key, int> keys;
    for (int i = 0; i < 1500; i++) keys.emplace(gen.prefix(), i);
    for (auto &[k, id] : keys) {
        AnyRec r = makeRec(k, 4, id);
        tree_add(t, r.bytes.data());
    }
    std::vector<Key> order;
    for (auto &kv : keys) order.push_back(kv.first);
    // Post-order, zero first: a longer prefix comes before a prefix of it,
    // otherwise the first differing bit decides.
    std::sort(order.begin(), order.end(), [](const Key &a, const Key &b) {
        int n = std::min(a.len, b.len);
        for (int i = 0; i < n; i++)
            if (bitOf(a, i) != bitOf(b, i)) return bitOf(a, i) < bitOf(b, i);
        return a.len > b.len;
    });
    std::vector<int> want;
    for (auto &k : order) want.push_back(keys[k]);
    EXPECT_EQ(walkIds(t), want);
}

// Warming only reads: the stored routes, their order and the nodes stay as
// they were, for keys stored and absent, of two trees at once, and of
// lengths the trees ignore.
TEST_F(Tree, WarmChangesNothing) {
    tree_head *t4 = newTree(sizeof(Rec4));
    tree_head *t6 = newTree(sizeof(Rec6));
    KeyGen gen4(21, 32, 6), gen6(22, 128, 6);
    std::vector<Key> stored;
    for (int i = 0; i < 1500; i++) {
        Key k4 = gen4.prefix(), k6 = gen6.prefix();
        AnyRec r4 = makeRec(k4, 1, i), r6 = makeRec(k6, 4, i);
        tree_add(t4, r4.bytes.data());
        tree_add(t6, r6.bytes.data());
        if (i % 10 == 0) stored.push_back(k6);
    }
    std::vector<int> before4 = walkIds(t4), before6 = walkIds(t6);
    size_t nodes = tree_nodesInUse();
    std::mt19937 rng(3);
    for (int round = 0; round < 50; round++) {
        Key keys[kTreeWarmKeys];
        const tree_head *trees[kTreeWarmKeys];
        const void *at[kTreeWarmKeys];
        for (int i = 0; i < kTreeWarmKeys; i++) {
            unsigned kind = rng() % 5;
            trees[i] = kind == 2 || kind == 3 ? t4 : t6;
            if (kind == 0) {
                keys[i] = stored[rng() % stored.size()];
            } else if (kind == 1) {
                keys[i] = gen6.prefix();
            } else if (kind == 2) {
                keys[i] = gen4.prefix();
            } else if (kind == 3) {
                keys[i] = gen4.randomAddr();
                keys[i].len = rng() % 2 ? -1 : 33;
            } else {
                keys[i] = gen6.randomAddr();
                keys[i].len = rng() % 2 ? 0 : 500;
            }
            at[i] = &keys[i];
        }
        tree_warm(trees, at, int(1 + rng() % kTreeWarmKeys));
    }
    EXPECT_EQ(walkIds(t4), before4);
    EXPECT_EQ(walkIds(t6), before6);
    EXPECT_EQ(tree_nodesInUse(), nodes);
}

// ---- Shape after every kind of change. ----

TEST_F(Tree, ShapeStaysCompressedIPv4) {
    runShape(11, 32, 4000, 40);
}

TEST_F(Tree, ShapeStaysCompressedIPv6) {
    runShape(12, 128, 1500, 50);
}

// ---- Randomized comparison against a plain longest-prefix match. ----

void runRandomLpm(uint64_t seed, int bits, int prefixes, int lookups) {
    int words = bits / 32;
    tree_head *t = newTree(words == 1 ? sizeof(Rec4) : sizeof(Rec6));
    RefLpm ref;
    KeyGen gen(seed, bits, 40);
    std::vector<Key> present;
    int nextId = 1;
    auto check = [&](int round) {
        for (int i = 0; i < lookups; i++) {
            Key addr = i % 4 ? gen.nearAddr() : gen.randomAddr();
            addr.len = bits;
            Key found{};
            int want = ref.lookup(addr, &found);
            const void *got = tree_lpm(t, &addr);
            if (want < 0) {
                ASSERT_EQ(got, nullptr) << "round " << round << " lookup " << i;
            } else {
                ASSERT_NE(got, nullptr) << "round " << round << " lookup " << i;
                ASSERT_TRUE(sameKey(found, got, words)) << "round " << round << " lookup " << i;
                ASSERT_EQ(recId(got, words), want) << "round " << round << " lookup " << i;
            }
        }
    };
    for (int round = 0; round < 4; round++) {
        // Adds (some re-adding existing prefixes with a new id), then removes.
        for (int i = 0; i < prefixes; i++) {
            Key k = !present.empty() && gen.rng() % 8 == 0 ? present[gen.rng() % present.size()] : gen.prefix();
            AnyRec r = makeRec(k, words, nextId);
            tree_add(t, r.bytes.data());
            ref.add(k, nextId++);
            present.push_back(k);
        }
        check(round);
        if (::testing::Test::HasFatalFailure()) return;
        for (int i = 0; i < prefixes / 2 && !present.empty(); i++) {
            size_t j = gen.rng() % present.size();
            Key k = present[j];
            present[j] = present.back();
            present.pop_back();
            tree_del(t, &k);
            ref.del(k);
        }
        check(round);
        if (::testing::Test::HasFatalFailure()) return;
    }
    // The walk visits exactly the stored records.
    EXPECT_EQ(walkIds(t).size(), ref.routes.size());
}

TEST_F(Tree, RandomizedAgainstReferenceIPv4) {
    runRandomLpm(21, 32, 12000, 12000);
}

TEST_F(Tree, RandomizedAgainstReferenceIPv6) {
    runRandomLpm(22, 128, 6000, 6000);
}

// ---- Lookups racing the writer. ----

// A reader looks up fixed addresses while the writer churns prefixes beside
// them (splitting and merging the nodes on their paths) and toggles a
// covering /20.  Each lookup runs inside a reader section, as on the packet
// path; results are only compared as pointers.
TEST_F(Tree, LookupsDuringUpdates) {
    tree_head *t = newTree(sizeof(Rec4));
    Rec4 r16 = rec4("10.1.0.0", 16, 16);
    tree_add(t, &r16);
    const void *p16 = lpm4(t, "10.1.0.1");
    ASSERT_NE(p16, nullptr);

    constexpr int kCopies = 4096;
    std::vector<std::atomic<const void *>> copies20(kCopies);
    std::atomic<int> copiesCount{0};
    std::atomic<bool> done{false};
    std::atomic<long> wrong{0}, lookups{0};

    std::thread reader([&] {
        Rec4 fixed = rec4("10.1.32.5", 32);   // only the /16 covers it
        Rec4 toggled = rec4("10.1.64.5", 32); // the /16 or 10.1.64.0/20
        while (!done.load(std::memory_order_acquire)) {
            const void *f, *g;
            {
                ReaderSection section;
                f = tree_lpm(t, &fixed);
                g = tree_lpm(t, &toggled);
            }
            if (f != p16) wrong++;
            if (g != p16) {
                // The writer records a new copy right after adding it.
                auto known = [&](int n) {
                    for (int i = 0; i < n; i++)
                        if (copies20[i].load(std::memory_order_relaxed) == g) return true;
                    return false;
                };
                int n = copiesCount.load(std::memory_order_acquire);
                if (!known(n)) {
                    while (copiesCount.load(std::memory_order_acquire) == n && !done.load()) std::this_thread::yield();
                    if (!known(copiesCount.load(std::memory_order_acquire))) wrong++;
                }
            }
            lookups++;
        }
    });

    while (lookups.load() == 0) std::this_thread::yield();  // reader running
    std::mt19937 rng(5);
    Rec4 r20 = rec4("10.1.64.0", 20, 20);
    for (int i = 0; i < 20000; i++) {
        // Beside the probes: 10.1.128.0/17 and below, and another /8.
        Rec4 c{};
        c.maskLen = 17 + int(rng() % 16);
        c.addr = ip4("10.1.128.0") | (rng() & 0x7fff);
        c.addr &= c.maskLen == 32 ? ~0u : ~(0xffffffffu >> c.maskLen);
        c.id = i;
        if (rng() % 3 == 0) tree_del(t, &c); else tree_add(t, &c);
        Rec4 o = rec4("11.0.0.0", 8 + int(rng() % 25), i);
        o.addr |= rng() & 0xffffff;
        if (rng() % 3 == 0) tree_del(t, &o); else tree_add(t, &o);
        if (i % 10 == 0 && copiesCount.load() < kCopies) {
            if (lpm4(t, "10.1.64.5") == p16) {
                tree_add(t, &r20);
                int n = copiesCount.load();
                copies20[n].store(lpm4(t, "10.1.64.5"), std::memory_order_relaxed);
                copiesCount.store(n + 1, std::memory_order_release);
            } else {
                tree_del(t, &r20);
            }
        }
    }
    // Keep the reader going until it has overlapped a fair amount of work.
    while (lookups.load() < 1000) std::this_thread::yield();
    done.store(true, std::memory_order_release);
    reader.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(lpm4(t, "10.1.32.5"), p16);
}
