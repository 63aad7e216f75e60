// The export on a control channel whose reader falls behind: the tick (the
// clock of the punt budget and the policers) never waits for the reader,
// and once the reader reads again every line arrives whole and in order.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>

#include "hosts/test/testhost.h"
#include "telemetry/export.h"

namespace {

using testhost::command;

TEST(ExportPacing, FullChannelDoesNotStopTheTickAndLosesNoLine) {
    testhost::start(2, 1);
    const int routes = 20000;  // an export of about 1 MB, far more than the socket holds
    for (int i = 0; i < routes; i++)
        command("route4 add 10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                std::to_string(i % 256) + " 32 4096 0 1");
    // The reader does not read: 150 ticks (one full export) come back at
    // once instead of waiting for it.
    auto start = std::chrono::steady_clock::now();
    testhost::tick(150);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(statTickCount(), 150u);

    // Reading again: the rest comes out over the next ticks, every line whole.
    std::set<std::string> seen;
    size_t used = 0;
    for (int round = 0; round < 200 && int(seen.size()) < routes; round++) {
        testhost::tick(1);
        auto lines = testhost::controlLines();
        for (; used < lines.size(); used++) {
            const std::string &l = lines[used];
            if (l.rfind("route4_cnt ", 0) != 0) continue;
            char addr[32];
            int vrf, len;
            long v[4];
            ASSERT_EQ(sscanf(l.c_str(), "route4_cnt %d %31s %d %ld %ld %ld %ld", &vrf, addr, &len, &v[0], &v[1], &v[2],
                             &v[3]),
                      7)
                << l;
            EXPECT_EQ(len, 32) << l;
            EXPECT_TRUE(seen.insert(addr).second) << "twice: " << l;
        }
    }
    EXPECT_EQ(int(seen.size()), routes);
}

}  // namespace
