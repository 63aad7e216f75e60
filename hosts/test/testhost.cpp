#include "hosts/test/testhost.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

#include "runtime/dispatch.h"

#if defined(__SANITIZE_ADDRESS__)
#define QAREL_TESTHOST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QAREL_TESTHOST_ASAN 1
#endif
#endif
#ifdef QAREL_TESTHOST_ASAN
#include <sanitizer/asan_interface.h>
#endif
#include "runtime/startup.h"
#include "telemetry/export.h"

namespace testhost {
namespace {

std::mutex sentLock;
std::vector<Sent> sentFrames;
int peerFd = -1;
std::string pendingText;
std::vector<std::string> lines;
int linkState[128];
int setStates[128];
int setMtus[128];
int allocBudget = -1;
bool keepBuffers = false;
std::function<void(int)> sendHook;
packetContext ctx;
bool guardEnd = false;
std::vector<void *> keptBuffers;  // buffers the host kept, still reachable
std::atomic<bool> countOnly{false};
// One counter per port, each on its own cache line.
struct alignas(64) PortCount {
    std::atomic<int64_t> frames{0};
};
PortCount sentCounts[128];

void readAvailable(int timeoutMs) {
    pollfd p{peerFd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return;
    char buf[65536];
    for (;;) {
        ssize_t n = recv(peerFd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n <= 0) break;
        pendingText.append(buf, size_t(n));
    }
    size_t pos;
    while ((pos = pendingText.find('\n')) != std::string::npos) {
        std::string line = pendingText.substr(0, pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        pendingText.erase(0, pos + 1);
    }
}

}  // namespace

void start(int ports, int cpu, const std::vector<std::string> &names) {
    sendHook = nullptr;
    dataPorts = ports;
    cpuPort = cpu;
    for (int i = 0; i < ports; i++) {
        std::string name = i < int(names.size()) ? names[i] : "port" + std::to_string(i);
        initIface(i, name.c_str());
        linkState[i] = 1;
        setStates[i] = setMtus[i] = -1;
    }
    if (initTables() != 0) {
        fprintf(stderr, "initTables failed\n");
        abort();
    }
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) abort();
    commandSock = sv[0];
    peerFd = sv[1];
    qarelSwitchGid = -1;
    qarelSwitchUid = -1;
    doNegotiate("test");
    memset(&ctx, 0, sizeof(ctx));
    if (initContext(&ctx) != 0) abort();
}

int controlFd() { return peerFd; }

std::vector<std::string> controlLines() {
    readAvailable(0);
    return lines;
}

std::string waitControl(const std::string &prefix, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t seen = 0;
    for (;;) {
        for (; seen < lines.size(); seen++)
            if (lines[seen].rfind(prefix, 0) == 0) return lines[seen];
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return "";
        readAvailable(int(left.count()));
    }
}

int command(const std::string &line) {
    static char buf[16384];
    memset(buf, 0, sizeof(buf));
    strncpy(buf, line.c_str(), sizeof(buf) - 1);
    return doOneCommand(&ctx, buf);
}

void commands(const std::vector<std::string> &list) {
    for (const auto &l : list) command(l);
}

void injectLength(int port, const Bytes &frame, int length) {
    if (ctx.data == nullptr && allocPack(&ctx.dataHandle, &ctx.data, QAREL_BUFFER_SIZE, ctx.scar) != 0) abort();
    refillContext(&ctx);
    size_t n = frame.size() > QAREL_BUFFER_SIZE - QAREL_HEADROOM ? QAREL_BUFFER_SIZE - QAREL_HEADROOM : frame.size();
    if (n > 0) memcpy(ctx.data + QAREL_HEADROOM, frame.data(), n);
    ctx.stat = ifaceStat[port];
    unsigned char *buf = ctx.data;
#ifdef QAREL_TESTHOST_ASAN
    size_t end = QAREL_HEADROOM + n;
    if (guardEnd) ASAN_POISON_MEMORY_REGION(buf + end, QAREL_BUFFER_SIZE - end);
#endif
    processDataPacket(&ctx, length, port);
#ifdef QAREL_TESTHOST_ASAN
    if (guardEnd) ASAN_UNPOISON_MEMORY_REGION(buf + end, QAREL_BUFFER_SIZE - end);
#endif
    (void)buf;
}

void inject(int port, const Bytes &frame) {
    size_t n = frame.size() > QAREL_BUFFER_SIZE - QAREL_HEADROOM ? QAREL_BUFFER_SIZE - QAREL_HEADROOM : frame.size();
    injectLength(port, frame, int(n));
}

void injectBurst(const std::vector<int> &ports, const std::vector<Bytes> &frames, bool withHandles) {
    size_t n = frames.size() < ports.size() ? frames.size() : ports.size();
    if (n == 0) return;
    if (ctx.data == nullptr && allocPack(&ctx.dataHandle, &ctx.data, QAREL_BUFFER_SIZE, ctx.scar) != 0) abort();
    refillContext(&ctx);
    std::vector<unsigned char *> own(n), buffers(n);
    std::vector<void *> handles(n);
    std::vector<int> lengths(n), at(ports.begin(), ports.begin() + long(n));
    for (size_t i = 0; i < n; i++) {
        own[i] = static_cast<unsigned char *>(calloc(1, QAREL_BUFFER_SIZE));
        if (own[i] == nullptr) abort();
        size_t len = frames[i].size() > QAREL_BUFFER_SIZE - QAREL_HEADROOM ? QAREL_BUFFER_SIZE - QAREL_HEADROOM
                                                                          : frames[i].size();
        if (len > 0) memcpy(own[i] + QAREL_HEADROOM, frames[i].data(), len);
        buffers[i] = own[i];
        handles[i] = own[i];
        lengths[i] = int(len);
#ifdef QAREL_TESTHOST_ASAN
        size_t end = QAREL_HEADROOM + len;
        if (guardEnd) ASAN_POISON_MEMORY_REGION(own[i] + end, QAREL_BUFFER_SIZE - end);
#endif
    }
    processDataBurst(&ctx, buffers.data(), withHandles ? handles.data() : nullptr, lengths.data(), at.data(), int(n));
    for (size_t i = 0; i < n; i++) {
#ifdef QAREL_TESTHOST_ASAN
        ASAN_UNPOISON_MEMORY_REGION(own[i], QAREL_BUFFER_SIZE);
#endif
        // A buffer that came back in another slot went on to the context:
        // only the ones handed back where they were given are freed.
        if (buffers[i] == own[i]) free(own[i]);
    }
}

void guardFrameEnd(bool on) { guardEnd = on; }

packetContext &context() { return ctx; }

std::vector<Sent> takeSent() {
    std::lock_guard<std::mutex> g(sentLock);
    std::vector<Sent> out;
    out.swap(sentFrames);
    return out;
}

void setLinkState(int port, int state) { linkState[port] = state; }
int lastSetState(int port) { return setStates[port]; }
int lastSetMtu(int port) { return setMtus[port]; }
void failAllocAfter(int successes) { allocBudget = successes; }
void keepSentBuffers(bool keep) { keepBuffers = keep; }
void releaseKeptBuffers() {
    std::lock_guard<std::mutex> g(sentLock);
    for (void *b : keptBuffers) free(b);
    keptBuffers.clear();
}
void onSend(std::function<void(int port)> fn) { sendHook = std::move(fn); }
void countSentOnly(bool on) { countOnly = on; }
int64_t sentCount(int port) { return sentCounts[port & 127].frames.load(); }

const ifaceStat_entry *portStat(int port) {
    static thread_local ifaceStat_entry snapshots[8];
    static thread_local unsigned next = 0;
    ifaceStat_entry &s = snapshots[next++ % 8];
    s = ifaceStat_entry{};
    ifaceStatRead(port, &s);
    return &s;
}

void tick(int count) {
    for (int i = 0; i < count; i++) doStatTick(commandTx);
}

Bytes hex(const std::string &text) {
    Bytes out;
    int hi = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(uint8_t(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

}  // namespace testhost

using namespace testhost;

extern "C" {

int allocPack(void **handle, unsigned char **buffer, int size, void *scar) {
    if (allocBudget == 0) return 1;
    if (allocBudget > 0) allocBudget--;
    // Buffers of the test host are never freed while a test runs; a kept
    // buffer is replaced by a new one on the next request.
    auto *p = static_cast<unsigned char *>(calloc(1, size_t(size)));
    if (p == nullptr) return 1;
    *buffer = p;
    *handle = p;
    return 0;
}

int sendPack(void *handle, unsigned char *frame, int length, int port) {
    if (sendHook) sendHook(port);
    if (countOnly.load(std::memory_order_relaxed)) {
        sentCounts[port & 127].frames.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    std::lock_guard<std::mutex> g(sentLock);
    sentFrames.push_back({port, Bytes(frame, frame + length)});
    if (!keepBuffers) return 0;
    keptBuffers.push_back(handle);
    return 1;
}

int getState(int port) { return linkState[port]; }
void setState(int port, int state) { setStates[port] = state; }
void setMtu(int port, int mtu) { setMtus[port] = mtu; }

void getStats(int port, char *buf, const char *prefix, int *len) {
    ifaceStat_entry s{};
    ifaceStatRead(port, &s);
    *len += snprintf(buf + *len, 128, "%sframes %li\r\n", prefix, long(s.rxPackets));
}

void getXcvrs(int port, char *buf, const char *prefix, int *len) {
    *len += snprintf(buf + *len, 128, "%stest transceiver\r\n", prefix);
}
}
