#include "bench/nullhost.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "runtime/dispatch.h"
#include "runtime/startup.h"

namespace nullhost {
namespace {

int peerFd = -1;
packetContext commandCtx;
thread_local uint64_t sentCount = 0;
thread_local uint64_t sentPerPort[128];

// Reads from the channel until a line starting with `want` has arrived or
// the deadline passes; `carry` keeps a partial line between calls.
bool readUntil(const char *want, std::string &carry, int timeoutMs) {
    pollfd p{peerFd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char buf[65536];
    for (;;) {
        ssize_t n = recv(peerFd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n <= 0) break;
        carry.append(buf, size_t(n));
    }
    bool found = false;
    size_t start = 0, nl;
    while ((nl = carry.find('\n', start)) != std::string::npos) {
        if (carry.compare(start, strlen(want), want) == 0) found = true;
        start = nl + 1;
    }
    carry.erase(0, start);
    return found;
}

}  // namespace

void start(int ports, int cpu) {
    dataPorts = ports;
    cpuPort = cpu;
    for (int i = 0; i < ports; i++) initIface(i, ("bench" + std::to_string(i)).c_str());
    if (initTables() != 0) {
        fprintf(stderr, "initTables failed\n");
        exit(1);
    }
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        perror("socketpair");
        exit(1);
    }
    commandSock = sv[0];
    peerFd = sv[1];
    qarelSwitchGid = -1;
    qarelSwitchUid = -1;
    doNegotiate("bench");
    std::string carry;
    while (!readUntil("nomore", carry, 5000)) {
        fprintf(stderr, "no announcement\n");
        exit(1);
    }
    memset(&commandCtx, 0, sizeof(commandCtx));
    initThreadContext(commandCtx);
}

int controlFd() { return peerFd; }

void command(const std::string &line) {
    static char buf[16384];
    memset(buf, 0, sizeof(buf));
    strncpy(buf, line.c_str(), sizeof(buf) - 1);
    doOneCommand(&commandCtx, buf);
}

void startCommandThread() {
    std::thread([] { doSockLoop(); }).detach();
}

double sendAndWait(const std::string &text) {
    std::string all = text + "stats_0\n";
    auto t0 = std::chrono::steady_clock::now();
    std::thread writer([&all] {
        size_t off = 0;
        while (off < all.size()) {
            ssize_t n = write(peerFd, all.data() + off, all.size() - off);
            if (n <= 0) {
                perror("write");
                exit(1);
            }
            off += size_t(n);
        }
    });
    std::string carry;
    for (;;) {
        // The export loop's 100 ms tick forwards a pending reply; here it is
        // forwarded every millisecond so the wait ends close to the reply.
        sendPortReply(commandTx);
        if (readUntil("stats_end 0", carry, 1)) break;
    }
    auto t1 = std::chrono::steady_clock::now();
    writer.join();
    return std::chrono::duration<double>(t1 - t0).count();
}

uint64_t sentByThisThread() { return sentCount; }
uint64_t sentByThisThread(int port) { return port >= 0 && port < 128 ? sentPerPort[port] : 0; }

int64_t residentBytes() {
    FILE *f = fopen("/proc/self/statm", "r");
    if (f == nullptr) return -1;
    long size = 0, resident = 0;
    if (fscanf(f, "%ld %ld", &size, &resident) != 2) resident = -1;
    fclose(f);
    return int64_t(resident) * sysconf(_SC_PAGESIZE);
}

void initThreadContext(packetContext &ctx) {
    memset(&ctx, 0, sizeof(ctx));
    if (initContext(&ctx) != 0) {
        fprintf(stderr, "initContext failed\n");
        exit(1);
    }
}

}  // namespace nullhost

extern "C" {

int allocPack(void **handle, unsigned char **buffer, int size, void *) {
    void *p = nullptr;
    if (posix_memalign(&p, 64, size_t(size)) != 0) return 1;
    memset(p, 0, size_t(size));
    *buffer = static_cast<unsigned char *>(p);
    *handle = p;
    return 0;
}

int sendPack(void *, unsigned char *, int, int port) {
    nullhost::sentCount++;
    if (port >= 0 && port < 128) nullhost::sentPerPort[port]++;
    return 0;
}

int getState(int) { return 1; }
void setState(int, int) {}
void setMtu(int, int) {}

void getStats(int port, char *buf, const char *prefix, int *len) {
    *len += snprintf(buf + *len, 128, "%sbench port %i\r\n", prefix, port);
}

void getXcvrs(int port, char *buf, const char *prefix, int *len) {
    *len += snprintf(buf + *len, 128, "%sbench port %i\r\n", prefix, port);
}
}
