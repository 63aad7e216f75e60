/*
 * A minimal qarel host in C, built out of tree against the installed
 * library (libqarel-dev):
 *
 *   cc -o example-host host.c $(pkg-config --cflags --libs qarel) -lpthread
 *   example-host ADDRESS PORT       control plane over TCP
 *   example-host /run/qarel/ctl.sock   control plane over a Unix socket
 *
 * Its three data ports are not network interfaces but its standard input
 * and output: a line "PORT HEX" on standard input is a frame received on
 * data port PORT (0 to 2), and every frame the library sends out of a port
 * is written as "tx PORT HEX".  Port 2 is the CPU port.  End of input ends
 * the host.
 *
 * What every host does, in this order:
 *   1. set dataPorts and cpuPort, call initIface for each data port;
 *   2. initTables, then connect the control channel, set commandSock and
 *      call doNegotiate (it sends the announcement);
 *   3. start one thread running doSockLoop (reads and applies the command
 *      lines) and one running doStatLoop (the clock: counters, punt budget,
 *      and it is the thread that sends the stats and xcvrs replies; without
 *      it a control plane waiting for a reply waits forever);
 *   4. on each packet thread: initContext once, then processDataPacket for
 *      every received frame.
 * doMainLoop (the operator console on standard input) is left out: this
 * host reads its frames there.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <qarel.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

/* The library may call sendPack from every packet thread and from the
 * command thread (packout, neighout): output lines are written under a lock
 * so that they do not mix. */
static pthread_mutex_t outLock = PTHREAD_MUTEX_INITIALIZER;

int allocPack(void **handle, unsigned char **buffer, int size, void *scar) {
    (void)scar;
    void *p = malloc((size_t)size);
    if (p == NULL) return 1;
    *buffer = p;
    *handle = p;
    return 0;
}

/* The frame is written out at once, so the buffer stays with the library
 * (return 0).  A host that queues frames would return non-zero and free the
 * buffer, through its handle, once the frame has left. */
int sendPack(void *handle, unsigned char *frame, int length, int port) {
    (void)handle;
    pthread_mutex_lock(&outLock);
    printf("tx %d ", port);
    for (int i = 0; i < length; i++) printf("%02x", frame[i]);
    printf("\n");
    fflush(stdout);
    pthread_mutex_unlock(&outLock);
    return 0;
}

#define PORTS 3
static int portUp[PORTS] = {1, 1, 1};
static int portMtu[PORTS] = {1500, 1500, 1500};

/* The library asks only for ports below dataPorts. */
int getState(int port) { return port >= 0 && port < PORTS ? portUp[port] : 0; }
void setState(int port, int state) {
    if (port >= 0 && port < PORTS) portUp[port] = state != 0;
}
void setMtu(int port, int mtu) {
    if (port >= 0 && port < PORTS) portMtu[port] = mtu;
}

/* Appends one "PREFIX TEXT" line to a stats or xcvrs reply. */
static void appendLine(char *buf, const char *prefix, int *len, const char *text) {
    int room = 16384 - 128 - *len;
    if (room <= 0) return;
    int n = snprintf(buf + *len, (size_t)room, "%s%s\r\n", prefix, text);
    if (n > 0) *len += n < room ? n : room - 1;
}

void getStats(int port, char *buf, const char *prefix, int *len) {
    char text[64];
    snprintf(text, sizeof(text), "mtu %d", port >= 0 && port < PORTS ? portMtu[port] : 0);
    appendLine(buf, prefix, len, text);
}

void getXcvrs(int port, char *buf, const char *prefix, int *len) {
    char text[64];
    snprintf(text, sizeof(text), "stdin-stdout port %d%s", port, port == cpuPort ? " (cpu)" : "");
    appendLine(buf, prefix, len, text);
}

static void *sockLoop(void *arg) {
    (void)arg;
    doSockLoop(); /* ends the process when the control channel closes */
    return NULL;
}

static void *statLoop(void *arg) {
    (void)arg;
    doStatLoop();
    return NULL;
}

static int connectControl(int argc, char **argv) {
    int fd;
    if (argc == 2) {
        struct sockaddr_un sun;
        memset(&sun, 0, sizeof(sun));
        sun.sun_family = AF_UNIX;
        if (strlen(argv[1]) >= sizeof(sun.sun_path)) return -1;
        strcpy(sun.sun_path, argv[1]);
        fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd >= 0 && connect(fd, (struct sockaddr *)&sun, sizeof(sun)) == 0) return fd;
    } else {
        struct sockaddr_in sin;
        memset(&sin, 0, sizeof(sin));
        sin.sin_family = AF_INET;
        sin.sin_port = htons((uint16_t)atoi(argv[2]));
        if (inet_pton(AF_INET, argv[1], &sin.sin_addr) != 1) return -1;
        fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd >= 0 && connect(fd, (struct sockaddr *)&sin, sizeof(sin)) == 0) return fd;
    }
    if (fd >= 0) close(fd);
    return -1;
}

static int hexValue(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int main(int argc, char **argv) {
    if (argc != 2 && argc != 3) {
        fprintf(stderr, "usage: example-host ADDRESS PORT | example-host SOCKET_PATH\n");
        return 2;
    }
    /* 1. Ports. */
    dataPorts = PORTS;
    cpuPort = 2;
    initIface(0, "port0");
    initIface(1, "port1");
    initIface(2, "cpu");
    /* 2. Tables, then the control channel and the announcement. */
    if (initTables() != 0) {
        fprintf(stderr, "example-host: the library could not start\n");
        return 1;
    }
    commandSock = connectControl(argc, argv);
    if (commandSock < 0) {
        perror("example-host: control plane");
        return 1;
    }
    qarelSwitchGid = -1; /* keep our rights: this host opens nothing later */
    qarelSwitchUid = -1;
    doNegotiate("example");
    /* 3. The command thread and the export thread. */
    pthread_t sock, stat;
    if (pthread_create(&sock, NULL, sockLoop, NULL) != 0 || pthread_create(&stat, NULL, statLoop, NULL) != 0) {
        fprintf(stderr, "example-host: cannot start threads\n");
        return 1;
    }
    /* 4. This thread is the one packet thread. */
    struct packetContext ctx;
    memset(&ctx, 0, sizeof(ctx));
    if (initContext(&ctx) != 0) {
        fprintf(stderr, "example-host: initContext failed\n");
        return 1;
    }
    static char line[2 * 16384];
    while (fgets(line, sizeof(line), stdin) != NULL) {
        char *end;
        long port = strtol(line, &end, 10);
        if (end == line || port < 0 || port >= dataPorts) continue;
        while (*end == ' ') end++;
        int length = 0;
        unsigned char *frame = ctx.data + QAREL_HEADROOM;
        for (; hexValue(end[0]) >= 0 && hexValue(end[1]) >= 0; end += 2) {
            if (QAREL_HEADROOM + length >= QAREL_BUFFER_SIZE) break;
            frame[length++] = (unsigned char)(hexValue(end[0]) << 4 | hexValue(end[1]));
        }
        if (length < 14) continue;
        ctx.stat = ifaceStat[port];
        processDataPacket(&ctx, length, (int)port);
    }
    struct ifaceStat_entry s;
    for (int p = 0; p < dataPorts; p++)
        if (ifaceStatRead(p, &s) == 0)
            fprintf(stderr, "port %d: rx %lld tx %lld drop %lld\n", p, (long long)s.rxPackets, (long long)s.txPackets,
                    (long long)s.dropPackets);
    return 0;
}
