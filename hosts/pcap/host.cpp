// The seven host functions, the output captures and the control channel.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "hosts/pcap/pcaphost.h"
#include "qarel.h"

namespace pcaphost {

HostPort hostPorts[kMaxPorts];
int hostPortCount = 0;
std::atomic<int64_t> badSends{0};
Timestamp defaultTime;
Channel channel;

// Output captures keep nanosecond time stamps, as read from the inputs.
constexpr int kSnapLen = 262144;

void openOutputs(const std::string &dir) {
    for (int i = 0; i < hostPortCount; i++) {
        HostPort &p = hostPorts[i];
        std::string path = dir + "/" + p.name + ".pcap";
        p.dead = pcap_open_dead_with_tstamp_precision(DLT_EN10MB, kSnapLen, PCAP_TSTAMP_PRECISION_NANO);
        if (p.dead == nullptr) throw UsageError{"cannot create a capture for " + path};
        p.dumper = pcap_dump_open(p.dead, path.c_str());
        if (p.dumper == nullptr) throw UsageError{"cannot write " + path + ": " + pcap_geterr(p.dead)};
    }
}

bool closeOutputs(const std::string &dir) {
    bool ok = true;
    for (int i = 0; i < hostPortCount; i++) {
        HostPort &p = hostPorts[i];
        std::lock_guard<std::mutex> guard(p.lock);
        if (p.dumper == nullptr) continue;
        FILE *f = pcap_dump_file(p.dumper);
        errno = 0;
        bool written = pcap_dump_flush(p.dumper) == 0 && ferror(f) == 0;
        int error = errno;
        pcap_dump_close(p.dumper);
        p.dumper = nullptr;
        if (!written && ok)
            fprintf(stderr, "qarel-pcap: error writing %s/%s.pcap: %s\n", dir.c_str(), p.name.c_str(),
                    strerror(error != 0 ? error : EIO));
        ok = ok && written;
    }
    return ok;
}

// ---- Control channel ----

void Channel::open(int fd, FILE *log) {
    fd_ = fd;
    log_ = log;
    // The per-second report ends with the state line of the last port.
    lastStateLine_ = "state " + std::to_string(hostPortCount - 1) + " ";
}

void Channel::start() {
    std::thread([this] { readLoop(); }).detach();
}

void Channel::send(const std::string &text) {
    const char *p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = write(fd_, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The library ends the process when its end closes; nothing to add.
            fprintf(stderr, "qarel-pcap: control channel write failed: %s\n", strerror(errno));
            return;
        }
        p += n;
        left -= size_t(n);
    }
}

void Channel::readLoop() {
    char buf[65536];
    std::string line;
    for (;;) {
        ssize_t n = read(fd_, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (!closed_ && log_ != nullptr) {
                fwrite(buf, 1, size_t(n), log_);
                fflush(log_);
            }
        }
        for (ssize_t i = 0; i < n; i++) {
            if (buf[i] != '\n') {
                line.push_back(buf[i]);
                continue;
            }
            if (!line.empty() && line.back() == '\r') line.pop_back();
            examine(line);
            line.clear();
        }
    }
}

void Channel::examine(const std::string &line) {
    std::lock_guard<std::mutex> guard(lock_);
    if (line == "nomore") announced_ = true;
    else if (line == "xcvrs_end 0") xcvrsReplies_++;
    else if (line.compare(0, lastStateLine_.size(), lastStateLine_) == 0) counterRounds_++;
    else return;
    changed_.notify_all();
}

void Channel::waitAnnouncement() {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [this] { return announced_; });
}

void Channel::noteXcvrsCall() {
    std::lock_guard<std::mutex> guard(lock_);
    xcvrsCalls_++;
    changed_.notify_all();
}

bool Channel::waitXcvrs(int64_t calls, int timeoutMs) {
    std::unique_lock<std::mutex> guard(lock_);
    // The command thread calls getXcvrs while it runs the request, so once the
    // call count is reached every earlier line has been applied.
    changed_.wait(guard, [&] { return xcvrsCalls_ >= calls; });
    return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return xcvrsReplies_ >= calls; });
}

bool Channel::waitCounterRounds(int rounds, int timeoutMs) {
    std::unique_lock<std::mutex> guard(lock_);
    int64_t target = counterRounds_ + rounds;
    return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return counterRounds_ >= target; });
}

bool Channel::close(const std::string &path) {
    std::lock_guard<std::mutex> guard(lock_);
    closed_ = true;
    if (log_ == nullptr) return true;
    errno = 0;
    bool written = fflush(log_) == 0 && ferror(log_) == 0;
    int error = errno;
    written = fclose(log_) == 0 && written;
    if (error == 0) error = errno;
    log_ = nullptr;
    if (!written) fprintf(stderr, "qarel-pcap: error writing %s: %s\n", path.c_str(), strerror(error != 0 ? error : EIO));
    return written;
}

namespace {

// The library's number conversion: blanks, a sign, digits, low 32 bits.
int32_t commandNumber(const char *p, const char *end) {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v')) p++;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    uint32_t value = 0;
    while (p < end && *p >= '0' && *p <= '9') value = value * 10u + uint32_t(*p++ - '0');
    if (negative) value = 0u - value;
    return int32_t(value);
}

bool isSeparator(char c) { return c == '_' || c == ' ' || c == '/'; }
bool isEnd(char c) { return c == 0 || c == '\r' || c == '\n'; }

// One piece as the library's tokenizer sees it: token 0 "xcvrs", token 1 port 0.
bool isXcvrsZero(const char *p, const char *end) {
    const char *t0 = p;
    while (p < end && !isSeparator(*p) && !isEnd(*p)) p++;
    if (size_t(p - t0) != 5 || memcmp(t0, "xcvrs", 5) != 0) return false;
    if (p == end || isEnd(*p)) return commandNumber(p, p) == 0;  // missing port reads as 0
    const char *t1 = ++p;
    while (p < end && !isSeparator(*p) && !isEnd(*p)) p++;
    return commandNumber(t1, p) == 0;
}

}  // namespace

int64_t countXcvrsZero(const std::vector<std::string> &lines) {
    // The reader takes at most 16383 characters per read, so a longer line
    // arrives as several lines.
    const size_t piece = 16383;
    int64_t count = 0;
    for (const std::string &line : lines) {
        std::string sent = line + "\n";
        for (size_t at = 0; at < sent.size(); at += piece) {
            size_t n = std::min(piece, sent.size() - at);
            if (isXcvrsZero(sent.data() + at, sent.data() + at + n)) count++;
        }
    }
    return count;
}

namespace {

// Appends one line prefix + text + CR LF if it fits in the 16384-byte buffer.
void appendLine(char *buf, const char *prefix, int *len, const char *format, ...) {
    const int size = 16384;
    if (buf == nullptr || len == nullptr || *len < 0 || *len >= size) return;
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    char line[768];
    int n = snprintf(line, sizeof(line), "%s%s\r\n", prefix != nullptr ? prefix : "", text);
    if (n < 0 || n >= int(sizeof(line)) || *len + n >= size) return;
    memcpy(buf + *len, line, size_t(n) + 1);
    *len += n;
}

// A file name as it may appear on the control channel: printable only.
std::string printable(const std::string &text) {
    std::string out;
    for (char c : text) out.push_back(c >= 0x20 && c < 0x7f ? c : '?');
    return out.empty() ? "none" : out;
}

bool knownPort(int port) { return port >= 0 && port < hostPortCount; }

}  // namespace

}  // namespace pcaphost

using namespace pcaphost;

extern "C" {

int allocPack(void **handle, unsigned char **buffer, int size, void *scar) {
    if (handle == nullptr || buffer == nullptr || size <= 0) return 1;
    auto *p = static_cast<unsigned char *>(malloc(size_t(size)));
    if (p == nullptr) return 1;
    *handle = p;
    *buffer = p;
    return 0;
}

int sendPack(void *handle, unsigned char *frame, int length, int port) {
    if (!knownPort(port) || frame == nullptr || length < 0 || length > QAREL_BUFFER_SIZE) {
        badSends.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    HostPort &p = hostPorts[port];
    const Timestamp ts = sendTime();
    pcap_pkthdr hdr{};
    hdr.ts.tv_sec = time_t(ts.sec);
    hdr.ts.tv_usec = suseconds_t(ts.nsec);  // nanoseconds: the capture is written with nanosecond stamps
    hdr.caplen = bpf_u_int32(length);
    hdr.len = bpf_u_int32(length);
    {
        std::lock_guard<std::mutex> guard(p.lock);
        if (p.dumper != nullptr) pcap_dump(reinterpret_cast<u_char *>(p.dumper), &hdr, frame);
    }
    p.sentFrames.fetch_add(1, std::memory_order_relaxed);
    p.sentBytes.fetch_add(length, std::memory_order_relaxed);
    return 0;  // the buffer stays with the library
}

int getState(int port) { return 1; }  // a capture never loses its link

void setState(int port, int state) {
    if (knownPort(port)) hostPorts[port].adminState.store(state, std::memory_order_relaxed);
}

void setMtu(int port, int mtu) {
    if (knownPort(port)) hostPorts[port].mtu.store(mtu, std::memory_order_relaxed);
}

void getStats(int port, char *buf, const char *prefix, int *len) {
    if (!knownPort(port)) return;
    HostPort &p = hostPorts[port];
    appendLine(buf, prefix, len, "input_frames %lli", (long long)p.inputFrames.load(std::memory_order_relaxed));
    appendLine(buf, prefix, len, "host_drops %lli", (long long)p.hostDrops.load(std::memory_order_relaxed));
    appendLine(buf, prefix, len, "output_frames %lli", (long long)p.sentFrames.load(std::memory_order_relaxed));
    appendLine(buf, prefix, len, "output_bytes %lli", (long long)p.sentBytes.load(std::memory_order_relaxed));
    appendLine(buf, prefix, len, "admin_state %i", p.adminState.load(std::memory_order_relaxed));
    appendLine(buf, prefix, len, "mtu %i", p.mtu.load(std::memory_order_relaxed));
}

void getXcvrs(int port, char *buf, const char *prefix, int *len) {
    if (!knownPort(port)) return;
    HostPort &p = hostPorts[port];
    appendLine(buf, prefix, len, "type pcap replay, no transceiver");
    appendLine(buf, prefix, len, "input %s", printable(p.input).c_str());
    appendLine(buf, prefix, len, "output %s.pcap", printable(p.name).c_str());
    if (port == 0) channel.noteXcvrsCall();
}
}
