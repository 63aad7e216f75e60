// The host's entry points: a received frame is counted, then routed by the
// express lane where it may be (ingress/express.h) or classified
// (ingress/dispatch.cpp); frames injected on the CPU port are sent as they
// are.  A burst shares one reader section and loads its frames' headers and
// lookups ahead.  Kept apart from classification so that the compiler
// inlines the express lane here without competing with the stages there.
#include <cstring>
#include <new>

#include "core/retire.h"
#include "ingress/express.h"
#include "ingress/stages.h"
#include "runtime/ifacestat.h"
#include "runtime/portstate.h"
#include "state/tables.h"

namespace express {

constinit thread_local uint64_t laneHopEpoch __attribute__((tls_model("initial-exec"))) = 0;
constinit thread_local LaneHops *laneHopTable __attribute__((tls_model("initial-exec"))) = nullptr;

namespace {

// Frees the thread's checks when the thread ends.
struct LaneHopsOwner {
    ~LaneHopsOwner() {
        delete laneHopTable;
        laneHopTable = nullptr;
        laneHopEpoch = 0;
    }
};
thread_local LaneHopsOwner laneHopsOwner;

}  // namespace

LaneHops *laneHopsAt(uint64_t epoch) {
    if (epoch != laneHopEpoch) {
        if (laneHopTable == nullptr) {
            // The thread's first check: once per thread.
            laneHopTable = new (std::nothrow) LaneHops;
            if (laneHopTable == nullptr) return nullptr;
            (void)&laneHopsOwner;  // its destructor frees the block
        }
        *laneHopTable = LaneHops{};
        laneHopEpoch = epoch;
    }
    return laneHopTable;
}

bool lanePortCheck(const ifaceStat_entry *stat, int port) {
    // The epoch first, as laneHopCheck's.
    LaneHops *t = laneHopsAt(fib4_hopEpoch.load(std::memory_order_acquire));
    if (t == nullptr || stat == nullptr) return false;
    uint64_t hot = portExpressOf(port);
    t->stat = stat;
    t->port = port;
    t->rx = ifaceBlockOf(stat);
    t->vrf[0] = laneVrfOf<4>(hot);
    t->vrf[1] = laneVrfOf<6>(hot);
    t->row = counterRow();
    return true;
}

const LaneHop *laneHopCheck(uint32_t entry, int family) {
    // The epoch first: a change after this load steps it again, so a check
    // that read the state after the change is only made again.
    if (laneHopsAt(fib4_hopEpoch.load(std::memory_order_acquire)) == nullptr) return nullptr;
    LaneHops &t = *laneHopTable;
    uint32_t c = (entry >> 24) & (kFibHopClasses - 1);
    uint64_t bit = uint64_t(1) << c;
    if (!(t.seen & bit)) {
        // plainNeighbour<4> and plainNeighbour<6> at once: they differ only
        // in the sending port's permission of their family.
        neigh_entry *n = plainNeighbour<0>(kRouteNexthop, fib4_hopOf(entry));
        uint64_t out = n != nullptr ? portExpressOf(n->port) : 0;
        CounterId tx = n != nullptr ? ifaceBlock(n->port) + kIfaceTx : kNoCounter;
        t.seen |= bit;
        t.of[0][c] = out & kExpressOut4 ? LaneHop{n, tx} : LaneHop{nullptr, kNoCounter};
        t.of[1][c] = out & kExpressOut6 ? LaneHop{n, tx} : LaneHop{nullptr, kNoCounter};
    }
    const LaneHop &mine = t.of[family == 6][c];
    return mine.neighbour != nullptr ? &mine : nullptr;
}

}  // namespace express

namespace {

// Returns true when the express lane took the frame (it used no spare
// buffer).  pre as expressForward's.  Without Express the lane is not
// tried: for frames it refused or declined already.
template <bool Express = true>
__attribute__((always_inline)) inline bool receive(packetContext *ctx, int length, int port,
                                                   const express::Lane *pre) {
    const CounterId stat = ifaceBlockOf(ctx->stat);
    // A length the buffer cannot hold comes from a faulty host: counted as
    // received and dropped, without bytes, and never read.
    if (length < 0 || length > QAREL_BUFFER_SIZE - QAREL_HEADROOM || ctx->data == nullptr || ctx->hdr == nullptr) {
        ifaceCount(stat, kIfaceRx, 0);
        ifaceCount(stat, kIfaceDrop, 0);
        countDropReason(port, DropReason::BadLength, 0);
        if (traceOn()) traceAppend(TraceStage::Dropped, int(DropReason::BadLength), 0, 0);
        return false;
    }
    ifaceCount(stat, kIfaceRx, length);
    if (port == cpuPort) {
        sendInjected(ctx, length);
        return false;
    }
    if (Express && expressForward(ctx, stat, port, length, pre)) return true;
    ctx->hash = 0;
    ctx->sgt = 0;
    processFrom(ctx, port, kRxEthertypePos, length);
    return false;
}

}  // namespace

namespace {

// receive between the trace's start and end; true as receive.
template <bool Express = true>
__attribute__((always_inline)) inline bool receiveTraced(packetContext *ctx, int length, int port,
                                                         const express::Lane *pre = nullptr) {
    if (ctx->stat == nullptr) return false;
    traceBegin(port, ctx->data, length);
    bool express = receive<Express>(ctx, length, port, pre);
    traceEnd();
    return express;
}

}  // namespace

void receiveFrame(packetContext *ctx, int length, int port) { receiveTraced(ctx, length, port); }

namespace {

// A frame handed in alone that the express lane declined, inside the lane's
// reader section: handed to send2neigh where its route leads to a tunnel
// neighbour (express::handOver), else the full path from the start, without
// trying the lane again.
template <int F>
__attribute__((noinline)) void declinedAlone(packetContext *ctx, int length, int port) {
    if (ctx->stat != nullptr && express::handOver<F>(ctx, ifaceBlockOf(ctx->stat), port, length, nullptr, nullptr, true))
        return;
    receiveTraced<false>(ctx, length, port);
}

// A frame handed in alone that the express lane refused: the full path from
// the start in a reader section of its own.
__attribute__((noinline)) void receiveAlone(packetContext *ctx, int length, int port) {
    ReaderSection reading;
    receiveTraced<false>(ctx, length, port);
}

// An IPv4 or IPv6 frame handed in alone whose port's express record hot lets
// its family in goes into the express lane as a burst's frames do (receive
// straight into the lane): when nothing else could claim it (no trace armed
// or running, a context the host filled in, a data port), the lane counts
// its receive pair with the rest only once it takes it.  Otherwise, and when
// the lane declines it, the frame takes the full path from the start.
// The receiving port's VRF and counter block come from the thread's checks
// (express::lanePort) while they hold this port and context counters.
template <int F>
__attribute__((noinline)) void laneAlone(packetContext *ctx, int length, int port) {
    if (!traceIdle() || ctx->hdr == nullptr || port == cpuPort) return receiveAlone(ctx, length, port);
    // Every table and tree pointer of this frame stays valid until the end.
    ReaderSection reading;
    express::LaneHops *t = express::lanePort(ctx->stat, port);
    if (t != nullptr) {
        vrf2rib_entry *v = t->vrf[F == 6];
        if (v != nullptr && (F == 4 ? express::express4(ctx, t->rx, port, length, nullptr, nullptr, true, v, true)
                                    : express::express6(ctx, t->rx, port, length, nullptr, nullptr, true, v, true)))
            return;
    }
    declinedAlone<F>(ctx, length, port);
}

}  // namespace

// A frame that cannot take the express lane is refused before any reader
// section, on its ethertype and its port's express record (a plain word, no
// record behind it): MPLS, bridged and other frames pay a few instructions
// for the lane.
extern "C" void processDataPacket(packetContext *ctx, int length, int port) {
    unsigned char *d = ctx->data;
    if (d != nullptr && unsigned(length) - 54u <= unsigned(QAREL_BUFFER_SIZE - QAREL_HEADROOM - 54)) {
        int ethertype = get16(d + kRxEthertypePos);
        uint64_t hot = portExpressOf(port);
        if (ethertype == kEthIpv4 && (hot & kExpressIn4)) return laneAlone<4>(ctx, length, port);
        if (ethertype == kEthIpv6 && (hot & kExpressIn6)) return laneAlone<6>(ctx, length, port);
    }
    return receiveAlone(ctx, length, port);
}

namespace {

// How many frames ahead a burst starts each load: a frame's headers first,
// then, once they have arrived, its first lookup step, then (wide IPv4
// tables only) its route record and counter pair.  Each distance leaves a
// load about one memory latency to arrive.
constexpr int kHeadersAhead = 12;
constexpr int kSlotAhead = 8;
constexpr int kRecordAhead = 4;

// Starts the loads the frame will need first: its headers.
inline void prefetchFrame(const unsigned char *buffer) {
    if (buffer == nullptr) return;
    __builtin_prefetch(buffer + QAREL_HEADROOM);
    __builtin_prefetch(buffer + QAREL_HEADROOM + 64);
}

}  // namespace

namespace {

// The loads a burst starts at frame i for the frames ahead; Checked for the
// last frames of the burst, where some of them lie past its end.
template <bool Checked>
__attribute__((always_inline)) inline void burstAhead(ExpressAhead &ahead, unsigned char **buffers, const int *lengths,
                                                      const int *ports, int i, int n) {
    if (!Checked || i + kHeadersAhead < n) prefetchFrame(buffers[i + kHeadersAhead]);
    if (!Checked || i + kSlotAhead < n)
        expressPrefetch(ahead, buffers[i + kSlotAhead], ports[i + kSlotAhead], lengths[i + kSlotAhead]);
    if (!Checked || i + kRecordAhead < n)
        expressPrefetchRoute(ahead, buffers[i + kRecordAhead], ports[i + kRecordAhead], lengths[i + kRecordAhead]);
}

// One frame of a burst: its buffer, handle and port into the context and
// back.
template <bool Handles>
__attribute__((always_inline)) inline void burstFrame(packetContext *ctx, unsigned char **buffers, void **handles,
                                                      const int *lengths, const int *ports, int i,
                                                      const express::Lane *pre = nullptr) {
    int port = ports[i];
    unsigned char *buffer = buffers[i];
    ctx->data = buffer;
    ctx->dataHandle = Handles ? handles[i] : buffer;
    ctx->stat = unsigned(port) < unsigned(kMaxPorts) ? ifaceStat[port] : nullptr;
    bool express = receiveTraced(ctx, lengths[i], port, pre);
    buffers[i] = ctx->data;
    if constexpr (Handles) handles[i] = ctx->dataHandle;
    // Only the full path takes spare buffers.
    if (!express &&
        (ctx->spare[0] == nullptr || ctx->spare[1] == nullptr || ctx->spare[2] == nullptr || ctx->spare[3] == nullptr))
        refillContext(ctx);
}

template <bool Handles>
void burst(packetContext *ctx, unsigned char **buffers, void **handles, const int *lengths, const int *ports, int n) {
    ExpressAhead ahead;
    ahead.of(ports[0]);
    if (ahead.staged4 || ahead.staged6) {
        // A burst that starts with a frame from a port with an express VRF:
        // each load a frame needs goes in a stage over up to kExpressStage
        // frames, where the misses of all frames overlap (in wide tables
        // every frame's lookup steps and route record miss the caches, and
        // each load needs the one before); the lane's checks run while the
        // first misses are under way.
        // Frames the stages took go straight into the lane when nothing
        // else could claim them (no trace armed or running, a port with its
        // counters), with the counts they share added up per family.
        int port = ahead.port;
        ifaceStat_entry *stat = unsigned(port) < unsigned(kMaxPorts) ? ifaceStat[port] : nullptr;
        bool straight = traceIdle() && stat != nullptr && port != cpuPort && ctx->hdr != nullptr;
        CounterId rx = straight ? ifaceBlockOf(stat) : kNoCounter;
        CounterPair *row = counterRow();
        express::Tally tally4{row}, tally6{row};
        // The thread's next hop checks at this section's epoch, taken once
        // for the burst.
        bool current = express::laneHopsAt(fib4_hopEpoch.load(std::memory_order_acquire)) != nullptr;
        for (int base = 0; base < n; base += kExpressStage) {
            int m = n - base < kExpressStage ? n - base : kExpressStage;
            unsigned char **b = buffers + base;
            express::Lane pre[kExpressStage];
            for (int j = 0; j < m; j++) prefetchFrame(b[j]);
            // Only the burst's last frame leaves its flow hash word in the
            // context (lane4Check).
            for (int j = 0; j < m; j++)
                expressStage(ahead, pre[j], b[j], ports[base + j], lengths[base + j], base + j == n - 1);
            expressStageRoutes(ahead, pre, b, m);
            for (int j = 0; j < m; j++) {
                int i = base + j;
                if (straight && pre[j].v != nullptr) {
                    ctx->data = buffers[i];
                    ctx->dataHandle = Handles ? handles[i] : buffers[i];
                    ctx->stat = stat;
                    bool four = pre[j].v == ahead.v4;  // else IPv6: the stages take no other frames
                    if (four ? express::express4(ctx, rx, port, lengths[i], &pre[j], &tally4, false, nullptr, current)
                             : express::express6(ctx, rx, port, lengths[i], &pre[j], &tally6, false, nullptr, current)) {
                        buffers[i] = ctx->data;
                        if constexpr (Handles) handles[i] = ctx->dataHandle;
                        continue;
                    }
                    // Declined after all (no plain neighbour): as any frame.
                }
                burstFrame<Handles>(ctx, buffers, handles, lengths, ports, i, pre[j].v != nullptr ? &pre[j] : nullptr);
            }
        }
        if (straight) {
            if (ahead.v4 != nullptr) burstTallied(row, rx, kIfaceIpv4, ahead.v4, tally4);
            if (ahead.v6 != nullptr) burstTallied(row, rx, kIfaceIpv6, ahead.v6, tally6);
        }
        return;
    }
    // The first frames get what the loop would have started for them.
    for (int j = 0; j < n && j < kHeadersAhead; j++) prefetchFrame(buffers[j]);
    for (int j = 0; j < n && j < kSlotAhead; j++) expressPrefetch(ahead, buffers[j], ports[j], lengths[j]);
    for (int j = 0; j < n && j < kRecordAhead; j++) expressPrefetchRoute(ahead, buffers[j], ports[j], lengths[j]);
    int i = 0;
    for (; i + kHeadersAhead < n; i++) {
        burstAhead<false>(ahead, buffers, lengths, ports, i, n);
        burstFrame<Handles>(ctx, buffers, handles, lengths, ports, i);
    }
    for (; i < n; i++) {
        burstAhead<true>(ahead, buffers, lengths, ports, i, n);
        burstFrame<Handles>(ctx, buffers, handles, lengths, ports, i);
    }
}

}  // namespace

extern "C" void processDataBurst(packetContext *ctx, unsigned char **buffers, void **handles, const int *lengths,
                                 const int *ports, int n) {
    if (ctx == nullptr || buffers == nullptr || lengths == nullptr || ports == nullptr || n <= 0) return;
    // One section for the burst: the frames' own sections nest inside it.
    ReaderSection reading;
    unsigned char *ownData = ctx->data;
    void *ownHandle = ctx->dataHandle;
    ifaceStat_entry *ownStat = ctx->stat;
    if (handles != nullptr)
        burst<true>(ctx, buffers, handles, lengths, ports, n);
    else
        burst<false>(ctx, buffers, handles, lengths, ports, n);
    ctx->data = ownData;
    ctx->dataHandle = ownHandle;
    ctx->stat = ownStat;
}
