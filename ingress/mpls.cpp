// MPLS forwarding: switches a labelled frame by its top label.
//
// Every label of the stack is looked up in the one global label table; the
// entry's code pops towards a VRF or a neighbour, swaps, swaps and pushes,
// terminates a pseudowire into a port, a bridge or the ingress pipeline, or
// punts, or replicates through the entry's flood list (duplicate labels and
// BIER).  A label stack entry is label (20 bits), traffic class (3),
// bottom-of-stack (1) and TTL (8), big-endian.
#include <atomic>
#include <cstring>

#include "core/checksum.h"
#include "core/headers.h"
#include "core/live.h"
#include "core/protocols.h"
#include "egress/neigh.h"
#include "ingress/ip.h"
#include "ingress/stages.h"
#include "state/tables.h"

namespace {

constexpr uint32_t kBottom = MplsLabel::kBottom;
constexpr uint32_t kTcBottom = MplsLabel::kTcBottom;
constexpr uint32_t kTc = MplsLabel::kTc;
constexpr int kEthMacs = EthHeader::kMacs;


// Routes the IP payload at payload in VRF vrf by the entry's address family.
// Punts and drops of IP forwarding report the whole labelled frame, from the
// MPLS ethertype at pos.
void routePayload(packetContext *ctx, port2vrf_entry *prt, int iface, int vrf, int ipVersion, int pos,
                  int payload, int len) {
    if (ipVersion == 4)
        routeIpv4(ctx, vrf, prt, iface, pos, payload, len);
    else if (ipVersion == 6)
        routeIpv6(ctx, vrf, prt, iface, pos, payload, len);
    else
        doDrop(ctx, pos, len, DropReason::NoRoute);  // an entry of neither family
}

// The low 12 bits of every label a replica carries: this entry's traffic
// class and bottom-of-stack bit with the decremented TTL.
inline int replicaLow(uint32_t word) { return int((word & kTcBottom) | (((word & 0xFF) - 1) & 0xFF)); }

// BIER at label position e (the entry is the bottom of the stack): the
// replicas get the bit string as received, then the packet keeps only the
// bits of this router.  Returns the protocol of the BIER payload when it is
// to be delivered here, 0 when the packet is finished, -1 to drop.
int bierLocal(packetContext *ctx, const mpls_entry &entry, int e, int len, uint32_t word) {
    unsigned char *d = ctx->data;
    int h = e + MplsLabel::kSize;
    if ((word & kBottom) == 0 || !BierHeader::fits(h, len) || d[h] != BierHeader::kFirstByte) return -1;
    doFlood(ctx, const_cast<table_head *>(&entry.flood), h, len, kEthMpls, replicaLow(word));
    uint32_t any = 0;
    for (int i = 0; i < kBierWords; i++) {
        unsigned char *w = d + h + kBierBits + 4 * i;
        uint32_t mine = get32(w) & liveLoad(entry.bierLocal[i]);
        put32(w, mine);
        any |= mine;
    }
    if (any == 0) return 0;
    int proto = d[h + BierHeader::kProtocol] & BierHeader::kProtocolMask;
    return proto == BierHeader::kMplsDown || proto == BierHeader::kMplsUp || proto == BierHeader::kIpv4 ||
                   proto == BierHeader::kIpv6
               ? proto
               : -1;
}

}  // namespace

void processMpls(packetContext *ctx, port2vrf_entry *prt, int iface, int pos, int len) {
    unsigned char *d = ctx->data;
    // A drop counts the bytes from the ethertype position in front of the
    // label it failed on: the whole frame for the top label, the rest of the
    // stack and the payload for a deeper one.
    int e = pos + 2;
    DropReason why = DropReason::Truncated;
    for (;; e += 4) {
        if (!MplsLabel::fits(e, len)) break;
        uint32_t word = get32(d + e);
        uint32_t ttl = MplsLabel::ttl(word);
        // TTL 0, 1 and 2 go to the control plane: the frame as it arrived
        if (ttl < uint32_t(kTtlPuntBelow)) {
            doPunt(ctx, iface, pos, len, true, PuntReason::Ttl);
            return;
        }
        int32_t label = MplsLabel::label(word);
        ctx->hash ^= uint32_t(label);
        auto *entry = table_lookup_t<mpls_entry>(&mpls_table, &label);
        if (entry == nullptr) {
            why = DropReason::NoRoute;
            break;
        }
        counterCountAt(entry->counters, 0, len);
        if (traceOn()) {
            uint32_t l = uint32_t(label);
            traceAppend(TraceStage::Label, liveLoad(entry->command), liveLoad(entry->nexthop), 0, 0, 0, &l, 1);
        }
        bool bottom = (word & kBottom) != 0;
        switch (liveLoad(entry->command)) {
            case kLabelDup:  // duplabel: replicate, then maybe on as mylabel
                doFlood(ctx, &entry->flood, e + MplsLabel::kSize, len, kEthMpls, replicaLow(word));
                if (liveLoad(entry->label1) == 0) return;
                [[fallthrough]];
            case kLabelLocal:  // mylabel: pop into a VRF, or on with the next label
                if (bottom) {
                    routePayload(ctx, prt, iface, entry->vrf, entry->ipVersion, pos, e + MplsLabel::kSize, len);
                    return;
                }
                if (!frameHas(e + MplsLabel::kSize, 4, len)) break;
                d[e + MplsLabel::kSize + MplsLabel::kTtl] = uint8_t(ttl);
                continue;
            case kLabelPop:  // unlabel: pop and send to a neighbour
                if (bottom) {
                    int type = entry->ipVersion == 4 ? kEthIpv4 : entry->ipVersion == 6 ? kEthIpv6 : 0;
                    if (type == 0) {
                        why = DropReason::NoRoute;
                        break;
                    }
                    sendToNeighbour(ctx, entry->nexthop, e + MplsLabel::kSize, len, type);
                    return;
                }
                if (!frameHas(e + MplsLabel::kSize, 4, len)) break;
                d[e + MplsLabel::kSize + MplsLabel::kTtl] = uint8_t(ttl - 1);
                sendToNeighbour(ctx, entry->nexthop, e + MplsLabel::kSize, len, kEthMpls);
                return;
            case kLabelSwap:  // label: swap
                if (!headroomFor(e, 2)) {
                    why = DropReason::Headroom;
                    break;
                }
                put32(d + e, labelStackEntry(entry->label1, (word & kTcBottom) | (ttl - 1)));
                sendToNeighbour(ctx, entry->nexthop, e, len, kEthMpls);
                return;
            case kLabelXconnect:  // xconnect: the pseudowire's frame leaves a port
                if (!frameHas(e + MplsLabel::kSize, kEthMacs + 2, len)) break;
                memcpy(ctx->hdr, d + e + MplsLabel::kSize, kEthMacs);
                send2subif(ctx, entry->port, e + MplsLabel::kSize + EthHeader::kType, len, kEthMpls);
                return;
            case kLabelBridge:  // bridgelabel: the pseudowire's frame is bridged
                if (!frameHas(e + MplsLabel::kSize, kEthMacs + 2, len)) break;
                memcpy(ctx->hdr, d + e + MplsLabel::kSize, kEthMacs);
                processBridge(ctx, entry->port, iface, e + MplsLabel::kSize + EthHeader::kSize, len, kEthMpls);
                return;
            case kLabelCpu:  // cpulabel
                doPunt(ctx, iface, pos, len, false, PuntReason::Label);
                return;
            case kLabelBier: {  // bierlabel
                int proto = bierLocal(ctx, *entry, e, len, word);
                if (proto == 0) return;
                if (proto == BierHeader::kIpv4 || proto == BierHeader::kIpv6) {
                    routePayload(ctx, prt, iface, entry->vrf, proto, pos, e + MplsLabel::kSize + kBierHeader, len);
                    return;
                }
                if (proto < 0) {
                    why = DropReason::BadHeader;
                    break;
                }
                e += kBierHeader;  // MPLS: on with the first label after the header
                continue;
            }
            case kLabelVpn:  // vpnlabel: replace, then push one more on top
                if (!headroomFor(e, 4 + 2)) {
                    why = DropReason::Headroom;
                    break;
                }
                put32(d + e, labelStackEntry(entry->label2, (word & kTcBottom) | (ttl - 1)));
                put32(d + e - 4, labelStackEntry(entry->label1, (word & kTc) | (ttl - 1)));
                sendToNeighbour(ctx, entry->nexthop, e - 4, len, kEthMpls);
                return;
            case kLabelPwhe:  // pwhelab: the frame re-enters as received on a port
                if (!frameHas(e + MplsLabel::kSize, kEthMacs + 2, len)) break;
                memcpy(ctx->hdr, d + e + MplsLabel::kSize, kEthMacs);
                memcpy(d + QAREL_HEADROOM, d + e + MplsLabel::kSize, kEthMacs);
                processFrom(ctx, entry->port, e + MplsLabel::kSize + EthHeader::kType, len);
                return;
            default:
                why = DropReason::NoRoute;
                break;
        }
        break;
    }
    doDrop(ctx, e - 2, len, why);
}
