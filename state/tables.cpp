#include "state/tables.h"

#include <openssl/crypto.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstddef>
#include <cstdio>

#include "core/trace.h"
#include "state/crypto.h"

extern "C" {
#pragma GCC visibility push(default)

table_head polkaPoly_table;
table_head mpolkaPoly_table;
table_head nsh_table;
table_head mpls_table;
table_head port2vrf_table;
table_head vrf2rib4_table;
table_head vrf2rib6_table;
table_head neigh_table;
table_head vlanin_table;
table_head vlanout_table;
table_head bridge_table;
table_head bundle_table;
table_head pppoe_table;
table_head policer_table;

int punts;

namespace {

// The global tables: record size, key words, whether the table is indexed
// (large, filled in random order) and, for records a frame is counted in,
// where their block of counter pairs is and how many pairs it holds.
struct TableLayout {
    table_head *table;
    int recordSize;
    int keyWords;
    bool indexed;
    int countersAt;  // -1: no counters
    int pairs;
};

const TableLayout kTables[] = {
    {&polkaPoly_table, sizeof(polkaPoly_entry), kPolkaPolyKeyWords, false, -1, 0},
    {&mpolkaPoly_table, sizeof(polkaPoly_entry), kPolkaPolyKeyWords, false, -1, 0},
    {&nsh_table, sizeof(nsh_entry), kNshKeyWords, false, -1, 0},
    {&mpls_table, sizeof(mpls_entry), kMplsKeyWords, false, offsetof(mpls_entry, counters), 1},
    {&port2vrf_table, sizeof(port2vrf_entry), kPort2vrfKeyWords, false, offsetof(port2vrf_entry, counters),
     kMacsecPairs},
    {&vrf2rib4_table, sizeof(vrf2rib_entry), kVrf2ribKeyWords, false, offsetof(vrf2rib_entry, counters), 1},
    {&vrf2rib6_table, sizeof(vrf2rib_entry), kVrf2ribKeyWords, false, offsetof(vrf2rib_entry, counters), 1},
    {&neigh_table, sizeof(neigh_entry), kNeighKeyWords, true, offsetof(neigh_entry, counters), 1},
    {&vlanin_table, sizeof(vlanin_entry), kVlaninKeyWords, false, offsetof(vlanin_entry, counters), 1},
    {&vlanout_table, sizeof(vlanout_entry), kVlanoutKeyWords, false, offsetof(vlanout_entry, counters), 1},
    {&bridge_table, sizeof(bridge_entry), kBridgeKeyWords, true, offsetof(bridge_entry, counters), kBridgePairs},
    {&bundle_table, sizeof(bundle_entry), kBundleKeyWords, false, offsetof(bundle_entry, counters), 1},
    {&pppoe_table, sizeof(pppoe_entry), kPppoeKeyWords, false, offsetof(pppoe_entry, counters), 1},
    {&policer_table, sizeof(policer_entry), kPolicerKeyWords, false, -1, 0},
};

}  // namespace

void initGlobalTables() {
    for (const TableLayout &t : kTables) {
        if (t.indexed)
            table_initIndexed(t.table, t.recordSize, t.keyWords);
        else
            table_init(t.table, t.recordSize, t.keyWords);
        // Every record a frame is counted in holds a block of counter pairs.
        if (t.countersAt >= 0) table_counters(t.table, t.countersAt, t.pairs);
    }
    table_storedBytes(&neigh_table, neighStoredBytes);
    nhgroup_init();
    // Records that own key records retire them when they leave.
    table_onLeave(&neigh_table, neighKeysLeaving);
    table_onLeave(&port2vrf_table, portKeysLeaving);
    direct_attach();
}

// The host's start: the global tables, the reason counters and the crypto
// library with the legacy and default providers.
int initTables(void) {
    initGlobalTables();
    reasonsInit();
    printf("openssl version: %s\n", OpenSSL_version(OPENSSL_VERSION));
    fflush(stdout);
    if (OSSL_PROVIDER_load(nullptr, "legacy") == nullptr) return 1;
    if (OSSL_PROVIDER_load(nullptr, "default") == nullptr) return 1;
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    RAND_poll();
    return 0;
}

#pragma GCC visibility pop
}

void puntBudgetRefill() { std::atomic_ref<int>(punts).store(kPuntBudget, std::memory_order_relaxed); }
