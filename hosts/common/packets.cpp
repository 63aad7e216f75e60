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

void deliverBurst(packetContext &ctx, unsigned char **buffers, const int *lengths, const int *ports, int n,
                  const char *program) {
    if (n <= 0) return;
    // Each buffer is its own handle; the library refills the spares.
    processDataBurst(&ctx, buffers, nullptr, lengths, ports, n);
    for (int i = 0; i < n; i++) {
        if (buffers[i] != nullptr) continue;
        buffers[i] = newBuffer(QAREL_BUFFER_SIZE);
        if (buffers[i] == nullptr) {
            fprintf(stderr, "%s: out of memory\n", program);
            _exit(1);
        }
    }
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
