// The express lane: routed IPv4 and IPv6 frames whose receiving and sending
// ports and VRF have no feature switched on (state/direct.h, portExpress)
// and whose route leads straight to a plain neighbour.  It does what the
// full path (classify, forward, output, send2neigh, send2subif) does for
// such a frame, with the same counters and the same bytes on the wire, in a
// fraction of the work.
//
// Every check that could send the frame elsewhere than the neighbour of its
// route comes first; only when all pass does the frame change: TTL, MAC
// header, counters, hand-over.  A frame that fails a check goes to the full
// path untouched, which then drops, punts or forwards it as it always does.
// Everything is inline: the lane is a few hundred instructions, and a call
// with its register saves would be a noticeable part of them.
#pragma once

#include <cstring>
#include <type_traits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/checksum.h"
#include "core/counters.h"
#include "core/headers.h"
#include "core/protocols.h"
#include "ingress/stages.h"
#include "qarel.h"
#include "runtime/ifacestat.h"
#include "state/tables.h"

namespace express {

constexpr int kEth = QAREL_HEADROOM;      // where a received frame starts
constexpr int kIp = QAREL_HEADROOM + EthHeader::kSize;  // its untagged IP header

// The VRF the express lane may route family F in from a port whose express
// record is hot, or null.
template <int F>
__attribute__((always_inline)) inline vrf2rib_entry *laneVrfOf(uint64_t hot) {
    if (!(hot & (F == 4 ? kExpressIn4 : kExpressIn6))) return nullptr;
    return F == 4 ? vrf2rib4_find(portExpressVrf(hot)) : vrf2rib6_find(portExpressVrf(hot));
}

// The same for a port.
template <int F>
__attribute__((always_inline)) inline vrf2rib_entry *laneVrf(int port) {
    return laneVrfOf<F>(portExpressOf(port));
}

// The neighbour a route sends to when it is a plain one whose port is a
// data port without output features, or null.  F 0: whatever the sending
// port permits for either family (the caller tests kExpressOut4 and
// kExpressOut6 itself).
template <int F>
__attribute__((always_inline)) inline neigh_entry *plainNeighbour(int32_t command, int32_t nexthop) {
    if (command != kRouteNexthop) return nullptr;
    neigh_entry *n = neigh_find(nexthop);
    if (n == nullptr || n->command != kNeighPlain || n->aclport != n->port) return nullptr;
    int out = n->port;
    if (!(portExpressOf(out) & (F == 4 ? kExpressOut4 : F == 6 ? kExpressOut6 : kExpressOut4 | kExpressOut6)))
        return nullptr;
    if (out >= dataPorts || ifaceStat[out] == nullptr) return nullptr;
    return n;
}

// The checks of next hops by their class (core/fib.h kFibHop) a packet
// thread made, kept while fib4_hopEpoch reads the same (defined in
// ingress/receive.cpp): for each family (of[0] IPv4, of[1] IPv6) and class
// whose next hop is a neighbour plainNeighbour<F> takes, that neighbour and
// its sending port's transmit pair (a null neighbour for a class not
// checked or not plain for the family), and the classes checked.  A block
// of the thread's heap, taken on its first check (static TLS, which a
// library loaded with dlopen has little of, holds only the pointer and the
// epoch): the pointer is set whenever laneHopEpoch matches the epoch, which
// never reads 0.
struct LaneHop {
    neigh_entry *neighbour;
    CounterId tx;  // ifaceBlock(neighbour->port) + kIfaceTx
};
struct LaneHops {
    LaneHop of[2][kFibHopClasses];
    uint64_t seen;
    // The receiving port of the frames handed in alone (lanePort): its
    // context counters (null: none yet), number, counter block and express
    // VRFs (vrf[0] IPv4, [1] IPv6; null where the lane may not route).
    const ifaceStat_entry *stat;
    int32_t port;
    CounterId rx;
    vrf2rib_entry *vrf[2];
    CounterPair *row;  // the thread's counter row (counterRow)
};
extern constinit thread_local uint64_t laneHopEpoch __attribute__((tls_model("initial-exec")));
extern constinit thread_local LaneHops *laneHopTable __attribute__((tls_model("initial-exec")));

// The thread's checks at epoch (filled anew when they were made at another),
// or null when the thread cannot have them.
LaneHops *laneHopsAt(uint64_t epoch);

// Fills the thread's checks (at the current epoch) with the receiving port
// of stat and port; false when they cannot hold it (stat null).
bool lanePortCheck(const ifaceStat_entry *stat, int port);

// The thread's checks with the receiving port of stat (a context's
// counters) and port, or null when the lane cannot route from it.  Its VRFs
// and block stay valid as the neighbours do: a change of the port record,
// its express permissions, a VRF record or the port's counter block steps
// the epoch before anything is retired.  After it, the thread's checks are
// those of this section's epoch.
__attribute__((always_inline)) inline LaneHops *lanePort(const ifaceStat_entry *stat, int port) {
    uint64_t epoch = fib4_hopEpoch.load(std::memory_order_acquire);
    LaneHops *t = laneHopTable;
    if (__builtin_expect(epoch != laneHopEpoch || t->stat != stat || t->port != port, 0)) {
        if (!lanePortCheck(stat, port)) return nullptr;
        t = laneHopTable;
    }
    return t;
}

// The check of a class without a plain neighbour of family (4 or 6) in the
// thread's checks, for both families at once; returns what hopNeighbour<F>
// returns.
const LaneHop *laneHopCheck(uint32_t entry, int family);

// The thread's check of the next hop of an entry with a class:
// plainNeighbour<F> of it in neighbour, or null when it is none.  A
// neighbour found there was checked in an earlier section at the same
// epoch: had its record, its port's permissions or counters, or the class
// changed since, the command thread would have stepped the epoch before
// retiring anything, so the record is still the published one or one the
// retirement waits for this reader to leave.
// With current, the caller found the thread's checks at this section's
// epoch already (lanePort).
template <int F = 4>
__attribute__((always_inline)) inline const LaneHop *hopNeighbour(uint32_t entry, bool current = false) {
    if (!current && __builtin_expect(fib4_hopEpoch.load(std::memory_order_acquire) != laneHopEpoch, 0))
        return laneHopCheck(entry, F);
    const LaneHop *h = &laneHopTable->of[F == 6][(entry >> 24) & (kFibHopClasses - 1)];
    if (__builtin_expect(h->neighbour == nullptr, 0)) return laneHopCheck(entry, F);
    return h;
}

// The flow hash word the full path leaves in the context: addresses,
// protocol and the TCP/UDP ports where the packet holds them (ICMP
// identifiers, counted twice, cancel out).
__attribute__((always_inline)) inline uint32_t portsHash(const unsigned char *transport, int protocol, int bytes) {
    if ((protocol != kIpTcp && protocol != kIpUdp) || bytes < 4) return 0;
    return uint32_t(get16(transport + UdpHeader::kSrcPort)) ^ get16(transport + UdpHeader::kDstPort);
}

// What the frames of a burst that all come from one port and VRF add to
// the counters they share: the receiving port's receive and family pairs
// and the VRF's.  The burst counts them once at its end (burstTallied).
struct Tally {
    CounterPair *row;  // the thread's counter row (counterRow), taken once for the burst
    int64_t packets = 0;
    int64_t rxBytes = 0;
    int64_t vrfBytes = 0;
    bool logged = counterLogged();  // route hits go into the thread's log (sendExpress)
};

// The counts of a frame the lane routes, up to its route's: the receiving
// port's family (in its block rx), the VRF (the two into t instead when
// given; with received, also the receiving port's receive pair) and the
// route.  frame is the length from the MAC header to the end of the IP
// packet.  While the counter logs are on (counterLogged()), the route's hit
// goes into the thread's log instead of its row (core/counters.h).
__attribute__((always_inline)) inline void laneCounts(CounterPair *row, CounterId rx, IfaceCounter family,
                                                      vrf2rib_entry *v, CounterId route, int rxLen, int frame,
                                                      Tally *t, bool received) {
    if (t != nullptr) {
        t->packets++;
        t->rxBytes += rxLen;
        t->vrfBytes += frame;
    } else {
        // The port's pairs from its block's place: one address for both.
        CounterPair *port = row + rx;
        if (received) counterCountIn(port, kIfaceRx, rxLen);
        counterCountIn(port, family, rxLen);
        counterCountIn(row, counterIdOf(v->counters), frame);
    }
    counterCountHit(row, t != nullptr ? t->logged : counterLogged(), route + kRouteHits, frame);
}

// The common end: counters of the receiving port's family (in its block rx), the VRF, route,
// neighbour and sending port (its pair tx; the first two into t instead when given; with
// received, also the receiving port's receive pair, when the caller has not
// counted it), the neighbour's MAC header in front of the ethertype, the
// hand-over.  frame is the length from the MAC header to the end of the IP
// packet.  The route's hit as laneCounts counts it.
__attribute__((always_inline)) inline void sendExpress(packetContext *ctx, CounterPair *row, CounterId rx,
                                                       IfaceCounter family, vrf2rib_entry *v,
                                                       CounterId route, neigh_entry *n, CounterId tx, int rxLen,
                                                       int frame, Tally *t = nullptr, bool received = false) {
    unsigned char *d = ctx->data;
    laneCounts(row, rx, family, v, route, rxLen, frame, t, received);
    counterCountIn(row, counterIdOf(n->counters), frame);
    int out = n->port;
    counterCountIn(row, tx, frame);
    // Both MACs in one copy: the record keeps them side by side, as the
    // header does.
    static_assert(offsetof(neigh_entry, smac) == offsetof(neigh_entry, dmac) + 6);
    memcpy(d + kEth, n->dmac, 12);
    if (sendPack(ctx->dataHandle, d + kEth, frame, out) != 0) {
        ctx->data = nullptr;
        ctx->dataHandle = nullptr;
    }
}

// What the lane takes from a frame before its lookup: the VRF (null when
// the lane declines the frame), the packet's length (IPv6: with its fixed
// header) and TTL or hop limit, the flow hash word, and the route once
// looked up (0: none): its lookup entry (fib4_findEntry, fib6_findEntry).
struct Lane {
    vrf2rib_entry *v;
    int total;
    int ttl;
    uint32_t hash;
    uint32_t handle;
};

// The lane's checks that need no lookup, for a frame of length len (at
// least 54 bytes) in buffer d routed in VRF v: no options, the whole packet
// inside the frame, a TTL that stays above the punt threshold, no RSVP (for
// the control plane).  Reads only the frame.  Without withHash the flow
// hash word stays 0: a burst computes it only for its last frame, whose
// word the context keeps when the burst returns (the lane's frames leave
// through plain neighbours, which pick no bundle member by it).
__attribute__((always_inline)) inline Lane lane4Check(vrf2rib_entry *v, const unsigned char *d, int len,
                                                      bool withHash = true) {
    Lane l{nullptr, 0, 0, 0, 0};
    const unsigned char *h = d + kIp;
    if (v == nullptr || h[Ipv4Header::kVersionIhl] != Ipv4Header::kVersionNoOptions) return l;
    // The fields by their offsets' names rather than the layout's accessors:
    // with the accessors GCC allocates the burst loop's registers otherwise,
    // about one instruction a frame more (bench/NOTES.md).
    int total = get16(h + Ipv4Header::kTotalLength);
    if (total < Ipv4Header::kSize || EthHeader::kSize + total > len) return l;
    int ttl = h[Ipv4Header::kTtl];
    if (ttl < kTtlPuntBelow || h[Ipv4Header::kProtocol] == kIpRsvp) return l;
    l.v = v;
    l.total = total;
    l.ttl = ttl;
    if (withHash)
        l.hash = get32(h + Ipv4Header::kSrc) ^ get32(h + Ipv4Header::kDst) ^ uint32_t(h[Ipv4Header::kProtocol]) ^
                 portsHash(h + Ipv4Header::kSize, h[Ipv4Header::kProtocol], total - Ipv4Header::kSize);
    return l;
}

// The XOR of the eight 32-bit words of the source and destination
// addresses at a (in network order) as host-order values: the XOR of the
// words as loaded, swapped once.
__attribute__((always_inline)) inline uint32_t addressesHash6(const unsigned char *a) {
#if defined(__SSE2__) && defined(__x86_64__)
    __m128i w = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(a)),
                              _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + 16)));
    uint64_t x = uint64_t(_mm_cvtsi128_si64(_mm_xor_si128(w, _mm_unpackhi_epi64(w, w))));
#else
    uint64_t w[4];
    memcpy(w, a, sizeof(w));
    uint64_t x = w[0] ^ w[1] ^ w[2] ^ w[3];
#endif
    uint32_t y = uint32_t(x) ^ uint32_t(x >> 32);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return __builtin_bswap32(y);
#else
    return y;
#endif
}

// The IPv6 lane's checks that need no lookup, as lane4Check's: version 6;
// hop-by-hop options (for the control plane) and fragments take the full
// path.
__attribute__((always_inline)) inline Lane lane6Check(vrf2rib_entry *v, const unsigned char *d, int len,
                                                      bool withHash = true) {
    Lane l{nullptr, 0, 0, 0, 0};
    const unsigned char *h = d + kIp;
    if (v == nullptr || Ipv6Header::version(h) != Ipv6Header::kVersion || Ipv6Header::next(h) == kIpHopByHop ||
        Ipv6Header::next(h) == kIpFragment)
        return l;
    int total = Ipv6Header::payloadLength(h) + Ipv6Header::kSize;
    if (EthHeader::kSize + total > len) return l;
    int hops = h[Ipv6Header::kHopLimit];
    if (hops < kTtlPuntBelow) return l;
    l.v = v;
    l.total = total;
    l.ttl = hops;
    if (!withHash) return l;
    int next = Ipv6Header::next(h);
    l.hash = uint32_t(next) ^ portsHash(h + Ipv6Header::kSize, next, total - Ipv6Header::kSize) ^
             addressesHash6(h + Ipv6Header::kSrc);
    return l;
}

// Where the destination address of the frame in buffer d lies (16 bytes
// in network order, as fib6_findEntryAt takes it).
inline const uint8_t *dst6(const unsigned char *d) {
    return d + kIp + Ipv6Header::kDst;
}

// The route records of family F.
template <int F>
using RouteEntry = std::conditional_t<F == 4, route4_entry, route6_entry>;

// The lane's checks and lookup of a frame of family F in buffer d: l
// filled (from pre when a burst's stages did them), and the lookup entry
// returned (0: the lane declines the frame).  vrf as expressIp's.
template <int F>
__attribute__((always_inline)) inline uint32_t laneFind(const unsigned char *d, int port, int len, const Lane *pre,
                                                       vrf2rib_entry *vrf, Lane &l) {
    if (pre == nullptr && vrf == nullptr) vrf = laneVrf<F>(port);
    l = pre != nullptr ? *pre : F == 4 ? lane4Check(vrf, d, len) : lane6Check(vrf, d, len);
    if (l.v == nullptr) return 0;
    return pre != nullptr ? l.handle
           : F == 4     ? fib4_findEntry(l.v->fib4, get32(d + kIp + Ipv4Header::kDst))
                        : fib6_findEntryAt(l.v->fib6, dst6(d));
}

// The TTL or hop limit of a frame the lane takes, one lower (IPv4: its
// checksum adjusted).
template <int F>
__attribute__((always_inline)) inline void laneStepTtl(unsigned char *d, const Lane &l) {
    if constexpr (F == 4) {
        d[kIp + Ipv4Header::kTtl] = uint8_t(l.ttl - 1);
        checksumAdjust(d + kIp + Ipv4Header::kChecksum, l.ttl, l.ttl - 1);
    } else {
        d[kIp + Ipv6Header::kHopLimit] = uint8_t(l.ttl - 1);
    }
}

// The lane of family F.  With pre, the frame's checks and lookup were done
// ahead (a burst's stages); the lane goes on from them.  With t, the frame's
// receive, family and VRF counts go into it (pre must be given then), its
// receive pair included: the caller has not counted that one.  With
// received (the receiving port's receive pair), a frame the lane takes
// counts it too: a frame handed in alone goes into the lane before anything
// counted it.  With vrf (pre null), the frame is routed in that VRF: the
// caller found it for the port already.  With current, as hopNeighbour's.
template <int F>
__attribute__((always_inline)) inline bool expressIp(packetContext *ctx, CounterId rx, int port, int len,
                                                     const Lane *pre, Tally *t, bool received,
                                                     vrf2rib_entry *vrf = nullptr, bool current = false) {
    unsigned char *d = ctx->data;
    Lane l;
    uint32_t e = laneFind<F>(d, port, len, pre, vrf, l);
    if (e == 0) return false;
    // The route's hit pair, placed by the handle, loads beside the record
    // (a route whose pair is not placed there only loses the prefetch); a
    // burst's stages loaded both already.  An entry with the next hop's
    // class spares the record: its pair is the placed one.  While hits are
    // logged the pair is not counted into, and a frame alone does not
    // prefetch it either: the row line is a random line on 4 KB pages, and
    // its prefetch held about a third of the lane's samples frame by frame
    // at 1M routes with the counter folder on the same core (bench/NOTES.md);
    // the test costs a frame of a small table a few instructions.
    // With current, the thread's checks hold the row (lanePortCheck).
    CounterPair *row = t != nullptr ? t->row : current ? laneHopTable->row : counterRow();
    uint32_t handle = fib4_handle(e);
    if (pre == nullptr && !counterLogged()) __builtin_prefetch(row + tree_placedGuess(handle) + kRouteHits, 1);
    neigh_entry *n;
    CounterId route, tx;
    if (e & kFibHop) {
        const LaneHop *h = hopNeighbour<F>(e, current);
        if (h == nullptr) return false;
        n = h->neighbour;
        tx = h->tx;
        route = CounterId(tree_placedGuess(handle));
    } else {
        auto *r = static_cast<RouteEntry<F> *>(tree_recordAt(handle));
        n = plainNeighbour<F>(r->command, r->nexthop);
        route = counterIdOf(r->counters);
        if (n == nullptr) return false;
        tx = ifaceBlock(n->port) + kIfaceTx;
    }
    ctx->hash = l.hash;
    ctx->sgt = 0;
    laneStepTtl<F>(d, l);
    sendExpress(ctx, row, rx, F == 4 ? kIfaceIpv4 : kIfaceIpv6, l.v, route, n, tx, len, EthHeader::kSize + l.total,
                t, received);
    return true;
}

__attribute__((always_inline)) inline bool express4(packetContext *ctx, CounterId rx, int port, int len,
                                                    const Lane *pre, Tally *t = nullptr,
                                                    bool received = false, vrf2rib_entry *vrf = nullptr,
                                                    bool current = false) {
    return expressIp<4>(ctx, rx, port, len, pre, t, received, vrf, current);
}

__attribute__((always_inline)) inline bool express6(packetContext *ctx, CounterId rx, int port, int len,
                                                    const Lane *pre = nullptr, Tally *t = nullptr,
                                                    bool received = false, vrf2rib_entry *vrf = nullptr,
                                                    bool current = false) {
    return expressIp<6>(ctx, rx, port, len, pre, t, received, vrf, current);
}

// A frame the lane declined whose route leads to a neighbour the lane does
// not send to itself (a tunnel or other encapsulating neighbour, ESP and
// WireGuard among them, a plain one on a port with output port features,
// MACsec, VLAN tags or a bundle, or on a sub-interface): when the
// neighbour's interface has a record and none of the family's output
// features (kExpressHand4, kExpressHand6), what the full path does from its
// output stage on is send2neigh alone, so the frame is counted as the lane
// counts its own, its TTL and the flow hash word set as the lane sets them,
// and it goes to send2neigh, which runs the port's features and counts the
// neighbour and the rest.  Arguments as expressIp's, which must have
// declined the frame (it changed nothing); false, with nothing changed, for
// any other frame.  For frames handed in alone (pre null): the hash word of
// a burst's frames is left out by its stages.  Out of line and apart
// from the lane: it repeats the lane's checks and lookup rather than weigh
// on the lane's own frames, and encapsulation costs far more.
template <int F>
bool handOver(packetContext *ctx, CounterId rx, int port, int len, const Lane *pre, Tally *t, bool received,
              vrf2rib_entry *vrf = nullptr);
extern template bool handOver<4>(packetContext *, CounterId, int, int, const Lane *, Tally *, bool, vrf2rib_entry *);
extern template bool handOver<6>(packetContext *, CounterId, int, int, const Lane *, Tally *, bool, vrf2rib_entry *);

}  // namespace express

// Counts what a burst's frames of one family (kIfaceIpv4 or kIfaceIpv6)
// added up in t: their receiving port's counter block rx, and the VRF v.
inline void burstTallied(CounterPair *row, CounterId rx, IfaceCounter family, const vrf2rib_entry *v,
                         const express::Tally &t) {
    if (t.packets == 0) return;
    counterAddIn(row, rx + kIfaceRx, t.packets, t.rxBytes);
    counterAddIn(row, rx + family, t.packets, t.rxBytes);
    counterAddIn(row, counterIdOf(v->counters), t.packets, t.vrfBytes);
}

// Forwards the frame of length len received on port and returns true, or
// returns false with nothing changed or counted when the frame needs the
// full path.  rx is the counter block of the receiving port (ctx->stat's);
// its receive pair is the caller's to count.  pre as express4's, taken for
// the frame's own family.
__attribute__((always_inline)) inline bool expressForward(packetContext *ctx, CounterId rx, int port, int len,
                                                          const express::Lane *pre = nullptr) {
    if (traceOn() || len < 54) return false;
    int ethertype = get16(ctx->data + kRxEthertypePos);
    if (ethertype == kEthIpv4) return express::express4(ctx, rx, port, len, pre);
    if (ethertype == kEthIpv6) return express::express6(ctx, rx, port, len, pre);
    return false;
}

// The VRFs of the port whose frame a burst prefetched last (frames of a
// burst mostly come from one port), and whether the burst takes its frames
// of each family through the stages (expressStage): every table size does,
// small ones for the counts the stages add up per burst and the frames they
// hand straight to the lane, wide ones also for the misses they overlap.
// wide4 tells an IPv4 table whose lookups and route records miss the
// caches: only there do route records load ahead; wide6 one whose IPv6
// trie does: only there are its lookups taken level by level over the
// frames.  logged: route hits go into the thread's log, so their pairs need
// no prefetch.
struct ExpressAhead {
    int port = -1;
    vrf2rib_entry *v4 = nullptr;
    vrf2rib_entry *v6 = nullptr;
    bool staged4 = false;
    bool staged6 = false;
    bool wide4 = false;
    bool wide6 = false;  // an IPv6 VRF whose trie misses the caches
    bool logged = false;

    void of(int p) {
        if (p == port) return;
        port = p;
        logged = counterLogged();
        v4 = express::laneVrf<4>(p);
        v6 = express::laneVrf<6>(p);
        staged4 = v4 != nullptr;
        staged6 = v6 != nullptr;
        wide4 = v4 != nullptr &&
                std::atomic_ref<fib4_table *>(v4->fib4->table).load(std::memory_order_acquire)->topBits > 16;
        wide6 = v6 != nullptr && fib6_tableOf(v6->fib6)->topBits > 16;
    }
};

// Starts the loads the express lane will need for the frame in buffer (its
// VRF's first lookup step), for frames a burst reaches later.  Reads only
// what lies inside the frame.
inline void expressPrefetch(ExpressAhead &ahead, const unsigned char *buffer, int port, int len) {
    if (buffer == nullptr || len < 54) return;
    ahead.of(port);
    const unsigned char *h = buffer + QAREL_HEADROOM + EthHeader::kSize;
    int ethertype = get16(buffer + kRxEthertypePos);
    if (ethertype == kEthIpv4) {
        if (ahead.v4 != nullptr) route4_prefetch(ahead.v4, Ipv4Header::dst(h));
    } else if (ethertype == kEthIpv6 && ahead.v6 != nullptr) {
        fib6_prefetchAt(ahead.v6->fib6, h + Ipv6Header::kDst);
    }
}

// The loads of the route record of handle h (the fields the lane reads,
// command to nexthop, may straddle two cache lines; the second prefetch
// costs nothing when they do not) and of the route's hit pair in this
// thread's counter row, which the handle places (core/tree.h), unless the
// hits are logged.
template <class Route>
inline void expressRouteAhead(uint32_t h, bool logged) {
    const auto *r = static_cast<const unsigned char *>(tree_recordAt(h));
    __builtin_prefetch(r + offsetof(Route, command));
    __builtin_prefetch(r + offsetof(Route, nexthop) + sizeof(int32_t) - 1);
    if (!logged) __builtin_prefetch(counterRow() + tree_placedGuess(h) + kRouteHits, 1);
}

// The same for a lookup entry: one with the next hop's class needs only
// the hit pair.
template <class Route>
inline void expressRouteAheadEntry(uint32_t e, bool logged) {
    if (e & kFibHop) {
        if (!logged) __builtin_prefetch(counterRow() + tree_placedGuess(e & kFibHopHandles) + kRouteHits, 1);
    } else {
        expressRouteAhead<Route>(e, logged);
    }
}
inline void expressRouteAhead4(uint32_t e, bool logged) { expressRouteAheadEntry<route4_entry>(e, logged); }

// For IPv4 frames looked up in a wide table, the next step once the lookup
// step is in the cache: expressRouteAhead.  Small tables stay in the caches
// and skip it, and so do frames from another port than the last one
// prefetched.
inline void expressPrefetchRoute(const ExpressAhead &ahead, const unsigned char *buffer, int port, int len) {
    if (!ahead.wide4 || port != ahead.port || buffer == nullptr || len < 54) return;
    if (get16(buffer + kRxEthertypePos) != kEthIpv4) return;
    uint32_t e = fib4_findEntry(ahead.v4->fib4, Ipv4Header::dst(buffer + express::kIp));
    if (e != 0) expressRouteAhead4(e, ahead.logged);
}

// The stages of a burst, each over up to
// kExpressStage frames.  First the lane's checks, which need no lookup, and
// the load of the first lookup step: pre.v stays null when the checks fail
// or the frame is not IPv4 or IPv6 for an express VRF of the port the burst
// prefetches for (the lane then checks it again itself).  Reads only what
// lies inside the frame.
constexpr int kExpressStage = 32;

inline void expressStage(const ExpressAhead &ahead, express::Lane &pre, const unsigned char *buffer, int port,
                         int len, bool withHash) {
    pre.v = nullptr;
    if (port != ahead.port || buffer == nullptr || len < 54 || len > QAREL_BUFFER_SIZE - QAREL_HEADROOM) return;
    int ethertype = get16(buffer + kRxEthertypePos);
    if (ethertype == kEthIpv4 && ahead.staged4) {
        pre = express::lane4Check(ahead.v4, buffer, len, withHash);
        if (pre.v != nullptr && ahead.wide4) fib4_prefetch(pre.v->fib4, Ipv4Header::dst(buffer + express::kIp));
    } else if (ethertype == kEthIpv6 && ahead.staged6) {
        pre = express::lane6Check(ahead.v6, buffer, len, withHash);
        // A 16-bit direct table (256 KB) stays in the caches.
        if (pre.v != nullptr && ahead.wide6) fib6_prefetchAt(pre.v->fib6, express::dst6(buffer));
    }
}

// Then the lookups, IPv6 ones level by level over all the frames, and the
// loads of what each route's handle names.
inline void expressStageRoutes(const ExpressAhead &ahead, express::Lane *pre, unsigned char *const *buffers, int n) {
    const uint8_t *addrs[kExpressStage];
    int at[kExpressStage];
    int k = 0;
    for (int j = 0; j < n; j++) {
        if (pre[j].v == nullptr) continue;
        if (pre[j].v == ahead.v4) {
            pre[j].handle = fib4_findEntry(pre[j].v->fib4, Ipv4Header::dst(buffers[j] + express::kIp));
            if (pre[j].handle != 0 && ahead.wide4) expressRouteAhead4(pre[j].handle, ahead.logged);
        } else if (!ahead.wide6) {
            pre[j].handle = fib6_findEntryAt(pre[j].v->fib6, express::dst6(buffers[j]));
        } else {
            addrs[k] = express::dst6(buffers[j]);
            at[k++] = j;
        }
    }
    if (k == 0) return;
    uint32_t handles[kExpressStage];
    fib6_findBurstAt(ahead.v6->fib6, addrs, k, handles);
    for (int i = 0; i < k; i++) {
        pre[at[i]].handle = handles[i];
        if (handles[i] != 0) expressRouteAheadEntry<route6_entry>(handles[i], ahead.logged);
    }
}
