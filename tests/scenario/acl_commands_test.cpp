// Programming of access lists, inspected flows, translations and policers
// through their command lines: what each line stores, what a refused line
// leaves behind.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "hosts/test/testhost.h"
#include "runtime/convert.h"
#include "state/tables.h"

namespace {

using testhost::command;

struct AclCommands : ::testing::Test {
    void SetUp() override { testhost::start(4, 3); }

    static port2vrf_entry *port(int32_t id) { return table_lookup_t<port2vrf_entry>(&port2vrf_table, &id); }
    static policer_entry *policer(int32_t vrf, int32_t kind, int32_t id) {
        int32_t key[3] = {vrf, kind, id};
        return table_lookup_t<policer_entry>(&policer_table, key);
    }
    template <class Ace>
    static Ace *entry(const table_head &list, int32_t seq) {
        return table_lookup_t<Ace>(&list, &seq);
    }
};

// The 17 entry tokens after the sequence: action, then the pairs.
const char *kAny4 = "permit 0 0 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0";
const char *kAny6 = "permit 0 0 :: :: :: :: 0 0 0 0 0 0 0 0 0 0";

TEST_F(AclCommands, EntryTokensFillTheirFields) {
    ASSERT_EQ(port(3), nullptr);
    command("inacl4 add 3 20 permit 6 255 0.0.0.0 0.0.0.0 10.0.0.0 255.0.0.0 0 0 80 65535 0 0 0 0 0 0");
    port2vrf_entry *p = port(3);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(table_count(&p->inacl4), 1);
    const ace4_entry &e = *table_at<ace4_entry>(&p->inacl4, 0);
    EXPECT_EQ(e.sequence, 20);
    EXPECT_EQ(e.action, 0);
    EXPECT_EQ(e.protocol, 6);
    EXPECT_EQ(e.protocolMask, 255);
    EXPECT_EQ(e.srcAddr, 0u);
    EXPECT_EQ(e.srcMask, 0u);
    EXPECT_EQ(e.dstAddr, 0x0a000000u);
    EXPECT_EQ(e.dstMask, 0xff000000u);
    EXPECT_EQ(e.dstPort, 80);
    EXPECT_EQ(e.dstPortMask, 65535);
    EXPECT_EQ(e.srcPort | e.srcPortMask | e.tos | e.tosMask | e.flow | e.flowMask | e.sgt | e.sgtMask, 0);
    EXPECT_EQ(e.pbrCommand | e.pbrVrf | e.pbrNexthop | e.pbrLabel, 0);
    EXPECT_NE(e.counter, kNoCounter);

    // every pair of the IPv6 grammar, the addresses as four words
    command("outacl6 add 3 5 deny 17 255 2001:db8::1 ffff:ffff:: fd00::2 ffff:ffff:ffff:ffff:: 1 2 3 4 5 6 7 8 9 "
            "10");
    const ace6_entry &f = *table_at<ace6_entry>(&p->outacl6, 0);
    EXPECT_EQ(f.sequence, 5);
    EXPECT_EQ(f.action, 1);
    EXPECT_EQ(f.srcAddr[0], 0x20010db8u);
    EXPECT_EQ(f.srcAddr[3], 1u);
    EXPECT_EQ(f.srcMask[0], 0xffffffffu);
    EXPECT_EQ(f.srcMask[1], 0u);
    EXPECT_EQ(f.dstAddr[0], 0xfd000000u);
    EXPECT_EQ(f.dstAddr[3], 2u);
    EXPECT_EQ(f.dstMask[1], 0xffffffffu);
    EXPECT_EQ(f.dstMask[2], 0u);
    int got[] = {f.srcPort, f.srcPortMask, f.dstPort, f.dstPortMask, f.tos, f.tosMask, f.flow, f.flowMask, f.sgt, f.sgtMask};
    for (int i = 0; i < 10; i++) EXPECT_EQ(got[i], i + 1) << i;
}

TEST_F(AclCommands, ActionWords) {
    struct Case {
        const char *word;
        int action;
    } cases[] = {{"permit", 0}, {"punt", 2}, {"deny", 1}, {"Permit", 1}, {"PUNT", 1}, {"drop", 1}, {"", 1}};
    int seq = 1;
    for (const Case &c : cases) {
        std::string line = "inacl4 add 1 " + std::to_string(seq) + " " + c.word +
                           " 0 0 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0";
        command(line);
        ace4_entry *e = entry<ace4_entry>(port(1)->inacl4, seq);
        // an empty action word is an empty token: the line still has all of them
        ASSERT_NE(e, nullptr) << c.word;
        EXPECT_EQ(e->action, c.action) << c.word;
        seq++;
    }
}

TEST_F(AclCommands, ListsAreOrderedBySequenceAndReplacedBySequence) {
    command(std::string("inacl4 add 1 20 ") + kAny4);
    command(std::string("inacl4 add 1 10 ") + kAny4);
    command(std::string("inacl4 add 1 30 ") + kAny4);
    const table_head &l = port(1)->inacl4;
    ASSERT_EQ(table_count(&l), 3);
    EXPECT_EQ(table_at<ace4_entry>(&l, 0)->sequence, 10);
    EXPECT_EQ(table_at<ace4_entry>(&l, 1)->sequence, 20);
    EXPECT_EQ(table_at<ace4_entry>(&l, 2)->sequence, 30);
    // the same sequence replaces, with a fresh counter
    CounterId before = entry<ace4_entry>(l, 20)->counter;
    counterAdd(before, 1, 100);
    command("inacl4 add 1 20 deny 0 0 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0");
    ASSERT_EQ(table_count(&l), 3);
    EXPECT_EQ(entry<ace4_entry>(l, 20)->action, 1);
    EXPECT_NE(entry<ace4_entry>(l, 20)->counter, before);
    EXPECT_EQ(counterRead(entry<ace4_entry>(l, 20)->counter).packets, 0);
    // del removes the sequence; the other tokens do not matter
    command("inacl4 del 1 20");
    EXPECT_EQ(table_count(&l), 2);
    EXPECT_EQ(entry<ace4_entry>(l, 20), nullptr);
    command("inacl4 del 1 10");
    command("inacl4 del 1 30");
    // the list stays, empty, with storage
    EXPECT_TRUE(l.records != nullptr);
    EXPECT_EQ(table_count(&l), 0);
}

TEST_F(AclCommands, DelSetsUpTheListAndTheRecord) {
    command("copp6 del 9 10");
    vrf2rib_entry *v = vrf2rib6_find(9);
    ASSERT_NE(v, nullptr);
    EXPECT_NE(v->copp.records, nullptr);
    EXPECT_EQ(v->copp.recordSize, int32_t(sizeof(ace6_entry)));
    EXPECT_EQ(v->natCfg.records, nullptr);  // only the named list
    command("outqos4 del 2 5 7");
    ASSERT_NE(port(2), nullptr);
    EXPECT_NE(port(2)->outqos4.records, nullptr);
    EXPECT_EQ(port(2)->outqos4.recordSize, int32_t(sizeof(ace4_entry)));
}

// Where each command takes its fields: the owner, the list and the extras.
TEST_F(AclCommands, EveryListCommandFillsItsList) {
    struct Case {
        std::string line;
        bool v6;
        table_head *(*list)();
        int seq, pbrCommand, pbrVrf, pbrNexthop, pbrLabel;
    };
    const std::string a4 = kAny4, a6 = kAny6;
    Case cases[] = {
        {"inacl4 add 2 11 " + a4, false, [] { return &port(2)->inacl4; }, 11, 0, 0, 0, 0},
        {"inacl6 add 2 12 " + a6, true, [] { return &port(2)->inacl6; }, 12, 0, 0, 0, 0},
        {"outacl4 add 2 13 " + a4, false, [] { return &port(2)->outacl4; }, 13, 0, 0, 0, 0},
        {"outacl6 add 2 14 " + a6, true, [] { return &port(2)->outacl6; }, 14, 0, 0, 0, 0},
        {"inqos4 add 2 7 15 " + a4, false, [] { return &port(2)->inqos4; }, 15, 0, 0, 7, 0},
        {"inqos6 add 2 8 16 " + a6, true, [] { return &port(2)->inqos6; }, 16, 0, 0, 8, 0},
        {"outqos4 add 2 9 17 " + a4, false, [] { return &port(2)->outqos4; }, 17, 0, 0, 9, 0},
        {"outqos6 add 2 10 18 " + a6, true, [] { return &port(2)->outqos6; }, 18, 0, 0, 10, 0},
        {"natcfg4 add 4 19 " + a4, false, [] { return &vrf2rib4_find(4)->natCfg; }, 19, 0, 0, 0, 0},
        {"natcfg6 add 4 20 " + a6, true, [] { return &vrf2rib6_find(4)->natCfg; }, 20, 0, 0, 0, 0},
        {"copp4 add 4 21 " + a4, false, [] { return &vrf2rib4_find(4)->copp; }, 21, 0, 0, 0, 0},
        {"copp6 add 4 22 " + a6, true, [] { return &vrf2rib6_find(4)->copp; }, 22, 0, 0, 0, 0},
        {"pbr4norm add 4 x x 23 " + a4, false, [] { return &vrf2rib4_find(4)->pbr; }, 23, 1, 0, 0, 0},
        {"pbr6norm add 4 x x 24 " + a6, true, [] { return &vrf2rib6_find(4)->pbr; }, 24, 1, 0, 0, 0},
        {"pbr4vrf add 4 5 x 25 " + a4, false, [] { return &vrf2rib4_find(4)->pbr; }, 25, 2, 5, 0, 0},
        {"pbr6vrf add 4 5 x 26 " + a6, true, [] { return &vrf2rib6_find(4)->pbr; }, 26, 2, 5, 0, 0},
        {"pbr4hop add 4 5 4100 27 " + a4, false, [] { return &vrf2rib4_find(4)->pbr; }, 27, 3, 5, 4100, 0},
        {"pbr6hop add 4 5 4100 28 " + a6, true, [] { return &vrf2rib6_find(4)->pbr; }, 28, 3, 5, 4100, 0},
        {"pbr4lab add 1 2 9 16 30 " + a4, false, [] { return &vrf2rib4_find(1)->pbr; }, 30, 4, 2, 9, 16},
        {"pbr6lab add 1 2 9 16 31 " + a6, true, [] { return &vrf2rib6_find(1)->pbr; }, 31, 4, 2, 9, 16},
        {"flowspec4 add 4 x 1000 100 32 " + a4, false, [] { return &vrf2rib4_find(4)->flowspec; }, 32, 0, 0, 0, 0},
        {"flowspec6 add 4 x 1000 100 33 " + a6, true, [] { return &vrf2rib6_find(4)->flowspec; }, 33, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        command(c.line);
        table_head *l = c.list();
        ASSERT_EQ(l->recordSize, int32_t(c.v6 ? sizeof(ace6_entry) : sizeof(ace4_entry))) << c.line;
        // both families share the head of the entry
        auto *e = entry<ace4_entry>(*l, c.seq);
        ASSERT_NE(e, nullptr) << c.line;
        EXPECT_EQ(e->action, 0) << c.line;
        EXPECT_EQ(e->pbrCommand, c.pbrCommand) << c.line;
        EXPECT_EQ(e->pbrVrf, c.pbrVrf) << c.line;
        EXPECT_EQ(e->pbrNexthop, c.pbrNexthop) << c.line;
        EXPECT_EQ(e->pbrLabel, c.pbrLabel) << c.line;
    }
}

TEST_F(AclCommands, FlowspecCarriesItsPolicer) {
    command(std::string("flowspec6 add 3 x 10 3 40 ") + kAny6);
    policer_entry *pol = policer(3, 4, 40);
    ASSERT_NE(pol, nullptr);
    EXPECT_EQ(pol->allowance, 333);
    EXPECT_EQ(pol->available, 0);
    command(std::string("flowspec4 add 3 x 500 100 40 ") + kAny4);
    ASSERT_NE(policer(3, 3, 40), nullptr);
    EXPECT_EQ(policer(3, 3, 40)->allowance, 500);
    command("flowspec6 del 3 x 0 0 40");
    EXPECT_EQ(entry<ace6_entry>(vrf2rib6_find(3)->flowspec, 40), nullptr);
    EXPECT_EQ(policer(3, 4, 40), nullptr);
    EXPECT_NE(policer(3, 3, 40), nullptr);  // the other family's stays
}

// A line that lacks tokens, or whose address or mask does not parse, is
// refused whole: nothing is created, nothing replaced.
TEST_F(AclCommands, RefusedLinesChangeNothing) {
    command("inacl4 add 1 10 permit 6 255 10.0.0.0 255.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0");
    const table_head &l = port(1)->inacl4;
    const char *bad[] = {
        "inacl4 add 1 10 permit 0 0 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0",  // one short
        "inacl4 add 1 10 permit",
        "inacl4 add 1 10 permit 0 0 10.0.0.300 255.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0",
        "inacl4 add 1 10 permit 0 0 10.0.0.0 255.0.0.x 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0",
        "inacl4 add 1 10 permit 0 0 0.0.0.0 0.0.0.0 any 0.0.0.0 0 0 0 0 0 0 0 0 0 0",
        "inacl4 add 1 10 permit 0 0 0.0.0.0 0.0.0.0 0.0.0.0 ::1 0 0 0 0 0 0 0 0 0 0",
        "inacl4 add 1 11 permit 0 0 2001:db8::1 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0",
    };
    for (const char *line : bad) {
        command(line);
        ASSERT_EQ(table_count(&l), 1) << line;
        const ace4_entry &e = *table_at<ace4_entry>(&l, 0);
        EXPECT_EQ(e.protocol, 6) << line;
        EXPECT_EQ(e.srcAddr, 0x0a000000u) << line;
    }
    command("inacl6 add 1 10 permit 0 0 10.0.0.1 :: :: :: 0 0 0 0 0 0 0 0 0 0");
    EXPECT_EQ(port(1)->inacl6.records, nullptr);
    // a refused line creates no record
    command("copp4 add 77 10 permit 0 0 nonsense 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0");
    EXPECT_EQ(vrf2rib4_find(77), nullptr);
    command("pbr4lab add 1 2 9 16 30");
    EXPECT_EQ(vrf2rib4_find(1), nullptr);
    command("flowspec4 add 3 x 500 100 40 permit 0 0 bad 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0");
    EXPECT_EQ(policer(3, 3, 40), nullptr);
    command("inspect4 add 1 6 10.0.0.1 1000 not-an-address 80");
    EXPECT_EQ(port(1)->insp4.records, nullptr);
    command("nattrns4 add 1 6 10.0.0.1 1000 192.0.2.1 80 198.51.100.x 2000 192.0.2.1 80");
    EXPECT_EQ(vrf2rib4_find(1), nullptr);
    command("nattrns4 add 1 6 10.0.0.1 1000 192.0.2.1 80 198.51.100.1 2000 192.0.2.1");
    EXPECT_EQ(vrf2rib4_find(1), nullptr);
    // the next good line works
    command("inacl4 add 1 10 deny 17 255 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 53 65535 0 0 0 0 0 0");
    ASSERT_EQ(table_count(&l), 1);
    EXPECT_EQ(table_at<ace4_entry>(&l, 0)->protocol, 17);
    EXPECT_EQ(table_at<ace4_entry>(&l, 0)->action, 1);
}

TEST_F(AclCommands, InspectedFlows) {
    command("inspect4 add 2 6 10.0.0.1 1000 192.0.2.1 80");
    command("inspect6 add 2 17 2001:db8::1 53 2001:db8::2 5353");
    port2vrf_entry *p = port(2);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(table_count(&p->insp4), 1);
    const insp4_entry &f = *table_at<insp4_entry>(&p->insp4, 0);
    EXPECT_EQ(f.srcPort, 1000);
    EXPECT_EQ(f.dstPort, 80);
    EXPECT_EQ(f.srcAddr, 0x0a000001u);
    EXPECT_EQ(f.dstAddr, 0xc0000201u);
    EXPECT_EQ(f.protocol, 6);
    ASSERT_EQ(table_count(&p->insp6), 1);
    EXPECT_EQ(table_at<insp6_entry>(&p->insp6, 0)->dstAddr[3], 2u);
    // the same key replaces and restarts both counters
    CounterId c = f.counter;
    counterAdd(c + kInspRx, 1, 10);
    counterAdd(c + kInspTx, 2, 20);
    command("inspect4 add 2 6 10.0.0.1 1000 192.0.2.1 80");
    ASSERT_EQ(table_count(&p->insp4), 1);
    CounterId fresh = table_at<insp4_entry>(&p->insp4, 0)->counter;
    EXPECT_NE(fresh, c);
    EXPECT_EQ(counterRead(fresh + kInspRx).packets + counterRead(fresh + kInspTx).packets, 0);
    command("inspect4 del 2 6 10.0.0.1 1000 192.0.2.1 80");
    EXPECT_EQ(table_count(&p->insp4), 0);
    command("inspect4 del 2 6 10.0.0.1 1000 192.0.2.1 80");  // absent: nothing happens
    EXPECT_EQ(table_count(&p->insp4), 0);
}

TEST_F(AclCommands, PortRatesAndMeters) {
    command("ratein add 3 500 100");
    ASSERT_NE(policer(0, 5, 3), nullptr);
    EXPECT_EQ(policer(0, 5, 3)->allowance, 500);
    EXPECT_EQ(port(3)->rateIn, 3);
    command("rateout add 3 250.5 50");
    EXPECT_EQ(policer(0, 6, 3)->allowance, 501);
    EXPECT_EQ(port(3)->rateOut, 3);
    command("ratein del 3 0 0");
    EXPECT_EQ(policer(0, 5, 3), nullptr);
    EXPECT_EQ(port(3)->rateIn, 0);
    EXPECT_NE(port(3), nullptr);
    EXPECT_EQ(port(3)->rateOut, 3);

    struct Case {
        const char *bytes, *interval;
        int64_t allowance;
        bool refused;  // the line keeps the policer as it was
    } rates[] = {
        {"10", "3", 333, false},       {"1e3", "100", 1000, false}, {"0.5", "1", 50, false},
        {"10", "0", 0, false},         {"abc", "100", 0, true},     {"100", "abc", 0, true},
        {"-100", "100", -100, true},   {"1e400", "1", INT64_MAX, true},
        {"nan", "1", 0, true},         {"1e30", "1", INT64_MAX, false},
        // narrowed to single precision before the truncation
        {"16777217", "100", 16777216, false},
    };
    int64_t before = 0;
    bool stored = false;
    for (const Case &r : rates) {
        command(std::string("inqos add 7 ") + r.bytes + " " + r.interval);
        if (r.refused && !stored) {
            EXPECT_EQ(policer(0, 1, 7), nullptr) << r.bytes << "/" << r.interval;
            continue;
        }
        ASSERT_NE(policer(0, 1, 7), nullptr);
        EXPECT_EQ(policer(0, 1, 7)->allowance, r.refused ? before : r.allowance) << r.bytes << "/" << r.interval;
        if (!r.refused) EXPECT_EQ(readRate(r.bytes, r.interval), r.allowance);
        before = policer(0, 1, 7)->allowance;
        stored = true;
    }
    // a replaced policer starts with nothing available
    policer(0, 1, 7)->available = 99;
    command("inqos add 7 10 3");
    EXPECT_EQ(policer(0, 1, 7)->available, 0);
    command("outqos add 7 10 3");
    EXPECT_NE(policer(0, 2, 7), nullptr);
    command("inqos del 7 0 0");
    EXPECT_EQ(policer(0, 1, 7), nullptr);
    EXPECT_NE(policer(0, 2, 7), nullptr);
}

// The checksum adjustments as the word sums of the changed fields, worked
// out here from the addresses' bytes.
int32_t swap16(uint32_t v) { return int32_t((v & 0xff) << 8 | v >> 8); }
int32_t contrib(uint32_t a) { return swap16(a >> 16) + swap16(a & 0xffff); }
int32_t fold2(int32_t x) {
    x = (x & 0xffff) + (x >> 16);
    return (x & 0xffff) + (x >> 16);
}

TEST_F(AclCommands, TranslationKeysAndAdjustments) {
    command("nattrns4 add 1 6 10.0.0.1 1000 192.0.2.1 80 198.51.100.1 2000 192.0.2.1 80");
    vrf2rib_entry *v = vrf2rib4_find(1);
    ASSERT_NE(v, nullptr);
    int32_t key[5] = {1000, 80, int32_t(toIp4("10.0.0.1")), int32_t(toIp4("192.0.2.1")), 6};
    auto *n = table_lookup_t<nat4_entry>(&v->nat, key);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->newSrcAddr, toIp4("198.51.100.1"));
    EXPECT_EQ(n->newDstAddr, toIp4("192.0.2.1"));
    EXPECT_EQ(n->newSrcPort, 2000);
    EXPECT_EQ(n->newDstPort, 80);
    int32_t a = contrib(toIp4("198.51.100.1")) - contrib(toIp4("10.0.0.1"));
    EXPECT_EQ(n->ipSumAdj, fold2(a));
    EXPECT_EQ(n->l4SumAdj, fold2(a + swap16(2000) - swap16(1000)));

    // ICMP: only the identifier change counts, whatever the source ports
    command("nattrns4 add 1 1 10.0.0.1 7 192.0.2.1 7 198.51.100.1 9 192.0.2.1 70");
    command("nattrns4 add 1 1 10.0.0.1 8 192.0.2.1 7 198.51.100.1 900 192.0.2.1 70");
    int32_t k1[5] = {7, 7, key[2], key[3], 1}, k2[5] = {8, 7, key[2], key[3], 1};
    auto *i1 = table_lookup_t<nat4_entry>(&v->nat, k1), *i2 = table_lookup_t<nat4_entry>(&v->nat, k2);
    ASSERT_TRUE(i1 != nullptr && i2 != nullptr);
    EXPECT_EQ(i1->l4SumAdj, fold2(swap16(70) - swap16(7)));
    EXPECT_EQ(i1->l4SumAdj, i2->l4SumAdj);

    // replacing restarts the counter; del removes
    counterAdd(n->counter, 3, 300);
    CounterId old = n->counter;
    command("nattrns4 add 1 6 10.0.0.1 1000 192.0.2.1 80 198.51.100.2 2000 192.0.2.1 80");
    n = table_lookup_t<nat4_entry>(&v->nat, key);
    EXPECT_EQ(n->newSrcAddr, toIp4("198.51.100.2"));
    EXPECT_NE(n->counter, old);
    EXPECT_EQ(counterRead(n->counter).packets, 0);
    EXPECT_EQ(table_count(&v->nat), 3);
    command("nattrns4 del 1 6 10.0.0.1 1000 192.0.2.1 80");
    EXPECT_EQ(table_lookup_t<nat4_entry>(&v->nat, key), nullptr);
    EXPECT_EQ(table_count(&v->nat), 2);

    command("nattrns6 add 2 58 2001:db8::1 5 2001:db8::2 5 fd00::1 5 2001:db8::2 6");
    vrf2rib_entry *v6 = vrf2rib6_find(2);
    ASSERT_NE(v6, nullptr);
    ASSERT_EQ(table_count(&v6->nat), 1);
    const nat6_entry &e6 = *table_at<nat6_entry>(&v6->nat, 0);
    EXPECT_EQ(e6.protocol, 58);
    EXPECT_EQ(e6.newSrcAddr[0], 0xfd000000u);
    EXPECT_EQ(e6.newDstPort, 6);
}

// Removing a port takes its lists and flows along with their counters.
TEST_F(AclCommands, PortRemovalTakesItsLists) {
    command("portvrf add 1 1");
    command(std::string("inacl4 add 1 10 ") + kAny4);
    command("inspect4 add 1 6 10.0.0.1 1000 192.0.2.1 80");
    uint32_t inUse = counterInUse();
    command("portvrf del 1 1");
    EXPECT_EQ(port(1), nullptr);
    // one entry, one flow of two pairs, and the port record's own block
    EXPECT_EQ(counterInUse(), inUse - 3 - kMacsecPairs);
    command(std::string("inacl4 add 1 10 ") + kAny4);
    ASSERT_NE(port(1), nullptr);
    EXPECT_EQ(table_count(&port(1)->inacl4), 1);
    EXPECT_EQ(port(1)->insp4.records, nullptr);
    EXPECT_EQ(counterInUse(), inUse - 2);
}

}  // namespace
