// The lines of a full export after routed, dropped and punted frames: the
// input of the metrics exporter's test (tests/exporter), which reads them
// from the file named by QAREL_METRICS_LINES.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/router.h"

namespace {

using namespace router;
using namespace ipframes;

struct MetricsLines : Fixture {};

TEST_F(MetricsLines, FullExportCarriesPortsReasonsAndTables) {
    const Bytes routed = eth(kMac0, kHostA, 0x0800, udp4(V4{}, 1000, 2000, filler(40)));
    V4 none;
    none.dst = "192.0.2.9";  // no route: punted
    V4 dropped;
    dropped.dst = "10.9.0.1";
    testhost::command("droproute4 add 10.9.0.0 16 1");
    for (int i = 0; i < 3; i++) deliver(0, routed);
    deliver(0, eth(kMac0, kHostA, 0x0800, udp4(none, 1000, 2000, filler(40))));
    deliver(0, eth(kMac0, kHostA, 0x0800, udp4(dropped, 1000, 2000, filler(40))));
    testhost::takeSent();
    testhost::tick(160);  // one full export and the next second's lines
    auto lines = testhost::controlLines();
    std::string all;
    for (auto &l : lines) all += l + "\n";
    EXPECT_NE(all.find("\ncounter 0 5 "), std::string::npos) << all;
    EXPECT_NE(all.find("\ndropreason 0 noroute 1 "), std::string::npos) << all;
    EXPECT_NE(all.find("\npuntreason 0 noroute 1 "), std::string::npos) << all;
    EXPECT_NE(all.find("\nroute4_cnt 1 10.2.0.2 32 3 "), std::string::npos) << all;
    if (const char *path = getenv("QAREL_METRICS_LINES")) {
        FILE *f = fopen(path, "w");
        ASSERT_NE(f, nullptr);
        fputs(all.c_str(), f);
        fclose(f);
    }
}

}  // namespace
