// Commands of the packet injection and security group tag family.
#include <atomic>
#include <cstdint>
#include <cstring>

#include "core/live.h"
#include "core/context.h"
#include "egress/neigh.h"
#include "egress/subif.h"
#include "runtime/convert.h"
#include "runtime/dispatch.h"
#include "state/tables.h"

namespace {

int32_t arg(cmdLine &c, int i) { return toInt(c.arg[i]); }

constexpr int kFrameScratch = 0x11000;
// The frame of an injection command, converted from its hexadecimal text.
unsigned char frameScratch[kFrameScratch];
// Longest frame that fits at offset QAREL_HEADROOM of a packet buffer once the MAC pair
// has moved to the header buffer.
constexpr int kMaxInjected = QAREL_BUFFER_SIZE - QAREL_HEADROOM + 12;

// Sends the converted frame count times through send(shifted context, P, L,
// ethertype).  Ends quietly when a spare buffer is missing.
template <class Send>
void injectFrames(packetContext *ctx, int count, int length, Send &&send) {
    for (int i = 0; i < count; i++) {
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

// The repeat count token, read without wrapping: a number too large for 64
// bits reads as the largest value.  Text that is not a number reads 0.
int64_t repeatCount(const char *text) {
    const char *p = text;
    while (*p == ' ' || *p == '\t') p++;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        int digit = *p - '0';
        if (value > (INT64_MAX - digit) / 10) {
            value = INT64_MAX;
            break;
        }
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

// The count of frames to send, or 0 when the line sends none.  A count above
// qarelRepeatLimit is refused whole: the command thread would be busy for
// as long as the host takes to send them all.
int checkedCount(cmdLine &c) {
    int64_t count = repeatCount(c.arg[2]);
    if (count < 1) return 0;
    if (count > qarelRepeatLimit) {
        commandRefused(c, "repeat count above qarelRepeatLimit");
        return 0;
    }
    return int(count);
}

}  // namespace

// packout - count length port - sgt hash frame
int cmd_packout(cmdLine &c) {
    int count = checkedCount(c);
    if (count == 0 || !parseInjection(c)) return 0;
    int length = arg(c, 3), port = arg(c, 4);
    injectFrames(c.ctx, count, length,
                 [port](packetContext *s, int pos, int len, int et) { send2subif(s, port, pos, len, et); });
    return 0;
}

// neighout - count length neighbour - sgt hash frame
int cmd_neighout(cmdLine &c) {
    int count = checkedCount(c);
    if (count == 0) return 0;
    bool ok = parseInjection(c);
    neigh_entry key{};
    key.id = arg(c, 4);
    // The command thread is the only writer of the table, so the record stays
    // where it is while the frames are sent.
    auto *neigh = table_lookup_t<neigh_entry>(&neigh_table, &key);
    if (neigh == nullptr || !ok) return 0;
    int length = arg(c, 3);
    injectFrames(c.ctx, count, length,
                 [neigh](packetContext *s, int pos, int len, int et) { send2neigh(s, neigh, pos, len, et); });
    return 0;
}

// sgttag port: egress of the port inserts the frame's tag.
int cmd_sgttag(cmdLine &c) {
    port2vrf_entry *p = port2vrf_for(arg(c, 2));
    liveStore(p->sgtTag, c.del ? 0 : 1);
    return 0;
}

// sgtset port tag: every frame received on the port gets the tag.
int cmd_sgtset(cmdLine &c) {
    port2vrf_entry *p = port2vrf_for(arg(c, 2));
    liveStore(p->sgtSet, c.del ? -1 : arg(c, 3));
    return 0;
}
