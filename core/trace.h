// Packet trace: for a number of frames, every stage a frame passes appends a
// fixed-size record of what it looked up and decided, and how the frame
// ended.  Disarmed, a frame costs one predictable branch at the entry and
// one thread-local test per stage; armed, the entry claims one slot of a
// pool of N frames (one atomic step, only while armed), so exactly N frames
// are recorded, each by the one thread that handles it.
//
// Drop and punt reasons are named here too: every drop and punt counts
// under its reason per receiving port, traced or not.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/counters.h"

// Why a frame was dropped.  The names are the words of the export lines and
// the console.
enum class DropReason : uint8_t {
    BadLength,      // length the buffer cannot hold, or a frame too short
    Truncated,      // a header runs past the end of the frame
    NoPort,         // the interface has no record, or refuses the ethertype
    NoVlan,         // VLAN or PPPoE session not found
    NoVrf,          // the VRF of the interface does not exist
    BadHeader,      // malformed IP, MPLS or tunnel header
    NoRoute,        // route or label entry says drop, or nothing to forward to
    NoNeighbour,    // neighbour not found
    Policer,        // policer without budget
    Acl,            // denied by an access list
    PuntBudget,     // a budgeted punt while the budget was spent
    PuntLimit,      // the ceiling of punts per port and second
    Headroom,       // no room in front of the frame for a header
    Crypto,         // failed integrity, padding or replay check
    Loop,           // re-entered classification more often than a frame may
    Count
};

// Why a frame was punted to the control plane.
enum class PuntReason : uint8_t {
    Control,   // a control protocol (ARP, LACP, LLDP, PPP control, ...)
    Local,     // for the router itself
    NoRoute,   // no route
    Ttl,       // TTL or hop limit below 3
    Mtu,       // larger than the path MTU
    Acl,       // an access-list entry or a miss asks for it
    Unknown,   // an ethertype or MAC address the data plane does not know
    Label,     // label entry asks for it
    Source,    // the strict source check found another interface
    Fragment,  // a fragment where the whole packet is needed (tunnel, policy routing)
    Count
};

const char *dropReasonName(DropReason r);
const char *puntReasonName(PuntReason r);

// Stages of a traced frame.
enum class TraceStage : uint16_t {
    Receive,    // a = port, b = length
    Port,       // a = interface, code = port mode, b = VRF or bridge
    Vlan,       // a = sub-interface, b = VLAN id or session
    Label,      // key[0] = label, code = label command, a = VRF or neighbour
    Route,      // code = route command, a = VRF, b = next hop, key = prefix, len = prefix length, c = family
    Acl,        // a = entry sequence (-1: no entry matched), code = action
    Nat,        // key = new address, a = new port, c = family
    Tunnel,     // a = tunnel interface, code = kind
    Bridge,     // a = bridge, b = output interface (or -1 flooded)
    Flood,      // a = members copied, b = members skipped
    Sent,       // a = port, b = length
    Punted,     // a = interface, code = reason, b = length
    Dropped,    // code = reason, b = bytes
    Limit,      // recording stopped: the frame passed more stages than a record holds
    Discarded,  // ended on the output side without being sent (egress drops silently)
};

struct TraceRecord {
    uint16_t stage;
    uint16_t code;
    int32_t a, b, c;
    int32_t len;
    uint32_t key[4];
};
static_assert(sizeof(TraceRecord) == 36, "fixed-size records");

constexpr int kTraceRecords = 32;    // stages one frame records at most
constexpr int kTraceHead = 96;       // leading bytes of the frame kept
constexpr int kTraceMaxFrames = 100000;
constexpr int kTraceBurstTags = 256;  // frames of one burst that can be tagged

struct TraceFrame {
    std::atomic<uint32_t> done;  // set (release) when the frame has ended
    int32_t port;
    int32_t length;
    int32_t count;               // records used
    bool limited;                // recording stopped early
    uint64_t tag;                // the host's frame number, or the arrival order
    uint64_t claim;              // claim number (see trace.cpp)
    uint16_t headLen;
    uint8_t head[kTraceHead];
    TraceRecord rec[kTraceRecords];
};

// The frame the calling thread is recording, or null.  Initial-exec TLS.
extern constinit thread_local TraceFrame *tlsTraceFrame __attribute__((tls_model("initial-exec")));
// The number of the arming whose frames are still to be claimed, or 0 when
// none is; read on every frame.  The claimer that takes an arming's last
// frame clears it only while it still holds that arming's number, so it
// never disarms a trace armed after the one it claimed for.  Hidden, so
// that the library reads it with one PC-relative load, not through the GOT.
extern std::atomic<uint32_t> traceArmed __attribute__((visibility("hidden")));
// How many traced frames are in flight (claimed and not ended), of the
// current trace or of one it replaced or cancelled; zero while none is.  A
// frame counts itself from its claim to its end, so its own thread always
// reads it non-zero meanwhile.  The stages test it first, the thread-local
// frame second.  Written only while frames are traced.
extern std::atomic<uint32_t> traceActive __attribute__((visibility("hidden")));

// Whether frames are still to be claimed by the current trace (any thread).
bool traceStillArmed();
// Entry of a frame: when armed, claims a slot for it (port filter, count);
// buffer is the context's data buffer (the frame starts at its headroom),
// or null.
void traceClaim(int port, const unsigned char *buffer, int length);
// End of the frame's pass: publishes the slot.
void traceFinish();
void traceAppend(TraceStage stage, int code, int a, int b, int c = 0, int len = 0, const uint32_t *key = nullptr,
                 int words = 0);

// Packet path.  The entry test: one relaxed load and a branch.  A build
// with QAREL_NO_TRACE (for measuring what the tests cost) has none.
#ifndef QAREL_NO_TRACE
inline void traceBegin(int port, const unsigned char *buffer, int length) {
    if (__builtin_expect(traceArmed.load(std::memory_order_relaxed), 0)) traceClaim(port, buffer, length);
}
inline void traceEnd() {
    if (__builtin_expect(traceActive.load(std::memory_order_relaxed), 0) && tlsTraceFrame != nullptr) traceFinish();
}
#else
inline void traceBegin(int, const unsigned char *, int) {}
inline void traceEnd() {}
#endif
// Whether the calling thread records the frame it handles: stages test it
// before they gather what they record, so a disarmed trace costs a
// thread-local load and a predictable branch, nothing more.
#ifndef QAREL_NO_TRACE
inline bool traceOn() {
    return __builtin_expect(traceActive.load(std::memory_order_relaxed), 0) && tlsTraceFrame != nullptr;
}
#else
inline bool traceOn() { return false; }
#endif
// Whether no trace is armed or running: a burst that finds it so may take
// its frames past the trace's entry and exit tests (an arming during the
// burst applies from the next one).
#ifndef QAREL_NO_TRACE
inline bool traceIdle() {
    return !traceArmed.load(std::memory_order_relaxed) && !traceActive.load(std::memory_order_relaxed);
}
#else
inline bool traceIdle() { return true; }
#endif

// Reason counters: per data port, one pair per reason.
void reasonsInit();
extern CounterId dropReasonBase;
extern CounterId puntReasonBase;
inline int reasonPort(int port) { return port >= 0 && port < 128 ? port : 128; }
inline void countDropReason(int port, DropReason r, int bytes) {
    counterCount(dropReasonBase + CounterId(reasonPort(port) * int(DropReason::Count) + int(r)), bytes);
}
inline void countPuntReason(int port, PuntReason r, int bytes) {
    counterCount(puntReasonBase + CounterId(reasonPort(port) * int(PuntReason::Count) + int(r)), bytes);
}
CounterPair dropReasonRead(int port, DropReason r);
CounterPair puntReasonRead(int port, PuntReason r);

// Command side (console, hosts): arms the trace for the next frames frames
// received on port (-1: any port); a new arming replaces the previous
// trace, and frames = 0 cancels it.  Frames of the trace it replaces that
// are in flight go on recording into their own slots until they end.
// Returns the number armed (capped at kTraceMaxFrames).
int traceArm(int frames, int port);
// Hands the frames of the current trace that have ended and were not handed
// out yet to fn, in arrival order, up to the first that has not ended (or
// until fn returns false: that frame stays for the next call); with
// all set, every ended frame of the trace so far.  Returns how many of the
// armed frames have not ended (or not arrived) yet.
int traceFinished(bool all, bool (*fn)(const TraceFrame &f, void *arg), void *arg);
// Sets the tag of the next frame the calling thread starts (hosts pass
// their frame number); forgets the tags of a burst.
void traceNextTag(uint64_t tag);
// Tags the frames of the calling thread's next burst by buffer: the frame
// that enters in buffers[i] is tagged tags[i] (the first kTraceBurstTags
// buffers that are not null; n <= 0 forgets them).  They stay in force until
// the next call of either function.  Only a traced frame's entry looks the
// tags up, so frames pay nothing while no trace is armed.
void traceBurstTags(unsigned char *const *buffers, const unsigned long long *tags, int n);
