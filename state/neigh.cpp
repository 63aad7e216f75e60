// Commands of the neighbours family: plain neighbours, pseudowire head ends
// and label-stack neighbours, with the host routes of the first two.
#include <cstring>

#include "runtime/convert.h"
#include "runtime/dispatch.h"
#include "state/tables.h"

namespace {

void neighDel(int32_t id) { table_del(&neigh_table, &id); }

// The /32 or /128 host route towards a neighbour, added before the
// neighbour and removed before it.
void hostRoute4(cmdLine &c, int vrf, int32_t id) {
    route4_entry r;
    memset(&r, 0, sizeof(r));
    r.maskLen = 32;
    r.addr = toIp4(c.arg[3]);
    if (c.del) {
        route4_clear(vrf, r.maskLen, r.addr);
        return;
    }
    r.command = kRouteNexthop;
    r.nexthop = id;
    route4_set(vrf, r);
}

void hostRoute6(cmdLine &c, int vrf, int32_t id) {
    route6_entry r;
    memset(&r, 0, sizeof(r));
    r.maskLen = 128;
    toIp6(c.arg[3], r.addr);
    if (c.del) {
        route6_clear(vrf, r.maskLen, r.addr);
        return;
    }
    r.command = kRouteNexthop;
    r.nexthop = id;
    route6_set(vrf, r);
}

// neigh4 / neigh6 (pwhe false) and pwhenei4 / pwhenei6 (pwhe true).
int neighLine(cmdLine &c, bool ipv6, bool pwhe) {
    neigh_entry n;
    memset(&n, 0, sizeof(n));
    n.id = toInt(c.arg[2]);
    str2mac(n.dmac, c.arg[4]);
    n.vrf = toInt(c.arg[5]);
    str2mac(n.smac, c.arg[6]);
    n.port = toInt(c.arg[7]);
    if (pwhe) {
        n.command = kNeighPwhe;
        n.aclport = toInt(c.arg[8]);
        str2mac(n.pwDmac, c.arg[9]);
        str2mac(n.pwSmac, c.arg[10]);
        n.srcPort = toInt(c.arg[11]);
        n.dstPort = toInt(c.arg[12]);
    } else {
        n.command = kNeighPlain;
        n.aclport = n.port;
    }
    if (ipv6)
        hostRoute6(c, n.vrf, n.id);
    else
        hostRoute4(c, n.vrf, n.id);
    if (c.del)
        neighDel(n.id);
    else
        table_add(&neigh_table, &n);
    return 0;
}

}  // namespace

int cmd_neigh4(cmdLine &c) { return neighLine(c, false, false); }
int cmd_pwhenei4(cmdLine &c) { return neighLine(c, false, true); }
int cmd_neigh6(cmdLine &c) { return neighLine(c, true, false); }
int cmd_pwhenei6(cmdLine &c) { return neighLine(c, true, true); }

int cmd_labsnei(cmdLine &c) {
    neigh_entry n;
    memset(&n, 0, sizeof(n));
    n.id = toInt(c.arg[2]);
    if (c.del) {
        neighDel(n.id);
        return 0;
    }
    n.command = kNeighLabels;
    str2mac(n.dmac, c.arg[3]);
    n.vrf = toInt(c.arg[4]);
    str2mac(n.smac, c.arg[5]);
    n.port = toInt(c.arg[6]);
    n.aclport = toInt(c.arg[7]);
    n.tunParam = toInt(c.arg[8]);
    n.dstPort = toInt(c.arg[9]);
    n.srcPort = toInt(c.arg[10]);
    for (int i = 0; i < 4; i++) {
        n.srcAddr[i] = uint32_t(toInt(c.arg[11 + i]));
        n.dstAddr[i] = uint32_t(toInt(c.arg[15 + i]));
    }
    table_add(&neigh_table, &n);
    return 0;
}
