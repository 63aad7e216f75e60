// The operator console: dumps, help, unknown words, end of input and the
// qarelNOCONS switch.
#include <gtest/gtest.h>

#include <thread>

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/tree.h"
#include "qarel.h"
#include "state/tables.h"
#include "telemetry/console.h"
#include "runtime/ifacestat.h"

namespace {

// Runs the console on the given input until the input is used up; returns
// everything it printed.
std::string runConsole(const std::string &input, int *idleCalls = nullptr) {
    static int idles;
    idles = 0;
    FILE *in = fmemopen(const_cast<char *>(input.data()), input.size(), "r");
    if (input.empty()) in = fopen("/dev/null", "r");
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    consoleMain(in, out, [] { return ++idles >= 2 ? 1 : 0; });
    fclose(out);
    fclose(in);
    std::string s(buf, len);
    free(buf);
    if (idleCalls != nullptr) *idleCalls = idles;
    return s;
}

std::string command(const char *word) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    consoleCommand(out, word);
    fclose(out);
    std::string s(buf, len);
    free(buf);
    return s;
}

vrf2rib_entry *makeVrf(table_head *tab, int vrf, int routeSize) {
    vrf2rib_entry v{};
    v.vrf = vrf;
    tree_init(&v.routes, routeSize);
    return static_cast<vrf2rib_entry *>(table_add(tab, &v));
}

void addRoute4(vrf2rib_entry *v, const char *addr, int len, int cmd, int nexthop) {
    route4_entry r{};
    in_addr a{};
    inet_pton(AF_INET, addr, &a);
    r.maskLen = len;
    r.addr = ntohl(a.s_addr);
    r.command = cmd;
    r.nexthop = nexthop;
    tree_add(&v->routes, &r);
}

class Console : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("qarelNOCONS");
        initGlobalTables();
        dataPorts = 2;
        initIface(0, "eth0");
        initIface(1, "eth1");
    }
};

const char kIfaceHeader[] =
    "                           iface         rx         tx       drop         rx         tx       drop\n";

TEST_F(Console, InterfaceCountersAndFirstLetterOnly) {
    CounterId port1 = ifaceBlock(1);
    counterAdd(port1 + kIfaceRx, 5, 500);
    counterAdd(port1 + kIfaceTx, 6, 600);
    std::thread other([port1] { counterAdd(port1 + kIfaceDrop, 7, 700); });  // summed over the threads
    other.join();
    std::string expected = std::string(kIfaceHeader) +
                           "                            eth0          0          0          0          0          0          0\n"
                           "                            eth1          5          6          7        500        600        700\n";
    EXPECT_EQ(command("i"), expected);
    EXPECT_EQ(command("ipv4"), expected);  // the rest of the word is ignored
    EXPECT_EQ(command("I"), expected);
}

TEST_F(Console, HelpAndUnknownWords) {
    std::string help = command("?");
    EXPECT_EQ(help,
              "commands:\nh - this help\nx - exit process\ni - interface counters\n"
              "p - display portvrf table\nb - display bridge table\nm - display mpls table\n"
              "4 - display ipv4 table\n6 - display ipv6 table\nn - display nexthop table\n"
              "q - display qos table\no - display pppoe table\nv - display vlan table\n"
              "t - trace frames: tN the next N, tN@P those received on port P\n"
              "r - display traced frames\nd - display drop and punt reasons\n");
    EXPECT_EQ(command("h"), help);
    EXPECT_EQ(command("Help"), help);
    EXPECT_EQ(command("zap"), "unknown command 'zap', try ?\n");
    EXPECT_EQ(command("5"), "unknown command '5', try ?\n");
}

TEST_F(Console, EmptyTablesPrintOnlyTheirHeader) {
    struct Case {
        const char *word;
        const char *header;
    };
    const Case cases[] = {
        {"p", "      port cmd        vrf     bridge\n"},
        {"b", "    bridge               mac       port    nexthop\n"},
        {"m", "     label ip        vrf cmd       swap    nexthop\n"},
        {"4", "            addr msk        vrf cmd    nexthop     label1     label2\n"},
        {"6", "                                    addr msk        vrf cmd    nexthop     label1     label2\n"},
        {"n", "        id        vrf       port    aclport              smac              dmac\n"},
        {"q", "       vrf      meter dir       rate\n"},
        {"o", "   session       port    aclport   neighbor\n"},
        {"v", "        id       vlan       port\n"},
    };
    for (const Case &c : cases) EXPECT_EQ(command(c.word), c.header) << c.word;
    // a VRF without routes adds nothing to the route dump
    makeVrf(&vrf2rib4_table, 3, sizeof(route4_entry));
    EXPECT_EQ(command("4"), cases[3].header);
}

TEST_F(Console, RecordDumps) {
    port2vrf_entry p{};
    p.port = 3;
    p.command = 1;
    p.vrf = 5;
    table_add(&port2vrf_table, &p);
    p = {};
    p.port = 1;
    p.command = 2;
    p.bridge = 9;
    table_add(&port2vrf_table, &p);
    EXPECT_EQ(command("P"),
              "      port cmd        vrf     bridge\n"
              "         1   2          0          9\n"
              "         3   1          5          0\n");

    bridge_entry b{};
    b.bridge = 5;
    b.macHigh = 0x0011;
    b.macLow = 0x22334455;
    b.port = 7;
    table_add(&bridge_table, &b);
    EXPECT_EQ(command("b"),
              "    bridge               mac       port    nexthop\n"
              "         5 00:11:22:33:44:55          7          0\n");

    mpls_entry m{};
    m.label = 100;
    m.command = 3;
    m.ipVersion = 4;
    m.vrf = 2;
    m.label1 = 300;
    m.nexthop = 9;
    table_add(&mpls_table, &m);
    EXPECT_EQ(command("m"),
              "     label ip        vrf cmd       swap    nexthop\n"
              "       100  4          2   3        300          9\n");

    neigh_entry n{};
    n.id = 4096;
    n.vrf = 1;
    n.port = 2;
    n.aclport = 130;
    const unsigned char smac[6] = {0, 0x0a, 0xbc, 0, 0, 1}, dmac[6] = {0xff, 0xee, 0, 0, 0, 2};
    memcpy(n.smac, smac, 6);
    memcpy(n.dmac, dmac, 6);
    table_add(&neigh_table, &n);
    EXPECT_EQ(command("n"),
              "        id        vrf       port    aclport              smac              dmac\n"
              "      4096          1          2        130 00:0a:bc:00:00:01 ff:ee:00:00:00:02\n");

    policer_entry q = {0, 5, 3, 500, 0};
    table_add(&policer_table, &q);
    EXPECT_EQ(command("q"),
              "       vrf      meter dir       rate\n"
              "         0          3   5        500\n");

    pppoe_entry s = {1, 7, 300, 5000, 0};
    table_add(&pppoe_table, &s);
    EXPECT_EQ(command("o"),
              "   session       port    aclport   neighbor\n"
              "         7          1        300       5000\n");

    vlanin_entry v = {100, 1, 200, 0};
    table_add(&vlanin_table, &v);
    EXPECT_EQ(command("V"),
              "        id       vlan       port\n"
              "       200        100          1\n");
}

TEST_F(Console, RouteDumpsGoVrfByVrf) {
    // the second insert moves the table: look both records up afterwards
    makeVrf(&vrf2rib4_table, 7, sizeof(route4_entry));
    makeVrf(&vrf2rib4_table, 2, sizeof(route4_entry));
    const int32_t k7 = 7, k2 = 2;
    vrf2rib_entry *v7 = table_lookup_t<vrf2rib_entry>(&vrf2rib4_table, &k7);
    vrf2rib_entry *v2 = table_lookup_t<vrf2rib_entry>(&vrf2rib4_table, &k2);
    addRoute4(v7, "192.168.0.0", 16, 1, 11);
    addRoute4(v7, "10.0.0.0", 8, 1, 12);
    addRoute4(v2, "10.1.2.3", 32, 2, 0);
    EXPECT_EQ(command("4"),
              "            addr msk        vrf cmd    nexthop     label1     label2\n"
              "        10.1.2.3  32          2   2          0          0          0\n"
              "        10.0.0.0   8          7   1         12          0          0\n"
              "     192.168.0.0  16          7   1         11          0          0\n");

    vrf2rib_entry *w = makeVrf(&vrf2rib6_table, 4, sizeof(route6_entry));
    route6_entry r{};
    r.maskLen = 48;
    uint32_t net[4];
    inet_pton(AF_INET6, "2001:db8:1::", net);
    for (int i = 0; i < 4; i++) r.addr[i] = ntohl(net[i]);
    r.command = 4;
    r.nexthop = 5;
    r.label1 = 16;
    r.label2 = 17;
    tree_add(&w->routes, &r);
    EXPECT_EQ(command("6"),
              "                                    addr msk        vrf cmd    nexthop     label1     label2\n"
              "                            2001:db8:1::  48          4   4          5         16         17\n");
}

TEST_F(Console, LoopPromptsAndKeepsGoingAtEndOfInput) {
    int idles = 0;
    std::string out = runConsole("zz  o\n", &idles);
    EXPECT_EQ(out,
              "> unknown command 'zz', try ?\n"
              "> "
              "   session       port    aclport   neighbor\n"
              "> > ");
    EXPECT_EQ(idles, 2);  // prompted again after the first idle round
}

TEST_F(Console, LongWordsAreCutAt1023Characters) {
    std::string word(1500, 'k');
    std::string out = runConsole(word);
    std::string first = "> unknown command '" + std::string(1023, 'k') + "', try ?\n";
    std::string second = "> unknown command '" + std::string(477, 'k') + "', try ?\n";
    EXPECT_EQ(out, first + second + "> > ");
}

TEST_F(Console, OffWithQarelNOCONS) {
    setenv("qarelNOCONS", "", 1);
    std::string input = "i\n";
    FILE *in = fmemopen(const_cast<char *>(input.data()), input.size(), "r");
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    static int idles;
    idles = 0;
    consoleMain(in, out, [] { return ++idles >= 3 ? 1 : 0; });
    fclose(out);
    EXPECT_EQ(idles, 3);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(ftell(in), 0);  // nothing was read
    fclose(in);
    free(buf);
}

TEST_F(Console, ExitEndsTheProcess) {
    EXPECT_EXIT(command("x"), ::testing::ExitedWithCode(1), "exit requested");
    EXPECT_EXIT(runConsole("p X"), ::testing::ExitedWithCode(1), "exit requested");
}

}  // namespace
