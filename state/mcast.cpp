// Commands of the multicast, BIER and monitoring family.
//
// Multicast routes live in the mcast table of their VRF and are never
// removed: every line finds or creates the route and then adds or deletes one
// member of its flood list.  Duplicate-label and BIER lines do the same with
// an entry of the label table.  Fields that packet threads read while a line
// changes them (a route's ingress and local flag, a label's code, local-copy
// flag and local bit string) are written with relaxed atomic stores; flood
// members are whole records of the list's keyed table.
#include <atomic>
#include <cstring>

#include "core/live.h"
#include "runtime/convert.h"
#include "runtime/dispatch.h"
#include "state/tables.h"

namespace {

// The multicast route (group, source) of a VRF, created with an empty flood
// list and a fresh counter when absent.  The route's ingress interface is
// set from token 6 on every line.
template <class M>
M *mrouteFor(vrf2rib_entry *v, const M &key, int32_t ingress) {
    M *m = table_lookup_t<M>(&v->mcast, &key);
    if (m == nullptr) {
        M rec = key;
        rec.counter = counterAlloc();
        table_init(&rec.flood, sizeof(flood_entry), kFloodKeyWords);
        m = static_cast<M *>(table_add(&v->mcast, &rec));
    }
    liveStore(m->ingress, ingress);
    return m;
}

mroute4_entry *mroute4For(cmdLine &c) {
    vrf2rib_entry *v = vrf2rib4_get(toInt(c.arg[2]));
    mroute4_entry key{};
    key.group = toIp4(c.arg[4]);
    key.source = toIp4(c.arg[5]);
    return mrouteFor(v, key, toInt(c.arg[6]));
}

mroute6_entry *mroute6For(cmdLine &c) {
    vrf2rib_entry *v = vrf2rib6_get(toInt(c.arg[2]));
    mroute6_entry key{};
    toIp6(c.arg[4], key.group);
    toIp6(c.arg[5], key.source);
    return mrouteFor(v, key, toInt(c.arg[6]));
}

// Eight decimal bit string words from token first on; word 0 first.
void bitsFrom(cmdLine &c, int first, uint32_t out[8]) {
    for (int i = 0; i < kBierWords; i++) out[i] = uint32_t(toInt(c.arg[first + i]));
}

flood_entry member(int32_t kind, int32_t target) {
    flood_entry f;
    memset(&f, 0, sizeof(f));
    f.kind = kind;
    f.target = target;
    return f;
}

// add inserts or replaces the member, del removes it.
void applyMember(cmdLine &c, table_head *flood, const flood_entry &f) {
    if (c.del)
        table_del(flood, &f);
    else
        table_add(flood, &f);
}

// The line's member of an IP multicast route, by the command's kind.
flood_entry ipMember(cmdLine &c, int32_t kind) {
    flood_entry f = member(kind, toInt(c.arg[8]));
    switch (kind) {
        case kFloodEthernet:
            str2mac(f.smac, c.arg[9]);
            str2mac(f.dmac, c.arg[10]);
            break;
        case kFloodLabel:
            f.label = toInt(c.arg[9]);
            break;
        case kFloodBierEncap:
            f.label = toInt(c.arg[9]);
            f.bfirId = toInt(c.arg[11]);
            f.memberKey = toInt(c.arg[12]);
            bitsFrom(c, 13, f.bitstring);
            break;
        case kFloodBierVpn:
            f.label = toInt(c.arg[9]);
            f.vpnLabel = toInt(c.arg[10]);
            f.bfirId = toInt(c.arg[12]);
            f.memberKey = toInt(c.arg[13]);
            bitsFrom(c, 14, f.bitstring);
            break;
        default:  // kFloodNeighbour: the target alone
            break;
    }
    return f;
}

int member4(cmdLine &c, int32_t kind) {
    applyMember(c, &mroute4For(c)->flood, ipMember(c, kind));
    return 0;
}
int member6(cmdLine &c, int32_t kind) {
    applyMember(c, &mroute6For(c)->flood, ipMember(c, kind));
    return 0;
}

// The label entry of token 4, created as a replicating entry (code command,
// the line's VRF and address family, an empty flood list) when absent.  An
// existing entry keeps its code; one that never had a flood list gets one.
mpls_entry *labelFor(cmdLine &c, int32_t command, int version) {
    int32_t label = toInt(c.arg[4]);
    auto *e = table_lookup_t<mpls_entry>(&mpls_table, &label);
    if (e == nullptr) {
        mpls_entry rec;
        memset(&rec, 0, sizeof(rec));
        rec.label = label;
        rec.command = command;
        rec.vrf = toInt(c.arg[2]);
        rec.ipVersion = version;
        table_init(&rec.flood, sizeof(flood_entry), kFloodKeyWords);
        mplsStore(rec);
        return table_lookup_t<mpls_entry>(&mpls_table, &label);
    }
    // Packet threads read the flood list of codes 7 and 8 only, and every
    // entry of those codes has one: this list is not yet read by anyone.
    if (e->flood.records == nullptr) table_init(&e->flood, sizeof(flood_entry), kFloodKeyWords);
    return e;
}

// duplabloc: replicate and also handle locally (add) or only replicate (del).
int duplabloc(cmdLine &c, int version) {
    mpls_entry *e = labelFor(c, kLabelDup, version);
    liveStore(e->label1, c.del ? 0 : 1);
    liveStore(e->command, kLabelDup);
    return 0;
}

// duplabel: neighbour 7, label 8.
int duplabel(cmdLine &c, int version) {
    mpls_entry *e = labelFor(c, kLabelDup, version);
    flood_entry f = member(kFloodLabel, toInt(c.arg[7]));
    f.label = toInt(c.arg[8]);
    applyMember(c, &e->flood, f);
    return 0;
}

// bierlabloc: the local bit string, words from token 5; del removes the
// whole label entry.
int bierlabloc(cmdLine &c, int version) {
    if (c.del) {
        mplsRemove(toInt(c.arg[4]));
        return 0;
    }
    mpls_entry *e = labelFor(c, kLabelBier, version);
    uint32_t bits[kBierWords];
    bitsFrom(c, 5, bits);
    for (int i = 0; i < kBierWords; i++) liveStore(e->bierLocal[i], bits[i]);
    liveStore(e->command, kLabelBier);
    return 0;
}

// bierlabel: neighbour 7, label 8, bit string words from token 9.
int bierlabel(cmdLine &c, int version) {
    mpls_entry *e = labelFor(c, kLabelBier, version);
    flood_entry f = member(kFloodBierLabel, toInt(c.arg[7]));
    f.label = toInt(c.arg[8]);
    bitsFrom(c, 9, f.bitstring);
    applyMember(c, &e->flood, f);
    return 0;
}

}  // namespace

// monitor port target - - sample truncate: copies of every sample-th frame of
// the port, cut to truncate bytes, go to target.  del keeps the values of its
// line and switches the copies off.
int cmd_monitor(cmdLine &c) {
    port2vrf_entry *p = port2vrf_for(toInt(c.arg[2]));
    liveStore(p->monitorSample, toInt(c.arg[6]));
    liveStore(p->monitorTruncate, toInt(c.arg[7]));
    liveStore(p->monitorPort, c.del ? -1 : toInt(c.arg[3]));
    return 0;
}

// mlocal vrf - group source ingress: the control plane gets a copy (add) or
// not (del); the members stay.
int cmd_mlocal4(cmdLine &c) {
    liveStore(mroute4For(c)->local, c.del ? 0 : 1);
    return 0;
}
int cmd_mlocal6(cmdLine &c) {
    liveStore(mroute6For(c)->local, c.del ? 0 : 1);
    return 0;
}

int cmd_mroute4(cmdLine &c) { return member4(c, kFloodEthernet); }
int cmd_mroute6(cmdLine &c) { return member6(c, kFloodEthernet); }
int cmd_mlabroute4(cmdLine &c) { return member4(c, kFloodLabel); }
int cmd_mlabroute6(cmdLine &c) { return member6(c, kFloodLabel); }
int cmd_mneiroute4(cmdLine &c) { return member4(c, kFloodNeighbour); }
int cmd_mneiroute6(cmdLine &c) { return member6(c, kFloodNeighbour); }
int cmd_mbierroute4(cmdLine &c) { return member4(c, kFloodBierEncap); }
int cmd_mbierroute6(cmdLine &c) { return member6(c, kFloodBierEncap); }
int cmd_mbiervpnrou4(cmdLine &c) { return member4(c, kFloodBierVpn); }
int cmd_mbiervpnrou6(cmdLine &c) { return member6(c, kFloodBierVpn); }

int cmd_duplabloc4(cmdLine &c) { return duplabloc(c, 4); }
int cmd_duplabloc6(cmdLine &c) { return duplabloc(c, 6); }
int cmd_duplabel4(cmdLine &c) { return duplabel(c, 4); }
int cmd_duplabel6(cmdLine &c) { return duplabel(c, 6); }
int cmd_bierlabloc4(cmdLine &c) { return bierlabloc(c, 4); }
int cmd_bierlabloc6(cmdLine &c) { return bierlabloc(c, 6); }
int cmd_bierlabel4(cmdLine &c) { return bierlabel(c, 4); }
int cmd_bierlabel6(cmdLine &c) { return bierlabel(c, 6); }
