// The direct indexes of ports, VRFs, neighbours and sub-interfaces give the record the
// sorted table holds after every change: adds in and out of key order,
// replacements, removals, ids beyond the index and negative ids.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "hosts/test/testhost.h"
#include "state/tables.h"

namespace {

template <class T>
T *searched(table_head *tab, int32_t id) {
    return table_lookup_t<T>(tab, &id);
}

TEST(DirectIndex, FollowsEveryTableChange) {
    testhost::start(4, 3);
    const std::vector<int32_t> ids = {0, 1, 2, 3, 7, 8, 100, 65535, 65536, 70000, -3};
    std::mt19937 rng(5);
    auto pick = [&] { return ids[rng() % ids.size()]; };
    const std::vector<int32_t> vlans = {0, 1, 7, 4095};
    for (int round = 0; round < 600; round++) {
        std::string id = std::to_string(pick()), other = std::to_string(pick());
        std::string vlan = std::to_string(vlans[rng() % vlans.size()]);
        switch (rng() % 9) {
            case 0: testhost::command("portvrf add " + id + " " + other); break;
            case 1: testhost::command("portvrf del " + id + " 0"); break;
            case 2: testhost::command("neigh4 add " + id + " 10.0.0.1 02:00:00:00:00:01 " + other +
                                      " 02:00:00:00:00:02 1");
                break;
            case 3: testhost::command("neigh4 del " + id + " 10.0.0.1 x 0"); break;
            case 4: testhost::command("route4 add 10.0.0.0 8 1 x " + id); break;
            case 5: testhost::command("route6 add 2001:db8:: 32 1 x " + id); break;
            case 6: testhost::command("portvlan add " + other + " " + id + " " + vlan); break;
            case 7: testhost::command("portvlan del " + other + " " + id + " " + vlan); break;
            default: testhost::command("tcpmss4in add " + id + " 1400"); break;
        }
        for (int32_t k : ids) {
            ASSERT_EQ(port2vrf_find(k), searched<port2vrf_entry>(&port2vrf_table, k)) << round << " port " << k;
            ASSERT_EQ(neigh_find(k), searched<neigh_entry>(&neigh_table, k)) << round << " neigh " << k;
            ASSERT_EQ(vrf2rib4_find(k), searched<vrf2rib_entry>(&vrf2rib4_table, k)) << round << " vrf4 " << k;
            ASSERT_EQ(vrf2rib6_find(k), searched<vrf2rib_entry>(&vrf2rib6_table, k)) << round << " vrf6 " << k;
            for (int32_t v : vlans) {
                int32_t key[2] = {v, k};
                ASSERT_EQ(vlanin_find(k, v), table_lookup_t<vlanin_entry>(&vlanin_table, key))
                    << round << " port " << k << " vlan " << v;
            }
        }
    }
    // Something of each kind was there at the end, or the test proved little.
    EXPECT_GT(table_count(&port2vrf_table), 0);
    EXPECT_GT(table_count(&neigh_table), 0);
    EXPECT_GT(table_count(&vrf2rib4_table), 0);
    EXPECT_GT(table_count(&vlanin_table), 0);
}

}  // namespace
