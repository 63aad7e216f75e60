#include "core/trace.h"

#include <arpa/inet.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "core/fatal.h"
#include "qarel.h"

constinit thread_local TraceFrame *tlsTraceFrame __attribute__((tls_model("initial-exec"))) = nullptr;
std::atomic<uint32_t> traceArmed{0};
alignas(64) std::atomic<uint32_t> traceActive{0};

namespace {

// Every arming traces frames base, base + 1, ... base + frames - 1 (claim
// numbers); a claim number names slot number % kTraceMaxFrames of one pool
// that lives as long as the process, so a packet thread that still writes a
// slot of an older trace never writes freed memory; each arming's range
// follows the previous one's, so a frame still in flight keeps its slot to
// itself until kTraceMaxFrames more frames have been armed.
TraceFrame *slots = nullptr;
// An arming as the claimers read it, written by the command thread before
// it publishes the arming in claimWord; kept for the last armings, since a
// claimer may still read the one before the current.
struct Arming {
    std::atomic<uint32_t> number{0};
    std::atomic<uint64_t> base{0};
    std::atomic<uint32_t> frames{0};
    std::atomic<int> port{-1};
};
constexpr int kArmings = 4;
Arming armingAt[kArmings];
// The current arming (low 16 bits of its number) above the frames claimed
// of it so far.  A claim is one compare-and-swap of this word, so the
// claim and the arming it counts against cannot disagree: an arming that
// replaces the word ends every claim of the one before.
std::atomic<uint64_t> claimWord{0};
constexpr int kClaimShift = 32;
constexpr uint64_t kClaimMask = (uint64_t(1) << kClaimShift) - 1;
// Command side, under readLock: the current arming and how far it was read.
std::mutex readLock;
uint32_t armings = 0;
uint64_t armBase = 0;
uint32_t armFrames = 0;
uint64_t readFrom = 0;

thread_local uint64_t nextTag = 0;
thread_local bool tagSet = false;
// Tags of the frames of the thread's current burst, by the buffer each
// frame enters in; burstNext is where the next frame is looked for first
// (frames enter in order).
// The two arrays live on the heap, made at the thread's first tagged burst:
// 4 KB of thread-local storage would not fit the spare static TLS that lets
// a host load the library with dlopen.
struct BurstTags {
    const unsigned char *buffer[kTraceBurstTags];
    uint64_t tag[kTraceBurstTags];
};
thread_local BurstTags *burstTagsOfThread = nullptr;
thread_local int burstTags = 0;
thread_local int burstNext = 0;

// Frees the thread's arrays when the thread ends.
struct BurstTagsOwner {
    ~BurstTagsOwner() {
        delete burstTagsOfThread;
        burstTagsOfThread = nullptr;
        burstTags = 0;
    }
};
thread_local BurstTagsOwner burstTagsOwner;

// A frame of the burst entering in buffer: its tag becomes the pending tag,
// as if the host had named it just before handing the frame in.
void takeBurstTag(const unsigned char *buffer) {
    const BurstTags *b = burstTagsOfThread;
    for (int k = 0; k < burstTags; k++) {
        int i = burstNext + k < burstTags ? burstNext + k : burstNext + k - burstTags;
        if (b->buffer[i] != buffer) continue;
        nextTag = b->tag[i];
        tagSet = true;
        burstNext = i + 1 < burstTags ? i + 1 : 0;
        return;
    }
}

const char *const kDropNames[] = {"length",  "truncated", "noport",   "novlan", "novrf",  "header", "noroute",
                                  "noneigh", "policer",   "acl",      "budget", "limit",  "headroom", "crypto",
                                  "loop"};
const char *const kPuntNames[] = {"control", "local",  "noroute", "ttl",     "mtu",     "acl",
                                  "unknown", "label",  "source",  "fragment"};
static_assert(sizeof(kDropNames) / sizeof(kDropNames[0]) == size_t(DropReason::Count));
static_assert(sizeof(kPuntNames) / sizeof(kPuntNames[0]) == size_t(PuntReason::Count));

}  // namespace

CounterId dropReasonBase = kNoCounter;
CounterId puntReasonBase = kNoCounter;

const char *dropReasonName(DropReason r) {
    return size_t(r) < size_t(DropReason::Count) ? kDropNames[size_t(r)] : "invalid";
}
const char *puntReasonName(PuntReason r) {
    return size_t(r) < size_t(PuntReason::Count) ? kPuntNames[size_t(r)] : "invalid";
}

void reasonsInit() {
    if (dropReasonBase != kNoCounter) return;
    // One row of reasons per data port and one for everything else.
    dropReasonBase = counterAlloc(129 * uint32_t(DropReason::Count));
    puntReasonBase = counterAlloc(129 * uint32_t(PuntReason::Count));
}

CounterPair dropReasonRead(int port, DropReason r) {
    if (dropReasonBase == kNoCounter) return {0, 0};
    return counterRead(dropReasonBase + CounterId(reasonPort(port) * int(DropReason::Count) + int(r)));
}
CounterPair puntReasonRead(int port, PuntReason r) {
    if (puntReasonBase == kNoCounter) return {0, 0};
    return counterRead(puntReasonBase + CounterId(reasonPort(port) * int(PuntReason::Count) + int(r)));
}

void traceClaim(int port, const unsigned char *buffer, int length) {
    if (tlsTraceFrame != nullptr) return;  // a frame re-entering the pipeline goes on recording
    // Before the port filter: a frame of another port that comes back on
    // this one (a sub-interface pair) keeps the tag of the frame it was.
    if (burstTags > 0 && buffer != nullptr) takeBurstTag(buffer);
    uint64_t w = claimWord.load(std::memory_order_acquire);
    uint32_t number, taken;
    uint64_t base;
    for (;;) {
        const Arming &a = armingAt[(w >> kClaimShift) % kArmings];
        number = a.number.load(std::memory_order_relaxed);
        base = a.base.load(std::memory_order_relaxed);
        uint32_t frames = a.frames.load(std::memory_order_relaxed);
        int want = a.port.load(std::memory_order_relaxed);
        taken = uint32_t(w & kClaimMask);
        if ((number & 0xffff) != w >> kClaimShift) return;  // replaced while it was read
        if (taken >= frames) {
            // The arming's frames are all claimed: it is armed no longer
            // (unless a later arming holds the flag).
            traceArmed.compare_exchange_strong(number, 0, std::memory_order_relaxed);
            return;
        }
        if (want >= 0 && want != port) return;
        if (claimWord.compare_exchange_weak(w, w + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
            if (taken + 1 == frames) traceArmed.compare_exchange_strong(number, 0, std::memory_order_relaxed);
            break;
        }
    }
    uint64_t i = base + taken;
    TraceFrame &f = slots[i % kTraceMaxFrames];
    traceActive.fetch_add(1, std::memory_order_relaxed);
    f.done.store(0, std::memory_order_relaxed);
    f.port = port;
    f.length = length;
    f.count = 0;
    f.limited = false;
    f.tag = tagSet ? nextTag : uint64_t(taken) + 1;
    tagSet = false;
    int keep = buffer == nullptr ? 0 : length < kTraceHead ? (length < 0 ? 0 : length) : kTraceHead;
    f.headLen = uint16_t(keep);
    if (keep > 0) memcpy(f.head, buffer + QAREL_HEADROOM, size_t(keep));
    f.claim = i;
    tlsTraceFrame = &f;
    traceAppend(TraceStage::Receive, 0, port, length, 0, 0, nullptr, 0);
}

void traceAppend(TraceStage stage, int code, int a, int b, int c, int len, const uint32_t *key, int words) {
    TraceFrame *f = tlsTraceFrame;
    // The last records are kept for the frame's ends and the note that
    // recording stopped, so a frame that loops still says how it ended.
    bool end = stage == TraceStage::Sent || stage == TraceStage::Punted || stage == TraceStage::Dropped;
    if (f->count >= (end ? kTraceRecords - 1 : kTraceRecords - 4)) {
        if (!end && f->count < kTraceRecords - 1 && !f->limited) {
            f->limited = true;
            TraceRecord &r = f->rec[f->count++];
            memset(&r, 0, sizeof(r));
            r.stage = uint16_t(TraceStage::Limit);
        }
        return;
    }
    TraceRecord &r = f->rec[f->count++];
    r.stage = uint16_t(stage);
    r.code = uint16_t(code);
    r.a = a;
    r.b = b;
    r.c = c;
    r.len = len;
    memset(r.key, 0, sizeof(r.key));
    if (key != nullptr && words > 0) memcpy(r.key, key, size_t(words > 4 ? 4 : words) * 4);
}

void traceFinish() {
    TraceFrame *f = tlsTraceFrame;
    // A frame that ended without a sent, punted or dropped record was
    // discarded on the output side, which counts nothing.
    bool told = false;
    for (int i = 0; i < f->count; i++) {
        auto s = TraceStage(f->rec[i].stage);
        if (s == TraceStage::Sent || s == TraceStage::Punted || s == TraceStage::Dropped) told = true;
    }
    if (!told) {
        int at = f->count < kTraceRecords ? f->count++ : kTraceRecords - 1;  // the last slot stays free for it
        TraceRecord &r = f->rec[at];
        memset(&r, 0, sizeof(r));
        r.stage = uint16_t(TraceStage::Discarded);
    }
    tlsTraceFrame = nullptr;
    f->done.store(uint32_t(f->claim % 0xffffffffu) + 1, std::memory_order_release);
    traceActive.fetch_sub(1, std::memory_order_relaxed);
}

bool traceStillArmed() { return traceArmed.load(std::memory_order_relaxed) != 0; }

void traceNextTag(uint64_t tag) {
    nextTag = tag;
    tagSet = true;
    burstTags = 0;
}

void traceBurstTags(unsigned char *const *buffers, const unsigned long long *tags, int n) {
    tagSet = false;
    burstTags = 0;
    burstNext = 0;
    if (buffers == nullptr || tags == nullptr || n <= 0) return;
    BurstTags *b = burstTagsOfThread;
    if (b == nullptr) {
        b = new (std::nothrow) BurstTags;
        if (b == nullptr) return;  // the burst goes untagged
        (void)&burstTagsOwner;     // its destructor frees the arrays
        burstTagsOfThread = b;
    }
    for (int i = 0; i < n && burstTags < kTraceBurstTags; i++) {
        if (buffers[i] == nullptr) continue;
        b->buffer[burstTags] = buffers[i];
        b->tag[burstTags++] = tags[i];
    }
}

int traceArm(int frames, int port) {
    if (frames < 0) frames = 0;
    if (frames > kTraceMaxFrames) frames = kTraceMaxFrames;
    std::lock_guard<std::mutex> hold(readLock);
    if (slots == nullptr) {
        // Reserved once; pages are backed as frames are traced.
        void *p = mmap(nullptr, sizeof(TraceFrame) * size_t(kTraceMaxFrames), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) qarelFatal("error allocating memory");
        slots = static_cast<TraceFrame *>(p);
    }
    traceArmed.store(0, std::memory_order_relaxed);
    if (++armings == 0) armings = 1;
    armBase += armFrames;
    armFrames = uint32_t(frames);
    readFrom = armBase;
    Arming &a = armingAt[(armings & 0xffff) % kArmings];
    a.number.store(armings, std::memory_order_relaxed);
    a.base.store(armBase, std::memory_order_relaxed);
    a.frames.store(armFrames, std::memory_order_relaxed);
    a.port.store(port < 0 ? -1 : port, std::memory_order_relaxed);
    claimWord.store(uint64_t(armings & 0xffff) << kClaimShift, std::memory_order_release);
    // A frame of an older trace that is still in flight keeps traceActive
    // up until it ends, so its stages go on recording into its own slot and
    // its end clears its thread's frame; nothing here waits for it.
    if (frames > 0) traceArmed.store(armings, std::memory_order_release);
    return frames;
}

int traceFinished(bool all, bool (*fn)(const TraceFrame &f, void *arg), void *arg) {
    std::lock_guard<std::mutex> hold(readLock);
    if (slots == nullptr) return 0;
    uint64_t start = armBase, end = armBase + armFrames;
    uint64_t w = claimWord.load(std::memory_order_acquire);
    uint64_t upTo = start + (w & kClaimMask);
    uint64_t i = all ? start : readFrom;
    for (; i < upTo; i++) {
        const TraceFrame &f = slots[i % kTraceMaxFrames];
        if (f.done.load(std::memory_order_acquire) != uint32_t(i % 0xffffffffu) + 1) break;
        if (!fn(f, arg)) break;
    }
    if (!all) readFrom = i;
    return int(end - i);
}
