// Text of the packet trace and of the drop and punt reasons.
#include "telemetry/trace.h"

#include <arpa/inet.h>

#include <cstdarg>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/protocols.h"
#include "qarel.h"

namespace {

const char *portMode(int code) {
    static const char *const names[] = {"none", "route", "bridge", "xconnect", "connect-interface", "connect-neighbour",
                                        "service-chain"};
    return code >= 0 && code < 7 ? names[code] : "unknown";
}

const char *routeCommand(int code) {
    static const char *const names[] = {"?",         "route",  "myaddr",    "labroute", "vpnroute", "srvroute",
                                        "mysrv4",    "mysrv6", "bridgesrv", "polroute", "mpolroute", "droproute",
                                        "grouproute"};
    return code >= 0 && code < 13 ? names[code] : "droproute";
}

const char *aclAction(int code) { return code == 0 ? "permit" : code == 2 ? "punt" : "deny"; }

void appendf(std::string &s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string &s, const char *fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    s += buf;
}

// Address words as the tables hold them (host order, first byte most
// significant) to text.
std::string wordsText(const uint32_t *w, int family) {
    unsigned char b[16];
    int n = family == 6 ? 4 : 1;
    for (int i = 0; i < n; i++) {
        b[i * 4] = uint8_t(w[i] >> 24);
        b[i * 4 + 1] = uint8_t(w[i] >> 16);
        b[i * 4 + 2] = uint8_t(w[i] >> 8);
        b[i * 4 + 3] = uint8_t(w[i]);
    }
    char t[INET6_ADDRSTRLEN];
    inet_ntop(family == 6 ? AF_INET6 : AF_INET, b, t, sizeof(t));
    return t;
}

std::string macText(const unsigned char *m) {
    char t[18];
    snprintf(t, sizeof(t), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return t;
}

unsigned be16(const unsigned char *p) { return unsigned(p[0]) << 8 | p[1]; }

}  // namespace

std::string traceHeaderSummary(const unsigned char *f, int n) {
    std::string s;
    if (n < 14) {
        appendf(s, "%d bytes, too short for an Ethernet header", n);
        return s;
    }
    s = macText(f + 6) + " > " + macText(f);
    int pos = 12;
    unsigned type = be16(f + pos);
    while ((type == kEthVlan || type == kEthQinq) && pos + 6 <= n) {
        appendf(s, " vlan %u", be16(f + pos + 2) & 0xfff);
        pos += 4;
        type = be16(f + pos);
    }
    pos += 2;
    const unsigned char *p = f + pos;
    int rest = n - pos;
    char a[INET6_ADDRSTRLEN], b[INET6_ADDRSTRLEN];
    if (type == kEthIpv4 && rest >= 20) {
        inet_ntop(AF_INET, p + 12, a, sizeof(a));
        inet_ntop(AF_INET, p + 16, b, sizeof(b));
        appendf(s, " ipv4 %s > %s proto %u ttl %u length %u", a, b, p[9], p[8], be16(p + 2));
    } else if (type == kEthIpv6 && rest >= 40) {
        inet_ntop(AF_INET6, p + 8, a, sizeof(a));
        inet_ntop(AF_INET6, p + 24, b, sizeof(b));
        appendf(s, " ipv6 %s > %s next %u hlim %u length %u", a, b, p[6], p[7], be16(p + 4));
    } else if (type == kEthMpls && rest >= 4) {
        for (int i = 0; i + 4 <= rest && i < 16; i += 4) {
            uint32_t w = uint32_t(p[i]) << 24 | uint32_t(p[i + 1]) << 16 | uint32_t(p[i + 2]) << 8 | p[i + 3];
            appendf(s, " label %u ttl %u", w >> 12, w & 255);
            if (w & 0x100) break;
        }
    } else if (type == kEthArp && rest >= 28) {
        inet_ntop(AF_INET, p + 24, a, sizeof(a));
        inet_ntop(AF_INET, p + 14, b, sizeof(b));
        if (be16(p + 6) == 1)
            appendf(s, " arp who-has %s tell %s", a, b);
        else
            appendf(s, " arp %s is-at %s", b, macText(p + 8).c_str());
    } else if (type < 1500) {
        appendf(s, " 802.3 length %u", type);
    } else {
        appendf(s, " ethertype 0x%04x", type);
    }
    return s;
}

std::string traceRecordText(const TraceRecord &r) {
    std::string s = "  ";
    switch (TraceStage(r.stage)) {
        case TraceStage::Receive: appendf(s, "receive   port %d length %d", r.a, r.b); break;
        case TraceStage::Port: appendf(s, "port      interface %d mode %s %s %d", r.a, portMode(r.code), r.code == 2 ? "bridge" : "vrf", r.b); break;
        case TraceStage::Vlan: appendf(s, "subif     interface %d tag %d", r.a, r.b); break;
        case TraceStage::Label: appendf(s, "label     %u command %d target %d", r.key[0], r.code, r.a); break;
        case TraceStage::Route:
            if (r.code == 0)
                appendf(s, "route     vrf %d no route", r.a);
            else
                appendf(s, "route     vrf %d %s/%d %s nexthop %d", r.a, wordsText(r.key, r.c).c_str(), r.len,
                        routeCommand(r.code), r.b);
            break;
        case TraceStage::Acl:
            if (r.a < 0)
                appendf(s, "list      no entry matches");
            else
                appendf(s, "list      entry %d %s", r.a, aclAction(r.code));
            break;
        case TraceStage::Nat: appendf(s, "nat       to %s port %d", wordsText(r.key, r.c).c_str(), r.a); break;
        case TraceStage::Tunnel: appendf(s, "tunnel    interface %d kind %d", r.a, r.code); break;
        case TraceStage::Bridge:
            if (r.b < 0)
                appendf(s, "bridge    %d flooded", r.a);
            else
                appendf(s, "bridge    %d to interface %d", r.a, r.b);
            break;
        case TraceStage::Flood: appendf(s, "flood     %d copies, %d skipped", r.a, r.b); break;
        case TraceStage::Sent: appendf(s, "sent      port %d length %d", r.a, r.b); break;
        case TraceStage::Punted:
            if (r.b < 0)
                appendf(s, "punt      interface %d reason %s refused", r.a, puntReasonName(PuntReason(r.code)));
            else
                appendf(s, "punted    interface %d reason %s length %d", r.a, puntReasonName(PuntReason(r.code)), r.b);
            break;
        case TraceStage::Dropped: appendf(s, "dropped   reason %s bytes %d", dropReasonName(DropReason(r.code)), r.b); break;
        case TraceStage::Limit: appendf(s, "(recording stopped: more than %d stages)", kTraceRecords); break;
        case TraceStage::Discarded: s += "discarded on output, nothing sent"; break;
        default: appendf(s, "stage %u", r.stage); break;
    }
    s += '\n';
    return s;
}

std::string traceFrameText(const TraceFrame &f) {
    std::string s;
    const char *name = f.port >= 0 && f.port < 128 && ifaceName[f.port] != nullptr ? ifaceName[f.port] : "";
    appendf(s, "frame %" PRIu64 " port %d %s length %d\n", f.tag, f.port, name, f.length);
    s += "  " + traceHeaderSummary(f.head, f.headLen) + "\n";
    for (int i = 0; i < f.count && i < kTraceRecords; i++) s += traceRecordText(f.rec[i]);
    return s;
}

void reasonLines(void (*out)(const char *line, void *arg), void *arg, const char *end) {
    int ports = dataPorts < 128 ? dataPorts : 128;
    char line[160];
    for (int p = 0; p <= ports; p++) {
        int port = p == ports ? -1 : p;
        for (int r = 0; r < int(DropReason::Count); r++) {
            CounterPair c = dropReasonRead(port, DropReason(r));
            if (c.packets == 0) continue;
            snprintf(line, sizeof(line), "dropreason %i %s %" PRId64 " %" PRId64 "%s", port, dropReasonName(DropReason(r)),
                     c.packets, c.bytes, end);
            out(line, arg);
        }
        for (int r = 0; r < int(PuntReason::Count); r++) {
            CounterPair c = puntReasonRead(port, PuntReason(r));
            if (c.packets == 0) continue;
            snprintf(line, sizeof(line), "puntreason %i %s %" PRId64 " %" PRId64 "%s", port, puntReasonName(PuntReason(r)),
                     c.packets, c.bytes, end);
            out(line, arg);
        }
    }
}

int traceText(bool all, void (*out)(const char *text, void *arg), void *arg) {
    struct Sink {
        void (*out)(const char *, void *);
        void *arg;
    } sink{out, arg};
    return traceFinished(
        all,
        [](const TraceFrame &f, void *a) {
            auto *k = static_cast<Sink *>(a);
            k->out(traceFrameText(f).c_str(), k->arg);
            return true;
        },
        &sink);
}

extern "C" {
#pragma GCC visibility push(default)

int qarelTraceArm(int frames, int port) { return traceArm(frames, port); }

void qarelTraceTag(unsigned long long tag) { traceNextTag(tag); }

void qarelTraceTagBurst(unsigned char *const *buffers, const unsigned long long *tags, int n) {
    traceBurstTags(buffers, tags, n);
}

int qarelTraceRead(char *buf, int size) {
    struct Out {
        char *buf;
        int size, used;
    } o{buf, size, 0};
    traceFinished(
        false,
        [](const TraceFrame &f, void *arg) {
            auto *o = static_cast<Out *>(arg);
            std::string text = traceFrameText(f);
            if (int(text.size()) > o->size - o->used) return false;
            memcpy(o->buf + o->used, text.data(), text.size());
            o->used += int(text.size());
            return true;
        },
        &o);
    return o.used;
}
#pragma GCC visibility pop
}
