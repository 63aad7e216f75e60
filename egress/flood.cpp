// Replication: one copy of a payload for every member of a flood list.
//
// Each copy is built in the spare buffer of a shifted context, always from
// offset QAREL_HEADROOM, and sent with that context: the caller's frame is only read.
// A member that cannot be sent (unknown kind, missing neighbour, a payload
// its kind cannot carry, a masked BIER bit string that is empty, a copy that
// would not fit the buffer) is skipped and leaves the caller's context as it
// was.  When no spare buffer can be had, the flood stops: the members left
// are counted as copies left out on the receiving port, and the caller's
// packet is untouched.
#include <cstring>

#include "core/checksum.h"
#include "core/context.h"
#include "core/frame.h"
#include "core/protocols.h"
#include "core/trace.h"
#include "egress/flood.h"
#include "egress/neigh.h"
#include "egress/subif.h"
#include "runtime/portstate.h"
#include "state/tables.h"

namespace {

constexpr int kCopyAt = QAREL_HEADROOM;  // where every copy starts

// Bytes a kind writes in front of the payload (ethertype included), or -1
// for a kind that cannot carry this payload.
int headerOf(int32_t kind, int ethertype) {
    switch (kind) {
        case kFloodEthernet:
        case kFloodNeighbour:
            return 2;
        case kFloodLabel:
        case kFloodBierLabel:
            return 6;
        case kFloodBierEncap:
            return ethertype == kEthIpv4 || ethertype == kEthIpv6 ? 6 + kBierHeader : -1;
        case kFloodBierVpn:
            return ethertype == kEthIpv4 || ethertype == kEthIpv6 ? 6 + kBierHeader + 4 : -1;
        default:
            return -1;
    }
}

// The new BIER header of kinds 4 and 6 at h: BIER nibble 5, version 0,
// bit string length code 3 (256 bits), entropy 0, then OAM/DSCP 0 and the
// protocol, the BFIR-id and the member's bit string.
void putBierHeader(unsigned char *h, const flood_entry &m, int protocol) {
    static const unsigned char kHead[4] = {0x50, 0x30, 0x00, 0x00};
    memcpy(h, kHead, 4);
    h[4] = 0;
    h[BierHeader::kProtocol] = uint8_t(protocol);
    put16(h + 6, uint32_t(m.bfirId) & 0xFFFF);
    for (int i = 0; i < kBierWords; i++) put32(h + kBierBits + 4 * i, m.bitstring[i]);
}

// True when the received bit string at bits shares a bit with the member's.
bool bitsLeft(const unsigned char *bits, const flood_entry &m) {
    uint32_t any = 0;
    for (int i = 0; i < kBierWords; i++) any |= get32(bits + 4 * i) & m.bitstring[i];
    return any != 0;
}

// The copy's bit string ANDed word by word with the member's.
void maskBits(unsigned char *bits, const flood_entry &m) {
    for (int i = 0; i < kBierWords; i++) put32(bits + 4 * i, get32(bits + 4 * i) & m.bitstring[i]);
}

// Builds and sends the copy of one member in the shifted context c; the
// payload (plen bytes) is already at kCopyAt + header.
void sendCopy(packetContext *c, const flood_entry &m, neigh_entry *n, int header, int plen, int ethertype,
              int low) {
    unsigned char *d = c->data;
    int len = header + plen;  // the copy's length value
    switch (m.kind) {
        case kFloodEthernet:
            put16(d + kCopyAt, uint32_t(ethertype));
            memcpy(c->hdr, m.dmac, 6);
            memcpy(c->hdr + 6, m.smac, 6);
            send2subif(c, m.target, kCopyAt, len, ethertype);
            return;
        case kFloodNeighbour:
            put16(d + kCopyAt, uint32_t(ethertype));
            send2neigh(c, n, kCopyAt, len, ethertype);
            return;
        case kFloodLabel:
        case kFloodBierLabel:
            put16(d + kCopyAt, kEthMpls);
            put32(d + kCopyAt + 2, labelStackEntry(m.label, uint32_t(low) & 0xFFFu));
            break;
        case kFloodBierEncap:
        case kFloodBierVpn: {
            put16(d + kCopyAt, kEthMpls);
            put32(d + kCopyAt + 2, labelStackEntry(m.label, uint32_t(low) & 0xFFFu));
            bool vpn = m.kind == kFloodBierVpn;
            putBierHeader(d + kCopyAt + 6, m,
                          vpn                    ? BierHeader::kMplsUp
                          : ethertype == kEthIpv4 ? BierHeader::kIpv4
                                                  : BierHeader::kIpv6);
            if (vpn) put32(d + kCopyAt + 6 + kBierHeader, labelStackEntry(m.vpnLabel, uint32_t(low) & 0xFFFu));
            break;
        }
        default:
            return;
    }
    send2neigh(c, n, kCopyAt, len, kEthMpls);
}

}  // namespace

extern "C" void doFlood(packetContext *ctx, table_head *flood, int pos, int len, int ethertype, int label) {
    if (ctx->data == nullptr || flood == nullptr || pos < 0 || len < 0 || pos > frameEnd(len) ||
        frameEnd(len) > QAREL_BUFFER_SIZE)
        return;
    const unsigned char *payload = ctx->data + pos;
    int plen = frameEnd(len) - pos;
    for (int i = 0;; i++) {
        unsigned char *recs = table_records(flood);
        int count = table_arrayCount(recs);
        if (i >= count) return;
        const flood_entry &m = *reinterpret_cast<const flood_entry *>(recs + size_t(i) * sizeof(flood_entry));
        int header = headerOf(m.kind, ethertype);
        if (header < 0 || kCopyAt + header + plen > QAREL_BUFFER_SIZE) continue;
        if (m.kind == kFloodBierLabel && (plen < kBierHeader || !bitsLeft(payload + kBierBits, m))) continue;
        neigh_entry *n = nullptr;
        if (m.kind != kFloodEthernet && (n = neigh_find(m.target)) == nullptr) continue;
        packetContext c;
        if (shiftContext(&c, ctx) != 0) {
            // No buffer for this copy: it and every later member get nothing.
            if (traceOn()) traceAppend(TraceStage::Flood, 0, i, count - i);
            for (; i < count; i++) copySkippedCount(ctx->stat, plen);
            return;
        }
        unsigned char *copy = c.data + kCopyAt + header;
        memcpy(copy, payload, size_t(plen));
        if (m.kind == kFloodBierLabel) maskBits(copy + kBierBits, m);
        sendCopy(&c, m, n, header, plen, ethertype, label);
        unshiftContext(&c, ctx);
    }
}
