// Packet contexts: the per-thread buffers a frame is parsed and rebuilt in.
#include <openssl/evp.h>

#include "core/context.h"
#include "core/counters.h"
#include "qarel.h"

extern "C" {
#pragma GCC visibility push(default)

int initContext(packetContext *ctx) {
    // The thread that owns this context counts into its own shard.
    counterJoin();
    ctx->encrCtx = EVP_CIPHER_CTX_new();
    if (ctx->encrCtx == nullptr) return 1;
    ctx->hashCtx = EVP_MD_CTX_new();
    if (ctx->hashCtx == nullptr) return 1;
    for (int i = 0; i < 4; i++) {
        if (allocPack(&ctx->spareHandle[i], &ctx->spare[i], QAREL_BUFFER_SIZE, ctx->scar) != 0) return 1;
    }
    if (allocPack(&ctx->dataHandle, &ctx->data, QAREL_BUFFER_SIZE, ctx->scar) != 0) return 1;
    if (allocPack(&ctx->hdrHandle, &ctx->hdr, QAREL_HDR_SIZE, ctx->scar) != 0) return 1;
    return 0;
}

int refillContext(packetContext *ctx) {
    for (int i = 0; i < 4; i++) {
        if (ctx->spare[i] != nullptr) continue;
        if (allocPack(&ctx->spareHandle[i], &ctx->spare[i], QAREL_BUFFER_SIZE, ctx->scar) != 0) return 1;
    }
    return 0;
}

int shiftContext(packetContext *n, packetContext *o) {
    if (!spareReady(o)) return 1;
    n->stat = o->stat;
    n->hash = o->hash;
    n->sgt = o->sgt;
    n->hdr = o->hdr;
    n->hdrHandle = o->hdrHandle;
    n->scar = o->scar;
    n->encrCtx = o->encrCtx;
    n->hashCtx = o->hashCtx;
    // Spare 3 becomes the data buffer, every other spare moves up a slot.
    n->data = o->spare[3];
    n->dataHandle = o->spareHandle[3];
    for (int i = 3; i > 0; i--) {
        n->spare[i] = o->spare[i - 1];
        n->spareHandle[i] = o->spareHandle[i - 1];
    }
    n->spare[0] = nullptr;
    n->spareHandle[0] = nullptr;
    return 0;
}

void unshiftContext(packetContext *n, packetContext *o) {
    // The reverse of the shift: what the shifted context holds now (a
    // buffer the host kept is null) goes back a slot.
    o->spare[3] = n->data;
    o->spareHandle[3] = n->dataHandle;
    for (int i = 0; i < 3; i++) {
        o->spare[i] = n->spare[i + 1];
        o->spareHandle[i] = n->spareHandle[i + 1];
    }
}
#pragma GCC visibility pop
}
