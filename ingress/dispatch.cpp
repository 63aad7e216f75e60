// Classification: every received frame the express lane leaves is
// classified by interface and ethertype, one pass per removed layer (VLAN
// tag, PPPoE session, ...), until it is handed to a forwarding stage,
// punted to the CPU port or dropped; frames injected on the CPU port are
// sent as they are.
#include <atomic>
#include <cstring>

#include "core/checksum.h"
#include "core/headers.h"
#include "core/live.h"
#include "core/protocols.h"
#include "egress/neigh.h"
#include "ingress/stages.h"
#include "runtime/ifacestat.h"
#include "runtime/portstate.h"
#include "state/features.h"
#include "state/tables.h"

namespace {

// Ethertype positions the dispatch tables accept: at least 126 bytes of
// headroom stay for egress, and decapsulation cannot go deeper than 1022.
constexpr int kMinPos = 126;
constexpr int kMaxPos = 1022;

inline bool posInBounds(int pos) { return pos >= kMinPos && pos <= kMaxPos; }
// Why a position out of bounds ends the frame: too little room left in front
// of it, or headers nested deeper than a frame may go.
inline DropReason posOutOfBounds(int pos) { return pos < kMinPos ? DropReason::Headroom : DropReason::Loop; }

// Counts one frame of length value len on a pair of the receiving port.
inline void countPort(packetContext *ctx, IfaceCounter k, int len) { ifaceCount(ifaceBlockOf(ctx->stat), k, len); }

inline void macHeaderToHdr(packetContext *ctx) { memcpy(ctx->hdr, ctx->data + QAREL_HEADROOM, EthHeader::kMacs); }

// Control protocols punted without budget: ARP, slow protocols, PPPoE
// discovery, LLDP, MACsec key agreement.
inline bool isControlProtocol(int ethertype) {
    switch (ethertype) {
        case kEthArp:
        case kEthSlow:
        case kEthPppoeDiscovery:
        case kEthLldp:
        case kEthMacsecKey:
            return true;
        default:
            return false;
    }
}

// An ethertype no table row names: 802.3 lengths go up without budget.
inline void puntUnknown(packetContext *ctx, int iface, int pos, int len, int ethertype) {
    doPunt(ctx, iface, pos, len, ethertype >= kEthMinType, PuntReason::Unknown);
}

// ---- Interface modes that end a pass. ----

// Mode 3: the frame becomes an Ethernet pseudowire behind two labels.
void connectPseudowire(packetContext *ctx, port2vrf_entry *prt, int pos, int len) {
    const int labels = pos - EthHeader::kMacs - 2 * MplsLabel::kSize;
    if (!headroomFor(labels, 2)) {
        doDrop(ctx, pos, len, DropReason::Headroom);
        return;
    }
    unsigned char *d = ctx->data;
    memmove(d + pos - EthHeader::kMacs, d + QAREL_HEADROOM, EthHeader::kMacs);
    writePseudowireLabels(d, labels, liveLoad(prt->connTarget), liveLoad(prt->connExtra));
    sendToNeighbour(ctx, liveLoad(prt->xconnNexthop), labels, len, kEthMpls);
}

// Mode 6: the whole Ethernet frame goes into the service chain with an NSH
// header (version 0, TTL 63, 2 words, MD type 2, next protocol Ethernet).
void connectServiceChain(packetContext *ctx, port2vrf_entry *prt, int iface, int pos, int len) {
    const int nsh = pos - EthHeader::kMacs - NshHeader::kSize;
    if (!headroomFor(nsh, 2)) {
        doDrop(ctx, pos, len, DropReason::Headroom);
        return;
    }
    unsigned char *d = ctx->data;
    memmove(d + pos - EthHeader::kMacs, d + QAREL_HEADROOM, EthHeader::kMacs);
    writeNshHeader(d, nsh, uint32_t(liveLoad(prt->connTarget)), uint32_t(liveLoad(prt->connExtra)),
                   NshHeader::kNextEthernet);
    put16(d + nsh - 2, kEthNsh);
    forwardNsh(ctx, prt, iface, nsh - 2, len);
}

// ---- Layers removed by the loop. ----

// VLAN tag at pos: the frame continues on the sub-interface of (vlan, iface).
// Returns false when the frame has ended.
bool removeVlan(packetContext *ctx, int *iface, int *pos, int len) {
    countPort(ctx, kIfaceVlan, len);
    if (!VlanTag::fits(*pos, len)) {
        doDrop(ctx, *pos, len, DropReason::Truncated);
        return false;
    }
    int vlan = VlanTag::id(ctx->data + *pos);
    ctx->hash ^= uint32_t(vlan);
    auto *v = vlanin_find(*iface, vlan);
    if (v == nullptr) {
        doDrop(ctx, *pos, len, DropReason::NoVlan);
        return false;
    }
    counterCountAt(v->counters, 0, len);
    *iface = v->subif;
    if (traceOn()) traceAppend(TraceStage::Vlan, 0, v->subif, vlan);
    *pos += VlanTag::kSize;
    return true;
}

// PPPoE session header at pos: the frame continues on the session's
// sub-interface with the PPP protocol turned into an ethertype.
bool removePppoe(packetContext *ctx, int *iface, int *pos, int len) {
    countPort(ctx, kIfacePppoe, len);
    unsigned char *d = ctx->data;
    const int h = *pos + 2;  // the session header, behind the ethertype
    const int ppp = h + PppoeHeader::kSize;
    if (!frameHas(h, PppoeHeader::kSession + 2, len)) {
        doDrop(ctx, *pos, len, DropReason::Truncated);
        return false;
    }
    int session = get16(d + h + PppoeHeader::kSession);
    ctx->hash ^= uint32_t(session);
    pppoe_entry key{};
    key.port = *iface;
    key.session = session;
    auto *s = table_lookup_t<pppoe_entry>(&pppoe_table, &key);
    if (s == nullptr) {
        doDrop(ctx, *pos, len, DropReason::NoVlan);
        return false;
    }
    counterCountAt(s->counters, 0, len);
    if (!frameHas(ppp, PppHeader::kProtocolSize, len)) {
        doDrop(ctx, *pos, len, DropReason::Truncated);
        return false;
    }
    int protocol = get16(d + ppp);
    if (protocol >= PppHeader::kControl) {
        doPunt(ctx, *iface, *pos, len, false, PuntReason::Control);
        return false;
    }
    int ethertype = pppEthertype(protocol);
    if (ethertype == 0) {
        doDrop(ctx, *pos, len, DropReason::NoPort);
        return false;
    }
    if (ethertype == kEthBridged) {
        // Bridged frames carry a 2-byte bridging header after the protocol.
        const int bridging = ppp + PppHeader::kProtocolSize;
        if (!frameHas(bridging, PppHeader::kBridgingSize, len)) {
            doDrop(ctx, *pos, len, DropReason::Truncated);
            return false;
        }
        put16(d + bridging, kEthBridged);
        *pos = bridging;
    } else {
        put16(d + ppp, uint32_t(ethertype));
        *pos = ppp;
    }
    *iface = s->aclport;
    return true;
}

// Sends a copy of every monitorSample-th frame of the interface, cut to
// monitorTruncate bytes from the ethertype on, to monitorPort.  Without a
// spare buffer the copy is left out and counted; the frame goes on.
void monitorCopy(packetContext *ctx, port2vrf_entry *prt, int pos, int len, int ethertype) {
    uint32_t seen = uint32_t(std::atomic_ref<int32_t>(prt->monitorCount).fetch_add(1, std::memory_order_relaxed));
    int32_t sample = liveLoad(prt->monitorSample);
    // A sample rate below 1 copies every frame.
    if (sample > 1 && seen % uint32_t(sample) != 0) return;
    packetContext copy;
    if (shiftContext(&copy, ctx) != 0) {
        copySkippedCount(ctx->stat, bytesFrom(pos, len));
        return;
    }
    int length = bytesFrom(pos, len);
    int32_t truncate = liveLoad(prt->monitorTruncate);
    if (length > truncate) length = truncate;
    if (length < 0) length = 0;
    memcpy(copy.data + QAREL_HEADROOM, ctx->data + pos, size_t(length));
    macHeaderToHdr(ctx);
    send2subif(&copy, liveLoad(prt->monitorPort), QAREL_HEADROOM, length, ethertype);
    unshiftContext(&copy, ctx);
}

// Where the ethertype of an injected frame lies: behind the 4-byte output
// port and the MAC addresses.
constexpr int kInjectedEthertypePos = QAREL_HEADROOM + CpuPortHeader::kSize + EthHeader::kMacs;

}  // namespace

void sendInjected(packetContext *ctx, int len) {
    const unsigned char *f = ctx->data + QAREL_HEADROOM;
    if (!frameHas(QAREL_HEADROOM, CpuPortHeader::kSize + EthHeader::kSize, len)) {
        doDrop(ctx, kInjectedEthertypePos, len, DropReason::BadLength);
        return;
    }
    const unsigned char *mac = f + CpuPortHeader::kSize;
    ctx->hash = get32(mac) ^ get32(mac + 4) ^ get32(mac + 8);
    ctx->sgt = -1;
    memcpy(ctx->hdr, mac, EthHeader::kMacs);
    send2subif(ctx, int32_t(get32(f + CpuPortHeader::kPort)), kInjectedEthertypePos, len, get16(mac + EthHeader::kType));
}

namespace {

// What a step of a classification pass leaves: the frame has ended (sent,
// punted or dropped); a layer was removed (a VLAN tag or PPPoE session
// header), so the next pass starts at the new interface and position; or
// the next step of this pass follows.
enum class Step { ended, nextPass, next };

// A layer-removing step's result as a Step.
inline Step removed(bool goesOn) { return goesOn ? Step::nextPass : Step::ended; }

// Interfaces without a record: only VLAN tags and PPPoE sessions are
// removed, control protocols and unknown ethertypes go up, every payload a
// forwarding stage would take is dropped.
Step unconfiguredPort(packetContext *ctx, int &iface, int &pos, int len, int ethertype) {
    if (!posInBounds(pos)) {
        doDrop(ctx, pos, len, posOutOfBounds(pos));
        return Step::ended;
    }
    switch (ethertype) {
        case kEthIpv4:
        case kEthIpv6:
        case kEthBridged:
        case kEthPolka:
        case kEthMpls:
        case kEthNsh:
            doDrop(ctx, pos, len, DropReason::NoPort);
            return Step::ended;
        case kEthVlan:
            return removed(removeVlan(ctx, &iface, &pos, len));
        case kEthPppoe:
            return removed(removePppoe(ctx, &iface, &pos, len));
        default:
            if (isControlProtocol(ethertype))
                doPunt(ctx, iface, pos, len, false, PuntReason::Control);
            else
                puntUnknown(ctx, iface, pos, len, ethertype);
            return Step::ended;
    }
}

// The per-interface features, in order: input policer, MACsec, the SGT
// header, the SGT the port sets, the monitor copy.  MACsec and the SGT
// header move pos and change the ethertype.
Step interfaceFeatures(packetContext *ctx, port2vrf_entry *prt, int iface, int &pos, int &len, int &ethertype) {
    constexpr FeatureStep S = FeatureStep::InputPort;
    featureRuns<S, Feature::RateIn>();
    if (int32_t rate = liveLoad(prt->rateIn);
        rate != 0 && !policerTake(0, kPolicerPortIn, rate, bytesFrom(pos + 2, len))) {
        doDrop(ctx, pos, len, DropReason::Policer);
        return Step::ended;
    }
    if (featureOn<S, Feature::MacsecIn>(*prt) && macsecReceive(ctx, prt, iface, &pos, &len, &ethertype) != 0)
        return Step::ended;
    if (featureOn<S, Feature::SgtTagIn>(*prt)) {
        const unsigned char *d = ctx->data;
        if (!frameHas(pos, kSgtHeaderSize + 2, len) || memcmp(d + pos, kSgtHeader, sizeof(kSgtHeader)) != 0) {
            doDrop(ctx, pos, len, DropReason::BadHeader);
            return Step::ended;
        }
        ctx->sgt = get16(d + pos + sizeof(kSgtHeader));
        ethertype = get16(d + pos + kSgtHeaderSize);
        pos += kSgtHeaderSize;
    }
    featureRuns<S, Feature::SgtSet>();
    if (int32_t set = liveLoad(prt->sgtSet); set >= 0) ctx->sgt = set;
    if (featureOn<S, Feature::Monitor>(*prt)) monitorCopy(ctx, prt, pos, len, ethertype);
    return Step::next;
}

// The port modes that take every frame of the interface: bridge (but for a
// bridged frame, which the ethertype dispatch takes), cross-connect, local
// connect to an interface or a neighbour, service chain.
Step portMode(packetContext *ctx, port2vrf_entry *prt, int iface, int pos, int len, int ethertype) {
    switch (liveLoad(prt->command)) {
        case kPortBridge:
            macHeaderToHdr(ctx);
            if (ethertype == kEthBridged) return Step::next;
            if (ethertype == kEthIpv4 || ethertype == kEthIpv6)
                processBridgedIp(ctx, prt, iface, pos, len, ethertype);
            else
                processBridge(ctx, liveLoad(prt->bridge), iface, pos + 2, len, ethertype);
            return Step::ended;
        case kPortXconnect:
            connectPseudowire(ctx, prt, pos, len);
            return Step::ended;
        case kPortConnect:
            macHeaderToHdr(ctx);
            send2subif(ctx, liveLoad(prt->connTarget), pos, len, ethertype);
            return Step::ended;
        case kPortConnectNeighbour:
            sendToNeighbour(ctx, liveLoad(prt->connTarget), pos + 2, len, ethertype);
            return Step::ended;
        case kPortServiceChain:
            connectServiceChain(ctx, prt, iface, pos, len);
            return Step::ended;
        default:
            return Step::next;
    }
}

// The ethertype dispatch of a configured interface for the ethertype at
// pos: a forwarding stage, a removed layer, a punt, or a drop when the
// interface refuses the ethertype.
Step dispatchEthertype(packetContext *ctx, port2vrf_entry *prt, int &iface, int &pos, int len, int ethertype) {
    if (!posInBounds(pos)) {
        doDrop(ctx, pos, len, posOutOfBounds(pos));
        return Step::ended;
    }
    unsigned char *d = ctx->data;
    const CounterId stat = ifaceBlockOf(ctx->stat);
    int command = liveLoad(prt->command);
    if (traceOn())
        traceAppend(TraceStage::Port, command, iface, command == kPortBridge ? liveLoad(prt->bridge) : liveLoad(prt->vrf));
    switch (ethertype) {
        case kEthIpv4:
            if (command != kPortRoute) break;
            ifaceCount(stat, kIfaceIpv4, len);
            processIpv4(ctx, prt, iface, pos, len);
            return Step::ended;
        case kEthIpv6:
            if (command != kPortRoute) break;
            ifaceCount(stat, kIfaceIpv6, len);
            processIpv6(ctx, prt, iface, pos, len);
            return Step::ended;
        case kEthBridged:
            ifaceCount(stat, kIfaceBridge, len);
            if (command != kPortBridge || !frameHas(pos + 2, 14, len)) break;
            memcpy(ctx->hdr, d + pos + 2, 12);
            processBridge(ctx, liveLoad(prt->bridge), iface, pos + 16, len, kEthBridged);
            return Step::ended;
        case kEthVlan:
            return removed(removeVlan(ctx, &iface, &pos, len));
        case kEthPolka:
            ifaceCount(stat, kIfacePolka, len);
            forwardPolka(ctx, prt, iface, pos, len);
            return Step::ended;
        case kEthMpls:
            if (liveLoad(prt->mplsPack) == 0) break;
            ifaceCount(stat, kIfaceMpls, len);
            processMpls(ctx, prt, iface, pos, len);
            return Step::ended;
        case kEthPppoe:
            return removed(removePppoe(ctx, &iface, &pos, len));
        case kEthNsh:
            if (liveLoad(prt->nshPack) == 0) break;
            ifaceCount(stat, kIfaceNsh, len);
            forwardNsh(ctx, prt, iface, pos, len);
            return Step::ended;
        default:
            if (isControlProtocol(ethertype))
                doPunt(ctx, iface, pos, len, false, PuntReason::Control);
            else
                puntUnknown(ctx, iface, pos, len, ethertype);
            return Step::ended;
    }
    // An ethertype the interface refuses.
    doDrop(ctx, pos, len, DropReason::NoPort);
    return Step::ended;
}

// One classification pass over a configured interface: its steps in order.
// Forced inline into the loop: as a call, the position and interface the
// steps update by reference would go through memory.
[[gnu::always_inline]] inline Step configuredPort(packetContext *ctx, port2vrf_entry *prt, int &iface, int &pos,
                                                  int &len, int ethertype) {
    if (interfaceFeatures(ctx, prt, iface, pos, len, ethertype) == Step::ended) return Step::ended;
    if (portMode(ctx, prt, iface, pos, len, ethertype) == Step::ended) return Step::ended;
    return dispatchEthertype(ctx, prt, iface, pos, len, ethertype);
}

// The classification loop from interface iface and ethertype position pos:
// one pass per removed layer until the frame has ended.
void classify(packetContext *ctx, int iface, int pos, int len) {
    for (;;) {
        if (!frameHas(pos, 2, len)) {
            doDrop(ctx, pos, len, DropReason::Truncated);
            return;
        }
        int ethertype = get16(ctx->data + pos);
        port2vrf_entry *prt = port2vrf_find(iface);
        Step step = prt == nullptr ? unconfiguredPort(ctx, iface, pos, len, ethertype)
                                   : configuredPort(ctx, prt, iface, pos, len, ethertype);
        if (step != Step::nextPass) return;
    }
}

}  // namespace


void doPunt(packetContext *ctx, int iface, int pos, int len, bool budgeted, PuntReason reason) {
    if (!headroomFor(pos, EthHeader::kMacs + CpuPortHeader::kSize) || pos > frameEnd(len)) {
        doDrop(ctx, pos, len, DropReason::Headroom);
        return;
    }
    if (cpuPort < 0 || cpuPort >= dataPorts || ifaceStat[cpuPort] == nullptr) return;
    // The budget is spent only by a punt that is sent; the ceiling of the
    // receiving port bounds every kind of punt, so that a flood the outside
    // can trigger (unknown MACs, local addresses, 802.3 lengths) reaches the
    // control plane at a bounded rate.
    if (budgeted && !puntBudgetLeft()) {
        if (traceOn()) traceAppend(TraceStage::Punted, int(reason), iface, -1);
        doDrop(ctx, pos, len, DropReason::PuntBudget);
        return;
    }
    if (!puntCeilingTake(ctx->stat)) {
        if (traceOn()) traceAppend(TraceStage::Punted, int(reason), iface, -1);
        doDrop(ctx, pos, len, DropReason::PuntLimit);
        return;
    }
    if (budgeted) puntBudgetSpend();
    unsigned char *d = ctx->data;
    macHeaderToHdr(ctx);
    const int start = pos - EthHeader::kMacs - CpuPortHeader::kSize;
    writeCpuPortHeader(d + start, uint32_t(iface), d + QAREL_HEADROOM);
    int length = bytesFrom(start, len);
    countPuntReason(ifacePortOf(ctx->stat), reason, length);
    if (traceOn()) traceAppend(TraceStage::Punted, int(reason), iface, length);
    transmitFrame(ctx->data, ctx->dataHandle, d + start, length, cpuPort);
}

void sendToNeighbour(packetContext *ctx, int id, int payload, int len, int ethertype) {
    if (!headroomFor(payload, 2) || payload > frameEnd(len)) {
        doDrop(ctx, payload, len, payload > frameEnd(len) ? DropReason::Truncated : DropReason::Headroom);
        return;
    }
    put16(ctx->data + payload - 2, uint32_t(ethertype));
    auto *neigh = neigh_find(id);
    if (neigh == nullptr) {
        doDrop(ctx, payload - 2, len, DropReason::NoNeighbour);
        return;
    }
    send2neigh(ctx, neigh, payload - 2, len, ethertype);
}

constinit thread_local int classifyPasses __attribute__((tls_model("initial-exec"))) = 0;

namespace {

// One more nested classification pass of the thread's frame for as long as
// it lives; entered is false past the bound, and the frame has been dropped.
struct ClassifyPass {
    bool entered;
    ClassifyPass(packetContext *ctx, int pos, int len) : entered(classifyPasses < kMaxClassifyPasses) {
        if (__builtin_expect(entered, 1))
            classifyPasses++;
        else
            doDrop(ctx, pos, len, DropReason::Loop);
    }
    ~ClassifyPass() {
        if (entered) classifyPasses--;
    }
    ClassifyPass(const ClassifyPass &) = delete;
    ClassifyPass &operator=(const ClassifyPass &) = delete;
};

}  // namespace

void dispatchFrom(packetContext *ctx, port2vrf_entry *prt, int iface, int pos, int len) {
    if (!frameHas(pos, 2, len)) {
        doDrop(ctx, pos, len, DropReason::Truncated);
        return;
    }
    ClassifyPass pass(ctx, pos, len);
    if (!pass.entered) return;
    if (dispatchEthertype(ctx, prt, iface, pos, len, get16(ctx->data + pos)) == Step::nextPass)
        classify(ctx, iface, pos, len);
}

void processFrom(packetContext *ctx, int iface, int pos, int len) {
    if (ctx->stat == nullptr || ctx->data == nullptr) return;
    if (len < 0 || frameEnd(len) > QAREL_BUFFER_SIZE) {
        doDrop(ctx, frameEnd(0), 0, DropReason::BadLength);
        return;
    }
    ClassifyPass pass(ctx, pos, len);
    if (!pass.entered) return;
    classify(ctx, iface, pos, len);
}
