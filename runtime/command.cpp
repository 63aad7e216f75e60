// The command reader: reads control-plane lines, tokenizes and echoes them,
// and runs the matching command.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>
#include <unistd.h>

#include "core/fatal.h"
#include "core/retire.h"
#include "runtime/convert.h"
#include "runtime/dispatch.h"
#include "runtime/startup.h"
#include "state/direct.h"

extern "C" {
int printCmds = 0;
char portStatsBuf[16384];
int portStatsLen = 0;
}

namespace {

constexpr int kLineSize = 16384;
constexpr int kTokens = 129;

struct commandEntry {
    const char *name;
    cmdHandler run;
    bool features;  // may switch a port or VRF feature: the express permissions are recomputed after it
};

// The bulk table lines (routes, neighbours, labels, MACs) and the port
// queries switch no feature; every other command may.
constexpr bool switchesFeatures(std::string_view name) {
    constexpr std::string_view kTableLines[] = {
        "route4",   "labroute4", "vpnroute4", "srvroute4", "polroute4", "mpolroute4", "droproute4", "myaddr4",
        "route6",   "labroute6", "vpnroute6", "srvroute6", "polroute6", "mpolroute6", "droproute6", "myaddr6",
        "neigh4",   "neigh6",    "pwhenei4",  "pwhenei6",  "labsnei",   "mylabel4",   "mylabel6",   "unlabel4",
        "unlabel6", "label4",    "label6",    "vpnlabel4", "vpnlabel6", "bridgemac",  "routedmac",  "stats",
        "xcvrs",    "state",     "mtu",
    };
    for (std::string_view n : kTableLines)
        if (n == name) return false;
    return true;
}

const commandEntry kCommands[] = {
#define QAREL_COMMAND(name, family) {#name, cmd_##name, switchesFeatures(#name)},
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

// Tokens carrying keys, IVs, salts or HMAC keys, never echoed in the clear.
struct keyTokens {
    const char *name;
    unsigned long long mask;  // bit i set: token i is key material
};
constexpr unsigned long long bits(std::initializer_list<int> list) {
    unsigned long long m = 0;
    for (int i : list) m |= 1ull << i;
    return m;
}
const keyTokens kKeyTokens[] = {
    {"macsec", bits({10, 11, 12, 13, 14, 15})},
    {"ipsec4", bits({16, 17, 19, 20})},
    {"ipsec6", bits({16, 17, 19, 20})},
    {"openvpn4", bits({17, 18})},
    {"openvpn6", bits({17, 18})},
    {"wireguard4", bits({13, 14})},
    {"wireguard6", bits({13, 14})},
};
constexpr const char *kKeyMask = "<hidden>";

unsigned long long keyMaskOf(const char *name) {
    for (const auto &k : kKeyTokens)
        if (strcmp(k.name, name) == 0) return k.mask;
    return 0;
}

void echoLine(char **arg, int last) {
    unsigned long long mask = keyMaskOf(arg[0]);
    char out[kLineSize + 4 * kTokens + 16];
    int len = snprintf(out, sizeof(out), "rx: ");
    for (int i = 0; i <= last && len < int(sizeof(out)); i++) {
        const char *text = (i < 64 && (mask >> i & 1) && arg[i][0] != 0) ? kKeyMask : arg[i];
        len += snprintf(out + len, sizeof(out) - size_t(len), "'%s' ", text);
    }
    if (len >= int(sizeof(out))) len = int(sizeof(out)) - 1;
    out[len++] = '\n';
    fwrite(out, 1, size_t(len), stdout);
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

}  // namespace

void commandRefused(const cmdLine &c, const char *why) {
    fprintf(stderr, "command refused: %s: %s\n", c.arg[0], why);
}

int commandCount() { return int(sizeof(kCommands) / sizeof(kCommands[0])); }

const char *commandName(int i) { return i >= 0 && i < commandCount() ? kCommands[i].name : nullptr; }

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

int readCommandLine(FILE *in, char *line, int size) {
    memset(line, 0, size_t(size));
    if (fgets(line, size, in) == nullptr) return 0;
    size_t n = strlen(line);
    if (n == 0 || line[n - 1] == '\n' || n < size_t(size) - 1) return 1;
    // The buffer is full and holds no newline: the line goes on.  Whatever
    // follows up to the newline belongs to it and must not run as a command
    // of its own, and the part read is not the whole command either.
    int extra = 0;
    for (int ch; (ch = getc(in)) != EOF && ch != '\n';)
        if (ch != '\r') extra++;
    if (extra == 0) return 1;  // only the line end did not fit
    fprintf(stderr, "command line longer than %i bytes discarded\n", size - 1);
    return -1;
}

extern "C" {

int doOneCommand(packetContext *ctx, char *line) {
    char *arg[kTokens];
    int last = tokenizeLine(line, arg);
    if (printCmds) echoLine(arg, last);
    cmdLine cmd{arg, last, strcmp(arg[1], "del") == 0, ctx};
    int result = 0;
    if (const commandEntry *entry = findCommand(arg[0])) {
        result = entry->run(cmd);
        if (entry->features) direct_refreshExpress();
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
    static char line[kLineSize];
    for (;;) {
        int got = readCommandLine(commandRx, line, sizeof(line));
        if (got == 0) break;
        if (got < 0) continue;
        if (doOneCommand(&ctx, line) != 0) break;
    }
    qarelFatal("command thread exited");
}
}

int cmd_quit(cmdLine &) { return 1; }

int cmd_xcvrs(cmdLine &c) {
    int port = toInt(c.arg[1]);
    if (validPort(port)) portReply("xcvrs", port, getXcvrs);
    return 0;
}

int cmd_stats(cmdLine &c) {
    int port = toInt(c.arg[1]);
    if (validPort(port)) portReply("stats", port, getStats);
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
