// Host functions for test binaries built before an in-process test host
// exists: buffers come from the heap, nothing is transmitted.
#include <cstdlib>

#include "qarel.h"

extern "C" {

int allocPack(void **handle, unsigned char **buffer, int size, void *scar) {
    auto *p = static_cast<unsigned char *>(calloc(1, size_t(size)));
    if (p == nullptr) return 1;
    *handle = p;
    *buffer = p;
    return 0;
}
int sendPack(void *handle, unsigned char *frame, int length, int port) { return 0; }
int getState(int port) { return 0; }
void setState(int port, int state) {}
void setMtu(int port, int mtu) {}
void getStats(int port, char *buf, const char *prefix, int *len) {}
void getXcvrs(int port, char *buf, const char *prefix, int *len) {}
}
