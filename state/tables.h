// The global forwarding tables and the punt budget.
#pragma once

#include <atomic>

#include "core/table.h"
#include "state/acl.h"
#include "state/bridge.h"
#include "state/mcast.h"
#include "state/mpls.h"
#include "state/neigh.h"
#include "state/nhgroup.h"
#include "state/policer.h"
#include "state/port.h"
#include "state/route.h"
#include "state/srcroute.h"
#include "state/subif.h"
#include "state/tunnel.h"

extern "C" {
#pragma GCC visibility push(default)

extern table_head polkaPoly_table;   // polkaPoly_entry
extern table_head mpolkaPoly_table;  // polkaPoly_entry
extern table_head nsh_table;         // nsh_entry
extern table_head mpls_table;        // mpls_entry
extern table_head port2vrf_table;    // port2vrf_entry
extern table_head vrf2rib4_table;    // vrf2rib_entry, IPv4 VRFs
extern table_head vrf2rib6_table;    // vrf2rib_entry, IPv6 VRFs
extern table_head neigh_table;       // neigh_entry
extern table_head vlanin_table;      // vlanin_entry
extern table_head vlanout_table;     // vlanout_entry
extern table_head bridge_table;      // bridge_entry
extern table_head bundle_table;      // bundle_entry
extern table_head pppoe_table;       // pppoe_entry
extern table_head policer_table;     // policer_entry

// Punt budget: reset to kPuntBudget every 100 ms tick, decremented by every
// budgeted punt.  Shared by all threads: relaxed atomics (the functions
// below).
extern int punts;

// Creates every global table empty, with room for one record.
void initGlobalTables();
#pragma GCC visibility pop
}

// Budgeted punts allowed per 100 ms tick.
constexpr int kPuntBudget = 10;
// Packet path: true while the punt budget is not negative.
inline bool puntBudgetLeft() { return std::atomic_ref<int>(punts).load(std::memory_order_relaxed) >= 0; }
// Packet path: one budgeted punt was sent.
inline void puntBudgetSpend() { std::atomic_ref<int>(punts).fetch_sub(1, std::memory_order_relaxed); }
// Every tick (export loop): the budget is kPuntBudget again.
void puntBudgetRefill();
