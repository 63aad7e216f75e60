// Table counter lines after real traffic: frames cross routes, labels,
// neighbours, sub-interfaces, a bundle, a PPPoE session and a bridge, and
// the export loop's full round reports what forwarding counted (1 and the
// length value L per frame).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hosts/test/testhost.h"
#include "state/tables.h"
#include "support/frames.h"
#include "support/ipframes.h"

namespace {

using testhost::Bytes;

constexpr int kCpu = 7;
const char *kSelf = "02:00:00:00:00:10";
const char *kHost = "02:00:00:00:0a:01";

// The last line of the latest export that starts with prefix.
std::string lastLine(const std::string &prefix) {
    std::string found;
    for (const auto &l : testhost::controlLines())
        if (l.rfind(prefix, 0) == 0) found = l;
    return found;
}

std::string n(size_t v) { return std::to_string(v); }

TEST(TableStatsFromFrames, EveryRecordKindCountsWhatCrossedIt) {
    testhost::start(8, kCpu);
    testhost::commands({
        "portvrf add 0 1",
        "mplspack add 0 1",
        "portvrf add 1 1",
        std::string("neigh4 add 4100 10.1.0.2 02:00:00:00:0b:01 1 ") + kSelf + " 1",
        std::string("neigh6 add 4101 2001:db8:1::2 02:00:00:00:0b:01 1 ") + kSelf + " 1",
        "route4 add 10.2.0.0 16 4100 x 1",
        "route6 add 2001:db8:2:: 48 4101 x 1",
        "label4 add 100 4100 x 200",
        "portvlan add 100 3 7",
        "loconnifc add 100 2",
        "loconnifc add 2 100",
        "portbundle add 50 0 4",
        "loconnifc add 5 50",
        "pppoe add 150 4 4102 1 77 00:11:22:33:44:55 00:66:77:88:99:aa",
        "loconnifc add 150 2",
        "portbridge add 6 5",
        "bridgemac add 5 00:00:00:00:0a:0a 2",
        "bridgemac add 5 00:00:00:00:0b:0b 6",
    });
    ipframes::V4 v4;
    v4.dst = "10.2.3.4";
    ipframes::V6 v6;
    v6.dst = "2001:db8:2::9";
    const Bytes f4 = ipframes::eth(kSelf, kHost, 0x0800, ipframes::udp4(v4, 1, 2, ipframes::filler(30)));
    const Bytes f6 = ipframes::eth(kSelf, kHost, 0x86dd, ipframes::udp6(v6, 1, 2, ipframes::filler(10)));
    Bytes labelled = {0x00, 0x06, 0x41, 0x40};  // label 100, bottom, TTL 64
    frames::append(labelled, ipframes::udp4(v4, 1, 2, ipframes::filler(20)));
    const Bytes fm = ipframes::eth(kSelf, kHost, 0x8847, labelled);
    const Bytes tagged = frames::tagged({7}, 0x0800, frames::payload(46));
    const Bytes toSub = frames::eth(0x0800, frames::payload(50));
    const Bytes toBundle = frames::eth(0x0800, frames::payload(60));
    const Bytes session = frames::pppoe(77, 0x0021, frames::payload(40));
    const Bytes bridged = ipframes::eth("00:00:00:00:0a:0a", "00:00:00:00:0b:0b", 0x88b5, ipframes::filler(70));

    for (int i = 0; i < 2; i++) testhost::inject(0, f4);
    testhost::inject(0, f6);
    for (int i = 0; i < 3; i++) testhost::inject(0, fm);
    testhost::inject(3, tagged);
    testhost::inject(2, toSub);
    testhost::inject(5, toBundle);
    testhost::inject(4, session);
    testhost::inject(6, bridged);
    // every frame left where its records send it
    std::vector<int> ports;
    for (const auto &s : testhost::takeSent()) ports.push_back(s.port);
    EXPECT_EQ(ports, (std::vector<int>{1, 1, 1, 1, 1, 1, 2, 3, 4, 2, 2}));

    testhost::tick(150);  // the full round of the export loop
    EXPECT_EQ(lastLine("route4_cnt 1 10.2.0.0 16 "), "route4_cnt 1 10.2.0.0 16 2 " + n(2 * f4.size()) + " 0 0");
    EXPECT_EQ(lastLine("route6_cnt 1 2001:db8:2:: 48 "),
              "route6_cnt 1 2001:db8:2:: 48 1 " + n(f6.size()) + " 0 0");
    EXPECT_EQ(lastLine("vrf4_cnt 1 "), "vrf4_cnt 1 2 " + n(2 * f4.size()));
    EXPECT_EQ(lastLine("vrf6_cnt 1 "), "vrf6_cnt 1 1 " + n(f6.size()));
    EXPECT_EQ(lastLine("mpls_cnt 100 "), "mpls_cnt 100 3 " + n(3 * fm.size()));
    EXPECT_EQ(lastLine("neigh_cnt 4100 "), "neigh_cnt 4100 5 " + n(2 * f4.size() + 3 * fm.size()));
    EXPECT_EQ(lastLine("neigh_cnt 4101 "), "neigh_cnt 4101 1 " + n(f6.size()));
    // sub-interface: received on the tag, sent to the sub-interface
    EXPECT_EQ(lastLine("counter 100 "), "counter 100 1 " + n(tagged.size()) + " 1 " + n(toSub.size()) + " 0 0");
    EXPECT_EQ(lastLine("counter 50 "), "counter 50 0 0 1 " + n(toBundle.size()) + " 0 0");
    // the session's neighbour sent nothing
    EXPECT_EQ(lastLine("counter 150 "), "counter 150 1 " + n(session.size()) + " 0 0 0 0");
    EXPECT_EQ(lastLine("bridge_cnt 5 00:00:00:00:0b:0b "),
              "bridge_cnt 5 00:00:00:00:0b:0b 1 " + n(bridged.size()) + " 0 0");
    EXPECT_EQ(lastLine("bridge_cnt 5 00:00:00:00:0a:0a "),
              "bridge_cnt 5 00:00:00:00:0a:0a 0 0 1 " + n(bridged.size()));
}

}  // namespace
