// Sub-interface output: the port output features, VLAN tags, bundle member
// choice, hairpin re-entry and the hand-over to the host.
#include <atomic>
#include <cstring>

#include "core/checksum.h"
#include "core/context.h"
#include "core/frame.h"
#include "core/headers.h"
#include "core/live.h"
#include "core/protocols.h"
#include "core/trace.h"
#include "egress/crypt.h"
#include "egress/subif.h"
#include "ingress/reentry.h"  // a hairpin re-enters ingress
#include "runtime/ifacestat.h"
#include "state/features.h"
#include "state/tables.h"

namespace {

// Pushes an 802.1Q tag with vlan in front of *pos.  Only the 12 id bits are
// written: priority and drop-eligible bits stay 0 whatever the record holds.
inline bool pushTag(packetContext *ctx, int *pos, int vlan) {
    if (!headroomFor(*pos, VlanTag::kSize)) return false;
    *pos -= VlanTag::kSize;
    unsigned char *p = ctx->data + *pos;
    put16(p, kEthVlan);
    put16(p + VlanTag::kTci, uint32_t(vlan) & VlanTag::kIdMask);
    return true;
}

// Bucket 0..15 of a flow hash word.
inline int bundleBucket(uint32_t h) {
    h = (h ^ (h >> 16)) & 0xffff;
    h = (h & 0xff) ^ (h >> 8);
    return int((h & 0x0f) ^ (h >> 4));
}

// Hairpins the calling thread's frame came out of and that have not ended.
constinit thread_local int hairpinDepth = 0;

// Feeds the frame back into ingress as received on peer, in a shifted
// context so the caller's buffer stays intact.  Each nested hairpin takes
// the next spare buffer, which bounds the nesting: a frame out of a hairpin
// that finds none left (the frames it came from hold them) is dropped as a
// loop.  Without a spare outside a hairpin (the host had none), or when the
// frame would not fit, it ends silently.
void hairpinOut(packetContext *ctx, int peer, int pos, int len) {
    int length = bytesFrom(pos - 12, len);
    if (length > QAREL_BUFFER_SIZE - QAREL_HEADROOM) return;
    if (!spareReady(ctx)) {
        if (hairpinDepth > 0) doDrop(ctx, pos, len, DropReason::Loop);
        return;
    }
    packetContext shifted;
    if (shiftContext(&shifted, ctx) != 0) return;
    // The frame is received on the peer, so the peer's receive counters
    // count it (a peer that is no data port has none: the sender's do).
    if (peer >= 0 && peer < dataPorts && ifaceStat[peer] != nullptr) shifted.stat = ifaceStat[peer];
    memcpy(shifted.data + QAREL_HEADROOM, ctx->data + pos - 12, size_t(length));
    hairpinDepth++;
    receiveFrame(&shifted, length, peer);
    hairpinDepth--;
    unshiftContext(&shifted, ctx);
}

}  // namespace

void doDrop(packetContext *ctx, int pos, int len, DropReason reason) {
    int bytes = bytesFrom(pos, len);
    if (bytes < 0) bytes = 0;
    ifaceCount(ifaceBlockOf(ctx->stat), kIfaceDrop, bytes);
    countDropReason(ifacePortOf(ctx->stat), reason, bytes);
    if (traceOn()) traceAppend(TraceStage::Dropped, int(reason), 0, bytes);
}

int runOutputFeatures(packetContext *ctx, int port, int *pos, int *len, int *ethertype) {
    if (ctx->sgt < 0) return 0;
    auto *prt = port2vrf_find(port);
    if (prt == nullptr) return 0;
    constexpr FeatureStep S = FeatureStep::OutputPort;
    featureRuns<S, Feature::RateOut>();
    if (int32_t rate = liveLoad(prt->rateOut);
        rate != 0 && !policerTake(0, kPolicerPortOut, rate, bytesFrom(*pos, *len)))
        return 1;
    if (featureOn<S, Feature::SgtTagOut>(*prt)) {
        if (!headroomFor(*pos, kSgtHeaderSize)) return 1;
        *pos -= kSgtHeaderSize;
        unsigned char *p = ctx->data + *pos;
        memcpy(p, kSgtHeader, sizeof(kSgtHeader));
        put16(p + sizeof(kSgtHeader), uint32_t(ctx->sgt));
        *ethertype = kEthSgt;
    }
    if (featureOn<S, Feature::MacsecOut>(*prt)) return macsecProtect(ctx, prt, pos, len, ethertype);
    return 0;
}

extern "C" {
#pragma GCC visibility push(default)

int macsec_apply(packetContext *ctx, int port, int *pos, int *len, int *ethertype) {
    return runOutputFeatures(ctx, port, pos, len, ethertype);
}

void send2subif(packetContext *ctx, int port, int pos, int len, int ethertype) {
    // A caller's position or length outside the buffer ends the frame here.
    if (ctx->data == nullptr || len < 0 || pos < 0 || pos > frameEnd(len) || frameEnd(len) > QAREL_BUFFER_SIZE)
        return;
    if (runOutputFeatures(ctx, port, &pos, &len, &ethertype) != 0) return;
    featureRuns<FeatureStep::OutputPort, Feature::VlanOut>();
    vlanout_entry vk{};
    vk.subif = port;
    if (auto *v = table_lookup_t<vlanout_entry>(&vlanout_table, &vk)) {
        int32_t vlan = v->vlan;
        ctx->hash ^= uint32_t(vlan);
        if (!pushTag(ctx, &pos, vlan)) return;
        ethertype = kEthVlan;
        if (v->outerVlan > 0) {
            if (runOutputFeatures(ctx, v->viaSubif, &pos, &len, &ethertype) != 0) return;
            ctx->hash ^= uint32_t(v->outerVlan);
            if (!pushTag(ctx, &pos, v->outerVlan)) return;
        }
        port = v->port;
        counterCountAt(v->counters, 0, len);
        ethertype = kEthVlan;
        if (runOutputFeatures(ctx, port, &pos, &len, &ethertype) != 0) return;
    }
    featureRuns<FeatureStep::OutputPort, Feature::Bundle>();
    bundle_entry bk{};
    bk.id = port;
    if (auto *b = table_lookup_t<bundle_entry>(&bundle_table, &bk)) {
        port = liveLoad(b->members[bundleBucket(ctx->hash)]);
        counterCountAt(b->counters, 0, len);
        if (!headroomFor(pos, 12)) return;
        if (liveLoad(b->command) == kBundleHairpin) {
            memcpy(ctx->data + pos - 12, ctx->hdr, 12);
            hairpinOut(ctx, port, pos, len);
            return;
        }
        if (runOutputFeatures(ctx, port, &pos, &len, &ethertype) != 0) return;
    }
    if (!headroomFor(pos, 12)) return;
    memcpy(ctx->data + pos - 12, ctx->hdr, 12);
    if (port < 0 || port >= dataPorts || ifaceStat[port] == nullptr) return;
    int length = bytesFrom(pos - 12, len);
    if (traceOn()) traceAppend(TraceStage::Sent, 0, port, length);
    transmitFrame(ctx->data, ctx->dataHandle, ctx->data + pos - 12, length, port);
}
#pragma GCC visibility pop
}
