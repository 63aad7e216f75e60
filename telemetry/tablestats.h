// Counter lines of the forwarding tables, written by the export loop.
#pragma once

#include <cstdio>

#include "state/tables.h"

extern "C" {
#pragma GCC visibility push(default)

// Each second, after the port lines: bundles, then VLAN sub-interfaces.
void doStatRound_tablesSecond(FILE *tx);
// Every 15 seconds, before the ethertype lines: PPPoE sessions.
void doStatRound_tablesFullBefore(FILE *tx);
// Every 15 seconds, after the ethertype lines: service chains, labels,
// neighbours, bridge addresses, IPv4 VRFs, IPv6 VRFs, port records.
void doStatRound_tablesFullAfter(FILE *tx);

// Lines of one record.
void doStatRound_bundle(FILE *tx, const bundle_entry *rec);
void doStatRound_vlan(FILE *tx, const vlanout_entry *rec);
void doStatRound_pppoe(FILE *tx, const pppoe_entry *rec);
void doStatRound_nsh(FILE *tx, const nsh_entry *rec);
void doStatRound_mpls(FILE *tx, const mpls_entry *rec);
void doStatRound_neigh(FILE *tx, const neigh_entry *rec);
void doStatRound_bridge(FILE *tx, const bridge_entry *rec);
// family is 4 or 6
void doStatRound_vrf(FILE *tx, const vrf2rib_entry *rec, int family);
void doStatRound_rou4(FILE *tx, const route4_entry *rec, int vrf);
void doStatRound_rou6(FILE *tx, const route6_entry *rec, int vrf);
void doStatRound_nat4(FILE *tx, const nat4_entry *rec, int vrf);
void doStatRound_nat6(FILE *tx, const nat6_entry *rec, int vrf);
void doStatRound_tun4(FILE *tx, const tun4_entry *rec, int vrf);
void doStatRound_tun6(FILE *tx, const tun6_entry *rec, int vrf);
void doStatRound_mcst4(FILE *tx, const mroute4_entry *rec, int vrf);
void doStatRound_mcst6(FILE *tx, const mroute6_entry *rec, int vrf);
void doStatRound_polka4(FILE *tx, const polkaIdx_entry *rec, int vrf);
void doStatRound_polka6(FILE *tx, const polkaIdx_entry *rec, int vrf);
// Every entry of an ACL list (IPv4 or IPv6 entries) under the given name.
void doStatRound_acl(FILE *tx, const char *name, int id, const table_head *list);
void doStatRound_port(FILE *tx, const port2vrf_entry *rec);
void doStatRound_insp4(FILE *tx, const insp4_entry *rec, int port);
void doStatRound_insp6(FILE *tx, const insp6_entry *rec, int port);
#pragma GCC visibility pop
}
