// Commands of the packet injection and security group tag family.
#include <atomic>
#include <cstring>

#include "ingress/stages.h"
#include "runtime/convert.h"
#include "runtime/dispatch.h"
#include "state/tables.h"

namespace {

int32_t arg(cmdLine &c, int i) { return toInt(c.arg[i]); }

constexpr int kFrameScratch = 0x11000;
// The frame of an injection command, converted from its hexadecimal text.
unsigned char frameScratch[kFrameScratch];
// Longest frame that fits at offset 512 of a packet buffer once the MAC pair
// has moved to the header buffer.
constexpr int kMaxInjected = QAREL_BUFFER_SIZE - QAREL_HEADROOM + 12;

// Sends the converted frame count times through send(shifted context, P, L,
// ethertype).  Ends quietly when a spare buffer is missing.
template <class Send>
void injectFrames(packetContext *ctx, int count, int length, Send &&send) {
    for (int i = 0; i < count; i++) {
        if (ctx->spare[2] == nullptr) return;
        if (ctx->spare[3] == nullptr &&
            allocPack(&ctx->spareHandle[3], &ctx->spare[3], kFrameScratch, ctx->scar) != 0)
            return;
        packetContext shifted;
        if (shiftContext(&shifted, ctx) != 0) return;
        memcpy(shifted.data + QAREL_HEADROOM, frameScratch + 12, size_t(length - 12));
        memcpy(shifted.hdr, frameScratch, 12);
        int ethertype = frameScratch[12] << 8 | frameScratch[13];
        send(&shifted, QAREL_HEADROOM, length - 12, ethertype);
        unshiftContext(&shifted, ctx);
    }
}

// Parses the common tokens into the context and the scratch frame.  Returns
// false when the frame length cannot be sent: shorter than a MAC pair and an
// ethertype, or longer than a packet buffer holds.
bool parseInjection(cmdLine &c) {
    packetContext *ctx = c.ctx;
    ctx->stat = cpuPort >= 0 && cpuPort < 128 ? ifaceStat[cpuPort] : nullptr;
    ctx->sgt = arg(c, 6);
    ctx->hash = uint32_t(arg(c, 7));
    memset(frameScratch, 0, sizeof(frameScratch));
    // Bytes beyond the text stay 0: the length token decides what is sent.
    str2key(c.arg[8], frameScratch, kFrameScratch);
    int length = arg(c, 3);
    return length >= 14 && length <= kMaxInjected;
}

}  // namespace

// packout - count length port - sgt hash frame
int cmd_packout(cmdLine &c) {
    if (!parseInjection(c)) return 0;
    int count = arg(c, 2), length = arg(c, 3), port = arg(c, 4);
    if (count < 1) return 0;
    injectFrames(c.ctx, count, length,
                 [port](packetContext *s, int pos, int len, int et) { send2subif(s, port, pos, len, et); });
    return 0;
}

// neighout - count length neighbour - sgt hash frame
int cmd_neighout(cmdLine &c) {
    bool ok = parseInjection(c);
    neigh_entry key{};
    key.id = arg(c, 4);
    // The command thread is the only writer of the table, so the record stays
    // where it is while the frames are sent.
    auto *neigh = table_lookup_t<neigh_entry>(&neigh_table, &key);
    if (neigh == nullptr || !ok) return 0;
    int count = arg(c, 2), length = arg(c, 3);
    if (count < 1) return 0;
    injectFrames(c.ctx, count, length,
                 [neigh](packetContext *s, int pos, int len, int et) { send2neigh(s, neigh, pos, len, et); });
    return 0;
}

// sgttag port: egress of the port inserts the frame's tag.
int cmd_sgttag(cmdLine &c) {
    port2vrf_entry *p = port2vrf_for(arg(c, 2));
    std::atomic_ref<int32_t>(p->sgtTag).store(c.del ? 0 : 1, std::memory_order_relaxed);
    return 0;
}

// sgtset port tag: every frame received on the port gets the tag.
int cmd_sgtset(cmdLine &c) {
    port2vrf_entry *p = port2vrf_for(arg(c, 2));
    std::atomic_ref<int32_t>(p->sgtSet).store(c.del ? -1 : arg(c, 3), std::memory_order_relaxed);
    return 0;
}
