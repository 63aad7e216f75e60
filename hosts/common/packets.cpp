#include "hosts/common/packets.h"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <pthread.h>
#include <unistd.h>

namespace hostcommon {

unsigned char *newBuffer(int size) {
    void *p = nullptr;
    if (size <= 0 || posix_memalign(&p, 64, size_t(size)) != 0) return nullptr;
    return static_cast<unsigned char *>(p);
}

int allocBuffer(void **handle, unsigned char **buffer, int size) {
    unsigned char *b = newBuffer(size);
    if (b == nullptr) return 1;
    *buffer = b;
    *handle = b;
    return 0;
}

unsigned char *deliverFrame(packetContext &ctx, unsigned char *buffer, int length, int port, const char *program) {
    ctx.data = buffer;
    ctx.dataHandle = buffer;
    ctx.stat = ifaceStat[port];
    processDataPacket(&ctx, length, port);
    // The buffer stays ours unless the library gave it away.
    unsigned char *kept = ctx.data;
    if (kept == nullptr) {
        kept = newBuffer(QAREL_BUFFER_SIZE);
        if (kept == nullptr) {
            fprintf(stderr, "%s: out of memory\n", program);
            _exit(1);
        }
    }
    if (ctx.spare[0] == nullptr || ctx.spare[1] == nullptr || ctx.spare[2] == nullptr || ctx.spare[3] == nullptr)
        refillContext(&ctx);
    return kept;
}

namespace {
void *runSockLoop(void *) {
    doSockLoop();
    return nullptr;
}
void *runStatLoop(void *) {
    doStatLoop();
    return nullptr;
}
void *runMainLoop(void *) {
    doMainLoop();
    return nullptr;
}
}  // namespace

bool startLibraryThreads() {
    for (void *(*body)(void *) : {runSockLoop, runStatLoop, runMainLoop}) {
        pthread_t th;
        if (pthread_create(&th, nullptr, body, nullptr) != 0) return false;
        pthread_detach(th);
    }
    return true;
}

}  // namespace hostcommon
