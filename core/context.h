// Packet contexts (qarel.h: initContext, refillContext, shiftContext,
// unshiftContext): the spare buffer a copy of a frame is built in.
#pragma once

#include "qarel.h"

// True when a copy can be built in ctx->spare[3]: spare[2] is present (so a
// shifted context still has a spare for nested copies) and spare[3] is there
// or was just obtained from the host.  False leaves the context as it was;
// a failed allocation leaves spare[3] and its handle empty.  Packet path: one
// allocPack at most, only when the host kept the previous copy.  Every copy
// goes through it: shiftContext calls it before it shifts.
inline bool spareReady(packetContext *ctx) {
    if (ctx->spare[2] == nullptr) return false;
    if (ctx->spare[3] != nullptr) return true;
    if (allocPack(&ctx->spareHandle[3], &ctx->spare[3], QAREL_BUFFER_SIZE, ctx->scar) == 0 &&
        ctx->spare[3] != nullptr)
        return true;
    ctx->spare[3] = nullptr;
    ctx->spareHandle[3] = nullptr;
    return false;
}
