// Source-routed encapsulations on ingress: NSH service chains (ethertype
// 0x894f), forwarded by service path and index, and PolKA (0x8842), whose
// output a node computes from the packet's route id by dividing it by the
// node's CRC-16 polynomial.  Both headers start at q, behind their ethertype
// (layouts NshHeader and PolkaHeader, core/headers.h).
#include <cstring>

#include "core/checksum.h"
#include "core/context.h"
#include "core/headers.h"
#include "core/protocols.h"
#include "ingress/ip.h"
#include "ingress/stages.h"
#include "runtime/portstate.h"
#include "state/tables.h"

namespace {

constexpr int kNshBase = NshHeader::kSize;  // base header and service path header
constexpr int kPolkaHeader = PolkaHeader::kSize;
constexpr uint32_t kNshTtlMask = NshHeader::kTtlMask;

// NSH end of chain: the inner packet at inner continues in VRF vrf by the
// header's next protocol.
void nshTerminate(packetContext *ctx, port2vrf_entry *prt, int iface, int pos, int inner, int len, int vrf,
                  int next) {
    switch (next) {
        case NshHeader::kNextIpv4:
            routeIpv4(ctx, vrf, prt, iface, pos, inner, len);
            return;
        case NshHeader::kNextIpv6:
            routeIpv6(ctx, vrf, prt, iface, pos, inner, len);
            return;
        case NshHeader::kNextMpls:
            // the label stack follows its own ethertype, written over the
            // last two bytes of the finished NSH header
            put16(ctx->data + inner - 2, kEthMpls);
            processMpls(ctx, prt, iface, inner - 2, len);
            return;
        case NshHeader::kNextEthernet:
            // the inner Ethernet frame is received again on the same
            // interface; the MAC header area keeps the outer addresses
            if (!EthHeader::fits(inner, len)) {
                doDrop(ctx, pos, len, DropReason::Truncated);
                return;
            }
            processFrom(ctx, iface, inner + EthHeader::kType, len);
            return;
        default:
            return;  // ends without a count
    }
}

}  // namespace

void forwardNsh(packetContext *ctx, port2vrf_entry *prt, int iface, int pos, int len) {
    unsigned char *d = ctx->data;
    int q = pos + 2;
    if (!NshHeader::fits(q, len) || d[q] > NshHeader::kMaxFirstByte) {
        doDrop(ctx, pos, len, DropReason::BadHeader);
        return;
    }
    uint32_t first = get16(d + q);
    uint32_t ttl = (first & kNshTtlMask) >> NshHeader::kTtlShift;
    if (ttl < uint32_t(kPathTtlPuntBelow)) {
        doPunt(ctx, iface, pos, len, true, PuntReason::Ttl);
        return;
    }
    uint32_t path = get32(d + q + NshHeader::kPath);
    ctx->hash ^= path;
    int32_t key[2] = {int32_t(path >> 8), int32_t(path & 0xFF)};
    auto *e = table_lookup_t<nsh_entry>(&nsh_table, key);
    if (e == nullptr) {
        doDrop(ctx, pos, len, DropReason::NoRoute);
        return;
    }
    counterCount(e->counter, len);
    switch (e->command) {
        case kNshLocal: {
            int words = d[q + NshHeader::kLengthByte] & NshHeader::kLengthMask;
            int inner = q + 4 * words;
            // a header shorter than its base part, or longer than the frame
            if (words < NshHeader::kMinWords || !frameHas(inner, 0, len)) {
                doDrop(ctx, pos, len, DropReason::BadHeader);
                return;
            }
            nshTerminate(ctx, prt, iface, pos, inner, len, e->vrf, d[q + NshHeader::kNext]);
            return;
        }
        case kNshInterface:
        case kNshNeighbour:
            put16(d + q, (first & ~kNshTtlMask) | ((ttl - 1) << NshHeader::kTtlShift));
            put32(d + q + NshHeader::kPath, e->newPath);
            if (e->command == kNshNeighbour) {
                sendToNeighbour(ctx, e->target, q, len, kEthNsh);
                return;
            }
            put16(d + pos, kEthNsh);
            memcpy(ctx->hdr, e->dstMac, 6);
            memcpy(ctx->hdr + 6, e->srcMac, 6);
            send2subif(ctx, e->target, pos, len, kEthNsh);
            return;
        default:
            doDrop(ctx, pos, len, DropReason::NoRoute);
            return;
    }
}

namespace {

// The route id modulo the node's polynomial, by its CRC table: the CRC of
// bytes 0..13 is the first 112 bits times x^16 modulo the polynomial, and the
// last 16 bits are below the polynomial's degree.
uint32_t polkaRemainder(const uint32_t crcTable[256], const unsigned char id[16]) {
    uint32_t crc = crcTable[id[0]] & 0xFFFF;
    for (int i = 1; i < 14; i++) crc = ((crc << 8) & 0xFFFF) ^ (crcTable[((crc >> 8) ^ id[i]) & 0xFF] & 0xFFFF);
    return crc ^ (uint32_t(id[14]) << 8 | id[15]);
}

// A copy of the PolKA packet at q through neighbour n, built in a shifted
// context; false when no spare buffer could be had.
bool polkaCopy(packetContext *ctx, neigh_entry *n, int q, int len) {
    int plen = frameEnd(len) - q;
    packetContext c;
    if (shiftContext(&c, ctx) != 0) return false;
    put16(c.data + QAREL_HEADROOM, kEthPolka);
    memcpy(c.data + QAREL_HEADROOM + 2, ctx->data + q, size_t(plen));
    send2neigh(&c, n, QAREL_HEADROOM, plen + 2, kEthPolka);
    unshiftContext(&c, ctx);
    return true;
}

// The packet after the PolKA header is for this node: it is dispatched with
// the header's next protocol on the same interface.
void polkaLocal(packetContext *ctx, port2vrf_entry *prt, int iface, int pos, int len) {
    int q = pos + 2;
    int next = get16(ctx->data + q + PolkaHeader::kNext);
    int at = q + kPolkaHeader - 2;
    put16(ctx->data + at, uint32_t(next));
    dispatchFrom(ctx, prt, iface, at, len);
}

}  // namespace

void forwardPolka(packetContext *ctx, port2vrf_entry *prt, int iface, int pos, int len) {
    unsigned char *d = ctx->data;
    int q = pos + 2;
    if (!PolkaHeader::fits(q, len)) {
        doDrop(ctx, pos, len, DropReason::Truncated);
        return;
    }
    if (d[q + PolkaHeader::kTtl] < kPathTtlPuntBelow) {
        doPunt(ctx, iface, pos, len, true, PuntReason::Ttl);
        return;
    }
    d[q + PolkaHeader::kTtl]--;
    bool multipath = d[q + PolkaHeader::kVersion] != 0;
    vrf2rib_entry *v = multipath ? vrf2rib6_find(prt->vrf) : vrf2rib4_find(prt->vrf);
    const int32_t key = iface;
    auto *poly = table_lookup_t<polkaPoly_entry>(multipath ? &mpolkaPoly_table : &polkaPoly_table, &key);
    if (v == nullptr || poly == nullptr) {
        doDrop(ctx, pos, len, v == nullptr ? DropReason::NoVrf : DropReason::NoRoute);
        return;
    }
    counterCount(poly->counter, len);
    uint32_t r = polkaRemainder(poly->crcTable, d + q + PolkaHeader::kRouteId);
    if (!multipath) {
        if (r == 0) return polkaLocal(ctx, prt, iface, pos, len);
        const int32_t idx = int32_t(r);
        auto *e = table_lookup_t<polkaIdx_entry>(&v->polkaIdx, &idx);
        if (e == nullptr) {
            doDrop(ctx, pos, len, DropReason::NoRoute);
            return;
        }
        counterCount(e->counter, len);
        sendToNeighbour(ctx, e->nexthop, q, len, kEthPolka);
        return;
    }
    // Multipath: bit i + 1 of the remainder selects the i-th index entry.
    for (int i = 0; i < 15; i++) {
        unsigned char *recs = table_records(&v->polkaIdx);
        int count = table_arrayCount(recs);
        if (i >= count) break;
        if ((r & (2u << i)) == 0) continue;
        auto &e = *reinterpret_cast<polkaIdx_entry *>(recs + size_t(i) * sizeof(polkaIdx_entry));
        counterCount(e.counter, len);
        neigh_entry *n = neigh_find(e.nexthop);
        if (n == nullptr) continue;
        if (!polkaCopy(ctx, n, q, len)) {
            // no buffer: this and every later selected output get nothing
            for (; i < count && i < 15; i++)
                if (r & (2u << i)) copySkippedCount(ctx->stat, frameEnd(len) - q + 2);
            break;
        }
    }
    if (r & 1) polkaLocal(ctx, prt, iface, pos, len);
}
