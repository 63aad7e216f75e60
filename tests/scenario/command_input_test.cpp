// Command input: tokens that do not parse or are out of range refuse the
// line whole and change nothing; valid lines are taken as before; hostile
// lines over every command leave forwarding as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "runtime/convert.h"
#include "runtime/dispatch.h"
#include "state/tables.h"
#include "support/router.h"

namespace {

using namespace ipframes;

int walked;
int routesOf(tree_head *t) {
    walked = 0;
    tree_walk(t, [](void *, int) { walked++; }, 0);
    return walked;
}

// Counts of the global tables and of the VRFs' tables: a refused line must
// leave every one as it was.
std::vector<int> tableCounts() {
    std::vector<int> n;
    for (table_head *t : {&port2vrf_table, &neigh_table, &mpls_table, &bridge_table, &policer_table, &vlanin_table,
                          &vlanout_table, &bundle_table, &pppoe_table, &nsh_table, &vrf2rib4_table, &vrf2rib6_table})
        n.push_back(table_count(t));
    for (table_head *vrfs : {&vrf2rib4_table, &vrf2rib6_table})
        for (int i = 0; i < table_count(vrfs); i++) {
            auto *v = table_at<vrf2rib_entry>(vrfs, i);
            n.push_back(routesOf(&v->routes));
            n.push_back(table_count(&v->tunnels));
            n.push_back(table_count(&v->mcast));
            n.push_back(table_count(&v->nat));
        }
    return n;
}

// Runs line and returns what it wrote on standard error.
std::string run(const std::string &line) {
    testing::internal::CaptureStderr();
    testhost::command(line);
    return testing::internal::GetCapturedStderr();
}

struct CommandInput : router::Fixture {};

TEST_F(CommandInput, BadTokensRefuseTheLineAndChangeNothing) {
    const char *mac = "02:00:00:00:00:22";
    std::string hop = std::string(" ") + mac + " 1 " + mac + " 1";
    const std::vector<std::string> refused = {
        "route4 add 300.1.2.3 24 200 x 1",
        "route4 add 10.9.0.0 40 200 x 1",
        "route4 add 10.9.0.0 -1 200 x 1",
        "route4 add 10.9.0.0 4294967320 200 x 1",  // 2^32 + 24
        "route4 add 10.9.0.0 24x 200 x 1",
        "route4 add 10.9.0.0 24 200 x 7x",
        "route4 add 10.9.0.0 24 200 x 0",
        "route4 add 10.9.0.0 24 200 x 1073741824",
        "route4 add 10.9.0.0 24 -3 x 9",
        "route4 add  24 200 x 9",
        "route4 del 10.9.0.0 33 x x 9",
        "route6 add 2001:db8:9:: 129 201 x 1",
        "route6 add 2001:db8:9:: 200 201 x 9",
        "route6 add 2001:db8::9::1 64 201 x 9",
        "myaddr6 add 10.0.0.1 128 x 9",
        "neigh4 add 4100 10.9.0.2 zz:00:00:00:00:01 9 " + std::string(mac) + " 1",
        "neigh4 add 4100 10.9.0.2 02:00:00:00:00:011 9 " + std::string(mac) + " 1",
        "neigh4 add 4100 10.9.0.2" + hop + "99999999999",
        "neigh4 add 1073741824 10.9.0.2" + hop,
        "neigh6 add 4100 2001:db8:9::2 " + std::string(mac) + " 9 " + mac + " -1",
        "portvrf add 1073741824 9",
        "portvrf add -1 9",
        "portvrf add 2 4294967297",
        "ratein add 2 1e400 100",
        "ratein add 2 -5 100",
        "ratein add 2 nan 100",
        "inqos add 9 100 inf",
        "bridgemac add 9 02:00:00:00:00:01x 2",
        "label4 add 4294967296 200 x 16",
        "mylabel4 add 77 0",
        "tcpmss4in add 2 1460x",
        "portvlan add 300 2 4096",
        "gre4 add 4200 130 1 192.0.2.1 192.0.2.999 " + std::string(mac) + " 9 " + mac,
        "l2tp4 add 4200 130 1 192.0.2.1 192.0.2.2 " + std::string(mac) + " 9 " + mac + " 99999 1701 5",
        "mroute4 add 9 x 239.1.1.1 10.0.0.300 2 x 1 " + std::string(mac) + " " + mac,
        "inacl4 add 2 10 permit 0 0 10.0.0.0 255.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0x",
        "ipsec4 add 4200 130 1 192.0.2.1 192.0.2.2 " + std::string(mac) + " 9 " + mac +
            " 16 0 12 aes128cbc sha1 x 000102030405060708090a0b0c0d0e0g 00 1 00 00",
        "packout add 1 60 1073741824 0 0 0 00",
    };
    for (const std::string &line : refused) {
        std::vector<int> before = tableCounts();
        std::string err = run(line);
        std::string name = line.substr(0, line.find(' '));
        EXPECT_EQ(err.rfind("command refused: " + name + ": ", 0), 0u) << line << "\n" << err;
        EXPECT_EQ(tableCounts(), before) << line;
        EXPECT_EQ(vrf2rib4_find(9), nullptr) << line << ": no VRF on first mention";
        EXPECT_EQ(vrf2rib6_find(9), nullptr) << line;
    }
    // key text is never repeated in a refusal
    EXPECT_EQ(run(refused[refused.size() - 2]).find("0e0g"), std::string::npos);
}

TEST_F(CommandInput, ValidLinesAreTakenAsBefore) {
    const char *mac = "02:00:00:00:00:22";
    const std::vector<std::string> taken = {
        "route4 add 0.0.0.0 0 200 x 1",
        "route4 add 10.9.0.1 32 200 x 1",
        "route4 add 10.9.0.0/24 200 x 1",
        "route4_add_10.8.0.0_16_200_0_1",
        "route6 add :: 0 201 x 1",
        "route6 add 2001:db8:9::1 128 201 x 1",
        "route4 add 10.7.0.0 16 +200 x 1073741823",
        "labroute4 add 10.6.0.0 16 200 x 1 2000000",  // a label is stored as given
        "label4 add 2000000 200 x 1048577",
        std::string("neigh4 add 4100 10.9.0.2 1:2:3:4:5:6 1 ") + mac + " 1",
        "neigh4 add 1073741823 10.9.0.3 02:00:00:00:00:01 1",  // missing MAC and port read as zero
        "labsnei add 401",
        "portvrf add 1073741823 1",
        "ratein add 2 0.5 1",
        "ratein add 2 1e3 100",
        "loconnifc add 2 -1",
        "inqos add 9 10 0",
        "myaddr4 add 10.0.1.254/32 -1 1",  // token 4 is not read
        std::string("ipsec4 add 4200 130 1 192.0.2.1 192.0.2.2 ") + mac + " 1 " + mac +
            " 16 0 12 aes128cbc sha1 anything 000102030405060708090a0b0c0d0e0f 00 1 000102030405060708090a0b0c0d0e0f "
            "00",
    };
    for (const std::string &line : taken) {
        std::vector<int> before = tableCounts();
        EXPECT_EQ(run(line), "") << line;
    }
    EXPECT_NE(vrf2rib4_find(1073741823), nullptr);
    EXPECT_NE(neigh_find(1073741823), nullptr);
    EXPECT_NE(neigh_find(401), nullptr);
    EXPECT_NE(neigh_find(4200), nullptr);
}

TEST(CommandFields, NameOnlyCommandsThatExist) {
    std::vector<std::string> names;
    for (int i = 0; i < commandCount(); i++) names.push_back(commandName(i));
    ASSERT_GT(checkedCommandCount(), 150);
    for (int i = 0; i < checkedCommandCount(); i++)
        EXPECT_NE(std::find(names.begin(), names.end(), checkedCommandName(i)), names.end()) << checkedCommandName(i);
}

// ---- hostile lines ----

// A small router of its own, on ids the hostile lines do not name: ports 1
// and 2 routed in VRF 77, neighbours 4777 and 4778.
struct Hostile : ::testing::Test {
    void SetUp() override {
        testhost::start(4, 3);
        router::setPunts(10);
        testhost::commands({
            "portvrf add 1 77",
            "portvrf add 2 77",
            std::string("neigh4 add 4777 10.77.1.2 ") + router::kHostA + " 77 " + router::kMac0 + " 1",
            std::string("neigh4 add 4778 10.77.2.2 ") + router::kHostB + " 77 " + router::kMac1 + " 2",
            std::string("neigh6 add 4779 2001:db8:77:2::2 ") + router::kHostB + " 77 " + router::kMac1 + " 2",
            "route4 add 10.77.200.0 24 4778 x 77",
            "route6 add 2001:db8:77:200:: 64 4779 x 77",
        });
    }
    // What leaves for one IPv4 and one IPv6 packet received on port 1.
    static std::vector<testhost::Sent> forwarding() {
        std::vector<testhost::Sent> all;
        testhost::takeSent();
        for (bool v6 : {false, true}) {
            Bytes ip = v6 ? udp6(V6{"2001:db8:77:1::2", "2001:db8:77:200::9"}, 1000, 2000, Bytes(40, 7))
                          : udp4(V4{"10.77.1.2", "10.77.200.9"}, 1000, 2000, Bytes(40, 7));
            testhost::inject(1, eth(router::kMac0, router::kHostA, v6 ? 0x86dd : 0x0800, ip));
            for (auto &s : testhost::takeSent()) all.push_back(s);
        }
        return all;
    }
};

TEST_F(Hostile, LinesOverEveryCommandLeaveForwardingAsItWas) {
    auto before = forwarding();
    ASSERT_EQ(before.size(), 2u);
    const std::vector<std::string> values = {
        "",     "x",   "-1",  "-",     "+",       "99999999999999999999999", "4294967296", "-2147483649",
        "nan",  "inf", "1e400", "0x10", "::",    "300.1.2.3",              "zz:zz:zz:zz:zz:zz",
        std::string(3000, '9'), std::string(3000, 'f'),
    };
    int lines = 0;
    auto hostile = [&](const std::string &line) {
        testhost::command(line);
        portStatsLen = 0;  // no export loop here: a stats reply is dropped
        lines++;
    };
    testing::internal::CaptureStderr();
    for (int i = 0; i < commandCount(); i++) {
        std::string name = commandName(i);
        hostile(name);
        hostile(name + " add");
        hostile(name + " del");
        hostile(name + " add " + std::string(40, '_'));
        for (const std::string &v : values)
            for (const char *op : {"add", "del", "mod"}) {
                std::string line = name + " " + op;
                for (int t = 0; t < 30; t++) line += " " + v;
                hostile(line.substr(0, 16000));
            }
        // too many tokens, mixed values, CR and NUL in the middle
        std::string many = name + " add";
        for (int t = 0; t < 300; t++) many += " " + values[size_t(t) % values.size()].substr(0, 20);
        hostile(many.substr(0, 16000));
        hostile(name + " add 999\r1 2 3");
        hostile(name + std::string(" add 999 999 999\0 1 2", 21));
        if (forwarding().size() != 2) {
            ADD_FAILURE() << "forwarding changed by the lines of " << name;
            break;
        }
    }
    testing::internal::GetCapturedStderr();
    EXPECT_GT(lines, 178 * 50);
    auto after = forwarding();
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < before.size(); i++) {
        EXPECT_EQ(after[i].port, before[i].port);
        EXPECT_EQ(after[i].frame, before[i].frame) << "frame " << i;
    }
}

// Lines of a megabyte, NULs and CRs arrive through the reader as a host's
// control channel would carry them; the lines after them still run.
TEST_F(Hostile, MegabyteLinesNulAndCrThroughTheReader) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::string input = "route4_add_" + std::string(1 << 20, '9') + "\n";
    input += "neigh4 add " + std::string(1 << 20, 'x') + "\r\r\n";
    input += std::string("route4 add 10.78.0.0 16 4778 x 77\0 junk after a NUL\n", 52);
    input += "route4 add 10.79.0.0 16 4778 x 77\r\n";
    input += std::string(1 << 20, '\r') + "\n";
    input += std::string("\0\0\0\n", 4);
    input += "route6 add 2001:db8:78:: 48 4779 x 77\n";
    std::thread writer([&] {
        size_t off = 0;
        while (off < input.size()) {
            ssize_t n = write(sv[1], input.data() + off, input.size() - off);
            if (n <= 0) break;
            off += size_t(n);
        }
        close(sv[1]);
    });
    commandReader reader(sv[0], 16384);
    testing::internal::CaptureStderr();
    char *line;
    int got, ran = 0;
    while ((got = reader.next(&line)) != 0)
        if (got > 0) {
            doOneCommand(&testhost::context(), line);
            ran++;
        }
    testing::internal::GetCapturedStderr();
    writer.join();
    close(sv[0]);
    EXPECT_GE(ran, 4);
    auto *v4 = vrf2rib4_find(77);
    auto *v6 = vrf2rib6_find(77);
    ASSERT_NE(v4, nullptr);
    ASSERT_NE(v6, nullptr);
    auto lpm4 = [&](const char *a) {
        uint32_t x;
        parseIp4(a, x);
        return route4_lpm(v4, x);
    };
    ASSERT_NE(lpm4("10.78.1.1"), nullptr);
    EXPECT_EQ(lpm4("10.78.1.1")->maskLen, 16);
    ASSERT_NE(lpm4("10.79.1.1"), nullptr);
    EXPECT_EQ(lpm4("10.79.1.1")->maskLen, 16);
    uint32_t a6[4];
    parseIp6("2001:db8:78::1", a6);
    ASSERT_NE(route6_lpm(v6, a6), nullptr);
    EXPECT_EQ(route6_lpm(v6, a6)->maskLen, 48);
    EXPECT_EQ(forwarding().size(), 2u);
}

}  // namespace
