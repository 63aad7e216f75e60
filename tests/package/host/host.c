/*
 * A tiny out-of-tree host in C11, built against an installed qarel: two
 * ports, the second the CPU port.  An ARP request received on port 0 must
 * come out of the CPU port with the receiving port (0) in front.
 */
#include <qarel.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int sentCount, sentPort, sentLength;
static unsigned char sentFrame[2048];

int allocPack(void **handle, unsigned char **buffer, int size, void *scar) {
    (void)scar;
    void *p = malloc((size_t)size);
    if (p == NULL) return 1;
    *buffer = p;
    *handle = p;
    return 0;
}

int sendPack(void *handle, unsigned char *frame, int length, int port) {
    (void)handle;
    sentCount++;
    sentPort = port;
    sentLength = length;
    if (length > 0 && (size_t)length <= sizeof(sentFrame)) memcpy(sentFrame, frame, (size_t)length);
    return 0;
}

int getState(int port) { return port >= 0; }
void setState(int port, int state) { (void)port, (void)state; }
void setMtu(int port, int mtu) { (void)port, (void)mtu; }
void getStats(int port, char *buf, const char *prefix, int *len) { (void)port, (void)buf, (void)prefix, (void)len; }
void getXcvrs(int port, char *buf, const char *prefix, int *len) { (void)port, (void)buf, (void)prefix, (void)len; }

int main(void) {
    static const unsigned char arp[42] = {
        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0x00, 0x00, 0x00, 0x00, 0x0a, 0x08, 0x06,
        0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x0a,
        10, 0, 0, 2, 0, 0, 0, 0, 0, 0, 10, 0, 0, 1};
    struct packetContext ctx;
    dataPorts = 2;
    cpuPort = 1;
    initIface(0, "in");
    initIface(1, "cpu");
    if (initTables() != 0) {
        fprintf(stderr, "initTables failed\n");
        return 1;
    }
    memset(&ctx, 0, sizeof(ctx));
    if (initContext(&ctx) != 0) {
        fprintf(stderr, "initContext failed\n");
        return 1;
    }
    memcpy(ctx.data + QAREL_HEADROOM, arp, sizeof(arp));
    ctx.stat = ifaceStat[0];
    processDataPacket(&ctx, (int)sizeof(arp), 0);
    if (sentCount != 1 || sentPort != 1 || sentLength != 46 || memcmp(sentFrame, "\0\0\0\0", 4) != 0 ||
        memcmp(sentFrame + 4, arp, sizeof(arp)) != 0) {
        fprintf(stderr, "expected one punt of 46 bytes on port 1, got %d frames, port %d, %d bytes\n", sentCount,
                sentPort, sentLength);
        return 1;
    }
    printf("punted %d bytes to port %d\n", sentLength, sentPort);
    return 0;
}
