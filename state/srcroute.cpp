// Commands of the PolKA and NSH source routing family.
//
// Every line builds a fresh record and stores it whole (add) or removes its
// key (del).  A replaced or removed record gives its counter back, so the
// record that takes its place counts from 0.
#include <cstring>

#include "runtime/convert.h"
#include "runtime/dispatch.h"
#include "state/tables.h"

void crc16mktab(uint32_t table[256], uint32_t poly) {
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t crc = i << 8;
        for (int b = 0; b < 8; b++) crc = (crc & 0x8000) != 0 ? (crc << 1) ^ poly : crc << 1;
        table[i] = crc & 0xFFFF;
    }
}

namespace {

// Stores rec (add) or removes its key (del) in tab; the counter of the record
// it replaces or removes is released once the table no longer names that
// record, so that the id's recycle waits for readers that could still hold
// it.  rec's counter is allocated here.
template <class R>
void storeCounted(table_head *tab, cmdLine &c, R &rec) {
    auto *old = table_lookup_t<R>(tab, &rec);
    CounterId was = old != nullptr ? old->counter : kNoCounter;
    if (c.del) {
        table_del(tab, &rec);
    } else {
        rec.counter = counterAlloc();
        table_add(tab, &rec);
    }
    counterRelease(was);
}

// polkapoly / mpolkapoly: port, polynomial.
int polyLine(cmdLine &c, table_head *tab) {
    polkaPoly_entry rec;
    memset(&rec, 0, sizeof(rec));
    rec.port = toInt(c.arg[2]);
    crc16mktab(rec.crcTable, uint32_t(toInt(c.arg[3])));
    storeCounted(tab, c, rec);
    return 0;
}

// polkaidx / mpolkaidx: index, vrf, nexthop.
int indexLine(cmdLine &c, vrf2rib_entry *v) {
    polkaIdx_entry rec;
    memset(&rec, 0, sizeof(rec));
    rec.index = toInt(c.arg[2]);
    rec.nexthop = toInt(c.arg[4]);
    storeCounted(&v->polkaIdx, c, rec);
    return 0;
}

nsh_entry nshFresh(cmdLine &c, int32_t command) {
    nsh_entry rec;
    memset(&rec, 0, sizeof(rec));
    rec.sp = toInt(c.arg[2]);
    rec.si = toInt(c.arg[3]);
    rec.command = command;
    return rec;
}

uint32_t newPath(const char *path, const char *index) {
    return uint32_t(toInt(path)) << 8 | (uint32_t(toInt(index)) & 0xFF);
}

}  // namespace

int cmd_polkapoly(cmdLine &c) { return polyLine(c, &polkaPoly_table); }
int cmd_mpolkapoly(cmdLine &c) { return polyLine(c, &mpolkaPoly_table); }
int cmd_polkaidx(cmdLine &c) { return indexLine(c, vrf2rib4_get(toInt(c.arg[3]))); }
int cmd_mpolkaidx(cmdLine &c) { return indexLine(c, vrf2rib6_get(toInt(c.arg[3]))); }

// nshifc: path, index, port, source MAC, destination MAC, new path, new index.
int cmd_nshifc(cmdLine &c) {
    nsh_entry rec = nshFresh(c, kNshInterface);
    rec.target = toInt(c.arg[4]);
    str2mac(rec.srcMac, c.arg[5]);
    str2mac(rec.dstMac, c.arg[6]);
    rec.newPath = newPath(c.arg[7], c.arg[8]);
    storeCounted(&nsh_table, c, rec);
    return 0;
}

// nshnei: path, index, neighbour, new path, new index.
int cmd_nshnei(cmdLine &c) {
    nsh_entry rec = nshFresh(c, kNshNeighbour);
    rec.target = toInt(c.arg[4]);
    rec.newPath = newPath(c.arg[5], c.arg[6]);
    storeCounted(&nsh_table, c, rec);
    return 0;
}

// nshloc: path, index, vrf.
int cmd_nshloc(cmdLine &c) {
    nsh_entry rec = nshFresh(c, kNshLocal);
    rec.vrf = toInt(c.arg[4]);
    storeCounted(&nsh_table, c, rec);
    return 0;
}
