// Counter lines of the forwarding tables.  Every walk re-reads the table's
// count at each step; each counter is the sum of the packet threads' shards
// at the time it is read.
#include "telemetry/tablestats.h"

#include <cstddef>

#include "core/tree.h"
#include "telemetry/format.h"

namespace {

// Both ACL entry families start with the same head.
static_assert(offsetof(ace4_entry, counter) == offsetof(ace6_entry, counter));

// Packets and bytes of pair k of a record's block.
inline long pk(const CounterId &block, uint32_t k = 0) { return counterReadAt(block, k).packets; }
inline long by(const CounterId &block, uint32_t k = 0) { return counterReadAt(block, k).bytes; }

// tree_walk hands each route only an int: the stream of the current export
// round travels beside it.  Only the thread running the round uses it.
thread_local FILE *routeTx;

void route4Line(void *rec, int vrf) { doStatRound_rou4(routeTx, static_cast<route4_entry *>(rec), vrf); }
void route6Line(void *rec, int vrf) { doStatRound_rou6(routeTx, static_cast<route6_entry *>(rec), vrf); }

// "counter" line of a tunnel or session whose transmit side is a neighbour.
void neighCounter(FILE *tx, int32_t neighId, int32_t iface, const CounterId &rx) {
    auto *nei = table_lookup_t<neigh_entry>(&neigh_table, &neighId);
    if (nei == nullptr) return;
    fprintf(tx, "counter %i %li %li %li %li 0 0\r\n", iface, pk(rx), by(rx), pk(nei->counters), by(nei->counters));
}

}  // namespace

extern "C" {
#pragma GCC visibility push(default)

void doStatRound_bundle(FILE *tx, const bundle_entry *rec) {
    fprintf(tx, "counter %i 0 0 %li %li 0 0\r\n", rec->id, pk(rec->counters), by(rec->counters));
}

void doStatRound_vlan(FILE *tx, const vlanout_entry *rec) {
    int32_t key[2] = {rec->vlan, rec->viaSubif != 0 ? rec->viaSubif : rec->port};
    auto *in = table_lookup_t<vlanin_entry>(&vlanin_table, key);
    if (in == nullptr) return;
    fprintf(tx, "counter %i %li %li %li %li 0 0\r\n", in->subif, pk(in->counters), by(in->counters),
            pk(rec->counters), by(rec->counters));
}

void doStatRound_pppoe(FILE *tx, const pppoe_entry *rec) {
    neighCounter(tx, rec->neighbor, rec->aclport, rec->counters);
}

void doStatRound_nsh(FILE *tx, const nsh_entry *rec) {
    CounterPair c = counterRead(rec->counter);
    fprintf(tx, "nsh_cnt %i %i %li %li\r\n", rec->sp, rec->si, long(c.packets), long(c.bytes));
}

void doStatRound_mpls(FILE *tx, const mpls_entry *rec) {
    fprintf(tx, "mpls_cnt %i %li %li\r\n", rec->label, pk(rec->counters), by(rec->counters));
}

void doStatRound_neigh(FILE *tx, const neigh_entry *rec) {
    fprintf(tx, "neigh_cnt %i %li %li\r\n", rec->id, pk(rec->counters), by(rec->counters));
}

void doStatRound_bridge(FILE *tx, const bridge_entry *rec) {
    char mac[kMacTextSize];
    fprintf(tx, "bridge_cnt %i %s %li %li %li %li\r\n", rec->bridge,
            bridgeMacText(rec->macHigh, rec->macLow, mac), pk(rec->counters, kBridgeSrcHits), by(rec->counters, kBridgeSrcHits),
            pk(rec->counters, kBridgeDstHits), by(rec->counters, kBridgeDstHits));
}

void doStatRound_rou4(FILE *tx, const route4_entry *rec, int vrf) {
    char a[INET_ADDRSTRLEN];
    fprintf(tx, "route4_cnt %i %s %i %li %li %li %li\r\n", vrf, addr4Text(rec->addr, a), rec->maskLen,
            pk(rec->counters, kRouteHits), by(rec->counters, kRouteHits),
            pk(rec->counters, kRouteSourceHits), by(rec->counters, kRouteSourceHits));
}

void doStatRound_rou6(FILE *tx, const route6_entry *rec, int vrf) {
    char a[INET6_ADDRSTRLEN];
    fprintf(tx, "route6_cnt %i %s %i %li %li %li %li\r\n", vrf, addr6Text(rec->addr, a), rec->maskLen,
            pk(rec->counters, kRouteHits), by(rec->counters, kRouteHits),
            pk(rec->counters, kRouteSourceHits), by(rec->counters, kRouteSourceHits));
}

void doStatRound_nat4(FILE *tx, const nat4_entry *rec, int vrf) {
    char s[INET_ADDRSTRLEN], d[INET_ADDRSTRLEN];
    CounterPair c = counterRead(rec->counter);
    fprintf(tx, "nattrns4_cnt %i %i %s %s %i %i %li %li\r\n", vrf, rec->protocol, addr4Text(rec->srcAddr, s),
            addr4Text(rec->dstAddr, d), rec->srcPort, rec->dstPort, c.packets, c.bytes);
}

void doStatRound_nat6(FILE *tx, const nat6_entry *rec, int vrf) {
    char s[INET6_ADDRSTRLEN], d[INET6_ADDRSTRLEN];
    CounterPair c = counterRead(rec->counter);
    fprintf(tx, "nattrns6_cnt %i %i %s %s %i %i %li %li\r\n", vrf, rec->protocol, addr6Text(rec->srcAddr, s),
            addr6Text(rec->dstAddr, d), rec->srcPort, rec->dstPort, c.packets, c.bytes);
}

void doStatRound_tun4(FILE *tx, const tun4_entry *rec, int vrf) {
    char s[INET_ADDRSTRLEN], d[INET_ADDRSTRLEN];
    fprintf(tx, "tunnel4_cnt %i %i %s %s %i %i %li %li\r\n", vrf, rec->protocol, addr4Text(rec->srcAddr, s),
            addr4Text(rec->dstAddr, d), tunPeerPort(*rec), rec->dstPort, pk(rec->counters), by(rec->counters));
    neighCounter(tx, rec->neighbour, rec->aclport, rec->counters);
}

void doStatRound_tun6(FILE *tx, const tun6_entry *rec, int vrf) {
    char s[INET6_ADDRSTRLEN], d[INET6_ADDRSTRLEN];
    fprintf(tx, "tunnel6_cnt %i %i %s %s %i %i %li %li\r\n", vrf, rec->protocol, addr6Text(rec->srcAddr, s),
            addr6Text(rec->dstAddr, d), tunPeerPort(*rec), rec->dstPort, pk(rec->counters), by(rec->counters));
    neighCounter(tx, rec->neighbour, rec->aclport, rec->counters);
}

void doStatRound_mcst4(FILE *tx, const mroute4_entry *rec, int vrf) {
    char s[INET_ADDRSTRLEN], g[INET_ADDRSTRLEN];
    CounterPair c = counterRead(rec->counter);
    fprintf(tx, "mroute4_cnt %i %s %s %li %li\r\n", vrf, addr4Text(rec->source, s), addr4Text(rec->group, g),
            long(c.packets), long(c.bytes));
}

void doStatRound_mcst6(FILE *tx, const mroute6_entry *rec, int vrf) {
    char s[INET6_ADDRSTRLEN], g[INET6_ADDRSTRLEN];
    CounterPair c = counterRead(rec->counter);
    fprintf(tx, "mroute6_cnt %i %s %s %li %li\r\n", vrf, addr6Text(rec->source, s), addr6Text(rec->group, g),
            long(c.packets), long(c.bytes));
}

void doStatRound_polka4(FILE *tx, const polkaIdx_entry *rec, int vrf) {
    CounterPair c = counterRead(rec->counter);
    fprintf(tx, "polka_cnt %i %i %li %li\r\n", vrf, rec->index, long(c.packets), long(c.bytes));
}

void doStatRound_polka6(FILE *tx, const polkaIdx_entry *rec, int vrf) {
    CounterPair c = counterRead(rec->counter);
    fprintf(tx, "mpolka_cnt %i %i %li %li\r\n", vrf, rec->index, long(c.packets), long(c.bytes));
}

void doStatRound_acl(FILE *tx, const char *name, int id, const table_head *list) {
    walkRecords<ace4_entry>(list, [&](const ace4_entry &e) {
        CounterPair c = counterRead(e.counter);
        fprintf(tx, "%s %i %i %li %li\r\n", name, id, e.sequence, c.packets, c.bytes);
    });
}

void doStatRound_vrf(FILE *tx, const vrf2rib_entry *rec, int family) {
    int vrf = rec->vrf;
    bool v4 = family == 4;
    fprintf(tx, "vrf%i_cnt %i %li %li\r\n", family, vrf, pk(rec->counters), by(rec->counters));
    routeTx = tx;
    tree_walk(const_cast<tree_head *>(&rec->routes), v4 ? route4Line : route6Line, vrf);
    if (v4) {
        walkRecords<nat4_entry>(&rec->nat, [&](const nat4_entry &e) { doStatRound_nat4(tx, &e, vrf); });
        walkRecords<tun4_entry>(&rec->tunnels, [&](const tun4_entry &e) { doStatRound_tun4(tx, &e, vrf); });
        walkRecords<mroute4_entry>(&rec->mcast, [&](const mroute4_entry &e) { doStatRound_mcst4(tx, &e, vrf); });
        walkRecords<polkaIdx_entry>(&rec->polkaIdx, [&](const polkaIdx_entry &e) { doStatRound_polka4(tx, &e, vrf); });
    } else {
        walkRecords<nat6_entry>(&rec->nat, [&](const nat6_entry &e) { doStatRound_nat6(tx, &e, vrf); });
        walkRecords<tun6_entry>(&rec->tunnels, [&](const tun6_entry &e) { doStatRound_tun6(tx, &e, vrf); });
        walkRecords<mroute6_entry>(&rec->mcast, [&](const mroute6_entry &e) { doStatRound_mcst6(tx, &e, vrf); });
        walkRecords<polkaIdx_entry>(&rec->polkaIdx, [&](const polkaIdx_entry &e) { doStatRound_polka6(tx, &e, vrf); });
    }
    doStatRound_acl(tx, v4 ? "natacl4_cnt" : "natacl6_cnt", vrf, &rec->natCfg);
    doStatRound_acl(tx, v4 ? "pbracl4_cnt" : "pbracl6_cnt", vrf, &rec->pbr);
    doStatRound_acl(tx, v4 ? "coppacl4_cnt" : "coppacl6_cnt", vrf, &rec->copp);
    doStatRound_acl(tx, v4 ? "flowspec4_cnt" : "flowspec6_cnt", vrf, &rec->flowspec);
}

void doStatRound_insp4(FILE *tx, const insp4_entry *rec, int port) {
    char s[INET_ADDRSTRLEN], d[INET_ADDRSTRLEN];
    CounterPair rx = counterRead(rec->counter + kInspRx), tx2 = counterRead(rec->counter + kInspTx);
    fprintf(tx, "inspect4_cnt %i %i %s %s %i %i %li %li %li %li\r\n", port, rec->protocol,
            addr4Text(rec->srcAddr, s), addr4Text(rec->dstAddr, d), rec->srcPort, rec->dstPort,
            rx.packets, rx.bytes, tx2.packets, tx2.bytes);
}

void doStatRound_insp6(FILE *tx, const insp6_entry *rec, int port) {
    char s[INET6_ADDRSTRLEN], d[INET6_ADDRSTRLEN];
    CounterPair rx = counterRead(rec->counter + kInspRx), tx2 = counterRead(rec->counter + kInspTx);
    fprintf(tx, "inspect6_cnt %i %i %s %s %i %i %li %li %li %li\r\n", port, rec->protocol,
            addr6Text(rec->srcAddr, s), addr6Text(rec->dstAddr, d), rec->srcPort, rec->dstPort,
            rx.packets, rx.bytes, tx2.packets, tx2.bytes);
}

void doStatRound_port(FILE *tx, const port2vrf_entry *rec) {
    int port = rec->port;
    walkRecords<insp4_entry>(&rec->insp4, [&](const insp4_entry &e) { doStatRound_insp4(tx, &e, port); });
    walkRecords<insp6_entry>(&rec->insp6, [&](const insp6_entry &e) { doStatRound_insp6(tx, &e, port); });
    doStatRound_acl(tx, "inacl4_cnt", port, &rec->inacl4);
    doStatRound_acl(tx, "inacl6_cnt", port, &rec->inacl6);
    doStatRound_acl(tx, "outacl4_cnt", port, &rec->outacl4);
    doStatRound_acl(tx, "outacl6_cnt", port, &rec->outacl6);
    doStatRound_acl(tx, "inqos4_cnt", port, &rec->inqos4);
    doStatRound_acl(tx, "inqos6_cnt", port, &rec->inqos6);
    doStatRound_acl(tx, "outqos4_cnt", port, &rec->outqos4);
    doStatRound_acl(tx, "outqos6_cnt", port, &rec->outqos6);
    if (rec->macsecEthtype == 0) return;
    CounterPair c[kMacsecPairs] = {};
    counterReadRange(counterIdOf(rec->counters), kMacsecPairs, c);
    fprintf(tx, "macsec_cnt %i %li %li %li %li %li %li\r\n", port, long(c[kMacsecRx].packets),
            long(c[kMacsecRx].bytes), long(c[kMacsecTx].packets), long(c[kMacsecTx].bytes),
            long(c[kMacsecRx].packets - c[kMacsecRxOk].packets), long(c[kMacsecRx].bytes - c[kMacsecRxOk].bytes));
}

void doStatRound_tablesSecond(FILE *tx) {
    walkRecords<bundle_entry>(&bundle_table, [&](const bundle_entry &e) { doStatRound_bundle(tx, &e); });
    walkRecords<vlanout_entry>(&vlanout_table, [&](const vlanout_entry &e) { doStatRound_vlan(tx, &e); });
}

void doStatRound_tablesFullBefore(FILE *tx) {
    walkRecords<pppoe_entry>(&pppoe_table, [&](const pppoe_entry &e) { doStatRound_pppoe(tx, &e); });
}

void doStatRound_tablesFullAfter(FILE *tx) {
    walkRecords<nsh_entry>(&nsh_table, [&](const nsh_entry &e) { doStatRound_nsh(tx, &e); });
    walkRecords<mpls_entry>(&mpls_table, [&](const mpls_entry &e) { doStatRound_mpls(tx, &e); });
    walkRecords<neigh_entry>(&neigh_table, [&](const neigh_entry &e) { doStatRound_neigh(tx, &e); });
    walkRecords<bridge_entry>(&bridge_table, [&](const bridge_entry &e) { doStatRound_bridge(tx, &e); });
    walkRecords<vrf2rib_entry>(&vrf2rib4_table, [&](const vrf2rib_entry &e) { doStatRound_vrf(tx, &e, 4); });
    walkRecords<vrf2rib_entry>(&vrf2rib6_table, [&](const vrf2rib_entry &e) { doStatRound_vrf(tx, &e, 6); });
    walkRecords<port2vrf_entry>(&port2vrf_table, [&](const port2vrf_entry &e) { doStatRound_port(tx, &e); });
}
#pragma GCC visibility pop
}
