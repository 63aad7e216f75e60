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

void initGlobalTables() {
    table_init(&polkaPoly_table, sizeof(polkaPoly_entry), kPolkaPolyKeyWords);
    table_init(&mpolkaPoly_table, sizeof(polkaPoly_entry), kPolkaPolyKeyWords);
    table_init(&nsh_table, sizeof(nsh_entry), kNshKeyWords);
    table_init(&mpls_table, sizeof(mpls_entry), kMplsKeyWords);
    table_init(&port2vrf_table, sizeof(port2vrf_entry), kPort2vrfKeyWords);
    table_init(&vrf2rib4_table, sizeof(vrf2rib_entry), kVrf2ribKeyWords);
    table_init(&vrf2rib6_table, sizeof(vrf2rib_entry), kVrf2ribKeyWords);
    table_initIndexed(&neigh_table, sizeof(neigh_entry), kNeighKeyWords);
    table_storedBytes(&neigh_table, neighStoredBytes);
    table_init(&vlanin_table, sizeof(vlanin_entry), kVlaninKeyWords);
    table_init(&vlanout_table, sizeof(vlanout_entry), kVlanoutKeyWords);
    table_initIndexed(&bridge_table, sizeof(bridge_entry), kBridgeKeyWords);
    table_init(&bundle_table, sizeof(bundle_entry), kBundleKeyWords);
    table_init(&pppoe_table, sizeof(pppoe_entry), kPppoeKeyWords);
    table_init(&policer_table, sizeof(policer_entry), kPolicerKeyWords);
    nhgroup_init();
    // Every record a frame is counted in holds a block of counter pairs.
    table_counters(&mpls_table, offsetof(mpls_entry, counters), 1);
    table_counters(&port2vrf_table, offsetof(port2vrf_entry, counters), kMacsecPairs);
    table_counters(&vrf2rib4_table, offsetof(vrf2rib_entry, counters), 1);
    table_counters(&vrf2rib6_table, offsetof(vrf2rib_entry, counters), 1);
    table_counters(&neigh_table, offsetof(neigh_entry, counters), 1);
    table_counters(&vlanin_table, offsetof(vlanin_entry, counters), 1);
    table_counters(&vlanout_table, offsetof(vlanout_entry, counters), 1);
    table_counters(&bridge_table, offsetof(bridge_entry, counters), kBridgePairs);
    table_counters(&bundle_table, offsetof(bundle_entry, counters), 1);
    table_counters(&pppoe_table, offsetof(pppoe_entry, counters), 1);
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
