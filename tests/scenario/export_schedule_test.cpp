// The export schedule with no tables filled: port lines each second, the
// ethertype lines every 15 seconds, budgets refilled each tick.
#include <gtest/gtest.h>

#include <thread>

#include <atomic>
#include <algorithm>
#include <map>
#include <string>

#include "hosts/test/testhost.h"
#include "runtime/ifacestat.h"
#include "state/tables.h"
#include "telemetry/export.h"

namespace {

std::vector<std::string> newLines(size_t &seen) {
    auto all = testhost::controlLines();
    std::vector<std::string> out(all.begin() + long(seen), all.end());
    seen = all.size();
    return out;
}

TEST(ExportSchedule, PortLinesEverySecondEthertypesEvery15) {
    testhost::start(2, 1);
    testhost::setLinkState(1, 0);
    size_t seen = testhost::controlLines().size();
    testhost::tick(9);
    EXPECT_TRUE(newLines(seen).empty());
    testhost::tick();
    EXPECT_EQ(newLines(seen), (std::vector<std::string>{"counter 0 0 0 0 0 0 0", "state 0 1",
                                                         "counter 1 0 0 0 0 0 0", "state 1 0"}));
    for (int second = 2; second <= 15; second++) {
        testhost::tick(10);
        auto lines = newLines(seen);
        size_t want = second == 15 ? 4 + 16 : 4;
        ASSERT_EQ(lines.size(), want) << "second " << second;
        if (second != 15) continue;
        EXPECT_EQ(lines[4], "ethertype 0 34887 0 0");
        std::vector<std::string> order;
        for (size_t i = 4; i < 12; i++) order.push_back(lines[i].substr(12, lines[i].find(' ', 12) - 12));
        EXPECT_EQ(order, (std::vector<std::string>{"34887", "33024", "2048", "34525", "34916", "25944",
                                                    "34882", "35151"}));
        EXPECT_EQ(lines[12].rfind("ethertype 1 34887 ", 0), 0u);
    }
    EXPECT_EQ(statTickCount(), 150u);
}

TEST(ExportSchedule, CountersAreReportedPacketsBeforeBytes) {
    testhost::start(1, 0);
    // Counts from two threads: the lines show the sums of their shards.
    CounterId port0 = ifaceBlock(0);
    auto count = [port0] {
        counterAdd(port0 + kIfaceRx, 1, 100);
        counterAdd(port0 + kIfaceTx, 1, 100);
        counterAdd(port0 + kIfaceIpv6, 2, 200);
    };
    count();
    std::thread other(count);
    other.join();
    counterAdd(port0 + kIfaceRx, 1, 100);
    counterAdd(port0 + kIfaceDrop, 1, 100);
    size_t seen = testhost::controlLines().size();
    testhost::tick(150);
    auto lines = newLines(seen);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "counter 0 3 300 2 200 1 100"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "ethertype 0 34525 4 400"), lines.end());
}

TEST(ExportSchedule, EveryTickRefillsPuntsAndPolicers) {
    testhost::start(1, 0);
    policer_entry p{};
    p.kind = 5;
    p.id = 3;
    p.allowance = 1000;
    p.available = -50;
    table_add(&policer_table, &p);
    punts = -4;
    testhost::tick();
    EXPECT_EQ(punts, 10);
    EXPECT_EQ(table_at<policer_entry>(&policer_table, 0)->available, 1000);
}

}  // namespace
