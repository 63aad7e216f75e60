/*
 * A host that loads the library at run time with dlopen, as a host written
 * in a language with a foreign-function interface does, then routes one
 * frame on a packet thread started after the load.  Fails when the library
 * cannot be loaded that way (for example when its static thread-local
 * storage does not fit what glibc keeps spare for dlopen) or when a thread
 * of the loading program cannot use it.
 *
 *   dlopen_host LIBRARY
 */
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qarel.h"

/* The seven host functions, resolved by the library against this program. */
int allocPack(void **handle, unsigned char **buffer, int size, void *scar) {
    (void)scar;
    void *p = malloc((size_t)size);
    if (p == NULL) return 1;
    *buffer = p;
    *handle = p;
    return 0;
}
static int sent = -1;
int sendPack(void *handle, unsigned char *frame, int length, int port) {
    (void)handle;
    (void)frame;
    (void)length;
    sent = port;
    return 0;
}
int getState(int port) {
    (void)port;
    return 1;
}
void setState(int port, int state) {
    (void)port;
    (void)state;
}
void setMtu(int port, int mtu) {
    (void)port;
    (void)mtu;
}
void getStats(int port, char *buf, const char *prefix, int *len) {
    (void)port;
    (void)buf;
    (void)prefix;
    (void)len;
}
void getXcvrs(int port, char *buf, const char *prefix, int *len) {
    (void)port;
    (void)buf;
    (void)prefix;
    (void)len;
}

static void *lib;
static void *need(const char *name) {
    void *p = dlsym(lib, name);
    if (p == NULL) {
        fprintf(stderr, "dlopen_host: %s missing: %s\n", name, dlerror());
        exit(1);
    }
    return p;
}

/* An Ethernet frame to 10.2.0.9 from 10.1.0.5, UDP, TTL 64. */
static const unsigned char frame[] = {
    0x02, 0x00, 0x00, 0x00, 0x01, 0x01, 0x02, 0x00, 0x00, 0x00, 0x01, 0x05, 0x08, 0x00, 0x45, 0x00,
    0x00, 0x20, 0x00, 0x01, 0x00, 0x00, 0x40, 0x11, 0x66, 0xbc, 0x0a, 0x01, 0x00, 0x05, 0x0a, 0x02,
    0x00, 0x09, 0x0f, 0xa0, 0x0f, 0xa0, 0x00, 0x0c, 0x00, 0x00, 0x61, 0x62, 0x63, 0x64};

static void *packetThread(void *arg) {
    (void)arg;
    int (*initContext_)(struct packetContext *) = (int (*)(struct packetContext *))need("initContext");
    void (*process)(struct packetContext *, int, int) = (void (*)(struct packetContext *, int, int))need("processDataPacket");
    struct ifaceStat_entry **stat = (struct ifaceStat_entry **)need("ifaceStat");
    static struct packetContext ctx;
    if (initContext_(&ctx) != 0) {
        fprintf(stderr, "dlopen_host: initContext failed\n");
        exit(1);
    }
    memcpy(ctx.data + QAREL_HEADROOM, frame, sizeof(frame));
    ctx.stat = stat[0];
    process(&ctx, (int)sizeof(frame), 0);
    return NULL;
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: dlopen_host LIBRARY\n");
        return 2;
    }
    lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == NULL) {
        fprintf(stderr, "dlopen_host: %s\n", dlerror());
        return 1;
    }
    *(int *)need("dataPorts") = 2;
    *(int *)need("cpuPort") = 1;
    *(int *)need("qarelSwitchUid") = -1;
    *(int *)need("qarelSwitchGid") = -1;
    struct ifaceStat_entry *(*initIface_)(int, const char *) =
        (struct ifaceStat_entry * (*)(int, const char *)) need("initIface");
    initIface_(0, "port0");
    initIface_(1, "cpu");
    if (((int (*)(void))need("initTables"))() != 0) {
        fprintf(stderr, "dlopen_host: initTables failed\n");
        return 1;
    }
    pthread_t t;
    if (pthread_create(&t, NULL, packetThread, NULL) != 0 || pthread_join(t, NULL) != 0) return 1;
    /* Nothing is programmed: the frame is received and dropped. */
    struct ifaceStat_entry s;
    if (((int (*)(int, struct ifaceStat_entry *))need("ifaceStatRead"))(0, &s) != 0 || s.rxPackets != 1) {
        fprintf(stderr, "dlopen_host: port 0 did not count the frame\n");
        return 1;
    }
    printf("dlopen_host: loaded, 1 frame received on port 0, %lld dropped, sent to port %d\n",
           (long long)s.dropPackets, sent);
    return 0;
}
