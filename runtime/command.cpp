// The command reader: reads control-plane lines, tokenizes and echoes them,
// and runs the matching command.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "core/fatal.h"
#include "core/retire.h"
#include "runtime/convert.h"
#include "runtime/dispatch.h"
#include "runtime/startup.h"

extern "C" {
#pragma GCC visibility push(default)
int printCmds = 0;
char portStatsBuf[16384];
int portStatsLen = 0;
#pragma GCC visibility pop
}

namespace {

constexpr int kLineSize = 16384;
constexpr int kTokens = 129;

struct commandEntry {
    const char *name;
    cmdHandler run;
    bool features;  // may switch a port or VRF feature: the express permissions are recomputed after it
};

const commandEntry kCommands[] = {
#define QAREL_COMMAND(name, family, ...) {#name, cmd_##name, sizeof(#__VA_ARGS__) == 1},
#include "runtime/commands.def"
#undef QAREL_COMMAND
};

// The entry named name, or null: a binary search over the entries sorted
// by name once (a line is one search, not a scan of every name before it).
const commandEntry *findCommand(const char *name) {
    static const std::vector<const commandEntry *> sorted = [] {
        std::vector<const commandEntry *> v;
        for (const auto &entry : kCommands) v.push_back(&entry);
        std::stable_sort(v.begin(), v.end(),
                         [](const commandEntry *a, const commandEntry *b) { return strcmp(a->name, b->name) < 0; });
        return v;
    }();
    auto it = std::lower_bound(sorted.begin(), sorted.end(), name,
                               [](const commandEntry *e, const char *n) { return strcmp(e->name, n) < 0; });
    return it != sorted.end() && strcmp((*it)->name, name) == 0 ? *it : nullptr;
}

// Commands carrying keys, IVs, salts or HMAC keys, with the field where
// their key material starts; none of it is echoed in the clear.
struct keyFields {
    const char *name;
    int first;  // first key field
};
const keyFields kKeyFields[] = {
    {"macsec", 10},     {"ipsec4", 16},     {"ipsec6", 16},     {"openvpn4", 17},
    {"openvpn6", 17},   {"wireguard4", 13}, {"wireguard6", 13},
};
constexpr const char *kKeyMask = "<hidden>";

// The first key field of a command, or 0 when it carries none.
int firstKeyField(const char *name) {
    for (const auto &k : kKeyFields)
        if (strcmp(k.name, name) == 0) return k.first;
    return 0;
}

// Whether token i of a line whose key fields start at first may hold key
// material.  A separator inside a field ("10.7.100.1/32") or a doubled one
// only adds tokens, so key text sits at its field's position or later:
// every token from the first key field on is masked, whatever it holds.  A
// line with fields missing moves keys the other way; before the first key
// field, a token of eight or more hexadecimal digits is masked too (no
// other field of these commands is written that way but a long number).
bool keyToken(const char *text, int i, int first) {
    if (first == 0 || i < 2 || text[0] == 0) return false;
    if (i >= first) return true;
    size_t n = strspn(text, "0123456789abcdefABCDEF");
    return n >= 8 && text[n] == 0;
}

void echoLine(char **arg, int last) {
    int first = firstKeyField(arg[0]);
    char out[kLineSize + 4 * kTokens + 16];
    int len = snprintf(out, sizeof(out), "rx: ");
    for (int i = 0; i <= last && len < int(sizeof(out)); i++) {
        const char *text = keyToken(arg[i], i, first) ? kKeyMask : arg[i];
        len += snprintf(out + len, sizeof(out) - size_t(len), "'%s' ", text);
    }
    if (len >= int(sizeof(out))) len = int(sizeof(out)) - 1;
    out[len++] = '\n';
    fwrite(out, 1, size_t(len), stdout);
    // the echo held key text
    if (first != 0) OPENSSL_cleanse(out, size_t(len));
}

std::atomic_ref<int> replyLength() { return std::atomic_ref<int>(portStatsLen); }

// Builds a stats or xcvrs reply for port and hands it to the export loop.
void portReply(const char *what, int port, void (*fill)(int, char *, const char *, int *)) {
    static char reply[sizeof(portStatsBuf)];
    char prefix[128];
    int len = snprintf(reply, 128, "%s_beg %i\r\n", what, port);
    snprintf(prefix, sizeof(prefix), "%s_txt %i ", what, port);
    fill(port, reply, prefix, &len);
    // A host that overran its share leaves room for the closing line only.
    if (len < 0) len = 0;
    if (len > int(sizeof(reply)) - 128) len = int(sizeof(reply)) - 128;
    len += snprintf(reply + len, 128, "%s_end %i\r\n", what, port);
    publishPortReply(reply, len);
}

bool validPort(int port) { return port >= 0 && port < dataPorts; }

// A port the host does not have gets an empty reply (begin and end lines
// only), so that a control plane waiting for the end line is answered.
void noPortText(int, char *, const char *, int *) {}

}  // namespace

void commandRefused(const cmdLine &c, const char *why) {
    fprintf(stderr, "command refused: %s: %s\n", c.arg[0], why);
}

int commandCount() { return int(sizeof(kCommands) / sizeof(kCommands[0])); }

const char *commandName(int i) { return i >= 0 && i < commandCount() ? kCommands[i].name : nullptr; }

void (*commandSwitchedFeatures)() = nullptr;

bool commandSwitchesFeatures(const char *name) {
    const commandEntry *entry = findCommand(name);
    return entry != nullptr && entry->features;
}

int tokenizeLine(char *line, char **arg) {
    arg[0] = line;
    int n = 0;
    for (char *p = line;; p++) {
        char c = *p;
        if (c == '_' || c == ' ' || c == '/') {
            *p = 0;
            n++;
            arg[n] = p + 1;
            if (n >= kTokens - 1) {
                p[1] = 0;
                return n;
            }
            continue;
        }
        if (c == 0 || c == '\r' || c == '\n') {
            *p = 0;
            for (int i = n + 1; i < kTokens; i++) arg[i] = p;
            return n;
        }
    }
}

void publishPortReply(const char *text, int length) {
    if (length <= 0) return;
    if (length > int(sizeof(portStatsBuf))) length = int(sizeof(portStatsBuf));
    for (;;) {
        int pending = replyLength().load(std::memory_order_acquire);
        if (pending + length <= int(sizeof(portStatsBuf))) {
            // The exporter only reads below the length it loaded, so the bytes
            // past the pending reply are ours until the new length is stored.
            memcpy(portStatsBuf + pending, text, size_t(length));
            if (replyLength().compare_exchange_strong(pending, pending + length, std::memory_order_acq_rel))
                return;
            continue;  // the exporter sent the pending part meanwhile: write again at 0
        }
        usleep(1000);  // no room: wait for the export loop to send what waits
    }
}

void sendPortReply(FILE *tx) {
    int sent = 0;
    int length = replyLength().load(std::memory_order_acquire);
    if (length <= 0) return;
    for (;;) {
        fwrite(portStatsBuf + sent, 1, size_t(length - sent), tx);
        sent = length;
        if (replyLength().compare_exchange_strong(length, 0, std::memory_order_acq_rel)) break;
        // A reply was appended while we wrote; send that part too.
    }
    fflush(tx);
}

commandReader::commandReader(int fd, int lineSize, size_t bufferSize)
    : fd_(fd), limit_(size_t(lineSize > 1 ? lineSize - 1 : 1)) {
    cap_ = std::max(bufferSize, 2 * (limit_ + 1));
    // One byte more: the NUL after a last line that ends at the buffer's end.
    buf_ = static_cast<char *>(malloc(cap_ + 1));
    if (buf_ == nullptr) qarelFatal("error allocating memory");
}

commandReader::~commandReader() { free(buf_); }

namespace {

// Whether bytes holds anything but CRs.
bool notOnlyCr(const char *p, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (p[i] != '\r') return true;
    return false;
}

// While no input is there, storage retired by earlier lines is freed as
// its grace period ends, and the heap is trimmed once changes have
// settled, instead of waiting for the next line.  Never waits for a grace
// period: input ends the wait at once.
void idleUntilInput(int fd) {
    for (int64_t wait; (wait = retireIdle()) >= 0;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, int(std::min<int64_t>((wait + 999) / 1000, 1000))) != 0) return;
    }
}

void discarded(size_t limit) { fprintf(stderr, "command line longer than %zu bytes discarded\n", limit); }

}  // namespace

int commandReader::next(char **line) {
    for (;;) {
        // Once a line has reached the limit, its bytes past it are looked at
        // and dropped as they come: only CRs there keep the line.
        char *from = buf_ + scan_;
        auto *nl = static_cast<char *>(memchr(from, '\n', tail_ - scan_));
        size_t last = nl != nullptr ? size_t(nl - buf_) : tail_;
        if (over_) {
            extra_ = extra_ || notOnlyCr(from, size_t(buf_ + last - from));
            if (nl == nullptr) tail_ = scan_;
        } else if (last - head_ > limit_) {
            extra_ = notOnlyCr(buf_ + head_ + limit_, last - head_ - limit_);
            if (nl == nullptr) {
                over_ = true;
                tail_ = scan_ = head_ + limit_;
            }
        } else if (nl == nullptr) {
            scan_ = tail_;
            over_ = tail_ - head_ == limit_;
            extra_ = false;
        }
        if (nl != nullptr || end_) {
            if (nl == nullptr && tail_ == head_) return 0;
            size_t at = head_;
            size_t stop = std::min(last, head_ + limit_);
            head_ = scan_ = nl != nullptr ? last + 1 : tail_;
            bool drop = extra_;
            over_ = extra_ = false;
            if (drop) {
                OPENSSL_cleanse(buf_ + at, stop - at);
                discarded(limit_);
                return -1;
            }
            buf_[stop] = 0;
            *line = buf_ + at;
            lastAt_ = at;
            lastEnd_ = stop;
            return 1;
        }
        // No whole line left: move the partial one to the front when the
        // room after it could not take a line, then wait for more bytes.
        if (head_ > 0 && tail_ + limit_ + 1 > cap_) {
            memmove(buf_, buf_ + head_, tail_ - head_);
            // no copy of the moved bytes stays behind them
            OPENSSL_cleanse(buf_ + tail_ - head_, head_);
            tail_ -= head_;
            scan_ -= head_;
            head_ = 0;
        }
        idleUntilInput(fd_);
        ssize_t n = read(fd_, buf_ + tail_, cap_ - tail_);
        if (n > 0) {
            tail_ += size_t(n);
        } else if (n == 0) {
            end_ = true;
        } else if (errno != EINTR) {
            // A read error ends the input; a partial line is not a command.
            head_ = scan_ = tail_;
            over_ = extra_ = false;
            end_ = true;
        }
    }
}

void commandReader::wipeLast() {
    if (lastEnd_ > lastAt_) OPENSSL_cleanse(buf_ + lastAt_, lastEnd_ - lastAt_ + 1);
    lastAt_ = lastEnd_ = 0;
}

int commandReader::ahead(const char **lines, int max) const {
    if (over_) return 0;
    int n = 0;
    for (size_t at = head_; n < max && at < tail_;) {
        const char *nl = static_cast<const char *>(memchr(buf_ + at, '\n', tail_ - at));
        if (nl == nullptr) break;
        lines[n++] = buf_ + at;
        at = size_t(nl - buf_) + 1;
    }
    return n;
}

namespace {

// Whether the line's command carries keys (the line not yet tokenized).
bool carriesKeys(const char *line) {
    char name[16];
    size_t n = strcspn(line, "_ /\r\n");
    if (n >= sizeof(name)) return false;
    memcpy(name, line, n);
    name[n] = 0;
    return firstKeyField(name) != 0;
}

// The process holds keys from the first key line on: no core dump, no
// ptrace by other processes of the user, also when a host keeps its rights
// (a process that changed its user is not dumpable anyway).
void holdingKeys() {
    static bool done = false;
    if (done) return;
    done = true;
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

// Wipes the stack below the caller's frame: the frames of a key line's
// handler, and register save areas (the dynamic linker's among them), may
// hold key bytes once they returned.
__attribute__((noinline)) void scrubStack() {
    unsigned char area[64 * 1024];
    OPENSSL_cleanse(area, sizeof(area));
    __asm__ __volatile__("" : : "r"(area) : "memory");
}

}  // namespace

int doReaderCommand(packetContext *ctx, commandReader &reader, char *line) {
    bool keys = carriesKeys(line);
    int result = doOneCommand(ctx, line);
    if (keys) reader.wipeLast();
    return result;
}

extern "C" {
#pragma GCC visibility push(default)

int doOneCommand(packetContext *ctx, char *line) {
    char *arg[kTokens];
    int last = tokenizeLine(line, arg);
    if (printCmds) echoLine(arg, last);
    cmdLine cmd{arg, last, strcmp(arg[1], "del") == 0, ctx};
    int result = 0;
    bool keys = firstKeyField(arg[0]) != 0;
    if (keys) holdingKeys();
    if (const commandEntry *entry = findCommand(arg[0]); entry != nullptr && lineTokensFit(cmd)) {
        result = entry->run(cmd);
        if (keys) scrubStack();
        if (entry->features && commandSwitchedFeatures != nullptr) commandSwitchedFeatures();
    }
    retireCollect();
    return result;
}

void doSockLoop(void) {
    printCmds = getenv("qarelNOCMDS") == nullptr ? 1 : 0;
    static packetContext ctx;
    memset(&ctx, 0, sizeof(ctx));
    ctx.scar = commandScar;
    if (initContext(&ctx) != 0) qarelFatal("error initializing context");
    static commandReader reader(fileno(commandRx), kLineSize);
    // Every kWarmLines lines, the lines already received are looked at
    // before they run, so their table walks overlap their cache misses.
    constexpr int kWarmLines = 32;
    int batchLeft = 0;
    for (;;) {
        char *line;
        int got = reader.next(&line);
        if (got == 0) break;
        if (got > 0 && batchLeft <= 0) {
            const char *batch[kWarmLines];
            batch[0] = line;
            batchLeft = 1 + reader.ahead(batch + 1, kWarmLines - 1);
            route_warmLines(batch, batchLeft);
        }
        batchLeft--;
        if (got > 0 && doReaderCommand(&ctx, reader, line) != 0) break;
    }
    qarelFatal("command thread exited");
}
#pragma GCC visibility pop
}

int cmd_quit(cmdLine &) { return 1; }

int cmd_xcvrs(cmdLine &c) {
    int port = toInt(c.arg[1]);
    portReply("xcvrs", port, validPort(port) ? getXcvrs : noPortText);
    return 0;
}

int cmd_stats(cmdLine &c) {
    int port = toInt(c.arg[1]);
    portReply("stats", port, validPort(port) ? getStats : noPortText);
    return 0;
}

int cmd_state(cmdLine &c) {
    int port = toInt(c.arg[1]);
    if (validPort(port)) setState(port, toInt(c.arg[2]));
    return 0;
}

int cmd_mtu(cmdLine &c) {
    int port = toInt(c.arg[1]);
    if (validPort(port)) setMtu(port, toInt(c.arg[2]));
    return 0;
}
