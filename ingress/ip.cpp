// IPv4 and IPv6 forwarding: header checks, the ingress filter chain, TTL,
// sampler, policy routing, the route lookup and the route's action, the
// output stage and local delivery.
#include "ingress/ip.h"

#include <cstring>

#include "core/checksum.h"
#include "core/context.h"
#include "core/headers.h"
#include "core/live.h"
#include "core/protocols.h"
#include "egress/neigh.h"
#include "ingress/filter.h"
#include "ingress/stages.h"
#include "runtime/ifacestat.h"
#include "runtime/portstate.h"
#include "state/features.h"
#include "state/tables.h"

namespace {

// An ingress record with every option off and no lists, for callers that
// route without one.
port2vrf_entry noPort;

// What a forwarding pass asks for next: the packet is finished, or its
// payload is routed again (decapsulation into another VRF).
enum class Next { done, again4, again6 };

// One packet being routed.  pos is where punts and drops report the frame
// from; hdr is the IP header, tp the transport position, T the IP length.
template <int F>
struct Pkt {
    using Ace = std::conditional_t<F == 4, ace4_entry, ace6_entry>;
    packetContext *ctx;
    unsigned char *data;
    port2vrf_entry *prt;
    int iface;
    int &pos;
    int hdr;
    int &len;
    int T = 0;
    int tp = 0;
    bool fragment = false;
    bool laterFragment = false;  // not the first fragment: no transport header to edit
    int ttl = 0;                 // the TTL / hop limit once decremented (or set)
    Ace key{};
    // set when the payload is routed again
    int nextVrf = 0;
    int nextHdr = 0;
};

template <int F>
constexpr int ethOf() {
    return F == 4 ? kEthIpv4 : kEthIpv6;
}

template <int F>
inline void drop(Pkt<F> &p, DropReason why) {
    doDrop(p.ctx, p.pos, p.len, why);
}
template <int F>
inline void punt(Pkt<F> &p, bool budgeted, PuntReason why) {
    doPunt(p.ctx, p.iface, p.pos, p.len, budgeted, why);
}

// Carries out a verdict other than pass: the punt or the drop.
template <int F>
[[gnu::noinline]] void endBy(Pkt<F> &p, Verdict v) {
    switch (v) {
        case Verdict::pass:
            break;
        case Verdict::puntBudget:
            punt(p, true, PuntReason::Acl);
            break;
        case Verdict::puntFree:
            punt(p, false, PuntReason::Acl);
            break;
        case Verdict::drop:  // only a policed list drops
            drop(p, DropReason::Policer);
            break;
    }
}

// Carries out a filter verdict; true when the packet ended.  A pass, what
// nearly every packet gets, costs a compare.
template <int F>
inline bool ended(Pkt<F> &p, Verdict v) {
    if (v == Verdict::pass) return false;
    endBy(p, v);
    return true;
}

// The field of the packet's family out of an IPv4 / IPv6 pair of a record.
template <int F, class T>
constexpr const T &byFamily(const T &v4, const T &v6) {
    if constexpr (F == 4)
        return v4;
    else
        return v6;
}

template <int F>
using Route = std::conditional_t<F == 4, route4_entry, route6_entry>;
template <int F>
using Insp = std::conditional_t<F == 4, insp4_entry, insp6_entry>;

template <int F>
inline vrf2rib_entry *vrfFind(int vrf) {
    if constexpr (F == 4)
        return vrf2rib4_find(vrf);
    else
        return vrf2rib6_find(vrf);
}

template <int F>
inline Route<F> *lookup(vrf2rib_entry *v, const typename Pkt<F>::Ace &key, bool source) {
    if constexpr (F == 4)
        return route4_lpm(v, source ? key.srcAddr : key.dstAddr);
    else
        return route6_lpm(v, source ? key.srcAddr : key.dstAddr);
}

// The TTL / hop-limit byte of the header.
template <int F>
inline unsigned char &ttlByte(Pkt<F> &p) {
    return p.data[p.hdr + (F == 4 ? Ipv4Header::kTtl : Ipv6Header::kHopLimit)];
}

// Writes a new TTL, keeping the IPv4 header checksum valid.
template <int F>
inline void setTtl(Pkt<F> &p, int value) {
    unsigned char &b = ttlByte(p);
    int old = b;
    b = uint8_t(value);
    if constexpr (F == 4) checksumAdjust(p.data + p.hdr + Ipv4Header::kChecksum, old, b);
}

// Clamps the MSS of a TCP SYN (the first fragment at most).
template <int F>
inline void clampMss(Pkt<F> &p, int clamp) {
    if (clamp <= 0 || p.key.protocol != kIpTcp || p.laterFragment) return;
    if (!TcpHeader::fits(p.tp, p.len)) return;
    if (!TcpHeader::syn(p.data + p.tp)) return;
    adjustMss(p.data, p.tp, frameEnd(p.len), clamp);
}

// Ports of the packet key from the transport position, where the bytes are
// there (for a later fragment they are whatever the fragment carries).
template <int F>
inline void readPorts(Pkt<F> &p) {
    packetKeyPorts(p.data, p.tp, frameEnd(p.len), p.key);
}

// Header checks, fragment state and the packet key: false when the packet
// was dropped.
bool parse(Pkt<4> &p) {
    unsigned char *d = p.data;
    int h = p.hdr;
    if (!Ipv4Header::fits(h, p.len)) return false;
    const unsigned char *ip = d + h;
    if (Ipv4Header::version(ip) != Ipv4Header::kVersion || Ipv4Header::ihl(ip) < Ipv4Header::kMinIhl) return false;
    int ihl = Ipv4Header::headerBytes(ip);
    p.T = Ipv4Header::totalLength(ip);
    if (p.T < ihl || h + p.T - QAREL_HEADROOM > p.len) return false;
    p.len = h + p.T - QAREL_HEADROOM;
    p.tp = h + ihl;
    int frag = Ipv4Header::fragment(ip);
    p.fragment = (frag & Ipv4Header::kMoreOrOffset) != 0;
    p.laterFragment = (frag & Ipv4Header::kOffsetMask) != 0;
    packetKey4(d + h, p.ctx->sgt, p.key);
    readPorts(p);
    p.ctx->hash ^= packetKeyHash(p.key);
    return true;
}

bool parse(Pkt<6> &p) {
    unsigned char *d = p.data;
    int h = p.hdr;
    if (!Ipv6Header::fits(h, p.len)) return false;
    if (Ipv6Header::version(d + h) != Ipv6Header::kVersion) return false;
    p.T = Ipv6Header::payloadLength(d + h) + Ipv6Header::kSize;
    if (h + p.T - QAREL_HEADROOM > p.len) return false;
    p.len = h + p.T - QAREL_HEADROOM;
    memset(&p.key, 0, sizeof(p.key));
    int next = Ipv6Header::next(d + h);
    p.tp = h + Ipv6Header::kSize;
    if (next == kIpFragment) {
        // the fragment header must be inside the packet
        if (!Ipv6Fragment::fits(p.tp, p.len)) return false;
        p.fragment = true;
        p.laterFragment = Ipv6Fragment::later(d + p.tp);
        next = d[p.tp + Ipv6Fragment::kNext];
        p.tp += Ipv6Fragment::kSize;
    }
    packetKey6(d + h, next, p.ctx->sgt, p.key);
    readPorts(p);
    p.ctx->hash ^= packetKeyHash(p.key);
    return true;
}

// The step of a frame's family and the family's feature of a pair
// (state/features.h).
template <int F>
constexpr FeatureStep kInputStep = F == 4 ? FeatureStep::Input4 : FeatureStep::Input6;
template <int F>
constexpr FeatureStep kVrfStep = F == 4 ? FeatureStep::Vrf4 : FeatureStep::Vrf6;
template <int F>
constexpr FeatureStep kOutputStep = F == 4 ? FeatureStep::Output4 : FeatureStep::Output6;

// Source check; true when the packet ended.
template <int F>
bool sourceCheck(Pkt<F> &p, vrf2rib_entry *v) {
    featureRuns<kInputStep<F>, byFamilyFeature<F>(Feature::Verify4, Feature::Verify6)>();
    int mode = liveLoad(byFamily<F>(p.prt->verify4, p.prt->verify6));
    if (mode <= 0) return false;
    Route<F> *r = lookup<F>(v, p.key, true);
    if (r == nullptr) {
        punt(p, true, PuntReason::NoRoute);
        return true;
    }
    counterCountAt(r->counters, kRouteSourceHits, p.len);
    if (r->command == kRouteDrop) {
        drop(p, DropReason::NoRoute);
        return true;
    }
    if (mode == 1) return false;
    if (r->command == kRouteGroup) {
        if (nhgroup_reaches(r->nexthop, p.iface)) return false;
        punt(p, true, PuntReason::Source);
        return true;
    }
    neigh_entry *n = neigh_find(r->nexthop);
    if (n == nullptr || n->aclport != p.iface) {
        punt(p, true, PuntReason::Source);
        return true;
    }
    return false;
}

// NAT: rewrite by the VRF's translation of the flow, or punt a flow that
// natCfg selects so the control plane sets one up; true when the packet
// ended.
template <int F>
bool nat(Pkt<F> &p, vrf2rib_entry *v) {
    featureRuns<kVrfStep<F>, byFamilyFeature<F>(Feature::Nat4, Feature::Nat6)>();
    if (p.fragment || !listCreated(v->natCfg)) return false;
    using Nat = std::conditional_t<F == 4, nat4_entry, nat6_entry>;
    Insp<F> k;  // same leading five fields as the translation key
    inspKey(p.key, true, k);
    Nat *t = table_lookup_t<Nat>(&v->nat, &k);
    if (t == nullptr) {
        auto *e = search_ace(v->natCfg, p.key, p.T);
        if (e != nullptr && e->action == kAclPermit) {
            punt(p, false, PuntReason::Acl);
            return true;
        }
        return false;
    }
    unsigned char *d = p.data;
    int h = p.hdr;
    int tp = p.tp;
    // The transport fields are rewritten together with the addresses: a
    // segment too short to hold them is dropped before anything changes.
    int need = p.key.protocol == kIpTcp   ? TcpHeader::kChecksum + 2
               : p.key.protocol == kIpUdp ? UdpHeader::kSize
               : p.key.protocol == kIpIcmp || p.key.protocol == kIpIcmp6 ? IcmpHeader::kId + 2
                                                                          : 0;
    if (!frameHas(tp, need, p.len)) {
        drop(p, DropReason::Truncated);
        return true;
    }
    counterCount(t->counter, p.len);
    if (traceOn()) {
        if constexpr (F == 4)
            traceAppend(TraceStage::Nat, 0, t->newSrcPort, 0, 4, 0, &t->newSrcAddr, 1);
        else
            traceAppend(TraceStage::Nat, 0, t->newSrcPort, 0, 6, 0, t->newSrcAddr, 4);
    }
    if constexpr (F == 4) {
        put32(d + h + Ipv4Header::kSrc, t->newSrcAddr);
        put32(d + h + Ipv4Header::kDst, t->newDstAddr);
        checksumSub(d + h + Ipv4Header::kChecksum, t->ipSumAdj);
        p.key.srcAddr = t->newSrcAddr;
        p.key.dstAddr = t->newDstAddr;
    } else {
        for (int i = 0; i < 4; i++) {
            put32(d + h + Ipv6Header::kSrc + 4 * i, t->newSrcAddr[i]);
            put32(d + h + Ipv6Header::kDst + 4 * i, t->newDstAddr[i]);
            p.key.srcAddr[i] = t->newSrcAddr[i];
            p.key.dstAddr[i] = t->newDstAddr[i];
        }
    }
    switch (p.key.protocol) {
        case kIpTcp:
            put16(d + tp + TcpHeader::kSrcPort, uint32_t(t->newSrcPort));
            put16(d + tp + TcpHeader::kDstPort, uint32_t(t->newDstPort));
            checksumSub(d + tp + TcpHeader::kChecksum, t->l4SumAdj);
            p.key.srcPort = t->newSrcPort;
            p.key.dstPort = t->newDstPort;
            break;
        case kIpUdp: {
            put16(d + tp + UdpHeader::kSrcPort, uint32_t(t->newSrcPort));
            put16(d + tp + UdpHeader::kDstPort, uint32_t(t->newDstPort));
            // 0 means "no checksum" and stays so; an adjusted sum that comes
            // out as 0 is sent as its other form, 0xffff
            unsigned char *sum = d + tp + UdpHeader::kChecksum;
            if (loadHost16(sum) != 0) {
                checksumSub(sum, t->l4SumAdj);
                if (loadHost16(sum) == 0) storeHost16(sum, 0xffff);
            }
            p.key.srcPort = t->newSrcPort;
            p.key.dstPort = t->newDstPort;
            break;
        }
        case kIpIcmp:
        case kIpIcmp6:
            put16(d + tp + IcmpHeader::kId, uint32_t(t->newDstPort));
            checksumSub(d + tp + IcmpHeader::kChecksum, t->l4SumAdj);
            p.key.srcPort = p.key.dstPort = t->newDstPort;
            break;
        default:
            break;
    }
    return false;
}

// Copy of the packet to the control plane, marked by bit 31 of the
// interface word.  Without a spare buffer (or room in front of the header)
// the copy is left out and counted.  The packet itself goes on either way,
// with its ethertype in front of the header.
template <int F>
void sample(Pkt<F> &p) {
    packetContext *ctx = p.ctx;
    unsigned char *d = p.data;
    int start = p.hdr - 2 - EthHeader::kMacs - CpuPortHeader::kSize;
    bool room = start >= 0 && spareReady(ctx);
    bool copied = false;
    if (room) {
        // The copy is built in the spare buffer at the offsets it would have
        // in front of the header: building it in place would overwrite the
        // MAC header area whenever the header sits deeper than an untagged
        // frame's.
        unsigned char *s = ctx->spare[3];
        writeCpuPortHeader(s + start, uint32_t(p.iface) | CpuPortHeader::kSampled, d + QAREL_HEADROOM);
        put16(s + p.hdr - 2, ethOf<F>());
        memcpy(s + p.hdr, d + p.hdr, size_t(frameEnd(p.len) - p.hdr));
        copied = true;
    } else {
        copySkippedCount(ctx->stat, frameEnd(p.len) - p.hdr);
    }
    put16(d + p.hdr - 2, ethOf<F>());
    p.pos = p.hdr - 2;
    if (!copied || cpuPort < 0 || cpuPort >= dataPorts) return;
    transmitFrame(ctx->spare[3], ctx->spareHandle[3], ctx->spare[3] + start, frameEnd(p.len) - start, cpuPort);
}

// Output stage towards neighbour n (route command 1, policy routing 3).
template <int F>
void output(Pkt<F> &p, neigh_entry *n) {
    port2vrf_entry *out = port2vrf_find(n->aclport);
    if (out == nullptr) return drop(p, DropReason::NoPort);
    constexpr FeatureStep S = kOutputStep<F>;
    featureRuns<S, byFamilyFeature<F>(Feature::Pmtud4Out, Feature::Pmtud6Out)>();
    int pmtud = liveLoad(byFamily<F>(out->pmtud4out, out->pmtud6out));
    if (pmtud > 0 && p.T > pmtud) return punt(p, true, PuntReason::Mtu);
    featureRuns<S, byFamilyFeature<F>(Feature::OutAcl4, Feature::OutAcl6)>();
    if (ended(p, filterInspect<typename Pkt<F>::Ace, Insp<F>>(byFamily<F>(out->outacl4, out->outacl6),
                                                              byFamily<F>(out->insp4, out->insp6), p.key, false,
                                                              p.fragment, p.len, p.T)))
        return;
    featureRuns<S, byFamilyFeature<F>(Feature::Mss4Out, Feature::Mss6Out)>();
    clampMss(p, liveLoad(byFamily<F>(out->tcpmss4out, out->tcpmss6out)));
    featureRuns<S, byFamilyFeature<F>(Feature::TtlSet4Out, Feature::TtlSet6Out)>();
    int ttl = liveLoad(byFamily<F>(out->ttlset4out, out->ttlset6out));
    if (ttl > 0) setTtl(p, ttl);
    int et = p.hdr - 2;
    if (et < 0) return drop(p, DropReason::Headroom);
    put16(p.data + et, ethOf<F>());
    featureRuns<S, byFamilyFeature<F>(Feature::OutQos4, Feature::OutQos6)>();
    if (ended(p, policedList(byFamily<F>(out->outqos4, out->outqos6), kPolicerQosOut, 0, p.key, p.fragment, p.T + 2)))
        return;
    send2neigh(p.ctx, n, et, p.len, ethOf<F>());
}

// Pushes n header bytes in front of the IP header; false when they would
// not fit with the ethertype in front.
template <int F>
inline bool pushRoom(Pkt<F> &p, int n) {
    return headroomFor(p.hdr, n + 2);
}

// The TTL of the headers a route pushes (labels, PolKA, multicast label
// copies): the new TTL, or 255 where the port's mplsttl option says so.
template <int F>
inline int pushedTtl(const Pkt<F> &p) {
    return liveLoad(byFamily<F>(p.prt->mplsttl4, p.prt->mplsttl6)) | p.ttl;
}

// The label stack entry pushed by labelled routes: traffic class 0, the
// pushed TTL.
template <int F>
inline void putRouteLabel(Pkt<F> &p, int at, int32_t label, bool bottom) {
    uint32_t ttl = uint32_t(pushedTtl(p)) & 0xff;
    put32(p.data + at, labelStackEntry(label, (bottom ? 0x100u : 0u) | ttl));
}

// Pushes the bottom label, and the top label over it when there is one, in
// front of the IP header and sends through neighbour nexthop (labelled and
// VPN routes, policy routing to a label).
template <int F>
void sendLabelled(Pkt<F> &p, int32_t nexthop, int32_t bottom, const int32_t *top) {
    int bytes = (top != nullptr ? 2 : 1) * MplsLabel::kSize;
    if (!pushRoom(p, bytes)) return drop(p, DropReason::Headroom);
    putRouteLabel(p, p.hdr - MplsLabel::kSize, bottom, true);
    if (top != nullptr) putRouteLabel(p, p.hdr - bytes, *top, false);
    sendToNeighbour(p.ctx, nexthop, p.hdr - bytes, p.len, kEthMpls);
}

// Local delivery: tunnel termination, multicast, control-plane policing.
template <int F>
void local(Pkt<F> &p, vrf2rib_entry *v) {
    using Tun = std::conditional_t<F == 4, tun4_entry, tun6_entry>;
    using Mroute = std::conditional_t<F == 4, mroute4_entry, mroute6_entry>;
    Insp<F> k;  // the tunnel key has the inspection key's layout
    inspKey(p.key, true, k);
    Tun *t = table_lookup_t<Tun>(&v->tunnels, &k);
    if (t == nullptr && k.protocol == kIpUdp) {
        // an exact entry wins; else one of a kind that takes any source port
        k.srcPort = kTunAnyPort;
        t = table_lookup_t<Tun>(&v->tunnels, &k);
    }
    if (t != nullptr) {
        if (p.fragment) return punt(p, true, PuntReason::Fragment);
        counterCountAt(t->counters, 0, p.len);
        if constexpr (F == 4)
            terminateTunnel4(p.ctx, t, p.prt, p.iface, p.pos, p.hdr, p.tp, p.len);
        else
            terminateTunnel6(p.ctx, t, p.prt, p.iface, p.pos, p.hdr, p.tp, p.len);
        return;
    }
    uint32_t mk[8];
    if constexpr (F == 4) {
        mk[0] = p.key.dstAddr;
        mk[1] = p.key.srcAddr;
    } else {
        memcpy(mk, p.key.dstAddr, 16);
        memcpy(mk + 4, p.key.srcAddr, 16);
    }
    if (Mroute *m = table_lookup_t<Mroute>(&v->mcast, mk)) {
        // the route's ingress and local flag change in place under readers
        if (liveLoad(m->ingress) != p.iface) return drop(p, DropReason::NoRoute);
        counterCount(m->counter, p.len);
        int label = pushedTtl(p) | 0x100;
        doFlood(p.ctx, &m->flood, p.hdr, p.len, ethOf<F>(), label);
        if (liveLoad(m->local) != 0) punt(p, false, PuntReason::Local);
        return;
    }
    if (!listCreated(v->copp)) return punt(p, false, PuntReason::Local);
    if (p.fragment) return punt(p, true, PuntReason::Local);
    if (table_count(&v->copp) == 0) return drop(p, DropReason::Acl);
    auto *e = search_ace(v->copp, p.key, p.T);
    if (e != nullptr && e->action == kAclPermit) return punt(p, false, PuntReason::Local);
    drop(p, DropReason::Acl);
}

// The prefix words of a route record, for the trace.
inline const uint32_t *routeWords(const route4_entry *r) { return &r->addr; }
inline const uint32_t *routeWords(const route6_entry *r) { return r->addr; }

// Executes the route's command.
template <int F>
Next execute(Pkt<F> &p, vrf2rib_entry *v, Route<F> *r) {
    unsigned char *d = p.data;
    int h = p.hdr;
    switch (r->command) {
        case kRouteNexthop: {
            neigh_entry *n = neigh_find(r->nexthop);
            if (n == nullptr) {
                drop(p, DropReason::NoNeighbour);
                break;
            }
            output(p, n);
            break;
        }
        case kRouteGroup: {
            neigh_entry *n = nhgroup_neighbour(r->nexthop, p.ctx->hash);
            if (n == nullptr) {
                drop(p, DropReason::NoNeighbour);
                break;
            }
            output(p, n);
            break;
        }
        case kRouteLocal:
            local(p, v);
            break;
        case kRouteLabel:
            sendLabelled(p, r->nexthop, r->label1, nullptr);
            break;
        case kRouteVpn:
            sendLabelled(p, r->nexthop, r->label2, &r->label1);
            break;
        case kRouteSrv: {
            if (!pushRoom(p, Ipv6Header::kSize) || p.T > 65535) {
                drop(p, p.T > 65535 ? DropReason::BadLength : DropReason::Headroom);
                break;
            }
            // the packet (p.len ends with it) behind an outer IPv6 header
            // from and to the route's target
            writeIpv6Header(d, h - Ipv6Header::kSize, p.len, F == 4 ? kIpIpv4 : kIpIpv6, r->target, r->target);
            sendToNeighbour(p.ctx, r->nexthop, h - Ipv6Header::kSize, p.len, kEthIpv6);
            break;
        }
        case kRouteMySrv4:
        case kRouteMySrv6:
            p.nextVrf = int32_t(r->target[0]);
            p.nextHdr = p.tp;
            return r->command == kRouteMySrv4 ? Next::again4 : Next::again6;
        case kRouteBridgeSrv:
            if (!EthHeader::fits(p.tp, p.len)) {
                drop(p, DropReason::Truncated);
                break;
            }
            memcpy(p.ctx->hdr, d + p.tp, EthHeader::kMacs);
            processBridge(p.ctx, int32_t(r->target[0]), p.iface, p.tp + EthHeader::kSize, p.len, ethOf<F>());
            break;
        case kRoutePolka:
        case kRouteMpolka: {
            if (!pushRoom(p, PolkaHeader::kSize)) {
                drop(p, DropReason::Headroom);
                break;
            }
            writePolkaHeader(d, h - PolkaHeader::kSize, r->command != kRoutePolka, pushedTtl(p), ethOf<F>(), r->target);
            sendToNeighbour(p.ctx, r->nexthop, h - PolkaHeader::kSize, p.len, kEthPolka);
            break;
        }
        default:
            drop(p, DropReason::NoRoute);
            break;
    }
    return Next::done;
}

// ---- The steps of a forwarding pass, in order.  Each returns true when the
// packet has ended (sent, punted or dropped). ----

// The inbound MTU check: a packet above the port's pmtud value goes to the
// control plane.
template <int F>
bool inboundMtu(Pkt<F> &p) {
    featureRuns<kInputStep<F>, byFamilyFeature<F>(Feature::Pmtud4In, Feature::Pmtud6In)>();
    int pmtud = liveLoad(byFamily<F>(p.prt->pmtud4in, p.prt->pmtud6in));
    if (pmtud <= 0 || p.T <= pmtud) return false;
    punt(p, true, PuntReason::Mtu);
    return true;
}

// The inbound lists: the port's filter with its inspected flows, its QoS
// list, and the VRF's flowspec unless the port turns it off.
template <int F>
bool inboundLists(Pkt<F> &p, vrf2rib_entry *v, int vrf) {
    const port2vrf_entry &in = *p.prt;
    featureRuns<kInputStep<F>, byFamilyFeature<F>(Feature::InAcl4, Feature::InAcl6)>();
    featureRuns<kInputStep<F>, byFamilyFeature<F>(Feature::InQos4, Feature::InQos6)>();
    featureRuns<kVrfStep<F>, byFamilyFeature<F>(Feature::Flowspec4, Feature::Flowspec6)>();
    if (ended(p, filterInspect<typename Pkt<F>::Ace, Insp<F>>(byFamily<F>(in.inacl4, in.inacl6),
                                                              byFamily<F>(in.insp4, in.insp6), p.key, true,
                                                              p.fragment, p.len, p.T)))
        return true;
    if (ended(p, policedList(byFamily<F>(in.inqos4, in.inqos6), kPolicerQosIn, 0, p.key, p.fragment, p.T)))
        return true;
    return liveLoad(byFamily<F>(in.flowdis4, in.flowdis6)) <= 0 &&
           ended(p, policedList(v->flowspec, F == 4 ? kPolicerFlow4 : kPolicerFlow6, vrf, p.key, p.fragment, p.T));
}

// The TTL: below 3 the packet goes to the control plane; otherwise it is
// decremented, or set to the port's ttlset value, and kept in p.ttl for the
// headers a route pushes.
template <int F>
bool ttlExpired(Pkt<F> &p) {
    int ttl = ttlByte(p);
    if (ttl < kTtlPuntBelow) {
        punt(p, true, PuntReason::Ttl);
        return true;
    }
    featureRuns<kInputStep<F>, byFamilyFeature<F>(Feature::TtlSet4In, Feature::TtlSet6In)>();
    int set = liveLoad(byFamily<F>(p.prt->ttlset4in, p.prt->ttlset6in));
    setTtl(p, set > 0 ? set : ttl - 1);
    p.ttl = ttlByte(p);
    return false;
}

// A TTL or hop limit below 3 on a packet for one of the router's own
// addresses (a myaddr host route) is no expiry: it is local delivery, with
// the TTL left as it came (direct eBGP and other one-hop protocols send TTL
// 1), under the VRF's control-plane policing, not under the punt budget.
// Anything else below 3 goes to the control plane as TTL expiry.
template <int F>
Next lowTtl(Pkt<F> &p, vrf2rib_entry *v, int vrf) {
    Route<F> *r = lookup<F>(v, p.key, false);
    if (r == nullptr || r->command != kRouteLocal || r->maskLen != (F == 4 ? 32 : 128)) {
        punt(p, true, PuntReason::Ttl);
        return Next::done;
    }
    p.ttl = ttlByte(p);
    counterCountAt(v->counters, 0, p.len);
    if (traceOn()) traceAppend(TraceStage::Route, r->command, vrf, r->nexthop, F, r->maskLen, routeWords(r), F == 4 ? 1 : 4);
    counterCountAt(r->counters, kRouteHits, p.len);
    return execute(p, v, r);
}

// The sampler: a copy of every Nth packet this thread routed in the VRF.
// Never ends the packet.
template <int F>
void sampleEvery(Pkt<F> &p, vrf2rib_entry *v) {
    featureRuns<kVrfStep<F>, byFamilyFeature<F>(Feature::Sampler4, Feature::Sampler6)>();
    int32_t interval = liveLoad(v->sampler);
    if (interval > 0 && counterOwnPackets(counterIdOf(v->counters)) % interval == 0) sample(p);
}

// Policy routing by the VRF's PBR list: the first permit entry sends the
// packet to a neighbour or a label, or routes it on in another VRF (*v
// changes); fragments go to the control plane.
template <int F>
bool policyRouted(Pkt<F> &p, vrf2rib_entry *&v) {
    featureRuns<kVrfStep<F>, byFamilyFeature<F>(Feature::Pbr4, Feature::Pbr6)>();
    if (!listCreated(v->pbr)) return false;
    if (p.fragment) {
        punt(p, true, PuntReason::Fragment);
        return true;
    }
    auto *e = search_ace(v->pbr, p.key, p.T);
    if (e == nullptr || e->action != kAclPermit) return false;
    switch (e->pbrCommand) {
        case kPbrNormal:
            return false;
        case kPbrVrf:
            v = vrfFind<F>(e->pbrVrf);
            if (v != nullptr) return false;
            drop(p, DropReason::NoVrf);
            return true;
        case kPbrNexthop:
            if (neigh_entry *n = neigh_find(e->pbrNexthop))
                output(p, n);
            else
                drop(p, DropReason::NoNeighbour);
            return true;
        case kPbrLabel:
            sendLabelled(p, e->pbrNexthop, e->pbrLabel, nullptr);
            return true;
        default:
            drop(p, DropReason::NoRoute);
            return true;
    }
}

// RSVP (IPv4) and hop-by-hop options (IPv6) are for the control plane.
template <int F>
bool forControlPlane(Pkt<F> &p) {
    if (!((F == 4 && p.key.protocol == kIpRsvp) || (F == 6 && p.key.protocol == kIpHopByHop))) return false;
    punt(p, false, PuntReason::Control);
    return true;
}

// The destination lookup in v and the route's action; vrf is the VRF the
// pass started in (what the trace names).
template <int F>
Next routeDestination(Pkt<F> &p, vrf2rib_entry *v, int vrf) {
    counterCountAt(v->counters, 0, p.len);
    Route<F> *r = lookup<F>(v, p.key, false);
    if (r == nullptr) {
        if (traceOn()) traceAppend(TraceStage::Route, 0, vrf, 0, F);
        punt(p, true, PuntReason::NoRoute);
        return Next::done;
    }
    if (traceOn()) traceAppend(TraceStage::Route, r->command, vrf, r->nexthop, F, r->maskLen, routeWords(r), F == 4 ? 1 : 4);
    counterCountAt(r->counters, kRouteHits, p.len);
    return execute(p, v, r);
}

// One forwarding pass over the packet at p.hdr in VRF vrf: its steps in
// order.
template <int F>
Next forward(Pkt<F> &p, int vrf) {
    vrf2rib_entry *v = vrfFind<F>(vrf);
    if (v == nullptr) {
        drop(p, DropReason::NoVrf);
        return Next::done;
    }
    if (!parse(p)) {
        drop(p, DropReason::BadHeader);
        return Next::done;
    }
    if (inboundMtu(p)) return Next::done;
    featureRuns<kInputStep<F>, byFamilyFeature<F>(Feature::Mss4In, Feature::Mss6In)>();
    clampMss(p, liveLoad(byFamily<F>(p.prt->tcpmss4in, p.prt->tcpmss6in)));
    if (sourceCheck(p, v)) return Next::done;
    if (inboundLists(p, v, vrf)) return Next::done;
    if (nat(p, v)) return Next::done;
    if (ttlByte(p) < kTtlPuntBelow) return lowTtl(p, v, vrf);
    if (ttlExpired(p)) return Next::done;
    sampleEvery(p, v);
    if (policyRouted(p, v)) return Next::done;
    if (forControlPlane(p)) return Next::done;
    return routeDestination(p, v, vrf);
}

// Routes a packet and whatever decapsulated payloads its routes hand on, as
// a loop: every pass moves the header forward, so it ends with the frame.
void routeLoop(packetContext *ctx, int family, int vrf, port2vrf_entry *prt, int iface, int pos, int hdr,
               int len) {
    if (ctx->data == nullptr) return;
    if (prt == nullptr) prt = &noPort;
    for (;;) {
        Next next;
        if (family == 4) {
            Pkt<4> p{ctx, ctx->data, prt, iface, pos, hdr, len};
            next = forward(p, vrf);
            vrf = p.nextVrf;
            hdr = p.nextHdr;
        } else {
            Pkt<6> p{ctx, ctx->data, prt, iface, pos, hdr, len};
            next = forward(p, vrf);
            vrf = p.nextVrf;
            hdr = p.nextHdr;
        }
        if (next == Next::done) return;
        family = next == Next::again4 ? 4 : 6;
    }
}

}  // namespace

void routeIpv4(packetContext *ctx, int vrf, port2vrf_entry *prt, int iface, int pos, int hdr, int len) {
    routeLoop(ctx, 4, vrf, prt, iface, pos, hdr, len);
}

void routeIpv6(packetContext *ctx, int vrf, port2vrf_entry *prt, int iface, int pos, int hdr, int len) {
    routeLoop(ctx, 6, vrf, prt, iface, pos, hdr, len);
}

void processIpv4(packetContext *ctx, port2vrf_entry *prt, int iface, int pos, int len) {
    routeIpv4(ctx, prt == nullptr ? 0 : liveLoad(prt->vrf), prt, iface, pos, pos + 2, len);
}

void processIpv6(packetContext *ctx, port2vrf_entry *prt, int iface, int pos, int len) {
    routeIpv6(ctx, prt == nullptr ? 0 : liveLoad(prt->vrf), prt, iface, pos, pos + 2, len);
}
