/*
 * A minimal qarel host in C, built out of tree against the installed
 * library (libqarel-dev):
 *
 *   cc -o example-host host.c $(pkg-config --cflags --libs qarel) -lpthread
 *   example-host ADDRESS PORT       control plane over TCP
 *   example-host /run/qarel/ctl.sock   control plane over a Unix socket
 *
 * Before it sends anything it checks that the control plane runs as this
 * host's own user (QAREL_PEER_UID=N names another): on a Unix socket the
 * kernel's peer credentials, on TCP the owner the kernel's socket
 * diagnostics report for the other end of the connection.  Without the
 * check any local user who took the address first would receive the
 * announcement and could send frames out of the data ports.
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
#define _GNU_SOURCE /* struct ucred */
#include <arpa/inet.h>
#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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

/* The uid of the TCP socket at the other end of our connection fd, from
 * the kernel's socket diagnostics; -1 when it cannot be told. */
static long tcpPeerUid(int fd) {
    struct sockaddr_in local, remote;
    socklen_t ll = sizeof(local), rl = sizeof(remote);
    if (getsockname(fd, (struct sockaddr *)&local, &ll) != 0 || getpeername(fd, (struct sockaddr *)&remote, &rl) != 0)
        return -1;
    int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0) return -1;
    struct timeval tv = {1, 0};
    setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    struct {
        struct nlmsghdr nh;
        struct inet_diag_req_v2 req;
    } msg;
    memset(&msg, 0, sizeof(msg));
    msg.nh.nlmsg_len = sizeof(msg);
    msg.nh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nh.nlmsg_flags = NLM_F_REQUEST;
    msg.req.sdiag_family = AF_INET;
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = ~0u;
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    /* the other end's socket: its source is our destination */
    msg.req.id.idiag_sport = remote.sin_port;
    msg.req.id.idiag_dport = local.sin_port;
    memcpy(msg.req.id.idiag_src, &remote.sin_addr, 4);
    memcpy(msg.req.id.idiag_dst, &local.sin_addr, 4);
    struct sockaddr_nl kernel;
    memset(&kernel, 0, sizeof(kernel));
    kernel.nl_family = AF_NETLINK;
    long uid = -1;
    static long buf[2048]; /* aligned for nlmsghdr */
    if (sendto(nl, &msg, sizeof(msg), 0, (struct sockaddr *)&kernel, sizeof(kernel)) == (ssize_t)sizeof(msg)) {
        ssize_t n = recv(nl, buf, sizeof(buf), 0);
        size_t left = n > 0 ? (size_t)n : 0;
        for (struct nlmsghdr *h = (struct nlmsghdr *)buf; NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(struct inet_diag_msg)))
                continue;
            uid = (long)((struct inet_diag_msg *)NLMSG_DATA(h))->idiag_uid;
            break;
        }
    }
    close(nl);
    return uid;
}

/* Whether the program at the other end of fd runs as the expected user. */
static int peerIsTrusted(int fd, int unixSocket) {
    long expected = (long)geteuid();
    const char *named = getenv("QAREL_PEER_UID");
    if (named != NULL) {
        char *end;
        expected = strtol(named, &end, 10);
        if (*named == 0 || *end != 0 || expected < 0) {
            fprintf(stderr, "example-host: QAREL_PEER_UID must be a number\n");
            return 0;
        }
    }
    long uid = -1;
    if (unixSocket) {
        struct ucred cred;
        socklen_t len = sizeof(cred);
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) uid = (long)cred.uid;
    } else {
        uid = tcpPeerUid(fd);
    }
    if (uid == expected) return 1;
    if (uid < 0)
        fprintf(stderr, "example-host: cannot tell who runs the control plane\n");
    else
        fprintf(stderr, "example-host: the control plane runs as uid %ld, not %ld\n", uid, expected);
    return 0;
}

static int connectControl(int argc, char **argv) {
    int fd = -1;
    if (argc == 2) {
        struct sockaddr_un sun;
        memset(&sun, 0, sizeof(sun));
        sun.sun_family = AF_UNIX;
        if (strlen(argv[1]) >= sizeof(sun.sun_path)) return -1;
        strcpy(sun.sun_path, argv[1]);
        fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd >= 0 && connect(fd, (struct sockaddr *)&sun, sizeof(sun)) == 0) {
            if (peerIsTrusted(fd, 1)) return fd;
            errno = EPERM;
        }
    } else {
        struct sockaddr_in sin;
        memset(&sin, 0, sizeof(sin));
        sin.sin_family = AF_INET;
        char *end;
        long port = strtol(argv[2], &end, 10);
        if (*argv[2] == 0 || *end != 0 || port < 1 || port > 65535) {
            errno = EINVAL;
            return -1;
        }
        sin.sin_port = htons((uint16_t)port);
        if (inet_pton(AF_INET, argv[1], &sin.sin_addr) != 1) {
            errno = EINVAL;
            return -1;
        }
        fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd >= 0 && connect(fd, (struct sockaddr *)&sin, sizeof(sin)) == 0) {
            if (peerIsTrusted(fd, 0)) return fd;
            errno = EPERM;
        }
    }
    if (fd >= 0) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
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
